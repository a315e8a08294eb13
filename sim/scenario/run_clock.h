// The scenario runner's notion of time. Scenario files speak in seconds from
// the moment every node serves its companion link; this seam decides what a
// second is. WallClock is the real monotonic clock; a virtual clock (the hub
// owning simulated time) plugs in here without changing any scenario file.
// Used by the runner's one thread.
#pragma once

#include <vector>

namespace brackle {

class RunClock {
 public:
  virtual ~RunClock() = default;
  // t = 0 is now.
  virtual void start() = 0;
  // Seconds since start().
  virtual double now() = 0;
  // The runner is idle until `t`: returns at `t`, or earlier when one of
  // `fds` becomes readable (a node sent a frame).
  virtual void idleUntil(double t, const std::vector<int>& fds) = 0;
};

class WallClock : public RunClock {
 public:
  void start() override;
  double now() override;
  void idleUntil(double t, const std::vector<int>& fds) override;

 private:
  double _origin = 0;
};

}  // namespace brackle

// The scenario runner's notion of time. Scenario files speak in seconds from
// the moment every node serves its companion link; this seam decides what a
// second is. WallClock is the real monotonic clock; VirtualRunClock is a
// seat on the hub's virtual clock (docs/virtual-time.md), where the runner is
// one of the participants and the same scenario files run unchanged.
// Used by the runner's one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "virtual_clock.h"

namespace brackle {

struct MeshOptions;

class RunClock {
 public:
  virtual ~RunClock() = default;
  // Sets up a run's mesh for this clock (the hub's and nodes' options and
  // what the runtime does while it waits for nodes); before the mesh starts.
  virtual void prepare(MeshOptions* opts) { (void)opts; }
  // t = 0 is now.
  virtual void start() = 0;
  // Seconds since start().
  virtual double now() = 0;
  // The runner is idle until `t`: returns at `t`, or earlier when one of
  // `fds` becomes readable (a node sent a frame).
  virtual void idleUntil(double t, const std::vector<int>& fds) = 0;
  // The nodes' wall clock now, Unix seconds (what a text's timestamp says).
  virtual uint32_t unixTime() = 0;
  // A virtual clock stands still while the runner waits for a node's answer:
  // letTimePass moves it on a little when the answer needs it (false when
  // it cannot move). The wall clock moves by itself.
  virtual bool isVirtual() const { return false; }
  virtual bool letTimePass() { return true; }
  // Why the clock stopped (its hub went silent); empty while it runs.
  virtual std::string failure() const { return ""; }
};

class WallClock : public RunClock {
 public:
  void start() override;
  double now() override;
  void idleUntil(double t, const std::vector<int>& fds) override;
  uint32_t unixTime() override;

 private:
  double _origin = 0;
};

// The runner as a client of the hub's clock: the hub runs with --clock
// virtual and waits for it (--clients 1) and for every station before time
// starts. Time moves only while the runner is idle, so it moves in steps of
// kStepUs: after each step the runner looks at the nodes' links, which is
// the resolution of every time it measures.
class VirtualRunClock : public RunClock {
 public:
  static constexpr uint64_t kStepUs = 10000;
  // The nodes' start-up runs this far on virtual time before the runner
  // first asks them to answer.
  static constexpr uint64_t kBootUs = 1000000;

  // `speed`: brackle-ether's --speed ("max", "0", "10", ...); `epoch`: its
  // --epoch, the hub's default when empty.
  VirtualRunClock(std::string speed, std::string epoch) : _speed(std::move(speed)), _epoch(std::move(epoch)) {}

  void prepare(MeshOptions* opts) override;
  void start() override;
  double now() override;
  void idleUntil(double t, const std::vector<int>& fds) override;
  uint32_t unixTime() override;
  bool isVirtual() const override { return true; }
  bool letTimePass() override;
  std::string failure() const override { return _failure; }

 private:
  bool join(const std::string& ether, std::string* err);
  bool stepTo(uint64_t t_us);

  std::string _speed, _epoch;
  tarnwick::client::VirtualClock _clock;
  uint64_t _origin_us = 0;
  std::string _failure;
};

}  // namespace brackle

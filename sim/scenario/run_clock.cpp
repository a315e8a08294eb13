#include "run_clock.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cmath>

#include "mesh_runtime.h"

namespace brackle {

namespace {
double monotonicSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

bool anyReadable(const std::vector<int>& fds) {
  std::vector<pollfd> p;
  for (int fd : fds)
    if (fd >= 0) p.push_back({fd, POLLIN, 0});
  return !p.empty() && ::poll(p.data(), p.size(), 0) > 0;
}
}  // namespace

void WallClock::start() { _origin = monotonicSeconds(); }

double WallClock::now() { return monotonicSeconds() - _origin; }

void WallClock::idleUntil(double t, const std::vector<int>& fds) {
  double left = t - now();
  if (left <= 0) return;
  std::vector<pollfd> p;
  for (int fd : fds)
    if (fd >= 0) p.push_back({fd, POLLIN, 0});
  ::poll(p.data(), p.size(), static_cast<int>(std::ceil(left * 1000)));
}

uint32_t WallClock::unixTime() { return static_cast<uint32_t>(::time(nullptr)); }

void VirtualRunClock::prepare(MeshOptions* opts) {
  _failure.clear();
  _origin_us = 0;
  opts->hub_args.insert(opts->hub_args.end(), {"--clock", "virtual", "--speed", _speed, "--clients", "1"});
  if (!_epoch.empty()) opts->hub_args.insert(opts->hub_args.end(), {"--epoch", _epoch});
  opts->node_env.push_back("BRACKLE_CLOCK=virtual");
  opts->join_clock = [this](const std::string& ether, std::string* err) { return join(ether, err); };
  opts->let_time_pass = [this](std::string* err) {
    if (letTimePass()) return true;
    *err = _failure;
    return false;
  };
}

// Joins once the nodes are started (time stays at 0 until they and the
// runner joined), then lets their start-up run, so that the first look at
// their links finds them serving it at one virtual time in every run.
bool VirtualRunClock::join(const std::string& ether, std::string* err) {
  if (!_clock.join(ether, err)) return false;
  if (!stepTo(kBootUs)) {
    *err = _failure;
    return false;
  }
  return true;
}

bool VirtualRunClock::stepTo(uint64_t t_us) {
  if (!_failure.empty()) return false;
  std::string err;
  if (_clock.waitUntil(t_us, &err)) return true;
  _failure = "virtual time stopped: " + err;
  return false;
}

bool VirtualRunClock::letTimePass() { return stepTo(_clock.nowUs() + kStepUs); }

void VirtualRunClock::start() { _origin_us = _clock.nowUs(); }

double VirtualRunClock::now() { return double(_clock.nowUs() - _origin_us) / 1e6; }

void VirtualRunClock::idleUntil(double t, const std::vector<int>& fds) {
  uint64_t until = _origin_us + uint64_t(std::max(0.0, std::ceil(t * 1e6)));
  // A frame a node wrote is in its link before the node went idle, so it is
  // there when the runner's next step comes.
  while (_clock.nowUs() < until) {
    if (!stepTo(std::min(until, _clock.nowUs() + kStepUs))) return;
    if (anyReadable(fds)) return;
  }
}

uint32_t VirtualRunClock::unixTime() {
  return static_cast<uint32_t>(_clock.epochSeconds() + int64_t(_clock.nowUs() / 1000000));
}

}  // namespace brackle

#include "run_clock.h"

#include <poll.h>
#include <time.h>

#include <cmath>

namespace brackle {

namespace {
double monotonicSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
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

}  // namespace brackle

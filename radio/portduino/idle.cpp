#include "idle.h"

#include "TimeSource.h"

#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

int s_efd = -1;
std::once_flag s_once;

// Created on first use from whichever thread comes first. If creation fails the
// descriptor stays -1: waits then run to their timeout and wakes are lost.
int wakeFd() {
  std::call_once(s_once, [] { s_efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); });
  return s_efd;
}

}  // namespace

void rnode_idle(uint32_t max_ms) {
  if (max_ms == 0) return;
  if (TimeSource* t = portduinoTimeSource()) {
    t->idleUntilUs(max_ms >= 0x80000000u ? UINT64_MAX : t->nowUs() + uint64_t(max_ms) * 1000);
    return;
  }
  int fd = wakeFd();
  int timeout = static_cast<int32_t>(max_ms);
  if (timeout < 0) timeout = 2147483647;
  pollfd p = {fd, POLLIN, 0};
  int ready = poll(&p, 1, timeout);
  if (ready > 0 && p.revents != 0) {
    uint64_t count;
    // Non-blocking: the first read takes the whole count, the next one fails.
    while (read(fd, &count, sizeof(count)) == sizeof(count)) {
    }
  }
}

void rnode_wake() {
  if (TimeSource* t = portduinoTimeSource()) {
    t->wake();
    return;
  }
  uint64_t one = 1;
  ssize_t r = write(wakeFd(), &one, sizeof(one));
  (void)r;
}

int rnode_wake_fd() { return wakeFd(); }

#include "idle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point t) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// True when the wake event holds no pending count (read fails with EAGAIN).
bool countIsZero() {
  uint64_t v;
  ssize_t n = read(rnode_wake_fd(), &v, sizeof(v));
  if (n == sizeof(v)) {
    // Put it back so the caller's state is unchanged.
    write(rnode_wake_fd(), &v, sizeof(v));
    return false;
  }
  return errno == EAGAIN;
}

class Wake : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_GE(rnode_wake_fd(), 0);
    uint64_t v;
    while (read(rnode_wake_fd(), &v, sizeof(v)) == sizeof(v)) {
    }
  }
};

TEST_F(Wake, ZeroWaitReturnsAtOnceAndKeepsAPendingWake) {
  rnode_wake();
  auto t = Clock::now();
  rnode_idle(0);
  EXPECT_LT(msSince(t), 1000);
  EXPECT_FALSE(countIsZero());
  rnode_idle(5000);  // takes the wake that idle(0) left
  EXPECT_TRUE(countIsZero());
}

TEST_F(Wake, EarlierWakesCountOnceAndAreDrained) {
  for (int wakes : {1, 3}) {
    for (int i = 0; i < wakes; ++i) rnode_wake();
    auto t = Clock::now();
    rnode_idle(5000);
    EXPECT_LT(msSince(t), 4000) << wakes;
    EXPECT_TRUE(countIsZero()) << wakes;
    // Nothing pending now: the next wait runs its full time.
    t = Clock::now();
    rnode_idle(50);
    EXPECT_GE(msSince(t), 50) << wakes;
  }
}

TEST_F(Wake, WakeFromAnotherThreadEndsLongWaits) {
  // 5000 ms, and waits of 2^31 ms or more (taken as 2147483647 ms): both end on a wake.
  for (uint32_t max_ms : {5000u, 0x80000000u, 0xFFFFFFFFu}) {
    std::atomic<bool> done{false};
    std::thread waker([&] {
      // Keep waking until the wait has returned, so the test does not depend on
      // the waiter having entered poll() first.
      while (!done.load()) {
        rnode_wake();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    auto t = Clock::now();
    rnode_idle(max_ms);
    done = true;
    waker.join();
    EXPECT_LT(msSince(t), 4000) << max_ms;
    rnode_idle(0);
    uint64_t v;
    while (read(rnode_wake_fd(), &v, sizeof(v)) == sizeof(v)) {
    }
  }
}

TEST_F(Wake, DescriptorIsNonBlockingAndCloseOnExec) {
  int fd = rnode_wake_fd();
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
}

}  // namespace

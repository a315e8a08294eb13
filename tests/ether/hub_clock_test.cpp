// The hub's clock bookkeeping: time moves only when every participant is
// idle, to the earliest wake; stale reports never count; a silent busy
// participant is left behind once.
#include "hub_clock.h"

#include <gtest/gtest.h>

namespace brackle {
namespace {

constexpr ParticipantKey kA{ClockRole::kStation, 1}, kB{ClockRole::kStation, 2};

// The report number orders a participant's own messages, the tick names the last one it was given,
// and the wake is an absolute time.
ClockMsg idle(uint32_t report, uint32_t tick, uint64_t wake) {
  ClockMsg m;
  m.report = report;
  m.tick = tick;
  m.wake_us = wake;
  return m;
}

// Both stations join at time 0 and start out busy. The last argument of the calls is the time by
// which silence is measured, apart from the virtual time in the wakes.
struct HubClockTest : ::testing::Test {
  HubClockTest() : clock(config(), 0) {
    clock.join(ClockRole::kStation, 1, 0);
    clock.join(ClockRole::kStation, 2, 0);
  }
  // Static, because the constructor calls it to build the clock before the fixture itself is
  // complete.
  static ClockConfig config() {
    ClockConfig c;
    c.stall_limit_us = 1000;
    c.expect_stations = {1, 2};
    return c;
  }
  HubClock clock;
};

TEST_F(HubClockTest, TimeWaitsForEveryoneThenGoesToTheEarliestWake) {
  EXPECT_TRUE(clock.started(0, nullptr));
  EXPECT_FALSE(clock.allIdle()) << "participants join busy";
  ASSERT_TRUE(clock.onIdle(kA, idle(1, 0, 500), 0));
  EXPECT_FALSE(clock.allIdle());
  ASSERT_TRUE(clock.onIdle(kB, idle(1, 0, 300), 0));
  EXPECT_TRUE(clock.allIdle());
  EXPECT_EQ(clock.earliestWake(), 300u);
  // Only B is due at 300; A's wake is at 500.
  auto due = clock.dueAt(300);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0], kB);
  clock.advanceTo(300);
  // The tick returns its number, 1, which B's next idle report must carry to count.
  EXPECT_EQ(clock.tick(kB, 0), 1u);
  EXPECT_FALSE(clock.allIdle()) << "a ticked participant is busy until it answers";
}

TEST_F(HubClockTest, StaleAndUnansweredReportsDoNotCount) {
  ASSERT_TRUE(clock.onIdle(kA, idle(5, 0, 100), 0));
  clock.tick(kA, 0);
  EXPECT_FALSE(clock.onIdle(kA, idle(6, 0, 100), 0)) << "idle from before the tick";
  EXPECT_FALSE(clock.onIdle(kA, idle(4, 1, 100), 0)) << "an older report";
  // Report 6 was refused above for its old tick, and a refused report does not use up its number.
  EXPECT_TRUE(clock.onIdle(kA, idle(6, 1, 900), 0));
  ClockMsg busy;
  busy.report = 7;
  EXPECT_TRUE(clock.onBusy(kA, busy, 0));
  EXPECT_TRUE(clock.onBusy(kA, busy, 0)) << "a repeated busy is acknowledged again";
  // Report 7 went to the busy message, so an idle has to carry 8 to be newer.
  EXPECT_FALSE(clock.onIdle(kA, idle(7, 1, 900), 0)) << "the busy report number is used";
  EXPECT_TRUE(clock.onIdle(kA, idle(8, 1, 900), 0));
}

TEST_F(HubClockTest, SilentBusyParticipantIsLeftBehindOnceAndMayResume) {
  ASSERT_TRUE(clock.onIdle(kA, idle(1, 0, 50), 0));
  EXPECT_TRUE(clock.expireStalled(1000).empty()) << "at the limit, not past it";
  auto lost = clock.expireStalled(1001);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0], kB);
  EXPECT_TRUE(clock.expireStalled(5000).empty()) << "said once";
  // Without B the clock looks at A alone, which is idle until 50.
  EXPECT_TRUE(clock.allIdle());
  EXPECT_EQ(clock.earliestWake(), 50u);
  ASSERT_TRUE(clock.onIdle(kB, idle(1, 0, 20), 6000));
  auto back = clock.takeResumed();
  ASSERT_EQ(back.size(), 1u);
  // B counts again with its wake at 20, ahead of A's 50.
  EXPECT_EQ(clock.earliestWake(), 20u);
}

// A participant left behind that wakes from outside is back in the run at
// once: time must not move on while it works.
TEST_F(HubClockTest, BusyReportBringsALeftBehindParticipantBack) {
  ASSERT_TRUE(clock.onIdle(kA, idle(1, 0, 50), 0));
  ASSERT_EQ(clock.expireStalled(1001).size(), 1u);
  EXPECT_TRUE(clock.allIdle());
  ClockMsg busy;
  busy.report = 1;
  ASSERT_TRUE(clock.onBusy(kB, busy, 2000));
  EXPECT_EQ(clock.takeResumed().size(), 1u);
  EXPECT_FALSE(clock.allIdle()) << "time waits for it again";
  // 2500 is 500 after the busy report at 2000, within the limit of 1000, though long past the join
  // at 0.
  EXPECT_TRUE(clock.expireStalled(2500).empty()) << "its silence counts from the busy report";
}

// Station 2 never joins. At 500 the clock still waits for it; at 1001, past the limit, it starts
// and names it as missing. The client did join, so it is not in the list.
TEST(HubClockStart, WaitsForExpectedParticipantsUntilTheLimit) {
  ClockConfig c;
  c.stall_limit_us = 1000;
  c.expect_stations = {1, 2};
  c.expect_clients = 1;
  HubClock clock(c, 0);
  clock.join(ClockRole::kStation, 1, 0);
  EXPECT_EQ(clock.join(ClockRole::kClient, 0, 0).id, 1u) << "clients are numbered from 1";
  EXPECT_FALSE(clock.started(500, nullptr));
  std::vector<std::string> missing;
  EXPECT_TRUE(clock.started(1001, &missing));
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0], "station 2");
}

}  // namespace
}  // namespace brackle

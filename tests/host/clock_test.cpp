/*
 * Checks the clock, random and sensor helpers. Unique time is tested on a fake clock that moves
 * only when told to, so its results are exact; the host-backed clock and the millisecond counter
 * run in real time and are checked against bounds instead.
 */
#include "helpers/ArduinoHelpers.h"
#include "helpers/SensorManager.h"
#include "helpers/portduino/PortduinoRTCClock.h"

#include <gtest/gtest.h>

#include <ctime>
#include <vector>

namespace {

class FakeClock : public mesh::RTCClock {
public:
  uint32_t getCurrentTime() override { return now; }
  void setCurrentTime(uint32_t t) override { now = t; }
  uint32_t now = 1700000000;
};

// A clock reading above the last value handed out is returned as it is; otherwise the result is
// that last value plus one.
TEST(RTCClock, UniqueTimeCountsOnWithinASecondAndAfterSettingBack) {
  FakeClock c;
  EXPECT_EQ(c.getCurrentTimeUnique(), 1700000000u);
  EXPECT_EQ(c.getCurrentTimeUnique(), 1700000001u);
  EXPECT_EQ(c.getCurrentTimeUnique(), 1700000002u);

  // The clock now reads 1699996400, below the 1700000002 last handed out, so the next result is
  // 1700000003.
  c.now -= 3600;  // set back an hour
  EXPECT_EQ(c.getCurrentTimeUnique(), 1700000003u);
  EXPECT_EQ(c.getCurrentTimeUnique(), 1700000004u);

  c.now = 1700000004;  // wall clock catches up, equal is still not new
  EXPECT_EQ(c.getCurrentTimeUnique(), 1700000005u);
  c.now = 1700000100;  // and passes it
  EXPECT_EQ(c.getCurrentTimeUnique(), 1700000100u);
  EXPECT_EQ(c.getCurrentTimeUnique(), 1700000101u);
}

TEST(RTCClock, UniqueTimeFromZero) {
  FakeClock c;
  c.now = 0;
  EXPECT_EQ(c.getCurrentTimeUnique(), 1u);  // 0 <= last (0): counts on
  EXPECT_EQ(c.getCurrentTimeUnique(), 2u);
}

TEST(PortduinoRTCClock, FollowsTheHostUntilSetAndNeverChangesIt) {
  PortduinoRTCClock c;
  // Read before the clock under test, so a clock that follows the host cannot be behind it.
  uint32_t host = static_cast<uint32_t>(time(nullptr));
  uint32_t t = c.getCurrentTime();
  EXPECT_GE(t, host);
  EXPECT_LE(t - host, 2u);

  for (uint32_t x : {1000000000u, 4000000000u, 5u}) {
    c.setCurrentTime(x);
    uint32_t got = c.getCurrentTime();
    EXPECT_GE(got - x, 0u);
    // The difference is unsigned: a result one second below x would wrap to 4294967295 and fail
    // this bound.
    EXPECT_LE(got - x, 2u) << x;  // plus the seconds elapsed in between
    uint32_t host_now = static_cast<uint32_t>(time(nullptr));
    EXPECT_LE(host_now - host, 5u);  // host clock untouched
  }
  c.tick();
}

TEST(StdRNG, SeededSequenceRepeats) {
  StdRNG a;
  a.begin(42);
  std::vector<uint8_t> x(64), y(64);
  a.random(x.data(), x.size());
  // Seeding the same object again must restart the sequence, not continue after the 64 bytes
  // already drawn.
  a.begin(42);
  a.random(y.data(), y.size());
  EXPECT_EQ(x, y);
  a.begin(43);
  a.random(y.data(), y.size());
  EXPECT_NE(x, y);
}

TEST(ArduinoMillis, CountsFromFrameworkStart) {
  ArduinoMillis ms;
  uint64_t a = ms.getMillis();
  delay(3);
  // Only a lower bound, since a delay may last longer than asked.
  EXPECT_GE(ms.getMillis(), a + 3);
}

TEST(SensorManager, HasNoSensorsAndNoSettings) {
  SensorManager s;
  EXPECT_EQ(s.node_lat, 0);
  EXPECT_EQ(s.node_lon, 0);
  EXPECT_EQ(s.node_altitude, 0);
  EXPECT_FALSE(s.begin());
  EXPECT_EQ(s.getNumSettings(), 0);
  EXPECT_EQ(s.getSettingName(0), nullptr);
  EXPECT_EQ(s.getSettingValue(0), nullptr);
  EXPECT_FALSE(s.setSettingValue("gps", "1"));
  EXPECT_EQ(s.getLocationProvider(), nullptr);
  s.loop();
}

}  // namespace

// The virtual clock's datagrams: exact bytes, round trips and refusals.
#include "clock_wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace brackle {
namespace {

// Checks the clock message encoders and decoders against each other and, for the idle message,
// against a literal byte string. An encoder writes into a caller's buffer and returns the datagram
// size, or 0 when it refuses. A decoder takes that buffer and size, fills a struct and returns
// false on refusal. The refusal cases start from encoded datagrams and then change the length, the
// expected type or a single body byte.
TEST(ClockWire, IdleBytesAndRoundTrip) {
  uint8_t buf[kMaxDatagram];
  ClockMsg m;
  m.role = ClockRole::kClient;
  m.report = 0x01020304;
  m.tick = 5;
  m.wake_us = 0x1122334455667788ull;
  ASSERT_EQ(encodeClockIdle(buf, sizeof buf, 7, m), kClockIdleSize);
  const uint8_t want[] = {'B', 'R', 'K', 'L', 1, 11, 0, 0, 7, 0, 0, 0, 2, 4, 3, 2, 1, 5, 0, 0, 0,
                          0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  static_assert(sizeof want == kClockIdleSize, "diagram size");
  EXPECT_EQ(0, std::memcmp(buf, want, sizeof want));
  std::vector<uint8_t> d(buf, buf + kClockIdleSize);
  ClockMsg q;
  ASSERT_TRUE(decodeClockIdle(d.data(), d.size(), &q));
  EXPECT_EQ(q.role, ClockRole::kClient);
  EXPECT_EQ(q.report, m.report);
  EXPECT_EQ(q.tick, 5u);
  EXPECT_EQ(q.wake_us, m.wake_us);
}

TEST(ClockWire, EveryMessageRoundTrips) {
  uint8_t buf[kMaxDatagram];
  ClockWelcome w;
  w.status = ClockStatus::kAccepted;
  w.participant = 42;
  w.now_us = 123456789;
  w.seed = 0xdeadbeefcafef00dull;
  // A negative epoch shows that the sign survives the trip through unsigned wire bytes.
  w.epoch_s = -5;
  size_t n = encodeClockWelcome(buf, sizeof buf, 42, w);
  ASSERT_EQ(n, kClockWelcomeSize);
  ClockWelcome v;
  ASSERT_TRUE(decodeClockWelcome(buf, n, &v));
  EXPECT_EQ(v.participant, 42u);
  EXPECT_EQ(v.now_us, w.now_us);
  EXPECT_EQ(v.seed, w.seed);
  EXPECT_EQ(v.epoch_s, -5);

  ClockMsg m;
  // The role keeps its default here, which the encoders must accept; role 0 is refused in the next
  // test.
  m.report = 9;
  m.tick = 3;
  m.now_us = 77;
  ClockMsg q;
  ASSERT_EQ(encodeClockTick(buf, sizeof buf, 1, m), kClockTickSize);
  ASSERT_TRUE(decodeClockTick(buf, kClockTickSize, &q));
  EXPECT_EQ(q.tick, 3u);
  EXPECT_EQ(q.now_us, 77u);
  ASSERT_EQ(encodeClockBusy(buf, sizeof buf, 1, m), kClockBusySize);
  ASSERT_TRUE(decodeClockBusy(buf, kClockBusySize, &q));
  EXPECT_EQ(q.report, 9u);
  ASSERT_EQ(encodeClockBusyAck(buf, sizeof buf, 1, m), kClockBusyAckSize);
  ASSERT_TRUE(decodeClockBusyAck(buf, kClockBusyAckSize, &q));
  EXPECT_EQ(q.report, 9u);
  EXPECT_EQ(q.now_us, 77u);
  ClockRole r;
  ASSERT_EQ(encodeClockJoin(buf, sizeof buf, 0, ClockRole::kStation), kClockJoinSize);
  ASSERT_TRUE(decodeClockJoin(buf, kClockJoinSize, &r));
  EXPECT_EQ(r, ClockRole::kStation);
}

TEST(ClockWire, RefusesWrongLengthRoleTypeAndStatus) {
  uint8_t buf[kMaxDatagram];
  ClockMsg m;
  size_t n = encodeClockTick(buf, sizeof buf, 1, m);
  ASSERT_GT(n, 0u);
  ClockMsg q;
  std::vector<uint8_t> shorter(buf, buf + n - 1), longer(buf, buf + n + 1);
  EXPECT_FALSE(decodeClockTick(shorter.data(), shorter.size(), &q));
  EXPECT_FALSE(decodeClockTick(longer.data(), longer.size(), &q));
  // Tick and busy-ack have equal lengths, so the type byte alone has to tell them apart.
  EXPECT_FALSE(decodeClockBusyAck(buf, n, &q)) << "same size, other type";
  buf[kHeaderSize] = 3;
  EXPECT_FALSE(decodeClockTick(buf, n, &q)) << "unknown role";
  m.role = ClockRole(0);
  EXPECT_EQ(encodeClockTick(buf, sizeof buf, 1, m), 0u);
  // One byte too little room must give 0, not a shortened datagram.
  EXPECT_EQ(encodeClockIdle(buf, kClockIdleSize - 1, 1, ClockMsg{}), 0u) << "no room";

  ClockWelcome w;
  n = encodeClockWelcome(buf, sizeof buf, 1, w);
  // In a welcome the status is the second body byte, after the one at kHeaderSize.
  buf[kHeaderSize + 1] = 3;
  EXPECT_FALSE(decodeClockWelcome(buf, n, &w)) << "unknown status";
}

}  // namespace
}  // namespace brackle

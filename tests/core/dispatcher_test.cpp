// Dispatcher in virtual time: a fake clock, a scripted radio and the real pool.
// Each test ends with every packet back in the pool (or in a named place).

#include <gtest/gtest.h>

#include <vector>

#include "core_fakes.h"

using mesh::Packet;

namespace {

// Capacity of the pool and the free count that the tests check against, so both follow this one
// constant.
const int POOL = 16;

// Records what the dispatcher asks of the send queue.
class SpyPool : public StaticPoolPacketManager {
public:
  SpyPool() : StaticPoolPacketManager(POOL) {}
  uint8_t last_pri = 0;
  uint32_t last_time = 0;
  int n_queued = 0;
  // Notes the arguments, then forwards to the real queue, so a test can check priority and time
  // while the packet still travels the normal send path. The time is 32 bits wide although the
  // clock has 64, hence the casts in the tests.
  void queueOutbound(Packet* p, uint8_t pri, uint32_t at) override {
    last_pri = pri;
    last_time = at;
    n_queued++;
    StaticPoolPacketManager::queueOutbound(p, pri, at);
  }
};

class DispatcherTest : public ::testing::Test {
protected:
  // Declaration order matters here: radio keeps a reference to clock, and d is built from radio,
  // clock and pool. C++ constructs members from top to bottom and destroys them in reverse, so d
  // must stay last.
  FakeClock clock;
  FakeRadio radio{clock};
  SpyPool pool;
  TestDispatcher d{radio, clock, pool};

  // The constructor sets next_tx_time to its own instant, which has not
  // "passed" until a millisecond later.
  void SetUp() override {
    d.begin();
    clock.now += 1;
  }

  // Whatever a test leaves queued or on the air, the pool must come back whole.
  void TearDown() override {
    // With a zero tx_duration the fake reports completion only if send_done is set, so a frame
    // still on the air would have to time out. One millisecond lets it finish normally, and a
    // duration chosen by the test is kept.
    radio.tx_duration = radio.tx_duration ? radio.tx_duration : 1;
    radio.busy_until = 0;
    radio.busy = false;
    drain();
    EXPECT_EQ(pool.getFreeCount(), POOL) << "pool not whole after the test";
  }

  // A flood (route 1) or direct (route 2) text frame with a one-byte path.
  static std::vector<uint8_t> frame(uint8_t route, uint8_t tag = 0x42) {
    // The low header bits hold the route, with the packet type shifted up by two. Then come the
    // path-length byte 0x01, the path byte 0xA1 and a three-byte payload that begins with tag.
    return {(uint8_t)(route | (PKT_TEXT << 2)), 0x01, 0xA1, tag, 0x00, 0x01};
  }

  // A fatal assertion in a helper ends the helper, not the calling test. It fires when the radio
  // already holds MAX_FRAMES unread frames.
  void receive(const std::vector<uint8_t>& f) { ASSERT_TRUE(radio.pushFrame(f.data(), (int)f.size())); }

  // Ownership passes to the dispatcher in sendPacket. The returned pointer can still be used to
  // alter the record while it waits in the queue, but not once it has been sent and released.
  Packet* queueText(uint8_t route = ROUTE_FLOOD, uint8_t priority = 0, uint32_t delay = 0) {
    Packet* p = d.obtainNewPacket();
    EXPECT_NE(p, nullptr);
    p->header = (uint8_t)(route | (PKT_TEXT << 2));
    p->payload[0] = 1;
    p->payload_len = 1;
    d.sendPacket(p, priority, delay);
    return p;
  }

  // Drives passes until nothing is queued, on the air or held for later.
  void drain() {
    // Gives up after 60 s of virtual time and drops the result, so callers check the pool
    // themselves. The free count also covers received packets waiting out their delay, which the
    // other two conditions miss.
    runUntil(d, clock, clock.now + 60000, [&] {
      return d.outbound == nullptr && pool.getOutboundTotal() == 0 && pool.getFreeCount() == POOL;
    });
  }

  void expectPoolWhole() { EXPECT_EQ(pool.getFreeCount(), POOL); }
};

}  // namespace

TEST_F(DispatcherTest, BudgetStartsFullAndIsChargedForATransmission) {
  EXPECT_EQ(d.tx_budget_ms, 1800000u);
  radio.tx_duration = 100;
  queueText();
  uint64_t t0 = clock.now;
  d.loop();
  ASSERT_EQ(radio.n_started, 1);
  clock.now = t0 + 100;
  d.loop();
  EXPECT_EQ(d.getTotalAirTime(), 100u);
  // 50 ms refill is capped at the full budget, then 100 ms is charged.
  EXPECT_EQ(d.tx_budget_ms, 1799900u);
  // Far more than 100 ms of budget remains, so no rest is added and the next send may follow as
  // soon as this instant has passed.
  EXPECT_EQ(d.next_tx_time, clock.now);
  EXPECT_EQ(d.getNumSentFlood(), 1u);
  EXPECT_EQ(d.getNumSentDirect(), 0u);
  EXPECT_EQ(radio.n_finished, 1);
  EXPECT_EQ(d.n_tx, 1);
  expectPoolWhole();
}

TEST_F(DispatcherTest, LowBudgetHoldsTransmissionUntilItSuffices) {
  radio.max_frame_airtime = 1000;   // gate needs 500 ms of budget
  radio.tx_duration = 50;
  d.tx_budget_ms = 100;
  // Restarts the refill at this instant. Otherwise the time since the last update would add budget
  // and shift the exact wait checked below.
  d.last_budget_update = clock.now;
  queueText();
  d.millisUntilDue(5000);   // drop the due-now note of sendPacket
  uint64_t t0 = clock.now;
  d.loop();
  EXPECT_EQ(radio.n_started, 0);
  EXPECT_EQ(d.next_tx_time, t0 + 800);   // (500 - 100) / 0.5
  EXPECT_EQ(d.millisUntilDue(5000), 800u);

  ASSERT_TRUE(runUntil(d, clock, t0 + 5000, [&] { return radio.n_started == 1; }));
  // At t0 + 800 the time has been reached but not passed, so the send comes one millisecond later.
  // By then the budget is 100 + 400 = 500, just what the gate asks.
  EXPECT_EQ(radio.tx_started_at, t0 + 801);   // first pass after next_tx_time
  drain();
  expectPoolWhole();
}

// The 40 ms left after the first send would satisfy the 30 ms gate, so it is the rest up to 100
// ms, and not the gate, that holds back the second packet.
TEST_F(DispatcherTest, TransmitterRestsUntilBudgetRefillsTo100) {
  radio.max_frame_airtime = 60;   // gate needs 30 ms
  radio.frame_airtime = 100;
  radio.tx_duration = 100;
  d.tx_budget_ms = 90;
  d.last_budget_update = clock.now;
  queueText();
  queueText();
  uint64_t t0 = clock.now;
  d.loop();
  ASSERT_EQ(radio.n_started, 1);
  clock.now = t0 + 100;
  d.loop();
  EXPECT_EQ(d.tx_budget_ms, 40u);   // 90 + 50 refill - 100
  EXPECT_EQ(d.next_tx_time, t0 + 100 + 120);   // (100 - 40) / 0.5
  EXPECT_EQ(radio.n_started, 1);
  ASSERT_TRUE(runUntil(d, clock, t0 + 2000, [&] { return radio.n_started == 2; }));
  EXPECT_EQ(radio.tx_started_at, t0 + 100 + 121);
  drain();
  expectPoolWhole();
}

TEST_F(DispatcherTest, FloodReceiveDelayThresholds) {
  // These cases sit on the limits: below 50 ms the packet is handled in the same pass, from 50 ms
  // it is queued, and anything above 32000 ms is cut to that.
  struct { int delay; bool at_once; uint64_t held_for; } cases[] = {
      {49, true, 0}, {50, false, 50}, {40000, false, 32000},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.delay);
    d.force_delay = true;
    d.forced_delay = c.delay;
    // Reset for each case so that seen[0] is this case's packet. The dispatcher's own receive
    // counter is left running and reaches 3 at the end.
    d.n_seen = 0;
    receive(frame(ROUTE_FLOOD));
    uint64_t t0 = clock.now;
    d.loop();
    if (c.at_once) {
      EXPECT_EQ(d.n_seen, 1);
      continue;
    }
    EXPECT_EQ(d.n_seen, 0);
    uint32_t at = 0;
    ASSERT_TRUE(pool.getNextInboundAt(at));
    EXPECT_EQ(at, (uint32_t)(t0 + c.held_for));
    ASSERT_TRUE(runUntil(d, clock, t0 + 40000, [&] { return d.n_seen == 1; }));
    EXPECT_EQ(d.seen[0].at, t0 + c.held_for);
  }
  EXPECT_EQ(d.getNumRecvFlood(), 3u);
  expectPoolWhole();
}

TEST_F(DispatcherTest, DirectPacketIsNeverDelayed) {
  d.force_delay = true;
  // A flood packet would be held for this long; the direct one must reach the handler in a single
  // pass.
  d.forced_delay = 10000;
  radio.score = 0.0f;
  receive(frame(ROUTE_DIRECT));
  d.loop();
  EXPECT_EQ(d.n_seen, 1);
  EXPECT_EQ(d.getNumRecvDirect(), 1u);
  EXPECT_EQ(d.getNumRecvFlood(), 0u);
  expectPoolWhole();
}

TEST_F(DispatcherTest, DefaultReceiveDelayFormula) {
  // The formula is (10^(0.85 - score) - 1) x airtime, so a score above 0.85 gives a negative
  // delay: (10^-0.15 - 1) x 500 is about -146. At exactly 0.85 the factor is zero.
  EXPECT_LT(d.baseRxDelay(1.0f, 500), 0);
  EXPECT_EQ(d.baseRxDelay(0.85f, 500), 0);
  // (10^0.85 - 1) x 1000 = 6079.45...
  EXPECT_EQ(d.baseRxDelay(0.0f, 1000), 6079);
  EXPECT_EQ(d.baseRxDelay(0.5f, 0), 0);
}

TEST_F(DispatcherTest, ReceivedPacketCarriesSnrAndAirtime) {
  radio.snr = -7.6f;
  radio.frame_airtime = 37;
  receive(frame(ROUTE_DIRECT));
  d.loop();
  ASSERT_EQ(d.n_seen, 1);
  // SNR is stored in quarter-dB steps in a signed byte: -7.6 x 4 = -30.4, kept as -30.
  EXPECT_EQ(d.seen[0].snr, -30);
  EXPECT_EQ(d.getReceiveAirTime(), 37u);
  EXPECT_EQ(d.n_raw, 1);
  expectPoolWhole();
}

TEST_F(DispatcherTest, BusyChannelDefersTransmission) {
  // The first channel clears before the 4000 ms limit, so the send waits for it. The second
  // outlasts the limit, so the dispatcher sends although the channel is still busy and raises the
  // flag.
  struct { uint64_t busy_for; bool forced; } cases[] = {{3000, false}, {60000, true}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.busy_for);
    radio.tx_duration = 10;
    // The start count and the error flags carry over between cases. Without these resets the
    // second wait would look for a count of 1 that had already gone by.
    radio.n_started = 0;
    d._err_flags = 0;
    uint64_t t0 = clock.now;
    radio.busy_until = t0 + c.busy_for;
    queueText();
    ASSERT_TRUE(runUntil(d, clock, t0 + 10000, [&] { return radio.n_started == 1; }));
    uint64_t at = radio.tx_started_at;
    if (c.forced) {
      EXPECT_GT(at, t0 + 4000);
      EXPECT_LE(at, t0 + 4000 + 201);   // first check after the 4000 ms limit
      EXPECT_TRUE(d._err_flags & ERR_EVENT_CAD_TIMEOUT);
    } else {
      EXPECT_GE(at, t0 + 3000);
      // The channel is checked again at intervals, so the start may trail the moment it clears by
      // up to one retry gap.
      EXPECT_LE(at, t0 + 3000 + 201);
      EXPECT_FALSE(d._err_flags & ERR_EVENT_CAD_TIMEOUT);
    }
    // Zero means no busy spell is being timed. If it stayed set, the next case would count its
    // 4000 ms from the old spell.
    EXPECT_EQ(d.cad_busy_start, 0u);
    radio.busy_until = 0;
    drain();
  }
  expectPoolWhole();
}

// With tx_duration zero and send_done false the fake never reports completion. For an estimated
// airtime of 100 ms the send is still pending at 150 ms and given up at 151.
TEST_F(DispatcherTest, TransmissionThatNeverCompletesIsAbandoned) {
  radio.frame_airtime = 100;
  queueText(ROUTE_FLOOD);
  uint64_t t0 = clock.now;
  d.loop();
  ASSERT_EQ(radio.n_started, 1);
  receive(frame(ROUTE_DIRECT));   // waits: nothing is read while sending
  int reads = radio.n_recv_calls;
  clock.now = t0 + 150;
  d.loop();
  EXPECT_NE(d.outbound, nullptr);
  EXPECT_EQ(radio.n_recv_calls, reads);
  clock.now = t0 + 151;
  d.loop();
  EXPECT_EQ(d.outbound, nullptr);
  // The radio is told that sending has ended even on a timeout, which is separate from the success
  // count in n_tx.
  EXPECT_EQ(radio.n_finished, 1);
  EXPECT_EQ(d.n_tx_fail, 1);
  EXPECT_EQ(d.n_tx, 0);
  EXPECT_EQ(d.getTotalAirTime(), 0u);
  EXPECT_EQ(d.getNumSentFlood() + d.getNumSentDirect(), 0u);
  EXPECT_EQ(d.tx_budget_ms, 1800000u);   // not charged
  EXPECT_EQ(d.n_seen, 1);                // the same pass reads the waiting frame
  expectPoolWhole();
}

// A refused start frees the packet in the same pass and logs one failure, leaving the queue empty.
TEST_F(DispatcherTest, RadioRefusingToStartReleasesWithoutRetry) {
  radio.send_ok = false;
  queueText();
  d.loop();
  EXPECT_EQ(d.n_tx_fail, 1);
  EXPECT_EQ(d.outbound, nullptr);
  EXPECT_EQ(pool.getOutboundTotal(), 0);
  expectPoolWhole();
}

TEST_F(DispatcherTest, IdleTimeFollowsNoiseFloorCalibration) {
  uint64_t t0 = clock.now;
  d.loop();   // calibrates at once, next in 2000 ms
  EXPECT_EQ(radio.n_calib, 1);
  EXPECT_EQ(d.millisUntilDue(5000), 2000u);
  clock.now = t0 + 500;
  d.loop();
  // Calibration needs the clock to be past t0 + 2000, so from t0 + 500 the first pass that can do
  // it is 2001 - 500 = 1501 ms away.
  EXPECT_EQ(d.millisUntilDue(5000), 1501u);
  // The previous query used up the noted time, so another pass has to note it again. The argument
  // then caps the answer: 1501 ms remain, but 1000 is returned.
  d.loop();
  EXPECT_EQ(d.millisUntilDue(1000), 1000u);
  clock.now = t0 + 2001;
  d.loop();
  EXPECT_EQ(radio.n_calib, 2);
  // Nothing noted since the last computation: the full wait.
  EXPECT_EQ(d.millisUntilDue(5000), 2000u);
  EXPECT_EQ(d.millisUntilDue(5000), 5000u);
}

TEST_F(DispatcherTest, IdleTimeHonoursRadioPollAndPastDueTimes) {
  d.loop();
  radio.poll = 30;
  EXPECT_EQ(d.millisUntilDue(5000), 30u);
  // A negative poll value means the radio asks for no wake-up. The due time 5 ms in the past must
  // then give 0 and not wrap to a huge unsigned wait.
  radio.poll = -1;
  d.futureMillis(-5);
  EXPECT_EQ(d.millisUntilDue(5000), 0u);
}

TEST_F(DispatcherTest, CalibrationUsesHookSettings) {
  d.threshold = 14;
  d.cad = true;
  // The first pass after begin calibrates at once, so a single pass hands both settings to the
  // radio.
  d.loop();
  EXPECT_EQ(radio.last_threshold, 14);
  EXPECT_TRUE(radio.last_cad);
}

TEST_F(DispatcherTest, AgcResetsOnlyWhenIntervalSet) {
  uint64_t t0 = clock.now;
  // The predicate is always false, so this simply runs the clock to the deadline, and the result
  // is of no interest.
  runUntil(d, clock, t0 + 10000, [] { return false; });
  EXPECT_EQ(radio.n_agc, 0);
  d.agc_interval = 1000;
  t0 = clock.now;
  runUntil(d, clock, t0 + 10000, [] { return false; });
  // Ten intervals fit into the run. The margin of one either way absorbs the edges and passes that
  // come slightly late.
  EXPECT_GE(radio.n_agc, 9);
  EXPECT_LE(radio.n_agc, 11);
}

TEST_F(DispatcherTest, RetransmitVerdictQueuesWithPriorityAndDelay) {
  // The top byte holds priority + 1 and the low 24 bits the delay in milliseconds, so this asks
  // for priority 3 after 250 ms.
  d.verdict = ((3 + 1) << 24) | 250;
  receive(frame(ROUTE_DIRECT));
  uint64_t t0 = clock.now;
  d.loop();
  EXPECT_EQ(pool.last_pri, 3);
  EXPECT_EQ(pool.last_time, (uint32_t)(t0 + 250));
  EXPECT_EQ(pool.getOutboundTotal(), 1);
  EXPECT_EQ(d.retransmitAction(3, 250), d.verdict);
  radio.tx_duration = 10;
  drain();
  EXPECT_EQ(radio.n_started, 1);
  expectPoolWhole();
}

TEST_F(DispatcherTest, VerdictWithoutPriorityByteIsStillSent) {
  d.verdict = 0x000000FA;   // would decode to priority 255, never selected
  receive(frame(ROUTE_DIRECT));
  d.loop();
  // A top byte of 0 less 1 wraps to 255, which is lowered to 254 so that the queue will pick it.
  // The low bits still count as a delay of 250 ms, which drain waits out.
  EXPECT_EQ(pool.last_pri, 254);
  radio.tx_duration = 10;
  drain();
  EXPECT_EQ(radio.n_started, 1);
  expectPoolWhole();
}

TEST_F(DispatcherTest, RetransmitActionEncoding) {
  EXPECT_EQ(ACTION_RETRANSMIT_DELAYED(0, 0), 0x01000000u);
  EXPECT_EQ(ACTION_RETRANSMIT(5), 0x06000000u);
  EXPECT_EQ(ACTION_RETRANSMIT_DELAYED(255, 1), 0xFF000001u);          // sent as 254
  // The delay is capped at 0xFFFFFF so that it cannot spill into the priority byte, which stays 2
  // + 1 = 3.
  EXPECT_EQ(ACTION_RETRANSMIT_DELAYED(2, 0x2000000), 0x03FFFFFFu);    // delay capped
}

TEST_F(DispatcherTest, HoldVerdictLeavesPacketWithHandler) {
  d.verdict = ACTION_MANUAL_HOLD;
  receive(frame(ROUTE_DIRECT));
  d.loop();
  ASSERT_NE(d.held, nullptr);
  EXPECT_EQ(pool.getFreeCount(), POOL - 1);
  // After a hold verdict the handler owns the record and must return it, or the pool stays one
  // short.
  d.releasePacket(d.held);
  expectPoolWhole();
}

TEST_F(DispatcherTest, OversizedRetransmitIsReleasedUnsent) {
  d.verdict = d.retransmitAction(1, 0);
  // The handler asks for a retransmit but leaves a length above the 184-byte payload limit, so the
  // dispatcher must free the record itself and send nothing.
  d.set_payload_len = 200;   // a handler that broke the record
  receive(frame(ROUTE_DIRECT));
  d.loop();
  d.set_payload_len = 0;
  drain();
  EXPECT_EQ(radio.n_started, 0);
  expectPoolWhole();
}

TEST_F(DispatcherTest, InvalidFramesAreReleasedUncounted) {
  std::vector<std::vector<uint8_t>> bad = {
      {(uint8_t)(0x40 | 0x01 | (PKT_TEXT << 2)), 0x00, 0x01},   // version 1
      {0x09},                                                   // no path-length byte
      {0x09, 0xC0, 0x01},                                       // size code 3
      {0x09, 0x03, 0xA1},                                       // path cut short
      {0x08, 0x01, 0x02, 0x03, 0x04},                           // codes, no path byte
  };
  for (auto& f : bad) {
    receive(f);
    d.loop();
  }
  EXPECT_EQ(d.n_raw, (int)bad.size());   // the raw log sees every frame
  EXPECT_EQ(d.n_seen, 0);
  EXPECT_EQ(d.getNumRecvFlood() + d.getNumRecvDirect(), 0u);
  EXPECT_EQ(d.getReceiveAirTime(), 0u);
  expectPoolWhole();
}

TEST_F(DispatcherTest, TryParseAcceptsEmptyPayloadAndRefusesOversized) {
  Packet p;
  const uint8_t empty[] = {0x0A, 0x02, 0xA1, 0xB2};
  ASSERT_TRUE(d.tryParsePacket(&p, empty, sizeof(empty)));
  EXPECT_EQ(p.payload_len, 0);
  EXPECT_EQ(p.path_len, 2);
  EXPECT_EQ(p.path[1], 0xB2);

  // Route 0 carries two 16-bit codes between header and path length, low byte first: 0x34, 0x12
  // reads as 0x1234. The path is empty and 0x77 is the payload.
  const uint8_t scoped[] = {0x00, 0x34, 0x12, 0xCD, 0xAB, 0x00, 0x77};
  ASSERT_TRUE(d.tryParsePacket(&p, scoped, sizeof(scoped)));
  EXPECT_EQ(p.transport_codes[0], 0x1234);
  EXPECT_EQ(p.transport_codes[1], 0xABCD);
  EXPECT_EQ(p.payload_len, 1);

  uint8_t big[255] = {0x09, 0x00};
  // Header and path-length byte take 2 bytes, so these two calls test payloads of 184 bytes, the
  // largest accepted, and 185.
  EXPECT_TRUE(d.tryParsePacket(&p, big, 2 + 184));
  EXPECT_FALSE(d.tryParsePacket(&p, big, 2 + 185));
  EXPECT_FALSE(d.tryParsePacket(&p, big, 0));
}

TEST_F(DispatcherTest, EmptyPoolDropsFrameAndFlagsBuilders) {
  Packet* all[POOL];
  // Takes every record, so the dispatcher has none left to put the incoming frame in.
  for (int i = 0; i < POOL; i++) all[i] = d.obtainNewPacket();
  EXPECT_EQ(d._err_flags & ERR_EVENT_FULL, 0);
  receive(frame(ROUTE_DIRECT));
  d.loop();
  EXPECT_EQ(d.n_seen, 0);
  EXPECT_EQ(d._err_flags & ERR_EVENT_FULL, 0);   // a lost frame sets no flag
  EXPECT_EQ(d.obtainNewPacket(), nullptr);
  EXPECT_TRUE(d._err_flags & ERR_EVENT_FULL);
  for (auto* p : all) d.releasePacket(p);
  d.begin();
  EXPECT_EQ(d._err_flags, 0);
  expectPoolWhole();
}

// Leaves non-zero fields in a record and returns it. Released records go to the back of the free
// list, so up to POOL rounds are needed to meet it again.
TEST_F(DispatcherTest, ObtainedPacketIsCleared) {
  Packet* p = d.obtainNewPacket();
  p->path_len = 5;
  p->payload_len = 9;
  p->_snr = 3;
  d.releasePacket(p);
  for (int i = 0; i < POOL; i++) {   // FIFO: cycle back round to the same record
    Packet* q = d.obtainNewPacket();
    if (q == p) {
      EXPECT_EQ(q->path_len, 0);
      EXPECT_EQ(q->payload_len, 0);
      EXPECT_EQ(q->_snr, 0);
    }
    d.releasePacket(q);
  }
  expectPoolWhole();
}

TEST_F(DispatcherTest, SendPacketRefusesInvalidRecords) {
  Packet* a = d.obtainNewPacket();
  a->header = ROUTE_FLOOD;
  // The top two bits select the entry size and the low six the count: 0x61 means 33 entries of 2
  // bytes, 66 bytes in all, too long for a path.
  a->path_len = 0x61;
  a->payload_len = 1;
  d.sendPacket(a, 0, 0);
  Packet* b = d.obtainNewPacket();
  b->header = ROUTE_FLOOD;
  b->payload_len = MAX_PACKET_PAYLOAD + 1;
  d.sendPacket(b, 0, 0);
  // Nothing reached the queue, yet the pool is whole: sendPacket takes ownership and frees the
  // records it refuses.
  EXPECT_EQ(pool.n_queued, 0);
  expectPoolWhole();
}

TEST_F(DispatcherTest, SendsLowestPriorityNumberFirstWithExactWireBytes) {
  radio.tx_duration = 10;
  Packet* slow = queueText(ROUTE_FLOOD, 5);
  slow->payload[0] = 0x55;
  Packet* fast = d.obtainNewPacket();
  fast->header = ROUTE_DIRECT_SCOPED | (PKT_ACK << 2);
  fast->transport_codes[0] = 0x0102;
  fast->transport_codes[1] = 0x0304;
  // One path entry of two bytes, which is why both path[0] and path[1] are filled.
  fast->path_len = 0x41;
  fast->path[0] = 0xAA;
  fast->path[1] = 0xBB;
  fast->payload[0] = 0xEE;
  fast->payload_len = 1;
  d.sendPacket(fast, 1, 0);
  d.loop();
  ASSERT_EQ(radio.n_started, 1);
  std::vector<uint8_t> sent(radio.last_tx, radio.last_tx + radio.last_tx_len);
  // Header 0x0F is route 3 with type 3 shifted up by two. Each code goes out low byte first, so
  // 0x0102 becomes 02 01.
  EXPECT_EQ(sent, (std::vector<uint8_t>{0x0F, 0x02, 0x01, 0x04, 0x03, 0x41, 0xAA, 0xBB, 0xEE}));
  drain();
  EXPECT_EQ(d.getNumSentDirect(), 1u);
  EXPECT_EQ(d.getNumSentFlood(), 1u);
  expectPoolWhole();
}

TEST_F(DispatcherTest, FlagsRadioStuckOutOfReceiveMode) {
  uint64_t t0 = clock.now;
  radio.in_recv = false;
  // This pass starts the timing. The limit is strict: 8000 ms is still tolerated and 8001 raises
  // the flag.
  d.loop();
  clock.now = t0 + 8000;
  d.loop();
  EXPECT_FALSE(d._err_flags & ERR_EVENT_STARTRX_TIMEOUT);
  clock.now = t0 + 8001;
  d.loop();
  EXPECT_TRUE(d._err_flags & ERR_EVENT_STARTRX_TIMEOUT);
}

TEST_F(DispatcherTest, IdleTimePlacesQueueTimesAcrossThe32BitWrap) {
  clock.now = (1ull << 32) + 5;   // past 49.7 days of uptime
  // Starts the dispatcher's timers afresh from the moved clock, so that the jump itself does not
  // count as elapsed time.
  d.begin();
  d.loop();
  d.millisUntilDue(5000);
  // The queue keeps the low 32 bits of the due time, here 25, while the clock reads 2^32 + 5. The
  // wait comes out as 20 only if the two are compared modulo 2^32.
  queueText(ROUTE_FLOOD, 0, 20);
  d.millisUntilDue(5000);   // forget what sendPacket noted
  d.loop();                 // only the queue reports the packet now
  EXPECT_EQ(d.millisUntilDue(5000), 20u);
  radio.tx_duration = 10;
  drain();
  EXPECT_EQ(radio.tx_started_at, (1ull << 32) + 5 + 20);   // due at its time
  expectPoolWhole();
}

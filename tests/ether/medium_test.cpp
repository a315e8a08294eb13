// The medium driven in virtual time: a fake observer records every signal and
// outcome with the virtual instant it happened at; no sockets, no sleeping.
#include "medium.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "lora_airtime.h"
#include "topology.h"

namespace brackle {
namespace {

constexpr uint32_t kFreq = 869525000;
constexpr uint32_t kRecv = 9;  // the receiver every case looks at

RadioParams radio(RadioMode mode, uint8_t sf = 7, uint32_t bw = 125000, uint32_t freq = kFreq,
                  uint16_t sync = 0x1424, int8_t power = 14, uint8_t cr = 1) {
  RadioParams p;
  p.mode = mode;
  p.freq_hz = freq;
  p.bw_hz = bw;
  p.sf = sf;
  p.cr = cr;
  p.sync_word = sync;
  p.preamble_syms = 8;
  p.crc_on = 1;
  p.power_dbm = power;
  return p;
}

struct Seen {
  int64_t at_us;
  uint32_t station;
  Signal sig;
  std::vector<uint8_t> payload;
};
struct Result {
  uint32_t tx_id;
  uint32_t station;
  Outcome outcome;
  double rssi_dbm;
};

class Recorder : public MediumObserver {
 public:
  int64_t now_us = 0;
  std::vector<Seen> signals;
  std::vector<Result> outcomes;
  std::vector<TxInfo> txs;
  void sendSignal(uint32_t station, const Signal& s) override {
    signals.push_back({now_us, station, s, std::vector<uint8_t>(s.payload, s.payload + s.len)});
  }
  void onTransmission(const TxInfo& tx) override { txs.push_back(tx); }
  void onOutcome(const TxInfo& tx, uint32_t station, Outcome o, double rssi, double, int64_t) override {
    outcomes.push_back({tx.tx_id, station, o, rssi});
  }
  void onRevised(const Revision& r) override { revisions.push_back(r); }
  std::vector<Revision> revisions;
};

LinkTable linksFrom(const std::string& json, uint64_t seed = 1) {
  Topology t;
  std::string err;
  EXPECT_TRUE(parseTopology(json, &t, &err)) << err;
  return LinkTable(t, seed);
}

// Stations 1 and 2 at 100 dB from the receiver 9; 3 at 150 dB (-136 dBm at
// 14 dBm: not even detectable); 4 at 126 dB. SF7/125 kHz: sensitivity
// -124.53 dBm, CAD threshold -127.53 dBm.
const char* kStar = R"({"stations": [{"id": 1}, {"id": 2}, {"id": 3}, {"id": 4}, {"id": 9}],
  "links": [{"a": 1, "b": 9, "loss_db": 100}, {"a": 2, "b": 9, "loss_db": 100},
            {"a": 3, "b": 9, "loss_db": 150}, {"a": 4, "b": 9, "loss_db": 126}]})";

class MediumTest : public ::testing::Test {
 protected:
  MediumTest() : links(linksFrom(kStar)), medium(links, &rec) {
    for (uint32_t id : {1u, 2u, 3u, 4u, kRecv}) EXPECT_TRUE(medium.join(id, 0));
  }
  // Runs every event up to `t`, stamping the recorder with each due time.
  void runUntil(int64_t t) {
    while (medium.nextDueUs() <= t) {
      rec.now_us = medium.nextDueUs();
      medium.advance(rec.now_us);
    }
    rec.now_us = t;
    medium.advance(t);
  }
  uint32_t send(uint32_t from, int64_t at, const RadioParams& p, uint8_t len = 20) {
    runUntil(at);
    std::vector<uint8_t> payload(len, static_cast<uint8_t>(from));
    EXPECT_TRUE(medium.startTx(from, 0, p, payload.data(), len, at));
    return medium.lastTxId();
  }
  void state(uint32_t id, int64_t at, const RadioParams& p) {
    runUntil(at);
    medium.setRadioState(id, p, at);
  }
  Outcome outcomeAt(uint32_t tx_id, uint32_t station = kRecv) {
    for (const Result& r : rec.outcomes)
      if (r.tx_id == tx_id && r.station == station) return r.outcome;
    ADD_FAILURE() << "no outcome for tx " << tx_id << " at " << station;
    return Outcome::kReceived;
  }
  // Runs everything pending; the clock stays at the last event.
  void drain() {
    while (medium.nextDueUs() != INT64_MAX) runUntil(medium.nextDueUs());
  }

  Recorder rec;
  LinkTable links;
  Medium medium;
};

// A transmission scheduled in a case: who, when (us), with which settings.
struct Step {
  uint32_t from;
  int64_t at_us;
  RadioParams p;
};
struct Case {
  const char* name;
  std::vector<Step> txs;
  std::vector<Outcome> expect;  // at the receiver, one per transmission
};

const int64_t kAir = 56576;  // SF7, 125 kHz, 4/5, 20 bytes, 8-symbol preamble
const RadioParams kTx14 = radio(RadioMode::kTx);
const RadioParams kTx8 = radio(RadioMode::kTx, 7, 125000, kFreq, 0x1424, 8);
const RadioParams kTx9 = radio(RadioMode::kTx, 7, 125000, kFreq, 0x1424, 9);

TEST_F(MediumTest, OutcomesAtAListeningReceiver) {
  // The vulnerable window of the SF7 frame starts 3 symbols (3.072 ms) in and
  // lasts 53.504 ms; an interferer from 10 ms covers 87 % of it (-0.6 dB).
  const std::vector<Case> cases = {
      {"alone in range", {{1, 0, kTx14}}, {Outcome::kReceived}},
      {"out of range", {{3, 0, kTx14}}, {Outcome::kTooWeak}},
      {"detectable but below sensitivity", {{4, 0, radio(RadioMode::kTx, 7, 125000, kFreq, 0x1424, -1)}},
       {Outcome::kTooWeak}},
      {"capture: 10 dB stronger survives", {{1, 0, kTx14}, {2, 10000, radio(RadioMode::kTx, 7, 125000, kFreq, 0x1424, 4)}},
       {Outcome::kReceived, Outcome::kBusy}},
      {"capture: 6 dB weighted to 6.6 dB survives", {{1, 0, kTx14}, {2, 10000, kTx8}},
       {Outcome::kReceived, Outcome::kBusy}},
      {"capture: 5 dB weighted to 5.6 dB is lost", {{1, 0, kTx14}, {2, 10000, kTx9}},
       {Outcome::kCollided, Outcome::kBusy}},
      {"equal power collide", {{1, 0, kTx14}, {2, 10000, kTx14}}, {Outcome::kCollided, Outcome::kBusy}},
      {"equal power over the last 12 % only", {{1, 0, kTx14}, {2, 50000, kTx14}},
       {Outcome::kReceived, Outcome::kBusy}},
      {"other SF, same power: quasi-orthogonal", {{1, 0, kTx14}, {2, 10000, radio(RadioMode::kTx, 9)}},
       {Outcome::kReceived, Outcome::kMismatched}},
      {"other SF 20 dB stronger breaks the -18 dB isolation",
       {{1, 0, radio(RadioMode::kTx, 7, 125000, kFreq, 0x1424, -6)}, {2, 10000, radio(RadioMode::kTx, 9)}},
       {Outcome::kCollided, Outcome::kMismatched}},
      {"other frequency, same bandwidth", {{1, 0, kTx14}, {2, 10000, radio(RadioMode::kTx, 7, 125000, kFreq + 200000)}},
       {Outcome::kReceived, Outcome::kMismatched}},
      {"same frequency, other bandwidth", {{1, 0, kTx14}, {2, 10000, radio(RadioMode::kTx, 7, 250000)}},
       {Outcome::kReceived, Outcome::kMismatched}},
      {"other sync word still interferes", {{1, 0, kTx14}, {2, 10000, radio(RadioMode::kTx, 7, 125000, kFreq, 0x3444)}},
       {Outcome::kCollided, Outcome::kMismatched}},
      {"locked receiver does not re-lock on a stronger frame",
       {{1, 0, kTx8}, {2, 10000, kTx14}}, {Outcome::kCollided, Outcome::kBusy}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state(kRecv, rec.now_us, radio(RadioMode::kRx));
    int64_t base = rec.now_us + 10'000'000;
    std::vector<uint32_t> ids;
    for (const Step& s : c.txs) ids.push_back(send(s.from, base + s.at_us, s.p));
    drain();
    ASSERT_EQ(ids.size(), c.expect.size());
    for (size_t i = 0; i < ids.size(); ++i)
      EXPECT_EQ(outcomeName(outcomeAt(ids[i])), std::string(outcomeName(c.expect[i]))) << "transmission " << i;
    EXPECT_EQ(medium.inFlight(), 0u);
    EXPECT_EQ(medium.pendingEvents(), 0u);
  }
}

// Timeline of one clean frame from 1 to 9 (SF7, 125 kHz, 20 bytes):
//   t=0        kStart  kLocked        rssi -86 dBm, snr 31.03 dB
//   t=20.736ms kHeader kLocked        (8 + 4.25 + 8 symbols of 1.024 ms)
//   t=56.576ms kEnd    kLocked|kOk    with the payload
TEST_F(MediumTest, LockedReceiverGetsStartHeaderEndOnTime) {
  state(kRecv, 0, radio(RadioMode::kRx));
  uint32_t id = send(1, 1000, kTx14);
  drain();
  std::vector<Seen> at9;
  for (const Seen& s : rec.signals)
    if (s.station == kRecv) at9.push_back(s);
  ASSERT_EQ(at9.size(), 3u);
  EXPECT_EQ(at9[0].sig.event, SignalEvent::kStart);
  EXPECT_EQ(at9[0].sig.flags, kLocked);
  EXPECT_EQ(at9[0].at_us, 1000);
  EXPECT_EQ(at9[1].sig.event, SignalEvent::kHeader);
  EXPECT_EQ(at9[1].at_us, 1000 + 20736);
  EXPECT_EQ(at9[2].sig.event, SignalEvent::kEnd);
  EXPECT_EQ(at9[2].sig.flags, kLocked | kOk);
  EXPECT_EQ(at9[2].at_us, 1000 + kAir);
  EXPECT_EQ(at9[2].payload, std::vector<uint8_t>(20, 1));
  for (const Seen& s : at9) {
    EXPECT_EQ(s.sig.tx_id, id);
    EXPECT_EQ(s.sig.rssi_cdbm, -8600);
    // Noise floor at 125 kHz, NF 6: -174 + 50.97 + 6 = -117.03 dBm.
    EXPECT_EQ(s.sig.snr_cdb, 3103);
    EXPECT_EQ(s.sig.freq_hz, kFreq);
    EXPECT_EQ(s.sig.bw_hz, 125000u);
    EXPECT_EQ(s.sig.sf, 7);
    // The ether's times of the frame ride with every signal.
    EXPECT_TRUE(s.sig.timed);
    EXPECT_EQ(s.sig.at_us, s.at_us);
    EXPECT_EQ(s.sig.header_in_us, 20736u);
    EXPECT_EQ(s.sig.end_in_us, uint32_t(kAir));
  }
  EXPECT_EQ(at9[0].sig.len, 0);
  auto c1 = medium.counters(1);
  EXPECT_EQ(c1->sent, 1u);
  EXPECT_EQ(c1->airtime_us, uint64_t(kAir));
  EXPECT_EQ(medium.counters(kRecv)->received, 1u);
}

// A receiver's chip that did not take a locked frame says so: the frame is
// not counted received there, and the refusal is counted by its reason
// (also when a radio state already ended the lock).
TEST_F(MediumTest, ChipRefusalEndsTheLock) {
  state(kRecv, 0, radio(RadioMode::kRx));
  uint32_t id = send(1, 1000, kTx14);
  medium.lockRefused(kRecv, id, LockRefusal::kLate, 2000);
  drain();
  EXPECT_EQ(outcomeAt(id), Outcome::kRefused);
  EXPECT_STREQ(outcomeName(Outcome::kRefused), "refused_by_radio");
  auto c = medium.counters(kRecv);
  EXPECT_EQ(c->received, 0u);
  EXPECT_EQ(c->lost[size_t(Outcome::kRefused)], 1u);
  EXPECT_EQ(c->locks_refused[size_t(LockRefusal::kLate)], 1u);

  // Free again at once: the next frame locks.
  uint32_t next = send(2, 200000, kTx14);
  state(kRecv, 210000, radio(RadioMode::kStandby));
  medium.lockRefused(kRecv, next, LockRefusal::kNotListening, 211000);
  drain();
  EXPECT_EQ(outcomeAt(next), Outcome::kAbandoned);
  EXPECT_EQ(medium.counters(kRecv)->locks_refused[size_t(LockRefusal::kNotListening)], 1u);
}

// A refusal can reach the hub after the frame's end: within the window it
// still corrects the settled outcome, once, with a revision the records
// carry; later, or for a frame the hub does not know, it is only counted.
TEST_F(MediumTest, LateRefusalRevisesTheSettledOutcome) {
  const int64_t kEnd = 1000 + kAir;
  const int64_t kWindow = Medium::kSettledWindowUs;
  struct Late {
    const char* name;
    int64_t refuse_at;    // when the refusal arrives
    bool collide;         // a second frame at the same level breaks the first
    bool standby_first;   // the receiver left RX during the frame
    uint32_t other_tx;    // 0: the refusal names the frame itself, else this id
    int refusals;         // how many times the chip's refusal arrives
    Outcome settled;      // the outcome at the end
    bool revised;         // whether a revision follows
  };
  const Late cases[] = {
      {"during the lock", 2000, false, false, 0, 1, Outcome::kRefused, false},
      {"just after the end", kEnd + 1, false, false, 0, 1, Outcome::kReceived, true},
      {"at the window's edge", kEnd + kWindow, false, false, 0, 1, Outcome::kReceived, true},
      {"after the window", kEnd + kWindow + 1, false, false, 0, 1, Outcome::kReceived, false},
      {"twice after the end", kEnd + 5000, false, false, 0, 2, Outcome::kReceived, true},
      {"a collided frame", kEnd + 5000, true, false, 0, 1, Outcome::kCollided, true},
      {"a lock a radio state ended", kEnd + 5000, false, true, 0, 1, Outcome::kAbandoned, false},
      {"an unknown frame", kEnd + 5000, false, false, 777, 1, Outcome::kReceived, false},
  };
  for (const Late& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    Medium m(links, &r);
    for (uint32_t id : {1u, 2u, kRecv}) ASSERT_TRUE(m.join(id, 0));
    m.setRadioState(kRecv, radio(RadioMode::kRx), 0);
    std::vector<uint8_t> payload(20, 1);
    ASSERT_TRUE(m.startTx(1, 0, kTx14, payload.data(), 20, 1000));
    uint32_t id = m.lastTxId();
    if (c.collide) {
      ASSERT_TRUE(m.startTx(2, 0, kTx14, payload.data(), 20, 1500));
    }
    if (c.standby_first) m.setRadioState(kRecv, radio(RadioMode::kStandby), 3000);
    for (int k = 0; k < c.refusals; k++) m.lockRefused(kRecv, c.other_tx ? c.other_tx : id, LockRefusal::kLate, c.refuse_at);
    m.advance(kEnd + 2 * kAir);
    m.advance(c.refuse_at);

    Outcome settled = Outcome::kReceived;
    for (const Result& o : r.outcomes)
      if (o.tx_id == id && o.station == kRecv) settled = o.outcome;
    EXPECT_EQ(settled, c.settled);
    Outcome final_outcome = c.revised ? Outcome::kRefused : c.settled;
    ASSERT_EQ(r.revisions.size(), c.revised ? 1u : 0u);
    if (c.revised) {
      const Revision& v = r.revisions[0];
      EXPECT_EQ(v.tx_id, id);
      EXPECT_EQ(v.from, 1u);
      EXPECT_EQ(v.station, kRecv);
      EXPECT_EQ(v.was, c.settled);
      EXPECT_EQ(v.why, LockRefusal::kLate);
      EXPECT_EQ(v.at_us, c.refuse_at);
    }
    // The counters end as the final outcome says, and every refusal is counted.
    auto k = m.counters(kRecv);
    EXPECT_EQ(k->received, final_outcome == Outcome::kReceived ? 1u : 0u);
    for (Outcome o : {Outcome::kCollided, Outcome::kAbandoned, Outcome::kRefused})
      EXPECT_EQ(k->lost[size_t(o)], final_outcome == o ? 1u : 0u) << outcomeName(o);
    EXPECT_EQ(k->locks_refused[size_t(LockRefusal::kLate)], uint64_t(c.refusals));
  }
}

// The window holds the receptions of its last seconds only.
TEST_F(MediumTest, SettledReceptionsAreForgottenAfterTheWindow) {
  state(kRecv, 0, radio(RadioMode::kRx));
  send(1, 1000, kTx14);
  drain();
  EXPECT_EQ(medium.settledKept(), 1u);
  send(1, 1000 + Medium::kSettledWindowUs + kAir + 1, kTx14);
  drain();
  EXPECT_EQ(medium.settledKept(), 1u);
}

// The next frame's TxStart may reach the hub a little before the previous
// frame's end; the station's frames still follow each other, and a receiver
// gets both.
TEST_F(MediumTest, BackToBackFramesOfOneStationDoNotOverlap) {
  state(kRecv, 0, radio(RadioMode::kRx));
  uint32_t first = send(1, 1000, kTx14);
  uint32_t second = send(1, 1000 + kAir - 800, kTx14);
  drain();
  EXPECT_EQ(outcomeAt(first), Outcome::kReceived);
  EXPECT_EQ(outcomeAt(second), Outcome::kReceived);
  ASSERT_EQ(rec.txs.size(), 2u);
  EXPECT_EQ(rec.txs[1].start_us, 1000 + kAir);
}

TEST_F(MediumTest, DetectableEnergyWithoutLockCarriesNoHeaderNorPayload) {
  state(kRecv, 0, radio(RadioMode::kRx));
  uint32_t weak = send(4, 0, radio(RadioMode::kTx, 7, 125000, kFreq, 0x1424, -1));  // -127 dBm
  uint32_t gone = send(3, 200000, kTx14);                                            // -136 dBm
  drain();
  int starts = 0, ends = 0;
  for (const Seen& s : rec.signals) {
    if (s.station != kRecv) continue;
    ASSERT_EQ(s.sig.tx_id, weak) << "the undetectable frame is not signalled";
    EXPECT_EQ(s.sig.flags, 0);
    EXPECT_EQ(s.sig.len, 0);
    EXPECT_NE(s.sig.event, SignalEvent::kHeader);
    starts += s.sig.event == SignalEvent::kStart;
    ends += s.sig.event == SignalEvent::kEnd;
  }
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(outcomeAt(weak), Outcome::kTooWeak);
  EXPECT_EQ(outcomeAt(gone), Outcome::kTooWeak);
  EXPECT_EQ(medium.counters(kRecv)->lost[size_t(Outcome::kTooWeak)], 2u);
}

TEST_F(MediumTest, PreambleTimingRuleCountsInMicroseconds) {
  // SF12 at 125 kHz: a symbol is 32.768 ms, so the guard of an 8-symbol
  // preamble ends 98.304 ms into the frame. An interferer 25 dB stronger, on
  // another sync word (same channel, no lock), that ends 60 ms in does no
  // harm; one that ends 120 ms in does, even weighted by its short overlap.
  // Mixing ms and s would shrink the guard to nothing and lose both frames.
  RadioParams wanted = radio(RadioMode::kTx, 12, 125000, kFreq, 0x1424, -11);
  RadioParams other = radio(RadioMode::kTx, 12, 125000, kFreq, 0x3444, 14);
  state(kRecv, 0, radio(RadioMode::kRx, 12));
  const int64_t intf_air = loraAirtimeUs(other, 4);
  ASSERT_GT(intf_air, 200000);
  for (int64_t end_in_frame : {60000, 97000, 120000}) {
    SCOPED_TRACE(end_in_frame);
    int64_t t0 = rec.now_us + 20'000'000;
    runUntil(t0 - intf_air + end_in_frame);
    std::vector<uint8_t> pl(4, 2);
    ASSERT_TRUE(medium.startTx(2, 0, other, pl.data(), 4, rec.now_us));
    uint32_t want = send(1, t0, wanted, 10);
    drain();
    EXPECT_EQ(outcomeAt(want), end_in_frame < 98304 ? Outcome::kReceived : Outcome::kCollided);
  }
}

TEST_F(MediumTest, EndTimeUsesTheCodingRateIndex) {
  // 20 bytes at SF7/125 kHz: 56.576 ms at 4/5 and 78.080 ms at 4/8. Using the
  // denominator (5..8) as the index would give 68.864 and 90.368 ms.
  state(kRecv, 0, radio(RadioMode::kRx));
  for (auto [cr, air] : {std::pair<uint8_t, int64_t>{1, 56576}, {4, 78080}}) {
    int64_t t0 = rec.now_us + 1'000'000;
    uint32_t id = send(1, t0, radio(RadioMode::kTx, 7, 125000, kFreq, 0x1424, 14, cr));
    drain();
    bool found = false;
    for (const Seen& s : rec.signals)
      if (s.sig.tx_id == id && s.sig.event == SignalEvent::kEnd && s.station == kRecv) {
        EXPECT_EQ(s.at_us - t0, air) << "cr index " << int(cr);
        found = true;
      }
    EXPECT_TRUE(found);
  }
}

TEST_F(MediumTest, HalfDuplexAndLockRules) {
  // Receiver transmitting when the frame starts.
  state(kRecv, 0, radio(RadioMode::kRx));
  send(kRecv, 1000, kTx14);
  uint32_t a = send(1, 10000, kTx14);
  drain();
  EXPECT_EQ(outcomeAt(a), Outcome::kBusy);
  // A locked receiver that starts transmitting loses the frame.
  state(kRecv, rec.now_us + 1000, radio(RadioMode::kRx));
  uint32_t b = send(1, rec.now_us + 1000, kTx14);
  send(kRecv, rec.now_us + 20000, kTx14);
  drain();
  EXPECT_EQ(outcomeAt(b), Outcome::kBusy);
  // In standby at the start: nothing to lock with, even if RX comes later.
  state(kRecv, rec.now_us + 1000, radio(RadioMode::kStandby));
  uint32_t c = send(1, rec.now_us + 1000, kTx14);
  state(kRecv, rec.now_us + 5000, radio(RadioMode::kRx));
  drain();
  EXPECT_EQ(outcomeAt(c), Outcome::kNotListening);
  // Leaving RX mid-frame abandons it; re-announcing the same RX state does not.
  uint32_t d = send(1, rec.now_us + 1000, kTx14);
  state(kRecv, rec.now_us + 5000, radio(RadioMode::kRx));
  drain();
  EXPECT_EQ(outcomeAt(d), Outcome::kReceived);
  uint32_t e = send(1, rec.now_us + 1000, kTx14);
  state(kRecv, rec.now_us + 5000, radio(RadioMode::kStandby));
  drain();
  EXPECT_EQ(outcomeAt(e), Outcome::kAbandoned);
  for (const Seen& s : rec.signals)
    if (s.sig.tx_id == e && s.station == kRecv && s.sig.event == SignalEvent::kEnd) {
      EXPECT_EQ(s.sig.flags, 0);
    }
  // A transmitter never hears its own frame.
  for (const Result& r : rec.outcomes) EXPECT_NE(r.station, rec.txs.at(r.tx_id - 1).station);
}

TEST_F(MediumTest, RejoinDropsWhatTheOldIncarnationWasReceiving) {
  state(kRecv, 0, radio(RadioMode::kRx));
  uint32_t id = send(1, 1000, kTx14);
  runUntil(20000);
  ASSERT_TRUE(medium.join(kRecv, 20000));
  drain();
  EXPECT_EQ(outcomeAt(id), Outcome::kAbandoned);
  for (const Seen& s : rec.signals)
    if (s.station == kRecv) {
      EXPECT_EQ(s.sig.event, SignalEvent::kStart);  // nothing after the rejoin
    }
  EXPECT_FALSE(medium.join(77, 0)) << "the topology does not list 77";
}

TEST(MediumOpenEther, EveryoneHearsEveryoneAtTheDocumentedLoss) {
  LinkTable open;
  Recorder rec;
  Medium m(open, &rec);
  for (uint32_t id : {5u, 6u, 7u}) ASSERT_TRUE(m.join(id, 0));
  m.setRadioState(6, radio(RadioMode::kRx), 0);
  m.setRadioState(7, radio(RadioMode::kRx), 0);
  uint8_t pl[3] = {1, 2, 3};
  ASSERT_TRUE(m.startTx(5, 42, radio(RadioMode::kTx), pl, 3, 0));
  m.advance(INT64_MAX - 1);
  ASSERT_EQ(rec.outcomes.size(), 2u);
  for (const Result& r : rec.outcomes) {
    EXPECT_EQ(r.outcome, Outcome::kReceived);
    EXPECT_DOUBLE_EQ(r.rssi_dbm, 14 - kOpenEtherLossDb);
  }
}

TEST(MediumOpenEther, KeepsABoundedNumberOfStations) {
  LinkTable open;
  Medium m(open, nullptr);
  for (uint32_t id = 0; id < kMaxStations; ++id) ASSERT_TRUE(m.join(id * 7 + 1, 0));
  EXPECT_FALSE(m.join(999999, 0));
  EXPECT_TRUE(m.join(1, 0)) << "a rejoin of a kept station is still fine";
  EXPECT_EQ(m.stations().size(), kMaxStations);
  // A leave frees its slot; a station that left without counters is forgotten.
  m.leave(8, 0);
  EXPECT_EQ(m.joinedCount(), kMaxStations - 1);
  EXPECT_EQ(m.stations().size(), kMaxStations - 1);
  EXPECT_TRUE(m.join(999999, 0));
  EXPECT_FALSE(m.join(8, 0));
  for (uint32_t id = 0; id < kMaxStations; ++id) m.leave(id * 7 + 1, 0);
  m.leave(999999, 0);
  EXPECT_EQ(m.joinedCount(), 0u);
  EXPECT_TRUE(m.stations().empty());
}

TEST(MediumOpenEther, InvalidSettingsAreRefused) {
  LinkTable open;
  Medium m(open, nullptr);
  ASSERT_TRUE(m.join(1, 0));
  RadioParams bad = radio(RadioMode::kTx, 13);
  uint8_t pl[1] = {0};
  EXPECT_FALSE(m.startTx(1, 0, bad, pl, 1, 0));
  EXPECT_FALSE(m.startTx(2, 0, radio(RadioMode::kTx), pl, 1, 0)) << "not joined";
  EXPECT_EQ(m.pendingEvents(), 0u);
}

// Same topology, seed and traffic: the same decisions, in the same order.
std::vector<std::string> randomRun(uint64_t seed) {
  std::string topo = R"({"model": {"sigma": 6}, "stations": [)";
  for (int i = 1; i <= 12; ++i)
    topo += (i > 1 ? "," : "") + std::string("{\"id\": ") + std::to_string(i) + ", \"x\": " + std::to_string(i * 370 % 2000) +
            ", \"y\": " + std::to_string(i * 910 % 1500) + "}";
  topo += "]}";
  LinkTable links = linksFrom(topo, seed);
  Recorder rec;
  Medium m(links, &rec);
  m.setFarListenersInBulk(false);  // every outcome, far too_weak ones too
  for (uint32_t id = 1; id <= 12; ++id) {
    m.join(id, 0);
    m.setRadioState(id, radio(RadioMode::kRx, 8), 0);
  }
  uint64_t x = 12345;  // fixed traffic, independent of the seed under test
  int64_t t = 0;
  std::vector<int64_t> busy_until(13, -1);
  const RadioParams tx = radio(RadioMode::kTx, 8, 125000, kFreq, 0x1424, 10);
  for (int i = 0; i < 300; ++i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    t += (x >> 33) % 60000;
    uint32_t from = 1 + (x >> 20) % 12;
    m.advance(t);
    for (uint32_t id = 1; id <= 12; ++id)
      if (busy_until[id] >= 0 && busy_until[id] <= t) {
        m.setRadioState(id, radio(RadioMode::kRx, 8), t);
        busy_until[id] = -1;
      }
    if (busy_until[from] >= 0) continue;  // still transmitting
    uint8_t pl[16] = {};
    m.startTx(from, i, tx, pl, 16, t);
    busy_until[from] = t + loraAirtimeUs(tx, 16);
  }
  m.advance(INT64_MAX - 1);
  std::vector<std::string> log;
  for (const Result& r : rec.outcomes)
    log.push_back(std::to_string(r.tx_id) + "@" + std::to_string(r.station) + ":" + outcomeName(r.outcome) + ":" +
                  std::to_string(std::lround(r.rssi_dbm * 100)));
  return log;
}

TEST(MediumDeterminism, SameSeedSameDecisionsOtherSeedOtherLevels) {
  auto a = randomRun(7), b = randomRun(7), c = randomRun(8);
  ASSERT_GT(a.size(), 1000u);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  size_t collided = 0;
  for (const auto& s : a) collided += s.find("collided") != std::string::npos;
  EXPECT_GT(collided, 0u) << "the load should produce some collisions";
}

}  // namespace
}  // namespace brackle

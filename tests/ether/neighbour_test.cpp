// The cached neighbour lists against a walk of every station on every
// transmission: the same seeded traffic, joins, leaves and link changes on a
// table of topologies must give the same signals and outcomes, byte for byte.
// Under the distance model, a transmission that visits only the stations that
// can detect it and counts far listeners in bulk must give the same signals,
// the same outcomes apart from the far too_weak ones (which it does not
// report one by one) and the same counters at every moment. Capture
// decisions taken from a quick bound agree with the exact sums too, with the
// frames from senders out of reach counted at their most.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>

#include "medium.h"
#include "topology.h"

namespace brackle {
namespace {

class Transcript : public MediumObserver {
 public:
  std::ostringstream out;
  bool too_weak_lines = true;
  const Medium* medium = nullptr;  // set: every locked outcome lists its interferers and their exact sum
  void sendSignal(uint32_t station, const Signal& s) override {
    out << "sig " << station << ' ' << s.tx_id << ' ' << int(s.event) << ' ' << int(s.flags) << ' ' << s.rssi_cdbm
        << ' ' << s.snr_cdb << ' ' << int(s.len) << '\n';
  }
  void onTransmission(const TxInfo& tx) override {
    out << "tx " << tx.tx_id << ' ' << tx.station << ' ' << tx.best_rssi_dbm << '\n';
  }
  void onOutcome(const TxInfo& tx, uint32_t station, Outcome o, double rssi, double snr, int64_t at) override {
    if (o == Outcome::kTooWeak && !too_weak_lines) return;
    out << "out " << tx.tx_id << ' ' << station << ' ' << outcomeName(o) << ' ' << rssi << ' ' << snr << ' ' << at
        << '\n';
    InterferenceReport why;
    if (medium && (o == Outcome::kReceived || o == Outcome::kCollided) && medium->interference(tx.tx_id, station, &why)) {
      out << "why " << why.survives << ' ' << int(why.worst_sf) << ' ' << std::hexfloat << why.sir_db << std::defaultfloat;
      for (const auto& src : why.sources) out << ' ' << src.tx_id << '@' << src.station << ':' << src.overlap;
      out << '\n';
    }
  }
};

RadioParams params(RadioMode mode, uint8_t sf) {
  RadioParams p;
  p.mode = mode;
  p.freq_hz = 869525000;
  p.bw_hz = 250000;
  p.sf = sf;
  p.cr = 1;
  p.sync_word = 0x1424;
  p.preamble_syms = 8;
  p.crc_on = 1;
  p.power_dbm = 14;
  return p;
}

void dumpCounters(const Medium& m, std::ostream& out) {
  for (uint32_t id : m.stations()) {
    auto c = m.counters(id);
    out << "cnt " << id << ' ' << c->sent << ' ' << c->airtime_us << ' ' << c->received;
    for (uint64_t l : c->lost) out << ' ' << l;
    out << '\n';
  }
}

// The reference: every station visited one by one, every capture decision from the exact sums.
enum class Walk { kEveryStation, kNeighbourLists, kHeardInBulk };

// Seeded traffic over stations 1..n (some never join, some leave and come
// back, links change and stations move while frames are in the air); every
// fifth frame at `loud_dbm`.
std::string run(const Topology* topo, uint32_t n, Walk walk, bool too_weak_lines = true, int8_t loud_dbm = 22,
                Medium::DecisionCounts* decided = nullptr) {
  // Without a cache of every loss, as a large mesh has it (the cache holds the same values).
  LinkTable links = topo ? LinkTable(*topo, 7, 0) : LinkTable();
  Transcript t;
  t.too_weak_lines = too_weak_lines;
  Medium m(links, &t);
  t.medium = &m;
  m.setNeighbourCache(walk != Walk::kEveryStation);
  m.setExactInterference(walk == Walk::kEveryStation);
  m.setFarListenersInBulk(walk == Walk::kHeardInBulk);
  std::mt19937 g(42);
  int64_t now = 0;
  for (uint32_t id = 1; id <= n; ++id)
    if (id % 7 != 0) m.join(id, now);
  uint8_t payload[40] = {1, 2, 3};
  for (int step = 0; step < 3000; ++step) {
    now += g() % 4000;
    uint32_t id = 1 + g() % n, other = 1 + g() % n;
    switch (g() % 16) {
      case 0: m.join(id, now); break;
      case 1: m.leave(id, now); break;
      case 2: links.cut(id, other); break;
      case 3: links.restore(id, other); break;
      case 4: links.setLoss(id, other, 100 + g() % 40); break;
      case 5: links.move(id, double(g() % 3000), double(g() % 3000)); break;
      case 6: m.setRadioState(id, params(RadioMode::kStandby, 8), now); break;
      case 7: case 8: case 9: {
        RadioParams p = params(RadioMode::kTx, 7 + g() % 2);
        if (step % 5 == 0) p.power_dbm = loud_dbm;  // the heard lists follow the power
        m.startTx(id, uint32_t(step), p, payload, 20, now);
        break;
      }
      default: m.setRadioState(id, params(RadioMode::kRx, 7 + g() % 2), now); break;
    }
    if (step % 50 == 0) dumpCounters(m, t.out);  // frames in the air too
  }
  m.advance(now + 10000000);
  dumpCounters(m, t.out);
  if (decided) *decided = m.decisionCounts();
  return t.out.str();
}

Topology parsed(const std::string& text) {
  Topology t;
  std::string err;
  EXPECT_TRUE(parseTopology(text, &t, &err)) << err;
  return t;
}

std::string stations(uint32_t n, bool positions) {
  std::string s;
  for (uint32_t id = 1; id <= n; ++id) {
    if (id > 1) s += ",";
    s += "{\"id\":" + std::to_string(id);
    if (positions) s += ",\"x\":" + std::to_string((id * 397) % 3000) + ",\"y\":" + std::to_string((id * 911) % 3000);
    s += "}";
  }
  return s;
}

TEST(NeighbourLists, SameOutcomesAsTheFullWalk) {
  const uint32_t n = 24;
  std::string chain;  // each station hears the next; some links one way
  for (uint32_t id = 1; id < n; ++id)
    chain += std::string(id > 1 ? "," : "") + "{\"a\":" + std::to_string(id) + ",\"b\":" + std::to_string(id + 1) +
             ",\"loss_db\":" + std::to_string(110 + id % 20) + (id % 5 == 0 ? ",\"oneway\":true" : "") + "}";
  struct Case {
    const char* name;
    std::optional<Topology> topo;
  } cases[] = {
      {"open ether", std::nullopt},
      {"listed links", parsed("{\"stations\":[" + stations(n, false) + "],\"links\":[" + chain + "]}")},
      {"no links at all", parsed("{\"stations\":[" + stations(n, false) + "],\"links\":[]}")},
      {"distance without shadowing", parsed("{\"stations\":[" + stations(n, true) + "]}")},
      {"distance with shadowing",
       parsed("{\"stations\":[" + stations(n, true) + "],\"model\":{\"sigma\":6}}")},
      {"distance, symmetric shadowing",
       parsed("{\"stations\":[" + stations(n, true) + "],\"model\":{\"sigma\":6,\"symmetric_shadowing\":true}}")},
  };
  for (const Case& c : cases) {
    const Topology* topo = c.topo ? &*c.topo : nullptr;
    std::string walked = run(topo, n, Walk::kEveryStation), cached = run(topo, n, Walk::kNeighbourLists);
    EXPECT_GT(walked.size(), 1000u) << c.name << ": the traffic made too little happen";
    if (c.name != std::string("no links at all")) {
      EXPECT_NE(walked.find(" received "), std::string::npos) << c.name;
    }
    EXPECT_EQ(walked, cached) << c.name;
  }
}

// A station that joins while a linked sender's frame is in the air, then
// locks on another frame: that first frame still interferes with it.
//   t=0     2 sends (until ~t=41 ms)
//   t=1 ms  3 joins and listens
//   t=2 ms  1 sends; 3 locks on it, with 2's frame 10 dB below
TEST(NeighbourLists, AJoinerCountsTheFramesAlreadyInTheAir) {
  Topology topo = parsed(R"({"stations":[{"id":1},{"id":2},{"id":3}],
      "links":[{"a":1,"b":3,"loss_db":110},{"a":2,"b":3,"loss_db":120}]})");
  auto timeline = [&](Walk walk) {
    LinkTable links(topo, 7);
    Transcript t;
    Medium m(links, &t);
    t.medium = &m;
    m.setNeighbourCache(walk != Walk::kEveryStation);
    m.setExactInterference(walk == Walk::kEveryStation);
    uint8_t payload[20] = {};
    m.join(1, 0);
    m.join(2, 0);
    m.startTx(2, 1, params(RadioMode::kTx, 7), payload, sizeof payload, 0);
    m.join(3, 1000);
    m.setRadioState(3, params(RadioMode::kRx, 7), 1000);
    m.startTx(1, 2, params(RadioMode::kTx, 7), payload, sizeof payload, 2000);
    m.advance(1000000);
    return t.out.str();
  };
  std::string walked = timeline(Walk::kEveryStation), cached = timeline(Walk::kNeighbourLists);
  EXPECT_NE(walked.find("out 2 3 received"), std::string::npos) << walked;
  EXPECT_NE(walked.find(" 1@2:"), std::string::npos) << walked;
  EXPECT_EQ(walked, cached);
}

// A frame from out of reach still decides a capture when it is loud enough.
//   t=0      3, 20 km away (loss 183.5 dB, out of reach), sends at 80 dBm
//   t=0.5 ms 1 listens (too late for 3's frame)
//   t=1 ms   2, 100 m from 1, sends at 22 dBm; 1 locks on it at -113.7 dBm
//   then     3's frame reaches 1 at -103.5 dBm: the reception collides
TEST(NeighbourLists, AFrameOutOfReachStillInterferes) {
  Topology topo = parsed(R"({"stations":[{"id":1,"x":0,"y":0},{"id":2,"x":100,"y":0},{"id":3,"x":20000,"y":0}]})");
  auto timeline = [&](Walk walk) {
    LinkTable links(topo, 7, 0);
    Transcript t;
    Medium m(links, &t);
    t.medium = &m;
    m.setNeighbourCache(walk != Walk::kEveryStation);
    m.setExactInterference(walk == Walk::kEveryStation);
    m.setFarListenersInBulk(walk == Walk::kHeardInBulk);
    uint8_t payload[20] = {};
    for (uint32_t id = 1; id <= 3; ++id) m.join(id, 0);
    RadioParams loud = params(RadioMode::kTx, 7);
    loud.power_dbm = 80;
    m.startTx(3, 1, loud, payload, sizeof payload, 0);
    m.setRadioState(1, params(RadioMode::kRx, 7), 500);
    RadioParams tx = params(RadioMode::kTx, 7);
    tx.power_dbm = 22;
    m.startTx(2, 2, tx, payload, sizeof payload, 1000);
    m.advance(1000000);
    return t.out.str();
  };
  std::string walked = timeline(Walk::kEveryStation);
  EXPECT_NE(walked.find("out 2 1 collided"), std::string::npos) << walked;
  EXPECT_NE(walked.find(" 1@3:"), std::string::npos) << walked;
  EXPECT_EQ(walked, timeline(Walk::kNeighbourLists));
  EXPECT_EQ(walked, timeline(Walk::kHeardInBulk));
}

// A frame nobody detects takes the best level of the nearest station, also
// when the only station within reach has a set link far weaker than that.
//   1 sends at 22 dBm; 2 is 100 m away but its link is set to 400 dB; 3 is
//   10 km away (177.3 dB, out of reach): the frame's best level is 3's.
TEST(NeighbourLists, TheBestLevelOfAnUndetectedFrameIsTheNearestStations) {
  Topology topo = parsed(R"({"stations":[{"id":1,"x":0,"y":0},{"id":2,"x":100,"y":0},{"id":3,"x":10000,"y":0}]})");
  auto timeline = [&](Walk walk) {
    LinkTable links(topo, 7, 0);
    links.setLoss(1, 2, 400);
    Transcript t;
    Medium m(links, &t);
    m.setNeighbourCache(walk != Walk::kEveryStation);
    m.setFarListenersInBulk(walk == Walk::kHeardInBulk);
    uint8_t payload[20] = {};
    for (uint32_t id = 1; id <= 3; ++id) m.join(id, 0);
    RadioParams tx = params(RadioMode::kTx, 7);
    tx.power_dbm = 22;
    m.startTx(1, 1, tx, payload, sizeof payload, 0);
    m.advance(1000000);
    return t.out.str();
  };
  std::string walked = timeline(Walk::kEveryStation);
  EXPECT_NE(walked.find("tx 1 1 -155.28"), std::string::npos) << walked;
  EXPECT_EQ(walked, timeline(Walk::kHeardInBulk));
}

// Towns 20 km apart: most pairs are far below any CAD level, a few stations
// hear each other within a town, and moves carry stations between them.
std::string towns(uint32_t n) {
  std::string s;
  for (uint32_t id = 1; id <= n; ++id) {
    uint32_t town = id % 3;
    s += std::string(id > 1 ? "," : "") + "{\"id\":" + std::to_string(id) +
         ",\"x\":" + std::to_string(town * 20000 + (id * 37) % 300) + ",\"y\":" + std::to_string((id * 53) % 300) +
         (id % 4 == 0 ? ",\"rx_gain_db\":3" : "") + "}";
  }
  return s;
}

TEST(NeighbourLists, FarListenersInBulkGiveTheSameCountersAndSignals) {
  const uint32_t n = 60;
  struct Case {
    const char* name;
    Topology topo;
    int8_t loud_dbm = 22;
    bool far_decides = false;  // some decision is left open by the bound within reach
  } cases[] = {
      {"towns", parsed("{\"stations\":[" + towns(n) + "]}")},
      // Far past any real power: the other towns' frames out of reach decide receptions.
      {"towns, loud frames", parsed("{\"stations\":[" + towns(n) + "]}"), 80, true},
      {"towns, shadowing, loud frames", parsed("{\"stations\":[" + towns(n) + "],\"model\":{\"sigma\":6}}"), 80},
      {"towns with shadowing", parsed("{\"stations\":[" + towns(n) + "],\"model\":{\"sigma\":6}}")},
      {"towns, symmetric shadowing",
       parsed("{\"stations\":[" + towns(n) + "],\"model\":{\"sigma\":6,\"symmetric_shadowing\":true}}")},
      {"one square", parsed("{\"stations\":[" + stations(n, true) + "],\"model\":{\"sigma\":3}}")},
  };
  for (const Case& c : cases) {
    std::string walked = run(&c.topo, n, Walk::kEveryStation, false, c.loud_dbm);
    Medium::DecisionCounts decided;
    std::string bulk = run(&c.topo, n, Walk::kHeardInBulk, false, c.loud_dbm, &decided);
    EXPECT_NE(walked.find(" received "), std::string::npos) << c.name;
    EXPECT_EQ(walked, bulk) << c.name;
    EXPECT_GT(decided.near, 0u) << c.name << ": no decision from the frames within reach alone";
    if (c.far_decides) {
      EXPECT_GT(decided.full + decided.exact, 0u) << c.name << ": the far frames never mattered";
    }
    // The reference reports far too_weak outcomes one by one; the counters above agree with them.
    std::string all = run(&c.topo, n, Walk::kEveryStation, true, c.loud_dbm);
    EXPECT_GT(all.size(), walked.size() + 10000) << c.name << ": too few far listeners to count in bulk";
  }
}

}  // namespace
}  // namespace brackle

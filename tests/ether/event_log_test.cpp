// The records the hub writes: the mesh header read from a frame, and the
// events file fed by a medium in virtual time exactly as the hub feeds it.
#include "event_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "medium.h"
#include "mesh_header.h"
#include "topology.h"

namespace brackle {
namespace {

using json = nlohmann::json;

// Two lowercase digits per byte with leading zeros kept, so {0x02, 0xbf} gives "02bf". The third
// byte of the buffer is for the NUL that snprintf adds.
std::string hexOf(const uint8_t* p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// Builds a frame from header bytes and a text payload. The tail goes in without a closing NUL:
// bytes({0x01, 0x00}, "hi") is four bytes long.
std::vector<uint8_t> bytes(std::initializer_list<int> head, const std::string& tail = "") {
  std::vector<uint8_t> v;
  for (int b : head) v.push_back(static_cast<uint8_t>(b));
  v.insert(v.end(), tail.begin(), tail.end());
  return v;
}

// The first byte holds the route in its low two bits and the type in the next four: 0x11 is route
// 1, type 4. In the path-length byte the top two bits plus one give the hash size and the low six
// the hop count, so 0x42 is two hops of 2 bytes.
TEST(MeshHeader, ReadsThePublicHeaderAndTheHash) {
  // Flood advert, two 2-byte hops; hash = SHA-256(0x04 "hello")[0..8].
  std::vector<uint8_t> advert = bytes({0x11, 0x42, 0xa1, 0xb2, 0xc3, 0xd4}, "hello");
  MeshHeader h;
  const char* why = "";
  ASSERT_TRUE(parseMeshHeader(advert.data(), advert.size(), &h, &why)) << why;
  EXPECT_EQ(meshRouteName(h.route), std::string("flood"));
  EXPECT_EQ(meshTypeName(h.type), "advert");
  EXPECT_EQ(h.path_hash_size, 2);
  EXPECT_EQ(h.path_count, 2);
  EXPECT_EQ(hexOf(h.path, 4), "a1b2c3d4");
  EXPECT_EQ(h.payload_len, 5u);
  // The hash covers the type and the payload but not the path, so a packet keeps it while hops are
  // added on the way.
  EXPECT_EQ(hexOf(h.hash, kMeshHashSize), "02bf681d3062b910");

  // A direct trace hashes its path-length byte too: SHA-256(0x09 0x03 0x00 "xy").
  std::vector<uint8_t> trace = bytes({0x26, 0x03, 1, 2, 3}, "xy");
  ASSERT_TRUE(parseMeshHeader(trace.data(), trace.size(), &h, &why)) << why;
  EXPECT_EQ(meshTypeName(h.type), "trace");
  EXPECT_EQ(hexOf(h.hash, kMeshHashSize), "f6d5fafc052161d3");

  // Transport flood: two little-endian codes before the path.
  std::vector<uint8_t> scoped = bytes({0x08, 0x34, 0x12, 0xff, 0x00, 0x00}, "t");
  ASSERT_TRUE(parseMeshHeader(scoped.data(), scoped.size(), &h, &why)) << why;
  EXPECT_EQ(meshRouteName(h.route), std::string("transport_flood"));
  EXPECT_EQ(meshTypeName(h.type), "text");
  EXPECT_EQ(h.transport_codes[0], 0x1234);
  EXPECT_EQ(h.transport_codes[1], 0x00ff);
  EXPECT_EQ(meshTypeName(0x0D), "type_13");
}

TEST(MeshHeader, RefusesWhatIsNotAPacket) {
  struct Case {
    std::vector<uint8_t> frame;
    std::string why;
  };
  // 0xC1 asks for 4-byte hashes, the reserved size. 0xBF means 63 hashes of 3 bytes, 189 in all;
  // the 200 bytes behind it make sure the frame is refused for the length and not for being cut.
  // 0x02 has both its hops but nothing after them. 185 payload bytes are one over the limit.
  const Case cases[] = {
      {{}, "empty frame"},
      {bytes({0x00, 1, 2}), "cut inside the transport codes"},
      {bytes({0x01}), "no path-length byte"},
      {bytes({0x01, 0xC1, 0}, "x"), "reserved path hash size"},
      {bytes({0x01, 0xBF}, std::string(200, 'p')), "path longer than 64 bytes"},
      {bytes({0x01, 0x02, 1, 2}), "cut inside the path or no payload"},
      {bytes({0x01, 0x00}, std::string(185, 'p')), "payload longer than 184 bytes"},
  };
  for (const Case& c : cases) {
    MeshHeader h;
    // Reset for each row, so a reason left by the row before cannot pass for this one.
    const char* why = "";
    EXPECT_FALSE(parseMeshHeader(c.frame.data(), c.frame.size(), &h, &why)) << c.why;
    EXPECT_EQ(why, c.why);
  }
}

TEST(EventLogText, SyncWordAndLevels) {
  // The short form drops the second and fourth hex digits when both are 4, so 0x1424 becomes 0x12.
  // 0x1425 does not fit that pattern and is printed whole.
  EXPECT_EQ(syncWordText(0x1424), "0x12");
  EXPECT_EQ(syncWordText(0x3444), "0x34");
  EXPECT_EQ(syncWordText(0x1425), "0x1425");
  EventsLevel l;
  EXPECT_TRUE(parseEventsLevel("heard", &l));
  EXPECT_EQ(l, EventsLevel::kHeard);
  EXPECT_FALSE(parseEventsLevel("some", &l));
}

// The hub's wiring: outcomes go to the log, a collision with its report.
class LogObserver : public MediumObserver {
 public:
  // Filled in after construction, because the medium takes its observer when it is built and the
  // observer needs the medium. The callbacks use both pointers unchecked, so they must be set
  // before the first transmission.
  EventLog* log = nullptr;
  Medium* medium = nullptr;
  void sendSignal(uint32_t, const Signal&) override {}
  void onTransmission(const TxInfo& tx) override { log->transmission(tx, 0); }
  void onOutcome(const TxInfo& tx, uint32_t station, Outcome o, double rssi, double snr, int64_t at) override {
    InterferenceReport why;
    // The medium is asked for a report on collisions only. For other outcomes, and when it has no
    // report, the log gets a null pointer.
    bool c = o == Outcome::kCollided && medium->interference(tx.tx_id, station, &why);
    log->outcome(tx, station, o, rssi, snr, at, 0, c ? &why : nullptr);
  }
  void onRevised(const Revision& r) override { log->revised(r, 0); }
};

// Sender and receiver share these settings and differ in mode alone, so no frame is lost to a
// mismatch.
RadioParams radio(RadioMode mode) {
  RadioParams p;
  p.mode = mode;
  p.freq_hz = 869525000;
  p.bw_hz = 125000;
  p.sf = 7;
  p.cr = 1;
  p.sync_word = 0x1424;
  p.preamble_syms = 8;
  p.power_dbm = 14;
  return p;
}

class EventLogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // not a string literal.
    char t[] = "/tmp/ether_events_XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir = t;
    path = dir + "/events.jsonl";
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so the events file goes first.
    std::remove(path.c_str());
    rmdir(dir.c_str());
  }
  // Station 1 (alice) and 2 (bob) both reach 9 (carol, listening); 3 is too
  // far from 9. Timeline: t=0 bob sends, t=5 ms alice sends over it
  // (same SF, 6 dB stronger at 9: alice survives, bob's frame collides),
  // t=200 ms 3 sends: too weak at 9. 2 leaves.
  std::vector<json> run(EventsLevel level) {
    Topology topo;
    std::string err;
    EXPECT_TRUE(parseTopology(R"({"stations": [{"id": 1, "name": "alice"}, {"id": 2, "name": "bob"},
        {"id": 3}, {"id": 9, "name": "carol"}], "links": [{"a": 1, "b": 9, "loss_db": 94},
        {"a": 2, "b": 9, "loss_db": 100}, {"a": 3, "b": 9, "loss_db": 145}]})",
                              &topo, &err))
        << err;
    LinkTable links(topo, 1);
    EventLog log;
    EXPECT_TRUE(log.open(path, &err)) << err;
    log.setLevel(level);
    log.setNames({{1, "alice"}, {2, "bob"}, {9, "carol"}});
    LogObserver obs;
    Medium medium(links, &obs);
    obs.log = &log;
    obs.medium = &medium;
    for (uint32_t id : {1u, 2u, 3u, 9u}) {
      // The medium and the log are told separately: the observer has callbacks for transmissions
      // and outcomes but none for joins or leaves.
      medium.join(id, 0);
      log.join(id, "127.0.0.1:4000", 0, 0);
    }
    // Carol must be listening before bob's frame starts at the same instant, or she could not lose
    // it to a collision.
    medium.setRadioState(9, radio(RadioMode::kRx), 0);
    // A flood advert with one 1-byte hop, ab. Type and payload match the advert of the header
    // test, so the packet hash is the same.
    const std::vector<uint8_t> advert = bytes({0x11, 0x01, 0xab}, "hello");
    medium.startTx(2, 1, radio(RadioMode::kTx), advert.data(), uint8_t(advert.size()), 0);
    medium.startTx(1, 1, radio(RadioMode::kTx), advert.data(), uint8_t(advert.size()), 5000);
    // Eight bytes last about 36 ms at SF7/125 kHz, so both frames are over by about 41 ms and have
    // their outcomes here.
    medium.advance(150000);
    medium.setRadioState(9, radio(RadioMode::kRx), 150000);
    medium.startTx(3, 1, radio(RadioMode::kTx), advert.data(), uint8_t(advert.size()), 200000);
    medium.advance(400000);
    medium.leave(2, 400000);
    log.leave(2, "leave", 400000, 0);
    // Alice's next frame reaches carol; carol's chip refuses it after its end.
    medium.startTx(1, 2, radio(RadioMode::kTx), advert.data(), uint8_t(advert.size()), 500000);
    // Frame 4 ended at about 536 ms, so a refusal at 600 ms comes after it counted as received.
    // That is why the log needs a second record, which revises the first.
    medium.lockRefused(9, medium.lastTxId(), LockRefusal::kLate, 600000);
    // Closed before the file is read back, so that no record is still on its way to it.
    log.close();
    std::vector<json> out;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);) out.push_back(json::parse(l));
    return out;
  }
  std::string dir, path;
};

// Returns the first match in file order, or null. A record without the key yields a JSON null and
// so does not match, instead of throwing. The pointer goes into recs and lasts as long as that
// vector.
const json* find(const std::vector<json>& recs, const std::string& event, const std::string& key, const json& v) {
  for (const json& r : recs)
    if (r["event"] == event && r.value(key, json()) == v) return &r;
  return nullptr;
}

TEST_F(EventLogFile, RecordsStationsPacketsAndCollisions) {
  std::vector<json> recs = run(EventsLevel::kAll);
  const json* j = find(recs, "join", "station", 1);
  ASSERT_NE(j, nullptr);
  EXPECT_EQ((*j)["name"], "alice");
  EXPECT_EQ((*j)["addr"], "127.0.0.1:4000");
  const json* l = find(recs, "leave", "station", 2);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ((*l)["reason"], "leave");
  EXPECT_EQ((*l)["t_us"], 400000);

  const json* tx = find(recs, "tx", "station", 2);
  ASSERT_NE(tx, nullptr);
  EXPECT_EQ((*tx)["name"], "bob");
  // The coding rate is written as the denominator of 4/5, while the radio parameter holds 1.
  EXPECT_EQ((*tx)["cr"], 5);
  EXPECT_EQ((*tx)["sync_word"], "0x12");
  EXPECT_EQ((*tx)["route"], "flood");
  EXPECT_EQ((*tx)["packet_type"], "advert");
  EXPECT_EQ((*tx)["packet_hash"], "02bf681d3062b910");
  EXPECT_EQ((*tx)["path"], json::array({"ab"}));
  EXPECT_EQ((*tx)["path_hash_size"], 1);

  // Bob's frame at carol: alice's (-80 dBm against bob's -86) covers its window.
  const json* c = find(recs, "rx", "tx", 1);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ((*c)["outcome"], "collided");
  EXPECT_EQ((*c)["from_name"], "bob");
  EXPECT_EQ((*c)["name"], "carol");
  // Transmissions are numbered in the order they start: bob 1, alice 2, station 3's frame 3,
  // alice's second 4. Alice arrives at 14 - 94 = -80 dBm.
  ASSERT_EQ((*c)["interferers"].size(), 1u);
  EXPECT_EQ((*c)["interferers"][0]["tx"], 2);
  EXPECT_EQ((*c)["interferers"][0]["from"], 1);
  EXPECT_EQ((*c)["interferers"][0]["rssi_dbm"], -80.0);
  EXPECT_GT((*c)["interferers"][0]["overlap"].get<double>(), 0.5);
  // Bob is 6 dB weaker than alice where he would have to be 6 dB stronger.
  EXPECT_LT((*c)["sir_db"].get<double>(), 6.0);
  EXPECT_EQ((*c)["sir_needed_db"], 6.0);
  EXPECT_EQ((*c)["interferer_sf"], 7);
  const json* weak = find(recs, "rx", "tx", 3);
  ASSERT_NE(weak, nullptr);
  EXPECT_EQ((*weak)["outcome"], "too_weak");
  // This loss came without an interference report, so the key is absent and not an empty list.
  EXPECT_FALSE(weak->contains("interferers"));

  const json* late = find(recs, "rx", "tx", 4);
  ASSERT_NE(late, nullptr);
  EXPECT_EQ((*late)["outcome"], "received");
  const json* rev = find(recs, "rx_revised", "tx", 4);
  ASSERT_NE(rev, nullptr);
  // The whole object is compared, so an added or missing field fails the test; the order of the
  // keys does not matter.
  EXPECT_EQ(*rev, json::parse(R"({"event": "rx_revised", "t_us": 600000, "tx": 4, "from": 1, "from_name": "alice",
      "station": 9, "name": "carol", "was": "received", "outcome": "refused_by_radio", "reason": "late"})"));
}

// The "heard" level drops frames too weak to hear but keeps collisions and revisions. The "tx"
// level drops receptions and their revisions, and still records transmissions and leaves.
TEST_F(EventLogFile, LevelsLeaveOutOutcomes) {
  std::vector<json> heard = run(EventsLevel::kHeard);
  EXPECT_EQ(find(heard, "rx", "outcome", "too_weak"), nullptr);
  EXPECT_NE(find(heard, "rx", "outcome", "collided"), nullptr);
  EXPECT_NE(find(heard, "rx_revised", "tx", 4), nullptr);
  // This run writes to the same path as the one before. The checks for absent records hold only if
  // opening the log starts the file afresh.
  std::vector<json> tx_only = run(EventsLevel::kTx);
  EXPECT_EQ(find(tx_only, "rx", "tx", 1), nullptr);
  EXPECT_EQ(find(tx_only, "rx_revised", "tx", 4), nullptr);
  EXPECT_NE(find(tx_only, "tx", "tx", 3), nullptr);
  EXPECT_NE(find(tx_only, "leave", "station", 2), nullptr);
}

}  // namespace
}  // namespace brackle

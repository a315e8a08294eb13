// The records' writer thread: the files it writes are byte for byte those
// that PcapWriter and EventLog write when called directly, in the same
// order, across many batches; a file that cannot be written is counted.
#include "record_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace brackle {
namespace {

// Reads in binary so that the comparison sees the exact bytes. A file that cannot be opened comes
// back as an empty string, not as an error.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

RadioParams params(uint8_t sf) {
  RadioParams p;
  p.mode = RadioMode::kTx;
  p.freq_hz = 869525000;
  p.bw_hz = 125000;
  p.sf = sf;
  p.cr = 1;
  p.sync_word = 0x1424;
  p.preamble_syms = 8;
  p.power_dbm = 22;
  return p;
}

// Every kind of record, `rounds` times over; calls `sink` as the hub
// would call either writer.
template <class Sink>
void feed(Sink& sink, int rounds) {
  // The number of calls matters to the tests: start and two joins, then six per round (two
  // transmissions, three outcomes, one revision), then rejoin, clock and leave. That is the 3 + 6
  // * rounds + 3 they expect, so a call added here changes those sums too.
  sink.start(42, 3, false);
  sink.join(1, "127.0.0.1:4001", 1000, 0);
  sink.join(7, "127.0.0.1:4007", 2000, 0);
  uint8_t advert[] = {0x11, 0x01, 0xab, 'h', 'e', 'l', 'l', 'o'};
  InterferenceReport why;
  why.sources = {{1, 2, 7, -80.5, 0.942}, {3, 7, 9, -101.25, 0.25}};
  why.survives = false;
  why.worst_sf = 7;
  // -5.74 dB falls short of the 6 dB needed, in keeping with survives = false.
  why.sir_db = -5.74;
  why.needed_db = 6;
  for (int r = 0; r < rounds; ++r) {
    TxInfo tx;
    // Odd ids go to the full packet and the next even one to its empty twin, so no id repeats:
    // round 0 uses 1 and 2, round 1 uses 3 and 4.
    tx.tx_id = uint32_t(2 * r + 1);
    tx.station = 1;
    tx.seq = uint32_t(r);
    // Cycles through SF7 to SF12, so six rounds cover them all.
    tx.params = params(uint8_t(7 + r % 6));
    tx.start_us = 5000 + int64_t(r) * 1000;
    tx.end_us = tx.start_us + 36096;
    tx.len = sizeof advert;
    // Points into this function's own array, which is gone once feed() returns. The tests call
    // close() only after that, so a record still queued then cannot rely on this pointer.
    tx.payload = advert;
    tx.best_rssi_dbm = -90;
    tx.best_snr_db = 3.25;
    sink.transmission(tx, 1700000000000000 + tx.start_us);
    TxInfo empty = tx;  // not a mesh packet, from a station with no name
    empty.tx_id++;
    empty.station = 7;
    empty.len = 0;
    sink.transmission(empty, 1700000000000000 + tx.start_us);
    sink.outcome(tx, 7, Outcome::kReceived, -88.123, 7.5, tx.end_us);
    sink.outcome(tx, 9, Outcome::kTooWeak, -131, -20, tx.end_us);
    // The only outcome with an interference report; the other two leave the default null, so both
    // forms are written.
    sink.outcome(tx, 2, Outcome::kCollided, -86, 31.03, tx.end_us, &why);
    sink.revised(Revision{tx.tx_id, 1, 7, Outcome::kReceived, LockRefusal::kLate, tx.end_us + 700});
  }
  sink.rejoin(7, "127.0.0.1:5007", "127.0.0.1:4007", 9000, 0);
  sink.clock(9500, "station 7", "lost");
  sink.leave(1, "silent", 10000, 0);
}

// The files as the hub wrote them before its records had a thread.
struct Direct {
  PcapWriter pcap;
  EventLog events;
  void start(uint64_t seed, size_t n, bool open) { events.start(seed, n, open); }
  void join(uint32_t s, const std::string& a, int64_t at, int64_t o) { events.join(s, a, at, o); }
  void rejoin(uint32_t s, const std::string& a, const std::string& old, int64_t at, int64_t o) {
    events.rejoin(s, a, old, at, o);
  }
  void leave(uint32_t s, const char* why, int64_t at, int64_t o) { events.leave(s, why, at, o); }
  void clock(int64_t t, const std::string& p, const char* what) { events.clock(t, p, what); }
  // The one call that goes to both files; all the others reach only the event log. The wall time
  // is used by the capture alone.
  void transmission(const TxInfo& tx, int64_t wall) {
    pcap.write(wall, tx);
    // The 0 here, and those in outcome() and revised(), must equal what Threaded passes, or the
    // two sides are given different input.
    events.transmission(tx, 0);
  }
  void outcome(const TxInfo& tx, uint32_t s, Outcome o, double r, double n, int64_t at,
               const InterferenceReport* why = nullptr) {
    events.outcome(tx, s, o, r, n, at, 0, why);
  }
  void revised(const Revision& r) { events.revised(r, 0); }
};

// The same calls through the writer thread; flush() after each record, as
// the hub hands over after each pass.
struct Threaded {
  // A small max_queued makes the calling side wait for the writer; the default is the writer's own
  // limit.
  explicit Threaded(size_t max_queued = RecordWriter::kMaxQueuedBytes) : w(max_queued) {}
  RecordWriter w;
  void start(uint64_t seed, size_t n, bool open) { w.start(seed, n, open), w.flush(); }
  void join(uint32_t s, const std::string& a, int64_t at, int64_t o) { w.join(s, a, at, o), w.flush(); }
  void rejoin(uint32_t s, const std::string& a, const std::string& old, int64_t at, int64_t o) {
    w.rejoin(s, a, old, at, o), w.flush();
  }
  void leave(uint32_t s, const char* why, int64_t at, int64_t o) { w.leave(s, why, at, o), w.flush(); }
  void clock(int64_t t, const std::string& p, const char* what) { w.clock(t, p, what), w.flush(); }
  void transmission(const TxInfo& tx, int64_t wall) { w.transmission(tx, wall, 0), w.flush(); }
  void outcome(const TxInfo& tx, uint32_t s, Outcome o, double r, double n, int64_t at,
               const InterferenceReport* why = nullptr) {
    // No flush here: in feed() the revised() that follows hands over the round's three outcomes
    // together with itself, so batches of more than one record occur as well.
    w.outcome(tx, s, o, r, n, at, 0, why);
  }
  void revised(const Revision& r) { w.revised(r, 0), w.flush(); }
};

// Gives each test a fresh directory and the station names. Stations 7 and 9 appear in feed() but
// have no name here, so records of unnamed stations are covered too.
class RecordFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/ether_records_XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir = t;
  }
  void TearDown() override {
    // rmdir() removes only an empty directory, so a test that writes a file under another name
    // must add it to this list.
    for (const char* f : {"/a.pcap", "/a.jsonl", "/b.pcap", "/b.jsonl"}) std::remove((dir + f).c_str());
    rmdir(dir.c_str());
  }
  const std::unordered_map<uint32_t, std::string> names{{1, "alice"}, {2, "bob"}};
  std::string dir;
};

TEST_F(RecordFiles, AreByteForByteThoseOfTheDirectWriters) {
  // 5,000 rounds: megabytes of records, many batches; with room for only
  // 4 kB of them, the hub's side waits for the writer again and again.
  struct Case {
    int rounds;
    size_t room;
  };
  // One round checks the plain case, 5000 the batches, and 4096 bytes of room the waiting.
  for (Case c : {Case{1, RecordWriter::kMaxQueuedBytes}, Case{5000, RecordWriter::kMaxQueuedBytes}, Case{5000, 4096}}) {
    SCOPED_TRACE(testing::Message() << c.rounds << " rounds, room " << c.room);
    const int rounds = c.rounds;
    std::string err;
    Direct d;
    ASSERT_TRUE(d.pcap.open(dir + "/a.pcap", &err)) << err;
    ASSERT_TRUE(d.events.open(dir + "/a.jsonl", &err)) << err;
    d.pcap.setNames(names);
    d.events.setNames(names);
    feed(d, rounds);
    // Both files must be closed before they are read back below, so that nothing is still held in
    // a buffer.
    d.pcap.close();
    d.events.close();

    Threaded t(c.room);
    ASSERT_TRUE(t.w.open(dir + "/b.pcap", dir + "/b.jsonl", EventsLevel::kAll, names, &err)) << err;
    feed(t, rounds);
    t.w.close();
    // Read after close(), when the writer has finished and the counts are final. For 5000 rounds,
    // records must be 30006.
    RecordStats s = t.w.stats();
    EXPECT_EQ(s.records, uint64_t(3 + 6 * rounds + 3));
    EXPECT_EQ(s.unwritten, 0u);
    // Whether a large queue ever fills depends on how the threads are scheduled, so waits are
    // demanded only where the room is small.
    if (c.room < 65536) {
      EXPECT_GT(s.waits, 0u);
    }

    std::string a = slurp(dir + "/a.jsonl"), b = slurp(dir + "/b.jsonl");
    // Two missing or empty files would compare equal; this makes sure there is something to
    // compare.
    EXPECT_GT(a.size(), 1000u);
    // A plain bool rather than EXPECT_EQ, so that a failure reports the two sizes instead of
    // printing megabytes of records.
    EXPECT_TRUE(a == b) << "events differ (" << a.size() << " and " << b.size() << " bytes)";
    a = slurp(dir + "/a.pcap"), b = slurp(dir + "/b.pcap");
    EXPECT_TRUE(a == b) << "captures differ (" << a.size() << " and " << b.size() << " bytes)";
  }
}

// The caller can ask wantsOutcome() before it builds a record. At kHeard a collision is wanted and
// a frame that was too weak is not.
TEST_F(RecordFiles, LevelsLeaveOutcomesOutBeforeTheyAreQueued) {
  std::string err;
  RecordWriter w;
  ASSERT_TRUE(w.open("", dir + "/b.jsonl", EventsLevel::kHeard, names, &err)) << err;
  EXPECT_TRUE(w.wantsOutcome(Outcome::kCollided));
  EXPECT_FALSE(w.wantsOutcome(Outcome::kTooWeak));
  w.close();
  // Opens the same writer a second time, so close() has to leave it usable. Outcomes go only to
  // the events file, so without one even kAll wants none.
  ASSERT_TRUE(w.open(dir + "/b.pcap", "", EventsLevel::kAll, names, &err)) << err;
  EXPECT_FALSE(w.wantsOutcome(Outcome::kReceived)) << "no events file";
  w.close();
}

TEST_F(RecordFiles, AFileThatCannotBeWrittenIsCountedNotSilent) {
  std::string err;
  Threaded t;
  // /dev/full takes the open and refuses every write (ENOSPC).
  ASSERT_TRUE(t.w.open(dir + "/b.pcap", "/dev/full", EventsLevel::kAll, names, &err)) << err;
  ::testing::internal::CaptureStderr();
  feed(t, 100);
  // Closing comes before the captured stderr is fetched, since the writer thread may report the
  // error at any time until then.
  t.w.close();
  std::string said = ::testing::internal::GetCapturedStderr();
  RecordStats s = t.w.stats();
  // For 100 rounds that is 606: the transmissions count as unwritten too, although their packets
  // did reach the capture.
  EXPECT_EQ(s.unwritten, uint64_t(3 + 6 * 100 + 3)) << "every events record";
  EXPECT_NE(said.find("cannot write the events file /dev/full: No space left on device"), std::string::npos) << said;
  EXPECT_EQ(said.find("capture"), std::string::npos) << "the capture is whole:\n" << said;
  // The capture holds 200 packets, two per round, so more than 6000 bytes shows that the failing
  // events file did not stop it.
  EXPECT_GT(slurp(dir + "/b.pcap").size(), 100u * 60);
}

}  // namespace
}  // namespace brackle

/*
 * Turns the hub's records into bytes in a private batch, passes whole batches to a second thread,
 * and decodes them there into calls on the capture and events writers. The recording methods touch
 * only the batch and take no lock; flush() moves it into the shared queue under the mutex, waiting
 * if the queue is too full. The writer loop swaps the queue out and does the file work unlocked.
 * open() sets up the files before the thread starts, and close() joins the thread before it
 * touches them again. The put order in each recording method must match the get order in
 * writeBatch().
 */
#include "record_writer.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <type_traits>

namespace brackle {

namespace {

// A batch is a run of records, each a kind byte, then its fixed part as
// the hub's thread had it in memory, then its variable part: strings as a
// u16 length and the bytes, a frame's payload, an outcome's interferers.
// The layout lives only inside this process, for the span of one batch.
enum class Kind : uint8_t { kStart, kJoin, kRejoin, kLeave, kClock, kTx, kOutcome, kRevised };

struct StartRec {
  uint64_t seed;
  uint64_t stations;
  bool open_ether;
};
struct StationRec {  // join, rejoin, leave; then addr (+ old_addr) or reason
  uint32_t station;
  int64_t at_us, origin_us;
};
struct ClockRec {  // then participant and what
  int64_t t_us;
};
struct TxRec {  // then tx.len payload bytes; tx.payload is not used
  TxInfo tx;
  int64_t wall_us, origin_us;
};
struct OutcomeRec {  // then n_sources interferers
  uint32_t tx_id, from, station;
  Outcome outcome;
  // Tells a missing report from one with no sources; the report fields below stay zero when it is
  // false.
  bool has_why;
  double rssi_dbm, snr_db;
  int64_t at_us, origin_us;
  uint8_t worst_sf;
  bool survives;
  double sir_db, needed_db;
  uint32_t n_sources;
};

struct RevisedRec {
  Revision rev;
  int64_t origin_us;
};

// Reads a batch back; every read stays inside it.
class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : _p(p), _end(p + n) {}
  bool done() const { return _p >= _end; }
  template <class T>
  bool get(T* v) {
    static_assert(std::is_trivially_copyable<T>::value, "records are copied as bytes");
    // Compares against the bytes left instead of advancing first, so the pointer never passes the
    // end of the batch.
    if (size_t(_end - _p) < sizeof(T)) return fail();
    std::memcpy(v, _p, sizeof(T));
    _p += sizeof(T);
    return true;
  }
  bool getString(std::string* s) {
    uint16_t n = 0;
    if (!get(&n) || size_t(_end - _p) < n) return fail();
    s->assign(reinterpret_cast<const char*>(_p), n);
    _p += n;
    return true;
  }
  const uint8_t* take(size_t n) {
    if (size_t(_end - _p) < n) return fail(), nullptr;
    const uint8_t* at = _p;
    _p += n;
    return at;
  }

 private:
  // Records carry no total length, so after a short read the next one cannot be found. Jumping to
  // the end makes done() true and stops the decoding loop.
  bool fail() {
    _p = _end;
    return false;
  }
  const uint8_t* _p;
  const uint8_t* _end;
};

// Monotonic, so setting the system clock cannot distort a measured wait. 2 s and 500000 ns give
// 2000500 us.
int64_t monoUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

// The thread must be joined before the members go: destroying a joinable std::thread ends the
// process.
RecordWriter::~RecordWriter() { close(); }

// Closes whatever was open first, so it can be called again; the counters in _stats carry on
// across calls. With both paths empty it succeeds without a thread, and the recording methods then
// do nothing. If the events file fails, the capture file already opened is closed again.
bool RecordWriter::open(const std::string& pcap_path, const std::string& events_path, EventsLevel level,
                        const std::unordered_map<uint32_t, std::string>& names, std::string* err) {
  close();
  if (!pcap_path.empty() && !_pcap.open(pcap_path, err)) return false;
  if (!events_path.empty() && !_events.open(events_path, err)) {
    _pcap.close();
    return false;
  }
  _pcap_path = pcap_path;
  _events_path = events_path;
  _pcap_on = !pcap_path.empty();
  _events_on = !events_path.empty();
  _level = level;
  _events.setLevel(level);
  _pcap.setNames(names);
  _events.setNames(names);
  // The writer thread reads these and the fields above without the lock, which works because they
  // are set before the thread exists.
  _pcap_failed = _events_failed = false;
  _closing = false;
  if (!isOpen()) return true;
  // The writer takes no signals: SIGINT and SIGTERM stay the hub's, and a
  // FIFO whose reader went away fails the write (EPIPE) instead of ending
  // the process.
  sigset_t all, old;
  sigfillset(&all);
  // A new thread inherits its creator's signal mask, so the mask is set around the creation and
  // then restored for the hub's thread.
  pthread_sigmask(SIG_BLOCK, &all, &old);
  _thread = std::thread([this] { writerLoop(); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return true;
}

// Appends the value's raw bytes, padding included; the reader must get the same type at the same
// position.
template <class T>
void RecordWriter::put(const T& v) {
  static_assert(std::is_trivially_copyable<T>::value, "records are copied as bytes");
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
  _batch.insert(_batch.end(), p, p + sizeof(T));
}

void RecordWriter::putString(const std::string& s) {
  // The length has to fit the u16 prefix, so a 70000-byte string is cut to its first 65535 bytes.
  uint16_t n = uint16_t(std::min<size_t>(s.size(), 0xFFFF));
  put(n);
  _batch.insert(_batch.end(), s.data(), s.data() + n);
}

void RecordWriter::start(uint64_t seed, size_t stations, bool open_ether) {
  if (!_events_on) return;
  put(Kind::kStart);
  put(StartRec{seed, uint64_t(stations), open_ether});
  _batch_records++;
}

void RecordWriter::join(uint32_t station, const std::string& addr, int64_t at_us, int64_t origin_us) {
  if (!_events_on) return;
  put(Kind::kJoin);
  put(StationRec{station, at_us, origin_us});
  putString(addr);
  _batch_records++;
}

void RecordWriter::rejoin(uint32_t station, const std::string& addr, const std::string& old_addr, int64_t at_us,
                          int64_t origin_us) {
  if (!_events_on) return;
  put(Kind::kRejoin);
  put(StationRec{station, at_us, origin_us});
  putString(addr);
  putString(old_addr);
  _batch_records++;
}

void RecordWriter::leave(uint32_t station, const char* reason, int64_t at_us, int64_t origin_us) {
  if (!_events_on) return;
  put(Kind::kLeave);
  put(StationRec{station, at_us, origin_us});
  putString(reason);
  _batch_records++;
}

void RecordWriter::clock(int64_t t_us, const std::string& participant, const char* what) {
  if (!_events_on) return;
  put(Kind::kClock);
  put(ClockRec{t_us});
  putString(participant);
  putString(what);
  _batch_records++;
}

// Gated on either file being open, since both take transmissions. It counts as one record here,
// but writeBatch() counts it once per file, so unwritten can grow faster than records.
void RecordWriter::transmission(const TxInfo& tx, int64_t wall_us, int64_t origin_us) {
  if (!isOpen()) return;
  put(Kind::kTx);
  put(TxRec{tx, wall_us, origin_us});
  // The bytes are copied because the pointer stored in the record belongs to the caller and is not
  // followed later.
  _batch.insert(_batch.end(), tx.payload, tx.payload + tx.len);
  _batch_records++;
}

// Level kTx records no outcomes, kHeard leaves out the too-weak ones, and other levels take them
// all.
bool RecordWriter::wantsOutcome(Outcome o) const {
  return _events_on && _level != EventsLevel::kTx && !(_level == EventsLevel::kHeard && o == Outcome::kTooWeak);
}

void RecordWriter::outcome(const TxInfo& tx, uint32_t station, Outcome o, double rssi_dbm, double snr_db,
                           int64_t at_us, int64_t origin_us, const InterferenceReport* why) {
  if (!wantsOutcome(o)) return;
  // Zeroed first, so the report fields and n_sources are defined when there is no report.
  OutcomeRec r{};
  r.tx_id = tx.tx_id;
  r.from = tx.station;
  r.station = station;
  r.outcome = o;
  r.has_why = why != nullptr;
  r.rssi_dbm = rssi_dbm;
  r.snr_db = snr_db;
  r.at_us = at_us;
  r.origin_us = origin_us;
  if (why) {
    r.worst_sf = why->worst_sf;
    r.survives = why->survives;
    r.sir_db = why->sir_db;
    r.needed_db = why->needed_db;
    r.n_sources = uint32_t(why->sources.size());
  }
  put(Kind::kOutcome);
  put(r);
  if (why)
    for (const InterferenceReport::Source& s : why->sources) put(s);
  _batch_records++;
}

void RecordWriter::revised(const Revision& r, int64_t origin_us) {
  // Revisions follow the rule for refused outcomes, so level kTx leaves them out.
  if (!wantsOutcome(Outcome::kRefused)) return;
  put(Kind::kRevised);
  put(RevisedRec{r, origin_us});
  _batch_records++;
}

void RecordWriter::flush() {
  // A pass that recorded nothing takes no lock and wakes nobody.
  if (!_batch.empty()) handOver();
}

void RecordWriter::handOver() {
  bool wake;
  {
    std::unique_lock<std::mutex> lock(_mu);
    // Room for the batch, unless the writer holds nothing: then it goes in
    // whatever its size, so one big pass cannot wait forever.
    if ((!_queued.empty() || _in_writer) && _queued.size() + _in_writer + _batch.size() > _max_queued) {
      // Example with a limit of 8 MiB: 5 queued, 2 being written and a batch of 2 make 9, so the
      // hub waits. Once the 2 are written the sum is 7 and the batch goes in.
      int64_t t0 = monoUs();
      _stats.waits++;
      // Set under the lock before the notify, so the writer's gathering wait sees it and ends
      // early.
      _hub_waiting = true;
      _work.notify_one();  // write now, do not gather
      _room.wait(lock, [&] {
        return (_queued.empty() && !_in_writer) || _queued.size() + _in_writer + _batch.size() <= _max_queued;
      });
      _hub_waiting = false;
      _stats.waited_us += monoUs() - t0;
    }
    // Read after the wait, because the writer may have emptied the queue meanwhile.
    bool was_empty = _queued.empty();
    if (was_empty) {
      _queued.swap(_batch);  // the common case: no copy, and _batch gets the writer's old buffer
    } else {
      _queued.insert(_queued.end(), _batch.begin(), _batch.end());
    }
    _batch.clear();
    _stats.records += _batch_records;
    _batch_records = 0;
    // Wake the writer when its first bytes arrive (it then gathers for up to
    // kMaxDelayMs) or when enough wait that writing now is worth it.
    wake = was_empty || _queued.size() >= kWakeBytes;
  }
  // Notified after the lock is released, so the writer does not wake only to block on it. A small
  // addition to a non-empty queue needs no wake: the writer is already gathering or will find the
  // bytes on its next turn.
  if (wake) _work.notify_one();
}

void RecordWriter::writerLoop() {
  std::vector<uint8_t> taken;
  std::unique_lock<std::mutex> lock(_mu);
  for (;;) {
    // Two waits: this one sleeps until there is something to do, and the next lets more batches
    // gather, up to the delay limit, unless there is a reason to write now.
    _work.wait(lock, [&] { return _closing || !_queued.empty(); });
    auto now = [&] { return _closing || _hub_waiting || _queued.size() >= kWakeBytes; };
    if (!now()) _work.wait_for(lock, std::chrono::milliseconds(kMaxDelayMs), now);
    // The thread ends only when the queue is empty, so bytes queued before _closing was set are
    // still written.
    if (_queued.empty()) {
      if (_closing) return;
      continue;
    }
    // The swap hands the cleared buffer back to the queue, so its capacity is reused.
    taken.clear();
    taken.swap(_queued);
    // Bytes taken still count against the limit in handOver() until they are written.
    _in_writer = taken.size();
    // File work runs unlocked, so the hub can keep queueing while the disk is slow.
    lock.unlock();
    writeBatch(taken);
    lock.lock();
    _in_writer = 0;
    _room.notify_all();
  }
}

void RecordWriter::writeBatch(const std::vector<uint8_t>& batch) {
  Reader in(batch.data(), batch.size());
  // Records of this batch per file; all of a failed file's count as unwritten.
  uint64_t pcap_n = 0, events_n = 0;
  // Fixed for the whole batch: a failure is noticed at the flush below, and from the next batch on
  // that file is skipped.
  const bool pcap = _pcap_on && !_pcap_failed, events = _events_on && !_events_failed;
  std::string a, b;
  while (!in.done()) {
    Kind k;
    if (!in.get(&k)) break;
    switch (k) {
      case Kind::kStart: {
        // On a short read, break leaves only the switch; the loop then ends because the reader has
        // jumped to its end.
        StartRec r;
        if (!in.get(&r)) break;
        events_n++;
        if (events) _events.start(r.seed, size_t(r.stations), r.open_ether);
        break;
      }
      case Kind::kJoin:
      case Kind::kRejoin:
      case Kind::kLeave: {
        StationRec r;
        if (!in.get(&r) || !in.getString(&a)) break;
        if (k == Kind::kRejoin && !in.getString(&b)) break;
        events_n++;
        if (!events) break;
        if (k == Kind::kJoin) {
          _events.join(r.station, a, r.at_us, r.origin_us);
        } else if (k == Kind::kRejoin) {
          _events.rejoin(r.station, a, b, r.at_us, r.origin_us);
        } else {
          _events.leave(r.station, a.c_str(), r.at_us, r.origin_us);
        }
        break;
      }
      case Kind::kClock: {
        ClockRec r;
        if (!in.get(&r) || !in.getString(&a) || !in.getString(&b)) break;
        events_n++;
        if (events) _events.clock(r.t_us, a, b.c_str());
        break;
      }
      case Kind::kTx: {
        TxRec r;
        if (!in.get(&r)) break;
        // Points the payload into this batch, where it stays valid until writeBatch() returns.
        r.tx.payload = in.take(r.tx.len);
        if (!r.tx.payload && r.tx.len) break;
        // Counts by whether the file is in use, not whether it still works, so records for a
        // failed file keep adding to the loss below.
        pcap_n += _pcap_on;
        events_n += _events_on;
        if (pcap) _pcap.write(r.wall_us, r.tx);
        if (events) _events.transmission(r.tx, r.origin_us);
        break;
      }
      case Kind::kOutcome: {
        OutcomeRec r;
        if (!in.get(&r)) break;
        InterferenceReport why;
        if (r.has_why) {
          why.worst_sf = r.worst_sf;
          why.survives = r.survives;
          why.sir_db = r.sir_db;
          why.needed_db = r.needed_db;
          why.sources.resize(r.n_sources);
          for (auto& s : why.sources)
            if (!in.get(&s)) break;
        }
        events_n++;
        // Only the id and the sender were recorded for an outcome, so the other fields keep their
        // defaults.
        TxInfo tx;
        tx.tx_id = r.tx_id;
        tx.station = r.from;
        if (events)
          _events.outcome(tx, r.station, r.outcome, r.rssi_dbm, r.snr_db, r.at_us, r.origin_us, r.has_why ? &why : nullptr);
        break;
      }
      case Kind::kRevised: {
        RevisedRec r;
        if (!in.get(&r)) break;
        events_n++;
        if (events) _events.revised(r.rev, r.origin_us);
        break;
      }
    }
  }
  // One flush per batch rather than per record. A file that has already failed is not checked
  // again, so its message appears once.
  if (pcap) checkFile(_pcap.flush(), "capture", _pcap_path, &_pcap_failed);
  if (events) checkFile(_events.flush(), "events", _events_path, &_events_failed);
  // If both files have failed, a batch of 3 transmissions and 10 outcomes adds 3 + 13 = 16.
  uint64_t lost = (_pcap_failed ? pcap_n : 0) + (_events_failed ? events_n : 0);
  if (lost) {
    std::lock_guard<std::mutex> lock(_mu);
    _stats.unwritten += lost;
  }
}

// Reads errno, so it must be called straight after the flush it reports on.
void RecordWriter::checkFile(bool ok, const char* what, const std::string& path, bool* failed) {
  if (ok) return;
  *failed = true;
  std::fprintf(stderr, "brackle-ether: cannot write the %s file %s: %s; its further records are counted as unwritten\n",
               what, path.c_str(), std::strerror(errno));
  std::fflush(stderr);
}

// Can be called repeatedly: a second call finds no thread to join and both files off.
void RecordWriter::close() {
  if (_thread.joinable()) {
    // Must come before _closing is set: the writer may exit as soon as it sees the flag with an
    // empty queue, and a later batch would have no reader.
    flush();
    {
      std::lock_guard<std::mutex> lock(_mu);
      _closing = true;
    }
    _work.notify_one();
    _thread.join();
  }
  // After the join no other thread uses the files, so this thread may flush and close them.
  if (_pcap_on && !_pcap_failed) checkFile(_pcap.flush(), "capture", _pcap_path, &_pcap_failed);
  if (_events_on && !_events_failed) checkFile(_events.flush(), "events", _events_path, &_events_failed);
  _pcap.close();
  _events.close();
  _pcap_on = _events_on = false;
  _batch.clear();
  _batch_records = 0;
}

RecordStats RecordWriter::stats() const {
  // Copies under the lock, so other threads may call this while the writer runs and get counters
  // that belong together.
  std::lock_guard<std::mutex> lock(_mu);
  return _stats;
}

}  // namespace brackle

// The hub's records (capture and events files) kept off its thread. The hub's
// thread appends each record in a compact binary form to a batch of its own
// (a memcpy, no formatting, no system call) and hands the batch over at the
// end of each pass; a writer thread formats the records with PcapWriter and
// EventLog, in the order they were made, and writes them out at least every
// kMaxDelayMs, or sooner once kWakeBytes are waiting. close() (and the
// destructor) writes everything handed over before it returns.
//
// Memory is bounded: when kMaxQueuedBytes wait for a slow disk (or a live
// reader that has stopped reading a FIFO), the hub's thread blocks until the
// writer catches up. No record is dropped for lack of room; the waits and
// their total time are counted. A file that cannot be written (disk full, a
// reader gone) is named once on stderr and its unwritten records counted.
//
// Every method except stats() is for the hub's thread only.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "event_log.h"
#include "medium.h"
#include "pcap_writer.h"

namespace brackle {

// What the records cost and whether they all reached their files.
struct RecordStats {
  uint64_t records = 0;    // handed to the writer
  uint64_t waits = 0;      // times the hub's thread waited for room
  int64_t waited_us = 0;   // its total time waiting
  uint64_t unwritten = 0;  // records of a file that failed (each file's records count)
};

class RecordWriter {
 public:
  static constexpr int kMaxDelayMs = 100;
  static constexpr size_t kWakeBytes = 1 << 20;
  // Small enough that the writer drains it well within the 3 s a launcher gives a stopping hub.
  static constexpr size_t kMaxQueuedBytes = 8 << 20;

  // `max_queued_bytes`: the bound on records waiting for the writer (tests use a small one).
  explicit RecordWriter(size_t max_queued_bytes = kMaxQueuedBytes) : _max_queued(max_queued_bytes) {}
  ~RecordWriter();
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  // Opens the files whose path is not empty and starts the writer thread.
  bool open(const std::string& pcap_path, const std::string& events_path, EventsLevel level,
            const std::unordered_map<uint32_t, std::string>& names, std::string* err);
  bool isOpen() const { return _pcap_on || _events_on; }

  // The events file's records, as EventLog takes them.
  void start(uint64_t seed, size_t stations, bool open_ether);
  void join(uint32_t station, const std::string& addr, int64_t at_us, int64_t origin_us);
  void rejoin(uint32_t station, const std::string& addr, const std::string& old_addr, int64_t at_us,
              int64_t origin_us);
  void leave(uint32_t station, const char* reason, int64_t at_us, int64_t origin_us);
  void clock(int64_t t_us, const std::string& participant, const char* what);
  // A transmission for both files; `wall_us` is the capture's time stamp.
  void transmission(const TxInfo& tx, int64_t wall_us, int64_t origin_us);
  // Whether outcome() would record `o`: the hub asks before it works out an
  // interference report nobody reads.
  bool wantsOutcome(Outcome o) const;
  void outcome(const TxInfo& tx, uint32_t station, Outcome o, double rssi_dbm, double snr_db, int64_t at_us,
               int64_t origin_us, const InterferenceReport* why = nullptr);
  void revised(const Revision& r, int64_t origin_us);

  // End of a pass: the batch goes to the writer.
  void flush();
  // Hands over the last batch, waits until everything is written, closes the files.
  void close();
  RecordStats stats() const;

 private:
  void handOver();
  void writerLoop();
  void writeBatch(const std::vector<uint8_t>& batch);
  void checkFile(bool ok, const char* what, const std::string& path, bool* failed);
  template <class T>
  void put(const T& v);
  void putString(const std::string& s);

  const size_t _max_queued;
  bool _pcap_on = false, _events_on = false;
  EventsLevel _level = EventsLevel::kAll;
  std::vector<uint8_t> _batch;  // the hub's thread's own: records of this pass
  uint64_t _batch_records = 0;

  mutable std::mutex _mu;
  std::condition_variable _work;  // the writer waits for batches, or for close()
  std::condition_variable _room;  // the hub's thread waits for room, or for everything written
  std::vector<uint8_t> _queued;   // guarded by _mu: batches handed over, not yet taken
  size_t _in_writer = 0;          // guarded by _mu: bytes taken by the writer, not yet written
  bool _closing = false;          // guarded by _mu
  bool _hub_waiting = false;      // guarded by _mu: the hub's thread waits for room
  RecordStats _stats;             // guarded by _mu
  std::thread _thread;

  // The writer thread's own, once it runs.
  PcapWriter _pcap;
  EventLog _events;
  std::string _pcap_path, _events_path;
  bool _pcap_failed = false, _events_failed = false;
};

}  // namespace brackle

// BlobWriter: writes the data store's blob files (the stored
// adverts) on a thread of its own, so the main loop never waits for the disk
// while the radio is busy. The thread runs only while there is work: it ends
// when the queue is empty and a later put() starts another (an idle node
// holds no thread, nor its task id, for it). The main loop queues changes; a
// read of a queued path is answered from the queue. Every file is written with ReplaceFile
// (atomic and durable), in the order the changes were queued; a newer change
// to a queued path replaces the older one. Removals stay with the caller,
// after a flush() when the path is queued. The file system outlives the
// writer; its root must not change while the writer runs.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <helpers/portduino/PortduinoMeshFS.h>

class BlobWriter {
public:
  static constexpr size_t MAX_BLOB = 255;
  // put() waits while this many paths are queued (the disk sets the pace).
  static constexpr size_t MAX_QUEUED = 256;

  explicit BlobWriter(PortduinoMeshFS& fs) : _fs(fs) {}
  // Writes everything queued, then ends the thread.
  ~BlobWriter();
  BlobWriter(const BlobWriter&) = delete;
  BlobWriter& operator=(const BlobWriter&) = delete;

  // Lets put() hand its writes to a thread; until then the caller writes.
  void start() { _started = true; }
  bool running() const { return _started; }

  // Main loop. `path` is a file-system path of at most 95 characters.
  // Starts the thread when none runs; when no thread can be started, the
  // queue is written on the calling thread before put() returns.
  void put(const char* path, const uint8_t* data, size_t len);
  // The queued content of `path` (a write in progress stays queued until it
  // is on disk): -1 when none, else its length, the bytes copied to `dest`
  // (MAX_BLOB bytes).
  int lookup(const char* path, uint8_t* dest) const;
  // Returns once every change queued before the call is on disk.
  void flush();

  // Saves that failed since the start (each also logged).
  uint32_t failures() const;

private:
  struct Change {
    uint64_t seq;  // queue order; also tells a replaced change from the one taken
    uint8_t len;
    uint8_t data[MAX_BLOB];
  };

  // Writes until the queue is empty; `g` holds _mu on entry and on return.
  void drain(std::unique_lock<std::mutex>& g);
  void apply(const std::string& path, const Change& c);

  PortduinoMeshFS& _fs;
  bool _started = false;  // main loop only
  mutable std::mutex _mu;
  std::condition_variable _done;  // signalled when a change is on disk
  std::map<std::string, Change> _queued;  // guarded by _mu
  uint64_t _next_seq = 1;                 // guarded by _mu
  bool _in_flight = false;                // guarded by _mu: a change is being applied
  // guarded by _mu: a thread is draining the queue; while the queue is not
  // empty, one is (or put() drains it itself).
  bool _draining = false;
  uint32_t _failures = 0;         // guarded by _mu
  bool _told_no_thread = false;   // guarded by _mu
  std::thread _thread;     // main loop only: the last thread started, joined before the next
};

#include "BlobWriter.h"

#include <string.h>

#include <system_error>

#include <Logging.h>

BlobWriter::~BlobWriter() {
  flush();
  if (_thread.joinable()) _thread.join();
}

void BlobWriter::put(const char* path, const uint8_t* data, size_t len) {
  if (len > MAX_BLOB) len = MAX_BLOB;
  std::unique_lock<std::mutex> g(_mu);
  std::string key(path);
  _done.wait(g, [&] { return _queued.size() < MAX_QUEUED || _queued.count(key) != 0; });
  Change& c = _queued[key];
  c.seq = _next_seq++;
  c.len = (uint8_t)len;
  if (len > 0) memcpy(c.data, data, len);
  if (_draining) return;  // the running thread takes it
  _draining = true;
  // The last thread has cleared _draining as its final step under the lock,
  // so this join returns as soon as it is gone.
  if (_thread.joinable()) _thread.join();
  try {
    _thread = std::thread([this] {
      std::unique_lock<std::mutex> lock(_mu);
      drain(lock);
    });
  } catch (const std::system_error&) {
    // No task id or memory for a thread (a machine full of nodes): the
    // caller writes instead, which is what the store did before the writer.
    if (!_told_no_thread) arduino::log_e("DataStore: no writer thread; blobs are written on the main loop");
    _told_no_thread = true;
    drain(g);
  }
}

int BlobWriter::lookup(const char* path, uint8_t* dest) const {
  std::lock_guard<std::mutex> g(_mu);
  auto it = _queued.find(path);
  if (it == _queued.end()) return -1;
  memcpy(dest, it->second.data, it->second.len);
  return it->second.len;
}

void BlobWriter::flush() {
  std::unique_lock<std::mutex> g(_mu);
  _done.wait(g, [&] { return _queued.empty() && !_in_flight; });
}

uint32_t BlobWriter::failures() const {
  std::lock_guard<std::mutex> g(_mu);
  return _failures;
}

void BlobWriter::drain(std::unique_lock<std::mutex>& g) {
  while (!_queued.empty()) {
    // Oldest change first; the queue is short, so a scan is cheap.
    auto oldest = _queued.begin();
    for (auto it = _queued.begin(); it != _queued.end(); ++it) {
      if (it->second.seq < oldest->second.seq) oldest = it;
    }
    std::string path = oldest->first;
    Change c = oldest->second;
    _in_flight = true;
    g.unlock();
    apply(path, c);
    g.lock();
    // A change queued for the path meanwhile stays, to be written next.
    auto it = _queued.find(path);
    if (it != _queued.end() && it->second.seq == c.seq) _queued.erase(it);
    _in_flight = false;
    _done.notify_all();
  }
  _draining = false;
}

void BlobWriter::apply(const std::string& path, const Change& c) {
  ReplaceFile out(_fs, path.c_str());
  bool ok = out && (c.len == 0 || out.file().write(c.data, c.len) == c.len);
  if (!out.commit(ok)) {
    arduino::log_e("DataStore: cannot save %s", path.c_str());
    std::lock_guard<std::mutex> g(_mu);
    _failures++;
  }
}

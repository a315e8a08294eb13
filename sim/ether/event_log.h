// The events file: one JSON object per line, for each transmission ("tx")
// and for each reception outcome ("rx"), plus a "start" line with the seed.
// Times are microseconds since the hub started ("t_us"). Written by the hub's
// thread; flush() after each batch of work keeps the file current.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "medium.h"

namespace brackle {

class EventLog {
 public:
  EventLog() = default;
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  bool open(const std::string& path, std::string* err);
  bool isOpen() const { return _f != nullptr; }
  void start(uint64_t seed, size_t stations, bool open_ether);
  void transmission(const TxInfo& tx, int64_t origin_us);
  void outcome(const TxInfo& tx, uint32_t station, Outcome o, double rssi_dbm, double snr_db, int64_t at_us,
               int64_t origin_us);
  void flush();
  void close();

 private:
  void line(const std::string& s);
  FILE* _f = nullptr;
};

}  // namespace brackle

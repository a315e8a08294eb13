// The events file: one JSON object per line. A "start" line with the seed;
// "join", "rejoin" and "leave" for stations; "tx" for each transmission (with
// its decoded mesh header); "rx" for each reception outcome (with the
// interferers of a collision); "rx_revised" when a refusal that reached the
// hub after the frame's end corrects an "rx" line. Times are microseconds since the hub started
// ("t_us"). docs/events.md is the format. Used by one thread at a time (the
// hub's RecordWriter calls it on its writer thread); flush() after each batch
// of records keeps the file current.
// On virtual time, "clock" lines name participants lost or back.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>

#include "medium.h"

namespace brackle {

// How much goes to the file. kAll: every record. kHeard: no "too_weak"
// outcomes (N^2 lines per flood in a large mesh). kTx: no outcomes at all.
enum class EventsLevel : uint8_t { kAll, kHeard, kTx };
bool parseEventsLevel(const std::string& s, EventsLevel* out);  // "all", "heard", "tx"

// Sync word as the records and the capture write it: "0x12" for the usual
// register form 0xX4Y4 of the one-byte word 0xXY, else the register value
// as four hex digits ("0x1425").
std::string syncWordText(uint16_t reg);

class EventLog {
 public:
  EventLog() = default;
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  bool open(const std::string& path, std::string* err);
  bool isOpen() const { return _f != nullptr; }
  void setLevel(EventsLevel level) { _level = level; }
  // Names written beside station ids ("name", "from_name").
  void setNames(std::unordered_map<uint32_t, std::string> names) { _names = std::move(names); }

  void start(uint64_t seed, size_t stations, bool open_ether);
  // `addr` is the station's "ADDR:PORT"; a rejoin also gives the one it had.
  void join(uint32_t station, const std::string& addr, int64_t at_us, int64_t origin_us);
  void rejoin(uint32_t station, const std::string& addr, const std::string& old_addr, int64_t at_us,
              int64_t origin_us);
  // `reason`: "leave" for a station's own Leave; other causes name themselves.
  void leave(uint32_t station, const char* reason, int64_t at_us, int64_t origin_us);
  void transmission(const TxInfo& tx, int64_t origin_us);
  // `why` (may be null) adds the interferers of a collided outcome.
  void outcome(const TxInfo& tx, uint32_t station, Outcome o, double rssi_dbm, double snr_db, int64_t at_us,
               int64_t origin_us, const InterferenceReport* why = nullptr);
  // A settled outcome corrected by a refusal that came after the frame's end.
  void revised(const Revision& r, int64_t origin_us);
  // A clock participant lost or back ("lost", "resumed"); virtual time only.
  void clock(int64_t t_us, const std::string& participant, const char* what);
  bool flush();  // false when the file could not be written
  void close();

 private:
  void line(const std::string& s);
  const std::string* nameOf(uint32_t station) const;
  FILE* _f = nullptr;
  EventsLevel _level = EventsLevel::kAll;
  std::unordered_map<uint32_t, std::string> _names;
};

}  // namespace brackle

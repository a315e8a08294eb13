/*
 * Writes simulation events to a file as one JSON object per line. After open(), each event method
 * builds an ordered object and hands its text to line(), which appends it to a large stdio buffer;
 * flush() pushes the buffer out and reports whether writing has worked. While no file is open, _f
 * is null and events are dropped without an error. Most times are given relative to the caller's
 * origin, and the level decides which reception records are kept.
 */
#include "event_log.h"

#include <cerrno>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "mesh_header.h"

namespace brackle {

// Keys stay in the order written ("event" and "t_us" first), for people reading the file.
using json = nlohmann::ordered_json;

namespace {
// A batch of records leaves in a few large writes.
constexpr size_t kFileBuffer = 256 << 10;

// Levels to 0.01 dB: what the wire carries, and short lines.
double round2(double v) { return std::round(v * 100.0) / 100.0; }

// Two digits per byte, high half first, so 0x0a becomes "0a" and the text is always 2n long.
std::string hex(const uint8_t* p, size_t n) {
  static const char* kDigits = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    s.push_back(kDigits[p[i] >> 4]);
    s.push_back(kDigits[p[i] & 15]);
  }
  return s;
}

// The decoded public header of a frame, or why it is not a mesh packet.
void addMeshFields(json& j, const TxInfo& tx) {
  MeshHeader h;
  const char* why = "";
  if (!parseMeshHeader(tx.payload, tx.len, &h, &why)) {
    // The record is still written, with this key in place of the header fields; the raw payload
    // follows in either case.
    j["packet_error"] = why;
    return;
  }
  j["version"] = h.version;
  j["route"] = meshRouteName(h.route);
  j["packet_type"] = meshTypeName(h.type);
  j["packet_hash"] = hex(h.hash, kMeshHashSize);
  if (h.has_transport_codes) j["transport_codes"] = {h.transport_codes[0], h.transport_codes[1]};
  j["path_hash_size"] = h.path_hash_size;
  // The path is cut into path_count pieces of path_hash_size bytes: three hashes of two bytes
  // start at offsets 0, 2 and 4.
  json path = json::array();
  // A trace's path bytes are the SNRs collected so far, not hop hashes.
  for (size_t i = 0; i < h.path_count; ++i) path.push_back(hex(h.path + i * h.path_hash_size, h.path_hash_size));
  j["path"] = std::move(path);
}
}  // namespace

// Matches exactly, case included, and leaves *out as it was when the text is not a level.
bool parseEventsLevel(const std::string& s, EventsLevel* out) {
  if (s == "all") *out = EventsLevel::kAll;
  else if (s == "heard") *out = EventsLevel::kHeard;
  else if (s == "tx") *out = EventsLevel::kTx;
  else return false;
  return true;
}

// Shortens a register value whose second and fourth hex digits are both 4 to its other two digits:
// 0x1424 gives 0x10 | 0x02, written "0x12". Any other value, such as 0x1234, is written in full.
// The longer form takes seven bytes with its terminator, so it fits the buffer.
std::string syncWordText(uint16_t reg) {
  char buf[8];
  if ((reg & 0x0F0F) == 0x0404)
    std::snprintf(buf, sizeof buf, "0x%02x", ((reg >> 8) & 0xF0) | ((reg >> 4) & 0x0F));
  else
    std::snprintf(buf, sizeof buf, "0x%04x", reg);
  return buf;
}

EventLog::~EventLog() { close(); }

bool EventLog::open(const std::string& path, std::string* err) {
  // Finishes any earlier file first, so reopening does not leak its handle. Mode "w" then empties
  // whatever the new path held.
  close();
  _f = std::fopen(path.c_str(), "w");
  if (!_f) {
    *err = "cannot write events file " + path + ": " + std::strerror(errno);
    return false;
  }
  // Must come before any other operation on the stream, or the buffer size may not take effect.
  std::setvbuf(_f, nullptr, _IOFBF, kFileBuffer);
  return true;
}

// Returns a pointer into _names, or null for a station without a name, in which case the callers
// leave the name key out.
const std::string* EventLog::nameOf(uint32_t station) const {
  auto it = _names.find(station);
  return it == _names.end() ? nullptr : &it->second;
}

void EventLog::start(uint64_t seed, size_t stations, bool open_ether) {
  json j = {{"event", "start"}, {"t_us", 0}, {"seed", seed}, {"open_ether", open_ether}};
  if (!open_ether) j["stations"] = stations;
  // Needs no test of _f here, because line() makes it; the other event methods test early to spare
  // building the JSON.
  line(j.dump());
}

void EventLog::join(uint32_t station, const std::string& addr, int64_t at_us, int64_t origin_us) {
  if (!_f) return;
  json j = {{"event", "join"}, {"t_us", at_us - origin_us}, {"station", station}};
  if (auto* n = nameOf(station)) j["name"] = *n;
  j["addr"] = addr;
  line(j.dump());
}

void EventLog::rejoin(uint32_t station, const std::string& addr, const std::string& old_addr, int64_t at_us,
                      int64_t origin_us) {
  if (!_f) return;
  json j = {{"event", "rejoin"}, {"t_us", at_us - origin_us}, {"station", station}};
  if (auto* n = nameOf(station)) j["name"] = *n;
  j["addr"] = addr;
  j["old_addr"] = old_addr;
  line(j.dump());
}

void EventLog::leave(uint32_t station, const char* reason, int64_t at_us, int64_t origin_us) {
  if (!_f) return;
  json j = {{"event", "leave"}, {"t_us", at_us - origin_us}, {"station", station}};
  if (auto* n = nameOf(station)) j["name"] = *n;
  j["reason"] = reason;
  line(j.dump());
}

// Written at every level. The time is the start of the frame, so a reader gets its end by adding
// airtime_us.
void EventLog::transmission(const TxInfo& tx, int64_t origin_us) {
  if (!_f) return;
  const RadioParams& p = tx.params;
  json j = {{"event", "tx"}, {"t_us", tx.start_us - origin_us}, {"tx", tx.tx_id}, {"station", tx.station}};
  if (auto* n = nameOf(tx.station)) j["name"] = *n;
  j["seq"] = tx.seq;
  j["freq_hz"] = p.freq_hz;
  j["bw_hz"] = p.bw_hz;
  j["sf"] = p.sf;
  j["cr"] = p.cr + 4;  // 4/5 .. 4/8 written 5..8, as in the topology file
  j["sync_word"] = syncWordText(p.sync_word);
  j["preamble"] = p.preamble_syms;
  j["power_dbm"] = p.power_dbm;
  j["len"] = tx.len;
  j["airtime_us"] = tx.end_us - tx.start_us;
  addMeshFields(j, tx);
  j["payload"] = hex(tx.payload, tx.len);
  line(j.dump());
}

void EventLog::outcome(const TxInfo& tx, uint32_t station, Outcome o, double rssi_dbm, double snr_db,
                       int64_t at_us, int64_t origin_us, const InterferenceReport* why) {
  // The tx level drops all receptions, and the heard level only those that were too weak.
  if (!_f || _level == EventsLevel::kTx || (_level == EventsLevel::kHeard && o == Outcome::kTooWeak)) return;
  json j = {{"event", "rx"}, {"t_us", at_us - origin_us}, {"tx", tx.tx_id}, {"from", tx.station}};
  if (auto* n = nameOf(tx.station)) j["from_name"] = *n;
  j["station"] = station;
  if (auto* n = nameOf(station)) j["name"] = *n;
  j["outcome"] = outcomeName(o);
  j["rssi_dbm"] = round2(rssi_dbm);
  j["snr_db"] = round2(snr_db);
  // A null report leaves out the interference keys altogether, while a report without sources
  // writes an empty list.
  if (why) {
    json srcs = json::array();
    for (const auto& s : why->sources)
      srcs.push_back({{"tx", s.tx_id},
                      {"from", s.station},
                      {"sf", s.sf},
                      {"rssi_dbm", round2(s.rssi_dbm)},
                      {"overlap", std::round(s.overlap * 1000.0) / 1000.0}});
    j["interferers"] = std::move(srcs);
    // Zero means that no interferer was singled out, so there is no ratio to give and all three
    // keys are omitted.
    if (why->worst_sf) {
      j["sir_db"] = round2(why->sir_db);
      j["sir_needed_db"] = round2(why->needed_db);
      j["interferer_sf"] = why->worst_sf;
    }
  }
  line(j.dump());
}

// Adds a record instead of changing the earlier one, since the file is only appended to. A reader
// matches the two by tx and station, and the new outcome is always a refusal.
void EventLog::revised(const Revision& r, int64_t origin_us) {
  if (!_f || _level == EventsLevel::kTx) return;
  json j = {{"event", "rx_revised"}, {"t_us", r.at_us - origin_us}, {"tx", r.tx_id}, {"from", r.from}};
  if (auto* n = nameOf(r.from)) j["from_name"] = *n;
  j["station"] = r.station;
  if (auto* n = nameOf(r.station)) j["name"] = *n;
  j["was"] = outcomeName(r.was);
  j["outcome"] = outcomeName(Outcome::kRefused);
  j["reason"] = lockRefusalName(r.why);
  line(j.dump());
}

// Takes its time as already relative: no origin is subtracted here.
void EventLog::clock(int64_t t_us, const std::string& participant, const char* what) {
  if (!_f) return;
  json j = {{"event", "clock"}, {"t_us", t_us}, {"participant", participant}, {"what", what}};
  line(j.dump());
}

void EventLog::line(const std::string& s) {
  if (!_f) return;
  // Results are not checked per write; the stream remembers a failure, and flush() picks it up.
  std::fwrite(s.data(), 1, s.size(), _f);
  std::fputc('\n', _f);
}

// The stream's error flag stays set, so this also returns false for a failure in an earlier write
// that a full buffer triggered. Without a file there is nothing to fail, so it returns true.
bool EventLog::flush() {
  return !_f || (std::fflush(_f) == 0 && !std::ferror(_f));
}

void EventLog::close() {
  if (_f) std::fclose(_f);
  // Clearing the pointer lets close() run twice, as it does when the destructor follows an
  // explicit call.
  _f = nullptr;
}

}  // namespace brackle

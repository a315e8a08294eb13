#include "event_log.h"

#include <cerrno>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

namespace brackle {

// Keys stay in the order written ("event" and "t_us" first), for people reading the file.
using json = nlohmann::ordered_json;

namespace {
// Levels to 0.01 dB: what the wire carries, and short lines.
double round2(double v) { return std::round(v * 100.0) / 100.0; }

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
}  // namespace

EventLog::~EventLog() { close(); }

bool EventLog::open(const std::string& path, std::string* err) {
  close();
  _f = std::fopen(path.c_str(), "w");
  if (!_f) {
    *err = "cannot write events file " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

void EventLog::start(uint64_t seed, size_t stations, bool open_ether) {
  json j = {{"event", "start"}, {"t_us", 0}, {"seed", seed}, {"open_ether", open_ether}};
  if (!open_ether) j["stations"] = stations;
  line(j.dump());
  flush();
}

void EventLog::transmission(const TxInfo& tx, int64_t origin_us) {
  if (!_f) return;
  const RadioParams& p = tx.params;
  json j = {{"event", "tx"},
            {"t_us", tx.start_us - origin_us},
            {"tx", tx.tx_id},
            {"station", tx.station},
            {"seq", tx.seq},
            {"freq_hz", p.freq_hz},
            {"bw_hz", p.bw_hz},
            {"sf", p.sf},
            {"cr", p.cr},
            {"sync_word", p.sync_word},
            {"preamble", p.preamble_syms},
            {"power_dbm", p.power_dbm},
            {"len", tx.len},
            {"airtime_us", tx.end_us - tx.start_us},
            {"payload", hex(tx.payload, tx.len)}};
  line(j.dump());
}

void EventLog::outcome(const TxInfo& tx, uint32_t station, Outcome o, double rssi_dbm, double snr_db,
                       int64_t at_us, int64_t origin_us) {
  if (!_f) return;
  json j = {{"event", "rx"},
            {"t_us", at_us - origin_us},
            {"tx", tx.tx_id},
            {"from", tx.station},
            {"station", station},
            {"outcome", outcomeName(o)},
            {"rssi_dbm", round2(rssi_dbm)},
            {"snr_db", round2(snr_db)}};
  line(j.dump());
}

void EventLog::line(const std::string& s) {
  if (!_f) return;
  std::fwrite(s.data(), 1, s.size(), _f);
  std::fputc('\n', _f);
}

void EventLog::flush() {
  if (_f) std::fflush(_f);
}

void EventLog::close() {
  if (_f) std::fclose(_f);
  _f = nullptr;
}

}  // namespace brackle

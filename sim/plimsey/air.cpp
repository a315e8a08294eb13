/*
 * Keeps the signals now on the air in a small fixed table and answers power and detection
 * questions from it. start() adds or refreshes an entry by tx_id; end(), expire() and
 * forgetEnded() remove entries by moving the last one into the gap. The order therefore means
 * nothing, and a pointer from start() or find() holds only until the table next changes.
 */
#include "air.h"

#include <cmath>

#include "lora_airtime.h"
#include "lora_levels.h"

namespace plim {
namespace {

// Longest a signal can plausibly last: a 255-byte frame at CR 4/8 with a
// 1024-symbol preamble, plus a second of slack for a late end datagram.
uint64_t maxSignalUs(uint8_t sf, uint32_t bw_hz) {
  brackle::AirtimeInput in;
  in.sf = sf;
  in.bw_hz = bw_hz;
  in.cr = 4;
  in.preamble_syms = 1024;
  in.ldro = false;
  return uint64_t(brackle::loraAirtimeUs(in, 255)) + 1000000;
}

}  // namespace

AirSignal* Air::start(const brackle::Signal& s, uint64_t now_us, uint64_t start_us) {
  AirSignal* slot = nullptr;
  for (size_t i = 0; i < _count; i++)
    if (_signals[i].tx_id == s.tx_id) slot = &_signals[i];
  if (slot == nullptr) {
    if (_count == kMaxSignals) {
      // The oldest is taken to be the signal that expires first, so a long-lasting slow one may
      // outlive an earlier start.
      size_t oldest = 0;
      for (size_t i = 1; i < _count; i++)
        if (_signals[i].expire_us < _signals[oldest].expire_us) oldest = i;
      _signals[oldest] = _signals[--_count];
    }
    slot = &_signals[_count++];
  }
  slot->tx_id = s.tx_id;
  slot->rssi_dbm = s.rssi_cdbm / 100.0;
  slot->rssi_mw = std::pow(10.0, slot->rssi_dbm / 10.0);
  slot->snr_db = s.snr_cdb / 100.0;
  slot->freq_hz = s.freq_hz;
  slot->bw_hz = s.bw_hz;
  slot->sf = s.sf;
  slot->expire_us = now_us + maxSignalUs(s.sf, s.bw_hz);
  // Without times from the ether the end is unknown, and UINT64_MAX keeps the signal counted until
  // end() or expire() removes it.
  slot->end_us = s.timed ? start_us + s.end_in_us : UINT64_MAX;
  return slot;
}

bool Air::end(uint32_t tx_id) {
  for (size_t i = 0; i < _count; i++) {
    if (_signals[i].tx_id == tx_id) {
      _signals[i] = _signals[--_count];
      return true;
    }
  }
  return false;
}

const AirSignal* Air::find(uint32_t tx_id) const {
  for (size_t i = 0; i < _count; i++)
    if (_signals[i].tx_id == tx_id) return &_signals[i];
  return nullptr;
}

void Air::expire(uint64_t now_us) {
  // i stays put after a removal, because the entry moved into its place has not been checked yet.
  for (size_t i = 0; i < _count;) {
    if (_signals[i].expire_us <= now_us)
      _signals[i] = _signals[--_count];
    else
      i++;
  }
}

void Air::forgetEnded(uint64_t now_us, uint32_t keep) {
  for (size_t i = 0; i < _count;) {
    if (_signals[i].end_us <= now_us && _signals[i].tx_id != keep)
      _signals[i] = _signals[--_count];
    else
      i++;
  }
}

uint64_t Air::nextExpiry(uint32_t keep) const {
  uint64_t t = kNever;
  for (size_t i = 0; i < _count; i++) {
    const AirSignal& s = _signals[i];
    if (s.end_us != UINT64_MAX && s.tx_id != keep) continue;
    if (s.expire_us < t) t = s.expire_us;
  }
  return t;
}

double Air::inBandPowerDbm(uint32_t freq_hz, uint32_t bw_hz, uint64_t now_us) const {
  if (_floor_bw != bw_hz) {
    _floor_mw = std::pow(10.0, brackle::loraNoiseFloorDbm(bw_hz) / 10.0);
    _floor_dbm = 10.0 * std::log10(_floor_mw);
    _floor_bw = bw_hz;
  }
  double mw = _floor_mw;
  bool in_band = false;
  for (size_t i = 0; i < _count; i++) {
    const AirSignal& s = _signals[i];
    if (s.end_us <= now_us) continue;
    double gap = std::fabs(double(s.freq_hz) - double(freq_hz));
    // Bands overlap when the centres are closer than half the sum of the widths: two 125 kHz
    // signals 100 kHz apart do, 125 kHz apart they only touch and do not count.
    if (gap < (double(s.bw_hz) + double(bw_hz)) / 2.0) {
      // Powers add in milliwatts, not in dBm: two signals of -90 dBm are 2e-9 mW together, about
      // -87 dBm.
      mw += s.rssi_mw;
      in_band = true;
    }
  }
  return in_band ? 10.0 * std::log10(mw) : _floor_dbm;
}

bool Air::detectable(uint32_t freq_hz, uint32_t bw_hz, uint8_t sf, uint64_t now_us) const {
  double threshold = brackle::loraSensitivityDbm(sf, bw_hz) - 3.0;
  for (size_t i = 0; i < _count; i++) {
    const AirSignal& s = _signals[i];
    if (s.end_us <= now_us) continue;
    if (s.freq_hz == freq_hz && s.bw_hz == bw_hz && s.sf == sf && s.rssi_dbm >= threshold) return true;
  }
  return false;
}

}  // namespace plim

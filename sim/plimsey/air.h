// What the chip's antenna hears: the transmissions the hub reported as
// started and not yet ended. Owned by one Sx1262 and used under its lock;
// the chip asks it for the in-band power (GetRssiInst) and whether a
// detectable preamble is present (CAD).
#pragma once

#include <cstddef>
#include <cstdint>

#include "ether_wire.h"

namespace plim {

struct AirSignal {
  uint32_t tx_id = 0;
  double rssi_dbm = 0;
  double rssi_mw = 0;  // 10^(rssi_dbm/10), kept for the power sums
  double snr_db = 0;
  uint32_t freq_hz = 0;
  uint32_t bw_hz = 0;
  uint8_t sf = 0;
  uint64_t expire_us = 0;  // forgotten then if its end never comes
  uint64_t end_us = UINT64_MAX;  // its end on the chip's clock, when the ether said
};

class Air {
 public:
  static constexpr size_t kMaxSignals = 32;
  static constexpr uint64_t kNever = UINT64_MAX;

  // Records a start (or refreshes a repeated one). A full table drops the
  // oldest signal: the newest is the one a receiver can still lock on.
  // `start_us` is when it began on the chip's clock (from the ether's times).
  AirSignal* start(const brackle::Signal& s, uint64_t now_us, uint64_t start_us);
  // Forgets the signal; false when it was not on air.
  bool end(uint32_t tx_id);
  const AirSignal* find(uint32_t tx_id) const;
  void expire(uint64_t now_us);
  // Forgets every signal whose end, by the ether's times, has come, except
  // `keep` (the one being received waits for its end signal: only that
  // says whether the frame survived). A hub that knows this chip sends no
  // end for energy alone.
  void forgetEnded(uint64_t now_us, uint32_t keep);
  // When a signal without its end must be forgotten: one whose end time is
  // known needs no wake for it (it no longer counts, and forgetEnded drops
  // it at the next event), except `keep`.
  uint64_t nextExpiry(uint32_t keep) const;
  void clear() { _count = 0; }
  size_t count() const { return _count; }

  // Power sum of the noise floor and every signal whose band overlaps
  // [freq ± bw/2], in dBm. A signal whose end, by the ether's times, is at
  // or before `now_us` no longer counts, though its end datagram is late.
  double inBandPowerDbm(uint32_t freq_hz, uint32_t bw_hz, uint64_t now_us) const;
  // A signal on the same frequency, bandwidth and SF at or above
  // sensitivity − 3 dB, still on the air at `now_us`.
  bool detectable(uint32_t freq_hz, uint32_t bw_hz, uint8_t sf, uint64_t now_us) const;

 private:
  AirSignal _signals[kMaxSignals];
  size_t _count = 0;
  // The noise floor of the last bandwidth asked for, in mW and as the sum
  // with no signal in band gives it in dBm: the driver samples the RSSI
  // many times over on one bandwidth (0: none yet, no LoRa bandwidth).
  mutable uint32_t _floor_bw = 0;
  mutable double _floor_mw = 0, _floor_dbm = 0;
};

}  // namespace plim

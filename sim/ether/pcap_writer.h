// Capture file of every transmission: classic pcap, link type 270 (LoRaTap),
// one record per transmission written and flushed when it starts, so the file
// can be followed while the hub runs. Used by the hub's thread only.
//
// Record = LoRaTap v0 header (15 bytes, multi-byte fields big-endian) + payload:
//  0 version u8 (0) | 1 padding u8 | 2 length u16 (15) | 4 frequency u32 (Hz)
//  8 bandwidth u8 (units of 125 kHz; 0 when not a multiple) | 9 sf u8
// 10 packet_rssi u8 | 11 max_rssi u8 | 12 current_rssi u8   (dBm = value - 139)
// 13 snr i8 (units of 0.25 dB) | 14 sync word u8
// For a transmission the RSSI/SNR fields hold the strongest level any station
// with a link to the sender gets (0 when none).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "medium.h"

namespace brackle {

constexpr uint32_t kLinkTypeLoRaTap = 270;
constexpr size_t kLoRaTapHeaderSize = 15;

// The 15 header bytes for a frame; `out` must hold kLoRaTapHeaderSize.
void encodeLoRaTap(uint8_t* out, const RadioParams& p, double rssi_dbm, double snr_db);

class PcapWriter {
 public:
  PcapWriter() = default;
  ~PcapWriter();
  PcapWriter(const PcapWriter&) = delete;
  PcapWriter& operator=(const PcapWriter&) = delete;

  bool open(const std::string& path, std::string* err);
  bool isOpen() const { return _f != nullptr; }
  // `wall_us`: microseconds since the Unix epoch of the transmission's start.
  void write(int64_t wall_us, const TxInfo& tx);
  void close();

 private:
  FILE* _f = nullptr;
};

}  // namespace brackle

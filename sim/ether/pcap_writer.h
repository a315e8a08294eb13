// Capture file of every transmission: pcapng, one interface per sending
// station (link type 270, LoRaTap), one enhanced packet block per
// transmission. docs/capture.md is the format. Used by one thread at a time
// (the hub's RecordWriter calls it on its writer thread); flush() after each
// batch of frames lets the file be followed while the hub runs.
//
// Which station sent a frame: the packet's interface is that station's,
// named "station ID" (if_name) with the node's name as its description
// (if_description); the packet's comment repeats it with the hub's tx id and
// the frame's mesh header ("tx 12 from station 2 (alice): flood advert
// 02bf681d3062b910"). An interface block is written before a station's first
// frame.
//
// LoRaTap v0 header (15 bytes, multi-byte fields big-endian) + payload:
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
#include <unordered_map>

#include "medium.h"

namespace brackle {

constexpr uint32_t kLinkTypeLoRaTap = 270;
constexpr size_t kLoRaTapHeaderSize = 15;

// The 15 header bytes for a frame; `out` must hold kLoRaTapHeaderSize.
void encodeLoRaTap(uint8_t* out, const RadioParams& p, double rssi_dbm, double snr_db);

// The comment of a frame's packet: "tx ID from station S[ (NAME)]" and, when
// the frame is a mesh packet, ": ROUTE TYPE HASH".
std::string captureComment(const TxInfo& tx, const std::string& name);

class PcapWriter {
 public:
  PcapWriter() = default;
  ~PcapWriter();
  PcapWriter(const PcapWriter&) = delete;
  PcapWriter& operator=(const PcapWriter&) = delete;

  bool open(const std::string& path, std::string* err);
  bool isOpen() const { return _f != nullptr; }
  void setNames(std::unordered_map<uint32_t, std::string> names) { _names = std::move(names); }
  // `wall_us`: microseconds since the Unix epoch of the transmission's start.
  void write(int64_t wall_us, const TxInfo& tx);
  bool flush();  // false when the file could not be written
  void close();

 private:
  uint32_t interfaceOf(uint32_t station);
  FILE* _f = nullptr;
  std::unordered_map<uint32_t, std::string> _names;
  std::unordered_map<uint32_t, uint32_t> _interfaces;  // station -> interface id, in order of first frame
};

}  // namespace brackle

#include "pcap_writer.h"

#include <cerrno>
#include <cmath>
#include <cstring>

namespace brackle {

namespace {

void put16le(uint8_t* p, uint16_t v) {
  p[0] = v & 0xFF;
  p[1] = v >> 8;
}
void put32le(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (v >> (8 * i)) & 0xFF;
}

uint8_t rssiByte(double dbm) {
  if (std::isnan(dbm)) return 0;
  double v = std::round(dbm + 139.0);
  return static_cast<uint8_t>(std::min(255.0, std::max(0.0, v)));
}

}  // namespace

void encodeLoRaTap(uint8_t* out, const RadioParams& p, double rssi_dbm, double snr_db) {
  out[0] = 0;
  out[1] = 0;
  out[2] = 0;
  out[3] = kLoRaTapHeaderSize;
  out[4] = p.freq_hz >> 24;
  out[5] = (p.freq_hz >> 16) & 0xFF;
  out[6] = (p.freq_hz >> 8) & 0xFF;
  out[7] = p.freq_hz & 0xFF;
  out[8] = (p.bw_hz % 125000 == 0 && p.bw_hz / 125000 <= 255) ? static_cast<uint8_t>(p.bw_hz / 125000) : 0;
  out[9] = p.sf;
  uint8_t r = rssiByte(rssi_dbm);
  out[10] = out[11] = out[12] = r;
  double q = std::isnan(snr_db) ? 0.0 : std::round(snr_db * 4.0);
  out[13] = static_cast<uint8_t>(static_cast<int8_t>(std::min(127.0, std::max(-128.0, q))));
  // Register form 0xXYZW of the sync word back to the one-byte word 0xXZ.
  out[14] = static_cast<uint8_t>(((p.sync_word >> 8) & 0xF0) | ((p.sync_word >> 4) & 0x0F));
}

PcapWriter::~PcapWriter() { close(); }

bool PcapWriter::open(const std::string& path, std::string* err) {
  close();
  _f = std::fopen(path.c_str(), "wb");
  if (!_f) {
    *err = "cannot write capture file " + path + ": " + std::strerror(errno);
    return false;
  }
  uint8_t h[24];
  put32le(h, 0xA1B2C3D4);  // microsecond timestamps, written little-endian
  put16le(h + 4, 2);
  put16le(h + 6, 4);
  put32le(h + 8, 0);   // thiszone
  put32le(h + 12, 0);  // sigfigs
  put32le(h + 16, 65535);
  put32le(h + 20, kLinkTypeLoRaTap);
  std::fwrite(h, 1, sizeof h, _f);
  std::fflush(_f);
  return true;
}

void PcapWriter::write(int64_t wall_us, const TxInfo& tx) {
  if (!_f) return;
  uint8_t rec[16 + kLoRaTapHeaderSize + kMaxFrame];
  uint32_t caplen = static_cast<uint32_t>(kLoRaTapHeaderSize + tx.len);
  if (wall_us < 0) wall_us = 0;
  put32le(rec, static_cast<uint32_t>(wall_us / 1000000));
  put32le(rec + 4, static_cast<uint32_t>(wall_us % 1000000));
  put32le(rec + 8, caplen);
  put32le(rec + 12, caplen);
  encodeLoRaTap(rec + 16, tx.params, tx.best_rssi_dbm, tx.best_snr_db);
  if (tx.len) std::memcpy(rec + 16 + kLoRaTapHeaderSize, tx.payload, tx.len);
  std::fwrite(rec, 1, 16 + caplen, _f);
  std::fflush(_f);
}

void PcapWriter::close() {
  if (_f) std::fclose(_f);
  _f = nullptr;
}

}  // namespace brackle

/*
 * Writes transmissions to a pcapng file, each with a LoRaTap header in front and a readable
 * comment behind. open() writes the section header; a station's first frame brings its interface
 * block, and packet blocks refer to that by index. Blocks are assembled in memory first, because
 * their length precedes the body. Write errors are not reported frame by frame but surface in
 * flush().
 */
#include "pcap_writer.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "mesh_header.h"

namespace brackle {

namespace {

// pcapng block types and option codes (the IETF pcapng
// draft, draft-ietf-opsawg-pcapng). Every block is little-endian here.
constexpr uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr uint32_t kInterfaceDescription = 1;
constexpr uint32_t kEnhancedPacket = 6;
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;
constexpr uint16_t kOptEnd = 0, kOptComment = 1;
constexpr uint16_t kShbUserAppl = 4;
constexpr uint16_t kIfName = 2, kIfDescription = 3;

// One block being built: type, length, body, options, length again.
class Block {
 public:
  explicit Block(uint32_t type) : _type(type) {}
  void u16(uint16_t v) {
    _b.push_back(v & 0xFF);
    _b.push_back(v >> 8);
  }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) _b.push_back((v >> (8 * i)) & 0xFF);
  }
  void bytes(const uint8_t* p, size_t n) { _b.insert(_b.end(), p, p + n); }
  // Fills up to the next 32-bit boundary, where pcapng wants options and block ends to fall.
  void pad() {
    while (_b.size() % 4) _b.push_back(0);
  }
  void option(uint16_t code, const std::string& value) {
    // Option values are at most 65535 bytes; ours are short texts.
    size_t n = std::min<size_t>(value.size(), 0xFFFF);
    u16(code);
    // The length excludes the padding: "brackle-ether" is stored as 13, followed by 3 zero bytes.
    u16(static_cast<uint16_t>(n));
    bytes(reinterpret_cast<const uint8_t*>(value.data()), n);
    pad();
    _has_options = true;
  }
  // Appends the end-of-options mark to the body, so a block can be written only once.
  void writeTo(FILE* f) {
    if (_has_options) {
      u16(kOptEnd);
      u16(0);
    }
    // The 12 bytes are the type and the two copies of the length, 4 each.
    uint32_t total = static_cast<uint32_t>(12 + _b.size());
    uint8_t head[8], tail[4];
    put32le(head, _type);
    put32le(head + 4, total);
    put32le(tail, total);
    std::fwrite(head, 1, sizeof head, f);
    std::fwrite(_b.data(), 1, _b.size(), f);
    std::fwrite(tail, 1, sizeof tail, f);
  }

 private:
  static void put32le(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = (v >> (8 * i)) & 0xFF;
  }
  uint32_t _type;
  std::vector<uint8_t> _b;
  bool _has_options = false;
};

// Stores dBm plus 139, limited to a byte: -120 dBm gives 19. NaN is caught first, as converting it
// to an integer is undefined.
uint8_t rssiByte(double dbm) {
  if (std::isnan(dbm)) return 0;
  double v = std::round(dbm + 139.0);
  return static_cast<uint8_t>(std::min(255.0, std::max(0.0, v)));
}

}  // namespace

// `out` needs room for kLoRaTapHeaderSize bytes. The frequency is big-endian here, unlike the
// numbers in the pcapng blocks around it.
void encodeLoRaTap(uint8_t* out, const RadioParams& p, double rssi_dbm, double snr_db) {
  out[0] = 0;
  out[1] = 0;
  out[2] = 0;
  out[3] = kLoRaTapHeaderSize;
  out[4] = p.freq_hz >> 24;
  out[5] = (p.freq_hz >> 16) & 0xFF;
  out[6] = (p.freq_hz >> 8) & 0xFF;
  out[7] = p.freq_hz & 0xFF;
  // Bandwidth counts in steps of 125 kHz: 250000 gives 2, while 62500 is no whole step and gives
  // 0.
  out[8] = (p.bw_hz % 125000 == 0 && p.bw_hz / 125000 <= 255) ? static_cast<uint8_t>(p.bw_hz / 125000) : 0;
  out[9] = p.sf;
  uint8_t r = rssiByte(rssi_dbm);
  out[10] = out[11] = out[12] = r;
  // SNR is in quarter dB as a signed byte: -7.5 dB becomes -30, stored as 0xE2.
  double q = std::isnan(snr_db) ? 0.0 : std::round(snr_db * 4.0);
  out[13] = static_cast<uint8_t>(static_cast<int8_t>(std::min(127.0, std::max(-128.0, q))));
  // Register form 0xXYZW of the sync word back to the one-byte word 0xXZ.
  out[14] = static_cast<uint8_t>(((p.sync_word >> 8) & 0xF0) | ((p.sync_word >> 4) & 0x0F));
}

std::string captureComment(const TxInfo& tx, const std::string& name) {
  std::string c = "tx " + std::to_string(tx.tx_id) + " from station " + std::to_string(tx.station);
  if (!name.empty()) c += " (" + name + ")";
  MeshHeader h;
  const char* why = "";
  // A frame that does not parse keeps just the transmission and station part; the reason is
  // dropped.
  if (parseMeshHeader(tx.payload, tx.len, &h, &why)) {
    static const char* kDigits = "0123456789abcdef";
    c += std::string(": ") + meshRouteName(h.route) + " " + meshTypeName(h.type) + " ";
    for (uint8_t b : h.hash) {
      c.push_back(kDigits[b >> 4]);
      c.push_back(kDigits[b & 15]);
    }
  }
  return c;
}

PcapWriter::~PcapWriter() { close(); }

bool PcapWriter::open(const std::string& path, std::string* err) {
  close();
  // Interface numbers restart with the new file, whose blocks must be written afresh.
  _interfaces.clear();
  _f = std::fopen(path.c_str(), "wb");
  if (!_f) {
    *err = "cannot write capture file " + path + ": " + std::strerror(errno);
    return false;
  }
  std::setvbuf(_f, nullptr, _IOFBF, 256 << 10);  // a batch of frames leaves in a few large writes
  Block shb(kSectionHeader);
  shb.u32(kByteOrderMagic);
  shb.u16(1);  // version 1.0
  shb.u16(0);
  shb.u32(0xFFFFFFFF);  // section length unknown: the file grows while the hub runs
  shb.u32(0xFFFFFFFF);
  shb.option(kShbUserAppl, "brackle-ether");
  shb.writeTo(_f);
  // Puts the section header in the file before any frame arrives.
  std::fflush(_f);
  return true;
}

// Numbers follow the order of first use, which is the order of the blocks in the file: stations 7
// and then 3 get 0 and 1. The name is written once, with the block.
uint32_t PcapWriter::interfaceOf(uint32_t station) {
  auto it = _interfaces.find(station);
  if (it != _interfaces.end()) return it->second;
  uint32_t id = static_cast<uint32_t>(_interfaces.size());
  _interfaces[station] = id;
  Block idb(kInterfaceDescription);
  idb.u16(kLinkTypeLoRaTap);
  idb.u16(0);
  idb.u32(65535);  // snaplen
  idb.option(kIfName, "station " + std::to_string(station));
  auto n = _names.find(station);
  if (n != _names.end() && !n->second.empty()) idb.option(kIfDescription, n->second);
  idb.writeTo(_f);
  return id;
}

void PcapWriter::write(int64_t wall_us, const TxInfo& tx) {
  if (!_f) return;
  // Must come before the packet block is written, since it may write the interface block that
  // packet refers to.
  uint32_t iface = interfaceOf(tx.station);
  // A negative time would turn into a huge unsigned one.
  if (wall_us < 0) wall_us = 0;
  // Sized for the largest frame, so tx.len must not exceed kMaxFrame.
  uint8_t frame[kLoRaTapHeaderSize + kMaxFrame];
  uint32_t caplen = static_cast<uint32_t>(kLoRaTapHeaderSize + tx.len);
  encodeLoRaTap(frame, tx.params, tx.best_rssi_dbm, tx.best_snr_db);
  if (tx.len) std::memcpy(frame + kLoRaTapHeaderSize, tx.payload, tx.len);
  Block epb(kEnhancedPacket);
  epb.u32(iface);
  epb.u32(static_cast<uint32_t>(static_cast<uint64_t>(wall_us) >> 32));  // microseconds: the default resolution
  epb.u32(static_cast<uint32_t>(static_cast<uint64_t>(wall_us) & 0xFFFFFFFF));
  // Captured and original length are equal, as nothing is cut off.
  epb.u32(caplen);
  epb.u32(caplen);
  epb.bytes(frame, caplen);
  epb.pad();
  auto n = _names.find(tx.station);
  epb.option(kOptComment, captureComment(tx, n == _names.end() ? std::string() : n->second));
  epb.writeTo(_f);
}

// ferror() also catches an earlier fwrite that failed, since writeTo() ignores its results. With
// no file open this counts as success.
bool PcapWriter::flush() { return !_f || (std::fflush(_f) == 0 && !std::ferror(_f)); }

void PcapWriter::close() {
  if (_f) std::fclose(_f);
  // Makes a second close() harmless and turns write() into a no-op.
  _f = nullptr;
}

}  // namespace brackle

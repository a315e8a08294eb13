/*
 * Checks the capture output at three levels: header bytes and comment text compared directly, the
 * block structure of a written file walked here, and the same file as tshark decodes it. The file
 * tests share a fixture that gives each test its own directory, and writeThree must run before
 * they look at the capture, since SetUp only picks the path.
 */
#include "pcap_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace brackle {
namespace {

RadioParams params() {
  RadioParams p;
  p.mode = RadioMode::kTx;
  p.freq_hz = 869525000;
  p.bw_hz = 250000;
  p.sf = 11;
  p.cr = 1;
  p.sync_word = 0x1424;
  p.preamble_syms = 16;
  p.power_dbm = 22;
  return p;
}

TEST(LoRaTap, HeaderBytes) {
  uint8_t h[kLoRaTapHeaderSize];
  encodeLoRaTap(h, params(), -86.0, 7.25);
  // The frequency is big-endian hertz: 33 D3 E6 08 is 869525000. Then 2 is 250 kHz in steps of
  // 125, 53 is -86 dBm plus 139, 29 is 7.25 dB in quarter steps, and 0x12 joins the high nibbles
  // of 0x14 and 0x24.
  const uint8_t want[] = {0, 0, 0, 15, 0x33, 0xD3, 0xE6, 0x08, 2, 11, 53, 53, 53, 29, 0x12};
  EXPECT_EQ(std::vector<uint8_t>(h, h + 15), std::vector<uint8_t>(want, want + 15));
  RadioParams narrow = params();
  narrow.bw_hz = 62500;
  narrow.sync_word = 0x3444;
  // Both levels leave their byte's range: -200 + 139 is -61, held at 0, and -40 dB is -160 quarter
  // steps, held at -128.
  encodeLoRaTap(h, narrow, -200.0, -40);
  EXPECT_EQ(h[8], 0) << "62.5 kHz has no LoRaTap code";
  EXPECT_EQ(h[10], 0) << "clamped";
  EXPECT_EQ(int8_t(h[13]), -128);
  EXPECT_EQ(h[14], 0x34);
}

class PcapFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/ether_pcap_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/cap.pcap";
  }
  void TearDown() override {
    // Files go first: rmdir removes only an empty directory.
    std::remove(path.c_str());
    std::remove((dir + "/out.txt").c_str());
    rmdir(dir.c_str());
  }
  // Station 2 (alice) sends a flood advert, station 7 (no name) an empty
  // frame, then alice again: two interfaces, three packets.
  void writeThree() {
    PcapWriter w;
    std::string err;
    ASSERT_TRUE(w.open(path, &err)) << err;
    w.setNames({{2, "alice"}});
    uint8_t advert[] = {0x11, 0x00, 'h', 'e', 'l', 'l', 'o'};
    TxInfo tx;
    tx.tx_id = 1;
    tx.station = 2;
    tx.params = params();
    tx.len = sizeof advert;
    tx.payload = advert;
    tx.best_rssi_dbm = -90;
    tx.best_snr_db = 3;
    w.write(1700000000123456, tx);
    TxInfo empty = tx;
    empty.tx_id = 2;
    empty.station = 7;
    empty.len = 0;
    w.write(1700000001000000, empty);
    tx.tx_id = 3;
    w.write(1700000002000000, tx);
    // Readable once flushed, before close.
    ASSERT_TRUE(w.flush());
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  uint32_t u32(size_t at) const {
    // Little-endian; the top byte is widened first so that its shift cannot run into the sign bit
    // of an int.
    return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (uint32_t(bytes[at + 3]) << 24);
  }
  std::string dir, path;
  std::vector<uint8_t> bytes;
};

TEST_F(PcapFile, LayoutIsPcapngWithAnInterfacePerStation) {
  writeThree();
  // Walk the blocks: each starts with its type and total length and ends with the length again.
  std::vector<uint32_t> types;
  size_t at = 0;
  // Twelve bytes is the smallest block: type, length and the repeated length.
  while (at + 12 <= bytes.size()) {
    uint32_t len = u32(at + 4);
    ASSERT_EQ(len % 4, 0u);
    ASSERT_LE(at + len, bytes.size());
    ASSERT_EQ(u32(at + len - 4), len);
    types.push_back(u32(at));
    if (u32(at) == 1) {
      EXPECT_EQ(bytes[at + 8] | (bytes[at + 9] << 8), 270);
    }
    at += len;
  }
  EXPECT_EQ(at, bytes.size());
  // Section header, then an interface block (1) just before each station's first packet (6);
  // alice's second frame reuses hers.
  EXPECT_EQ(types, (std::vector<uint32_t>{0x0A0D0D0A, 1, 6, 1, 6, 6}));
  EXPECT_EQ(u32(8), 0x1A2B3C4Du);
}

TEST(CaptureComment, NamesTheSenderAndThePacket) {
  uint8_t advert[] = {0x11, 0x00, 'h', 'e', 'l', 'l', 'o'};
  TxInfo tx;
  tx.tx_id = 12;
  tx.station = 2;
  tx.len = sizeof advert;
  tx.payload = advert;
  EXPECT_EQ(captureComment(tx, "alice"), "tx 12 from station 2 (alice): flood advert 02bf681d3062b910");
  tx.len = 1;
  EXPECT_EQ(captureComment(tx, ""), "tx 12 from station 2");
}

TEST_F(PcapFile, TsharkShowsTheSender) {
  if (system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark not installed";
  writeThree();
  std::string out = dir + "/out.txt";
  // The backslash keeps the shell from taking the separator as a pipe.
  std::string cmd = "tshark -r " + path +
                    " -T fields -E separator=\\| -e frame.interface_name -e frame.interface_description"
                    " -e frame.comment -e loratap.channel.frequency -e loratap.channel.sf"
                    " -e loratap.syncword > " + out + " 2>/dev/null";
  ASSERT_EQ(system(cmd.c_str()), 0);
  std::ifstream in(out);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "station 2|alice|tx 1 from station 2 (alice): flood advert 02bf681d3062b910|869525000|11|0x12");
  EXPECT_EQ(lines[1], "station 7||tx 2 from station 7|869525000|11|0x12");
  EXPECT_EQ(lines[2].rfind("station 2|alice|tx 3 ", 0), 0u) << lines[2];
}

}  // namespace
}  // namespace brackle

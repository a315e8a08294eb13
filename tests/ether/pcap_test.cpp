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
  const uint8_t want[] = {0, 0, 0, 15, 0x33, 0xD3, 0xE6, 0x08, 2, 11, 53, 53, 53, 29, 0x12};
  EXPECT_EQ(std::vector<uint8_t>(h, h + 15), std::vector<uint8_t>(want, want + 15));
  RadioParams narrow = params();
  narrow.bw_hz = 62500;
  narrow.sync_word = 0x3444;
  encodeLoRaTap(h, narrow, -200.0, -40);
  EXPECT_EQ(h[8], 0) << "62.5 kHz has no LoRaTap code";
  EXPECT_EQ(h[10], 0) << "clamped";
  EXPECT_EQ(int8_t(h[13]), -128);
  EXPECT_EQ(h[14], 0x34);
}

class PcapFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ether_pcap_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/cap.pcap";
  }
  void TearDown() override {
    std::remove(path.c_str());
    std::remove((dir + "/out.txt").c_str());
    rmdir(dir.c_str());
  }
  void writeTwo() {
    PcapWriter w;
    std::string err;
    ASSERT_TRUE(w.open(path, &err)) << err;
    uint8_t payload[5] = {0xDE, 0xAD, 0xBE, 0xEF, 0x01};
    TxInfo tx;
    tx.tx_id = 1;
    tx.params = params();
    tx.len = 5;
    tx.payload = payload;
    tx.best_rssi_dbm = -90;
    tx.best_snr_db = 3;
    w.write(1700000000123456, tx);
    tx.len = 0;
    w.write(1700000001000000, tx);
    // Flushed as it goes: readable before close.
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::string dir, path;
  std::vector<uint8_t> bytes;
};

TEST_F(PcapFile, LayoutIsClassicPcapWithLoRaTap) {
  writeTwo();
  ASSERT_EQ(bytes.size(), 24u + 16 + 15 + 5 + 16 + 15);
  EXPECT_EQ(bytes[0], 0xD4);  // a1b2c3d4 little-endian
  EXPECT_EQ(bytes[20] | (bytes[21] << 8), 270);
  EXPECT_EQ(bytes[24 + 8], 20);  // caplen
  EXPECT_EQ(bytes[24 + 16 + 15], 0xDE);
}

TEST_F(PcapFile, TsharkDecodesIt) {
  if (system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark not installed";
  writeTwo();
  std::string out = dir + "/out.txt";
  std::string cmd = "tshark -r " + path +
                    " -T fields -e loratap.channel.frequency -e loratap.channel.sf -e loratap.channel.bandwidth"
                    " -e loratap.syncword > " + out + " 2>/dev/null";
  ASSERT_EQ(system(cmd.c_str()), 0);
  std::ifstream in(out);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("869525000"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\t11\t"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace brackle

// Two processes and a hub: each station is a plimsey_station process on
// libplimsey-sx1262.so, joined to a real brackle-ether. No node program.
//
// Fixed inputs: hub seed 7, stations 1 and 2 linked at 114 dB, no
// shadowing; 868 MHz, SF7, 125 kHz, CR 4/5; station 1 sends at 14 dBm.
// Expected: station 2 (listening first) gets RxDone, without CRC error, no
// earlier than the frame's time on air after station 1 issued SetTx, with
// the same bytes, at 14 - 114 = -100 dBm (RssiPkt 200, half-dB steps) and
// SNR -100 - noise floor (-117.03 dBm at 125 kHz, NF 6) = 17.03 dB
// (SnrPkt 68, quarter-dB steps).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <sstream>

#include "lora_airtime.h"
#include "lora_levels.h"
#include "mesh_harness.h"

namespace {

using scenario::ChildProcess;
using scenario::kEventMs;

constexpr double kLossDb = 114;
constexpr int kPowerDbm = 14;

const char* kPairTopology = R"({
  "seed": 7,
  "stations": [{"id": 1}, {"id": 2}],
  "links": [{"a": 1, "b": 2, "loss_db": 114}]
})";

// "word key=value key=value" -> {key: value}
std::map<std::string, std::string> fields(const std::string& line) {
  std::map<std::string, std::string> out;
  std::istringstream in(line);
  std::string tok;
  while (in >> tok) {
    auto eq = tok.find('=');
    if (eq != std::string::npos) out[tok.substr(0, eq)] = tok.substr(eq + 1);
  }
  return out;
}

class EtherPair : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(hub.start(BRACKLE_ETHER_BIN, dir.path(), kPairTopology, 7, &err)) << err;
  }
  void TearDown() override {
    if (HasFailure())
      std::fprintf(stderr, "---- rx:\n%s---- tx:\n%s---- ether:\n%s\n", rx.log().c_str(), tx.log().c_str(),
                   hub.process().log().c_str());
  }
  bool startStation(ChildProcess& p, const std::string& name, std::vector<std::string> args) {
    std::string err;
    args.insert(args.begin(), PLIMSEY_STATION_BIN);
    bool ok = p.start(args, {}, dir.file(name + ".log"), &err);
    EXPECT_TRUE(ok) << err;
    return ok;
  }

  scenario::TempDir dir;
  scenario::EtherHub hub;
  ChildProcess rx, tx;
};

TEST_F(EtherPair, FrameArrivesAfterItsTimeOnAirWithTheLinkLevels) {
  std::string payload_hex;
  for (int i = 0; i < 40; i++) payload_hex += "0123456789abcdef"[i % 16], payload_hex += "fedcba9876543210"[i % 16];
  ASSERT_TRUE(startStation(rx, "rx", {"2", hub.address(), "rx"}));
  std::string line;
  ASSERT_TRUE(rx.waitForLine("listening", &line, kEventMs));
  ASSERT_TRUE(startStation(tx, "tx", {"1", hub.address(), "tx", std::to_string(kPowerDbm), payload_hex}));

  ASSERT_EQ(tx.waitExit(kEventMs), 0);
  ASSERT_EQ(rx.waitExit(kEventMs), 0);
  std::string sending, sent, received;
  ASSERT_TRUE(tx.waitForLine("sending ", &sending, 0));
  ASSERT_TRUE(tx.waitForLine("sent ", &sent, 0));
  ASSERT_TRUE(rx.waitForLine("received ", &received, 0));
  auto s = fields(sending), d = fields(sent), r = fields(received);

  brackle::AirtimeInput in;
  in.sf = 7;
  in.bw_hz = 125000;
  in.cr = 1;
  long long toa_us = brackle::loraAirtimeUs(in, 40);
  ASSERT_GT(toa_us, 50000);  // 40 bytes at SF7/125 kHz: about 92 ms
  long long t0 = std::stoll(s["at_us"]);
  EXPECT_GE(std::stoll(d["at_us"]) - t0, toa_us) << "TxDone before the time on air";
  EXPECT_GE(std::stoll(r["at_us"]) - t0, toa_us) << "RxDone before the time on air";
  EXPECT_EQ(d["irq"], "0001");

  uint16_t irq = uint16_t(std::stoul(r["irq"], nullptr, 16));
  EXPECT_TRUE(irq & 0x0002) << r["irq"];  // RxDone
  EXPECT_FALSE(irq & 0x0040) << r["irq"];  // CrcErr
  EXPECT_EQ(r["len"], "40");
  EXPECT_EQ(r["data"], payload_hex);
  double rssi = kPowerDbm - kLossDb;
  double snr = rssi - brackle::loraNoiseFloorDbm(125000);
  EXPECT_EQ(std::stoi(r["rssi_pkt"]), std::lround(-2 * rssi));
  EXPECT_EQ(std::stoi(r["snr_pkt"]), std::lround(4 * snr));
  EXPECT_EQ(std::stoi(r["snr_pkt"]), 68);
}

// A station that sends frames back to back (each SetTx as soon as the last
// TxDone is seen) never has two on the air at once, so a receiver gets them
// all. The hub must not see the next frame start before the last one ended,
// whatever the datagram latencies.
TEST_F(EtherPair, BackToBackFramesOfOneStationAllArrive) {
  constexpr int kFrames = 20;
  const std::string payload_hex = "00112233445566778899";
  ASSERT_TRUE(startStation(rx, "rx", {"2", hub.address(), "rx", std::to_string(kFrames)}));
  std::string line;
  ASSERT_TRUE(rx.waitForLine("listening", &line, kEventMs));
  ASSERT_TRUE(startStation(tx, "tx", {"1", hub.address(), "tx", "14", payload_hex, std::to_string(kFrames)}));
  ASSERT_EQ(tx.waitExit(kEventMs), 0);
  int rx_status = rx.waitExit(5000);  // a lost frame leaves it waiting
  if (rx_status == -1) rx.kill();
  std::istringstream log(rx.log());
  int received = 0;
  while (std::getline(log, line))
    if (line.rfind("received ", 0) == 0) {
      auto r = fields(line);
      EXPECT_EQ(r["data"], payload_hex);
      received++;
    }
  EXPECT_EQ(rx_status, 0);
  EXPECT_EQ(received, kFrames) << "frames lost at the receiver; the hub's outcomes:\n" << hub.events();
}

TEST_F(EtherPair, StationUnknownToTheTopologyFailsToJoin) {
  ASSERT_TRUE(startStation(rx, "stranger", {"9", hub.address(), "rx"}));
  EXPECT_EQ(rx.waitExit(kEventMs), 2);
  std::string line;
  EXPECT_TRUE(rx.waitForLine("open failed: ", &line, 0)) << rx.log();
}

TEST_F(EtherPair, StationWhoseEtherDoesNotAnswerFails) {
  // This process holds a UDP port and never answers on it.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  long long start = scenario::monotonicMs();
  ASSERT_TRUE(startStation(rx, "silent", {"1", "127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "rx"}));
  int st = rx.waitExit(kEventMs);
  long long took = scenario::monotonicMs() - start;
  ::close(fd);
  EXPECT_EQ(st, 2);
  std::string line;
  EXPECT_TRUE(rx.waitForLine("open failed: ", &line, 0)) << rx.log();
  EXPECT_NE(line.find("no answer"), std::string::npos) << line;
  EXPECT_GE(took, 2900) << "gave up before its 3 s of joins";
}

}  // namespace

// Hub + two stations on the emulated chip, as separate processes: a frame
// sent by one arrives at the other after its time on air, with the level the
// topology implies (14 dBm - 110 dB = -96 dBm; SNR -96 - (-117.03) = 21.0 dB
// in the chip's 0.25 dB steps).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "ether_wire.h"
#include "hub_process.h"

using brackle_test::HubProcess;

namespace {

long long field(const std::string& line, const std::string& key) {
  auto p = line.find(key + "=");
  return p == std::string::npos ? -1 : std::atoll(line.c_str() + p + key.size() + 1);
}
std::string text(const std::string& line, const std::string& key) {
  auto p = line.find(key + "=");
  if (p == std::string::npos) return "";
  auto e = line.find(' ', p);
  return line.substr(p + key.size() + 1, e == std::string::npos ? std::string::npos : e - p - key.size() - 1);
}

class Scenario : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/ether_scn_XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir = t;
    topo = dir + "/t.json";
    std::ofstream(topo) << R"({"stations": [{"id": 1, "x": 0, "y": 0}, {"id": 2, "x": 500, "y": 0}],
      "links": [{"a": 1, "b": 2, "loss_db": 110}]})";
  }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
  std::string dir, topo;
};

TEST_F(Scenario, FrameArrivesAfterItsTimeOnAirWithTheTopologyLevels) {
  HubProcess hub({BRACKLE_ETHER_BIN, "--listen", "127.0.0.1:0", "--topology", topo});
  std::string line;
  ASSERT_TRUE(hub.readLine(&line, 10000)) << hub.stderrText();
  std::string ether = "127.0.0.1:" + std::to_string(brackle_test::listeningPort(line));

  HubProcess rx({PLIMSEY_STATION_BIN, "2", ether, "rx", "10000"});
  ASSERT_TRUE(rx.readLine(&line, 10000)) << rx.stderrText();
  ASSERT_EQ(line, "ready");
  HubProcess tx({PLIMSEY_STATION_BIN, "1", ether, "tx", "00112233445566778899aabbccddeeff00112233"});
  std::string tx_line, done_line, rx_line;
  ASSERT_TRUE(tx.readLine(&tx_line, 10000)) << tx.stderrText();
  ASSERT_TRUE(tx.readLine(&done_line, 10000)) << tx.stderrText();
  ASSERT_TRUE(rx.readLine(&rx_line, 10000)) << rx.stderrText();
  EXPECT_EQ(tx.waitExit(10000), 0);
  EXPECT_EQ(rx.waitExit(10000), 0);

  EXPECT_EQ(text(rx_line, "payload"), "00112233445566778899aabbccddeeff00112233") << rx_line;
  EXPECT_EQ(text(rx_line, "rssi"), "-96.0") << rx_line;
  EXPECT_EQ(text(rx_line, "snr"), "21.00") << rx_line;
  EXPECT_EQ(text(rx_line, "irq"), "0002") << rx_line;
  // SF7/125 kHz, 20 bytes: 56.576 ms on air. Never early (a little slack
  // for the stamps taken around the SPI frames), late only by scheduling.
  long long flight = field(rx_line, "t_us") - field(tx_line, "t_us");
  EXPECT_GE(flight, 56576 - 500) << rx_line;
  EXPECT_LE(flight, 56576 + 50000) << rx_line;
  EXPECT_GE(field(done_line, "t_us") - field(tx_line, "t_us"), 56576 - 500);

  ASSERT_EQ(hub.stop(SIGTERM, 10000), 0);
  EXPECT_NE(hub.restOfStdout().find("station 2: sent 0, airtime 0.000 ms, received 1"), std::string::npos)
      << hub.restOfStdout();
}

TEST_F(Scenario, AStationTheTopologyDoesNotListIsRefused) {
  HubProcess hub({BRACKLE_ETHER_BIN, "--listen", "127.0.0.1:0", "--topology", topo});
  std::string line;
  ASSERT_TRUE(hub.readLine(&line, 10000)) << hub.stderrText();
  std::string ether = "127.0.0.1:" + std::to_string(brackle_test::listeningPort(line));
  HubProcess st({PLIMSEY_STATION_BIN, "3", ether, "rx", "100"});
  ASSERT_TRUE(st.readLine(&line, 10000)) << st.stderrText();
  EXPECT_EQ(line, "open failed");
  EXPECT_EQ(st.waitExit(10000), 2);
  ASSERT_EQ(hub.stop(SIGINT, 10000), 0);
  EXPECT_NE(hub.restOfStdout().find("refused joins 1"), std::string::npos) << hub.restOfStdout();
}

long long monoMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// The hub sizes the keep-alive interval to its budget, and a station pings
// at the interval it names. Budget: one ping a second. Station 1 (a bare
// socket of this test, which never pings) joins first; station 2, a real
// station process, is then the second and is told 2 s. Over its 6 s in RX
// it pings at most once per 2 s of its life (every second at the default),
// and it never takes the hub for lost.
TEST_F(Scenario, AStationPingsAtTheIntervalTheHubNames) {
  HubProcess hub({BRACKLE_ETHER_BIN, "--listen", "127.0.0.1:0", "--topology", topo, "--pings-per-second", "1"});
  std::string line;
  ASSERT_TRUE(hub.readLine(&line, 10000)) << hub.stderrText();
  int port = brackle_test::listeningPort(line);
  std::string ether = "127.0.0.1:" + std::to_string(port);

  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(uint16_t(port));
  uint8_t b[brackle::kMaxDatagram];
  ::sendto(fd, b, brackle::encodeJoin(b, sizeof b, 1), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  ssize_t n = ::recv(fd, b, sizeof b, 0);
  ::close(fd);
  brackle::WelcomeStatus st = brackle::WelcomeStatus::kRefused;
  uint32_t keepalive = 1;
  ASSERT_TRUE(n > 0 && brackle::decodeWelcome(b, size_t(n), &st, nullptr, nullptr, &keepalive));
  ASSERT_EQ(st, brackle::WelcomeStatus::kAccepted);
  EXPECT_EQ(keepalive, 0u) << "one station: the default second, not named";

  long long start = monoMs();
  HubProcess rx({PLIMSEY_STATION_BIN, "2", ether, "rx", "6000"});
  ASSERT_TRUE(rx.readLine(&line, 10000)) << rx.stderrText();
  ASSERT_EQ(line, "ready");
  ASSERT_TRUE(rx.readLine(&line, 20000)) << rx.stderrText();
  EXPECT_EQ(line, "rx timeout");
  EXPECT_EQ(rx.waitExit(10000), 1);
  long long lived_ms = monoMs() - start;

  ASSERT_EQ(hub.stop(SIGINT, 10000), 0);
  const std::string& out = hub.restOfStdout();
  auto at = out.find("keep-alive: every ");
  ASSERT_NE(at, std::string::npos) << out;
  auto comma = out.find(", ", at);  // "keep-alive: every 1 s, N pings answered"
  ASSERT_NE(comma, std::string::npos) << out;
  long long pings = std::atoll(out.c_str() + comma + 2);
  EXPECT_GE(pings, 1) << out;
  EXPECT_LE(pings, lived_ms / 2000) << "lived " << lived_ms << " ms:\n" << out;
  EXPECT_NE(out.find("stations: 0 rejoined"), std::string::npos) << out;
}

}  // namespace

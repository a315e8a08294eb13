// brackle-ether's records as a user meets them: a hub process with a
// capture and an events file, traffic from stations in this process, then a
// stop signal while records are still on their way to the files. Every
// record the hub counted must be in the files, read back with tshark. And
// tshark following the capture live through a FIFO.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "ether_wire.h"
#include "hub_process.h"

using brackle_test::HubProcess;

namespace brackle {
namespace {

RadioParams radio(RadioMode mode) {
  RadioParams p;
  p.mode = mode;
  p.freq_hz = 869525000;
  p.bw_hz = 500000;
  p.sf = 7;
  p.cr = 1;
  p.sync_word = 0x1424;
  p.preamble_syms = 8;
  p.crc_on = 1;
  p.power_dbm = 14;
  return p;
}

// A station without a chip: a UDP socket on loopback.
class Station {
 public:
  Station(uint32_t id, int hub_port) : _id(id) {
    _fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    _hub.sin_family = AF_INET;
    _hub.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    _hub.sin_port = htons(uint16_t(hub_port));
  }
  ~Station() { close(_fd); }
  // Joins and waits for the welcome: everything sent before is handled.
  bool join() {
    send(encodeJoin(_b, sizeof _b, _id));
    for (;;) {
      Header h;
      size_t n = recv(5000);
      if (n == 0) return false;
      if (decodeHeader(_in, n, &h) && h.type == MsgType::kWelcome) return true;
    }
  }
  void listen() { send(encodeRadioState(_b, sizeof _b, _id, radio(RadioMode::kRx))); }
  void transmit(uint32_t seq) {
    std::vector<uint8_t> payload(20, uint8_t(seq));
    payload[0] = 0x11;  // a flood advert: the comment and the events carry its hash
    send(encodeTxStart(_b, sizeof _b, _id, seq, radio(RadioMode::kTx), payload.data(), uint8_t(payload.size())));
  }
  // Waits for the end of a frame at this station.
  bool frameEnded(int timeout_ms) {
    for (;;) {
      size_t n = recv(timeout_ms);
      if (n == 0) return false;
      Signal s;
      if (decodeSignal(_in, n, &s) && s.event == SignalEvent::kEnd) return true;
    }
  }

 private:
  void send(size_t n) { sendto(_fd, _b, n, 0, reinterpret_cast<sockaddr*>(&_hub), sizeof _hub); }
  size_t recv(int timeout_ms) {
    pollfd p{_fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return 0;
    ssize_t n = ::recv(_fd, _in, sizeof _in, 0);
    return n > 0 ? size_t(n) : 0;
  }
  uint32_t _id;
  int _fd;
  sockaddr_in _hub{};
  uint8_t _b[kMaxDatagram], _in[kMaxDatagram];
};

size_t countLines(const std::string& path, const std::string& needle) {
  std::ifstream in(path);
  size_t n = 0;
  for (std::string l; std::getline(in, l);) n += l.find(needle) != std::string::npos;
  return n;
}

// Sum of the numbers after `label` on the counters table's station lines.
uint64_t sumOf(const std::string& table, const std::string& label) {
  std::regex re(label + " ([0-9]+)");
  uint64_t sum = 0;
  for (std::sregex_iterator it(table.begin(), table.end(), re), end; it != end; ++it) sum += std::stoull((*it)[1]);
  return sum;
}

class RecordsDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/ether_records_XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir = t;
  }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
  std::string dir;
};
class HubRecords : public RecordsDir, public ::testing::WithParamInterface<int> {};
using HubRecordsLive = RecordsDir;

TEST_P(HubRecords, EveryRecordReachesTheFilesOnAStopSignal) {
  // Ten senders around one listener, all within range of each other.
  constexpr int kSenders = 10;
  std::string topo = dir + "/t.json";
  {
    std::ofstream f(topo);
    f << R"({"seed": 3, "stations": [)";
    for (int i = 1; i <= kSenders + 1; ++i) f << (i > 1 ? "," : "") << R"({"id": )" << i << R"(, "x": )" << i * 10 << R"(, "y": 0})";
    f << "]}";
  }
  std::string pcap = dir + "/cap.pcap", events = dir + "/events.jsonl";
  HubProcess hub({BRACKLE_ETHER_BIN, "--listen", "127.0.0.1:0", "--topology", topo, "--pcap", pcap, "--events", events});
  std::string line;
  ASSERT_TRUE(hub.readLine(&line, 10000)) << hub.stderrText();
  int port = brackle_test::listeningPort(line);
  ASSERT_GT(port, 0) << line;

  std::vector<std::unique_ptr<Station>> st;
  for (int i = 0; i <= kSenders; ++i) st.push_back(std::make_unique<Station>(uint32_t(i + 1), port));
  Station& listener = *st[kSenders];
  for (auto& s : st) ASSERT_TRUE(s->join());
  listener.listen();
  ASSERT_TRUE(listener.join());
  // A first round, until the listener has heard frames end (outcomes made),
  // then a burst and the stop signal at once: records of the last moments
  // are still on their way to the files when the signal arrives.
  for (uint32_t seq = 1; seq <= 3; ++seq)
    for (int i = 0; i < kSenders; ++i) st[i]->transmit(seq);
  ASSERT_TRUE(listener.frameEnded(5000));
  for (int i = 0; i < kSenders; ++i) st[i]->transmit(4);
  ASSERT_TRUE(st[0]->join()) << "the burst is handled";
  ASSERT_EQ(hub.stop(GetParam(), 10000), 0) << hub.stderrText();

  const std::string& table = hub.restOfStdout();
  uint64_t sent = sumOf(table, "sent");
  EXPECT_EQ(sent, uint64_t(4 * kSenders)) << table;
  uint64_t outcomes = sumOf(table, "received");
  for (const char* lost : {"too_weak", "collided", "receiver_busy", "mismatched_settings", "not_listening", "abandoned"})
    outcomes += sumOf(table, lost);
  EXPECT_GT(outcomes, 0u) << table;
  EXPECT_EQ(countLines(events, R"("event":"tx")"), sent);
  EXPECT_EQ(countLines(events, R"("event":"rx")"), outcomes);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(table, m, std::regex("records: ([0-9]+) made, 0 unwritten"))) << table;
  EXPECT_EQ(countLines(events, "{\"event\":"), std::stoull(m[1])) << "every record the hub made";

  if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark not installed";
  std::string out = dir + "/frames.txt";
  ASSERT_EQ(std::system(("tshark -r " + pcap + " -T fields -e frame.comment > " + out + " 2>&1").c_str()), 0);
  EXPECT_EQ(countLines(out, "flood advert"), sent);
}

// The path of tshark, or empty when it is not installed.
std::string tsharkPath() {
  FILE* p = popen("command -v tshark 2>/dev/null", "r");
  char buf[512] = {};
  if (p) {
    if (!std::fgets(buf, sizeof buf, p)) buf[0] = 0;
    pclose(p);
  }
  std::string s = buf;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

TEST_F(HubRecordsLive, TsharkFollowsTheCaptureThroughAFifoAndItsEndDoesNotEndTheHub) {
  std::string tshark = tsharkPath();
  if (tshark.empty()) GTEST_SKIP() << "tshark not installed";
  std::string fifo = dir + "/cap", topo = dir + "/t.json";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(topo) << R"({"stations": [{"id": 1, "x": 0, "y": 0}, {"id": 2, "x": 10, "y": 0}]})";
  HubProcess reader({tshark, "-l", "-i", fifo, "-T", "fields", "-e", "frame.comment"});
  // The hub's start waits for the FIFO's reader.
  HubProcess hub({BRACKLE_ETHER_BIN, "--listen", "127.0.0.1:0", "--topology", topo, "--pcap", fifo});
  std::string line;
  ASSERT_TRUE(hub.readLine(&line, 10000)) << hub.stderrText();
  int port = brackle_test::listeningPort(line);
  Station a(1, port), b(2, port);
  ASSERT_TRUE(a.join());
  ASSERT_TRUE(b.join());
  b.listen();
  a.transmit(1);
  // The frame reaches the reader while the hub runs: the writer sends it on
  // within its delay bound, not at the end.
  bool seen = false;
  while (!seen && reader.readLine(&line, 10000)) seen = line.find("tx 1 from station 1: flood advert") == 0;
  ASSERT_TRUE(seen) << reader.stderrText();
  EXPECT_EQ(hub.waitExit(0), -1) << "still running";

  // The reader goes away: the next write fails, the hub says so and goes on.
  reader.stop(SIGTERM, 10000);
  a.transmit(2);
  ASSERT_TRUE(b.frameEnded(5000));
  a.transmit(3);
  ASSERT_TRUE(b.frameEnded(5000));
  ASSERT_EQ(hub.stop(SIGINT, 10000), 0) << hub.stderrText();
  EXPECT_NE(hub.stderrText().find("cannot write the capture file " + fifo), std::string::npos) << hub.stderrText();
  std::smatch m;
  const std::string& table = hub.restOfStdout();
  ASSERT_TRUE(std::regex_search(table, m, std::regex("records: ([0-9]+) made, ([0-9]+) unwritten"))) << table;
  EXPECT_EQ(m[1], "3");
  EXPECT_EQ(m[2], "2") << "the frames after the reader went, counted";
}

INSTANTIATE_TEST_SUITE_P(Signals, HubRecords, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& i) { return i.param == SIGINT ? "Sigint" : "Sigterm"; });

}  // namespace
}  // namespace brackle

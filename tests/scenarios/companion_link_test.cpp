// The companion link of a real node under abuse: apps that leave with work in
// flight, an endless frame, an app that never reads; and the clean end of a
// node on SIGTERM or SIGINT. Two nodes in one ether (alice 1, bob 2, one link
// of 110 dB, fast radio settings); raw sockets play the misbehaving apps.
//
// Expected: a new connection's first frame is the answer to its own command;
// a flood costs alice bounded memory and bob's text to her is acknowledged
// meanwhile; an app that never reads is dropped (with a log line) and the
// mesh goes on; a stopped node exits 0, with its pending contact save on disk
// and a Leave sent to its hub.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fstream>
#include <thread>

#include "ether_wire.h"
#include "mesh_harness.h"

namespace {

using namespace tarnwick::client;
using scenario::ChildProcess;
using scenario::kEventMs;
using scenario::monotonicMs;
using scenario::Node;
using scenario::waitKeyPush;

const char* kPairTopology = R"({
  "seed": 3,
  "stations": [{"id": 1}, {"id": 2}],
  "links": [{"a": 1, "b": 2, "loss_db": 110}]
})";

std::string appFrame(const Frame& payload) {
  std::string f = {'<', static_cast<char>(payload.size() & 0xFF), static_cast<char>(payload.size() >> 8)};
  return f + std::string(payload.begin(), payload.end());
}

int connectPort(const std::string& addr_port) {
  int port = atoi(addr_port.c_str() + addr_port.rfind(':') + 1);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& s) {
  return send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

// The first whole node frame on `fd` ('>' header and payload), or empty.
std::string firstFrame(int fd, int timeout_ms) {
  std::string got;
  long long deadline = monotonicMs() + timeout_ms;
  while (monotonicMs() < deadline) {
    if (got.size() >= 3) {
      size_t len = static_cast<uint8_t>(got[1]) | (static_cast<uint8_t>(got[2]) << 8);
      if (got.size() >= 3 + len) return got.substr(0, 3 + len);
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[512];
    ssize_t r = recv(fd, buf, sizeof(buf), 0);
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return "";
}

long rssKb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
  return -1;
}

class CompanionLink : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    ASSERT_FALSE(dir.path().empty());
    ASSERT_TRUE(hub.start(BRACKLE_ETHER_BIN, dir.path(), kPairTopology, 3, &err)) << err;
    for (auto [name, id] : {std::pair<const char*, uint32_t>{"alice", 1}, {"bob", 2}}) {
      std::string root = dir.file(name);
      ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
      nodes.push_back(std::make_unique<Node>(name, id, root, dir.file(std::string(name) + ".log")));
      ASSERT_TRUE(nodes.back()->writePrefs(scenario::fastPrefs(name, false)));
    }
    for (auto& n : nodes) ASSERT_TRUE(n->start(TARNWICK_BIN, hub.address(), &err)) << err;
  }

  void TearDown() override {
    if (HasFailure())
      for (auto& n : nodes) std::fprintf(stderr, "---- %s log:\n%s\n", n->name().c_str(), n->process().log().c_str());
  }

  Node& alice() { return *nodes[0]; }
  Node& bob() { return *nodes[1]; }

  // Each learns the other from an advert, so bob can text alice and she can
  // read and acknowledge it.
  void bobKnowsAlice() {
    std::string err;
    ASSERT_TRUE(scenario::advertiseUntilHeard(alice(), {&bob()}, 4 * kEventMs, &err)) << err;
    ASSERT_TRUE(scenario::advertiseUntilHeard(bob(), {&alice()}, 4 * kEventMs, &err)) << err;
  }

  // Bob texts alice and waits for her acknowledgement: her main loop runs.
  void bobTextsAlice(const std::string& text) {
    Frame r;
    ASSERT_TRUE(bob().client().command(
        sendDirectTextCmd(alice().key().data(), text, static_cast<uint32_t>(std::time(nullptr))), &r, kEventMs));
    Sending s;
    ASSERT_TRUE(decodeSending(r, &s)) << describe(r);
    Frame push;
    ASSERT_TRUE(bob().client().waitPush(PUSH_DELIVERED, &push, kEventMs)) << "alice did not acknowledge " << text;
  }

  scenario::TempDir dir;
  scenario::EtherHub hub;
  std::vector<std::unique_ptr<Node>> nodes;
};

TEST_F(CompanionLink, AnswersNeverCrossToTheNextConnection) {
  bobKnowsAlice();  // alice then has a contact to list
  alice().disconnect();
  for (int round = 0; round < 25; round++) {
    int old_app = connectPort(alice().companionAddress());
    ASSERT_GE(old_app, 0);
    std::string burst = appFrame({CMD_LIST_CONTACTS});
    for (int i = 0; i < 3; i++) burst += appFrame({CMD_WRITE_NODE_NAME, 'a', 'l', 'i', 'c', 'e'});
    ASSERT_TRUE(sendAll(old_app, burst));
    close(old_app);

    int app = connectPort(alice().companionAddress());
    ASSERT_GE(app, 0);
    ASSERT_TRUE(sendAll(app, appFrame({CMD_QUERY_DEVICE, 3})));
    std::string first = firstFrame(app, kEventMs);
    ASSERT_GE(first.size(), 4u) << "round " << round;
    EXPECT_EQ(first[0], '>') << "round " << round;
    EXPECT_EQ(static_cast<uint8_t>(first[3]), RSP_DEVICE) << "round " << round << ": "
                                                          << hex(reinterpret_cast<const uint8_t*>(first.data()), first.size());
    close(app);
  }
}

TEST_F(CompanionLink, AnEndlessFrameCostsBoundedMemoryAndTheMeshGoesOn) {
  bobKnowsAlice();
  alice().disconnect();
  int app = connectPort(alice().companionAddress());
  ASSERT_GE(app, 0);
  fcntl(app, F_SETFL, fcntl(app, F_GETFL) | O_NONBLOCK);
  std::atomic<bool> stop{false};
  std::atomic<long long> sent{0};
  std::thread flood([&] {
    std::string start = "<\xFF\xFF";
    std::string zeros(65536, '\0');
    send(app, start.data(), start.size(), MSG_NOSIGNAL);
    while (!stop) {
      ssize_t n = send(app, zeros.data(), zeros.size(), MSG_NOSIGNAL);
      if (n > 0) {
        sent += n;
      } else {
        pollfd p{app, POLLOUT, 0};
        poll(&p, 1, 20);
      }
    }
  });
  long before = rssKb(alice().process().pid());
  bobTextsAlice("during the flood");
  long after = rssKb(alice().process().pid());
  stop = true;
  flood.join();
  close(app);
  EXPECT_GT(sent.load(), 0);
  EXPECT_LT(after - before, 32 * 1024) << "alice grew from " << before << " kB to " << after << " kB";

  std::string err;
  ASSERT_TRUE(alice().reconnect(&err)) << err;
  Frame f;
  EXPECT_TRUE(alice().client().command(queryDeviceCmd(3), &f, kEventMs));
  EXPECT_EQ(f.empty() ? -1 : f[0], RSP_DEVICE);
}

TEST_F(CompanionLink, AnAppThatNeverReadsIsDroppedAndTheMeshGoesOn) {
  bobKnowsAlice();
  alice().disconnect();
  int app = connectPort(alice().companionAddress());
  ASSERT_GE(app, 0);
  fcntl(app, F_SETFL, fcntl(app, F_GETFL) | O_NONBLOCK);
  std::atomic<bool> stop{false};
  std::thread asker([&] {
    std::string queries;
    for (int i = 0; i < 200; i++) queries += appFrame({CMD_QUERY_DEVICE, 3});
    while (!stop) {
      ssize_t n = send(app, queries.data(), queries.size(), MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;  // the node let go
      pollfd p{app, POLLOUT, 0};
      poll(&p, 1, 20);
    }
  });
  std::string line;
  bool dropped = alice().process().waitForLine("serial: companion on ", &line, kEventMs);
  stop = true;
  asker.join();
  close(app);
  ASSERT_TRUE(dropped) << "alice never dropped the app that does not read";
  EXPECT_NE(line.find("stopped reading"), std::string::npos) << line;
  bobTextsAlice("after the stall");

  std::string err;
  ASSERT_TRUE(alice().reconnect(&err)) << err;
  Frame f;
  EXPECT_TRUE(alice().client().command(queryDeviceCmd(3), &f, kEventMs));
  EXPECT_EQ(f.empty() ? -1 : f[0], RSP_DEVICE);
}

// A stand-in hub on a UDP socket of the test: it welcomes every Join and
// remembers the type of the last datagram.
class FakeHub {
 public:
  FakeHub() {
    _fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t alen = sizeof(a);
    getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &alen);
    address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    _thread = std::thread([this] { run(); });
  }
  ~FakeHub() {
    _stop = true;
    _thread.join();
    close(_fd);
  }
  std::string address;
  std::atomic<int> last_type{0};

 private:
  void run() {
    uint8_t buf[600];
    while (!_stop) {
      pollfd p{_fd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      sockaddr_storage from{};
      socklen_t flen = sizeof(from);
      ssize_t n = recvfrom(_fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 12) continue;
      last_type = buf[5];
      if (buf[5] == static_cast<uint8_t>(brackle::MsgType::kJoin)) {
        uint32_t station = buf[8] | (buf[9] << 8) | (buf[10] << 16) | (static_cast<uint32_t>(buf[11]) << 24);
        uint8_t out[64];
        size_t len = brackle::encodeWelcome(out, sizeof(out), station, brackle::WelcomeStatus::kAccepted, "");
        sendto(_fd, out, len, 0, reinterpret_cast<sockaddr*>(&from), flen);
      }
    }
  }
  int _fd = -1;
  std::atomic<bool> _stop{false};
  std::thread _thread;
};

// A node on the stand-in hub: a SIGTERM or SIGINT ends it with status 0,
// after the contact written just before is on disk and with a Leave as its
// last datagram.
TEST(CompanionLinkStop, StopSignalsSaveAndLeave) {
  for (int sig : {SIGTERM, SIGINT}) {
    scenario::TempDir dir;
    FakeHub hub;
    std::string root = dir.file("node");
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    ChildProcess node;
    std::string err;
    uint16_t port = scenario::freeTcpPort();
    std::string companion = "127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(node.start({TARNWICK_BIN, "-d", root},
                           {"TARNWICK_SERIAL_LISTEN=" + companion, "BRACKLE_NODE_ID=9", "BRACKLE_ETHER=" + hub.address,
                            "BRACKLE_BIND_ADDR=127.0.0.1", "PLIMSEY_REFUSE_TCXO"},
                           dir.file("node.log"), &err))
        << err;
    auto link = Link::connectTcp(companion, kEventMs, &err);
    ASSERT_TRUE(link) << err << node.log();
    Client app(std::move(link));
    Frame contact(148, 0);
    contact[0] = CMD_WRITE_CONTACT;
    for (int i = 0; i < 32; i++) contact[1 + i] = static_cast<uint8_t>(0xA0 + i);
    contact[33] = 1;
    contact[35] = 0xFF;
    Frame r;
    ASSERT_TRUE(app.command(contact, &r, kEventMs)) << node.log();
    ASSERT_EQ(r, (Frame{RSP_OK}));

    ::kill(node.pid(), sig);  // well inside the lazy save's delay
    EXPECT_EQ(node.waitExit(kEventMs), 0) << node.log();
    std::vector<uint8_t> saved;
    ASSERT_TRUE(scenario::readFile(root + "/contacts3", &saved)) << "contacts not saved";
    EXPECT_NE(std::search(saved.begin(), saved.end(), &contact[1], &contact[33]), saved.end());
    long long deadline = monotonicMs() + kEventMs;
    while (hub.last_type != static_cast<int>(brackle::MsgType::kLeave) && monotonicMs() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(hub.last_type, static_cast<int>(brackle::MsgType::kLeave)) << "no Leave last (signal " << sig << ")";
  }
}

}  // namespace

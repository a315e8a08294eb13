// Joining the ether with real node processes: a second node cannot take a
// live node's id, made-up joins and leaves do not lock the ether, and a mesh
// survives a restart of its hub.
//
// Line topology (seed 7): alice (1) - bob (2, repeating) - carol (3), both
// links 110 dB; every node 869.525 MHz, 500 kHz, SF7, CR 4/5, 22 dBm.
//
// Expected sequence of the hub restart:
//   1. adverts: alice, carol, bob flood theirs; the ends learn each other
//      through bob (as in three_nodes_test).
//   2. the hub is stopped and a new one starts on the same address. Every
//      node's next ping (within 1 s) is answered "not joined"; each joins
//      again with the rejoin flag and re-announces its radio state. The new
//      hub logs "station N rejoined" for 1, 2 and 3.
//   3. alice -> carol "after the restart": flooded through bob, carol
//      queues it, alice gets PUSH_DELIVERED.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "ether_wire.h"
#include "mesh_harness.h"

namespace {

using namespace tarnwick::client;
using scenario::kEventMs;
using scenario::Node;
using scenario::waitKeyPush;

const char* kLineTopology = R"({
  "seed": 7,
  "stations": [{"id": 1}, {"id": 2}, {"id": 3}],
  "links": [{"a": 1, "b": 2, "loss_db": 110}, {"a": 2, "b": 3, "loss_db": 110}]
})";

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

class EtherJoin : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) {
      for (auto& n : nodes) std::fprintf(stderr, "---- %s log:\n%s\n", n->name().c_str(), n->process().log().c_str());
      std::fprintf(stderr, "---- ether log:\n%s\n", hub.process().log().c_str());
    }
  }

  // Starts the hub (empty topology: the open ether) and the named nodes.
  void startMesh(const std::string& topology, const std::vector<std::pair<std::string, uint32_t>>& who) {
    std::string err;
    ASSERT_TRUE(hub.start(BRACKLE_ETHER_BIN, dir.path(), topology, 7, &err)) << err;
    for (const auto& [name, id] : who) {
      std::string root = dir.file(name);
      ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
      nodes.push_back(std::make_unique<Node>(name, id, root, dir.file(name + ".log")));
      ASSERT_TRUE(nodes.back()->writePrefs(scenario::fastPrefs(name, name == "bob")));
      ASSERT_TRUE(nodes.back()->start(TARNWICK_BIN, hub.address(), &err)) << err;
    }
  }

  Frame command(Node& n, const Frame& cmd) {
    Frame f;
    EXPECT_TRUE(n.client().command(cmd, &f, kEventMs)) << n.name() << ": no reply to " << hex(cmd.data(), cmd.size());
    return f;
  }

  // Two round trips per node: each has turned back to receive (see three_nodes_test).
  void quiet() {
    for (auto& n : nodes)
      for (int i = 0; i < 2; i++) ASSERT_EQ(command(*n, queryDeviceCmd(3)).size(), 82u) << n->name();
  }

  void announce(Node& from, std::initializer_list<Node*> hearers) {
    std::string err;
    ASSERT_TRUE(scenario::advertiseUntilHeard(from, hearers, 4 * kEventMs, &err)) << err;
    quiet();
  }

  scenario::TempDir dir;
  scenario::EtherHub hub;
  std::vector<std::unique_ptr<Node>> nodes;
};

TEST_F(EtherJoin, ASecondNodeWithALiveNodesIdIsRefusedWithTheHubsReason) {
  startMesh(kLineTopology, {{"alice", 1}, {"bob", 2}});
  ASSERT_FALSE(HasFatalFailure());
  std::string root = dir.file("twin");
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  scenario::ChildProcess twin;
  std::string err;
  ASSERT_TRUE(twin.start({TARNWICK_BIN, "-d", root},
                         {"BRACKLE_ETHER=" + hub.address(), "BRACKLE_NODE_ID=2", "BRACKLE_BIND_ADDR=127.0.0.1",
                          "TARNWICK_SERIAL_LISTEN=127.0.0.1:" + std::to_string(scenario::freeTcpPort())},
                         dir.file("twin.log"), &err))
      << err;
  // The twin keeps asking while bob is alive, then gives up.
  EXPECT_EQ(twin.waitExit(kEventMs), 1);
  std::string log = twin.log();
  EXPECT_NE(log.find("[plimsey] could not open the link to the ether at " + hub.address() +
                     "\n[plimsey] the ether refused station 2: station 2 is in use from 127.0.0.1:"),
            std::string::npos)
      << log;
  std::string line;
  EXPECT_TRUE(hub.process().waitForLine("brackle-ether: refused station 2 from 127.0.0.1:", &line, kEventMs))
      << hub.process().log();
  // Bob still hears the ether, and is heard.
  quiet();
  announce(*nodes[0], {nodes[1].get()});
  announce(*nodes[1], {nodes[0].get()});
}

TEST_F(EtherJoin, JoinsAndLeavesOfMadeUpIdsDoNotLockTheOpenEther) {
  startMesh("", {{"alice", 1}});
  ASSERT_FALSE(HasFatalFailure());
  std::string port = hub.address().substr(hub.address().rfind(':') + 1);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(uint16_t(std::stoi(port)));
  // Many join-leave pairs: each leave frees its slot, each join is answered
  // before its leave goes out.
  int welcomed = 0;
  for (uint32_t i = 0; i < 2100; ++i) {
    uint8_t b[brackle::kMaxDatagram];
    uint32_t id = 500000 + i;
    ::sendto(fd, b, brackle::encodeJoin(b, sizeof b, id), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    ssize_t n = ::poll(&p, 1, kEventMs) == 1 ? ::recv(fd, b, sizeof b, 0) : -1;
    if (n > 0) {
      brackle::WelcomeStatus st;
      if (brackle::decodeWelcome(b, size_t(n), &st, nullptr, nullptr) &&
          st == brackle::WelcomeStatus::kAccepted)
        welcomed++;
    }
    ::sendto(fd, b, brackle::encodeLeave(b, sizeof b, id), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  ::close(fd);
  EXPECT_EQ(welcomed, 2100);
  // A real node still joins, and hears and is heard.
  std::string err, root = dir.file("bob");
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  nodes.push_back(std::make_unique<Node>("bob", 2, root, dir.file("bob.log")));
  ASSERT_TRUE(nodes.back()->writePrefs(scenario::fastPrefs("bob", false)));
  ASSERT_TRUE(nodes.back()->start(TARNWICK_BIN, hub.address(), &err)) << err;
  quiet();
  announce(*nodes[1], {nodes[0].get()});
}

TEST_F(EtherJoin, AMeshDeliversATextAfterItsHubRestarts) {
  startMesh(kLineTopology, {{"alice", 1}, {"bob", 2}, {"carol", 3}});
  ASSERT_FALSE(HasFatalFailure());
  Node& alice = *nodes[0];
  Node& bob = *nodes[1];
  Node& carol = *nodes[2];
  quiet();
  announce(alice, {&bob, &carol});
  announce(carol, {&bob, &alice});
  ASSERT_FALSE(HasFatalFailure());

  std::string err;
  ASSERT_TRUE(hub.restart(&err)) << err;
  long long deadline = scenario::monotonicMs() + kEventMs;
  while (countOf(hub.process().log(), "rejoined from") < 3 && scenario::monotonicMs() < deadline) ::usleep(20000);
  std::string log = hub.process().log();
  for (int id : {1, 2, 3})
    EXPECT_NE(log.find("brackle-ether: station " + std::to_string(id) + " rejoined from 127.0.0.1:"), std::string::npos)
        << log;
  // The nodes kept serving their apps meanwhile.
  quiet();
  ASSERT_FALSE(HasFatalFailure());

  uint32_t ts = static_cast<uint32_t>(std::time(nullptr));
  Frame r = command(alice, sendDirectTextCmd(carol.key().data(), "after the restart", ts));
  Sending sending;
  ASSERT_TRUE(decodeSending(r, &sending)) << describe(r);
  Frame mail;
  ASSERT_TRUE(carol.client().waitPush(PUSH_MAIL_WAITING, &mail, kEventMs)) << "carol: no PUSH_MAIL_WAITING";
  DirectText t;
  Frame got = command(carol, fetchQueuedCmd());
  ASSERT_TRUE(decodeDirectText(got, &t)) << describe(got);
  EXPECT_EQ(t.text, "after the restart");
  Frame push;
  ASSERT_TRUE(alice.client().waitPush(PUSH_DELIVERED, &push, kEventMs)) << "alice: no PUSH_DELIVERED";
}

}  // namespace

// Three tarnwick processes in one ether, driven over TCP by the companion
// client library: alice (station 1) - bob (station 2, repeating) - carol
// (station 3). Only alice-bob and bob-carol hear each other, so everything
// between alice and carol goes through bob.
//
// Fixed inputs: hub seed 7, no shadowing, both links 110 dB; every node
// 869.525 MHz, 500 kHz, SF7, CR 4/5, 22 dBm. A frame over one link arrives
// at -88 dBm; the noise floor at 500 kHz (NF 6 dB) is -111.01 dBm, so the
// SNR is 23.01 dB, reported as SNR x 4 = 92.
//
// Expected sequence of the delivery scenario. Each step waits for the
// events of the one before and then for every node to be listening again
// (quiet(), below), so no transmission starts while another is on the air
// or while its receiver is still turning round from its own transmission:
//   1. alice floods her advert; bob hears it (0 hops) and repeats it;
//      carol hears the repeat (1 hop).  bob, carol: PUSH_ADVERT_HEARD(alice)
//   2. carol floods hers the same way.   bob, alice: PUSH_ADVERT_HEARD(carol)
//   3. bob floods his; nobody repeats.   alice, carol: PUSH_ADVERT_HEARD(bob)
//   4. alice -> carol "hello carol": no path known, so RSP_SENDING says
//      flood, with the expected ack; bob repeats the text; carol queues it:
//      PUSH_MAIL_WAITING, fetched as RSP_DIRECT_TEXT_EX with path length 1
//      and SNR x 4 = 92. carol answers with a returned path (the path the
//      text came by) carrying the ack, flooded back through bob.
//   5. alice: PUSH_PATH_LEARNED(carol) and PUSH_DELIVERED with the ack of
//      step 4; her contact carol now has the path [bob's first key byte].
//      Having learned it from a flood, alice sends her own path back to
//      carol, direct through bob: carol gets PUSH_PATH_LEARNED(alice).
//   6. alice -> carol "second": direct along that path (flood flag 0);
//      carol fetches it with path length 0xFF (it came direct); alice gets
//      PUSH_DELIVERED with the new ack.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <set>

#include "mesh_harness.h"

namespace {

using namespace tarnwick::client;
using scenario::kEventMs;
using scenario::Node;
using scenario::waitKeyPush;

constexpr uint64_t kSeed = 7;
constexpr int8_t kOneLinkSnrX4 = 92;

const char* kLineTopology = R"({
  "seed": 7,
  "stations": [{"id": 1}, {"id": 2}, {"id": 3}],
  "links": [{"a": 1, "b": 2, "loss_db": 110}, {"a": 2, "b": 3, "loss_db": 110}]
})";

void putU32(Frame& f, uint32_t v) {
  for (int i = 0; i < 4; i++) f.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void putText(Frame& f, const std::string& s, size_t width) {
  for (size_t i = 0; i < width; i++) f.push_back(i < s.size() ? static_cast<uint8_t>(s[i]) : 0);
}

std::string show(const Frame& f) { return f.empty() ? "(nothing)" : describe(f) + " [" + hex(f.data(), f.size()) + "]"; }

class ThreeNodeMesh : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    ASSERT_FALSE(dir.path().empty());
    ASSERT_TRUE(hub.start(BRACKLE_ETHER_BIN, dir.path(), kLineTopology, kSeed, &err)) << err;
    struct Station {
      const char* name;
      uint32_t id;
      bool repeat;
      double lat, lon;
    };
    for (const Station& s : {Station{"alice", 1, false, 51.5, -0.125}, Station{"bob", 2, true, 0, 0},
                             Station{"carol", 3, false, -33.25, 151.0}}) {
      std::string root = dir.file(s.name);
      ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
      nodes.push_back(std::make_unique<Node>(s.name, s.id, root, dir.file(std::string(s.name) + ".log")));
      ASSERT_TRUE(nodes.back()->writePrefs(scenario::fastPrefs(s.name, s.repeat, s.lat, s.lon)));
    }
    for (auto& n : nodes) ASSERT_TRUE(n->start(TARNWICK_BIN, hub.address(), &err)) << err;
  }

  void TearDown() override {
    if (HasFailure()) {
      for (auto& n : nodes) std::fprintf(stderr, "---- %s log:\n%s\n", n->name().c_str(), n->process().log().c_str());
      std::fprintf(stderr, "---- ether log:\n%s---- ether events:\n%s\n", hub.process().log().c_str(),
                   hub.events().c_str());
    }
  }

  Node& alice() { return *nodes[0]; }
  Node& bob() { return *nodes[1]; }
  Node& carol() { return *nodes[2]; }

  Frame command(Node& n, const Frame& cmd) {
    Frame f;
    EXPECT_TRUE(n.client().command(cmd, &f, kEventMs)) << n.name() << ": no reply to " << hex(cmd.data(), cmd.size());
    return f;
  }

  void announce(Node& from, std::initializer_list<Node*> hearers) {
    std::string err;
    ASSERT_TRUE(scenario::advertiseUntilHeard(from, hearers, 4 * kEventMs, &err)) << err;
  }

  // Waits until every node is listening again. A node handles the end of
  // its transmission in the dispatcher step of a loop pass, before that
  // pass reads a command. The transmissions the test waited for have ended
  // at the sender before the test heard of them, so the second of two
  // command round trips is read in a pass that started after that end: the
  // node has turned back to receive when it answers.
  void quiet() {
    for (auto& n : nodes)
      for (int i = 0; i < 2; i++) ASSERT_EQ(command(*n, queryDeviceCmd(3)).size(), 82u) << n->name();
  }

  // Steps 1-3 of the sequence above; stops at the first advert missing.
  void exchangeAdverts() {
    quiet();
    for (auto step : {std::make_pair(&alice(), std::make_pair(&bob(), &carol())),
                      std::make_pair(&carol(), std::make_pair(&bob(), &alice())),
                      std::make_pair(&bob(), std::make_pair(&alice(), &carol()))}) {
      if (HasFatalFailure()) return;
      announce(*step.first, {step.second.first, step.second.second});
      if (HasFatalFailure()) return;
      quiet();
    }
  }

  // The contacts of `n` by key, after checking the listing's frames.
  std::map<PubKey, Contact> contactsOf(Node& n) {
    Client& c = n.client();
    Frame begin;
    EXPECT_TRUE(c.command(listContactsCmd(), &begin, kEventMs));
    EXPECT_EQ(begin.size(), 5u) << show(begin);
    EXPECT_EQ(begin.empty() ? 0 : begin[0], RSP_CONTACTS_BEGIN) << show(begin);
    uint32_t count = begin.size() == 5 ? begin[1] | begin[2] << 8 | begin[3] << 16 | uint32_t(begin[4]) << 24 : 0;
    std::map<PubKey, Contact> out;
    uint32_t newest = 0;
    for (;;) {
      Frame f;
      if (!c.link().receive(&f, kEventMs)) {
        ADD_FAILURE() << n.name() << ": listing never ended";
        break;
      }
      if (isPush(f)) {
        c.pushes().push_back(f);
        continue;
      }
      if (f[0] == RSP_CONTACTS_END) {
        EXPECT_EQ(f.size(), 5u);
        EXPECT_EQ(f[1] | f[2] << 8 | f[3] << 16 | uint32_t(f[4]) << 24, newest) << "end frame: newest lastmod";
        break;
      }
      Contact ct;
      if (!decodeContact(f, &ct) || f[0] != RSP_CONTACT_RECORD) {
        ADD_FAILURE() << n.name() << ": not a contact record: " << show(f);
        break;
      }
      newest = std::max(newest, ct.lastmod);
      out[ct.pub_key] = ct;
    }
    EXPECT_EQ(out.size(), count) << "RSP_CONTACTS_BEGIN count vs records";
    return out;
  }

  scenario::TempDir dir;
  scenario::EtherHub hub;
  std::vector<std::unique_ptr<Node>> nodes;
};

Frame expectedNodeInfo(const PubKey& key, int32_t lat, int32_t lon, const std::string& name) {
  Frame f = {RSP_NODE_INFO, 1, 22, 22};
  f.insert(f.end(), key.begin(), key.end());
  putU32(f, static_cast<uint32_t>(lat));
  putU32(f, static_cast<uint32_t>(lon));
  f.insert(f.end(), {0, 0, 0, 0});
  putU32(f, 869525);
  putU32(f, 500000);
  f.insert(f.end(), {7, 5});
  f.insert(f.end(), name.begin(), name.end());
  return f;
}

Frame expectedDevice(bool repeat) {
  Frame f = {RSP_DEVICE, 13, 175, 40};
  putU32(f, 0);
  putText(f, "14 Aug 2026", 12);
  putText(f, "brackle SX1262", 40);
  putText(f, "v1.17.1", 20);
  f.push_back(repeat ? 1 : 0);
  f.push_back(0);
  return f;
}

TEST_F(ThreeNodeMesh, HelloAndDeviceQueryDescribeEachNode) {
  // Node::start has checked that the key answered is the identity file's.
  EXPECT_EQ(command(alice(), helloCmd("scenario")), expectedNodeInfo(alice().identityKey(), 51500000, -125000, "alice"));
  EXPECT_EQ(command(carol(), helloCmd("scenario")),
            expectedNodeInfo(carol().identityKey(), -33250000, 151000000, "carol"));
  EXPECT_EQ(command(bob(), helloCmd("x")), expectedNodeInfo(bob().identityKey(), 0, 0, "bob"));
  EXPECT_EQ(command(alice(), queryDeviceCmd(3)), expectedDevice(false));
  EXPECT_EQ(command(bob(), queryDeviceCmd(3)), expectedDevice(true));
}

TEST_F(ThreeNodeMesh, UnassignedCodesAndShortFramesAnswerUnsupported) {
  const Frame unsupported = {RSP_ERROR, ERR_UNSUPPORTED};
  const std::vector<Frame> cases = {
      {44}, {0}, {0x80}, {66}, {0xFF, 1, 2},
      {CMD_HELLO, 0, 0, 0, 0, 0, 0},  // 7 bytes: too short for its branch
      {CMD_QUERY_DEVICE},
      {CMD_SEND_DIRECT_TEXT, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // 13 bytes
  };
  for (const Frame& cmd : cases) EXPECT_EQ(command(alice(), cmd), unsupported) << hex(cmd.data(), cmd.size());
  EXPECT_EQ(command(alice(), queryDeviceCmd(3)), expectedDevice(false));  // still serving
}

TEST_F(ThreeNodeMesh, AdvertsMakeTheEndsContactsThroughTheRepeater) {
  exchangeAdverts();
  ASSERT_FALSE(HasFatalFailure());
  auto at_alice = contactsOf(alice());
  auto at_carol = contactsOf(carol());
  auto at_bob = contactsOf(bob());
  ASSERT_EQ(at_alice.size(), 2u);
  ASSERT_EQ(at_carol.size(), 2u);
  EXPECT_EQ(at_bob.size(), 2u);
  ASSERT_TRUE(at_alice.count(carol().key()));
  ASSERT_TRUE(at_carol.count(alice().key()));
  ASSERT_TRUE(at_alice.count(bob().key()));
  const Contact& c = at_alice[carol().key()];
  EXPECT_EQ(c.name, "carol");
  EXPECT_EQ(c.type, 1);
  EXPECT_EQ(c.out_path_len, 0xFF);  // an advert teaches no route
  EXPECT_NE(c.lastmod, 0u);
  EXPECT_EQ(at_carol[alice().key()].name, "alice");
  EXPECT_EQ(at_alice[bob().key()].name, "bob");
  EXPECT_TRUE(at_bob.count(alice().key()) && at_bob.count(carol().key()));
}

TEST_F(ThreeNodeMesh, TextFloodsThenGoesDirectWithDeliveryAndPath) {
  exchangeAdverts();  // quiet() has declared app version 3: texts carry the SNR
  ASSERT_FALSE(HasFatalFailure());

  // Step 4.
  uint32_t ts = static_cast<uint32_t>(std::time(nullptr));
  Frame r = command(alice(), sendDirectTextCmd(carol().key().data(), "hello carol", ts));
  Sending first;
  ASSERT_TRUE(decodeSending(r, &first)) << show(r);
  EXPECT_TRUE(first.flood);
  EXPECT_NE(first.tag, 0u);
  EXPECT_GT(first.timeout_ms, 500u);

  Frame mail;
  ASSERT_TRUE(carol().client().waitPush(PUSH_MAIL_WAITING, &mail, kEventMs)) << "carol: no PUSH_MAIL_WAITING";
  EXPECT_EQ(mail, (Frame{PUSH_MAIL_WAITING}));
  Frame got = command(carol(), fetchQueuedCmd());
  DirectText t;
  ASSERT_TRUE(decodeDirectText(got, &t)) << show(got);
  EXPECT_EQ(got[0], RSP_DIRECT_TEXT_EX);
  EXPECT_EQ(got[2], 0);
  EXPECT_EQ(got[3], 0);
  EXPECT_EQ(t.snr_x4, kOneLinkSnrX4);
  EXPECT_EQ(0, std::memcmp(t.sender_prefix.data(), alice().key().data(), 6));
  EXPECT_EQ(t.path_len, 1);  // one hop of one-byte hashes: bob
  EXPECT_EQ(t.txt_type, 0);
  EXPECT_EQ(t.timestamp, ts);
  EXPECT_EQ(t.text, "hello carol");
  EXPECT_EQ(command(carol(), fetchQueuedCmd()), (Frame{RSP_QUEUE_EMPTY}));

  // Step 5.
  Frame push;
  ASSERT_TRUE(alice().client().waitPush(PUSH_DELIVERED, &push, kEventMs)) << "alice: no PUSH_DELIVERED";
  Delivered d;
  ASSERT_TRUE(decodeDelivered(push, &d)) << show(push);
  EXPECT_EQ(0, std::memcmp(&r[2], &push[1], 4)) << "the acknowledgement bytes of RSP_SENDING";
  EXPECT_GT(d.trip_ms, 0u);
  EXPECT_TRUE(waitKeyPush(alice().client(), PUSH_PATH_LEARNED, carol().key(), kEventMs));
  Contact c = contactsOf(alice())[carol().key()];
  EXPECT_EQ(c.out_path_len, 1);
  EXPECT_EQ(c.out_path[0], bob().key()[0]);
  ASSERT_TRUE(waitKeyPush(carol().client(), PUSH_PATH_LEARNED, alice().key(), kEventMs))
      << "carol never learned her path to alice";
  c = contactsOf(carol())[alice().key()];
  EXPECT_EQ(c.out_path_len, 1);
  EXPECT_EQ(c.out_path[0], bob().key()[0]);
  quiet();
  ASSERT_FALSE(HasFatalFailure());

  // Step 6.
  r = command(alice(), sendDirectTextCmd(carol().key().data(), "second", ts + 1));
  Sending second;
  ASSERT_TRUE(decodeSending(r, &second)) << show(r);
  EXPECT_FALSE(second.flood);
  EXPECT_NE(second.tag, 0u);
  EXPECT_NE(second.tag, first.tag);
  ASSERT_TRUE(carol().client().waitPush(PUSH_MAIL_WAITING, &mail, kEventMs)) << "carol: second text not queued";
  got = command(carol(), fetchQueuedCmd());
  ASSERT_TRUE(decodeDirectText(got, &t)) << show(got);
  EXPECT_EQ(t.path_len, 0xFF);
  EXPECT_EQ(t.text, "second");
  EXPECT_EQ(t.timestamp, ts + 1);
  ASSERT_TRUE(alice().client().waitPush(PUSH_DELIVERED, &push, kEventMs)) << "alice: second text not delivered";
  ASSERT_TRUE(decodeDelivered(push, &d)) << show(push);
  EXPECT_EQ(d.ack, second.tag);
}

TEST_F(ThreeNodeMesh, RestartKeepsIdentityAndContacts) {
  exchangeAdverts();
  ASSERT_FALSE(HasFatalFailure());
  auto before = contactsOf(alice());
  ASSERT_EQ(before.size(), 2u);
  // The lazy save writes both contacts (152 bytes each) about 5 s after the last change.
  std::vector<uint8_t> file;
  long long deadline = scenario::monotonicMs() + 5000 + kEventMs;
  while (!(scenario::readFile(alice().root() + "/contacts3", &file) && file.size() == 2 * 152) &&
         scenario::monotonicMs() < deadline)
    ::usleep(20000);
  ASSERT_EQ(file.size(), 2u * 152) << "the contacts file was not saved";

  PubKey key = alice().key();
  alice().stop();
  std::string err;
  ASSERT_TRUE(alice().start(TARNWICK_BIN, hub.address(), &err)) << err;
  EXPECT_EQ(alice().key(), key);
  auto after = contactsOf(alice());
  ASSERT_EQ(after.size(), 2u);
  for (const auto& [k, c] : before) {
    ASSERT_TRUE(after.count(k));
    EXPECT_EQ(after[k].name, c.name);
    EXPECT_EQ(after[k].lastmod, c.lastmod);
    EXPECT_EQ(after[k].out_path_len, c.out_path_len);
  }
}

TEST_F(ThreeNodeMesh, NewCompanionConnectionDropsBytesOfThePreviousOne) {
  // Half a frame: the header announces 16 bytes, 3 follow; then the app goes away.
  const uint8_t half[] = {0x3C, 16, 0, CMD_QUERY_DEVICE, 3, 0};
  ASSERT_TRUE(alice().client().link().sendRaw(half, sizeof half));
  std::string err;
  ASSERT_TRUE(alice().reconnect(&err)) << err;
  EXPECT_EQ(command(alice(), helloCmd("again")), expectedNodeInfo(alice().key(), 51500000, -125000, "alice"));
  EXPECT_EQ(command(alice(), queryDeviceCmd(3)), expectedDevice(false));
}

TEST_F(ThreeNodeMesh, OversizedFrameIsCutTo176BytesAndTheNextFrameIsRead) {
  // 300 bytes announced: a CMD_HELLO whose first 176 bytes are the frame.
  // The surplus looks like frames with the unassigned code 44; if it were
  // not consumed with the frame, "01 01" answers would come before the
  // device answer below.
  std::vector<uint8_t> raw = {0x3C, 300 & 0xFF, 300 >> 8, CMD_HELLO};
  raw.resize(3 + 176, 'a');
  while (raw.size() < 3 + 300) raw.insert(raw.end(), {0x3C, 1, 0, 44});
  raw.resize(3 + 300);
  ASSERT_TRUE(alice().client().link().sendRaw(raw.data(), raw.size()));
  Frame f;
  ASSERT_TRUE(alice().client().link().receive(&f, kEventMs));
  EXPECT_EQ(f, expectedNodeInfo(alice().key(), 51500000, -125000, "alice")) << show(f);
  EXPECT_EQ(command(alice(), queryDeviceCmd(3)), expectedDevice(false));
  EXPECT_EQ(command(alice(), helloCmd("after")), expectedNodeInfo(alice().key(), 51500000, -125000, "alice"));
}

// Start-up failures of a node process, without a mesh.
class NodeStartup : public ::testing::Test {
 protected:
  scenario::TempDir dir;
  scenario::ChildProcess node;

  int runUntilExit(const std::vector<std::string>& env) {
    std::string err;
    std::string root = dir.file("root");
    ::mkdir(root.c_str(), 0700);
    EXPECT_TRUE(node.start({TARNWICK_BIN, "-d", root}, env, dir.file("node.log"), &err)) << err;
    int st = node.waitExit(kEventMs);
    if (st == -1) node.kill();
    return st;
  }
};

TEST_F(NodeStartup, ListenAddressThatIsNotAddrPortEndsWithStatus1) {
  EXPECT_EQ(runUntilExit({"TARNWICK_SERIAL_LISTEN=nonsense", "BRACKLE_ETHER", "BRACKLE_NODE_ID"}), 1);
  EXPECT_NE(node.log().find("serial: TARNWICK_SERIAL_LISTEN=nonsense is not addr:port\n"), std::string::npos)
      << node.log();
}

TEST_F(NodeStartup, StdioCompanionIsServedAfterTheBanner) {
  std::string err, root = dir.file("stdio");
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  ASSERT_TRUE(scenario::writeFile(root + "/prefs.json", scenario::fastPrefs("stdio", true)));
  // Without TARNWICK_SERIAL_LISTEN the companion is the process's stdin and
  // stdout, which it shares with the banner; the link skips the text.
  ::unsetenv("TARNWICK_SERIAL_LISTEN");
  auto link = Link::spawnStdio({TARNWICK_BIN, "-d", root}, {"BRACKLE_ETHER=", "BRACKLE_NODE_ID=5"}, &err);
  ASSERT_TRUE(link) << err;
  Client c(std::move(link));
  Frame f;
  ASSERT_TRUE(c.command(helloCmd("stdio"), &f, kEventMs)) << c.link().stray();
  NodeInfo info;
  ASSERT_TRUE(decodeNodeInfo(f, &info)) << show(f);
  EXPECT_EQ(info.name, "stdio");
  std::vector<uint8_t> id;
  ASSERT_TRUE(scenario::readFile(root + "/identity/_main.id", &id));
  ASSERT_EQ(id.size(), 96u);
  EXPECT_EQ(0, std::memcmp(info.pub_key.data(), id.data(), 32));
  ASSERT_TRUE(c.command(queryDeviceCmd(3), &f, kEventMs));
  EXPECT_EQ(f, expectedDevice(true));
  EXPECT_NE(c.link().stray().find("Portduino is starting"), std::string::npos) << c.link().stray();
}

TEST_F(NodeStartup, EtherThatDoesNotAnswerEndsWithStatus1) {
  // A UDP port nobody answers on: this process holds it and stays silent.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string ether = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  int st = runUntilExit({"BRACKLE_ETHER=" + ether, "BRACKLE_NODE_ID=4",
                         "TARNWICK_SERIAL_LISTEN=127.0.0.1:" + std::to_string(scenario::freeTcpPort())});
  ::close(fd);
  EXPECT_EQ(st, 1);
  EXPECT_NE(node.log().find("[plimsey] could not open the link to the ether at " + ether + "\n"), std::string::npos)
      << node.log();
}

}  // namespace

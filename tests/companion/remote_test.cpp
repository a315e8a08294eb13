// Remote-node operations: branch conditions and error answers, the RSP_SENDING
// each command gives, and round trips on the in-memory medium to companion
// peers and to a small test server that answers logins, status and anonymous
// requests. Also the telemetry encoder the node reports with.
//
// Round trips (nodes one hop apart unless drawn):
//   login:      A -> S anon login   S -> A response   A: 0x85 / 0x86
//   status:     A -> S request 1    S -> A path+resp  A: 0x87 once
//   telemetry:  A -> B request 3    B -> A path+resp  A: 0x8B
//   discovery:  A - R - B; A floods 3/0xFE, B returns the path: A: 0x8D
//   trace:      A -> R (repeats) -> back to A: A: 0x89
#include <math.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "companion_fixture.h"

namespace companion_test {
namespace {

constexpr uint8_t REPEAT_ON = 1;

bool hasFrame(const std::vector<Bytes>& frames, uint8_t code) {
  for (const Bytes& f : frames) if (!f.empty() && f[0] == code) return true;
  return false;
}

int countFrames(const std::vector<Bytes>& frames, uint8_t code) {
  int n = 0;
  for (const Bytes& f : frames) if (!f.empty() && f[0] == code) n++;
  return n;
}

const Bytes* findFrame(const std::vector<Bytes>& frames, uint8_t code) {
  for (const Bytes& f : frames) if (!f.empty() && f[0] == code) return &f;
  return nullptr;
}

Bytes prefix(const Bytes& f, size_t n) { return Bytes(f.begin(), f.begin() + (f.size() < n ? f.size() : n)); }

int countSent(const CompanionNet& net, int from, uint8_t payload_type) {
  int n = 0;
  for (const auto& t : net.medium.transmissions()) {
    if (t.from == from && ((t.bytes[0] >> 2) & 0x0F) == payload_type) n++;
  }
  return n;
}

const tarnwick_test::Medium::Transmission* lastSent(const CompanionNet& net, int from, uint8_t payload_type) {
  const tarnwick_test::Medium::Transmission* r = nullptr;
  for (const auto& t : net.medium.transmissions()) {
    if (t.from == from && ((t.bytes[0] >> 2) & 0x0F) == payload_type) r = &t;
  }
  return r;
}

// A test server beside the companion nodes: answers status requests (type 1)
// with "up 42", and anonymous requests by their text: "let me in" is a login
// with a 32 s keep-alive, "guest" a plain "OK" login, "?" gets "pong", anything
// else a refusal. Answers go zero-hop, enough for a neighbour.
class ServerMesh : public ProbeMesh {
public:
  using ProbeMesh::ProbeMesh;
  int status_requests = 0;
  uint32_t last_anon_tag = 0;

protected:
  uint8_t onContactRequest(const ContactInfo& contact, uint32_t sender_timestamp, const uint8_t* data, uint8_t len,
                           uint8_t* reply) override {
    if (len >= 1 && data[0] == 1) {
      status_requests++;
      le::put32(reply, sender_timestamp);
      memcpy(&reply[4], "up 42", 5);
      return 9;
    }
    return ProbeMesh::onContactRequest(contact, sender_timestamp, data, len, reply);
  }

  void onAnonDataRecv(mesh::Packet* packet, const uint8_t* secret, const mesh::Identity& sender, uint8_t* data,
                      size_t len) override {
    (void)packet;
    if (len < 4) return;
    // The plaintext comes back padded to whole cipher blocks.
    std::string body(reinterpret_cast<const char*>(&data[4]), strnlen(reinterpret_cast<const char*>(&data[4]), len - 4));
    uint8_t reply[16];
    memcpy(reply, data, 4);
    last_anon_tag = le::get32(data);
    size_t n = 4;
    if (body == "let me in") {
      const uint8_t accepted[9] = {0, 2, 0x07, 0x09, 0, 0, 0, 0, 0x0C};  // keep-alive 2 x 16 s
      memcpy(&reply[4], accepted, sizeof(accepted));
      n += sizeof(accepted);
    } else if (body == "guest") {
      reply[n++] = 'O';
      reply[n++] = 'K';
    } else if (body == "?") {
      memcpy(&reply[4], "pong", 4);
      n += 4;
    } else {
      reply[n++] = 1;
    }
    mesh::Packet* p = createDatagram(PKT_RESPONSE, sender, secret, reply, n);
    if (p) sendZeroHop(p);
  }
};

// The server on its own radio, run by the medium's step after the companion nodes.
struct ServerNode {
  int radio_id;
  NodeRoot root;
  tarnwick_test::NodeKit kit;
  FakeHost host;
  FakeSerial serial;
  ServerMesh mesh;

  ServerNode(CompanionNet& net, uint64_t seed)
      : radio_id(net.medium.addRadio()), kit(seed), host(seed),
        mesh(net.medium.radio(radio_id), net.medium.clock(), kit.pool, kit.rng, root.rtc, kit.tables, root.store,
             host) {
    mesh.begin(false);
    mesh.startInterface(serial);
    net.medium.attachLoop(radio_id, [this] { mesh.loop(); });
  }
  const uint8_t* pubKey() const { return mesh.self_id.pub_key; }
};

// Sends one command and returns its answer: the first non-push frame.
template <typename N>
Bytes command(CompanionNet& net, N& n, const Bytes& cmd) {
  return net.answer(n, cmd);
}

template <typename N>
void announce(CompanionNet& net, N& n) {
  EXPECT_EQ(command(net, n, {CMD_ANNOUNCE_SELF, 1}), Bytes{RSP_OK});
  net.run(1500);
}

Bytes contactRecord(const uint8_t* pub_key, uint8_t out_path_len = 0xFF) {
  Bytes rec(CONTACT_FRAME_SIZE, 0);
  rec[0] = CMD_WRITE_CONTACT;
  memcpy(&rec[1], pub_key, PUB_KEY_SIZE);
  rec[33] = ADV_TYPE_CHAT;
  rec[35] = out_path_len;
  rec[100] = 'c';
  return rec;
}

bool poolWhole(const tarnwick_test::NodeKit& kit) {
  return kit.pool.getFreeCount() == tarnwick_test::NodeKit::POOL_SIZE;
}

// Every free packet of a node's pool, taken out so its sends fail; given back by release().
struct PoolDrain {
  StaticPoolPacketManager& pool;
  std::vector<mesh::Packet*> held;
  explicit PoolDrain(StaticPoolPacketManager& p) : pool(p) {
    while (mesh::Packet* pkt = pool.allocNew()) held.push_back(pkt);
  }
  void release() {
    for (mesh::Packet* pkt : held) pool.free(pkt);
    held.clear();
  }
  ~PoolDrain() { release(); }
};

// ---------------------------------------------------------------- commands on one node

class RemoteCommandTest : public ::testing::Test {
protected:
  CompanionNet net;
  Node& node = net.add(31);
  mesh::LocalIdentity peer;

  void SetUp() override {
    tarnwick_test::SeededRNG rng(77);
    peer = mesh::LocalIdentity(&rng);
    ASSERT_EQ(command(net, node, contactRecord(peer.pub_key)), Bytes{RSP_OK});
  }
  Bytes reply(const Bytes& cmd) {
    return net.reply(node, cmd);
  }
  uint32_t airtime(int len) { return net.medium.airtime(len); }
};

struct RemoteCase {
  const char* what;
  Bytes frame;
  Bytes expect;  // the whole answer, or its first bytes when prefix_only
  bool prefix_only = false;
};

TEST_F(RemoteCommandTest, BranchConditionsAndErrors) {
  const Bytes unsupported = {RSP_ERROR, ERR_UNSUPPORTED};
  const Bytes no_entry = {RSP_ERROR, ERR_NO_ENTRY};
  const Bytes invalid = {RSP_ERROR, ERR_INVALID};
  const Bytes unknown(32, 0x5A);
  const Bytes pk = key(peer.pub_key);
  const RemoteCase cases[] = {
      {"emit raw with 5 bytes", {25, 0, 1, 2, 3}, unsupported},
      {"emit raw, negative path length", {25, 0x80, 1, 2, 3, 4}, unsupported},
      {"emit raw, path of 64 bytes", cat({{25, 64}, Bytes(68, 1)}), unsupported},
      {"emit raw, payload of 3 after the path", {25, 2, 0xAA, 0xBB, 1, 2, 3}, unsupported},
      {"login with 32 bytes", cat({{26}, Bytes(31, 0)}), unsupported},
      {"status with 32 bytes", cat({{27}, Bytes(31, 0)}), unsupported},
      {"connected with 32 bytes", cat({{28}, Bytes(31, 0)}), unsupported},
      {"logout with 32 bytes", cat({{29}, Bytes(31, 0)}), unsupported},
      {"trace with 10 bytes", cat({{36}, Bytes(9, 0)}), unsupported},
      {"telemetry with 5 bytes", {39, 0, 0, 0, 0}, unsupported},
      {"telemetry with 35 bytes", cat({{39, 0, 0, 0}, Bytes(31, 0)}), unsupported},
      {"request with 33 bytes", cat({{50}, pk}), unsupported},
      {"discover with sub-code 1", cat({{52, 1}, pk}), unsupported},
      {"discover with 33 bytes", cat({{52, 0}, Bytes(31, 0)}), unsupported},
      {"control below 0x80", {55, 0x7F, 1}, unsupported},
      {"control without payload", {55}, unsupported},
      {"anon with 33 bytes", cat({{57}, pk}), unsupported},
      {"inject with 3 bytes", {65, 0, 0x3E}, unsupported},

      {"login to unknown key", cat({{26}, unknown, text("pw")}), no_entry},
      {"status of unknown key", cat({{27}, unknown}), no_entry},
      {"telemetry of unknown key", cat({{39, 0, 0, 0}, unknown}), no_entry},
      {"request to unknown key", cat({{50}, unknown, {1}}), no_entry},
      {"discover unknown key", cat({{52, 0}, unknown}), no_entry},
      {"connected without connection", cat({{28}, pk}), no_entry},
      {"logout without connection", cat({{29}, pk}), {RSP_OK}},
      {"logout of unknown key", cat({{29}, unknown}), {RSP_OK}},

      {"trace, 3 bytes of 2-byte hashes", cat({{36}, u32le(1), u32le(2), {1}, {1, 2, 3}}), invalid},
      {"trace, 65 one-byte hops", cat({{36}, u32le(1), u32le(2), {0}, Bytes(65, 7)}), invalid},
      {"trace, 9 bytes of 8-byte hashes", cat({{36}, u32le(1), u32le(2), {3}, Bytes(9, 7)}), invalid},
      {"inject, bad version", {65, 0, 0xC0, 0, 1, 2}, invalid},
      {"inject, path past the end", {65, 0, 0x3E, 5, 1, 2}, invalid},
      // 4 + 140 bytes exceed what an anonymous datagram carries.
      {"anon request too long", cat({{57}, unknown, Bytes(140, 1)}), {RSP_ERROR, ERR_NO_RESOURCE}},
  };
  for (const RemoteCase& c : cases) {
    Bytes got = reply(c.frame);
    EXPECT_EQ(c.prefix_only ? prefix(got, c.expect.size()) : got, c.expect) << c.what;
  }
  EXPECT_TRUE(net.runUntil(5000, [&] { return net.allPoolsWhole(); }));
}

TEST_F(RemoteCommandTest, RequestsAnswerSendingWithTagAndTimeout) {
  // The peer has no known path: requests flood; its key prefix is the login tag.
  Bytes login = reply(cat({{26}, key(peer.pub_key), text("secret")}));
  ASSERT_EQ(login.size(), 10u);
  EXPECT_EQ(prefix(login, 6), cat({{RSP_SENDING, 1}, key(peer.pub_key, 4)}));
  ASSERT_TRUE(net.runUntil(1000, [&] { return lastSent(net, 0, PKT_ANON_REQUEST) != nullptr; }));
  const auto* sent = lastSent(net, 0, PKT_ANON_REQUEST);
  // The chat layer measures the packet before the flood sets its route: the
  // builder's route type 0 still counts two transport codes (4 bytes).
  EXPECT_EQ(getU32(login, 6), 500 + 16 * airtime(int(sent->bytes.size()) + 4));

  // Request tags are fresh unique times: strictly increasing.
  Bytes status = reply(cat({{27}, key(peer.pub_key)}));
  Bytes telemetry = reply(cat({{39, 9, 9, 9}, key(peer.pub_key)}));
  Bytes request = reply(cat({{50}, key(peer.pub_key), {7, 7}}));
  for (const Bytes* f : {&status, &telemetry, &request}) {
    ASSERT_EQ(f->size(), 10u);
    EXPECT_EQ(prefix(*f, 2), (Bytes{RSP_SENDING, 1}));
  }
  EXPECT_LT(getU32(status, 2), getU32(telemetry, 2));
  EXPECT_LT(getU32(telemetry, 2), getU32(request, 2));

  // With a known direct path the request goes direct and times out per hop.
  ContactInfo* c = node.mesh.lookupContactByPubKey(peer.pub_key, 32);
  ASSERT_NE(c, nullptr);
  c->out_path_len = 0x42;  // two hops of 2-byte hashes
  Bytes direct = reply(cat({{27}, key(peer.pub_key)}));
  EXPECT_EQ(direct[1], 0);
  auto directRequest = [&]() -> const tarnwick_test::Medium::Transmission* {
    for (const auto& t : net.medium.transmissions()) {
      if (t.from == 0 && t.bytes[0] == (ROUTE_DIRECT | (PKT_REQUEST << PH_TYPE_SHIFT))) return &t;
    }
    return nullptr;
  };
  ASSERT_TRUE(net.runUntil(5000, [&] { return directRequest() != nullptr; }));
  sent = directRequest();
  EXPECT_EQ(sent->bytes[1], 0x42);
  // Measured with no path and the 4 code bytes of route type 0: the same
  // length as the 4 path bytes it is sent with.
  uint32_t t = airtime(int(sent->bytes.size()));
  EXPECT_EQ(getU32(direct, 6), uint32_t(500 + (6 * t + 250) * 3));

  // A discovery floods anyway and leaves the stored path as it was.
  Bytes disc = reply(cat({{52, 0}, key(peer.pub_key)}));
  ASSERT_EQ(disc.size(), 10u);
  EXPECT_EQ(disc[1], 1);
  EXPECT_EQ(c->out_path_len, 0x42);
  EXPECT_TRUE(net.runUntil(10000, [&] { return net.allPoolsWhole(); }));
}

TEST_F(RemoteCommandTest, TraceTimeoutCountsHops) {
  // 2-byte hashes, 4 path bytes: 2 hops; payload 9 + 4, empty path.
  Bytes two = reply(cat({{36}, u32le(0xCAFE), u32le(0xBEEF), {1}, {1, 2, 3, 4}}));
  uint32_t t = airtime(9 + 4 + 2);
  EXPECT_EQ(two, cat({{RSP_SENDING, 0}, u32le(0xCAFE), u32le(500 + (6 * t + 250) * 3)}));
  net.run(1);
  const auto* sent = lastSent(net, 0, PKT_TRACE);
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->bytes, cat({{ROUTE_DIRECT | (PKT_TRACE << PH_TYPE_SHIFT), 0}, u32le(0xCAFE), u32le(0xBEEF),
                              {1, 1, 2, 3, 4}}));

  // 64 one-byte hops, the most a trace may name, count every hop.
  Bytes many = reply(cat({{36}, u32le(9), u32le(0), {0}, Bytes(64, 0x33)}));
  t = airtime(9 + 64 + 2);
  EXPECT_EQ(getU32(many, 6), uint32_t(500 + (6 * t + 250) * 65));
  EXPECT_TRUE(net.runUntil(10000, [&] { return net.allPoolsWhole(); }));
}

TEST_F(RemoteCommandTest, OwnTelemetryIsAnsweredAtOnce) {
  // Battery 4100 mV as volts on channel 1 (0.01 V steps); no temperature, no sensors.
  EXPECT_EQ(reply({CMD_REQUEST_TELEMETRY, 0, 0, 0}),
            cat({{PUSH_TELEMETRY_REPLY, 0}, key(node.pubKey(), 6), {1, CayenneLPP::TYPE_VOLTAGE, 0x01, 0x9A}}));
}

TEST_F(RemoteCommandTest, PacketsOnTheAppsBehalfGoOutAsGiven) {
  EXPECT_EQ(reply({CMD_EMIT_RAW, 2, 0x11, 0x22, 0xDE, 0xAD, 0xBE, 0xEF}), Bytes{RSP_OK});
  EXPECT_EQ(reply({CMD_EMIT_CONTROL, 0x81, 5, 6}), Bytes{RSP_OK});
  const Bytes wire = {ROUTE_FLOOD | (PKT_RAW << PH_TYPE_SHIFT), 0x01, 0x99, 1, 2, 3, 4};
  EXPECT_EQ(reply(cat({{CMD_INJECT_PACKET, 0}, wire})), Bytes{RSP_OK});
  net.run(500);
  const auto* raw = lastSent(net, 0, PKT_RAW);
  const auto* ctl = lastSent(net, 0, PKT_CONTROL);
  ASSERT_NE(raw, nullptr);
  ASSERT_NE(ctl, nullptr);
  EXPECT_EQ(countSent(net, 0, PKT_RAW), 2);
  EXPECT_EQ(net.medium.transmissions()[0].bytes,
            (Bytes{ROUTE_DIRECT | (PKT_RAW << PH_TYPE_SHIFT), 2, 0x11, 0x22, 0xDE, 0xAD, 0xBE, 0xEF}));
  EXPECT_EQ(ctl->bytes, (Bytes{ROUTE_DIRECT | (PKT_CONTROL << PH_TYPE_SHIFT), 0, 0x81, 5, 6}));
  EXPECT_EQ(raw->bytes, wire);  // injected: unchanged
  EXPECT_TRUE(net.allPoolsWhole());
}

TEST_F(RemoteCommandTest, NoFreePacketIsNoResourceAndKeepsThePendingTags) {
  const Bytes no_resource = {RSP_ERROR, ERR_NO_RESOURCE};
  PoolDrain drain(node.kit.pool);
  const Bytes frames[] = {
      cat({{26}, key(peer.pub_key), text("pw")}),
      cat({{27}, key(peer.pub_key)}),
      cat({{39, 0, 0, 0}, key(peer.pub_key)}),
      cat({{50}, key(peer.pub_key), {3}}),
      cat({{52, 0}, key(peer.pub_key)}),
      cat({{57}, key(peer.pub_key), {3}}),
      cat({{36}, u32le(1), u32le(2), {0}, {9}}),
      {25, 0, 1, 2, 3, 4},
      {55, 0x80},
      {65, 0, 0x3E, 0, 1, 2},
  };
  for (const Bytes& f : frames) EXPECT_EQ(reply(f), no_resource) << "command " << int(f[0]);
  drain.release();
  EXPECT_TRUE(net.allPoolsWhole());
}

// ---------------------------------------------------------------- round trips

struct LoginCase {
  const char* password;
  Bytes push_head;        // code and first byte
  size_t push_len;
  bool connection;        // a keep-alive connection was started
};

TEST(RemoteRoundTripTest, LoginRepliesAndTheKeepAliveConnection) {
  const LoginCase cases[] = {
      {"let me in", {PUSH_LOGIN_ACCEPTED, 0x07}, 14, true},
      {"guest", {PUSH_LOGIN_ACCEPTED, 0}, 8, false},
      {"wrong", {PUSH_LOGIN_REFUSED, 0}, 8, false},
  };
  for (const LoginCase& c : cases) {
    CompanionNet net;
    Node& a = net.add(41);
    ServerNode s(net, 42);
    net.medium.connect(a.radio_id, s.radio_id, 8.0f);
    announce(net, s);
    ASSERT_NE(a.mesh.lookupContactByPubKey(s.pubKey(), 32), nullptr);
    a.serial.take();

    Bytes sending = command(net, a, cat({{CMD_REMOTE_LOGIN}, key(s.pubKey()), text(c.password)}));
    EXPECT_EQ(prefix(sending, 6), cat({{RSP_SENDING, 1}, key(s.pubKey(), 4)})) << c.password;
    ASSERT_TRUE(net.runUntil(5000, [&] {
      return hasFrame(a.serial.out, PUSH_LOGIN_ACCEPTED) || hasFrame(a.serial.out, PUSH_LOGIN_REFUSED);
    })) << c.password;
    const Bytes* push = findFrame(a.serial.out, c.push_head[0]);
    ASSERT_NE(push, nullptr) << c.password;
    ASSERT_EQ(push->size(), c.push_len) << c.password;
    EXPECT_EQ(prefix(*push, 8), cat({c.push_head, key(s.pubKey(), 6)})) << c.password;
    if (c.push_len == 14) {
      EXPECT_EQ(getU32(*push, 8), s.mesh.last_anon_tag);
      EXPECT_EQ((*push)[12], 0x09);
      EXPECT_EQ((*push)[13], 0x0C);
    }

    Bytes connected = command(net, a, cat({{CMD_REMOTE_CONNECTED}, key(s.pubKey())}));
    EXPECT_EQ(connected, (c.connection ? Bytes{RSP_OK} : Bytes{RSP_ERROR, ERR_NO_ENTRY})) << c.password;
    EXPECT_EQ(command(net, a, cat({{CMD_REMOTE_LOGOUT}, key(s.pubKey())})), Bytes{RSP_OK});
    EXPECT_EQ(command(net, a, cat({{CMD_REMOTE_CONNECTED}, key(s.pubKey())})), (Bytes{RSP_ERROR, ERR_NO_ENTRY}));

    // The login tag was used up: a second reply from the server is ignored.
    size_t pushes = a.serial.out.size();
    ContactInfo* s_at_a = a.mesh.lookupContactByPubKey(s.pubKey(), 32);
    const uint8_t again[6] = {1, 2, 3, 4, 'O', 'K'};
    a.mesh.onContactResponse(*s_at_a, again, sizeof(again));
    EXPECT_EQ(a.serial.out.size(), pushes) << c.password;
    EXPECT_TRUE(net.runUntil(10000, [&] { return net.allPoolsWhole() && poolWhole(s.kit); })) << c.password;
  }
}

TEST(RemoteRoundTripTest, StatusIsPushedOnceAndSurvivesAFailedCommand) {
  CompanionNet net;
  Node& a = net.add(43);
  ServerNode s(net, 44);
  net.medium.connect(a.radio_id, s.radio_id, 8.0f);
  announce(net, a);
  announce(net, s);
  ContactInfo* s_at_a = a.mesh.lookupContactByPubKey(s.pubKey(), 32);
  ASSERT_NE(s_at_a, nullptr);
  a.serial.take();

  Bytes sending = command(net, a, cat({{CMD_REMOTE_STATUS}, key(s.pubKey())}));
  ASSERT_EQ(prefix(sending, 2), (Bytes{RSP_SENDING, 1}));
  {
    // A refused command leaves the awaited status in place.
    PoolDrain drain(a.kit.pool);
    EXPECT_EQ(command(net, a, cat({{CMD_REQUEST_TELEMETRY, 0, 0, 0}, key(s.pubKey())})),
              (Bytes{RSP_ERROR, ERR_NO_RESOURCE}));
  }
  ASSERT_TRUE(net.runUntil(5000, [&] { return hasFrame(a.serial.out, PUSH_STATUS_REPLY); }));
  const Bytes* push = findFrame(a.serial.out, PUSH_STATUS_REPLY);
  EXPECT_EQ(prefix(*push, 13), cat({{PUSH_STATUS_REPLY, 0}, key(s.pubKey(), 6), text("up 42")}));
  EXPECT_EQ(s.mesh.status_requests, 1);

  // A second response from the same node finds nothing pending.
  const uint8_t second[9] = {1, 0, 0, 0, 'u', 'p', ' ', '4', '3'};
  a.mesh.onContactResponse(*s_at_a, second, sizeof(second));
  net.run(2000);
  EXPECT_EQ(countFrames(a.serial.out, PUSH_STATUS_REPLY), 1);
  EXPECT_TRUE(net.runUntil(10000, [&] { return net.allPoolsWhole() && poolWhole(s.kit); }));
}

TEST(RemoteRoundTripTest, ANewOperationMakesTheNodeIgnoreTheEarlierAnswer) {
  CompanionNet net;
  Node& a = net.add(45);
  ServerNode s(net, 46);
  net.medium.connect(a.radio_id, s.radio_id, 8.0f);
  ASSERT_EQ(command(net, s, {CMD_WRITE_OPTIONS, 0, 0x02}), Bytes{RSP_OK});  // telemetry for everyone
  announce(net, a);
  announce(net, s);
  a.serial.take();

  ASSERT_EQ(command(net, a, cat({{CMD_REMOTE_STATUS}, key(s.pubKey())}))[0], RSP_SENDING);
  Bytes tele = command(net, a, cat({{CMD_REQUEST_TELEMETRY, 0, 0, 0}, key(s.pubKey())}));
  ASSERT_EQ(tele[0], RSP_SENDING);
  ASSERT_TRUE(net.runUntil(5000, [&] { return hasFrame(a.serial.out, PUSH_TELEMETRY_REPLY); }));
  // Both were answered; only the later operation reaches the app.
  net.run(3000);
  EXPECT_EQ(s.mesh.status_requests, 1);
  EXPECT_GE(countSent(net, s.radio_id, PKT_PATH) + countSent(net, s.radio_id, PKT_RESPONSE), 2);
  EXPECT_FALSE(hasFrame(a.serial.out, PUSH_STATUS_REPLY));
  EXPECT_EQ(prefix(*findFrame(a.serial.out, PUSH_TELEMETRY_REPLY), 12),
            cat({{PUSH_TELEMETRY_REPLY, 0}, key(s.pubKey(), 6), {1, CayenneLPP::TYPE_VOLTAGE, 0x01, 0x9A}}));
  EXPECT_TRUE(net.runUntil(10000, [&] { return net.allPoolsWhole() && poolWhole(s.kit); }));
}

TEST(RemoteRoundTripTest, AnonymousRequestToANodeKnownOnlyByKey) {
  CompanionNet net;
  Node& a = net.add(47);
  ServerNode s(net, 48);
  net.medium.connect(a.radio_id, s.radio_id, 8.0f);

  Bytes sending = command(net, a, cat({{CMD_REMOTE_ANON}, key(s.pubKey()), text("?")}));
  ASSERT_EQ(sending.size(), 10u);
  EXPECT_EQ(sending[1], 0);  // the placeholder's empty path: direct to the neighbours
  uint32_t tag = getU32(sending, 2);
  ASSERT_TRUE(net.runUntil(5000, [&] { return hasFrame(a.serial.out, PUSH_REQUEST_REPLY); }));
  EXPECT_EQ(prefix(*findFrame(a.serial.out, PUSH_REQUEST_REPLY), 10),
            cat({{PUSH_REQUEST_REPLY, 0}, u32le(tag), text("pong")}));
  EXPECT_EQ(s.mesh.last_anon_tag, tag);

  // The placeholder is in the table but neither listed nor saved.
  ContactInfo* ph = a.mesh.lookupContactByPubKey(s.pubKey(), 32);
  ASSERT_NE(ph, nullptr);
  EXPECT_EQ(ph->type, ADV_TYPE_NONE);
  EXPECT_EQ(command(net, a, {CMD_LIST_CONTACTS}), (Bytes{RSP_CONTACTS_BEGIN, 0, 0, 0, 0}));
  net.run(5);
  EXPECT_TRUE(hasFrame(a.serial.out, RSP_CONTACTS_END));
  // A second anonymous request goes through the same placeholder.
  Bytes again = command(net, a, cat({{CMD_REMOTE_ANON}, key(s.pubKey()), text("?")}));
  ASSERT_EQ(again.size(), 10u);
  EXPECT_GT(getU32(again, 2), tag);
  EXPECT_EQ(a.mesh.lookupContactByPubKey(s.pubKey(), 32), ph);
  EXPECT_TRUE(net.runUntil(10000, [&] { return net.allPoolsWhole() && poolWhole(s.kit); }));

  a.mesh.saveContacts();
  Node& r = net.restart(0, 47);
  EXPECT_EQ(r.mesh.lookupContactByPubKey(s.pubKey(), 32), nullptr);
}

TEST(RemoteRoundTripTest, TelemetryAndRequestsToACompanionPeer) {
  CompanionNet net;
  Node& a = net.add(49);
  Node& b = net.add(50);
  net.medium.connect(0, 1, 8.0f);
  ASSERT_EQ(command(net, b, {CMD_WRITE_OPTIONS, 0, 0x02}), Bytes{RSP_OK});
  announce(net, a);
  announce(net, b);
  a.serial.take();

  ASSERT_EQ(command(net, a, cat({{CMD_REQUEST_TELEMETRY, 0, 0, 0}, key(b.pubKey())}))[0], RSP_SENDING);
  ASSERT_TRUE(net.runUntil(5000, [&] { return hasFrame(a.serial.out, PUSH_TELEMETRY_REPLY); }));
  EXPECT_EQ(prefix(*findFrame(a.serial.out, PUSH_TELEMETRY_REPLY), 12),
            cat({{PUSH_TELEMETRY_REPLY, 0}, key(b.pubKey(), 6), {1, CayenneLPP::TYPE_VOLTAGE, 0x01, 0x9A}}));

  // Caller-supplied request bytes: a telemetry request again, answered by tag.
  Bytes sending = command(net, a, cat({{CMD_REMOTE_REQUEST}, key(b.pubKey()), {3, 0}}));
  ASSERT_EQ(sending[0], RSP_SENDING);
  ASSERT_TRUE(net.runUntil(5000, [&] { return hasFrame(a.serial.out, PUSH_REQUEST_REPLY); }));
  EXPECT_EQ(prefix(*findFrame(a.serial.out, PUSH_REQUEST_REPLY), 10),
            cat({{PUSH_REQUEST_REPLY, 0}, Bytes(sending.begin() + 2, sending.begin() + 6),
                 {1, CayenneLPP::TYPE_VOLTAGE, 0x01, 0x9A}}));
  EXPECT_TRUE(net.runUntil(10000, [&] { return net.allPoolsWhole(); }));
}

TEST(RemoteRoundTripTest, DiscoveryReportsBothRoutesAndKeepsTheStoredPath) {
  CompanionNet net;
  Node& a = net.add(51);
  Node& r = net.add(52);
  Node& b = net.add(53);
  net.medium.line(0, 3, 8.0f);
  ASSERT_EQ(command(net, r, cat({{CMD_WRITE_RADIO}, u32le(869618), u32le(62500), {8, 5, REPEAT_ON}})), Bytes{RSP_OK});
  ASSERT_EQ(command(net, b, {CMD_WRITE_OPTIONS, 0, 0x02}), Bytes{RSP_OK});
  announce(net, a);
  announce(net, b);
  ContactInfo* b_at_a = a.mesh.lookupContactByPubKey(b.pubKey(), 32);
  ASSERT_NE(b_at_a, nullptr);
  b_at_a->out_path_len = 0x41;  // some stored path: 1 hop of a 2-byte hash
  b_at_a->out_path[0] = 0x12;
  b_at_a->out_path[1] = 0x34;
  a.serial.take();

  Bytes sending = command(net, a, cat({{CMD_DISCOVER_PATH, 0}, key(b.pubKey())}));
  ASSERT_EQ(prefix(sending, 2), (Bytes{RSP_SENDING, 1}));
  ASSERT_TRUE(net.runUntil(5000, [&] { return hasFrame(a.serial.out, PUSH_PATH_FOUND); }));
  const uint8_t hop = r.pubKey()[0];
  EXPECT_EQ(*findFrame(a.serial.out, PUSH_PATH_FOUND),
            cat({{PUSH_PATH_FOUND, 0}, key(b.pubKey(), 6), {0x01, hop, 0x01, hop}}));
  EXPECT_EQ(b_at_a->out_path_len, 0x41);
  EXPECT_EQ(b_at_a->out_path[0], 0x12);
  EXPECT_FALSE(hasFrame(a.serial.out, PUSH_PATH_LEARNED));
  EXPECT_FALSE(hasFrame(a.serial.out, PUSH_TELEMETRY_REPLY));
  EXPECT_TRUE(net.runUntil(10000, [&] { return net.allPoolsWhole(); }));
}

TEST(RemoteRoundTripTest, TraceComesBackThroughARepeater) {
  CompanionNet net;
  Node& a = net.add(54);
  Node& r = net.add(55);
  net.medium.connect(0, 1, 8.0f);
  ASSERT_EQ(command(net, r, cat({{CMD_WRITE_RADIO}, u32le(869618), u32le(62500), {8, 5, REPEAT_ON}})), Bytes{RSP_OK});
  a.serial.take();
  const uint8_t hop = r.pubKey()[0];
  Bytes sending = command(net, a, cat({{CMD_TRACE_ROUTE}, u32le(0x1234), u32le(0x5678), {0}, {hop}}));
  ASSERT_EQ(prefix(sending, 6), cat({{RSP_SENDING, 0}, u32le(0x1234)}));
  ASSERT_TRUE(net.runUntil(5000, [&] { return hasFrame(a.serial.out, PUSH_TRACE_RESULT); }));
  // SNR 8 dB x 4 at the repeater and here.
  EXPECT_EQ(*findFrame(a.serial.out, PUSH_TRACE_RESULT),
            cat({{PUSH_TRACE_RESULT, 0, 1, 0}, u32le(0x1234), u32le(0x5678), {hop, 32, 32}}));
  EXPECT_TRUE(net.runUntil(10000, [&] { return net.allPoolsWhole(); }));
}

TEST(RemoteRoundTripTest, RawAndControlDataReachTheNeighbour) {
  CompanionNet net;
  Node& a = net.add(56);
  Node& b = net.add(57);
  net.medium.connect(0, 1, 8.0f);
  ASSERT_EQ(command(net, a, {CMD_EMIT_RAW, 0, 0xDE, 0xAD, 0xBE, 0xEF}), Bytes{RSP_OK});
  ASSERT_TRUE(net.runUntil(2000, [&] { return hasFrame(b.serial.out, PUSH_RAW_RECEIVED); }));
  // SNR 8 dB x 4, RSSI 8 - 110 dBm.
  EXPECT_EQ(*findFrame(b.serial.out, PUSH_RAW_RECEIVED),
            (Bytes{PUSH_RAW_RECEIVED, 32, uint8_t(-102), 0xFF, 0xDE, 0xAD, 0xBE, 0xEF}));
  ASSERT_EQ(command(net, a, {CMD_EMIT_CONTROL, 0x90, 1, 2}), Bytes{RSP_OK});
  ASSERT_TRUE(net.runUntil(2000, [&] { return hasFrame(b.serial.out, PUSH_CONTROL_RECEIVED); }));
  EXPECT_EQ(*findFrame(b.serial.out, PUSH_CONTROL_RECEIVED),
            (Bytes{PUSH_CONTROL_RECEIVED, 32, uint8_t(-102), 0, 0x90, 1, 2}));
  EXPECT_TRUE(net.runUntil(10000, [&] { return net.allPoolsWhole(); }));
}

// ---------------------------------------------------------------- telemetry encoder

TEST(TelemetryEncodingTest, FieldsAreChannelTypeAndBigEndianValue) {
  CayenneLPP lpp(MyMesh::TELEMETRY_CAPACITY);
  EXPECT_EQ(lpp.addVoltage(1, 4.2f), 4);        // 420 x 0.01 V: rounded, not truncated to 419
  EXPECT_EQ(lpp.addTemperature(2, -12.34f), 8); // -123 x 0.1 degC
  EXPECT_EQ(lpp.addTemperature(3, 25.0f), 12);
  EXPECT_EQ(Bytes(lpp.getBuffer(), lpp.getBuffer() + lpp.getSize()),
            (Bytes{1, 116, 0x01, 0xA4, 2, 103, 0xFF, 0x85, 3, 103, 0x00, 0xFA}));
  lpp.reset();
  EXPECT_EQ(lpp.getSize(), 0);
}

TEST(TelemetryEncodingTest, OutOfRangeValuesSaturateAndRefusalsChangeNothing) {
  CayenneLPP lpp(10);
  EXPECT_EQ(lpp.addVoltage(1, -3.0f), 4);
  EXPECT_EQ(lpp.addTemperature(1, 1e6f), 8);
  EXPECT_EQ(lpp.addVoltage(1, NAN), 0);
  EXPECT_EQ(lpp.addVoltage(1, 1000.0f), 0);  // a third field does not fit 10 bytes
  EXPECT_EQ(Bytes(lpp.getBuffer(), lpp.getBuffer() + lpp.getSize()),
            (Bytes{1, 116, 0x00, 0x00, 1, 103, 0x7F, 0xFF}));
  CayenneLPP wide(20);
  wide.addVoltage(1, 1000.0f);
  wide.addTemperature(1, -1e6f);
  EXPECT_EQ(Bytes(wide.getBuffer(), wide.getBuffer() + wide.getSize()),
            (Bytes{1, 116, 0xFF, 0xFF, 1, 103, 0x80, 0x00}));
}

}  // namespace
}  // namespace companion_test

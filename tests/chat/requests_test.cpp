// Requests, logins and keep-alive connections: plaintext layouts, unique
// tags, routes and timeouts, answers by flood and direct, return-path
// retries and the connection table.
#include <gtest/gtest.h>

#include <string>

#include "chat_helpers.h"
#include "chat_net.h"

using namespace chat_test;

namespace {

uint32_t le32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

class RequestsTest : public ::testing::Test {
protected:
  ChatNet net;
  NetNode& A = net.add(401);
  NetNode& S = net.add(402);  // the server
  const uint32_t T0 = 1750000000u;

  void SetUp() override {
    net.medium.connect(0, 1, 10.0f);
    A.kit.rtc.setCurrentTime(T0);
    ASSERT_TRUE(A.mesh.addContact(A.contactFor(S, "S", ADV_TYPE_ROOM)));
    ASSERT_TRUE(S.mesh.addContact(S.contactFor(A, "A")));
  }
  void TearDown() override {
    net.run(4000);
    EXPECT_TRUE(net.allPoolsWhole());
  }
  ContactInfo& sOfA() { return *A.contactOf(S); }
  ContactInfo& aOfS() { return *S.contactOf(A); }

  // Plaintext of the last request-like datagram A sent.
  int lastSentPlain(uint8_t* out, bool anon, uint8_t* route = nullptr) {
    net.run(30);
    const auto& log = net.medium.transmissions();
    for (auto it = log.rbegin(); it != log.rend(); ++it) {
      if (it->from != 0) continue;
      if (route) *route = it->bytes[0] & PH_ROUTE_MASK;
      return anon ? openAnonDatagram(it->bytes, S.mesh.self_id, out)
                  : openDatagram(it->bytes, S.mesh.self_id, A.mesh.self_id, out);
    }
    return 0;
  }
};

TEST_F(RequestsTest, TagsAreStrictlyIncreasing) {
  uint32_t tags[5], est;
  for (int i = 0; i < 3; i++) ASSERT_EQ(A.mesh.sendRequest(sOfA(), 1, tags[i], est), SEND_FLOOD);
  A.kit.rtc.setCurrentTime(T0 + 1);
  ASSERT_EQ(A.mesh.sendRequest(sOfA(), 1, tags[3], est), SEND_FLOOD);
  A.kit.rtc.setCurrentTime(T0 + 5);
  ASSERT_EQ(A.mesh.sendRequest(sOfA(), 1, tags[4], est), SEND_FLOOD);
  EXPECT_EQ(tags[0], T0);
  EXPECT_EQ(tags[1], T0 + 1);
  EXPECT_EQ(tags[2], T0 + 2);
  EXPECT_EQ(tags[3], T0 + 3);
  EXPECT_EQ(tags[4], T0 + 5);
  EXPECT_EQ(A.mesh.txt_send_timeout, 0u);  // requests keep no text deadline
}

TEST_F(RequestsTest, TypedRequestLayout) {
  uint32_t tag, est;
  ASSERT_EQ(A.mesh.sendRequest(sOfA(), 0x07, tag, est), SEND_FLOOD);
  uint8_t plain[64];
  ASSERT_EQ(lastSentPlain(plain, false), 16);  // 13 bytes, padded
  EXPECT_EQ(le32(plain), tag);
  EXPECT_EQ(plain[4], 0x07);
  for (int i = 5; i < 9; i++) EXPECT_EQ(plain[i], 0);
  EXPECT_NE(le32(&plain[9]), 0u);  // random bytes (zero only by a 1-in-2^32 chance)
  for (int i = 13; i < 16; i++) EXPECT_EQ(plain[i], 0);

  // The server hears it as a request of 9 data bytes after the tag.
  ASSERT_TRUE(net.runUntil(2000, [&] { return S.mesh.num_requests == 1; }));
  EXPECT_EQ(S.mesh.requests[0].ts, tag);
  EXPECT_GE(S.mesh.requests[0].len, 9);
}

TEST_F(RequestsTest, LoginLayouts) {
  uint32_t est;
  const std::string pw20 = "abcdefghijklmnopqrst";
  uint8_t plain[64];

  sOfA().sync_since = 0xA1B2C3D4;
  ASSERT_EQ(A.mesh.sendLogin(sOfA(), pw20.c_str(), est), SEND_FLOOD);  // server node: 4 + 4 + 15
  ASSERT_EQ(lastSentPlain(plain, true), 32);
  EXPECT_EQ(le32(plain), T0);
  EXPECT_EQ(le32(&plain[4]), 0xA1B2C3D4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&plain[8]), 15), pw20.substr(0, 15));
  EXPECT_EQ(plain[23], 0);

  sOfA().type = ADV_TYPE_REPEATER;  // no sync_since: 4 + 15
  ASSERT_EQ(A.mesh.sendLogin(sOfA(), pw20.c_str(), est), SEND_FLOOD);
  ASSERT_EQ(lastSentPlain(plain, true), 32);
  EXPECT_EQ(le32(plain), T0 + 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&plain[4]), 15), pw20.substr(0, 15));
  EXPECT_EQ(plain[19], 0);

  sOfA().type = ADV_TYPE_CHAT;  // empty password: the tag alone
  ASSERT_EQ(A.mesh.sendLogin(sOfA(), "", est), SEND_FLOOD);
  ASSERT_EQ(lastSentPlain(plain, true), 16);
  EXPECT_EQ(le32(plain), T0 + 2);
  for (int i = 4; i < 16; i++) EXPECT_EQ(plain[i], 0);
}

TEST_F(RequestsTest, DataAndAnonymousRequests) {
  uint32_t tag = 0, est = 0;
  uint8_t data[200];
  for (int i = 0; i < 200; i++) data[i] = static_cast<uint8_t>(i + 1);
  EXPECT_EQ(A.mesh.sendRequest(sOfA(), data, 169, tag, est), SEND_FAILED);
  EXPECT_EQ(tag, 0u);  // no tag was taken

  ASSERT_EQ(A.mesh.sendRequest(sOfA(), data, 5, tag, est), SEND_FLOOD);
  EXPECT_EQ(tag, T0);
  uint8_t plain[200];
  ASSERT_GT(lastSentPlain(plain, false), 0);
  EXPECT_EQ(le32(plain), T0);
  EXPECT_EQ(memcmp(&plain[4], data, 5), 0);

  ASSERT_EQ(A.mesh.sendAnonReq(sOfA(), data, 3, tag, est), SEND_FLOOD);
  EXPECT_EQ(tag, T0 + 1);
  ASSERT_GT(lastSentPlain(plain, true), 0);
  EXPECT_EQ(le32(plain), T0 + 1);
  EXPECT_EQ(memcmp(&plain[4], data, 3), 0);

  // Too large for the datagram: refused by the builder.
  EXPECT_EQ(A.mesh.sendAnonReq(sOfA(), data, 180, tag, est), SEND_FAILED);
}

TEST_F(RequestsTest, RouteAndTimeoutFollowTheKnownPath) {
  uint32_t tag, est_flood, est_direct;
  uint8_t plain[32], route = 0;
  ASSERT_EQ(A.mesh.sendRequest(sOfA(), 1, tag, est_flood), SEND_FLOOD);
  ASSERT_GT(lastSentPlain(plain, false, &route), 0);
  EXPECT_EQ(route, ROUTE_FLOOD);
  // The estimate is taken before the send sets the route, while the builder's
  // route type 0 still counts the 4 transport-code bytes.
  uint32_t t = net.medium.airtime(static_cast<int>(net.medium.transmissions().back().bytes.size()) + 4);
  EXPECT_EQ(est_flood, 500 + 16 * t);

  sOfA().out_path_len = 0;
  ASSERT_EQ(A.mesh.sendRequest(sOfA(), 1, tag, est_direct), SEND_DIRECT);
  ASSERT_GT(lastSentPlain(plain, false, &route), 0);
  EXPECT_EQ(route, ROUTE_DIRECT);
  t = net.medium.airtime(static_cast<int>(net.medium.transmissions().back().bytes.size()) + 4);
  EXPECT_EQ(est_direct, 300 + (t * 6 + 250) * 1);
}

TEST_F(RequestsTest, FloodedRequestIsAnsweredInAPathReturn) {
  S.mesh.reply_len = 5;
  memcpy(S.mesh.reply, "\x01\x02\x03\x04\x05", 5);
  uint32_t tag, est;
  ASSERT_EQ(A.mesh.sendRequest(sOfA(), 2, tag, est), SEND_FLOOD);
  ASSERT_TRUE(net.runUntil(3000, [&] { return A.mesh.num_responses == 1; }));
  EXPECT_EQ(A.mesh.last_path_extra_type, PKT_RESPONSE);
  EXPECT_EQ(le32(A.mesh.responses[0].data), tag);
  EXPECT_EQ(memcmp(&A.mesh.responses[0].data[4], S.mesh.reply, 5), 0);
  EXPECT_EQ(sOfA().out_path_len, 0);  // learned on the way
  auto reqs = net.sent(0, PKT_REQUEST);
  auto paths = net.sent(1, PKT_PATH);
  ASSERT_FALSE(paths.empty());
  EXPECT_GE(paths[0]->start, reqs[0]->end + 300);
  EXPECT_LE(paths[0]->start, reqs[0]->end + 302);
  EXPECT_TRUE(net.sent(1, PKT_RESPONSE).empty());
}

TEST_F(RequestsTest, DirectRequestIsAnsweredByDatagram) {
  S.mesh.reply_len = 4;
  memcpy(S.mesh.reply, "okay", 4);
  sOfA().out_path_len = 0;
  uint32_t tag, est;

  // The server knows no path to A: its answer floods.
  ASSERT_EQ(A.mesh.sendRequest(sOfA(), 2, tag, est), SEND_DIRECT);
  ASSERT_TRUE(net.runUntil(3000, [&] { return A.mesh.num_responses == 1; }));
  auto resp = net.sent(1, PKT_RESPONSE);
  ASSERT_EQ(resp.size(), 1u);
  EXPECT_EQ(resp[0]->bytes[0] & PH_ROUTE_MASK, ROUTE_FLOOD);
  EXPECT_EQ(memcmp(&A.mesh.responses[0].data[4], "okay", 4), 0);
  // A flooded response while A knows a path: A retries its return path.
  EXPECT_EQ(A.mesh.return_path_retries, 1);

  // With a path, the answer goes direct, and no retry follows.
  aOfS().out_path_len = 0;
  ASSERT_EQ(A.mesh.sendRequest(sOfA(), 2, tag, est), SEND_DIRECT);
  ASSERT_TRUE(net.runUntil(3000, [&] { return A.mesh.num_responses == 2; }));
  resp = net.sent(1, PKT_RESPONSE);
  ASSERT_EQ(resp.size(), 2u);
  EXPECT_EQ(resp[1]->bytes[0] & PH_ROUTE_MASK, ROUTE_DIRECT);
  EXPECT_EQ(A.mesh.return_path_retries, 1);

  // A request the subclass does not answer gets no response.
  S.mesh.reply_len = 0;
  ASSERT_EQ(A.mesh.sendRequest(sOfA(), 3, tag, est), SEND_DIRECT);
  ASSERT_TRUE(net.runUntil(3000, [&] { return S.mesh.num_requests == 3; }));
  net.run(1000);
  EXPECT_EQ(net.sent(1, PKT_RESPONSE).size(), 2u);
}

TEST_F(RequestsTest, FloodedResponseFromContactWithoutPathTriggersNoRetry) {
  uint8_t hash = S.mesh.self_id.pub_key[0];
  ASSERT_EQ(A.mesh.searchPeersByHash(&hash), 1);
  uint8_t secret[32];
  A.mesh.getPeerSharedSecret(secret, 0);
  mesh::Packet pkt;
  pkt.header = (PKT_RESPONSE << 2) | ROUTE_FLOOD;
  uint8_t data[8] = {1, 2, 3};
  A.mesh.onPeerDataRecv(&pkt, PKT_RESPONSE, 0, secret, data, 3);
  EXPECT_EQ(A.mesh.num_responses, 1);
  EXPECT_EQ(A.mesh.return_path_retries, 0);
  A.mesh.onPeerDataRecv(&pkt, PKT_RESPONSE, 0, secret, data, 0);  // empty: ignored
  EXPECT_EQ(A.mesh.num_responses, 1);
}

// ---- connection table

class ConnectionsTest : public RequestsTest {
protected:
  ContactInfo server(int n) { return syntheticContact(0x60, n, 1, ADV_TYPE_ROOM); }
};

TEST_F(ConnectionsTest, StartReusesTheServersEntryOrTakesTheLastFreeOne) {
  // Each new server takes the last free entry: server i lands in entry 15 - i.
  for (int i = 0; i < MAX_CONNECTIONS; i++) ASSERT_TRUE(A.mesh.startConnection(server(i), 60));
  EXPECT_TRUE(A.mesh.connections[15].server_id.matches(server(0).id));
  EXPECT_TRUE(A.mesh.connections[0].server_id.matches(server(15).id));
  ContactInfo extra = server(99);
  EXPECT_FALSE(A.mesh.startConnection(extra, 60));  // all in use by others
  EXPECT_FALSE(A.mesh.hasConnectionTo(extra.id.pub_key));

  A.mesh.stopConnection(server(12).id.pub_key);   // entry 3
  A.mesh.stopConnection(server(6).id.pub_key);    // entry 9
  EXPECT_FALSE(A.mesh.hasConnectionTo(server(12).id.pub_key));
  EXPECT_EQ(A.mesh.connections[3].next_ping, 0u);
  EXPECT_EQ(A.mesh.connections[3].last_activity, 0u);
  EXPECT_TRUE(A.mesh.connections[3].server_id.matches(server(12).id));  // the key stays

  // An existing server keeps its entry even with free entries before it.
  A.mesh.connections[13].expected_ack = 77;
  A.kit.rtc.setCurrentTime(T0 + 9);
  ASSERT_TRUE(A.mesh.startConnection(server(2), 30));
  EXPECT_EQ(A.mesh.connections[13].keep_alive_millis, 30000u);
  EXPECT_EQ(A.mesh.connections[13].expected_ack, 0u);
  EXPECT_EQ(A.mesh.connections[13].next_ping, net.medium.now() + 30000);
  EXPECT_EQ(A.mesh.connections[13].last_activity, T0 + 9);
  EXPECT_EQ(A.mesh.connections[9].keep_alive_millis, 0u);

  // A new server takes the later of the free entries 3 and 9.
  ASSERT_TRUE(A.mesh.startConnection(extra, 10));
  EXPECT_TRUE(A.mesh.connections[9].server_id.matches(extra.id));
  EXPECT_TRUE(A.mesh.hasConnectionTo(extra.id.pub_key));

  // Keep-alive 0 leaves the entry free while reporting success.
  ContactInfo lazy = server(200);
  ASSERT_TRUE(A.mesh.startConnection(lazy, 0));
  EXPECT_TRUE(A.mesh.connections[3].server_id.matches(lazy.id));
  EXPECT_EQ(A.mesh.connections[3].keep_alive_millis, 0u);
  EXPECT_FALSE(A.mesh.hasConnectionTo(lazy.id.pub_key));

  // Stopping an unknown key changes nothing.
  ConnectionInfo before[MAX_CONNECTIONS];
  memcpy(before, A.mesh.connections, sizeof(before));
  A.mesh.stopConnection(server(300).id.pub_key);
  EXPECT_EQ(memcmp(before, A.mesh.connections, sizeof(before)), 0);
}

TEST_F(ConnectionsTest, ActivityAndAcknowledgementsRefreshEntries) {
  ASSERT_TRUE(A.mesh.startConnection(sOfA(), 60));
  ContactInfo other = server(1);
  ASSERT_TRUE(A.mesh.startConnection(other, 60));
  net.run(100);
  A.kit.rtc.setCurrentTime(T0 + 50);
  A.mesh.markConnectionActive(other);
  EXPECT_EQ(A.mesh.connections[15].last_activity, T0);       // sOfA() took entry 15
  EXPECT_EQ(A.mesh.connections[14].last_activity, T0 + 50);
  EXPECT_EQ(A.mesh.connections[14].next_ping, net.medium.now() + 60000);

  // Nothing sets another expected value: four zero bytes refresh the first
  // entry in use and name its server (null when that server is no contact).
  const uint8_t zero[4] = {0, 0, 0, 0};
  ContactInfo* c = A.mesh.checkConnectionsAck(zero);
  EXPECT_EQ(c, nullptr);  // entry 14 (other) comes first and is not a contact
  EXPECT_EQ(A.mesh.connections[14].last_activity, T0 + 50);
  A.mesh.stopConnection(other.id.pub_key);
  c = A.mesh.checkConnectionsAck(zero);
  EXPECT_EQ(c, &sOfA());
  EXPECT_EQ(A.mesh.connections[15].last_activity, T0 + 50);
  const uint8_t some[4] = {1, 2, 3, 4};
  EXPECT_EQ(A.mesh.checkConnectionsAck(some), nullptr);
}

}  // namespace

// Scoped floods: transport codes computed from the final payload travel
// unchanged, so every repeater recomputes the same code; the code never takes
// the values 0 and 0xFFFF.

#include <gtest/gtest.h>

#include <memory>

#include <sodium.h>

#include "mesh_fixture.h"

using namespace mesh_test;
using mesh::Packet;

namespace {

// Checks that a transport code limits how far a flood spreads, and how the code is derived from a
// packet. The first test runs four simulated repeaters in a line, while the other two call
// calcTransportCode on hand-built packets. Keys come from makeKey, which is deterministic, so each
// run sees the same codes; seeds 1 and 2 give 1, 14, 27... and 2, 15, 28..., different in every
// byte.
TransportKey makeKey(uint8_t seed) {
  TransportKey k;
  for (int i = 0; i < TRANSPORT_KEY_SIZE; i++) k.key[i] = (uint8_t)(seed + 13 * i);
  return k;
}

TEST(TransportScope, ScopedFloodCrossesOnlyNodesOfItsScope) {
  Medium medium;
  std::vector<std::unique_ptr<TestMesh>> nodes;
  mesh::LocalIdentity ids[4];
  makeDistinctIdentities(ids, 4, 31);
  TransportKey scope = makeKey(1), other = makeKey(2);
  mesh::GroupChannel ch;
  ch.hash[0] = 0x21;
  memset(ch.secret, 0x99, sizeof ch.secret);
  for (int i = 0; i < 4; i++) {
    int r = medium.addRadio();
    nodes.emplace_back(new TestMesh(medium, r, 50 + i));
    nodes[i]->self_id = ids[i];
    nodes[i]->repeat = true;
    nodes[i]->scope = &scope;
    // All four nodes hold the same channel, so a message that goes unread was stopped by its scope
    // and not by a missing channel secret.
    nodes[i]->channels[nodes[i]->num_channels++] = ch;
    medium.attach(r, *nodes[i]);
  }
  medium.line(0, 4, 6);

  struct Case {
    const TransportKey* key;
    int reached;   // nodes (after n0) that read the message
  } cases[] = {{&scope, 3}, {&other, 0}};
  for (const Case& k : cases) {
    for (auto& n : nodes) n->group.count = 0;
    uint8_t text[16] = {(uint8_t)(k.key == &scope ? 'S' : 'O')};
    Packet* p = nodes[0]->createGroupDatagram(PKT_GROUP_TEXT, ch, text, sizeof text);
    // The code covers the payload, so it can only be computed once createGroupDatagram has built
    // the packet.
    uint16_t codes[2] = {k.key->calcTransportCode(p), 0};
    nodes[0]->sendFlood(p, codes, 0);
    ASSERT_TRUE(medium.runUntil([&] {
      for (auto& n : nodes) if (!n->quiet()) return false;
      return true;
    }, 10000));
    int reached = 0;
    for (int i = 1; i < 4; i++) reached += nodes[i]->group.count;
    EXPECT_EQ(reached, k.reached);
    // n1 drops a foreign scope; it forwards its own, and n3 saw the code n0 computed.
    EXPECT_EQ(nodes[3]->group.count, k.reached ? 1 : 0);
    if (k.reached) {
      // Two path entries, one each for the repeaters n1 and n2 between n0 and n3.
      EXPECT_EQ(nodes[3]->group.path_len, 2);
    }
  }
  // Every packet must be back in its node's pool, including those dropped for a foreign scope.
  for (auto& n : nodes) EXPECT_EQ(n->freeCount(), NodeKit::POOL_SIZE);
}

TEST(TransportScope, CodeDoesNotDependOnRouteOrPath) {
  TransportKey k = makeKey(7);
  Packet a, b;
  a.header = (PKT_TEXT << 2) | ROUTE_FLOOD_SCOPED;
  // Only the low two route bits differ between the headers; the type above them is the same.
  b.header = (PKT_TEXT << 2) | ROUTE_FLOOD;
  a.payload_len = b.payload_len = 20;
  for (int i = 0; i < 20; i++) a.payload[i] = b.payload[i] = (uint8_t)(i * 7);
  a.path_len = 0;
  b.path_len = 2;
  b.path[0] = 1;
  b.path[1] = 2;
  a.transport_codes[0] = 0x1234;
  b.transport_codes[0] = 0;
  EXPECT_EQ(k.calcTransportCode(&a), k.calcTransportCode(&b));
  // Flipping one bit of the last byte shows that the code covers the payload to its end.
  b.payload[19] ^= 1;
  EXPECT_NE(k.calcTransportCode(&a), k.calcTransportCode(&b));
}

// Searches payloads for the two HMAC prefixes the code must not carry.
TEST(TransportScope, ZeroBecomesOneAndAllOnesBecomesFFFE) {
  ASSERT_GE(sodium_init(), 0);
  TransportKey k = makeKey(3);
  Packet p;
  p.header = PKT_GROUP_TEXT << 2;
  p.path_len = 0;
  p.payload_len = 4;
  bool seen_zero = false, seen_ones = false;
  // A given 16-bit prefix turns up about once in 65536 tries, so 4194304 payloads give about 64
  // chances for each; the loop stops once both were seen.
  for (uint32_t n = 0; n < (1u << 22) && !(seen_zero && seen_ones); n++) {
    memcpy(p.payload, &n, 4);
    uint8_t msg[5] = {PKT_GROUP_TEXT, p.payload[0], p.payload[1], p.payload[2], p.payload[3]};
    uint8_t mac[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, k.key, TRANSPORT_KEY_SIZE);
    crypto_auth_hmacsha256_update(&st, msg, sizeof msg);
    crypto_auth_hmacsha256_final(&st, mac);
    // The first MAC byte is the low one: 0x34, 0x12 gives 0x1234.
    uint16_t raw = (uint16_t)(mac[0] | (mac[1] << 8));
    uint16_t code = k.calcTransportCode(&p);
    if (raw == 0) {
      seen_zero = true;
      EXPECT_EQ(code, 1);
    } else if (raw == 0xFFFF) {
      seen_ones = true;
      EXPECT_EQ(code, 0xFFFE);
    } else {
      // ASSERT ends the test at the first mismatch instead of reporting up to millions of them.
      ASSERT_EQ(code, raw);
    }
  }
  // Without these two checks the test would pass even if neither special prefix had come up.
  EXPECT_TRUE(seen_zero);
  EXPECT_TRUE(seen_ones);
}

}  // namespace

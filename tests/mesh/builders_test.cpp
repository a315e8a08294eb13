// Packet builders and send operations: payload layouts, the exact size limits,
// refusals that give the packet back, route types, paths and send priorities.

#include <gtest/gtest.h>

#include <set>

#include "mesh_fixture.h"

using namespace mesh_test;
using mesh::Packet;

namespace {

// Fixture that builds and sends packets on a single node, which is never started or looped, so
// each packet stays where the builder or send call left it. The tests read packet fields directly,
// and read priority and due time from the records that RecordingPool makes as it queues. Packets
// come from a fixed pool: a test either releases what it built or hands it to a send call, and
// TearDown drains the queue and checks that the pool is full again.
class MeshBuild : public ::testing::Test {
protected:
  Medium medium;
  // Members are initialised in declaration order, so the radio exists before the constructor of n
  // asks the medium for radio 0.
  int id_ = medium.addRadio();
  TestMesh n{medium, 0, 5};
  mesh::LocalIdentity peer;
  uint8_t secret[SHARED_SECRET_SIZE];
  // Eight bytes longer than the largest payload, so the cases one byte over a limit still pass a
  // length the buffer really holds.
  uint8_t data[MAX_PACKET_PAYLOAD + 8];

  void SetUp() override {
    mesh::LocalIdentity ids[2];
    makeDistinctIdentities(ids, 2, 77);
    n.self_id = ids[0];
    peer = ids[1];
    n.self_id.calcSharedSecret(secret, peer);
    for (size_t i = 0; i < sizeof data; i++) data[i] = (uint8_t)i;
  }
  void TearDown() override {
    n.pool().releaseQueued();
    EXPECT_EQ(n.freeCount(), NodeKit::POOL_SIZE);
  }
  // Payload length of a built packet (released at once), or -1 for null.
  int built(Packet* p) {
    // The length is read before the release, because the packet belongs to the pool afterwards.
    if (!p) return -1;
    int len = p->payload_len;
    n.releasePacket(p);
    return len;
  }
  // Needs at least one earlier send, otherwise the index is -1. After a refused send it still
  // returns the previous record.
  const RecordingPool::Queued& last() { return n.pool().queued[n.pool().num_queued - 1]; }
};

// Encrypted payloads are a prefix, a 2-byte MAC and the data padded to 16-byte blocks. A datagram
// has two hash bytes in front: 167 bytes pad to 176, giving 2 + 2 + 176 = 180. An anonymous one
// has a hash byte and the sender's 32-byte key: 1 + 32 + 2 + 144 = 179. The limits count unpadded
// bytes: 168 would also pad to 176, yet it is refused.
TEST_F(MeshBuild, SizeLimitsAreExact) {
  mesh::GroupChannel ch;
  ch.hash[0] = 0x44;
  memset(ch.secret, 3, sizeof ch.secret);
  uint8_t path64[64];
  memset(path64, 0x12, sizeof path64);
  // The top two bits of a path length hold the hash size minus one and the low six the hop count,
  // so this is 0x60. Size code 3, as in 0xC1 below, is refused.
  const uint8_t p64 = (1 << 6) | 32;   // 32 two-byte hops = 64 path bytes

  struct Case {
    const char* what;
    // Built only when called, so each case starts with a full pool and the free count can be
    // checked after it.
    std::function<Packet*()> build;
    // An advert is key 32, timestamp 4 and signature 64 plus the application data, hence 100 to
    // 132. A multi-ack spends one byte of the 184 on its own header. The largest path return
    // encrypts 1 + 64 + 1 + 97 = 163 bytes, padded to 176.
    int payload_len;   // -1: refused
  } cases[] = {
      {"advert 32", [&] { return n.createAdvert(n.self_id, data, 32); }, 132},
      {"advert 33", [&] { return n.createAdvert(n.self_id, data, 33); }, -1},
      {"advert 0", [&] { return n.createAdvert(n.self_id, nullptr, 0); }, 100},
      {"datagram 167", [&] { return n.createDatagram(PKT_TEXT, peer, secret, data, 167); }, 180},
      {"datagram 168", [&] { return n.createDatagram(PKT_TEXT, peer, secret, data, 168); }, -1},
      {"datagram 0", [&] { return n.createDatagram(PKT_REQUEST, peer, secret, data, 0); }, 4},
      {"datagram type 3", [&] { return n.createDatagram(PKT_ACK, peer, secret, data, 4); }, -1},
      {"anon 136", [&] { return n.createAnonDatagram(PKT_ANON_REQUEST, n.self_id, peer, secret, data, 136); }, 179},
      {"anon 137", [&] { return n.createAnonDatagram(PKT_ANON_REQUEST, n.self_id, peer, secret, data, 137); }, -1},
      {"anon type 0", [&] { return n.createAnonDatagram(PKT_REQUEST, n.self_id, peer, secret, data, 10); }, -1},
      {"group 168", [&] { return n.createGroupDatagram(PKT_GROUP_DATA, ch, data, 168); }, 179},
      {"group 169", [&] { return n.createGroupDatagram(PKT_GROUP_DATA, ch, data, 169); }, -1},
      {"group type 2", [&] { return n.createGroupDatagram(PKT_TEXT, ch, data, 10); }, -1},
      {"path return empty", [&] { return n.createPathReturn(peer, secret, path64, 0, 0, nullptr, 0); }, 20},
      {"path return 64+97", [&] { return n.createPathReturn(peer, secret, path64, p64, 1, data, 97); }, 2 + 2 + 176},
      {"path return 64+98", [&] { return n.createPathReturn(peer, secret, path64, p64, 1, data, 98); }, -1},
      {"path return size code 3", [&] { return n.createPathReturn(peer, secret, path64, 0xC1, 0, nullptr, 0); }, -1},
      {"ack 184", [&] { return n.createAck(data, 184); }, 184},
      {"ack 185", [&] { return n.createAck(data, 185); }, -1},
      {"multi-ack 183", [&] { return n.createMultiAck(data, 183, 1); }, 184},
      {"multi-ack 184", [&] { return n.createMultiAck(data, 184, 1); }, -1},
      {"trace", [&] { return n.createTrace(1, 2, 3); }, 9},
      {"raw 184", [&] { return n.createRawData(data, 184); }, 184},
      {"raw 185", [&] { return n.createRawData(data, 185); }, -1},
      {"control 184", [&] { return n.createControlData(data, 184); }, 184},
      {"control 185", [&] { return n.createControlData(data, 185); }, -1},
  };
  for (Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(built(k.build()), k.payload_len);
    EXPECT_EQ(n.freeCount(), NodeKit::POOL_SIZE);   // a refusal takes no packet
  }
}

TEST_F(MeshBuild, PayloadLayouts) {
  // Four different bytes, so the little-endian order of the timestamp shows in the payload.
  n.rtc().setCurrentTime(0x01020304);
  Packet* adv = n.createAdvert(n.self_id, data, 3);
  EXPECT_EQ(adv->header, PKT_ADVERT << 2);   // route type 0, version 0 until sent
  EXPECT_EQ(memcmp(adv->payload, n.self_id.pub_key, 32), 0);
  const uint8_t ts[4] = {0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(memcmp(&adv->payload[32], ts, 4), 0);
  // The signature covers key, timestamp and application data but lies between them at offset 36,
  // so the signed message is put together again without it: 32 + 4 + 3 = 39 bytes.
  uint8_t msg[39];
  memcpy(msg, adv->payload, 36);
  memcpy(&msg[36], data, 3);
  EXPECT_TRUE(n.self_id.verify(&adv->payload[36], msg, 39));
  EXPECT_EQ(memcmp(&adv->payload[100], data, 3), 0);
  n.releasePacket(adv);

  Packet* dg = n.createDatagram(PKT_RESPONSE, peer, secret, data, 20);
  EXPECT_EQ(dg->getPayloadType(), PKT_RESPONSE);
  EXPECT_EQ(dg->payload[0], peer.pub_key[0]);
  EXPECT_EQ(dg->payload[1], n.self_id.pub_key[0]);
  uint8_t plain[MAX_PACKET_PAYLOAD];
  // Decryption starts behind the two hash bytes and returns the padded length, 32 for 20 bytes of
  // data; only the first 20 are compared.
  ASSERT_EQ(mesh::Utils::MACThenDecrypt(secret, plain, &dg->payload[2], dg->payload_len - 2), 32);
  EXPECT_EQ(memcmp(plain, data, 20), 0);
  n.releasePacket(dg);

  Packet* tr = n.createTrace(0xA1B2C3D4, 0x01020304, 0x02);
  const uint8_t trace_bytes[9] = {0xD4, 0xC3, 0xB2, 0xA1, 0x04, 0x03, 0x02, 0x01, 0x02};
  EXPECT_EQ(memcmp(tr->payload, trace_bytes, 9), 0);
  n.releasePacket(tr);

  Packet* ma = n.createMultiAck(data, 4, 2);
  // High nibble is the count passed in, 2; low nibble is the acknowledgement type, 3.
  EXPECT_EQ(ma->payload[0], 0x23);
  EXPECT_EQ(memcmp(&ma->payload[1], data, 4), 0);
  n.releasePacket(ma);
}

// Both calls get identical arguments, so the difference between the hashes has to come from the
// builder itself.
TEST_F(MeshBuild, PathReturnsWithoutExtraAreUnique) {
  uint8_t path[3] = {1, 2, 3};
  Packet* p1 = n.createPathReturn(peer.pub_key, secret, path, 3, 0, nullptr, 0);
  Packet* p2 = n.createPathReturn(peer.pub_key, secret, path, 3, 0, nullptr, 0);
  uint8_t h1[MAX_HASH_SIZE], h2[MAX_HASH_SIZE];
  p1->calculatePacketHash(h1);
  p2->calculatePacketHash(h2);
  EXPECT_NE(memcmp(h1, h2, sizeof h1), 0);
  uint8_t plain[MAX_PACKET_PAYLOAD];
  ASSERT_EQ(mesh::Utils::MACThenDecrypt(secret, plain, &p1->payload[2], p1->payload_len - 2), 16);
  // Path length, the three hops, then 0xFF in the place of the extra type when there is no extra.
  const uint8_t head[5] = {3, 1, 2, 3, 0xFF};
  EXPECT_EQ(memcmp(plain, head, 5), 0);
  n.releasePacket(p1);
  n.releasePacket(p2);
}

// An emptied path still carries its hash size: sizes 1, 2 and 3 give 0x00, 0x40 and 0x80 with a
// hop count of zero.
TEST_F(MeshBuild, FloodSetsRouteHashSizeAndPriority) {
  struct Case {
    Packet* pkt;
    uint8_t hash_size;
    uint8_t priority;
    uint8_t path_len;
  } cases[] = {
      {n.createPathReturn(peer, secret, data, 1, 0, nullptr, 0), 1, 2, 0x00},
      {n.createAdvert(n.self_id, nullptr, 0), 2, 3, 0x40},
      {n.createDatagram(PKT_TEXT, peer, secret, data, 5), 3, 1, 0x80},
      {n.createAck(data, 4), 1, 1, 0x00},
  };
  for (Case& k : cases) {
    k.pkt->path_len = 0x02;   // stale path from the builder's caller: emptied
    n.sendFlood(k.pkt, 250, k.hash_size);
    EXPECT_EQ(last().pkt, k.pkt);
    EXPECT_EQ(last().priority, k.priority);
    EXPECT_EQ(last().at - (uint32_t)medium.now(), 250u);
    EXPECT_EQ(k.pkt->getRouteType(), ROUTE_FLOOD);
    EXPECT_EQ(k.pkt->path_len, k.path_len);
    // Holds because sending records the packet as seen.
    EXPECT_TRUE(n.tables().wasSeen(k.pkt));
  }

  uint16_t codes[2] = {0xBEEF, 0};
  Packet* s = n.createAdvert(n.self_id, data, 1);
  n.sendFlood(s, codes, 0, 1);
  EXPECT_EQ(s->getRouteType(), ROUTE_FLOOD_SCOPED);
  EXPECT_EQ(s->transport_codes[0], 0xBEEF);
  EXPECT_EQ(s->transport_codes[1], 0);
  EXPECT_EQ(last().priority, 3);
  // Scoped codes survive the wire.
  uint8_t raw[MAX_TRANS_UNIT];
  int len = s->writeTo(raw);
  EXPECT_EQ(raw[1], 0xEF);
  EXPECT_EQ(raw[2], 0xBE);
  // Header, two 2-byte codes, path length byte, and an advert with one byte of application data.
  EXPECT_EQ(len, 1 + 4 + 1 + 101);
}

TEST_F(MeshBuild, RefusedFloodGoesBackToThePoolAtOnce) {
  uint16_t codes[2] = {1, 0};
  struct Case {
    const char* what;
    // Sends return nothing, so a refusal shows only in the empty queue and the full pool.
    std::function<void()> send;
  } cases[] = {
      {"trace", [&] { n.sendFlood(n.createTrace(1, 2, 0)); }},
      {"hash size 0", [&] { n.sendFlood(n.createAck(data, 4), 0, 0); }},
      {"hash size 4", [&] { n.sendFlood(n.createAck(data, 4), 0, 4); }},
      {"scoped trace", [&] { n.sendFlood(n.createTrace(1, 2, 0), codes, 0); }},
      {"scoped hash size 4", [&] { n.sendFlood(n.createAck(data, 4), codes, 0, 4); }},
  };
  for (Case& k : cases) {
    SCOPED_TRACE(k.what);
    k.send();
    EXPECT_EQ(n.pool().getOutboundTotal(), 0);
    EXPECT_EQ(n.freeCount(), NodeKit::POOL_SIZE);
  }
}

TEST_F(MeshBuild, DirectAndZeroHopSends) {
  uint8_t hops[4] = {0x0A, 0x0B, 0x0C, 0x0D};
  Packet* tr = n.createTrace(7, 8, 0);
  n.sendDirect(tr, hops, 3);
  EXPECT_EQ(tr->getRouteType(), ROUTE_DIRECT);
  // A trace carries its hop list in the payload, 9 + 3 bytes. Its path starts empty because on
  // receipt path_len counts the SNR values, as TestMesh::onTraceRecv reads it.
  EXPECT_EQ(tr->payload_len, 12);
  EXPECT_EQ(tr->path_len, 0);
  EXPECT_EQ(memcmp(&tr->payload[9], hops, 3), 0);
  EXPECT_EQ(last().priority, 5);
  EXPECT_TRUE(n.tables().wasSeen(tr));

  Packet* pr = n.createPathReturn(peer, secret, hops, 1, 0, nullptr, 0);
  n.sendDirect(pr, hops, 0x42);   // two 2-byte hops
  EXPECT_EQ(pr->path_len, 0x42);
  EXPECT_EQ(memcmp(pr->path, hops, 3), 0);
  EXPECT_EQ(last().priority, 1);

  Packet* dg = n.createDatagram(PKT_TEXT, peer, secret, data, 5);
  n.sendDirect(dg, hops, 3, 40);
  EXPECT_EQ(last().priority, 0);
  EXPECT_EQ(last().at - (uint32_t)medium.now(), 40u);

  Packet* z = n.createAdvert(n.self_id, nullptr, 0);
  // A stale path that the send must clear: zero hop is a direct route with no hops left.
  z->path_len = 3;
  n.sendZeroHop(z);
  EXPECT_EQ(z->getRouteType(), ROUTE_DIRECT);
  EXPECT_EQ(z->path_len, 0);
  EXPECT_EQ(last().priority, 0);
  EXPECT_TRUE(n.tables().wasSeen(z));   // its echo from a repeating neighbour is ignored

  uint16_t codes[2] = {0x1111, 0x2222};
  Packet* zs = n.createControlData(data, 3);
  n.sendZeroHop(zs, codes, 10);
  EXPECT_EQ(zs->getRouteType(), ROUTE_DIRECT_SCOPED);
  EXPECT_EQ(zs->transport_codes[0], 0x1111);
  EXPECT_EQ(zs->transport_codes[1], 0x2222);
  EXPECT_EQ(last().priority, 0);
}

// For a trace the length argument is a plain byte count: 175 hops fill the payload, 176 would need
// 185 bytes. Read as an encoded path length, 176 (0xB0) would mean 48 three-byte hops, or 144
// bytes, and would fit.
TEST_F(MeshBuild, TraceWhoseHopListWouldOverflowThePayloadIsRefused) {
  uint8_t hops[MAX_PACKET_PAYLOAD];
  memset(hops, 0x5C, sizeof hops);
  n.sendDirect(n.createTrace(1, 1, 0), hops, MAX_PACKET_PAYLOAD - 9);   // exactly full
  EXPECT_EQ(n.pool().getOutboundTotal(), 1);
  n.sendDirect(n.createTrace(1, 2, 0), hops, MAX_PACKET_PAYLOAD - 8);
  EXPECT_EQ(n.pool().getOutboundTotal(), 1);
}

TEST_F(MeshBuild, BuildersReturnNullWhenThePoolIsEmpty) {
  Packet* held[NodeKit::POOL_SIZE];
  for (Packet*& p : held) p = n.obtainNewPacket();
  EXPECT_EQ(n.createAck(data, 4), nullptr);
  EXPECT_EQ(n.createAdvert(n.self_id, data, 4), nullptr);
  EXPECT_EQ(n.createPathReturn(peer, secret, data, 0, 0, nullptr, 0), nullptr);
  // Given back here because TearDown releases only queued packets.
  for (Packet* p : held) n.releasePacket(p);
}

// Comparing whole sets checks both that no other delay occurs and that each expected one turns up
// within 200 draws; the node's fixed seed makes the draws repeatable.
TEST_F(MeshBuild, RandomDelays) {
  std::set<uint32_t> cad;
  for (int i = 0; i < 200; i++) cad.insert(n.cadRetryDelay());
  EXPECT_EQ(cad, (std::set<uint32_t>{120, 240, 360}));

  Packet* p = n.createRawData(data, 50);
  // Truncated to whole milliseconds before it is multiplied: an airtime of 101 would give 52, and
  // a longest delay of 208.
  uint32_t t = medium.airtime(p->getRawLength()) * 52 / 100;
  std::set<uint32_t> flood;
  for (int i = 0; i < 200; i++) flood.insert(n.defaultRetransmitDelay(p));
  EXPECT_EQ(flood, (std::set<uint32_t>{0, t, 2 * t, 3 * t, 4 * t}));
  n.releasePacket(p);
}

}  // namespace

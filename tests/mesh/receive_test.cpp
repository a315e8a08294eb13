// Receive decisions of the routing layer, one packet at a time: which hook is
// called with what, whether the packet is forwarded, and with which verdict.
// Packets are built by a second node and handed over through their wire form.

#include <gtest/gtest.h>

#include "mesh_fixture.h"

using namespace mesh_test;
using mesh::Packet;

namespace {

const float SNR = 6.5f;   // on the wire as 26 quarter-dB

class MeshRecv : public ::testing::Test {
protected:
  Medium medium;
  int ids_[3] = {medium.addRadio(), medium.addRadio(), medium.addRadio()};
  TestMesh a{medium, 0, 11}, b{medium, 1, 22}, c{medium, 2, 33};
  uint8_t secret_ab[SHARED_SECRET_SIZE];

  void SetUp() override {
    mesh::LocalIdentity ids[3];
    makeDistinctIdentities(ids, 3, 1234);
    a.self_id = ids[0];
    b.self_id = ids[1];
    c.self_id = ids[2];
    a.self_id.calcSharedSecret(secret_ab, b.self_id);
  }
  void TearDown() override {
    for (TestMesh* n : {&a, &b, &c}) {
      n->pool().releaseQueued();
      EXPECT_EQ(n->freeCount(), NodeKit::POOL_SIZE);
    }
  }

  // Takes the packet node n queued last (by a send operation) off its queue.
  static Packet* takeSent(TestMesh& n) {
    Packet* p = n.pool().removeOutboundByIdx(n.pool().getOutboundTotal() - 1);
    n.pool().num_queued--;
    return p;
  }
  // The packet n queued last, heard by `to` at SNR; the sender's copy is released.
  static Packet* hear(TestMesh& to, TestMesh& from) {
    Packet* p = takeSent(from);
    Packet* q = overAir(to, p, SNR);
    from.releasePacket(p);
    return q;
  }
  // A packet of node n's pool with the given header fields and payload.
  static Packet* make(TestMesh& n, uint8_t route, uint8_t type, const uint8_t* payload, int len) {
    Packet* p = n.obtainNewPacket();
    p->header = (uint8_t)((type << PH_TYPE_SHIFT) | route);
    memcpy(p->payload, payload, (size_t)len);
    p->payload_len = (uint16_t)len;
    p->_snr = (int8_t)(SNR * 4);
    return p;
  }
  static void setPath(Packet* p, uint8_t sz, std::initializer_list<const mesh::Identity*> hops) {
    int i = 0;
    for (const mesh::Identity* h : hops) h->copyHashTo(&p->path[(i++) * sz], sz);
    p->setPathHashSizeAndCount(sz, (uint8_t)i);
  }
  const RecordingPool::Queued& lastQueued(TestMesh& n) { return n.pool().queued[n.pool().num_queued - 1]; }
  uint32_t delayOf(const RecordingPool::Queued& q) { return q.at - (uint32_t)medium.now(); }
};

// ------------------------------------------------------------ peer datagrams

TEST_F(MeshRecv, SecondCandidateKeyOpensFloodTextWhichIsThenNotForwarded) {
  uint8_t wrong[SHARED_SECRET_SIZE];
  memset(wrong, 0x5A, sizeof wrong);
  uint8_t decoy[PUB_KEY_SIZE];
  memset(decoy, 0x77, sizeof decoy);
  decoy[0] = a.self_id.pub_key[0];   // same 1-byte hash as the sender
  b.addPeer(decoy, wrong);
  b.addPeer(a.self_id);
  b.repeat = true;

  const uint8_t text[] = "hello over the mesh";
  a.sendFlood(a.createDatagram(PKT_TEXT, b.self_id, secret_ab, text, sizeof text));
  EXPECT_EQ(b.handle(hear(b, a)), ACTION_RELEASE);   // consumed here: marked, not forwarded

  EXPECT_EQ(b.peer_data.count, 1);
  EXPECT_EQ(b.peer_data.sender_idx, 1);
  EXPECT_EQ(b.peer_data.type, PKT_TEXT);
  EXPECT_EQ(b.peer_data.len, 32u);   // padded to whole blocks
  EXPECT_EQ(memcmp(b.peer_data.data, text, sizeof text), 0);
}

TEST_F(MeshRecv, DatagramForAnotherNodeOrUnopenedFloodsOnWithoutHooks) {
  b.addPeer(a.self_id);
  b.repeat = true;
  uint8_t secret_ac[SHARED_SECRET_SIZE];
  a.self_id.calcSharedSecret(secret_ac, c.self_id);
  const uint8_t data[] = {1, 2, 3, 4, 5};

  a.sendFlood(a.createDatagram(PKT_REQUEST, c.self_id, secret_ac, data, sizeof data));
  mesh::DispatcherAction v = b.handle(hear(b, a));
  EXPECT_EQ(verdictPriority(v), 1);   // first hop
  const RecordingPool::Queued& q = lastQueued(b);
  EXPECT_EQ(q.pkt->getPathHashCount(), 1);
  EXPECT_EQ(q.pkt->path[0], b.self_id.pub_key[0]);

  // Addressed to b but sealed with a key b does not hold for that sender.
  a.sendFlood(a.createDatagram(PKT_TEXT, b.self_id, secret_ac, data, sizeof data));
  EXPECT_NE(b.handle(hear(b, a)), ACTION_RELEASE);
  EXPECT_FALSE(lastQueued(b).pkt->isMarkedDoNotRetransmit());
  EXPECT_EQ(b.peer_data.count, 0);
}

TEST_F(MeshRecv, SameFloodHeardTwiceIsHandledOnce) {
  b.addPeer(a.self_id);
  b.repeat = true;
  const uint8_t data[] = "twice";
  a.sendFlood(a.createDatagram(PKT_TEXT, b.self_id, secret_ab, data, sizeof data));
  Packet* p = takeSent(a);
  Packet* first = overAir(b, p);
  Packet* second = overAir(b, p);
  second->path[0] = 0x42;   // another route, same packet
  second->setPathHashCount(1);
  a.releasePacket(p);

  b.handle(first);
  EXPECT_EQ(b.handle(second), ACTION_RELEASE);
  EXPECT_EQ(b.peer_data.count, 1);
}

TEST_F(MeshRecv, ShortPeerDatagramIsReleasedUnrecorded) {
  b.repeat = true;
  uint8_t payload[4] = {b.self_id.pub_key[0], a.self_id.pub_key[0], 0, 0};
  Packet* p = make(b, ROUTE_FLOOD, PKT_TEXT, payload, 4);
  EXPECT_EQ(b.onRecvPacket(p), ACTION_RELEASE);
  EXPECT_FALSE(b.tables().wasSeen(p));
  b.releasePacket(p);
}

TEST_F(MeshRecv, AnonymousDatagramIsOpenedWithTheSendersKeyInTheClear) {
  uint8_t secret[SHARED_SECRET_SIZE];
  a.self_id.calcSharedSecret(secret, b.self_id);
  const uint8_t data[] = "login please";
  Packet* p = a.createAnonDatagram(PKT_ANON_REQUEST, a.self_id, b.self_id, secret, data, sizeof data);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->payload_len, 1 + 32 + 2 + 16);
  a.sendFlood(p);
  b.repeat = true;
  EXPECT_EQ(b.handle(hear(b, a)), ACTION_RELEASE);   // consumed: not forwarded
  EXPECT_EQ(b.anon.count, 1);
  EXPECT_EQ(memcmp(b.anon.sender, a.self_id.pub_key, PUB_KEY_SIZE), 0);
  EXPECT_EQ(memcmp(b.anon.data, data, sizeof data), 0);

  // The same request heard by c (not its destination) floods on unread.
  a.sendFlood(a.createAnonDatagram(PKT_ANON_REQUEST, a.self_id, b.self_id, secret, data, sizeof data));
  c.repeat = true;
  EXPECT_NE(c.handle(hear(c, a)), ACTION_RELEASE);
  EXPECT_EQ(c.anon.count, 0);
}

// ------------------------------------------------------------ group datagrams

TEST_F(MeshRecv, GroupDatagramTriesAtMostFourChannelsAndAlwaysFloodsOn) {
  mesh::GroupChannel right;
  right.hash[0] = 0x33;
  memset(right.secret, 0xC4, sizeof right.secret);
  char text[] = "to the group";

  struct Case {
    int wrong_before;   // channels with the same hash but another secret, listed first
    bool opened;
  } cases[] = {{0, true}, {3, true}, {4, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.wrong_before);
    b.num_channels = 0;
    b.group.count = 0;
    b.repeat = true;
    for (int i = 0; i < k.wrong_before; i++) {
      mesh::GroupChannel& w = b.channels[b.num_channels++];
      w.hash[0] = right.hash[0];
      memset(w.secret, 0x10 + i, sizeof w.secret);
    }
    b.channels[b.num_channels++] = right;

    text[0] = (char)('A' + k.wrong_before);   // a new packet each time
    a.sendFlood(a.createGroupDatagram(PKT_GROUP_TEXT, right, (const uint8_t*)text, sizeof text));
    EXPECT_NE(b.handle(hear(b, a)), ACTION_RELEASE);   // read or not, it floods on
    EXPECT_EQ(b.group.count, k.opened ? 1 : 0);
    if (k.opened) {
      EXPECT_EQ(b.group.type, PKT_GROUP_TEXT);
      EXPECT_EQ(memcmp(b.group.data, text, sizeof text), 0);
    }
    b.pool().releaseQueued();
  }
}

// ------------------------------------------------------------ adverts

TEST_F(MeshRecv, AdvertIsVerifiedOverAtMost32AppDataBytes) {
  uint8_t app[40];
  for (int i = 0; i < 40; i++) app[i] = (uint8_t)(0xA0 + i);
  a.rtc().setCurrentTime(1712345678);
  Packet* p = a.createAdvert(a.self_id, app, 32);
  ASSERT_NE(p, nullptr);
  // Eight more app-data bytes on the air are not covered by the signature.
  memcpy(&p->payload[132], &app[32], 8);
  p->payload_len = 140;
  a.sendFlood(p);

  b.repeat = true;
  EXPECT_NE(b.handle(hear(b, a)), ACTION_RELEASE);
  ASSERT_EQ(b.advert.count, 1);
  EXPECT_EQ(b.advert.timestamp, 1712345678u);
  EXPECT_EQ(b.advert.app_data_len, 32u);
  EXPECT_EQ(memcmp(b.advert.app_data, app, 32), 0);
  EXPECT_EQ(memcmp(b.advert.pub_key, a.self_id.pub_key, PUB_KEY_SIZE), 0);
}

TEST_F(MeshRecv, BadAdvertSignatureIsDroppedButRecorded) {
  const uint8_t app[] = {1, 2, 3};
  a.sendFlood(a.createAdvert(a.self_id, app, sizeof app));
  Packet* p = hear(b, a);
  p->payload[40] ^= 0x01;   // inside the signature
  b.repeat = true;
  EXPECT_EQ(b.onRecvPacket(p), ACTION_RELEASE);
  EXPECT_EQ(b.advert.count, 0);
  EXPECT_TRUE(b.tables().wasSeen(p));
  b.releasePacket(p);
}

TEST_F(MeshRecv, OwnAdvertHeardBackIsIgnoredAndNotRecorded) {
  a.sendFlood(a.createAdvert(a.self_id, nullptr, 0));
  Packet* p = takeSent(a);
  a.tables().clear(p);   // as if the send record had long been overwritten
  a.repeat = true;
  EXPECT_EQ(a.onRecvPacket(p), ACTION_RELEASE);
  EXPECT_EQ(a.advert.count, 0);
  EXPECT_FALSE(a.tables().wasSeen(p));
  a.releasePacket(p);
}

TEST_F(MeshRecv, TruncatedAdvertIsReleased) {
  uint8_t payload[99] = {};
  Packet* p = make(b, ROUTE_FLOOD, PKT_ADVERT, payload, sizeof payload);
  b.repeat = true;
  EXPECT_EQ(b.onRecvPacket(p), ACTION_RELEASE);
  EXPECT_FALSE(b.tables().wasSeen(p));
  b.releasePacket(p);
}

// ------------------------------------------------------------ flood forwarding

TEST_F(MeshRecv, FloodPathLimitsStopForwardingExactlyAtTheLastEntry) {
  struct Case {
    uint8_t size, count;
    bool forwarded;
  } cases[] = {{1, 62, true}, {1, 63, false}, {2, 31, true}, {2, 32, false},
               {3, 20, true}, {3, 21, false}, {1, 0, true},   {3, 0, true}};
  b.repeat = true;
  uint8_t payload[20];
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "size " << (int)k.size << " count " << (int)k.count);
    payload[0] = (uint8_t)(k.size * 64 + k.count);   // a distinct, unreadable group datagram each time
    memset(&payload[1], 0xEE, sizeof payload - 1);
    Packet* p = make(b, ROUTE_FLOOD, PKT_GROUP_DATA, payload, sizeof payload);
    p->setPathHashSizeAndCount(k.size, k.count);
    memset(p->path, 0x11, p->getPathByteLen());
    mesh::DispatcherAction v = b.handle(p);
    if (!k.forwarded) {
      EXPECT_EQ(v, ACTION_RELEASE);
      continue;
    }
    ASSERT_NE(v, ACTION_RELEASE);
    EXPECT_EQ(verdictPriority(v), k.count + 1);
    const Packet* f = lastQueued(b).pkt;
    EXPECT_EQ(f->getPathHashCount(), k.count + 1);
    EXPECT_EQ(f->getPathHashSize(), k.size);
    EXPECT_EQ(memcmp(&f->path[k.count * k.size], b.self_id.pub_key, k.size), 0);
    b.pool().releaseQueued();
  }
}

TEST_F(MeshRecv, NonRepeaterAndFloodFilterForwardNothing) {
  uint8_t payload[20];
  memset(payload, 0x21, sizeof payload);
  Packet* p = make(b, ROUTE_FLOOD, PKT_GROUP_TEXT, payload, sizeof payload);
  EXPECT_EQ(b.handle(p), ACTION_RELEASE);

  payload[0] = 0x22;
  b.repeat = true;
  b.filter_floods = true;
  p = make(b, ROUTE_FLOOD_SCOPED, PKT_GROUP_TEXT, payload, sizeof payload);
  EXPECT_EQ(b.handle(p), ACTION_RELEASE);
  EXPECT_EQ(b.channel_searches, 1);   // the filtered one never reached the channel search
}

TEST_F(MeshRecv, ScopedFloodKeepsItsRouteTypeAndCodes) {
  uint8_t payload[20];
  memset(payload, 0x31, sizeof payload);
  Packet* p = make(b, ROUTE_FLOOD_SCOPED, PKT_GROUP_TEXT, payload, sizeof payload);
  p->transport_codes[0] = 0x1234;
  p->transport_codes[1] = 0;
  b.repeat = true;
  ASSERT_NE(b.handle(p), ACTION_RELEASE);
  EXPECT_EQ(p->getRouteType(), ROUTE_FLOOD_SCOPED);
  EXPECT_EQ(p->transport_codes[0], 0x1234);
}

// ------------------------------------------------------------ direct packets

TEST_F(MeshRecv, DirectPacketIsForwardedOnlyByItsNextHop) {
  const uint8_t data[] = "direct";
  uint8_t secret_ac[SHARED_SECRET_SIZE];
  a.self_id.calcSharedSecret(secret_ac, c.self_id);   // to some node beyond c
  b.repeat = c.repeat = true;
  b.direct_delay = 40;

  uint8_t path[2];
  b.self_id.copyHashTo(&path[0]);
  c.self_id.copyHashTo(&path[1]);
  a.sendDirect(a.createDatagram(PKT_TEXT, c.self_id, secret_ac, data, sizeof data), path, 2);
  Packet* sent = takeSent(a);

  // c is listed, but not first: it lets the packet go and does not record it.
  Packet* at_c = overAir(c, sent);
  EXPECT_EQ(c.handle(at_c), ACTION_RELEASE);
  Packet* probe = overAir(c, sent);
  EXPECT_FALSE(c.tables().wasSeen(probe));
  c.releasePacket(probe);

  mesh::DispatcherAction v = b.handle(overAir(b, sent));
  EXPECT_EQ(verdictPriority(v), 0);
  EXPECT_EQ(verdictDelay(v), 40u);
  const Packet* f = lastQueued(b).pkt;
  EXPECT_EQ(f->getPathHashCount(), 1);
  EXPECT_EQ(f->path[0], c.self_id.pub_key[0]);
  a.releasePacket(sent);

  // b's copy lists c first: because c did not record the earlier sighting, it
  // now forwards the packet with an empty path.
  Packet* fwd = takeSent(b);
  EXPECT_EQ(verdictPriority(c.handle(overAir(c, fwd))), 0);
  b.releasePacket(fwd);
  EXPECT_EQ(lastQueued(c).pkt->getPathHashCount(), 0);
}

TEST_F(MeshRecv, DirectPacketOnPathOfANonRepeaterIsReleased) {
  uint8_t payload[10] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  Packet* p = make(b, ROUTE_DIRECT, PKT_RESPONSE, payload, sizeof payload);
  setPath(p, 1, {&b.self_id, &c.self_id});
  EXPECT_EQ(b.handle(p), ACTION_RELEASE);
}

TEST_F(MeshRecv, DirectAckPassingByReachesOnAckRecv) {
  const uint8_t ack[4] = {0x78, 0x56, 0x34, 0x12};
  Packet* p = make(b, ROUTE_DIRECT, PKT_ACK, ack, 4);
  setPath(p, 1, {&c.self_id});   // b is not on the path at all
  EXPECT_EQ(b.handle(p), ACTION_RELEASE);
  ASSERT_EQ(b.num_acks, 1);
  EXPECT_EQ(b.acks[0], 0x12345678u);
}

TEST_F(MeshRecv, DirectAckRelayTimingsWithExtraCopies) {
  const uint8_t ack[4] = {1, 2, 3, 4};
  struct Case {
    uint8_t extra;
    uint32_t direct_delay;
    // (multipart remaining count or -1 for the plain ack, delay)
    std::vector<std::pair<int, uint32_t>> expect;
  } cases[] = {
      {0, 0, {{-1, 0}}},
      {2, 0, {{2, 300}, {1, 600}, {-1, 600}}},
      {1, 50, {{1, 350}, {-1, 350}}},
  };
  b.repeat = true;
  uint8_t n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE((int)k.extra);
    b.extra_acks = k.extra;
    b.direct_delay = k.direct_delay;
    uint8_t distinct[4] = {ack[0], ack[1], ack[2], (uint8_t)(ack[3] + n++)};
    Packet* p = make(b, ROUTE_DIRECT, PKT_ACK, distinct, 4);
    setPath(p, 2, {&b.self_id, &c.self_id});
    EXPECT_EQ(b.handle(p), ACTION_RELEASE);   // the received one is never re-queued
    ASSERT_EQ(b.pool().num_queued, (int)k.expect.size());
    for (size_t i = 0; i < k.expect.size(); i++) {
      const RecordingPool::Queued& q = b.pool().queued[i];
      EXPECT_EQ(q.priority, 0);
      EXPECT_EQ(delayOf(q), k.expect[i].second);
      EXPECT_EQ(q.pkt->getRouteType(), ROUTE_DIRECT);
      EXPECT_EQ(q.pkt->path_len, 0x41);   // 1 two-byte hop left: c
      EXPECT_EQ(memcmp(q.pkt->path, c.self_id.pub_key, 2), 0);
      if (k.expect[i].first < 0) {
        EXPECT_EQ(q.pkt->getPayloadType(), PKT_ACK);
        EXPECT_EQ(memcmp(q.pkt->payload, distinct, 4), 0);
      } else {
        EXPECT_EQ(q.pkt->getPayloadType(), PKT_MULTIPART);
        EXPECT_EQ(q.pkt->payload[0], (k.expect[i].first << 4) | PKT_ACK);
        EXPECT_EQ(memcmp(&q.pkt->payload[1], distinct, 4), 0);
      }
    }
    b.pool().releaseQueued();
  }
}

TEST_F(MeshRecv, AckConsumedHereIsNotRelayed) {
  const uint8_t ack[4] = {5, 6, 7, 8};
  b.repeat = true;
  b.mark_acks = true;
  Packet* p = make(b, ROUTE_DIRECT, PKT_ACK, ack, 4);
  setPath(p, 1, {&b.self_id, &c.self_id});
  EXPECT_EQ(b.handle(p), ACTION_RELEASE);
  EXPECT_EQ(b.num_acks, 1);
  EXPECT_EQ(b.pool().num_queued, 0);
}

TEST_F(MeshRecv, DirectMultipartAckIsUnwrappedForTheNextHop) {
  uint8_t payload[5] = {(1 << 4) | PKT_ACK, 0xAA, 0xBB, 0xCC, 0xDD};
  b.repeat = true;
  Packet* p = make(b, ROUTE_DIRECT, PKT_MULTIPART, payload, 5);
  setPath(p, 1, {&b.self_id, &c.self_id});
  EXPECT_EQ(b.handle(p), ACTION_RELEASE);
  ASSERT_EQ(b.pool().num_queued, 1);
  const RecordingPool::Queued& q = b.pool().queued[0];
  EXPECT_EQ(delayOf(q), 600u);   // (remaining + 1) x 300
  EXPECT_EQ(q.pkt->getPayloadType(), PKT_ACK);
  EXPECT_EQ(q.pkt->payload_len, 4);
  EXPECT_EQ(memcmp(q.pkt->payload, &payload[1], 4), 0);
  EXPECT_EQ(q.pkt->getPathHashCount(), 1);
  EXPECT_EQ(q.pkt->path[0], c.self_id.pub_key[0]);
}

TEST_F(MeshRecv, MultipartAckAtTheEndIsReportedOnceForAllCopies) {
  b.repeat = true;
  for (uint8_t remaining : {2, 1}) {
    uint8_t payload[5] = {(uint8_t)((remaining << 4) | PKT_ACK), 0x01, 0x02, 0x03, 0x04};
    Packet* p = make(b, ROUTE_DIRECT, PKT_MULTIPART, payload, 5);
    EXPECT_EQ(b.handle(p), ACTION_RELEASE);
  }
  ASSERT_EQ(b.num_acks, 1);
  EXPECT_EQ(b.acks[0], 0x04030201u);
  // The plain acknowledgement that follows is its own packet.
  const uint8_t plain[4] = {0x01, 0x02, 0x03, 0x04};
  EXPECT_EQ(b.handle(make(b, ROUTE_DIRECT, PKT_ACK, plain, 4)), ACTION_RELEASE);
  EXPECT_EQ(b.handle(make(b, ROUTE_DIRECT, PKT_ACK, plain, 4)), ACTION_RELEASE);
  EXPECT_EQ(b.num_acks, 2);
}

TEST_F(MeshRecv, FloodAckIsReportedAndFloodsOn) {
  const uint8_t ack[4] = {9, 8, 7, 6};
  b.repeat = true;
  EXPECT_NE(b.handle(make(b, ROUTE_FLOOD, PKT_ACK, ack, 4)), ACTION_RELEASE);
  EXPECT_EQ(b.num_acks, 1);
  b.mark_acks = true;
  const uint8_t ack2[4] = {9, 8, 7, 5};
  EXPECT_EQ(b.handle(make(b, ROUTE_FLOOD, PKT_ACK, ack2, 4)), ACTION_RELEASE);   // consumed
  EXPECT_EQ(b.handle(make(b, ROUTE_FLOOD, PKT_ACK, ack, 3)), ACTION_RELEASE);    // too short
  EXPECT_EQ(b.num_acks, 2);
}

// ------------------------------------------------------------ path returns

TEST_F(MeshRecv, FloodedPathReturnIsAnsweredDirectAlongTheReturnedPath) {
  b.addPeer(a.self_id);
  b.repeat = true;
  uint8_t returned[2] = {0x61, 0x62};   // how b reaches a: two 1-byte hops
  const uint8_t extra[4] = {0xD1, 0xD2, 0xD3, 0xD4};
  Packet* p = a.createPathReturn(b.self_id, secret_ab, returned, 2, PKT_ACK, extra, 4);
  ASSERT_NE(p, nullptr);
  a.sendFlood(p);
  Packet* q = hear(b, a);
  q->path[0] = 0x71;   // the flood came over two repeaters
  q->path[1] = 0x72;
  q->setPathHashCount(2);

  EXPECT_EQ(b.handle(q), ACTION_RELEASE);   // consumed here
  ASSERT_EQ(b.path_recv.count, 1);
  EXPECT_EQ(b.path_recv.sender_idx, 0);
  EXPECT_EQ(b.path_recv.path_len, 2);
  EXPECT_EQ(memcmp(b.path_recv.path, returned, 2), 0);
  EXPECT_EQ(b.path_recv.extra_type, PKT_ACK);
  EXPECT_EQ(b.path_recv.extra_len, 16 - 4);   // the rest of the block, padding included
  EXPECT_EQ(memcmp(b.path_recv.extra, extra, 4), 0);

  // The answer: a path return to a, direct along the returned path, carrying
  // the route the flood took (0x71 0x72), with no extra.
  ASSERT_EQ(b.pool().num_queued, 1);
  const RecordingPool::Queued& r = b.pool().queued[0];
  EXPECT_EQ(r.priority, 1);
  EXPECT_EQ(delayOf(r), 500u);
  EXPECT_EQ(r.pkt->getRouteType(), ROUTE_DIRECT);
  EXPECT_EQ(r.pkt->getPayloadType(), PKT_PATH);
  EXPECT_EQ(r.pkt->path_len, 2);
  EXPECT_EQ(memcmp(r.pkt->path, returned, 2), 0);
  EXPECT_EQ(r.pkt->payload[0], a.self_id.pub_key[0]);
  EXPECT_EQ(r.pkt->payload[1], b.self_id.pub_key[0]);
  uint8_t plain[MAX_PACKET_PAYLOAD];
  ASSERT_EQ(mesh::Utils::MACThenDecrypt(secret_ab, plain, &r.pkt->payload[2], r.pkt->payload_len - 2), 16);
  const uint8_t record[4] = {0x02, 0x71, 0x72, 0xFF};
  EXPECT_EQ(memcmp(plain, record, 4), 0);
}

TEST_F(MeshRecv, PathReturnIsNotAnsweredWhenRefusedOrArrivedDirect) {
  b.addPeer(a.self_id);
  uint8_t returned[1] = {0x61};
  b.accept_path = false;
  a.sendFlood(a.createPathReturn(b.self_id, secret_ab, returned, 1, 0, nullptr, 0));
  EXPECT_EQ(b.handle(hear(b, a)), ACTION_RELEASE);
  EXPECT_EQ(b.path_recv.count, 1);
  EXPECT_EQ(b.pool().num_queued, 0);

  b.accept_path = true;
  a.sendZeroHop(a.createPathReturn(b.self_id, secret_ab, returned, 1, 0, nullptr, 0));
  EXPECT_EQ(b.handle(hear(b, a)), ACTION_RELEASE);
  EXPECT_EQ(b.path_recv.count, 2);
  EXPECT_FALSE(b.path_recv.was_flood);
  EXPECT_EQ(b.pool().num_queued, 0);
}

TEST_F(MeshRecv, UnreadableReturnedPathIsFloodedOnLikeAnUnopenedDatagram) {
  b.addPeer(a.self_id);
  b.repeat = true;
  struct Case {
    const char* what;
    uint8_t record[8];
    int len;
  } cases[] = {
      {"size code 3", {0xC1, 0x10, 0x20, 0x30, 0x40, 0xFF, 1, 2}, 8},
      {"66 path bytes", {0x61, 0x10, 0x20, 0x30, 0x40, 0xFF, 1, 2}, 8},
      // 63 one-byte hops claimed, only 16 decrypted bytes: the extra-type byte is missing
      {"path past the data", {0x3F, 0x10, 0x20, 0x30, 0x40, 0xFF, 1, 2}, 8},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    uint8_t payload[MAX_PACKET_PAYLOAD];
    payload[0] = b.self_id.pub_key[0];
    payload[1] = a.self_id.pub_key[0];
    int sealed = mesh::Utils::encryptThenMAC(secret_ab, &payload[2], k.record, k.len);
    Packet* p = make(b, ROUTE_FLOOD, PKT_PATH, payload, 2 + sealed);
    mesh::DispatcherAction v = b.handle(p);
    ASSERT_NE(v, ACTION_RELEASE);
    EXPECT_FALSE(lastQueued(b).pkt->isMarkedDoNotRetransmit());
    EXPECT_EQ(b.path_recv.count, 0);
    b.pool().releaseQueued();
  }
}

// ------------------------------------------------------------ traces

TEST_F(MeshRecv, TraceCollectsOneSnrPerHopAndEndsAfterTheLastListedHop) {
  b.repeat = c.repeat = true;
  c.direct_delay = 25;
  uint8_t hops[2] = {b.self_id.pub_key[0], c.self_id.pub_key[0]};
  Packet* t = a.createTrace(0x11223344, 0x55667788, 0);
  a.sendDirect(t, hops, 2);

  Packet* at_b = hear(b, a);
  EXPECT_EQ(verdictPriority(b.handle(at_b)), 5);
  EXPECT_EQ(at_b->path_len, 1);
  EXPECT_EQ((int8_t)at_b->path[0], (int8_t)(SNR * 4));

  Packet* at_c = hear(c, b);
  mesh::DispatcherAction v = c.handle(at_c);
  EXPECT_EQ(verdictPriority(v), 5);
  EXPECT_EQ(verdictDelay(v), 25u);
  EXPECT_EQ(at_c->path_len, 2);

  Packet* at_a = hear(a, c);
  EXPECT_EQ(a.handle(at_a), ACTION_RELEASE);
  ASSERT_EQ(a.trace.count, 1);
  EXPECT_EQ(a.trace.tag, 0x11223344u);
  EXPECT_EQ(a.trace.auth_code, 0x55667788u);
  EXPECT_EQ(a.trace.num_snrs, 2);
  EXPECT_EQ(a.trace.len, 2);
  EXPECT_EQ(memcmp(a.trace.hashes, hops, 2), 0);
  EXPECT_EQ(b.trace.count + c.trace.count, 0);
}

TEST_F(MeshRecv, MalformedTracesAreReleasedWithoutHook) {
  b.repeat = true;
  uint8_t payload[16] = {1, 0, 0, 0, 2, 0, 0, 0, /*flags: 2-byte entries*/ 1};
  b.self_id.copyHashTo(&payload[9], 2);
  payload[11] = b.self_id.pub_key[0];   // a cut-off third entry

  struct Case {
    const char* what;
    int payload_len;
    uint16_t path_len;
  } cases[] = {
      {"64 readings", 11, 64},
      {"no hop list header", 8, 0},
      {"entry cut off by the payload end", 12, 1},
      {"63 readings, more hops to go", 12 + 120, 63},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    uint8_t big[MAX_PACKET_PAYLOAD] = {};
    memcpy(big, payload, sizeof payload);
    if (k.path_len == 63) {
      big[8] = 0;   // 1-byte entries; this node's hash at position 63
      big[9 + 63] = b.self_id.pub_key[0];
    }
    Packet* p = make(b, ROUTE_DIRECT, PKT_TRACE, big, k.payload_len);
    p->path_len = k.path_len;
    EXPECT_EQ(b.handle(p), ACTION_RELEASE);
  }
  EXPECT_EQ(b.trace.count, 0);

  // The same 2-byte entry in full is taken.
  Packet* ok = make(b, ROUTE_DIRECT, PKT_TRACE, payload, 11);
  EXPECT_EQ(verdictPriority(b.handle(ok)), 5);
}

// ------------------------------------------------------------ control and raw

TEST_F(MeshRecv, ZeroHopControlAndDirectRawData) {
  const uint8_t ctl[3] = {0x81, 1, 2};
  b.repeat = true;
  EXPECT_EQ(b.handle(make(b, ROUTE_DIRECT, PKT_CONTROL, ctl, 3)), ACTION_RELEASE);
  Packet* relayed = make(b, ROUTE_DIRECT, PKT_CONTROL, ctl, 3);
  setPath(relayed, 1, {&b.self_id});
  EXPECT_EQ(b.handle(relayed), ACTION_RELEASE);   // zero-hop control never travels
  EXPECT_EQ(b.controls, 1);

  const uint8_t raw[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(b.handle(make(b, ROUTE_DIRECT, PKT_RAW, raw, 5)), ACTION_RELEASE);
  EXPECT_EQ(b.handle(make(b, ROUTE_DIRECT, PKT_RAW, raw, 5)), ACTION_RELEASE);
  EXPECT_EQ(b.handle(make(b, ROUTE_FLOOD, PKT_RAW, raw, 4)), ACTION_RELEASE);
  EXPECT_EQ(b.raws, 1);

  for (uint8_t unused : {12, 13, 14}) {
    EXPECT_EQ(b.handle(make(b, ROUTE_FLOOD, unused, raw, 5)), ACTION_RELEASE);
  }
}

// ------------------------------------------------------------ drop reasons

// The reason a debug log gives for each packet the node lets go, as the
// dispatcher hands it over: the first reason the router noted.
TEST_F(MeshRecv, EveryDropNamesItsReason) {
  // Each case its own text: the same plaintext gives the same packet, which would be "seen".
  const uint8_t text1[] = "no contact", text2[] = "bad MAC", text3[] = "opened", text4[] = "for c";
  uint8_t wrong[SHARED_SECRET_SIZE];
  memset(wrong, 0x5A, sizeof wrong);
  uint8_t decoy[PUB_KEY_SIZE];
  memset(decoy, 0x77, sizeof decoy);
  decoy[0] = a.self_id.pub_key[0];   // same 1-byte hash as the sender, another key

  // Addressed to b, whose contacts hold nobody with the sender's hash.
  a.sendFlood(a.createDatagram(PKT_TEXT, b.self_id, secret_ab, text1, sizeof text1));
  b.processRecvPacket(hear(b, a));
  EXPECT_STREQ(b.last_drop, "no contact");

  // A contact with the sender's hash, but its key does not open the MAC.
  b.addPeer(decoy, wrong);
  a.sendFlood(a.createDatagram(PKT_TEXT, b.self_id, secret_ab, text2, sizeof text2));
  b.processRecvPacket(hear(b, a));
  EXPECT_STREQ(b.last_drop, "bad MAC");

  // Heard twice: the second copy is known.
  b.addPeer(a.self_id);
  a.sendFlood(a.createDatagram(PKT_TEXT, b.self_id, secret_ab, text3, sizeof text3));
  Packet* p = takeSent(a);
  b.processRecvPacket(overAir(b, p));
  EXPECT_STREQ(b.last_drop, "for this node");
  b.processRecvPacket(overAir(b, p));
  EXPECT_STREQ(b.last_drop, "seen");
  a.releasePacket(p);

  // Direct, with c first on its path.
  uint8_t payload[10] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  p = make(b, ROUTE_DIRECT, PKT_RESPONSE, payload, sizeof payload);
  setPath(p, 1, {&c.self_id, &b.self_id});
  b.processRecvPacket(p);
  EXPECT_STREQ(b.last_drop, "not the next hop");

  // A flood for others at a node that does not repeat.
  uint8_t secret_ac[SHARED_SECRET_SIZE];
  a.self_id.calcSharedSecret(secret_ac, c.self_id);
  a.sendFlood(a.createDatagram(PKT_REQUEST, c.self_id, secret_ac, text4, sizeof text4));
  b.processRecvPacket(hear(b, a));
  EXPECT_STREQ(b.last_drop, "not forwarding");

  // An advert whose signature does not hold.
  a.sendFlood(a.createAdvert(a.self_id, nullptr, 0));
  p = hear(b, a);
  p->payload[40] ^= 0x01;
  b.processRecvPacket(p);
  EXPECT_STREQ(b.last_drop, "bad signature");

  // Too short to be a datagram.
  uint8_t tiny[4] = {b.self_id.pub_key[0], a.self_id.pub_key[0], 0, 0};
  b.processRecvPacket(make(b, ROUTE_FLOOD, PKT_TEXT, tiny, sizeof tiny));
  EXPECT_STREQ(b.last_drop, "too short");
  EXPECT_EQ(b.drops, 8);
}

}  // namespace

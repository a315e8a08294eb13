// Multi-node runs on the in-memory medium: floods across a line, duplicates,
// direct routes hop by hop, path returns, traces, and the medium's own rules
// (airtime, half duplex, collisions). Every run ends with each node quiet and
// its pool whole again.
//
// Line used below (1-byte hashes h0..h4, SNR per link in dB):
//
//   n0 --5-- n1 --6-- n2 --7-- n3 --8-- n4

#include <gtest/gtest.h>

#include <memory>

#include "mesh_fixture.h"

using namespace mesh_test;
using mesh::Packet;

namespace {

class Scenario : public ::testing::Test {
protected:
  Medium medium;
  std::vector<std::unique_ptr<TestMesh>> nodes;
  mesh::LocalIdentity ids[8];

  void build(int n, bool repeat = true) {
    makeDistinctIdentities(ids, n, 4242);
    for (int i = 0; i < n; i++) {
      int r = medium.addRadio();
      nodes.emplace_back(new TestMesh(medium, r, 100 + i));
      nodes[i]->self_id = ids[i];
      nodes[i]->repeat = repeat;
      medium.attach(r, *nodes[i]);
    }
  }
  void line(int n) {
    build(n);
    for (int i = 0; i + 1 < n; i++) medium.connect(i, i + 1, 5.0f + i);
  }
  TestMesh& node(int i) { return *nodes[i]; }
  bool allQuiet() {
    for (auto& n : nodes) {
      if (!n->quiet()) return false;
    }
    return true;
  }
  // Runs until nothing is queued or on the air (or the deadline), then checks the pools.
  void settle(uint32_t max_ms = 20000) {
    ASSERT_TRUE(medium.runUntil([&] { return allQuiet(); }, max_ms));
    for (size_t i = 0; i < nodes.size(); i++) {
      EXPECT_EQ(nodes[i]->freeCount(), NodeKit::POOL_SIZE) << "node " << i;
    }
  }
  void TearDown() override {
    for (size_t i = 0; i < nodes.size(); i++) {
      EXPECT_EQ(nodes[i]->freeCount() + nodes[i]->pool().getOutboundTotal(), NodeKit::POOL_SIZE);
    }
  }
  // Frames on the air with this route type and payload type, by sender.
  int sentOfType(int from, uint8_t route, uint8_t type) {
    int n = 0;
    for (const Medium::Transmission& t : medium.transmissions()) {
      if (t.from == from && (t.bytes[0] & 3) == route && ((t.bytes[0] >> 2) & 0x0F) == type) n++;
    }
    return n;
  }
};

class FloodLine : public Scenario, public ::testing::WithParamInterface<int> {};

TEST_P(FloodLine, AdvertCrossesFiveRepeatersEachAppendingItsHash) {
  const uint8_t hash_size = (uint8_t)GetParam();
  line(5);
  const uint8_t app[] = "n0";
  node(0).sendFlood(node(0).createAdvert(node(0).self_id, app, 2), 0, hash_size);
  settle();

  for (int i = 1; i < 5; i++) {
    SCOPED_TRACE(i);
    ASSERT_EQ(node(i).advert.count, 1);   // also heard back from the next node: handled once
    EXPECT_EQ(node(i).advert.path_len, ((hash_size - 1) << 6) | (i - 1));
    for (int h = 1; h < i; h++) {
      EXPECT_EQ(memcmp(&node(i).advert.path[(h - 1) * hash_size], ids[h].pub_key, hash_size), 0);
    }
  }
  EXPECT_EQ(node(0).advert.count, 0);   // its own advert, heard back from n1
  for (int i = 0; i < 5; i++) EXPECT_EQ(medium.countSent(i), 1) << "node " << i;
}

INSTANTIATE_TEST_SUITE_P(HashSizes, FloodLine, ::testing::Values(1, 2, 3));

TEST_F(Scenario, DuplicatesFromTwoNeighboursAreHandledOnce) {
  //      n1
  //    /    \   (n1 and n2 do not hear each other)
  //  n0      n3
  //    \    /
  //      n2
  build(4);
  medium.connect(0, 1, 8);
  medium.connect(0, 2, 8);
  medium.connect(1, 3, 8);
  medium.connect(2, 3, 8);
  mesh::GroupChannel ch;
  ch.hash[0] = 0x5E;
  memset(ch.secret, 0x42, sizeof ch.secret);
  for (auto& n : nodes) n->channels[n->num_channels++] = ch;

  const uint8_t text[] = "to everyone";
  node(0).sendFlood(node(0).createGroupDatagram(PKT_GROUP_TEXT, ch, text, sizeof text));
  settle();
  EXPECT_EQ(node(3).group.count, 1);
  EXPECT_EQ(node(3).group.path_len, 1);   // whichever neighbour was first
  EXPECT_EQ(node(1).group.count + node(2).group.count, 2);
  for (int i = 0; i < 4; i++) EXPECT_EQ(medium.countSent(i), 1) << "node " << i;
  EXPECT_GE(node(3).tables().getNumFloodDups(), 1u);
}

TEST_F(Scenario, NodeThatDoesNotRepeatForwardsNothing) {
  line(3);
  node(1).repeat = false;
  node(0).sendFlood(node(0).createAdvert(node(0).self_id, nullptr, 0));
  settle();
  EXPECT_EQ(node(1).advert.count, 1);
  EXPECT_EQ(node(2).advert.count, 0);
  EXPECT_EQ(medium.countSent(1), 0);
}

TEST_F(Scenario, DirectTextFollowsItsPathHopByHopInAFullMesh) {
  // Everyone hears everyone: a node listed further along the path must not
  // take the packet early (nor remember it), or the route breaks.
  build(5);
  for (int i = 0; i < 5; i++)
    for (int j = i + 1; j < 5; j++) medium.connect(i, j, 9);
  node(4).addPeer(node(0).self_id);
  uint8_t secret[SHARED_SECRET_SIZE];
  node(0).self_id.calcSharedSecret(secret, node(4).self_id);

  uint8_t path[3] = {ids[1].pub_key[0], ids[2].pub_key[0], ids[3].pub_key[0]};
  const uint8_t text[] = "along the path";
  node(0).sendDirect(node(0).createDatagram(PKT_TEXT, node(4).self_id, secret, text, sizeof text), path, 3);
  settle();

  ASSERT_EQ(node(4).peer_data.count, 1);
  EXPECT_FALSE(node(4).peer_data.was_flood);
  EXPECT_EQ(memcmp(node(4).peer_data.data, text, sizeof text), 0);
  for (int i = 0; i < 4; i++) EXPECT_EQ(medium.countSent(i), 1) << "node " << i;
  EXPECT_EQ(medium.countSent(4), 0);
  // Each hop's copy carried one entry fewer.
  ASSERT_EQ(medium.transmissions().size(), 4u);
  for (int i = 0; i < 4; i++) EXPECT_EQ(medium.transmissions()[i].bytes[1], 3 - i);
}

TEST_F(Scenario, FloodedPathReturnIsAnsweredWithADirectOne) {
  line(5);
  TestMesh& a = node(0);
  TestMesh& e = node(4);
  a.addPeer(e.self_id);
  e.addPeer(a.self_id);
  uint8_t secret[SHARED_SECRET_SIZE];
  a.self_id.calcSharedSecret(secret, e.self_id);

  // A floods a text to E; E learns the route from the flood's path.
  const uint8_t hi[] = "hi E";
  a.sendFlood(a.createDatagram(PKT_TEXT, e.self_id, secret, hi, sizeof hi));
  settle();
  ASSERT_EQ(e.peer_data.count, 1);
  ASSERT_EQ(e.peer_data.path_len, 3);

  // E tells A that route in a flooded path return; A answers with its own
  // route to E, sent direct along the path it was just given.
  medium.clearLog();
  e.sendFlood(e.createPathReturn(a.self_id, secret, e.peer_data.path, e.peer_data.path_len, 0, nullptr, 0));
  settle();
  ASSERT_EQ(a.path_recv.count, 1);
  EXPECT_TRUE(a.path_recv.was_flood);
  const uint8_t fwd[3] = {ids[1].pub_key[0], ids[2].pub_key[0], ids[3].pub_key[0]};
  const uint8_t back[3] = {ids[3].pub_key[0], ids[2].pub_key[0], ids[1].pub_key[0]};
  EXPECT_EQ(memcmp(a.path_recv.path, fwd, 3), 0);
  ASSERT_EQ(e.path_recv.count, 1);
  EXPECT_FALSE(e.path_recv.was_flood);
  EXPECT_EQ(e.path_recv.path_len, 3);
  EXPECT_EQ(memcmp(e.path_recv.path, back, 3), 0);
  for (int i = 0; i < 4; i++) EXPECT_EQ(sentOfType(i, ROUTE_DIRECT, PKT_PATH), 1) << "node " << i;
  EXPECT_EQ(sentOfType(4, ROUTE_DIRECT, PKT_PATH), 0);
}

TEST_F(Scenario, TraceThereAndBackCollectsOneSnrPerHop) {
  line(5);
  uint8_t hops[7];
  const int order[7] = {1, 2, 3, 4, 3, 2, 1};
  for (int i = 0; i < 7; i++) hops[i] = ids[order[i]].pub_key[0];
  node(0).sendDirect(node(0).createTrace(0xCAFE, 0xF00D, 0), hops, 7);
  settle();

  ASSERT_EQ(node(0).trace.count, 1);
  EXPECT_EQ(node(0).trace.tag, 0xCAFEu);
  EXPECT_EQ(node(0).trace.len, 7);
  // The SNR (quarter dB) at which each listed hop heard the trace.
  const int8_t expected[7] = {20, 24, 28, 32, 32, 28, 24};
  ASSERT_EQ(node(0).trace.num_snrs, 7);
  EXPECT_EQ(memcmp(node(0).trace.snrs, expected, 7), 0);
  // n2 also hears n1's last transmission and sees a finished trace.
  EXPECT_EQ(node(2).trace.count, 1);
  EXPECT_EQ(node(1).trace.count + node(3).trace.count + node(4).trace.count, 0);
}

TEST_F(Scenario, FiveNodesTenSecondsOfAdverts) {
  line(5);
  for (int round = 0; round < 5; round++) {
    for (int i = 0; i < 5; i++) {
      node(i).rtc().setCurrentTime(1700000000u + round);
      node(i).sendFlood(node(i).createAdvert(node(i).self_id, nullptr, 0), (uint32_t)(i * 150));
    }
    medium.run(2000);
  }
  settle();
  for (int i = 0; i < 5; i++) EXPECT_EQ(node(i).advert.count, 4 * 5) << "node " << i;
  EXPECT_GE(medium.now(), 1000u + 10000u);
}

// ------------------------------------------------------------ the medium itself

TEST(MediumRadio, TransmissionsTakeTheirAirtimeAndNobodyHearsWhileSending) {
  Medium m;
  int a = m.addRadio(), b = m.addRadio();
  m.connect(a, b, 8);
  tarnwick_test::MediumRadio& ra = m.radio(a);
  tarnwick_test::MediumRadio& rb = m.radio(b);
  uint8_t frame[40] = {0x3C}, got[255];
  auto finish = [&](tarnwick_test::MediumRadio& r) {
    ASSERT_TRUE(m.runUntil([&] { return r.isSendComplete(); }, 1000));
    r.onSendFinished();
  };

  // Both start in the same millisecond: neither hears the other.
  ASSERT_TRUE(ra.startSendRaw(frame, 40));
  EXPECT_FALSE(ra.startSendRaw(frame, 40));   // one frame at a time
  ASSERT_TRUE(rb.startSendRaw(frame, 39));
  finish(ra);
  finish(rb);
  m.run(2);
  EXPECT_EQ(ra.recvRaw(got, sizeof got), 0);
  EXPECT_EQ(rb.recvRaw(got, sizeof got), 0);
  for (const Medium::Transmission& t : m.transmissions()) {
    EXPECT_EQ(t.end - t.start, m.airtime((int)t.bytes.size()));
  }

  // b starts sending while a's frame is arriving: a's frame is lost to b.
  ASSERT_TRUE(ra.startSendRaw(frame, 40));
  m.run(3);
  EXPECT_TRUE(rb.isReceiving());   // channel busy while the frame arrives
  ASSERT_TRUE(rb.startSendRaw(frame, 10));
  finish(ra);
  finish(rb);
  m.run(2);
  EXPECT_EQ(rb.recvRaw(got, sizeof got), 0);

  // One after the other, the frame arrives whole, with its SNR, after its airtime.
  uint64_t start = m.now();
  ASSERT_TRUE(ra.startSendRaw(frame, 40));
  ASSERT_TRUE(m.runUntil([&] { return rb.inboxCount() > 0; }, 1000));
  EXPECT_EQ(m.now() - start, m.airtime(40));
  EXPECT_EQ(rb.recvRaw(got, sizeof got), 40);
  EXPECT_EQ(got[0], 0x3C);
  EXPECT_EQ(rb.getLastSNR(), 8.0f);
  finish(ra);
}

TEST(MediumCollisions, OverlappingFramesAreLostUnlessOneIsMuchStronger) {
  tarnwick_test::MediumConfig cfg;
  cfg.collisions = true;
  struct Case {
    float snr_a, snr_b;
    int heard_a, heard_b;
  } cases[] = {{8, 7, 0, 0}, {12, 4, 1, 0}, {3, 10, 0, 1}};
  for (const Case& k : cases) {
    Medium m(cfg);
    int a = m.addRadio(), b = m.addRadio(), c = m.addRadio();
    TestMesh na(m, a, 1), nb(m, b, 2), nc(m, c, 3);
    mesh::LocalIdentity ids[3];
    makeDistinctIdentities(ids, 3, 9);
    na.self_id = ids[0];
    nb.self_id = ids[1];
    nc.self_id = ids[2];
    m.attach(a, na);
    m.attach(b, nb);
    m.attach(c, nc);
    m.link(a, c, k.snr_a);   // a and b cannot hear each other, c hears both
    m.link(b, c, k.snr_b);
    uint8_t ra[10] = {1}, rb[10] = {2};
    na.sendZeroHop(na.createRawData(ra, 10));
    nb.sendZeroHop(nb.createRawData(rb, 10));
    m.run(500);
    EXPECT_EQ(nc.raws, k.heard_a + k.heard_b) << k.snr_a << " vs " << k.snr_b;
    for (TestMesh* n : {&na, &nb, &nc}) EXPECT_EQ(n->freeCount(), NodeKit::POOL_SIZE);
  }
}

}  // namespace

#pragma once
// Test node of the routing layer: a mesh::Mesh whose policy hooks the test
// sets and whose receive hooks record what they were given, plus a pool that
// records the priority and delay of every queued packet. All records are
// fixed arrays, so the node can run under the allocation-counting test.
// Single-threaded.

#include <stdint.h>
#include <string.h>

#include <Mesh.h>
#include <helpers/TransportKeyStore.h>

#include "TestMedium.h"
#include "TestNodeKit.h"

namespace mesh_test {

using tarnwick_test::Medium;
using tarnwick_test::NodeKit;

// StaticPoolPacketManager that remembers how each packet was queued.
class RecordingPool : public StaticPoolPacketManager {
public:
  RecordingPool() : StaticPoolPacketManager(NodeKit::POOL_SIZE) {}
  struct Queued {
    mesh::Packet* pkt;
    uint8_t priority;
    uint32_t at;
  };
  static constexpr int MAX_QUEUED = 32;
  Queued queued[MAX_QUEUED];
  int num_queued = 0;

  void queueOutbound(mesh::Packet* packet, uint8_t priority, uint32_t scheduled_for) override {
    if (num_queued < MAX_QUEUED) queued[num_queued++] = Queued{packet, priority, scheduled_for};
    StaticPoolPacketManager::queueOutbound(packet, priority, scheduled_for);
  }
  // Takes every queued packet back to the free list.
  void releaseQueued() {
    while (mesh::Packet* p = removeOutboundByIdx(0)) free(p);
    num_queued = 0;
  }
};

struct Peer {
  uint8_t pub_key[PUB_KEY_SIZE];
  uint8_t secret[SHARED_SECRET_SIZE];
};

// The parts a node lends to its Mesh base; a base class of TestMesh so that
// it is built first.
struct TestKit {
  explicit TestKit(uint64_t seed) : rng(seed) {}
  tarnwick_test::SeededRNG rng;
  tarnwick_test::FakeRTCClock rtc;
  RecordingPool pool;
  SimpleMeshTables tables;
};

class TestMesh : private TestKit, public mesh::Mesh {
public:
  TestMesh(Medium& medium, int radio_id, uint64_t seed)
      : TestMesh(medium.radio(radio_id), medium.clock(), seed) {}
  TestMesh(mesh::Radio& radio, mesh::MillisecondClock& ms, uint64_t seed)
      : TestKit(seed), Mesh(radio, ms, TestKit::rng, TestKit::rtc, TestKit::pool, TestKit::tables) {}

  using mesh::Dispatcher::processRecvPacket;
  using mesh::Mesh::onRecvPacket;
  using mesh::Mesh::removeSelfFromPath;
  using mesh::Mesh::routeDirectRecvAcks;
  using mesh::Mesh::routeRecvPacket;
  uint32_t cadRetryDelay() const { return getCADFailRetryDelay(); }
  uint32_t defaultRetransmitDelay(const mesh::Packet* p) { return Mesh::getRetransmitDelay(p); }

  // Runs the routing verdict on a received packet the way the dispatcher does
  // (release, or queue with the verdict's priority and delay) and returns it.
  mesh::DispatcherAction handle(mesh::Packet* pkt) {
    mesh::DispatcherAction a = onRecvPacket(pkt);
    if (a == 0) {
      releasePacket(pkt);
    } else if (a != 1) {
      TestKit::pool.queueOutbound(pkt, (uint8_t)((a >> 24) - 1), (uint32_t)futureMillis((int)(a & 0xFFFFFF)));
    }
    return a;
  }

  RecordingPool& pool() { return TestKit::pool; }
  SimpleMeshTables& tables() { return TestKit::tables; }
  tarnwick_test::SeededRNG& rng() { return TestKit::rng; }
  tarnwick_test::FakeRTCClock& rtc() { return TestKit::rtc; }
  int freeCount() { return TestKit::pool.getFreeCount(); }
  bool quiet() {
    uint32_t at;
    return outbound == nullptr && TestKit::pool.getOutboundTotal() == 0 && !TestKit::pool.getNextInboundAt(at);
  }

  // ---- policy set by the test
  bool repeat = false;
  bool filter_floods = false;
  const TransportKey* scope = nullptr;   // when set, scoped floods must carry its code
  uint8_t extra_acks = 0;
  uint32_t direct_delay = 0;
  bool accept_path = true;
  bool fixed_flood_delay = false;   // when set, floods are re-sent after flood_delay ms
  uint32_t flood_delay = 0;

  // ---- peers and channels the node knows
  static constexpr int MAX_PEERS = 8;
  Peer peers[MAX_PEERS];
  int num_peers = 0;
  int candidates[MAX_PEERS];
  int num_candidates = 0;
  void addPeer(const mesh::Identity& id) { addPeer(id.pub_key, nullptr); }
  // A peer with the given key; its secret is the real shared secret unless given.
  void addPeer(const uint8_t* pub_key, const uint8_t* secret) {
    Peer& p = peers[num_peers++];
    memcpy(p.pub_key, pub_key, PUB_KEY_SIZE);
    if (secret) memcpy(p.secret, secret, SHARED_SECRET_SIZE);
    else self_id.calcSharedSecret(p.secret, pub_key);
  }
  static constexpr int MAX_CHANNELS = 8;
  mesh::GroupChannel channels[MAX_CHANNELS];
  int num_channels = 0;
  int channel_searches = 0;
  // The reason of the last packet the dispatcher released on receipt, and how many.
  const char* last_drop = nullptr;
  int drops = 0;

  // ---- what the receive hooks saw
  struct {
    int count = 0;
    uint8_t type = 0;
    int sender_idx = -1;
    uint8_t data[MAX_PACKET_PAYLOAD];
    size_t len = 0;
    uint8_t path_len = 0;     // the packet's own path on arrival
    uint8_t path[MAX_PATH_SIZE];
    bool was_flood = false;
  } peer_data;
  struct {
    int count = 0;
    int sender_idx = -1;
    uint8_t path[MAX_PATH_SIZE];
    uint8_t path_len = 0;
    uint8_t extra_type = 0;
    uint8_t extra[MAX_PACKET_PAYLOAD];
    uint8_t extra_len = 0;
    bool was_flood = false;
  } path_recv;
  struct {
    int count = 0;
    uint8_t pub_key[PUB_KEY_SIZE];
    uint32_t timestamp = 0;
    uint8_t app_data[MAX_PACKET_PAYLOAD];
    size_t app_data_len = 0;
    uint8_t path_len = 0;
    uint8_t path[MAX_PATH_SIZE];
  } advert;
  struct {
    int count = 0;
    uint8_t sender[PUB_KEY_SIZE];
    uint8_t data[MAX_PACKET_PAYLOAD];
    size_t len = 0;
  } anon;
  struct {
    int count = 0;
    uint8_t type = 0;
    uint8_t secret[SHARED_SECRET_SIZE];
    uint8_t data[MAX_PACKET_PAYLOAD];
    size_t len = 0;
    uint8_t path_len = 0;
    uint8_t path[MAX_PATH_SIZE];
  } group;
  struct {
    int count = 0;
    uint32_t tag = 0, auth_code = 0;
    uint8_t flags = 0;
    uint8_t snrs[MAX_PATH_SIZE];
    uint8_t num_snrs = 0;
    uint8_t hashes[MAX_PACKET_PAYLOAD];
    uint8_t len = 0;
  } trace;
  static constexpr int MAX_ACKS = 16;
  uint32_t acks[MAX_ACKS];
  int num_acks = 0;
  bool mark_acks = false;   // mark every acknowledgement heard as consumed
  int controls = 0, raws = 0;

protected:
  bool filterRecvFloodPacket(mesh::Packet* pkt) override {
    if (filter_floods) return true;
    // A scoped flood whose first code does not belong to our scope is dropped.
    return scope && pkt->getRouteType() == ROUTE_FLOOD_SCOPED &&
           scope->calcTransportCode(pkt) != pkt->transport_codes[0];
  }
  bool allowPacketForward(const mesh::Packet*) override { return repeat; }
  uint32_t getRetransmitDelay(const mesh::Packet* packet) override {
    return fixed_flood_delay ? flood_delay : Mesh::getRetransmitDelay(packet);
  }
  uint32_t getDirectRetransmitDelay(const mesh::Packet*) override { return direct_delay; }
  uint8_t getExtraAckTransmitCount() override { return extra_acks; }

  int searchPeersByHash(const uint8_t* hash) override {
    num_candidates = 0;
    for (int i = 0; i < num_peers; i++) {
      if (peers[i].pub_key[0] == hash[0]) candidates[num_candidates++] = i;
    }
    return num_candidates;
  }
  void getPeerSharedSecret(uint8_t* dest, int idx) override {
    memcpy(dest, peers[candidates[idx]].secret, SHARED_SECRET_SIZE);
  }
  void onPeerDataRecv(mesh::Packet* pkt, uint8_t type, int sender_idx, const uint8_t*, uint8_t* data,
                      size_t len) override {
    peer_data.count++;
    peer_data.path_len = (uint8_t)pkt->path_len;
    memcpy(peer_data.path, pkt->path, pkt->getPathByteLen());
    peer_data.was_flood = pkt->isRouteFlood();
    peer_data.type = type;
    peer_data.sender_idx = sender_idx;
    memcpy(peer_data.data, data, len);
    peer_data.len = len;
  }
  bool onPeerPathRecv(mesh::Packet* pkt, int sender_idx, const uint8_t*, uint8_t* path, uint8_t path_len,
                      uint8_t extra_type, uint8_t* extra, uint8_t extra_len) override {
    path_recv.count++;
    path_recv.sender_idx = sender_idx;
    path_recv.path_len = path_len;
    memcpy(path_recv.path, path, mesh::Packet::writePath(path_recv.path, path, path_len));
    path_recv.extra_type = extra_type;
    memcpy(path_recv.extra, extra, extra_len);
    path_recv.extra_len = extra_len;
    path_recv.was_flood = pkt->isRouteFlood();
    return accept_path;
  }
  void onAdvertRecv(mesh::Packet* pkt, const mesh::Identity& id, uint32_t timestamp,
                    const uint8_t* app_data, size_t app_data_len) override {
    advert.count++;
    memcpy(advert.pub_key, id.pub_key, PUB_KEY_SIZE);
    advert.timestamp = timestamp;
    memcpy(advert.app_data, app_data, app_data_len);
    advert.app_data_len = app_data_len;
    advert.path_len = (uint8_t)pkt->path_len;
    memcpy(advert.path, pkt->path, pkt->getPathByteLen());
  }
  void onAnonDataRecv(mesh::Packet*, const uint8_t*, const mesh::Identity& sender, uint8_t* data,
                      size_t len) override {
    anon.count++;
    memcpy(anon.sender, sender.pub_key, PUB_KEY_SIZE);
    memcpy(anon.data, data, len);
    anon.len = len;
  }
  int searchChannelsByHash(const uint8_t* hash, mesh::GroupChannel* dest, int max_matches) override {
    channel_searches++;
    int n = 0;
    for (int i = 0; i < num_channels && n < max_matches; i++) {
      if (channels[i].hash[0] == hash[0]) dest[n++] = channels[i];
    }
    return n;
  }
  void onGroupDataRecv(mesh::Packet* pkt, uint8_t type, const mesh::GroupChannel& channel, uint8_t* data,
                       size_t len) override {
    group.count++;
    group.type = type;
    memcpy(group.secret, channel.secret, SHARED_SECRET_SIZE);
    memcpy(group.data, data, len);
    group.len = len;
    group.path_len = (uint8_t)pkt->path_len;
    memcpy(group.path, pkt->path, pkt->getPathByteLen());
  }
  void onTraceRecv(mesh::Packet*, uint32_t tag, uint32_t auth_code, uint8_t flags, const uint8_t* snrs,
                   const uint8_t* hashes, uint8_t len) override;
  void onAckRecv(mesh::Packet* pkt, uint32_t ack_crc) override {
    if (num_acks < MAX_ACKS) acks[num_acks++] = ack_crc;
    if (mark_acks) pkt->markDoNotRetransmit();
  }
  void onControlDataRecv(mesh::Packet*) override { controls++; }
  void onRawDataRecv(mesh::Packet*) override { raws++; }
  void logDrop(const mesh::Packet*, uint8_t, const char* reason) override {
    last_drop = reason;
    drops++;
  }
};

inline void TestMesh::onTraceRecv(mesh::Packet* pkt, uint32_t tag, uint32_t auth_code, uint8_t flags,
                                  const uint8_t* snrs, const uint8_t* hashes, uint8_t len) {
  trace.count++;
  trace.tag = tag;
  trace.auth_code = auth_code;
  trace.flags = flags;
  trace.num_snrs = (uint8_t)pkt->path_len;
  memcpy(trace.snrs, snrs, pkt->path_len);
  memcpy(trace.hashes, hashes, len);
  trace.len = len;
}

// Key pairs whose first three bytes differ from each other and from 0x00/0xFF,
// so that 1-, 2- and 3-byte hashes name exactly one node.
inline void makeDistinctIdentities(mesh::LocalIdentity* ids, int n, uint64_t seed) {
  tarnwick_test::SeededRNG rng(seed);
  for (int i = 0; i < n;) {
    ids[i] = mesh::LocalIdentity(&rng);
    bool ok = ids[i].pub_key[0] != 0x00 && ids[i].pub_key[0] != 0xFF;
    for (int j = 0; j < i && ok; j++) ok = ids[j].pub_key[0] != ids[i].pub_key[0];
    if (ok) i++;
  }
}

// Copies a packet through its wire form into a fresh pool packet of node `to`,
// as the receiving dispatcher would hand it over (with _snr from snr_db).
inline mesh::Packet* overAir(TestMesh& to, const mesh::Packet* p, float snr_db = 8.0f) {
  uint8_t raw[MAX_TRANS_UNIT];
  uint8_t len = p->writeTo(raw);
  mesh::Packet* q = to.obtainNewPacket();
  if (!q) return nullptr;
  if (len == 0 || !to.tryParsePacket(q, raw, len)) {
    to.releasePacket(q);
    return nullptr;
  }
  q->_snr = (int8_t)(snr_db * 4);
  return q;
}

// Verdict field helpers.
inline int verdictPriority(mesh::DispatcherAction a) { return (int)(a >> 24) - 1; }
inline uint32_t verdictDelay(mesh::DispatcherAction a) { return a & 0xFFFFFF; }

}  // namespace mesh_test

// Costs of the routing layer's receive path, one packet per iteration, with
// the seen-packet table consulted as on the air.

#include <benchmark/benchmark.h>

#include "mesh_fixture.h"

using namespace mesh_test;
using mesh::Packet;

namespace {

class NullRadio : public mesh::Radio {
public:
  int recvRaw(uint8_t*, int) override { return 0; }
  uint32_t getEstAirtimeFor(int len) override { return 20 + (uint32_t)len / 4; }
  float packetScore(float, int) override { return 1.0f; }
  bool startSendRaw(const uint8_t*, int) override { return true; }
  bool isSendComplete() override { return true; }
  void onSendFinished() override {}
  bool isInRecvMode() override { return true; }
};

struct Bench {
  tarnwick_test::FakeMillis clock;
  NullRadio radio;
  TestMesh a{radio, clock, 1}, b{radio, clock, 2};
  uint8_t secret[SHARED_SECRET_SIZE];
  Bench() {
    mesh::LocalIdentity ids[2];
    makeDistinctIdentities(ids, 2, 3);
    a.self_id = ids[0];
    b.self_id = ids[1];
    a.self_id.calcSharedSecret(secret, b.self_id);
  }
  // The packet a queued last, as wire bytes.
  int takeRaw(uint8_t* raw) {
    Packet* p = a.pool().removeOutboundByIdx(a.pool().getOutboundTotal() - 1);
    int len = p->writeTo(raw);
    a.releasePacket(p);
    a.pool().num_queued = 0;
    return len;
  }
  // Parses raw into a pool packet of b, routes it and frees whatever it made.
  void receive(const uint8_t* raw, int len) {
    Packet* p = b.obtainNewPacket();
    b.tryParsePacket(p, raw, len);
    p->_snr = 24;
    b.handle(p);
    b.pool().releaseQueued();
  }
};

// An unreadable group flood, two hops old: parse, hash, seen check, channel
// search, forward with this node's hash appended.
void BM_FloodReceiveForward(benchmark::State& state) {
  Bench s;
  s.b.repeat = true;
  mesh::GroupChannel ch;
  ch.hash[0] = 0x42;
  memset(ch.secret, 9, sizeof ch.secret);
  uint8_t text[60] = {};
  s.a.sendFlood(s.a.createGroupDatagram(PKT_GROUP_TEXT, ch, text, sizeof text));
  uint8_t raw[MAX_TRANS_UNIT];
  int len = s.takeRaw(raw);
  raw[1] = 2;   // path-length byte: two 1-byte hops ...
  memmove(&raw[4], &raw[2], (size_t)len - 2);
  raw[2] = 0x11;
  raw[3] = 0x22;
  len += 2;
  uint32_t n = 0;
  for (auto _ : state) {
    memcpy(&raw[len - 4], &n, 4);   // a new packet each time, as on a busy mesh
    n++;
    s.receive(raw, len);
  }
}
BENCHMARK(BM_FloodReceiveForward);

// A text for this node among 8 peers sharing the sender's hash; the last one
// holds the right key, so 7 MAC checks fail before it opens.
void BM_OpenDatagram8Candidates(benchmark::State& state) {
  Bench s;
  for (int i = 0; i < 7; i++) {
    uint8_t decoy[PUB_KEY_SIZE] = {s.a.self_id.pub_key[0], (uint8_t)i};
    uint8_t wrong[SHARED_SECRET_SIZE];
    memset(wrong, 0x30 + i, sizeof wrong);
    s.b.addPeer(decoy, wrong);
  }
  s.b.addPeer(s.a.self_id);
  uint8_t text[100] = {'h', 'i'};
  s.a.sendFlood(s.a.createDatagram(PKT_TEXT, s.b.self_id, s.secret, text, sizeof text));
  uint8_t raw[MAX_TRANS_UNIT];
  int len = s.takeRaw(raw);
  Packet probe;
  s.b.tryParsePacket(&probe, raw, len);
  for (auto _ : state) {
    s.b.tables().clear(&probe);
    s.receive(raw, len);
  }
  if (s.b.peer_data.sender_idx != 7) state.SkipWithError("wrong candidate opened it");
}
BENCHMARK(BM_OpenDatagram8Candidates);

// An advert with 32 bytes of app data: signature verification over 68 bytes.
void BM_AdvertVerify(benchmark::State& state) {
  Bench s;
  uint8_t app[32] = {1, 2, 3};
  s.a.sendFlood(s.a.createAdvert(s.a.self_id, app, sizeof app));
  uint8_t raw[MAX_TRANS_UNIT];
  int len = s.takeRaw(raw);
  Packet probe;
  s.b.tryParsePacket(&probe, raw, len);
  for (auto _ : state) {
    s.b.tables().clear(&probe);
    s.receive(raw, len);
  }
  if (s.b.advert.count == 0) state.SkipWithError("advert not accepted");
}
BENCHMARK(BM_AdvertVerify);

}  // namespace

// Chat-layer hot paths, measured on the test fixture's node (fake radio and
// clocks, real pool, seen table and crypto).
#include <benchmark/benchmark.h>

#include <string.h>

#include <memory>

#include "chat_fixture.h"
#include "chat_helpers.h"

using namespace chat_test;

namespace {

struct Bench {
  FakeMillis clock;
  std::unique_ptr<ChatNode> node{new ChatNode(clock, 5)};
  std::unique_ptr<ChatNode> peer{new ChatNode(clock, 6)};
};

// onAdvertRecv with 350 regular contacts. The advert is already verified by
// the mesh layer; this is the chat layer's part: the table scan, the stored
// advert, the update or the full-table policy.
//   arg 0: update of the contact in the last slot (newer timestamp each time)
//   arg 1: a new node, table full, overwriting allowed (oldest slot reused)
//   arg 2: a new node, table full, no overwriting (reported only)
void BM_AdvertIntoFullTable(benchmark::State& state) {
  Bench b;
  TestChat& mesh = b.node->mesh;
  for (int i = 0; i < MAX_CONTACTS - 1; i++) mesh.addContact(syntheticContact(0x10, i, 1000 + i));
  mesh.addContact(b.node->contactFor(*b.peer, "peer"));

  mesh::Packet* adv = b.peer->mesh.createSelfAdvert("Benchmark node", 12.5, 45.25);
  adv->header = (adv->header & ~PH_ROUTE_MASK) | ROUTE_FLOOD;
  const uint8_t* app = &adv->payload[100];
  size_t app_len = adv->payload_len - 100;
  mesh::Identity id = b.peer->mesh.self_id;
  mesh.overwrite_when_full = state.range(0) == 1;
  uint32_t ts = 1;
  uint32_t n = 0;
  for (auto _ : state) {
    if (state.range(0) != 0) {
      memcpy(&id.pub_key[1], &n, sizeof(n));  // a node not in the table
      id.pub_key[0] = 0x20;
      n++;
    }
    mesh.onAdvertRecv(adv, id, ts++, app, app_len);
    mesh.num_discoveries = 0;
    mesh.num_overwritten = 0;
  }
  b.peer->mesh.releasePacket(adv);
  state.SetLabel(state.range(0) == 0 ? "update last slot" : state.range(0) == 1 ? "overwrite oldest" : "full, reported");
}
BENCHMARK(BM_AdvertIntoFullTable)->Arg(0)->Arg(1)->Arg(2);

// The receive path of a text datagram: candidates by the 1-byte hash, then
// each candidate's secret tried until the MAC matches. Eight contacts share
// the sender's hash byte and the sender is the eighth. With arg 1 the secret
// cache is cleared each time, so all eight X25519 computations are paid.
void BM_PeerSearchAndDecrypt8(benchmark::State& state) {
  Bench b;
  TestChat& mesh = b.node->mesh;
  const uint8_t first = b.peer->mesh.self_id.pub_key[0];
  for (int i = 0; i < 7; i++) {
    ChatNode other(b.clock, 100 + i);
    ContactInfo c = b.node->contactFor(other, "other");
    c.id.pub_key[0] = first;  // same hash byte, different (valid) key
    mesh.addContact(c);
  }
  mesh.addContact(b.node->contactFor(*b.peer, "peer"));

  ContactInfo me = b.peer->contactFor(*b.node, "node");
  uint32_t ack;
  char text[161];
  memset(text, 'x', 160);
  text[160] = 0;
  mesh::Packet* pkt = b.peer->mesh.composeMsgPacket(me, 1, 0, text, ack);
  const bool cold = state.range(0) == 1;
  uint8_t data[MAX_PACKET_PAYLOAD + 1];
  int found = -1;
  for (auto _ : state) {
    if (cold) {
      for (int i = 8; i < 16; i++) mesh.contacts[i].shared_secret_valid = false;
    }
    int n = mesh.searchPeersByHash(&pkt->payload[1]);
    found = -1;
    for (int i = 0; i < n; i++) {
      uint8_t secret[32];
      mesh.getPeerSharedSecret(secret, i);
      int len = mesh::Utils::MACThenDecrypt(secret, data, &pkt->payload[2], pkt->payload_len - 2);
      if (len > 0) { found = i; break; }
    }
    benchmark::DoNotOptimize(found);
  }
  if (found != 7) state.SkipWithError("sender not found as the eighth candidate");
  b.peer->mesh.releasePacket(pkt);
  state.SetLabel(cold ? "cold secret cache" : "cached secrets");
}
BENCHMARK(BM_PeerSearchAndDecrypt8)->Arg(0)->Arg(1);

// composeMsgPacket with a 160-byte text: plaintext, acknowledgement value
// (SHA-256) and the sealed datagram (AES-128 blocks + HMAC), pool round trip.
void BM_ComposeAndSeal160(benchmark::State& state) {
  Bench b;
  ContactInfo c = b.node->contactFor(*b.peer, "peer");
  c.getSharedSecret(b.node->mesh.self_id);
  char text[161];
  memset(text, 'y', 160);
  text[160] = 0;
  uint32_t ack = 0;
  for (auto _ : state) {
    mesh::Packet* p = b.node->mesh.composeMsgPacket(c, 12345, 1, text, ack);
    benchmark::DoNotOptimize(p);
    b.node->mesh.releasePacket(p);
  }
}
BENCHMARK(BM_ComposeAndSeal160);

}  // namespace

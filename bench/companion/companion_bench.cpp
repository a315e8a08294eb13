// Command frames handled per second by one MyMesh node: the intake
// (checkSerialInterface: read, zero the tail, dispatch) and the handler,
// with a fake link that keeps the answers. The contact-table cases run
// against a full table of 350 contacts, the key looked up being the last.
#include <benchmark/benchmark.h>

#include <string.h>

#include "companion_fixture.h"

using namespace companion_test;

namespace {

struct BenchNode {
  CompanionNet net;
  Node& node = net.add(7);
  tarnwick_test::SeededRNG rng{9};
  Bytes last_key;

  void fillContacts(int n) {
    for (int i = 0; i < n; i++) {
      mesh::LocalIdentity id(&rng);
      Bytes rec(CONTACT_FRAME_SIZE, 0);
      rec[0] = CMD_WRITE_CONTACT;
      memcpy(&rec[1], id.pub_key, 32);
      rec[33] = ADV_TYPE_CHAT;
      rec[35] = 0xFF;
      rec[144] = static_cast<uint8_t>(i + 1);  // lastmod > 0: listed by a full listing
      node.send(rec);
      node.mesh.checkSerialInterface();
      last_key = key(id.pub_key);
    }
    node.serial.out.clear();
  }
};

void runFrames(benchmark::State& state, BenchNode& b, const Bytes& frame) {
  for (auto _ : state) {
    b.node.serial.inbox.push_back(frame);
    b.node.mesh.checkSerialInterface();
    b.node.serial.out.clear();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Hello(benchmark::State& state) {
  BenchNode b;
  runFrames(state, b, cat({{CMD_HELLO}, Bytes(7, 0), text("bench")}));
}
BENCHMARK(BM_Hello);

void BM_QueryDevice(benchmark::State& state) {
  BenchNode b;
  runFrames(state, b, {CMD_QUERY_DEVICE, 3});
}
BENCHMARK(BM_QueryDevice);

void BM_Unassigned(benchmark::State& state) {
  BenchNode b;
  runFrames(state, b, {44});
}
BENCHMARK(BM_Unassigned);

void BM_FetchEmptyQueue(benchmark::State& state) {
  BenchNode b;
  runFrames(state, b, {CMD_FETCH_QUEUED});
}
BENCHMARK(BM_FetchEmptyQueue);

void BM_ReadContactInFullTable(benchmark::State& state) {
  BenchNode b;
  b.fillContacts(MAX_CONTACTS);
  runFrames(state, b, cat({{CMD_READ_CONTACT}, b.last_key}));
}
BENCHMARK(BM_ReadContactInFullTable);

void BM_ContactListingStep(benchmark::State& state) {
  BenchNode b;
  b.fillContacts(MAX_CONTACTS);
  for (auto _ : state) {
    if (!b.node.mesh.isContactListing()) {
      b.node.serial.inbox.push_back({CMD_LIST_CONTACTS});
    }
    b.node.mesh.checkSerialInterface();
    b.node.serial.out.clear();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ContactListingStep);

}  // namespace

// Costs of the per-packet work of the packet core.

#include <benchmark/benchmark.h>
#include <string.h>

#include "core_fakes.h"
#include "helpers/SimpleMeshTables.h"

namespace {

// Builds the packet the benchmarks below start from; the fixed contents make every run encode,
// parse or hash the same bytes. payload_len must not exceed MAX_PACKET_PAYLOAD, the largest size
// passed here, because the fill loop does no bounds check.
mesh::Packet samplePacket(int payload_len) {
  mesh::Packet p;
  p.header = ROUTE_FLOOD_SCOPED | (PKT_GROUP_TEXT << 2);
  p.transport_codes[0] = 0x1234;
  p.transport_codes[1] = 0x5678;
  // Eight hashes of two bytes each make a 16-byte path, which is what the next loop fills; change
  // both together.
  p.setPathHashSizeAndCount(2, 8);
  for (int i = 0; i < 16; i++) p.path[i] = (uint8_t)i;
  for (int i = 0; i < payload_len; i++) p.payload[i] = (uint8_t)(i * 7);
  p.payload_len = (uint16_t)payload_len;
  p._snr = 0;
  return p;
}

void BM_PacketWriteTo(benchmark::State& st) {
  mesh::Packet p = samplePacket((int)st.range(0));
  uint8_t buf[MAX_TRANS_UNIT];
  for (auto _ : st) {
    benchmark::DoNotOptimize(p.writeTo(buf));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PacketWriteTo)->Arg(16)->Arg(MAX_PACKET_PAYLOAD);

void BM_PacketReadFrom(benchmark::State& st) {
  mesh::Packet p = samplePacket((int)st.range(0));
  uint8_t buf[MAX_TRANS_UNIT];
  // Encoded once, outside the timed loop, so that only the parse is measured; len is the encoded
  // size that readFrom needs.
  uint8_t len = p.writeTo(buf);
  mesh::Packet q;
  for (auto _ : st) {
    benchmark::DoNotOptimize(q.readFrom(buf, len));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PacketReadFrom)->Arg(16)->Arg(MAX_PACKET_PAYLOAD);

void BM_DispatcherTryParse(benchmark::State& st) {
  FakeClock clock;
  FakeRadio radio(clock);
  StaticPoolPacketManager pool(2);
  TestDispatcher d(radio, clock, pool);
  mesh::Packet p = samplePacket((int)st.range(0));
  uint8_t buf[MAX_TRANS_UNIT];
  uint8_t len = p.writeTo(buf);
  mesh::Packet q;
  for (auto _ : st) {
    benchmark::DoNotOptimize(d.tryParsePacket(&q, buf, len));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DispatcherTryParse)->Arg(16)->Arg(MAX_PACKET_PAYLOAD);

void BM_PacketHash(benchmark::State& st) {
  mesh::Packet p = samplePacket((int)st.range(0));
  uint8_t hash[MAX_HASH_SIZE];
  for (auto _ : st) {
    p.calculatePacketHash(hash);
    benchmark::DoNotOptimize(hash);
  }
}
BENCHMARK(BM_PacketHash)->Arg(16)->Arg(MAX_PACKET_PAYLOAD);

// A miss scans all 160 slots: the cost of every new packet.
void BM_SeenTableLookupMiss(benchmark::State& st) {
  SimpleMeshTables t;
  mesh::Packet p = samplePacket((int)st.range(0));
  for (int i = 0; i < MAX_PACKET_HASHES; i++) {
    p.payload[0] = (uint8_t)i;
    // With 160 slots i stays below 256, so this byte is 0xA5 in every marked packet and payload[0]
    // alone tells them apart.
    p.payload[1] = (uint8_t)(i >> 8) ^ 0xA5;
    t.markSeen(&p);
  }
  // No marked packet has 0x00 here, so the lookup cannot match and has to go through the whole
  // table.
  p.payload[1] = 0x00;
  for (auto _ : st) benchmark::DoNotOptimize(t.wasSeen(&p));
}
BENCHMARK(BM_SeenTableLookupMiss)->Arg(16)->Arg(MAX_PACKET_PAYLOAD);

void BM_SeenTableMarkSeen(benchmark::State& st) {
  SimpleMeshTables t;
  mesh::Packet p = samplePacket(64);
  for (auto _ : st) {
    // Changes the packet before each mark, so that consecutive calls never mark the same one. The
    // byte wraps from 255 to 0, so the same 256 payloads come round again.
    p.payload[0]++;
    t.markSeen(&p);
  }
}
BENCHMARK(BM_SeenTableMarkSeen);

// One pass with nothing to do, and the idle computation after it.
void BM_DispatcherIdlePass(benchmark::State& st) {
  FakeClock clock;
  FakeRadio radio(clock);
  StaticPoolPacketManager pool(16);
  TestDispatcher d(radio, clock, pool);
  d.begin();
  for (auto _ : st) {
    d.loop();
    benchmark::DoNotOptimize(d.millisUntilDue(5000));
  }
}
BENCHMARK(BM_DispatcherIdlePass);

// One received direct frame: read, parse, score, verdict, release.
void BM_DispatcherReceivePass(benchmark::State& st) {
  FakeClock clock;
  FakeRadio radio(clock);
  StaticPoolPacketManager pool(16);
  TestDispatcher d(radio, clock, pool);
  d.begin();
  mesh::Packet p = samplePacket(100);
  // Replaces the scoped flood header before encoding, so that the frame in buf is a direct text.
  p.header = ROUTE_DIRECT | (PKT_TEXT << 2);
  uint8_t buf[MAX_TRANS_UNIT];
  uint8_t len = p.writeTo(buf);
  for (auto _ : st) {
    // One frame is queued per iteration, before the pass that takes it; without it the loop would
    // measure an idle pass.
    radio.pushFrame(buf, len);
    d.loop();
    // Keeps the test dispatcher's count from growing across iterations.
    d.n_seen = 0;
  }
}
BENCHMARK(BM_DispatcherReceivePass);

}  // namespace
// Stands outside the unnamed namespace because it defines main, which needs external linkage.
BENCHMARK_MAIN();

// The CPU a companion node spends per advert it receives, through its whole
// receive path (dispatcher, signature check, contact update, stored advert),
// with its data store on a temporary root. Adverts come from 100 peers in
// turn, each newer than the last one of its peer, so every advert updates a
// contact and replaces its stored advert file.
//   main_us: CPU of the main-loop thread per advert (the radio path)
//   process_us: CPU of the whole process per advert, the writer thread included
// "queued" is the node as built (stored adverts written by the data store's
// writer thread); "direct" writes each on the main loop, as the node did before.
// Run: build/bin/advert_bench
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <time.h>

#include <deque>
#include <vector>

#include "companion_fixture.h"

using namespace companion_test;

namespace {

double threadCpuUs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

double processCpuUs() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// A radio that hands the dispatcher the frames a test feeds it.
class FeedRadio : public mesh::Radio {
public:
  std::deque<Bytes> frames;
  int recvRaw(uint8_t* bytes, int sz) override {
    if (frames.empty()) return 0;
    Bytes f = std::move(frames.front());
    frames.pop_front();
    int n = (int)f.size() < sz ? (int)f.size() : sz;
    memcpy(bytes, f.data(), (size_t)n);
    return n;
  }
  uint32_t getEstAirtimeFor(int len) override { return 10 + (uint32_t)len / 4; }
  float packetScore(float, int) override { return 1.0f; }
  bool startSendRaw(const uint8_t*, int) override { return true; }
  bool isSendComplete() override { return true; }
  void onSendFinished() override {}
  bool isInRecvMode() override { return true; }
  float getLastSNR() override { return 8.0f; }
};

class StepMillis : public mesh::MillisecondClock {
public:
  uint64_t now = 1000;
  uint64_t getMillis() override { return now; }
};

// Signed adverts of `peers` identities, `rounds` each, newest last per peer.
std::vector<Bytes> makeAdverts(int peers, int rounds) {
  tarnwick_test::SeededRNG rng(77);
  FeedRadio radio;
  StepMillis ms;
  tarnwick_test::NodeKit kit(5);
  NodeRoot root;
  FakeHost host(5);
  ProbeMesh maker(radio, ms, kit.pool, kit.rng, kit.rtc, kit.tables, root.store, host);
  maker.begin(false);
  std::vector<mesh::LocalIdentity> ids;
  for (int i = 0; i < peers; i++) ids.emplace_back(&rng);
  std::vector<Bytes> out;
  for (int r = 0; r < rounds; r++) {
    kit.rtc.setCurrentTime(1700000000u + (uint32_t)r * 60);
    for (int i = 0; i < peers; i++) {
      uint8_t app[32];
      uint8_t len = AdvertDataBuilder(ADV_TYPE_CHAT, "peer").encodeTo(app);
      mesh::Packet* pkt = maker.createAdvert(ids[i], app, len);
      pkt->header = (pkt->header & ~PH_ROUTE_MASK) | ROUTE_FLOOD;
      pkt->path_len = 0;
      Bytes raw(256);
      raw.resize(pkt->writeTo(raw.data()));
      kit.pool.free(pkt);
      out.push_back(raw);
    }
  }
  return out;
}

const std::vector<Bytes>& adverts() {
  static const std::vector<Bytes> a = makeAdverts(100, 30);
  return a;
}

void run(benchmark::State& state, bool queued) {
  FeedRadio radio;
  StepMillis ms;
  tarnwick_test::NodeKit kit(9);
  FakeHost host(9);
  TempDir dir;
  auto vfs = std::make_shared<fs::VFSImpl>();
  vfs->mountpoint(dir.path().c_str());
  PortduinoMeshFS fs(vfs);
  tarnwick_test::FakeRTCClock rtc(1800000000u);
  DataStore store(fs, rtc);
  if (queued) {
    store.begin();
  } else {
    fs.mkdir("/bl");  // no writer thread: every stored advert is written in the pass
  }
  ProbeMesh node(radio, ms, kit.pool, kit.rng, rtc, kit.tables, store, host);
  node.begin(false);
  const std::vector<Bytes>& all = adverts();
  size_t next = 0, handled = 0;
  double main_cpu = 0, proc_cpu = 0;
  for (auto _ : state) {
    if (next == all.size()) {
      state.PauseTiming();
      store.flushBlobs();
      node.resetContacts();  // the next round of adverts is new again
      next = 0;
      state.ResumeTiming();
    }
    radio.frames.push_back(all[next++]);
    double t0 = threadCpuUs(), p0 = processCpuUs();
    node.loop();
    ms.now += 1;
    main_cpu += threadCpuUs() - t0;
    proc_cpu += processCpuUs() - p0;
    handled++;
  }
  if (node.getNumContacts() != 100) state.SkipWithError("adverts were not taken as contacts");
  double p0 = processCpuUs();
  store.flushBlobs();  // the writer's remaining work counts too
  proc_cpu += processCpuUs() - p0;
  state.counters["main_us"] = main_cpu / (double)handled;
  state.counters["process_us"] = proc_cpu / (double)handled;
}

void BM_AdvertReceivedQueued(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_AdvertReceivedQueued)->Unit(benchmark::kMicrosecond)->Iterations(3000);

void BM_AdvertReceivedDirect(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_AdvertReceivedDirect)->Unit(benchmark::kMicrosecond)->Iterations(3000);

}  // namespace

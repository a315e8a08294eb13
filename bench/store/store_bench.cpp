// Saving and loading a full contact table (350 records), channels and the
// preferences text, on a temporary root. A save is one buffered pass over the
// table plus the fsyncs of the crash-safe replace.
#include <benchmark/benchmark.h>

#include "store_fixture.h"

using namespace store_test;

namespace {

struct Env {
  TempRoot root;
  PortduinoMeshFS fs;
  FakeClock clock;
  DataStore store{fs, clock};
  TableHost host;
  Env() {
    fs.begin();
    store.begin();
    for (int i = 0; i < 350; i++) host.contacts.push_back(makeContact(i));
    for (int i = 0; i < 40; i++) host.channels.push_back(makeChannel(i));
  }
};

void BM_SaveContacts350(benchmark::State& state) {
  Env env;
  for (auto _ : state) benchmark::DoNotOptimize(env.store.saveContacts(&env.host, nullptr));
  state.SetBytesProcessed(state.iterations() * 350 * CONTACT_RECORD_SIZE);
}
BENCHMARK(BM_SaveContacts350)->Unit(benchmark::kMicrosecond);

void BM_LoadContacts350(benchmark::State& state) {
  Env env;
  env.store.saveContacts(&env.host, nullptr);
  TableHost sink;
  sink.contacts.reserve(350);
  for (auto _ : state) {
    sink.contacts.clear();
    env.store.loadContacts(&sink);
    if (sink.contacts.size() != 350) state.SkipWithError("short load");
  }
}
BENCHMARK(BM_LoadContacts350)->Unit(benchmark::kMicrosecond);

void BM_SaveChannels40(benchmark::State& state) {
  Env env;
  for (auto _ : state) benchmark::DoNotOptimize(env.store.saveChannels(&env.host));
}
BENCHMARK(BM_SaveChannels40)->Unit(benchmark::kMicrosecond);

void BM_PrefsTextRoundTrip(benchmark::State& state) {
  Env env;
  NodePrefs p;
  for (auto _ : state) {
    env.store.savePrefs(p);
    env.store.loadPrefs(p);
  }
}
BENCHMARK(BM_PrefsTextRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

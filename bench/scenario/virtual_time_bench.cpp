// The mesh on virtual time: how fast a simulated hour runs, and what one
// step of the clock costs as the mesh grows. Real processes: the hub on
// `--clock virtual --speed max`, N tarnwick nodes in a line (each hears its
// neighbours at 110 dB), and this program as the clock's one client.
//   BM_VirtualHour/N  every node floods its advert every simulated 10 min
//                     and sends a direct text to its next neighbour every
//                     simulated minute (staggered over the period); one
//                     simulated hour. Wall time, speed-up, texts sent.
//   BM_ClockStep/N    an idle mesh for 10 simulated minutes: wall time and
//                     datagrams per step of the clock.
// Run: build/bin/virtual_time_bench (about a minute for all cases).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>

#include "mesh_harness.h"
#include "virtual_clock.h"

namespace {

using namespace tarnwick::client;
constexpr uint64_t kSecond = 1000000;

std::string lineTopology(int n) {
  std::ostringstream t;
  t << R"({"seed": 3, "stations": [)";
  for (int i = 1; i <= n; i++) t << (i > 1 ? "," : "") << R"({"id": )" << i << "}";
  t << R"(], "links": [)";
  for (int i = 1; i < n; i++) t << (i > 1 ? "," : "") << R"({"a": )" << i << R"(, "b": )" << i + 1 << R"(, "loss_db": 110})";
  t << "]}";
  return t.str();
}

struct Mesh {
  scenario::TempDir dir;
  scenario::EtherHub hub;
  VirtualClock clock;
  std::vector<std::unique_ptr<scenario::Node>> nodes;
  std::string error;

  explicit Mesh(int n) {
    hub.setExtraArgs({"--clock", "virtual", "--clients", "1"});
    if (!hub.start(BRACKLE_ETHER_BIN, dir.path(), lineTopology(n), 3, &error) || !clock.join(hub.address(), &error))
      return;
    for (int i = 1; i <= n; i++) {
      std::string name = "n" + std::to_string(i), root = dir.file(name);
      ::mkdir(root.c_str(), 0700);
      nodes.push_back(std::make_unique<scenario::Node>(name, i, root, dir.file(name + ".log")));
      nodes.back()->setExtraEnv({"BRACKLE_CLOCK=virtual"});
      nodes.back()->writePrefs(scenario::fastPrefs(name, true));
      if (!nodes.back()->launch(TARNWICK_BIN, hub.address(), &error)) return;
    }
    if (!clock.waitUntil(kSecond, &error, 60000)) return;
    for (auto& node : nodes)
      if (node->connect(&error) != scenario::Node::Connected::kYes) return;
    ok = true;
  }
  bool ok = false;

  // The hub's clock line at exit: steps, ticks and reports.
  bool stopHub(uint64_t* steps, uint64_t* ticks, uint64_t* reports) {
    clock.leave();
    hub.process().stop(15000);
    std::string log = hub.process().log();
    size_t at = log.rfind("clock: virtual ");
    if (at == std::string::npos) return false;
    double v;
    unsigned long long s, r, t, p;
    if (std::sscanf(log.c_str() + at, "clock: virtual %lf s, %llu steps, %llu rounds, %llu ticks, %llu reports", &v,
                    &s, &r, &t, &p) != 5)
      return false;
    *steps = s;
    *ticks = t;
    *reports = p;
    return true;
  }
};

double wallSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_VirtualHour(benchmark::State& state) {
  const int n = int(state.range(0));
  for (auto _ : state) {
    Mesh m(n);
    if (!m.ok) {
      state.SkipWithError(m.error.c_str());
      return;
    }
    // The day's plan: (time, node, what) with what 0 = advert, 1 = text.
    struct Act {
      uint64_t at;
      int node;
      int what;
    };
    std::vector<Act> plan;
    for (int i = 0; i < n; i++) {
      for (uint64_t t = 2 * kSecond + i * (600 * kSecond / n); t < 3600 * kSecond; t += 600 * kSecond)
        plan.push_back({t, i, 0});
      for (uint64_t t = 60 * kSecond + i * (60 * kSecond / n); t < 3600 * kSecond; t += 60 * kSecond)
        plan.push_back({t, i, 1});
    }
    std::sort(plan.begin(), plan.end(), [](const Act& a, const Act& b) { return a.at < b.at; });
    auto t0 = std::chrono::steady_clock::now();
    uint64_t texts = 0, refused = 0;
    std::string err;
    for (const Act& a : plan) {
      if (!m.clock.waitUntil(a.at, &err, 60000)) {
        state.SkipWithError(err.c_str());
        return;
      }
      scenario::Node& from = *m.nodes[a.node];
      Frame reply;
      if (a.what == 0) {
        from.client().command(announceSelfCmd(true), &reply, 15000);
        continue;
      }
      scenario::Node& to = *m.nodes[(a.node + 1) % n == 0 && n > 1 ? a.node - 1 : a.node + 1];
      from.client().command(sendDirectTextCmd(to.key().data(), "hello", uint32_t(m.clock.epochSeconds() + a.at / kSecond)),
                            &reply, 15000);
      Sending s;
      if (decodeSending(reply, &s))
        texts++;
      else
        refused++;
      from.client().pushes().clear();
    }
    if (!m.clock.waitUntil(3600 * kSecond, &err, 60000)) {
      state.SkipWithError(err.c_str());
      return;
    }
    double wall = wallSince(t0);
    uint64_t steps = 0, ticks = 0, reports = 0;
    m.stopHub(&steps, &ticks, &reports);
    state.SetIterationTime(wall);
    state.counters["wall_s"] = wall;
    state.counters["speedup"] = 3600.0 / wall;
    state.counters["texts"] = double(texts);
    state.counters["texts_refused"] = double(refused);
    state.counters["steps"] = double(steps);
    state.counters["us_per_step"] = steps ? wall * 1e6 / double(steps) : 0;
  }
}
BENCHMARK(BM_VirtualHour)->Arg(20)->Arg(100)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_ClockStep(benchmark::State& state) {
  const int n = int(state.range(0));
  for (auto _ : state) {
    Mesh m(n);
    if (!m.ok) {
      state.SkipWithError(m.error.c_str());
      return;
    }
    auto t0 = std::chrono::steady_clock::now();
    std::string err;
    if (!m.clock.waitUntil(601 * kSecond, &err, 60000)) {
      state.SkipWithError(err.c_str());
      return;
    }
    double wall = wallSince(t0);
    uint64_t steps = 0, ticks = 0, reports = 0;
    if (!m.stopHub(&steps, &ticks, &reports) || steps == 0) {
      state.SkipWithError("no clock line from the hub");
      return;
    }
    state.SetIterationTime(wall);
    state.counters["steps"] = double(steps);
    state.counters["us_per_step"] = wall * 1e6 / double(steps);
    state.counters["datagrams_per_step"] = double(ticks + reports) / double(steps);
  }
}
BENCHMARK(BM_ClockStep)->Arg(5)->Arg(20)->Arg(50)->Arg(100)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Figures of a real tarnwick process driven over TCP loopback by the
// companion client library: the round trip of one command, frames handled
// per second with commands pipelined, and the CPU an idle node joined to an
// ether uses over 30 seconds (it should sleep in its wake loop).
// Run: build/bin/scenario_bench (the idle case alone takes 30 s).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "mesh_harness.h"

namespace {

using tarnwick::client::Frame;

// One node process for the link benchmarks: a radio alone (no hub), so only
// the companion link and the command dispatch are measured.
struct LoneNode {
  scenario::TempDir dir;
  std::unique_ptr<scenario::Node> node;
  std::string error;

  LoneNode() {
    std::string root = dir.file("root");
    ::mkdir(root.c_str(), 0700);
    node = std::make_unique<scenario::Node>("bench", 1, root, dir.file("node.log"));
    node->writePrefs(scenario::fastPrefs("bench", false));
    if (!node->start(TARNWICK_BIN, "", &error)) node.reset();
  }
};

LoneNode& loneNode() {
  static LoneNode n;
  return n;
}

void BM_CommandRoundTrip(benchmark::State& state) {
  LoneNode& n = loneNode();
  if (!n.node) {
    state.SkipWithError(n.error.c_str());
    return;
  }
  auto& client = n.node->client();
  Frame cmd = state.range(0) == 0 ? tarnwick::client::queryDeviceCmd(3) : tarnwick::client::helloCmd("bench");
  Frame reply;
  for (auto _ : state) {
    if (!client.command(cmd, &reply, 5000)) {
      state.SkipWithError("no reply");
      return;
    }
  }
  state.SetLabel(state.range(0) == 0 ? "CMD_QUERY_DEVICE" : "CMD_HELLO");
}
BENCHMARK(BM_CommandRoundTrip)->Arg(0)->Arg(1)->UseRealTime();

// Commands written back to back and then all answers read: the node
// handles one command per loop pass, so this is its frame rate.
void BM_PipelinedFrames(benchmark::State& state) {
  LoneNode& n = loneNode();
  if (!n.node) {
    state.SkipWithError(n.error.c_str());
    return;
  }
  auto& link = n.node->client().link();
  const int burst = static_cast<int>(state.range(0));
  Frame cmd = tarnwick::client::queryDeviceCmd(3), reply;
  for (auto _ : state) {
    for (int i = 0; i < burst; i++) link.send(cmd);
    for (int i = 0; i < burst; i++)
      if (!link.receive(&reply, 5000)) {
        state.SkipWithError("answers missing");
        return;
      }
  }
  state.SetItemsProcessed(state.iterations() * burst);
}
BENCHMARK(BM_PipelinedFrames)->Arg(16)->Arg(128)->UseRealTime();

// CPU time of every thread of `pid` in ns (schedstat's first field), and
// the context switches (voluntary + involuntary) of all its threads.
bool processCpu(pid_t pid, long long* cpu_ns, long long* switches) {
  std::string base = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(base.c_str());
  if (!d) return false;
  *cpu_ns = *switches = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream ss(base + "/" + e->d_name + "/schedstat");
    long long run = 0;
    if (ss >> run) *cpu_ns += run;
    std::ifstream st(base + "/" + e->d_name + "/status");
    std::string line;
    while (std::getline(st, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        *switches += std::stoll(line.substr(line.find(':') + 1));
  }
  ::closedir(d);
  return true;
}

// A node joined to a hub, its app connected, nothing to do for 30 s.
void BM_IdleNodeCpu(benchmark::State& state) {
  constexpr int kIdleSeconds = 30;
  for (auto _ : state) {
    scenario::TempDir dir;
    scenario::EtherHub hub;
    std::string err;
    const char* topo = R"({"stations": [{"id": 1}], "links": []})";
    if (!hub.start(BRACKLE_ETHER_BIN, dir.path(), topo, 7, &err)) {
      state.SkipWithError(err.c_str());
      return;
    }
    std::string root = dir.file("root");
    ::mkdir(root.c_str(), 0700);
    scenario::Node node("idle", 1, root, dir.file("node.log"));
    node.writePrefs(scenario::fastPrefs("idle", false));
    if (!node.start(TARNWICK_BIN, hub.address(), &err)) {
      state.SkipWithError(err.c_str());
      return;
    }
    pid_t pid = node.process().pid();
    long long cpu0, sw0, cpu1, sw1;
    processCpu(pid, &cpu0, &sw0);
    ::sleep(kIdleSeconds);
    processCpu(pid, &cpu1, &sw1);
    state.SetIterationTime(kIdleSeconds);
    state.counters["idle_cpu_ms"] = (cpu1 - cpu0) / 1e6;
    state.counters["idle_cpu_percent"] = (cpu1 - cpu0) / 1e7 / kIdleSeconds;
    state.counters["wakeups_per_s"] = double(sw1 - sw0) / kIdleSeconds;
    // The whole life of the process, start-up included, as getrusage sees the child.
    node.stop();
    const rusage& ru = node.process().usage();
    state.counters["lifetime_cpu_ms"] =
        (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
  }
}
BENCHMARK(BM_IdleNodeCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();

// rxcount: does every frame the ether hub counts as received reach the
// receiving node's radio? Runs N real tarnwick nodes on one hub with bursty
// flood traffic (adverts and channel texts, repeated by every third node),
// lets the air go quiet, then compares the hub's received count with the sum
// of the nodes' own radio counts (the companion counters), and accounts for
// the difference with what each node's emulated chip counted (the line
// "[plimsey] radio: ..." it prints at exit): frames it received that the
// node never read (RxDone was cleared before a read), frames a newer one
// took over before the node looked (it was busy for a frame's time), and
// locks it refused.
//
//   build/bin/rxcount --nodes 500 --seconds 60 --action-ms 20
//
// The mesh is a grid (each node hears its right and lower neighbour at
// 110 dB). Exit status 0 when the hub's count is the nodes' plus the
// superseded frames, 1 when they differ, 2 on
// misuse or when the mesh did not start.
#include <CLI/CLI.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../grid_links.h"
#include "commands.h"
#include "mesh_harness.h"

namespace {

using namespace tarnwick::client;
using scenario::monotonicMs;
using scenario::Node;

std::string gridTopology(int n, int cols) {
  std::ostringstream t;
  t << R"({"seed": 11, "stations": [)";
  for (int i = 1; i <= n; i++) t << (i > 1 ? ", " : "") << R"({"id": )" << i << "}";
  t << R"(], "links": )" << bench::gridLinks(n, cols) << "}";
  return t.str();
}

uint32_t le32(const Frame& f, size_t at) {
  return uint32_t(f[at]) | uint32_t(f[at + 1]) << 8 | uint32_t(f[at + 2]) << 16 | uint32_t(f[at + 3]) << 24;
}

// The number after `key` in `line` (0 when absent).
uint64_t numberAfter(const std::string& line, const std::string& key) {
  size_t at = line.find(key);
  if (at == std::string::npos) return 0;
  return std::strtoull(line.c_str() + at + key.size(), nullptr, 10);
}

// What one node's chip said at exit.
struct ChipAccount {
  bool found = false;
  uint64_t intact = 0, unread = 0, damaged_read = 0, read_again = 0, superseded = 0, refused = 0;
  std::map<std::string, uint64_t> by_reason;
};

ChipAccount chipAccount(const std::string& log) {
  ChipAccount a;
  size_t at = log.rfind("[plimsey] radio: ");
  if (at == std::string::npos) return a;
  std::string line = log.substr(at, log.find('\n', at) - at);
  a.found = true;
  a.intact = numberAfter(line, "radio: ");
  a.unread = numberAfter(line, "intact, ");
  a.damaged_read = numberAfter(line, "never read, ");
  a.read_again = numberAfter(line, "was cleared, ");
  a.superseded = numberAfter(line, "read again, ");
  a.refused = numberAfter(line, "locks refused ");
  for (const char* r : {"not_listening", "transmitting", "busy", "mismatched_settings", "late", "dropped"})
    a.by_reason[r] = numberAfter(line, std::string(r) + " ");
  return a;
}

// The hub's counters as it printed them when it stopped, by station.
struct HubStation {
  uint64_t received = 0, refused_by_radio = 0;
};

std::map<uint32_t, HubStation> hubCounters(const std::string& log) {
  std::map<uint32_t, HubStation> out;
  size_t at = log.rfind("brackle-ether: counters");
  if (at == std::string::npos) return out;
  std::istringstream in(log.substr(at));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("station ", 0) != 0) continue;
    uint32_t id = uint32_t(std::strtoul(line.c_str() + 8, nullptr, 10));
    out[id] = {numberAfter(line, "received "), numberAfter(line, "refused_by_radio ")};
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Compare the hub's received count with the nodes' own radio counts in a loaded mesh"};
  int nodes = 50;
  double seconds = 30;
  int action_ms = 50;
  int quiet_s = 8;
  int advert_percent = 50;
  std::string keep;
  app.add_option("--nodes", nodes, "Number of nodes")->check(CLI::Range(2, 2000))->capture_default_str();
  app.add_option("--seconds", seconds, "How long the traffic runs")->check(CLI::Range(1.0, 86400.0))->capture_default_str();
  app.add_option("--action-ms", action_ms, "Milliseconds between two traffic actions (the whole mesh)")
      ->check(CLI::Range(1, 60000))
      ->capture_default_str();
  app.add_option("--advert-percent", advert_percent, "Share of actions that flood an advert (the rest: channel texts)")
      ->check(CLI::Range(0, 100))
      ->capture_default_str();
  app.add_option("--quiet-seconds", quiet_s, "Seconds without traffic before the counts are read")
      ->check(CLI::Range(1, 600))
      ->capture_default_str();
  app.add_option("--dir", keep, "Keep the run (roots, logs, events) in this new directory");
  CLI11_PARSE(app, argc, argv);
  std::signal(SIGPIPE, SIG_IGN);

  scenario::TempDir tmp;
  std::string dir = keep.empty() ? tmp.path() : keep;
  if (!keep.empty() && ::mkdir(keep.c_str(), 0700) != 0) {
    std::fprintf(stderr, "rxcount: cannot create %s (it must not exist yet)\n", keep.c_str());
    return 2;
  }
  int cols = std::max(1, static_cast<int>(std::lround(std::sqrt(nodes))));
  scenario::EtherHub hub;
  std::string err;
  if (!hub.start(BRACKLE_ETHER_BIN, dir, gridTopology(nodes, cols), 11, &err)) {
    std::fprintf(stderr, "rxcount: %s\n", err.c_str());
    return 2;
  }
  long long t0 = monotonicMs();
  std::vector<std::unique_ptr<Node>> mesh;
  for (int i = 1; i <= nodes; i++) {
    std::string name = "n" + std::to_string(i);
    std::string root = dir + "/" + name;
    ::mkdir(root.c_str(), 0700);
    mesh.push_back(std::make_unique<Node>(name, i, root, dir + "/" + name + ".log"));
    if (!mesh.back()->writePrefs(scenario::fastPrefs(name, i % 3 == 0)) ||
        !mesh.back()->launch(TARNWICK_BIN, hub.address(), &err)) {
      std::fprintf(stderr, "rxcount: %s\n", err.c_str());
      return 2;
    }
  }
  for (auto& n : mesh) {
    for (int tries = 0;; tries++) {
      Node::Connected c = n->connect(&err);
      if (c == Node::Connected::kYes) break;
      if (c == Node::Connected::kFailed || tries >= 5 || !n->launch(TARNWICK_BIN, hub.address(), &err)) {
        std::fprintf(stderr, "rxcount: %s: %s\n", n->name().c_str(), err.c_str());
        return 2;
      }
    }
  }
  std::printf("rxcount: %d nodes on %s up in %.1f s; traffic for %.0f s, an action every %d ms (%d %% adverts)\n",
              nodes, hub.address().c_str(), (monotonicMs() - t0) / 1000.0, seconds, action_ms, advert_percent);
  std::fflush(stdout);

  std::mt19937 rng(11);
  long adverts = 0, texts = 0, no_answer = 0;
  long long end = monotonicMs() + static_cast<long long>(seconds * 1000);
  long long next = monotonicMs();
  while (monotonicMs() < end) {
    Node& from = *mesh[rng() % mesh.size()];
    Frame f;
    bool ok;
    if (static_cast<int>(rng() % 100) < advert_percent) {
      ok = from.client().command(announceSelfCmd(true), &f, scenario::kEventMs);
      adverts += ok;
    } else {
      std::string text = "rxcount " + std::to_string(texts) + " from " + from.name();
      ok = from.client().command(postChannelTextCmd(0, static_cast<uint32_t>(std::time(nullptr)), text), &f,
                                 scenario::kEventMs);
      texts += ok;
    }
    no_answer += !ok;
    // Pushes are not read: drop them so the link's buffer stays small.
    from.client().pushes().clear();
    next += action_ms;
    long long wait = next - monotonicMs();
    if (wait > 0) ::usleep(static_cast<useconds_t>(wait * 1000));
  }
  ::sleep(static_cast<unsigned>(quiet_s));

  // The nodes' own radio counts, then their chips' accounts as they stop.
  uint64_t node_recv = 0, node_errors = 0, unanswered = 0;
  std::vector<uint64_t> recv_of(mesh.size() + 1, 0);
  for (auto& n : mesh) {
    Frame f;
    if (!n->client().command(readCountersCmd(2), &f, scenario::kEventMs) || f.size() < 30 || f[0] != RSP_COUNTERS) {
      unanswered++;
      continue;
    }
    recv_of[n->id()] = le32(f, 2);
    node_recv += le32(f, 2);
    node_errors += le32(f, 26);
  }
  for (auto& n : mesh) n->stop();
  hub.process().stop(5000);
  std::map<uint32_t, HubStation> hc = hubCounters(hub.process().log());

  uint64_t hub_recv = 0, hub_refused = 0, chip_intact = 0, unread = 0, damaged_read = 0, read_again = 0, superseded = 0,
           refused = 0;
  std::map<std::string, uint64_t> by_reason;
  int accounts = 0;
  std::vector<std::string> differ;
  for (auto& n : mesh) {
    ChipAccount a = chipAccount(n->process().log());
    accounts += a.found;
    chip_intact += a.intact;
    unread += a.unread;
    damaged_read += a.damaged_read;
    read_again += a.read_again;
    superseded += a.superseded;
    refused += a.refused;
    for (const auto& [r, v] : a.by_reason) by_reason[r] += v;
    HubStation h = hc.count(n->id()) ? hc[n->id()] : HubStation{};
    hub_recv += h.received;
    hub_refused += h.refused_by_radio;
    int64_t gap = int64_t(h.received) - int64_t(recv_of[n->id()]) - int64_t(a.superseded);
    if (gap != 0 && differ.size() < 10) {
      char line[256];
      std::snprintf(line, sizeof line,
                    "  %s: hub %" PRIu64 ", node %" PRIu64 ", chip intact %" PRIu64 ", superseded %" PRIu64 ", never read %" PRIu64
                    ", damaged read as good %" PRIu64 ", read again %" PRIu64,
                    n->name().c_str(), h.received, recv_of[n->id()], a.intact, a.superseded, a.unread, a.damaged_read,
                    a.read_again);
      differ.push_back(line);
    }
  }
  std::printf("rxcount: %ld adverts and %ld channel texts sent, %ld commands unanswered, %" PRIu64
              " nodes did not give their counters, %d of %d chip accounts read\n",
              adverts, texts, no_answer, unanswered, accounts, nodes);
  std::printf("rxcount: hub received %" PRIu64 ", nodes' radios received %" PRIu64 " (difference %" PRId64
              "; node read errors %" PRIu64 ")\n",
              hub_recv, node_recv, int64_t(hub_recv) - int64_t(node_recv), node_errors);
  std::printf("rxcount: chips received intact %" PRIu64 "; %" PRIu64
              " of them superseded by a newer frame before the node looked; the nodes never read %" PRIu64
              ", read %" PRIu64 " damaged frames as good (read after CrcErr was cleared) and read %" PRIu64
              " frames again\n",
              chip_intact, superseded, unread, damaged_read, read_again);
  std::printf("rxcount: hub minus chips %" PRId64 "; hub minus (nodes + superseded) %" PRId64
              "; nodes minus (chips - superseded - never read + damaged read as good + read again) %" PRId64 "\n",
              int64_t(hub_recv) - int64_t(chip_intact), int64_t(hub_recv) - int64_t(node_recv + superseded),
              int64_t(node_recv + superseded + unread) - int64_t(chip_intact + damaged_read + read_again));
  std::printf("rxcount: locks refused by the chips %" PRIu64 " (", refused);
  bool first = true;
  for (const auto& [r, v] : by_reason) {
    std::printf("%s%s %" PRIu64, first ? "" : ", ", r.c_str(), v);
    first = false;
  }
  std::printf("); the hub counted %" PRIu64 " frames refused_by_radio\n", hub_refused);
  for (const std::string& d : differ) std::printf("%s\n", d.c_str());
  std::fflush(stdout);
  return hub_recv == node_recv + superseded ? 0 : 1;
}

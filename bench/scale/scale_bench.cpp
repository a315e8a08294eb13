// scale: runs N real nodes the way brackle-sim does (its MeshRuntime: the
// ether hub and one tarnwick per station), makes traffic and writes one JSON
// of the figures: start-up time (launch to every node answering on its
// companion port), per-node private memory, idle CPU per node, flood adverts
// (every node sends one; the hub counts who transmitted), direct texts sent
// and acknowledged, the hub's transmissions per second and lateness.
//
//   build/bin/scale_bench --nodes 1000 --out scale-1000.json
//   build/bin/scale_bench --nodes 500 --startups 20 --out startups-500.json
//
// The mesh is a grid: each node hears its right and lower neighbour (110 dB
// links), every tenth node repeats. With --startups K the mesh is started and
// stopped K times (fresh roots each time) and only the start-ups are
// measured; a node that does not answer is named with the last lines of its
// log. Exit status 0, 1 when a node did not start, 2 on misuse.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../grid_links.h"
#include "client.h"
#include "commands.h"
#include "launch_plan.h"
#include "mesh_runtime.h"
#include "ports.h"
#include "proc_figures.h"
#include "process.h"
#include "run_files.h"
#include "task_ids.h"
#include "text_losses.h"

namespace {

using json = nlohmann::json;
using namespace tarnwick::client;
using brackle::monotonicMs;

volatile std::sig_atomic_t g_stop = 0;

struct Settings {
  int nodes = 100;
  int startups = 1;
  int repeat_every = 10;
  double advert_s = 30, text_s = 30, text_wait_s = 90, settle_s = 10, idle_s = 30;
  int text_retries = 2;
  int ready_timeout_s = 60;
  int node_nice = 0, hub_nice = -10;
  bool hub_realtime = true;
  unsigned pings_per_second = 0;  // 0: the hub's default
  std::string clock = "real", speed = "1";
  std::string order = "shuffled";  // in which order the nodes advertise and text
  std::string out, dir;
  std::string account;  // a kept run to account for instead of a run
};

// Companion ports for `n` nodes: a block of consecutive free ports when
// there is one, else free ports one by one from the launcher's range (other
// meshes on the machine may hold a few ports anywhere in it, and 10,000
// nodes leave little room). Empty when there are not enough.
std::vector<int> freeCompanionPorts(int n) {
  std::vector<int> ports;
  if (int base = brackle::findFreeBasePort(n); base > 0) {
    for (int i = 1; i <= n; i++) ports.push_back(base + i);
    return ports;
  }
  for (int p = 20001; p < 32000 && static_cast<int>(ports.size()) < n; p++)
    if (brackle::tcpPortFree(static_cast<uint16_t>(p))) ports.push_back(p);
  if (static_cast<int>(ports.size()) < n) ports.clear();
  return ports;
}

// One station in `every` repeats, placed by grid position so that no two
// repeaters are neighbours whatever the width: a flood then goes at most two
// hops and the mesh has the same shape at every size. (Every K-th station by
// number would line the repeaters up in whole columns when the width is a
// multiple of K, and floods would run the grid's length along them.) With 45
// columns and K = 10 this is the same set as every tenth by number.
bool repeats(int index, int cols, int every) {
  if (every <= 0) return false;
  int row = index / cols, col = index % cols;
  return (col + 1 + (every / 2) * row) % every == 0;
}

std::string gridTopology(int n, int repeat_every, const std::vector<int>& ports) {
  int cols = std::max(1, static_cast<int>(std::lround(std::sqrt(n))));
  std::ostringstream t;
  t << R"({"seed": 11, "launcher": {"radio": {"freq": 869.525, "bw": 500, "sf": 7, "cr": 5, "tx": 22}}, "stations": [)";
  for (int i = 1; i <= n; i++)
    t << (i > 1 ? ", " : "") << R"({"id": )" << i << R"(, "name": "n)" << i << R"(", "companion_port": )" << ports[i - 1]
      << R"(, "repeat": )" << (repeats(i - 1, cols, repeat_every) ? "true" : "false") << "}";
  t << R"(], "links": )" << bench::gridLinks(n, cols) << "}";
  return t.str();
}

std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string l;
  std::getline(in, l);
  return l;
}

json machine() {
  utsname u{};
  uname(&u);
  long mem_kb = 0;
  std::ifstream mi("/proc/meminfo");
  std::string k;
  while (mi >> k) {
    if (k == "MemTotal:") {
      mi >> mem_kb;
      break;
    }
    std::getline(mi, k);
  }
  std::string model;
  std::ifstream ci("/proc/cpuinfo");
  for (std::string l; std::getline(ci, l);)
    if (l.rfind("model name", 0) == 0) {
      model = l.substr(l.find(':') + 2);
      break;
    }
  return {{"cores", sysconf(_SC_NPROCESSORS_ONLN)},
          {"cpu", model},
          {"memory_kb", mem_kb},
          {"kernel", std::string(u.release)},
          {"load_average", firstLine("/proc/loadavg")}};
}

std::string utcNow() {
  char buf[32];
  std::time_t t = std::time(nullptr);
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  return buf;
}

json summaryJson(const scale::Summary& s, int digits) {
  auto r = [&](double x) { return std::round(x * std::pow(10, digits)) / std::pow(10, digits); };
  return {{"min", r(s.min)}, {"median", r(s.median)}, {"mean", r(s.mean)}, {"max", r(s.max)}, {"count", s.count}};
}

// One launched mesh: the runtime and a client per node.
struct Mesh {
  std::unique_ptr<brackle::MeshRuntime> runtime;
  std::vector<brackle::NodeView> nodes;
  std::vector<std::unique_ptr<Client>> clients;  // null where the node did not start
  // Called by drain() with each node's pushes, then once per pass.
  std::function<void(size_t node, const Frame& push)> on_push;
  std::function<void()> on_pass;
  double startup_s = 0;
  brackle::StartTimes phases;
  std::vector<std::string> failures;
};

bool launch(const Settings& s, const std::string& run_dir, Mesh* m, std::string* err) {
  if (!brackle::makeDirs(run_dir)) return *err = "cannot create " + run_dir, false;
  std::vector<int> ports = freeCompanionPorts(s.nodes);
  if (ports.empty()) return *err = "no free companion ports for " + std::to_string(s.nodes) + " nodes", false;
  std::string topo = gridTopology(s.nodes, s.repeat_every, ports), topo_path = run_dir + "/topology.json";
  if (!brackle::writeFileAtomic(topo_path, topo, err)) return false;
  brackle::LaunchPlan plan;
  if (!brackle::planLaunch(topo, run_dir, 0, &plan, err)) return *err = "cannot plan the mesh: " + *err, false;
  brackle::MeshOptions o;
  o.bin_dir = TARNWICK_BIN_DIR;
  o.run_dir = run_dir;
  o.topology_path = topo_path;
  o.seed = 11;
  o.keep_going = true;
  o.reassign_taken_ports = true;
  o.ready_timeout_ms = s.ready_timeout_s * 1000;
  o.node_priority.nice_increment = s.node_nice;
  o.hub_priority = {s.hub_nice, s.hub_realtime};
  if (s.pings_per_second) o.hub_args = {"--pings-per-second", std::to_string(s.pings_per_second)};
  if (s.clock == "virtual") {
    // The hub checks the speed; a bad one fails the start with its message.
    o.hub_args.insert(o.hub_args.end(), {"--clock", "virtual", "--speed", s.speed});
    o.node_env.push_back("BRACKLE_CLOCK=virtual");
  }
  m->runtime = std::make_unique<brackle::MeshRuntime>(plan, o);
  long long t0 = monotonicMs();
  if (!m->runtime->start(err, &m->failures)) return false;
  m->startup_s = (monotonicMs() - t0) / 1000.0;
  m->phases = m->runtime->startTimes();
  m->nodes = m->runtime->nodes();
  return true;
}

void connectClients(Mesh* m, long* failed) {
  for (const auto& v : m->nodes) {
    std::unique_ptr<Client> c;
    if (v.state == brackle::NodeState::kRunning) {
      std::string err;
      auto link = Link::open(brackle::companionOf(v.plan), 5000, &err);
      if (link) c = std::make_unique<Client>(std::move(link));
      else (*failed)++;
    }
    m->clients.push_back(std::move(c));
  }
}

// Reads what every node pushed since the last pass.
void drain(Mesh* m) {
  for (size_t i = 0; i < m->clients.size(); i++) {
    auto& c = m->clients[i];
    if (!c) continue;
    Frame f;
    while (c->link().receive(&f, 0)) c->pushes().push_back(f);
    if (m->on_push)
      for (const Frame& p : c->pushes()) m->on_push(i, p);
    c->pushes().clear();
  }
  if (m->on_pass) m->on_pass();
}

// Runs `step(i)` for each node index of `order`, spread evenly over
// `seconds`, draining pushes in between.
template <typename Step>
void paced(Mesh* m, const std::vector<size_t>& order, double seconds, Step step) {
  long long start = monotonicMs(), last_drain = start;
  size_t count = order.size();
  for (size_t k = 0; k < count && !g_stop; k++) {
    long long due = start + static_cast<long long>(seconds * 1000.0 * static_cast<double>(k) / static_cast<double>(count));
    for (long long now = monotonicMs(); now < due; now = monotonicMs()) {
      if (now - last_drain >= 100) {
        drain(m);
        last_drain = now;
      }
      ::usleep(static_cast<useconds_t>(std::min<long long>(due - now, 20) * 1000));
    }
    step(order[k]);
  }
}

void waitSeconds(Mesh* m, double seconds, const std::function<bool()>& done = nullptr) {
  long long end = monotonicMs() + static_cast<long long>(seconds * 1000);
  while (!g_stop && monotonicMs() < end && !(done && done())) {
    drain(m);
    ::usleep(100000);
  }
}

// The direct texts, sent as companion apps send them (tarnwick-cli's
// --retries, the Python client's send_and_confirm): when no acknowledgement
// comes within the node's timeout (plus the app's slack), the text goes
// again with the next attempt number; when the direct attempts all failed,
// the path is forgotten and the text floods once more.
class Texts {
 public:
  static constexpr int kSlackMs = 5000;
  Texts(Mesh* m, int retries) : _m(m), _retries(retries) {}

  // Node `i` sends `body` to `to`; false when the node did not take it
  // (`refused` tells a refusal from no answer).
  bool start(size_t i, const Contact& to, const std::string& body, bool* refused) {
    Text t;
    t.node = i;
    t.to = to;
    t.body = body;
    t.ts = static_cast<uint32_t>(std::time(nullptr));
    t.budget = _retries + 1;
    if (!send(t, refused)) return false;
    _by_node[i] = _texts.size();
    _texts.push_back(t);
    return true;
  }
  void onPush(size_t node, const Frame& f) {
    Delivered d;
    auto it = _by_node.find(node);
    if (it == _by_node.end() || f.empty() || f[0] != PUSH_DELIVERED || !decodeDelivered(f, &d)) return;
    Text& t = _texts[it->second];
    if (t.state != kWaiting || !t.tags.count(d.ack)) return;
    t.state = kDelivered;
    t.first_try = d.ack == t.first_tag;
  }
  // Resends the texts whose wait is over.
  void onPass() {
    long long now = monotonicMs();
    for (Text& t : _texts) {
      if (t.state != kWaiting || now < t.deadline) continue;
      bool refused = false;
      if (--t.budget > 0) {
      } else if (t.any_direct && !t.reset) {
        Frame f;
        t.reset = true;
        _m->clients[t.node]->command(forgetPathCmd(t.to.pub_key), &f, 5000);
      } else {
        t.state = kGaveUp;
        continue;
      }
      t.attempt = std::min(t.attempt + 1, 255);
      if (!send(t, &refused)) t.state = kGaveUp;
    }
  }
  bool settled() const {
    for (const Text& t : _texts)
      if (t.state == kWaiting) return false;
    return true;
  }
  json figures() const {
    long delivered = 0, first_try = 0, gave_up = 0, waiting = 0, sends = 0;
    for (const Text& t : _texts) {
      delivered += t.state == kDelivered;
      first_try += t.state == kDelivered && t.first_try;
      gave_up += t.state == kGaveUp;
      waiting += t.state == kWaiting;
      sends += t.sends;
    }
    return {{"delivered_first_try", first_try}, {"delivered_after_resends", delivered}, {"not_delivered", gave_up + waiting},
            {"sends", sends},                   {"retries_per_text", _retries}};
  }
  // One record per text: the sender's station, the contact it wrote to, the
  // acknowledgement each send awaits and how the text ended; what the loss
  // accounting matches against the events file.
  std::vector<scale::TextRecord> accountRecords() const {
    std::vector<scale::TextRecord> out;
    for (const Text& t : _texts) {
      scale::TextRecord r;
      r.from = _m->nodes[t.node].plan.id;
      r.to_key = hex(t.to.pub_key.data(), t.to.pub_key.size());
      r.tags.assign(t.tags.begin(), t.tags.end());
      r.delivered = t.state == kDelivered;
      out.push_back(std::move(r));
    }
    return out;
  }
  // The same as JSON, kept with the run (mesh/texts.json) for --account.
  json records() const {
    json out = json::array();
    for (const scale::TextRecord& r : accountRecords())
      out.push_back({{"from", r.from}, {"to_key", r.to_key}, {"tags", r.tags}, {"delivered", r.delivered}});
    return out;
  }

 private:
  enum State { kWaiting, kDelivered, kGaveUp };
  struct Text {
    size_t node = 0;
    Contact to{};
    std::string body;
    uint32_t ts = 0;
    int attempt = 0;  // of the last send
    int budget = 0;   // sends left before the path is forgotten
    int sends = 0;
    bool any_direct = false, reset = false, first_try = false;
    std::set<uint32_t> tags;  // the acknowledgements of every attempt
    uint32_t first_tag = 0;
    long long deadline = 0;  // of the last send (monotonicMs)
    State state = kWaiting;
  };
  bool send(Text& t, bool* refused) {
    Frame f;
    Sending sending;
    if (!_m->clients[t.node]->command(
            sendDirectTextCmd(t.to.pub_key.data(), t.body, t.ts, static_cast<uint8_t>(t.attempt)), &f, 5000))
      return *refused = false, false;
    if (f.empty() || f[0] != RSP_SENDING || !decodeSending(f, &sending)) return *refused = true, false;
    t.sends++;
    if (t.tags.empty()) t.first_tag = sending.tag;
    t.tags.insert(sending.tag);
    t.any_direct = t.any_direct || !sending.flood;
    t.deadline = monotonicMs() + sending.timeout_ms + kSlackMs;
    return true;
  }
  Mesh* _m;
  int _retries;
  std::vector<Text> _texts;
  std::map<size_t, size_t> _by_node;  // sender -> its text
};

json memoryJson(const Mesh& m) {
  std::vector<double> priv, rss, pss;
  for (const auto& v : m.nodes) {
    if (v.pid <= 0) continue;
    scale::Memory x = scale::memoryOf(v.pid);
    if (x.private_kb < 0) continue;
    priv.push_back(static_cast<double>(x.private_kb));
    rss.push_back(static_cast<double>(x.rss_kb));
    pss.push_back(static_cast<double>(x.pss_kb));
  }
  return {{"private_kb", summaryJson(scale::summarize(priv), 0)},
          {"pss_kb", summaryJson(scale::summarize(pss), 0)},
          {"rss_kb", summaryJson(scale::summarize(rss), 0)}};
}

// How many threads each node runs now (median, max).
json threadsJson(const Mesh& m) {
  std::vector<double> t;
  for (const auto& v : m.nodes) {
    int n = v.pid > 0 ? scale::threadsOf(v.pid) : -1;
    if (n > 0) t.push_back(n);
  }
  return summaryJson(scale::summarize(t), 2);
}

std::vector<long long> cpuOfNodes(const Mesh& m) {
  std::vector<long long> out;
  for (const auto& v : m.nodes) out.push_back(v.pid > 0 ? scale::cpuNsOf(v.pid) : -1);
  return out;
}

// The start-up's phases; `launch_ms_per_node` is the cost of starting one
// node's process from the launcher's thread.
json phasesJson(const Mesh& m, int nodes) {
  return {{"prepare_ms", m.phases.prepare_ms},
          {"launch_ms", m.phases.launch_ms},
          {"launch_ms_per_node", std::round(static_cast<double>(m.phases.launch_ms) / nodes * 1000) / 1000},
          {"ready_ms", m.phases.ready_ms}};
}

json failuresJson(const Mesh& m) {
  json f = json::array();
  for (const auto& w : m.failures) f.push_back(w);
  return f;
}

int runStartups(const Settings& s, const std::string& dir, json* out) {
  json runs = json::array();
  int bad_runs = 0;
  for (int k = 1; k <= s.startups && !g_stop; k++) {
    std::string run_dir = dir + "/startup-" + std::to_string(k), err;
    Mesh m;
    json r = {{"run", k}, {"load_average_before", firstLine("/proc/loadavg")}};
    if (!launch(s, run_dir, &m, &err)) {
      std::fprintf(stderr, "scale: start-up %d: %s\n", k, err.c_str());
      r["error"] = err;
      bad_runs++;
    } else {
      pid_t hub = m.runtime->hubPid();
      long long hub_cpu = hub > 0 ? scale::cpuNsOf(hub) : -1;
      scale::HubCounters c;
      if (scale::fetchHubCounters(m.runtime->metricsAddress(), &c, &err))
        r["hub"] = {{"cpu_share_during_startup", hub_cpu >= 0 ? std::round(hub_cpu / (m.startup_s * 1e9) * 1e4) / 1e4 : -1},
                    {"deadline_late_us", {{"p50", c.late_p50_us}, {"p99", c.late_p99_us}, {"max", c.late_max_us}}},
                    {"datagram_wait_us", {{"p50", c.wait_p50_us}, {"p99", c.wait_p99_us}, {"max", c.wait_max_us}}}};
      r["seconds"] = std::round(m.startup_s * 1000) / 1000;
      r["phases"] = phasesJson(m, s.nodes);
      r["failed"] = failuresJson(m);
      bad_runs += m.failures.empty() ? 0 : 1;
      std::printf("scale: start-up %d of %d: %d nodes in %.2f s (launch %.2f ms a node), %zu did not answer; hub: %s\n", k,
                  s.startups, s.nodes, m.startup_s, static_cast<double>(m.phases.launch_ms) / s.nodes, m.failures.size(),
                  r.contains("hub") ? r["hub"].dump().c_str() : "no counters");
      for (const auto& w : m.failures) std::printf("scale:   %s\n", w.c_str());
      std::fflush(stdout);
    }
    if (m.runtime) m.runtime->shutdown();
    // Each start-up gets fresh roots; a kept --dir holds only the last.
    std::error_code ec;
    if (k < s.startups) std::filesystem::remove_all(run_dir, ec);
    runs.push_back(r);
  }
  (*out)["startups"] = runs;
  (*out)["startups_with_a_node_that_did_not_answer"] = bad_runs;
  return bad_runs ? 1 : 0;
}

int runTraffic(const Settings& s, const std::string& dir, json* out) {
  Mesh m;
  std::string err;
  if (!launch(s, dir + "/mesh", &m, &err)) {
    std::fprintf(stderr, "scale: %s\n", err.c_str());
    return 1;
  }
  std::printf("scale: %d nodes answer after %.2f s (launch %.2f ms a node; %zu did not)\n", s.nodes, m.startup_s,
              static_cast<double>(m.phases.launch_ms) / s.nodes, m.failures.size());
  std::fflush(stdout);
  json& j = *out;
  j["startup"] = {
      {"seconds", std::round(m.startup_s * 1000) / 1000}, {"phases", phasesJson(m, s.nodes)}, {"failed", failuresJson(m)}};
  long connect_failed = 0;
  connectClients(&m, &connect_failed);
  j["startup"]["clients_not_connected"] = connect_failed;
  j["memory_after_start"] = memoryJson(m);
  j["threads_per_node_after_start"] = threadsJson(m);
  pid_t hub = m.runtime->hubPid();
  std::string metrics = m.runtime->metricsAddress();
  // Flood adverts: every node once, spread over the phase.
  scale::HubCounters c0, c1, c2;
  if (!scale::fetchHubCounters(metrics, &c0, &err)) std::fprintf(stderr, "scale: %s\n", err.c_str());
  long long hub_cpu0 = hub > 0 ? scale::cpuNsOf(hub) : -1;
  long long t_adverts = monotonicMs();
  long adverts_ok = 0, adverts_unanswered = 0;
  // Node i's grid neighbours are i ± 1 and i ± the row: in index order a
  // node's neighbourhood sends within a few steps, several frames on the air
  // around one receiver at once, which a mesh whose nodes act on their own
  // does not see. A fixed shuffle spreads each neighbourhood over the phase.
  std::vector<size_t> order(m.clients.size());
  std::iota(order.begin(), order.end(), size_t{0});
  if (s.order == "shuffled") std::shuffle(order.begin(), order.end(), std::mt19937(7));
  paced(&m, order, s.advert_s, [&](size_t i) {
    if (!m.clients[i]) return;
    Frame f;
    if (m.clients[i]->command(announceSelfCmd(true), &f, 5000) && !f.empty() && f[0] == RSP_OK) adverts_ok++;
    else adverts_unanswered++;
  });
  waitSeconds(&m, 5);  // the last adverts' floods settle
  double advert_phase_s = (monotonicMs() - t_adverts) / 1000.0;
  if (!scale::fetchHubCounters(metrics, &c1, &err)) std::fprintf(stderr, "scale: %s\n", err.c_str());
  long sent_advert = 0;
  for (const auto& v : m.nodes)
    if (c1.sent[v.plan.id] > c0.sent[v.plan.id]) sent_advert++;
  uint64_t advert_tx = c1.sent_total() - c0.sent_total();
  std::printf("scale: adverts: %ld answered, %ld of %d stations transmitted, %llu frames in %.1f s\n", adverts_ok,
              sent_advert, s.nodes, static_cast<unsigned long long>(advert_tx), advert_phase_s);
  std::fflush(stdout);
  j["adverts"] = {{"commands_answered", adverts_ok},
                  {"commands_unanswered", adverts_unanswered},
                  {"stations_that_transmitted", sent_advert},
                  {"hub_frames", advert_tx},
                  {"seconds", std::round(advert_phase_s * 10) / 10},
                  {"hub_tx_per_s", std::round(static_cast<double>(advert_tx) / advert_phase_s * 10) / 10}};

  // Direct texts: every node to one contact it heard, spread over the phase.
  std::mt19937 rng(11);
  long texts_sent = 0, texts_refused = 0, no_contact = 0, texts_unanswered = 0;
  long long t_texts = monotonicMs();
  Texts texts(&m, s.text_retries);
  m.on_push = [&](size_t i, const Frame& f) { texts.onPush(i, f); };
  m.on_pass = [&] { texts.onPass(); };
  paced(&m, order, s.text_s, [&](size_t i) {
    if (!m.clients[i]) return;
    Client& c = *m.clients[i];
    std::deque<Contact> contacts;
    if (!c.listContacts(&contacts, 5000)) {
      texts_unanswered++;
      return;
    }
    if (contacts.empty()) {
      no_contact++;
      return;
    }
    const Contact& to = contacts[rng() % contacts.size()];
    bool refused = false;
    if (texts.start(i, to, "scale " + std::to_string(i) + " to " + to.name, &refused))
      texts_sent++;
    else
      (refused ? texts_refused : texts_unanswered)++;
  });
  waitSeconds(&m, s.text_wait_s, [&] { return texts.settled(); });
  m.on_push = nullptr;
  m.on_pass = nullptr;
  json delivery = texts.figures();
  if (!brackle::writeFileAtomic(dir + "/mesh/texts.json", texts.records().dump(1) + "\n", &err))
    std::fprintf(stderr, "scale: %s\n", err.c_str());
  double text_phase_s = (monotonicMs() - t_texts) / 1000.0;
  long long hub_cpu1 = hub > 0 ? scale::cpuNsOf(hub) : -1;
  if (!scale::fetchHubCounters(metrics, &c2, &err)) std::fprintf(stderr, "scale: %s\n", err.c_str());
  uint64_t text_tx = c2.sent_total() - c1.sent_total();
  std::printf(
      "scale: texts: %ld sent, %ld acknowledged at the first try, %ld after resends (%ld sends), %ld refused, %ld "
      "without a contact, %ld unanswered\n",
      texts_sent, delivery["delivered_first_try"].get<long>(), delivery["delivered_after_resends"].get<long>(),
      delivery["sends"].get<long>(), texts_refused, no_contact, texts_unanswered);
  std::fflush(stdout);
  j["texts"] = {{"sent", texts_sent},
                {"offered_per_second", std::round(static_cast<double>(texts_sent) / s.text_s * 100) / 100},
                {"delivered", delivery["delivered_after_resends"]},
                {"delivery", delivery},
                {"refused", texts_refused},
                {"senders_without_contact", no_contact},
                {"commands_unanswered", texts_unanswered},
                {"hub_frames", text_tx},
                {"seconds", std::round(text_phase_s * 10) / 10},
                {"hub_tx_per_s", std::round(static_cast<double>(text_tx) / text_phase_s * 10) / 10}};
  double traffic_s = advert_phase_s + text_phase_s;
  j["hub"] = {{"frames", c2.sent_total()},
              {"tx_per_s_during_traffic", std::round(static_cast<double>(c2.sent_total() - c0.sent_total()) / traffic_s * 10) / 10},
              {"cpu_share_during_traffic",
               hub_cpu0 >= 0 && hub_cpu1 >= 0 ? std::round((hub_cpu1 - hub_cpu0) / (traffic_s * 1e9) * 1e4) / 1e4 : -1},
              {"deadline_late_us", {{"p50", c2.late_p50_us}, {"p99", c2.late_p99_us}, {"max", c2.late_max_us}}},
              {"datagram_wait_us", {{"p50", c2.wait_p50_us}, {"p99", c2.wait_p99_us}, {"max", c2.wait_max_us}}}};
  j["memory"] = memoryJson(m);

  // Idle: no commands for a while, then the CPU each node used over a window.
  waitSeconds(&m, s.settle_s);
  scale::HubCounters k0, k1;
  if (!scale::fetchHubCounters(metrics, &k0, &err)) std::fprintf(stderr, "scale: %s\n", err.c_str());
  std::vector<long long> cpu0 = cpuOfNodes(m);
  long long hub_idle0 = hub > 0 ? scale::cpuNsOf(hub) : -1;
  long long t_idle = monotonicMs();
  waitSeconds(&m, s.idle_s);
  double idle_s = (monotonicMs() - t_idle) / 1000.0;
  std::vector<long long> cpu1 = cpuOfNodes(m);
  j["threads_per_node_idle"] = threadsJson(m);
  long long hub_idle1 = hub > 0 ? scale::cpuNsOf(hub) : -1;
  if (!scale::fetchHubCounters(metrics, &k1, &err)) std::fprintf(stderr, "scale: %s\n", err.c_str());
  // The keep-alive as the hub saw it over the idle window; rejoins and
  // reclaimed slots over the whole run (a hub too slow to answer shows there).
  j["keepalive"] = {{"interval_s", k1.keepalive_s},
                    {"hub_pings_per_s",
                     k0.pings >= 0 && k1.pings >= k0.pings ? std::round((k1.pings - k0.pings) / idle_s * 10) / 10 : -1},
                    {"rejoins", k1.rejoins},
                    {"slots_reclaimed", k1.reclaimed}};
  std::vector<double> pct;
  for (size_t i = 0; i < cpu0.size(); i++)
    if (cpu0[i] >= 0 && cpu1[i] >= cpu0[i]) pct.push_back((cpu1[i] - cpu0[i]) / (idle_s * 1e9) * 100.0);
  scale::Summary idle = scale::summarize(pct);
  j["idle_cpu_percent_of_a_core_per_node"] = summaryJson(idle, 5);
  j["idle_cpu_percent_of_a_core_per_node"]["window_s"] = std::round(idle_s * 10) / 10;
  j["idle_cpu_percent_of_a_core_all_nodes"] = std::round(idle.mean * static_cast<double>(idle.count) * 1000) / 1000;
  j["idle_cpu_percent_of_a_core_hub"] =
      hub_idle0 >= 0 && hub_idle1 >= 0 ? std::round((hub_idle1 - hub_idle0) / (idle_s * 1e9) * 100.0 * 1000) / 1000 : -1;
  std::printf("scale: private memory median %.0f kB, max %.0f kB; idle CPU per node mean %.4f %%, max %.4f %% of a core\n",
              j["memory"]["private_kb"]["median"].get<double>(), j["memory"]["private_kb"]["max"].get<double>(),
              idle.mean, idle.max);
  std::printf("scale: idle hub %.3f %% of a core, keep-alive every %.0f s, %.1f pings/s; %lld rejoins, %lld slots reclaimed\n",
              j["idle_cpu_percent_of_a_core_hub"].get<double>(), k1.keepalive_s,
              j["keepalive"]["hub_pings_per_s"].get<double>(), k1.rejoins, k1.reclaimed);
  std::fflush(stdout);
  m.clients.clear();
  m.runtime->shutdown();
  // The hub has written every record once it stopped.
  json losses;
  if (scale::accountTextLosses(dir + "/mesh/events.jsonl", texts.accountRecords(), &losses, &err)) {
    j["texts"]["losses"] = losses;
    std::printf("scale: texts not acknowledged, by where they were lost: %s\n", losses["classes"].dump().c_str());
  } else {
    std::fprintf(stderr, "scale: %s\n", err.c_str());
  }
  return m.failures.empty() && connect_failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Run N real nodes with brackle-sim's runtime, make traffic and write the figures as JSON"};
  Settings s;
  app.add_option("--nodes", s.nodes, "Number of nodes")->check(CLI::Range(2, 11000))->capture_default_str();
  app.add_option("--out", s.out, "Write the figures to this JSON file")->required();
  app.add_option("--startups", s.startups, "Only start and stop the mesh this many times, measuring the start-ups")
      ->check(CLI::Range(1, 1000))
      ->capture_default_str();
  app.add_option("--repeat-every", s.repeat_every, "One node in K repeats, no two of them grid neighbours (0: none)")
      ->check(CLI::Range(0, 1000000))
      ->capture_default_str();
  app.add_option("--advert-seconds", s.advert_s, "Seconds over which every node sends one flood advert")
      ->check(CLI::Range(1.0, 3600.0))
      ->capture_default_str();
  app.add_option("--text-seconds", s.text_s, "Seconds over which every node sends one direct text")
      ->check(CLI::Range(1.0, 3600.0))
      ->capture_default_str();
  app.add_option("--text-retries", s.text_retries, "Resends of a text whose acknowledgement does not come, as apps do")
      ->check(CLI::Range(0, 16))
      ->capture_default_str();
  app.add_option("--text-wait-seconds", s.text_wait_s, "Longest wait for the acknowledgements and resends after the last text")
      ->check(CLI::Range(0.0, 3600.0))
      ->capture_default_str();
  app.add_option("--idle-seconds", s.idle_s, "Window over which idle CPU is measured")
      ->check(CLI::Range(1.0, 3600.0))
      ->capture_default_str();
  app.add_option("--settle-seconds", s.settle_s, "Quiet time before the idle window")
      ->check(CLI::Range(0.0, 3600.0))
      ->capture_default_str();
  app.add_option("--ready-timeout", s.ready_timeout_s, "Seconds, after the last node is started, for all to answer")
      ->check(CLI::Range(1, 3600))
      ->capture_default_str();
  app.add_option("--node-nice", s.node_nice, "Added to the nodes' nice value (the hub keeps the bench's)")
      ->check(CLI::Range(-39, 39))
      ->capture_default_str();
  app.add_option("--hub-nice", s.hub_nice, "Added to the hub's nice value (below 0 only where permitted; brackle-sim's -10)")
      ->check(CLI::Range(-39, 39))
      ->capture_default_str();
  app.add_option("--hub-realtime", s.hub_realtime, "Run the hub SCHED_RR where permitted, as brackle-sim does")
      ->capture_default_str();
  app.add_option("--dir", s.dir, "Keep the run (roots, logs, capture) in this new directory");
  app.add_option("--pings-per-second", s.pings_per_second,
                 "The hub's keep-alive budget (brackle-ether --pings-per-second; default its own 1000)")
      ->check(CLI::Range(1u, 1000000u));
  app.add_option("--clock", s.clock, "real, or virtual: the mesh on the hub's clock (docs/virtual-time.md)")
      ->check(CLI::IsMember({"real", "virtual"}))
      ->capture_default_str();
  app.add_option("--speed", s.speed, "With --clock virtual: X times real time, as brackle-sim --speed")
      ->capture_default_str();
  app.add_option("--order", s.order,
                 "The order in which the nodes advertise and send their text: shuffled (fixed seed), or index "
                 "(grid neighbours one after another, as before)")
      ->check(CLI::IsMember({"shuffled", "index"}))
      ->capture_default_str();
  app.add_option("--account", s.account,
                 "Only account for the unacknowledged texts of a run kept with --dir (its mesh/texts.json and events)");
  CLI11_PARSE(app, argc, argv);

  if (!s.account.empty()) {
    std::vector<scale::TextRecord> texts;
    json losses;
    std::string err;
    if (!scale::readTextRecords(s.account + "/mesh/texts.json", &texts, &err) ||
        !scale::accountTextLosses(s.account + "/mesh/events.jsonl", texts, &losses, &err) ||
        !brackle::writeFileAtomic(s.out, json{{"losses", losses}}.dump(2) + "\n", &err)) {
      std::fprintf(stderr, "scale: %s\n", err.c_str());
      return 2;
    }
    std::printf("scale: %s\n", losses.dump().c_str());
    return 0;
  }

  std::signal(SIGINT, [](int) { g_stop = 1; });
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  std::signal(SIGPIPE, SIG_IGN);

  // A client and a log per node, and the runtime's probes: raise our limit.
  unsigned long long fds = brackle::raiseDescriptorLimit();
  if (fds < static_cast<unsigned long long>(s.nodes) + 256) {
    std::fprintf(stderr, "scale: %d nodes need about %d open descriptors; the limit is %llu\n", s.nodes, s.nodes + 256,
                 fds);
    return 2;
  }
  // A mesh larger than the kernel's pid_max allows fails half-way, for every
  // program on the machine: refuse before anything starts.
  std::string short_of_ids = brackle::taskIdShortfall(s.nodes, brackle::machineTaskIds());
  if (!short_of_ids.empty()) {
    std::fprintf(stderr, "scale: %s\n", short_of_ids.c_str());
    return 2;
  }
  std::string dir = s.dir;
  bool temporary = dir.empty();
  if (temporary) {
    char tmpl[] = "/tmp/scale-XXXXXX";
    if (!mkdtemp(tmpl)) {
      std::perror("scale: mkdtemp");
      return 2;
    }
    dir = tmpl;
  } else if (::mkdir(dir.c_str(), 0700) != 0) {
    std::fprintf(stderr, "scale: cannot create %s (it must not exist yet)\n", dir.c_str());
    return 2;
  }
  dir = brackle::absolutePath(dir);

  json j = {{"bench", "scale"},
            {"nodes", s.nodes},
            {"repeat_every", s.repeat_every},
            {"clock", s.clock == "virtual" ? "virtual, speed " + s.speed : "real"},
            {"order", s.order},
            {"started_utc", utcNow()},
            {"machine", machine()},
            {"radio", "SF7, 500 kHz, CR 4/5, 22 dBm; a grid, each node linked to its right and lower neighbour at 110 dB"}};
  int rc = s.startups > 1 ? runStartups(s, dir, &j) : runTraffic(s, dir, &j);
  j["machine"]["load_average_at_end"] = firstLine("/proc/loadavg");
  j["finished_utc"] = utcNow();
  std::string err;
  if (!brackle::writeFileAtomic(s.out, j.dump(2) + "\n", &err)) {
    std::fprintf(stderr, "scale: %s\n", err.c_str());
    rc = 2;
  }
  std::error_code ec;
  if (temporary) std::filesystem::remove_all(dir, ec);  // our own mkdtemp directory
  std::printf("scale: figures in %s\n", s.out.c_str());
  return rc;
}

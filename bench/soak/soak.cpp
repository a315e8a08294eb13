// soak: runs N real tarnwick nodes on one ether hub with steady traffic
// (flood adverts, direct texts, channel texts) for M minutes, samples every
// process's private memory, open descriptors and threads, and fails when
// any of them grows after the warm-up, or when a process dies. Private
// memory is the anonymous part of the resident set (RssAnon): what a leak
// grows; the whole resident set also holds shared library pages, which the
// kernel drops and reloads as the machine's memory is wanted elsewhere.
//
//   build/bin/soak --nodes 50 --minutes 60
//
// The mesh is a grid: each node hears its right and lower neighbour (110 dB
// links), every third node repeats. The samples go to DIR/samples.csv and a
// summary to stdout; the exit status is 0 (steady), 1 (growth or a death) or
// 2 (misuse or the mesh did not start).
#include <CLI/CLI.hpp>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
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
using scenario::ChildProcess;
using scenario::monotonicMs;
using scenario::Node;

volatile std::sig_atomic_t g_stop = 0;

struct Sample {
  long anon_kb = -1;
  long rss_kb = -1;
  int fds = -1;
  int threads = -1;
};

Sample sampleOf(pid_t pid) {
  Sample s;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kb = std::stol(line.substr(6));
    if (line.rfind("RssAnon:", 0) == 0) s.anon_kb = std::stol(line.substr(8));
    if (line.rfind("Threads:", 0) == 0) s.threads = std::stoi(line.substr(8));
  }
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    s.fds = 0;
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') s.fds++;
    ::closedir(d);
  }
  return s;
}

// One watched process: its samples over the run.
struct Watched {
  std::string name;
  ChildProcess* proc;
  std::vector<Sample> samples;
};

// The largest value of `field` over samples [from, to).
template <typename F>
long peak(const std::vector<Sample>& v, size_t from, size_t to, F field) {
  long m = -1;
  for (size_t i = from; i < to && i < v.size(); i++) m = std::max(m, static_cast<long>(field(v[i])));
  return m;
}

// The smallest value of `field` over samples [from, to).
template <typename F>
long low(const std::vector<Sample>& v, size_t from, size_t to, F field) {
  long m = -1;
  for (size_t i = from; i < to && i < v.size(); i++) {
    long x = static_cast<long>(field(v[i]));
    m = m < 0 ? x : std::min(m, x);
  }
  return m;
}

std::string gridTopology(int n, int cols) {
  std::ostringstream t;
  t << R"({"seed": 11, "stations": [)";
  for (int i = 1; i <= n; i++) t << (i > 1 ? ", " : "") << R"({"id": )" << i << "}";
  t << R"(], "links": )" << bench::gridLinks(n, cols) << "}";
  return t.str();
}

struct Traffic {
  long adverts = 0, texts = 0, texts_refused = 0, delivered = 0, channel_posts = 0, fetched = 0, no_answer = 0;
};

// Reads what a node pushed since the last pass, counts deliveries and
// fetches waiting messages, so its queue keeps moving as an app's would.
void drain(Node& n, Traffic* t) {
  Client& c = n.client();
  Frame f;
  while (c.link().receive(&f, 0)) c.pushes().push_back(f);
  bool mail = false;
  for (const Frame& p : c.pushes()) {
    if (p[0] == PUSH_DELIVERED) t->delivered++;
    if (p[0] == PUSH_MAIL_WAITING) mail = true;
  }
  c.pushes().clear();
  if (!mail) return;
  for (int i = 0; i < 64; i++) {
    if (!c.command(fetchQueuedCmd(), &f, scenario::kEventMs)) {
      t->no_answer++;
      return;
    }
    if (f[0] == RSP_QUEUE_EMPTY) return;
    t->fetched++;
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Run a mesh of real nodes with traffic and fail when a process grows"};
  int nodes = 10;
  double minutes = 5;
  int sample_s = 10;
  double warmup_fraction = 0.25;
  int action_ms = 400;
  std::string keep;
  app.add_option("--nodes", nodes, "Number of nodes")->check(CLI::Range(2, 500))->capture_default_str();
  app.add_option("--minutes", minutes, "How long the traffic runs")->check(CLI::Range(0.1, 1440.0))->capture_default_str();
  app.add_option("--sample-seconds", sample_s, "Seconds between samples")->check(CLI::Range(1, 600))->capture_default_str();
  app.add_option("--warmup", warmup_fraction, "Share of the run before the baseline is taken")
      ->check(CLI::Range(0.0, 0.9))
      ->capture_default_str();
  app.add_option("--action-ms", action_ms, "Milliseconds between two traffic actions (the whole mesh)")
      ->check(CLI::Range(10, 60000))
      ->capture_default_str();
  app.add_option("--dir", keep, "Keep the run (roots, logs, samples.csv) in this new directory");
  CLI11_PARSE(app, argc, argv);

  std::signal(SIGINT, [](int) { g_stop = 1; });
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  std::signal(SIGPIPE, SIG_IGN);

  scenario::TempDir tmp;
  std::string dir = keep.empty() ? tmp.path() : keep;
  if (!keep.empty() && ::mkdir(keep.c_str(), 0700) != 0) {
    std::fprintf(stderr, "soak: cannot create %s (it must not exist yet)\n", keep.c_str());
    return 2;
  }
  int cols = std::max(1, static_cast<int>(std::lround(std::sqrt(nodes))));
  scenario::EtherHub hub;
  std::string err;
  if (!hub.start(BRACKLE_ETHER_BIN, dir, gridTopology(nodes, cols), 11, &err)) {
    std::fprintf(stderr, "soak: %s\n", err.c_str());
    return 2;
  }
  std::vector<std::unique_ptr<Node>> mesh;
  for (int i = 1; i <= nodes; i++) {
    std::string name = "n" + std::to_string(i);
    std::string root = dir + "/" + name;
    ::mkdir(root.c_str(), 0700);
    mesh.push_back(std::make_unique<Node>(name, i, root, dir + "/" + name + ".log"));
    if (!mesh.back()->writePrefs(scenario::fastPrefs(name, i % 3 == 0)) ||
        !mesh.back()->start(TARNWICK_BIN, hub.address(), &err)) {
      std::fprintf(stderr, "soak: %s\n", err.c_str());
      return 2;
    }
  }
  std::vector<Watched> watched = {{"ether", &hub.process(), {}}};
  for (auto& n : mesh) watched.push_back({n->name(), &n->process(), {}});
  std::printf("soak: %d nodes on %s, %.1f minutes, a sample every %d s, files in %s\n", nodes, hub.address().c_str(),
              minutes, sample_s, dir.c_str());
  std::fflush(stdout);

  std::ofstream csv(dir + "/samples.csv");
  csv << "seconds,process,anon_kb,rss_kb,fds,threads\n";
  std::mt19937 rng(11);
  Traffic t;
  long long start = monotonicMs();
  long long end = start + static_cast<long long>(minutes * 60000);
  long long next_sample = start;
  long long next_action = start;
  std::string died;
  // Every node announces itself once at the start (staggered by the action
  // pace) so direct texts have contacts to go to; later adverts are random.
  size_t first_adverts = 0;
  while (!g_stop && monotonicMs() < end && died.empty()) {
    long long now = monotonicMs();
    if (now >= next_sample) {
      for (auto& w : watched) {
        if (!w.proc->running()) {
          died = w.name;
          break;
        }
        Sample s = sampleOf(w.proc->pid());
        w.samples.push_back(s);
        csv << (now - start) / 1000 << "," << w.name << "," << s.anon_kb << "," << s.rss_kb << "," << s.fds << ","
            << s.threads << "\n";
      }
      csv.flush();
      next_sample += sample_s * 1000LL;
    }
    if (now >= next_action) {
      next_action += action_ms;
      Node& from = *mesh[first_adverts < mesh.size() ? first_adverts : rng() % mesh.size()];
      int kind = first_adverts < mesh.size() ? 0 : static_cast<int>(rng() % 10);
      Frame f;
      if (kind == 0) {  // 10 %: a flood advert
        first_adverts++;
        if (from.client().command(announceSelfCmd(true), &f, scenario::kEventMs)) t.adverts++;
        else t.no_answer++;
      } else if (kind <= 6) {  // 60 %: a direct text to a contact it knows
        std::deque<Contact> contacts;
        if (!from.client().listContacts(&contacts, scenario::kEventMs)) {
          t.no_answer++;
        } else if (!contacts.empty()) {
          const Contact& to = contacts[rng() % contacts.size()];
          std::string text = "soak " + std::to_string(t.texts) + " from " + from.name();
          if (!from.client().command(sendDirectTextCmd(to.pub_key.data(), text, static_cast<uint32_t>(std::time(nullptr))),
                                     &f, scenario::kEventMs))
            t.no_answer++;
          else if (f[0] == RSP_SENDING) t.texts++;
          else t.texts_refused++;
        }
      } else {  // 30 %: a text on the public channel
        std::string text = "soak channel " + std::to_string(t.channel_posts) + " from " + from.name();
        if (from.client().command(postChannelTextCmd(0, static_cast<uint32_t>(std::time(nullptr)), text), &f,
                                  scenario::kEventMs))
          t.channel_posts++;
        else t.no_answer++;
      }
    }
    for (auto& n : mesh) drain(*n, &t);
    long long wait = std::min(next_action, next_sample) - monotonicMs();
    if (wait > 0) ::usleep(static_cast<useconds_t>(std::min(wait, 50LL) * 1000));
  }
  double ran_min = (monotonicMs() - start) / 60000.0;

  std::printf("soak: ran %.1f minutes: %ld flood adverts, %ld direct texts (%ld delivered, %ld refused), "
              "%ld channel texts, %ld messages fetched, %ld commands unanswered\n",
              ran_min, t.adverts, t.texts, t.delivered, t.texts_refused, t.channel_posts, t.fetched, t.no_answer);
  // Baseline: the peak over the samples of the warm-up's end up to the
  // middle; growth: the peak of the last quarter above it. Memory may move
  // by allocator noise (a margin of 10 % or 512 kB, whichever is larger).
  // Descriptors and threads may not grow at all, but a file open for a save
  // at the moment of one sample is no leak: they count as grown when even
  // the lowest count of the last quarter is above the baseline's peak.
  bool grew = false;
  std::printf("%-8s %10s %10s %6s %6s %6s %6s\n", "process", "anon0 kB", "anon1 kB", "fd0", "fd1", "thr0", "thr1");
  for (auto& w : watched) {
    size_t n = w.samples.size();
    size_t b0 = static_cast<size_t>(n * warmup_fraction), b1 = std::max(b0 + 1, n / 2 + 1);
    size_t e0 = std::max(b1, n - std::max<size_t>(1, n / 4));
    auto rss = [](const Sample& s) { return s.anon_kb; };
    auto fds = [](const Sample& s) { return s.fds; };
    auto thr = [](const Sample& s) { return s.threads; };
    long r0 = peak(w.samples, b0, b1, rss), r1 = peak(w.samples, e0, n, rss);
    long f0 = peak(w.samples, b0, b1, fds), f1 = low(w.samples, e0, n, fds);
    long h0 = peak(w.samples, b0, b1, thr), h1 = low(w.samples, e0, n, thr);
    bool bad = n >= 4 && (r1 > r0 + std::max(512L, r0 / 10) || f1 > f0 || h1 > h0);
    grew |= bad;
    if (bad || w.name == "ether" || w.name == "n1")
      std::printf("%-8s %10ld %10ld %6ld %6ld %6ld %6ld%s\n", w.name.c_str(), r0, r1, f0, f1, h0, h1,
                  bad ? "  GREW" : "");
  }
  long max_anon = 0, max_rss = 0;
  for (auto& w : watched) {
    if (w.name == "ether") continue;
    max_anon = std::max(max_anon, peak(w.samples, 0, w.samples.size(), [](const Sample& s) { return s.anon_kb; }));
    max_rss = std::max(max_rss, peak(w.samples, 0, w.samples.size(), [](const Sample& s) { return s.rss_kb; }));
  }
  std::printf("soak: largest node over the run: %ld kB private, %ld kB resident\n", max_anon, max_rss);
  if (!died.empty()) {
    std::printf("soak: FAIL: %s ended during the run; its log:\n%s\n", died.c_str(),
                watched[0].name == died ? hub.process().log().c_str() : "(see DIR)");
    for (auto& n : mesh)
      if (n->name() == died) std::printf("%s\n", n->process().log().c_str());
    return 1;
  }
  if (grew) {
    std::printf("soak: FAIL: a process grew (samples in %s/samples.csv)\n", dir.c_str());
    return 1;
  }
  std::printf("soak: steady\n");
  return 0;
}

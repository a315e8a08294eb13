// brackle-sim: runs a whole mesh from a topology file. Starts brackle-ether
// and one tarnwick per station (each with its own root, companion port and
// seeded first preferences), prints a table of the nodes, and on SIGINT or
// SIGTERM stops every node, then the hub, and prints the hub's counters.
// One thread; children are waited for with sigtimedwait on SIGCHLD.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "launch_plan.h"
#include "topology.h"

extern char** environ;

namespace {

long long nowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

std::string selfDir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = 0;
  std::string p(buf);
  auto slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

bool makeDirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    std::string part = path.substr(0, i);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string absolute(const std::string& p) {
  if (!p.empty() && p[0] == '/') return p;
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) return p;
  return std::string(cwd) + "/" + p;
}

// Starts `argv` with `extra_env` added, stdout and stderr appended to `log`.
// The child gets SIGTERM when the launcher dies, so killing brackle-sim
// itself never leaves a mesh running behind it.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, const std::string& log) {
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  for (const auto& x : extra_env) {
    std::string key = x.substr(0, x.find('=') + 1);
    for (auto it = env.begin(); it != env.end();)
      it = it->compare(0, key.size(), key) == 0 ? env.erase(it) : it + 1;
    env.push_back(x);
  }
  std::vector<char*> av, ev;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (const auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    execve(av[0], av.data(), ev.data());
    _exit(127);
  }
  close(fd);
  return pid;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The hub announces its address on its first line of output.
bool waitForHub(const std::string& log, pid_t pid, std::string* addr) {
  const std::string prefix = "brackle-ether: listening on ";
  long long deadline = nowMs() + 10000;
  while (nowMs() < deadline) {
    std::string text = readFile(log);
    auto p = text.find(prefix);
    if (p != std::string::npos) {
      auto e = text.find('\n', p);
      if (e != std::string::npos) {
        *addr = text.substr(p + prefix.size(), e - p - prefix.size());
        return true;
      }
    }
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) return false;
    usleep(10000);
  }
  return false;
}

struct Child {
  pid_t pid;
  std::string what, log;
  bool running = true;
};

// SIGTERM to each, then SIGKILL to whatever is left after `grace_ms`.
void stopAll(std::vector<Child*> kids, int grace_ms) {
  for (Child* c : kids)
    if (c->running) kill(c->pid, SIGTERM);
  long long deadline = nowMs() + grace_ms;
  for (;;) {
    bool left = false;
    for (Child* c : kids) {
      if (!c->running) continue;
      int st = 0;
      if (waitpid(c->pid, &st, WNOHANG) == c->pid)
        c->running = false;
      else
        left = true;
    }
    if (!left) return;
    if (nowMs() > deadline) break;
    usleep(10000);
  }
  for (Child* c : kids)
    if (c->running) {
      kill(c->pid, SIGKILL);
      waitpid(c->pid, nullptr, 0);
      c->running = false;
    }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"brackle-sim: runs a simulated mesh (the ether hub and one tarnwick per station)", "brackle-sim"};
  std::string topology, run_dir = "brackle-run", bin_dir;
  int base_port = 0;
  uint64_t seed = 0;
  app.add_option("topology", topology, "topology file (JSON)")->required();
  app.add_option("--run-dir", run_dir, "directory for the nodes' roots, logs and records (default ./brackle-run)");
  app.add_option("--base-port", base_port, "node i's companion listens on 127.0.0.1:BASE+i (default 5000)");
  app.add_option("--bin-dir", bin_dir, "where brackle-ether and tarnwick are (default: beside brackle-sim)");
  auto* seed_opt = app.add_option("--seed", seed, "seed of the ether's random draws");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "brackle-sim: %s\n", e.what());
    return 1;
  }
  if (base_port < 0 || base_port > 65000) {
    std::fprintf(stderr, "brackle-sim: --base-port must be 1..65000\n");
    return 1;
  }

  // The hub checks the ether parts of the file; check them here too, so a
  // bad file fails before anything starts.
  brackle::Topology topo;
  std::string err;
  if (!brackle::loadTopologyFile(topology, &topo, &err)) {
    std::fprintf(stderr, "brackle-sim: %s\n", err.c_str());
    return 1;
  }
  run_dir = absolute(run_dir);
  brackle::LaunchPlan plan;
  if (!brackle::planLaunch(readFile(topology), run_dir, base_port, &plan, &err)) {
    std::fprintf(stderr, "brackle-sim: topology %s: %s\n", topology.c_str(), err.c_str());
    return 1;
  }
  if (bin_dir.empty()) bin_dir = selfDir();
  const std::string ether_bin = bin_dir + "/brackle-ether", node_bin = bin_dir + "/tarnwick";
  for (const std::string& b : {ether_bin, node_bin})
    if (access(b.c_str(), X_OK) != 0) {
      std::fprintf(stderr, "brackle-sim: cannot run %s\n", b.c_str());
      return 1;
    }
  if (!makeDirs(run_dir)) {
    std::fprintf(stderr, "brackle-sim: cannot create run directory %s: %s\n", run_dir.c_str(), std::strerror(errno));
    return 1;
  }

  sigset_t waitset;
  sigemptyset(&waitset);
  sigaddset(&waitset, SIGINT);
  sigaddset(&waitset, SIGTERM);
  sigaddset(&waitset, SIGCHLD);
  sigprocmask(SIG_BLOCK, &waitset, nullptr);

  std::vector<std::string> hub_args = {ether_bin,      "--listen", "127.0.0.1:0",
                                       "--topology",   absolute(topology),
                                       "--pcap",       run_dir + "/capture.pcap",
                                       "--events",     run_dir + "/events.jsonl"};
  if (*seed_opt) {
    hub_args.push_back("--seed");
    hub_args.push_back(std::to_string(seed));
  }
  Child hub{-1, "ether", run_dir + "/ether.log"};
  std::remove(hub.log.c_str());
  hub.pid = spawn(hub_args, {}, hub.log);
  std::string ether_addr;
  if (hub.pid < 0 || !waitForHub(hub.log, hub.pid, &ether_addr)) {
    std::fprintf(stderr, "brackle-sim: the ether hub did not start (see %s)\n", hub.log.c_str());
    if (hub.pid > 0) stopAll({&hub}, 1000);
    return 1;
  }

  std::vector<Child> nodes;
  nodes.reserve(plan.nodes.size());
  for (const brackle::NodePlan& n : plan.nodes) {
    bool ok = makeDirs(n.dir);
    std::string prefs = brackle::prefsText(n), prefs_path = n.dir + "/prefs.json";
    // Seed only a new node: a node's own later changes win on restarts.
    if (ok && !prefs.empty() && access(prefs_path.c_str(), F_OK) != 0) std::ofstream(prefs_path) << prefs;
    // The log sits beside the root, not in it: an erase or a factory wipe of
    // the node must not delete the file it is writing.
    Child c{-1, "node " + std::to_string(n.id), n.dir + ".log"};
    if (ok)
      c.pid = spawn({node_bin, "-d", n.dir},
                    {"BRACKLE_NODE_ID=" + std::to_string(n.id), "BRACKLE_ETHER=" + ether_addr,
                     "BRACKLE_BIND_ADDR=127.0.0.1",
                     "TARNWICK_SERIAL_LISTEN=127.0.0.1:" + std::to_string(n.companion_port)},
                    c.log);
    if (c.pid < 0) {
      std::fprintf(stderr, "brackle-sim: cannot start node %u in %s\n", n.id, n.dir.c_str());
      std::vector<Child*> all;
      for (auto& x : nodes) all.push_back(&x);
      stopAll(all, 3000);
      stopAll({&hub}, 3000);
      return 1;
    }
    nodes.push_back(c);
  }

  std::printf("brackle-sim: ether %s, run directory %s\n", ether_addr.c_str(), run_dir.c_str());
  std::printf("%10s  %-20s  %-21s  %s\n", "id", "name", "companion", "root");
  for (const brackle::NodePlan& n : plan.nodes)
    std::printf("%10u  %-20s  127.0.0.1:%-11u  %s\n", n.id, n.name.empty() ? "-" : n.name.c_str(),
                unsigned(n.companion_port), n.dir.c_str());
  std::printf("brackle-sim: running; Ctrl-C stops the mesh\n");
  std::fflush(stdout);

  int status = 0;
  for (;;) {
    timespec tick{1, 0};
    int sig = sigtimedwait(&waitset, nullptr, &tick);
    if (sig == SIGINT || sig == SIGTERM) break;
    bool hub_gone = false;
    for (;;) {
      int st = 0;
      pid_t pid = waitpid(-1, &st, WNOHANG);
      if (pid <= 0) break;
      std::string how = WIFEXITED(st) ? "status " + std::to_string(WEXITSTATUS(st))
                                      : "signal " + std::to_string(WIFSIGNALED(st) ? WTERMSIG(st) : 0);
      if (pid == hub.pid) {
        hub.running = false;
        hub_gone = true;
        std::fprintf(stderr, "brackle-sim: the ether hub exited with %s (see %s)\n", how.c_str(), hub.log.c_str());
      }
      for (auto& c : nodes)
        if (c.pid == pid) {
          c.running = false;
          std::fprintf(stderr, "brackle-sim: %s exited with %s (see %s)\n", c.what.c_str(), how.c_str(), c.log.c_str());
        }
    }
    if (hub_gone) {
      status = 1;
      break;
    }
  }
  std::vector<Child*> all;
  for (auto& c : nodes) all.push_back(&c);
  stopAll(all, 3000);
  stopAll({&hub}, 3000);
  std::string hub_out = readFile(hub.log);
  auto p = hub_out.find("brackle-ether: counters");
  if (p != std::string::npos) std::fputs(hub_out.c_str() + p, stdout);
  std::printf("brackle-sim: stopped\n");
  return status;
}

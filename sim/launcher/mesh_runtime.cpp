#include "mesh_runtime.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>

#include "client.h"
#include "hub_client.h"
#include "ports.h"
#include "process.h"
#include "run_files.h"
#include "task_ids.h"

namespace brackle {

namespace {

constexpr int kStopGraceMs = 3000;
constexpr int kTailLines = 15;
// On virtual time a node that serves its link answers within this much wall
// time; one that does not waits for virtual time to move.
constexpr int kVirtualAnswerMs = 500;
constexpr int kFailedNodeTailLines = 8;
// How often a start-up probe that waits for its answer looks whether the node still runs.
constexpr long long kAnswerLookMs = 100;

// The last lines of a node's log, each indented under the line that names
// the node, so a launch with many failures still reads one node at a time.
std::string indentedTail(const std::string& log) {
  std::string out, tail = tailLines(log, kFailedNodeTailLines);
  if (tail.empty()) return "\n    (the log is empty)";
  size_t from = 0;
  while (from <= tail.size()) {
    size_t nl = tail.find('\n', from);
    if (nl == std::string::npos) nl = tail.size();
    out += "\n    " + tail.substr(from, nl - from);
    from = nl + 1;
  }
  return out;
}

// The hub announces its address on its first line of output.
bool waitForHub(const std::string& log, pid_t pid, std::string* addr, int timeout_ms) {
  const std::string prefix = "brackle-ether: listening on ";
  long long deadline = monotonicMs() + timeout_ms;
  while (monotonicMs() < deadline) {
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
    if (reaped(pid, &st)) return false;
    usleep(10000);
  }
  return false;
}

// The node listens for its companion before its radio is set up; it serves
// the link once it answers a command. Reading the clock changes nothing.
// The node `pid` is looked at while the answer is awaited: when its port
// was taken by another program that accepts connections, the probe reached
// that program, and the node has ended instead of answering.
bool answers(const std::string& companion, pid_t pid, long long deadline) {
  using namespace tarnwick::client;
  std::string err;
  auto link = Link::open(companion, 1000, &err);
  if (!link || !link->send({CMD_READ_CLOCK})) return false;
  for (long long until = std::max(deadline, monotonicMs() + 100);;) {
    Frame f;
    long long left = until - monotonicMs();
    if (link->receive(&f, static_cast<int>(std::clamp(left, 0LL, kAnswerLookMs)))) {
      if (!isPush(f)) return true;
      continue;
    }
    if (link->closed() || hasEnded(pid) || left <= 0) return false;
  }
}

// "ADDR:PORT" from the hub's "brackle-ether: metrics on http://ADDR:PORT/metrics".
std::string metricsLine(const std::string& log) {
  const std::string prefix = "brackle-ether: metrics on http://";
  auto p = log.find(prefix);
  if (p == std::string::npos) return "";
  p += prefix.size();
  auto e = log.find("/metrics", p);
  return e == std::string::npos ? "" : log.substr(p, e - p);
}

constexpr int kMaxPortMoves = 3;
constexpr unsigned kStartThreads = 16;

// The node's last words say its companion port was taken by someone else.
bool portWasTaken(const NodePlan& p, const std::string& log) {
  if (!p.pty.empty()) return false;
  std::string tail = tailLines(log, 3);
  return tail.find("serial: cannot listen on " + companionOf(p)) != std::string::npos &&
         tail.find("in use") != std::string::npos;
}

}  // namespace

const char* nodeStateName(NodeState s) {
  switch (s) {
    case NodeState::kStopped: return "stopped";
    case NodeState::kRunning: return "running";
    case NodeState::kFailed: return "failed";
  }
  return "?";
}

MeshRuntime::MeshRuntime(LaunchPlan plan, MeshOptions opts) : _opts(std::move(opts)) {
  for (auto& p : plan.nodes) {
    Node n;
    n.view.plan = p;
    // The log sits beside the root, not in it: an erase or a factory wipe of
    // the node must not delete the file it is writing.
    n.view.log = p.dir + ".log";
    _nodes.push_back(std::move(n));
  }
  _hub_log = _opts.run_dir + "/ether.log";
}

MeshRuntime::~MeshRuntime() { shutdown(); }

bool MeshRuntime::start(std::string* err, std::vector<std::string>* warnings) {
  std::lock_guard<std::mutex> lock(_mu);
  std::string short_of_ids = taskIdShortfall(static_cast<long>(_nodes.size()), machineTaskIds());
  if (!short_of_ids.empty()) {
    *err = short_of_ids;
    return false;
  }
  std::vector<std::string> hub_args = {_opts.bin_dir + "/brackle-ether",
                                       "--listen",
                                       "127.0.0.1:0",
                                       "--topology",
                                       _opts.topology_path,
                                       "--pcap",
                                       _opts.run_dir + "/capture.pcap",
                                       "--events",
                                       _opts.run_dir + "/events.jsonl",
                                       "--control",
                                       hubControlPath()};
  if (!_opts.metrics_listen.empty()) {
    hub_args.push_back("--metrics");
    hub_args.push_back(_opts.metrics_listen);
  }
  if (_opts.seed) {
    hub_args.push_back("--seed");
    hub_args.push_back(std::to_string(*_opts.seed));
  }
  hub_args.insert(hub_args.end(), _opts.hub_args.begin(), _opts.hub_args.end());
  std::remove(_hub_log.c_str());
  _hub_pid = spawnLogged(hub_args, {}, _hub_log, err, _opts.hub_priority);
  if (_hub_pid < 0) return false;
  if (!waitForHub(_hub_log, _hub_pid, &_ether_addr, _opts.ready_timeout_ms)) {
    *err = "the ether hub did not start; last lines of " + _hub_log + ":\n" + tailLines(_hub_log, kTailLines);
    terminate(_hub_pid, 1000);
    _hub_pid = -1;
    return false;
  }
  // The metrics line comes before the listening line.
  _metrics_addr = _opts.metrics_listen.empty() ? std::string() : metricsLine(readFile(_hub_log));
  // All nodes start at once, then each is waited for: start-up runs in
  // parallel. On the host's clock a few threads share the roots' files, the
  // process starts and the waiting: with thousands of nodes on a busy
  // machine, one thread doing each in turn was most of the start-up. A child
  // gets its parent-death signal when the thread that started it ends, so
  // the processes are started by threads kept until the mesh stops. On
  // virtual time everything stays on this thread, in the plan's order.
  bool real_time = !_opts.join_clock && !_opts.let_time_pass;
  unsigned helpers = real_time ? std::clamp<unsigned>(static_cast<unsigned>(_nodes.size() / 32), 1, kStartThreads) : 1;
  std::vector<std::string> why(_nodes.size());
  long long t0 = monotonicMs();
  _launchers.run(_nodes.size(), helpers, [&](size_t i) {
    if (!prepareNode(_nodes[i], &why[i])) _nodes[i].view.state = NodeState::kFailed;
  });
  long long t1 = monotonicMs();
  _launchers.run(_nodes.size(), helpers, [&](size_t i) {
    Node& n = _nodes[i];
    if (n.view.state == NodeState::kFailed || !launchNode(n, &why[i])) {
      n.view.state = NodeState::kFailed;
      n.view.last_exit = why[i];
    }
  });
  if (_opts.join_clock && !_opts.join_clock(_ether_addr, err)) {
    *err = "cannot join the ether's clock: " + *err;
    shutdownLocked();
    return false;
  }
  long long t2 = monotonicMs();
  // One deadline for all: they start together, so a node that never
  // answers costs the launch one timeout, not one each.
  long long deadline = monotonicMs() + _opts.ready_timeout_ms;
  std::vector<char> ready(_nodes.size(), 0);
  _launchers.run(_nodes.size(), helpers, [&](size_t i) {
    Node& n = _nodes[i];
    why[i] = n.view.last_exit;
    ready[i] = n.view.state == NodeState::kRunning && waitReady(n, deadline, &why[i], helpers == 1);
  });
  _start_times = StartTimes{t1 - t0, t2 - t1, monotonicMs() - t2};
  for (size_t i = 0; i < _nodes.size(); i++) {
    Node& n = _nodes[i];
    // A node moved off a taken port starts again here, on this thread.
    if (!ready[i] && helpers > 1 && moveToFreePort(n))
      ready[i] = waitReady(n, std::max(deadline, monotonicMs() + _opts.ready_timeout_ms), &why[i]);
    if (ready[i]) continue;
    n.view.state = NodeState::kFailed;
    std::string what = "node " + std::to_string(n.view.plan.id) + " did not start: " + why[i];
    if (!_opts.keep_going) {
      *err = what;
      shutdownLocked();
      return false;
    }
    warnings->push_back(what);
  }
  for (const Node& n : _nodes) tellStart(n, false);
  return true;
}

bool MeshRuntime::spawnNode(Node& n, std::string* err) { return prepareNode(n, err) && launchNode(n, err); }

bool MeshRuntime::prepareNode(Node& n, std::string* err) {
  const NodePlan& p = n.view.plan;
  if (!makeDirs(p.dir)) {
    *err = "cannot create " + p.dir;
    return false;
  }
  std::string prefs = prefsText(p), prefs_path = p.dir + "/prefs.json";
  // Seed only a new node: a node's own later changes win on restarts.
  // The text holds the scope key, so the file is owner-only like the node's own.
  if (!prefs.empty() && access(prefs_path.c_str(), F_OK) != 0) {
    int fd = ::open(prefs_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool written = fd >= 0 && write(fd, prefs.data(), prefs.size()) == (ssize_t)prefs.size();
    if (fd >= 0) close(fd);
    if (!written) {
      *err = "cannot write " + prefs_path;
      return false;
    }
  }
  // A link left by an earlier run of this node (killed, so it could not
  // remove it) may lead to a terminal number another process has now.
  struct stat st;
  if (!p.pty.empty() && lstat(p.pty.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) unlink(p.pty.c_str());
  // The log exists before the launch: creating files is the slow part of a
  // start on a busy disk, and this part runs on several threads.
  int log_fd = ::open(n.view.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) {
    *err = "cannot open log " + n.view.log;
    return false;
  }
  close(log_fd);
  return true;
}

bool MeshRuntime::launchNode(Node& n, std::string* err) {
  const NodePlan& p = n.view.plan;
  std::vector<std::string> env = {"BRACKLE_NODE_ID=" + std::to_string(p.id), "BRACKLE_ETHER=" + _ether_addr,
                                  "BRACKLE_BIND_ADDR=127.0.0.1",
                                  // One of the two, the other emptied (unset for the node).
                                  "TARNWICK_SERIAL_LISTEN=" + (p.pty.empty() ? companionOf(p) : ""),
                                  "TARNWICK_SERIAL_PTY=" + p.pty};
  env.insert(env.end(), _opts.node_env.begin(), _opts.node_env.end());
  struct stat st;
  n.log_start = stat(n.view.log.c_str(), &st) == 0 ? st.st_size : 0;
  n.view.pid = spawnLogged({_opts.bin_dir + "/tarnwick", "-d", p.dir}, env, n.view.log, err, _opts.node_priority);
  if (n.view.pid < 0) return false;
  n.view.state = NodeState::kRunning;
  n.view.starts++;
  n.ended_reported = false;
  return true;
}

bool MeshRuntime::waitReady(Node& n, long long deadline, std::string* err, bool may_restart) {
  if (_opts.let_time_pass) return waitReadyVirtual(n, deadline, err);
  for (;;) {
    if (endedWhileStarting(n, err)) {
      if (may_restart && moveToFreePort(n)) continue;
      return false;
    }
    const NodePlan& p = n.view.plan;
    if (listening(n) && answers(companionOf(p), n.view.pid, deadline)) return true;
    if (monotonicMs() >= deadline) return notReady(n, err);
    usleep(20000);
  }
}

// On virtual time the node's start-up needs time to move, and time moves
// only while the caller lets it: one clock read is sent as soon as the link
// accepts, and after each step its answer is looked for. A node that serves
// its link already answers at once (the caller is busy meanwhile, so the
// answer comes at the current virtual time); one still starting answers in
// the step where it gets there, which is the same in every run.
bool MeshRuntime::waitReadyVirtual(Node& n, long long deadline, std::string* err) {
  using namespace tarnwick::client;
  std::unique_ptr<Client> probe;
  int wait_ms = 0;
  // A node started during a run joins the clock at the current time only
  // if time does not move before it joined: the first step waits for that.
  bool on_clock = false;
  HubClient hub(hubControlPath());
  for (;;) {
    if (endedWhileStarting(n, err)) {
      if (!moveToFreePort(n)) return false;
      probe.reset();
      on_clock = false;
      continue;
    }
    const NodePlan& p = n.view.plan;
    if (!on_clock) {
      nlohmann::json reply;
      std::string e;
      const std::string me = "station " + std::to_string(p.id);
      if (!hub.command("clock", &reply, &e))
        on_clock = true;  // the hub cannot say: let time move anyway
      else
        for (const auto& who : reply["clock"]["participants"]) on_clock = on_clock || who == me;
    }
    if (!probe && listening(n)) {
      std::string e;
      auto link = Link::open(companionOf(p), 1000, &e);
      if (link && link->send({CMD_READ_CLOCK})) {
        probe = std::make_unique<Client>(std::move(link));
        // Before it joined the clock the node cannot be serving its link
        // yet: the read waits for its start-up, which needs time to move.
        wait_ms = on_clock ? kVirtualAnswerMs : 0;
      }
    }
    if (probe) {
      Frame f;
      while (probe->link().receive(&f, wait_ms)) {
        if (!isPush(f)) return true;
        wait_ms = 0;
      }
      wait_ms = 0;
      if (probe->link().closed()) probe.reset();
    }
    if (monotonicMs() >= deadline) return notReady(n, err);
    if (!on_clock) {
      usleep(5000);
      continue;
    }
    if (!_opts.let_time_pass(err)) {
      killNow(n.view.pid);
      n.view.pid = -1;
      return false;
    }
  }
}

bool MeshRuntime::moveToFreePort(Node& n) {
  if (!_opts.reassign_taken_ports || n.port_moves >= kMaxPortMoves || !portWasTaken(n.view.plan, n.view.log))
    return false;
  // Another program bound the port between the launcher's check and the
  // node's bind (other meshes pick from the same range).
  int base = findFreeBasePort(1);
  if (base <= 0) return false;
  n.port_moves++;
  n.view.plan.companion_port = static_cast<uint16_t>(base + 1);
  tellStart(n, true);
  std::string e;
  return spawnNode(n, &e);
}

// A port that accepts is not enough: another mesh's node may have taken it
// first (this one then ends), and would answer the probe. The node says in
// its log that it listens there, after its own bind.
bool MeshRuntime::listening(const Node& n) const {
  const NodePlan& p = n.view.plan;
  if (!p.pty.empty()) return access(p.pty.c_str(), F_OK) == 0;
  std::ifstream log(n.view.log, std::ios::binary);
  log.seekg(n.log_start);
  const std::string said = "serial: listening on " + companionOf(p);
  for (std::string line; std::getline(log, line);)
    if (!log.eof() && line.size() >= said.size() && line.compare(line.size() - said.size(), said.size(), said) == 0)
      return true;
  return false;
}

void MeshRuntime::tellStart(const Node& n, bool starting) {
  if (_opts.node_start) _opts.node_start(n.view.plan.id, n.view.plan.companion_port, starting);
}

bool MeshRuntime::endedWhileStarting(Node& n, std::string* err) {
  int st = 0;
  if (!reaped(n.view.pid, &st)) return false;
  n.view.pid = -1;
  n.view.last_exit = describeStatus(st);
  *err = "it exited with " + n.view.last_exit + " (log " + n.view.log + "); its last lines:" + indentedTail(n.view.log);
  return true;
}

bool MeshRuntime::notReady(Node& n, std::string* err) {
  killNow(n.view.pid);
  n.view.pid = -1;
  *err = "its companion " + companionOf(n.view.plan) + " did not answer within " +
         std::to_string(_opts.ready_timeout_ms / 1000) + " s (log " + n.view.log + "); its last lines:" +
         indentedTail(n.view.log);
  return false;
}

void MeshRuntime::stopLocked(Node& n, Stop how) {
  if (n.view.pid > 0) {
    int st = how == Stop::kKill    ? killNow(n.view.pid)
             : how == Stop::kAsked ? awaitStop(n.view.pid, kStopGraceMs)
                                   : terminate(n.view.pid, kStopGraceMs);
    n.view.last_exit = describeStatus(st);
  }
  n.view.pid = -1;
  n.view.state = NodeState::kStopped;
}

void MeshRuntime::shutdown() {
  std::lock_guard<std::mutex> lock(_mu);
  shutdownLocked();
}

void MeshRuntime::shutdownLocked() {
  // All are asked at once, so their stops overlap; each is asked once.
  for (auto& n : _nodes)
    if (n.view.pid > 0) kill(n.view.pid, SIGTERM);
  for (auto& n : _nodes) stopLocked(n, Stop::kAsked);
  if (_hub_pid > 0) terminate(_hub_pid, kStopGraceMs);
  _hub_pid = -1;
}

StartTimes MeshRuntime::startTimes() const {
  std::lock_guard<std::mutex> lock(_mu);
  return _start_times;
}

std::string MeshRuntime::etherAddress() const {
  std::lock_guard<std::mutex> lock(_mu);
  return _ether_addr;
}

std::string MeshRuntime::metricsAddress() const {
  std::lock_guard<std::mutex> lock(_mu);
  return _metrics_addr;
}

std::string MeshRuntime::hubLog() const { return _hub_log; }

std::string MeshRuntime::hubControlPath() const { return _opts.run_dir + "/ether.sock"; }

bool MeshRuntime::hubRunning() const {
  std::lock_guard<std::mutex> lock(_mu);
  return _hub_pid > 0;
}

pid_t MeshRuntime::hubPid() const {
  std::lock_guard<std::mutex> lock(_mu);
  return _hub_pid;
}

std::vector<NodeView> MeshRuntime::nodes() const {
  std::lock_guard<std::mutex> lock(_mu);
  std::vector<NodeView> out;
  for (const auto& n : _nodes) out.push_back(n.view);
  return out;
}

bool MeshRuntime::findNode(const std::string& key, uint32_t* id) const {
  std::lock_guard<std::mutex> lock(_mu);
  for (const auto& n : _nodes)
    if (n.view.plan.name == key || std::to_string(n.view.plan.id) == key) {
      *id = n.view.plan.id;
      return true;
    }
  return false;
}

MeshRuntime::Node* MeshRuntime::find(uint32_t id) {
  for (auto& n : _nodes)
    if (n.view.plan.id == id) return &n;
  return nullptr;
}

bool MeshRuntime::stopNode(uint32_t id, std::string* err) {
  std::lock_guard<std::mutex> lock(_mu);
  Node* n = find(id);
  if (!n) return *err = "no node " + std::to_string(id), false;
  if (n->view.pid <= 0) return *err = "node " + std::to_string(id) + " is not running", false;
  stopLocked(*n, Stop::kTerm);
  return true;
}

bool MeshRuntime::killNode(uint32_t id, std::string* err) {
  std::lock_guard<std::mutex> lock(_mu);
  Node* n = find(id);
  if (!n) return *err = "no node " + std::to_string(id), false;
  if (n->view.pid <= 0) return *err = "node " + std::to_string(id) + " is not running", false;
  stopLocked(*n, Stop::kKill);
  return true;
}

bool MeshRuntime::startNode(uint32_t id, std::string* err) {
  std::lock_guard<std::mutex> lock(_mu);
  Node* n = find(id);
  if (!n) return *err = "no node " + std::to_string(id), false;
  if (n->view.pid > 0) return *err = "node " + std::to_string(id) + " is already running", false;
  if (_hub_pid <= 0) return *err = "the ether hub is not running", false;
  // On virtual time the hub applies a node's leave in the round after it:
  // once time moved a step, the station is free to join again at once.
  if (_opts.let_time_pass && !_opts.let_time_pass(err)) return false;
  tellStart(*n, true);
  bool ok = spawnNode(*n, err) && waitReady(*n, monotonicMs() + _opts.ready_timeout_ms, err);
  tellStart(*n, false);
  if (!ok) n->view.state = NodeState::kFailed;
  return ok;
}

bool MeshRuntime::restartNode(uint32_t id, std::string* err) {
  {
    std::lock_guard<std::mutex> lock(_mu);
    Node* n = find(id);
    if (!n) return *err = "no node " + std::to_string(id), false;
    stopLocked(*n, Stop::kTerm);
  }
  return startNode(id, err);
}

std::vector<ChildEnded> MeshRuntime::poll() {
  std::lock_guard<std::mutex> lock(_mu);
  std::vector<ChildEnded> out;
  int st = 0;
  if (_hub_pid > 0 && reaped(_hub_pid, &st)) {
    _hub_pid = -1;
    out.push_back(ChildEnded{true, 0, describeStatus(st), tailLines(_hub_log, kTailLines), false, ""});
  }
  for (auto& n : _nodes) {
    if (n.view.pid <= 0 || !reaped(n.view.pid, &st)) continue;
    n.view.pid = -1;
    n.view.state = NodeState::kFailed;
    n.view.last_exit = describeStatus(st);
    ChildEnded e{false, n.view.plan.id, n.view.last_exit, tailLines(n.view.log, kTailLines), false, ""};
    if (_opts.restart_on_exit && _hub_pid > 0) {
      std::string why;
      tellStart(n, true);
      e.restarted = spawnNode(n, &why) && waitReady(n, monotonicMs() + _opts.ready_timeout_ms, &why);
      tellStart(n, false);
      if (!e.restarted) {
        n.view.state = NodeState::kFailed;
        e.restart_error = why;
      }
    }
    out.push_back(e);
  }
  return out;
}

}  // namespace brackle

// A running mesh: the brackle-ether hub and one tarnwick per planned node,
// each a child process with its log in the run directory. Starts them, waits
// until every node serves its companion link, stops, kills, starts and
// restarts single nodes, and notices children that end on their own.
// Thread-safe (one mutex around all of it), so the launcher's command loop,
// the scenario runner and a web view can share one runtime.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "launch_plan.h"
#include "launch_threads.h"
#include "process.h"

namespace brackle {

struct MeshOptions {
  std::string bin_dir;        // where brackle-ether and tarnwick are
  std::string run_dir;        // absolute; created by the caller
  std::string topology_path;  // absolute; the hub reads it too
  std::optional<uint64_t> seed;
  std::vector<std::string> hub_args;  // appended to the hub's command line
  std::vector<std::string> node_env;  // added to every node's environment ("NAME=value")
  std::string metrics_listen = "127.0.0.1:0";  // the hub's --metrics; empty: none
  int ready_timeout_ms = 30000;       // per start: until the companion link answers
  bool keep_going = false;            // a node that fails to start does not stop the launch
  bool restart_on_exit = false;       // a node that ends on its own is started again
  // Virtual time (docs/virtual-time.md), for a caller that takes part in the
  // hub's clock: a node's start-up runs on virtual time, which moves only
  // while every participant is idle, so the caller must let it move while
  // the runtime waits. join_clock runs once, when the hub is up and every
  // node started; let_time_pass runs between two looks at a node that does
  // not answer yet. Either may fail the start with `err`.
  std::function<bool(const std::string& ether, std::string* err)> join_clock;
  std::function<bool(std::string* err)> let_time_pass;
  // A node that exits at start-up because its companion port was taken
  // meanwhile is given another free port and started again (--base-port auto).
  bool reassign_taken_ports = false;
  // Told when a node's start begins (`starting`, with the companion port it
  // is started on, also after a move) and when that start has ended, either
  // way; with the runtime's lock held (keep it short, no calls back).
  std::function<void(uint32_t id, uint16_t companion_port, bool starting)> node_start;
  // The hub is the mesh's one shared clock: a datagram it reads late delays
  // every station that hears the frame, while a late node delays only
  // itself. So it runs at a real-time priority, or a higher one, where this
  // process may ask for that (docs/launcher.md); the nodes run as the
  // launcher does.
  ChildPriority node_priority;
  ChildPriority hub_priority{-10, true};
};

// How long the phases of the last start() took, in milliseconds: the nodes'
// roots and logs, starting their processes, and the wait for their answers.
struct StartTimes {
  long long prepare_ms = 0;
  long long launch_ms = 0;
  long long ready_ms = 0;
};

enum class NodeState { kStopped, kRunning, kFailed };
const char* nodeStateName(NodeState s);

struct NodeView {
  NodePlan plan;
  std::string log;
  pid_t pid = -1;
  NodeState state = NodeState::kStopped;
  int starts = 0;
  std::string last_exit;  // "status 1", "signal 9 (Killed)"; empty while it never ended
};

// A child that ended without being asked to, as poll() reports it.
struct ChildEnded {
  bool hub = false;
  uint32_t id = 0;
  std::string how;         // describeStatus()
  std::string last_lines;  // of its log
  bool restarted = false;
  std::string restart_error;
};

class MeshRuntime {
 public:
  MeshRuntime(LaunchPlan plan, MeshOptions opts);
  ~MeshRuntime();  // shutdown()
  MeshRuntime(const MeshRuntime&) = delete;
  MeshRuntime& operator=(const MeshRuntime&) = delete;

  // Starts the hub, then every node; returns once each serves its companion
  // link. A node that fails stops the launch (false, `err` with its log's
  // last lines) unless keep_going, where it is left kFailed and named in
  // `warnings`.
  bool start(std::string* err, std::vector<std::string>* warnings);
  // Stops every node (SIGTERM, then SIGKILL), then the hub. Idempotent.
  void shutdown();

  StartTimes startTimes() const;

  std::string etherAddress() const;
  std::string metricsAddress() const;  // "ADDR:PORT" of the hub's metrics; empty when off
  std::string hubLog() const;
  std::string hubControlPath() const;  // the hub's control socket (docs/ether-control.md)
  bool hubRunning() const;
  pid_t hubPid() const;  // -1 when the hub is not running
  std::vector<NodeView> nodes() const;
  // A node by decimal id or by name; false when there is none.
  bool findNode(const std::string& id_or_name, uint32_t* id) const;

  bool stopNode(uint32_t id, std::string* err);     // SIGTERM, wait, SIGKILL after a grace
  bool killNode(uint32_t id, std::string* err);     // SIGKILL
  bool startNode(uint32_t id, std::string* err);    // returns once its companion link answers
  bool restartNode(uint32_t id, std::string* err);  // stop, then start; the root is kept

  // Reaps children that ended on their own and restarts nodes when asked to.
  std::vector<ChildEnded> poll();

 private:
  struct Node {
    NodeView view;
    bool ended_reported = false;
    int port_moves = 0;  // times reassign_taken_ports gave it another port
    long long log_start = 0;  // the log's size when it was last started
  };
  Node* find(uint32_t id);
  bool spawnNode(Node& n, std::string* err);    // prepareNode, then launchNode
  bool prepareNode(Node& n, std::string* err);  // its root and first settings; any thread
  bool launchNode(Node& n, std::string* err);   // the process; on a thread that will outlive it
  // Until the node answers or `deadline_ms` (monotonicMs()) passes; with
  // `may_restart`, a node whose port was taken is started again on another
  // (only on the thread that started the mesh).
  bool waitReady(Node& n, long long deadline_ms, std::string* err, bool may_restart = true);
  bool waitReadyVirtual(Node& n, long long deadline_ms, std::string* err);
  bool endedWhileStarting(Node& n, std::string* err);  // reaps it; `err` says how it ended
  bool listening(const Node& n) const;  // its companion is up: its own TCP port, or its terminal
  bool notReady(Node& n, std::string* err);            // kills it; `err` says why
  bool moveToFreePort(Node& n);  // restarts it on another port when its own was taken
  void tellStart(const Node& n, bool starting);  // MeshOptions::node_start
  // kTerm: SIGTERM, SIGKILL after a grace; kAsked: its SIGTERM was sent
  // already; kKill: SIGKILL.
  enum class Stop { kTerm, kAsked, kKill };
  void stopLocked(Node& n, Stop how);
  void shutdownLocked();

  mutable std::mutex _mu;  // guards everything below
  MeshOptions _opts;
  std::vector<Node> _nodes;  // in plan order
  pid_t _hub_pid = -1;
  std::string _hub_log, _ether_addr, _metrics_addr;
  StartTimes _start_times;
  // Its threads end (and with them the nodes they started) when the runtime
  // is destroyed, after the destructor has stopped the mesh.
  LaunchThreads _launchers;
};

}  // namespace brackle

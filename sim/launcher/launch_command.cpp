/*
 * Runs a simulated mesh from the parsing of its command line to its shutdown. The options and the
 * topology become a LaunchPlan and a MeshOptions; ports, programs and the descriptor limit are
 * checked before the run directory is touched. Then come the control socket, the signal setup, the
 * shared links and the web server, and only after them the mesh, so a failure in those steps
 * leaves no started mesh behind. One poll loop then takes signals, standard input and the control
 * socket, and both command sources go through the same MeshControl.
 */
#include "launch_command.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "control.h"
#include "decimal.h"
#include "hub.h"
#include "launch_plan.h"
#include "mesh_control.h"
#include "mesh_runtime.h"
#include "ports.h"
#include "process.h"
#include "run_files.h"
#include "stored_prefs.h"
#include "tarnwick_version.h"
#include "topology.h"
#include "web_server.h"

namespace brackle {

namespace {

// Only prints: a caller that must stop returns 1 itself, and the same call serves for problems the
// run survives.
void fail(const std::string& msg) { std::fprintf(stderr, "brackle-sim: %s\n", msg.c_str()); }

constexpr const char* kDefaultHttp = "127.0.0.1:8080";

// The page's files as the build and an install lay them out: share/brackle-sim/web beside bin/.
std::string defaultWebDir() { return selfDir() + "/../share/brackle-sim/web"; }

// Every companion port must be free before anything starts: a port in use
// would otherwise show up only after the table, as a node that never answers.
bool checkPorts(const LaunchPlan& plan) {
  // The loop goes on after a taken port, so one run reports every conflict. Nodes with a
  // pseudo-terminal are skipped, as their companion does not use the TCP port.
  bool ok = true;
  for (const NodePlan& n : plan.nodes)
    if (n.pty.empty() && !tcpPortFree(n.companion_port)) {
      fail("companion port " + std::to_string(n.companion_port) + " of node " + std::to_string(n.id) +
           (n.name.empty() ? "" : " (" + n.name + ")") + " is in use; choose another --base-port or --base-port auto");
      ok = false;
    }
  return ok;
}

// A metrics address given with its port must be free as well: the hub
// would find it taken only after the run directory has been touched.
bool checkMetricsAddress(const std::string& listen) {
  std::string host;
  int port = 0;
  // Port 0 asks for a free port, so there is nothing to test in advance.
  if (listen == "off" || !parseListen(listen, &host, &port) || port == 0) return true;  // the hub judges the rest
  if (tcpAddressFree(host, static_cast<uint16_t>(port))) return true;
  fail("--metrics " + listen + ": cannot listen there (in use, or not an address of this host)");
  return false;
}

// Called only without --fresh: compares each node's stored prefs.json with the plan and reports
// the differences, changing neither. A file that yields no text or does not parse is passed over
// silently.
void warnKeptSettings(const LaunchPlan& plan) {
  for (const NodePlan& n : plan.nodes) {
    std::string text = readFile(n.dir + "/prefs.json");
    if (text.empty()) continue;
    std::map<std::string, std::string> stored;
    if (!readPrefsText(text, &stored)) continue;
    std::vector<std::string> diffs = prefsDifferences(stored, n);
    if (diffs.empty()) continue;
    std::string line;
    for (const auto& d : diffs) line += (line.empty() ? "" : ", ") + d;
    // The temporary string behind c_str() lives until the end of this full expression, so the
    // pointer is valid throughout the call.
    std::fprintf(stderr,
                 "brackle-sim: warning: node %u%s keeps its stored settings, which differ from the topology: %s "
                 "(--fresh starts it anew)\n",
                 n.id, n.name.empty() ? "" : (" (" + n.name + ")").c_str(), line.c_str());
  }
}

// Empty for a node without a shared link: one on a pseudo-terminal, or any node when --http is
// off.
std::string sharedOf(const SharedLinks& shared, uint32_t id) {
  SharedCompanion* sc = shared.find(id);
  return sc ? "127.0.0.1:" + std::to_string(sc->port()) : "";
}

// Builds the object that goes both into the ready file and onto the "ready" line; runLaunchCommand
// adds "control" and "http" to it. Parts that do not exist, such as metrics when they are off, are
// empty strings, so the keys are the same in every run.
nlohmann::json tableJson(const MeshRuntime& mesh, const std::string& run_dir, const SharedLinks& shared) {
  nlohmann::json nodes = nlohmann::json::array();
  for (const NodeView& v : mesh.nodes())
    nodes.push_back({{"id", v.plan.id},
                     {"name", v.plan.name},
                     {"companion", companionOf(v.plan)},
                     {"shared", sharedOf(shared, v.plan.id)},
                     {"root", v.plan.dir},
                     {"log", v.log},
                     {"pid", v.pid},
                     {"state", nodeStateName(v.state)}});
  std::string metrics = mesh.metricsAddress();
  return {{"ether", mesh.etherAddress()},
          {"metrics", metrics.empty() ? "" : "http://" + metrics + "/metrics"},
          {"run_dir", run_dir},
          {"nodes", nodes}};
}

// The same facts as tableJson() for a human reader: "-" stands for an empty name or shared link,
// and a node that failed to start is marked at the end of its row.
void printTable(const MeshRuntime& mesh, const std::string& run_dir, const SharedLinks& shared, const std::string& web) {
  std::string metrics = mesh.metricsAddress();
  std::printf("brackle-sim: ether %s, run directory %s\n", mesh.etherAddress().c_str(), run_dir.c_str());
  if (!metrics.empty()) std::printf("brackle-sim: metrics http://%s/metrics (SIGUSR1 prints the counters)\n", metrics.c_str());
  if (!web.empty()) std::printf("brackle-sim: web view %s\n", web.c_str());
  std::printf("%10s  %-20s  %-21s  %-21s  %s\n", "id", "name", "companion", "shared", "root");
  for (const NodeView& v : mesh.nodes())
    std::printf("%10u  %-20s  %-21s  %-21s  %s%s\n", v.plan.id, v.plan.name.empty() ? "-" : v.plan.name.c_str(),
                companionOf(v.plan).c_str(), sharedOf(shared, v.plan.id).empty() ? "-" : sharedOf(shared, v.plan.id).c_str(),
                v.plan.dir.c_str(),
                v.state == NodeState::kFailed ? "  (failed to start)" : "");
}

// A launcher run in the background of a shell must not read the terminal
// (it would be stopped by SIGTTIN); it reads only while in the foreground.
bool stdinIsOurs() { return !isatty(0) || tcgetpgrp(0) == getpgrp(); }

// The hub's counters table, fetched from its metrics server.
void printCounters(const MeshRuntime& mesh) {
  std::string addr = mesh.metricsAddress();
  std::string host, port;
  if (addr.empty() || !splitHostPort(addr, &host, &port)) {
    fail("no counters: the hub runs without --metrics");
    return;
  }
  // The short timeouts matter because this runs in the main loop, which handles no commands or
  // signals until it returns.
  httplib::Client c(host, std::stoi(port));
  c.set_connection_timeout(2);
  c.set_read_timeout(5);
  auto res = c.Get("/counters");
  if (!res || res->status != 200) {
    fail("the hub's counters did not arrive from " + addr);
    return;
  }
  std::fputs(res->body.c_str(), stdout);
  std::fflush(stdout);
}

// Reports a child that ended, with the last lines of its log, then how a restart went if one was
// tried. With neither a restart nor a restart error, only the first message appears.
void reportEnded(const ChildEnded& e) {
  std::string who = e.hub ? "the ether hub" : "node " + std::to_string(e.id);
  std::fprintf(stderr, "brackle-sim: %s exited with %s; last lines of its log:\n%s\n", who.c_str(), e.how.c_str(),
               e.last_lines.c_str());
  if (e.restarted) std::fprintf(stderr, "brackle-sim: %s started again\n", who.c_str());
  if (!e.restart_error.empty())
    std::fprintf(stderr, "brackle-sim: %s could not be started again: %s\n", who.c_str(), e.restart_error.c_str());
}

}  // namespace

// Returns 1 when a check or the start fails or the hub ends by itself, and 0 after a stop by
// signal, even if nodes ended along the way.
int runLaunchCommand(int argc, char** argv) {
  // Raised before anything else opens descriptors; the resulting limit is what the shared links
  // are measured against further down.
  const unsigned long long fd_limit = raiseDescriptorLimit();
  CLI::App app{"brackle-sim: runs a simulated mesh (the ether hub and one tarnwick per station)", "brackle-sim"};
  std::string topology, run_dir = "brackle-run", bin_dir, base_port_text, ready_file, metrics_listen = "127.0.0.1:0";
  uint64_t seed = 0;
  bool fresh = false, pty = false;
  MeshOptions opts;
  app.add_option("topology", topology, "topology file (JSON)")->required();
  app.add_option("--run-dir", run_dir, "directory for the nodes' roots, logs and records (default ./brackle-run)");
  app.add_option("--base-port", base_port_text,
                 "node i's companion listens on 127.0.0.1:BASE+i (default 5000); \"auto\" picks free ports");
  app.add_option("--bin-dir", bin_dir, "where brackle-ether and tarnwick are (default: beside brackle-sim)");
  // Taken as text and converted after parsing, so parseDecimal can enforce the full 64-bit range
  // and the message can quote the input.
  std::string seed_text;
  auto* seed_opt = app.add_option("--seed", seed_text, "seed of the ether's random draws, 0..2^64-1");
  app.add_option("--ready-file", ready_file, "once every node answers, write the table as JSON to this file");
  app.add_flag("--fresh", fresh, "empty the run directory first (the nodes start with the topology's settings)");
  app.add_flag("--keep-going", opts.keep_going, "a node that fails to start is reported; the others run on");
  app.add_option("--metrics", metrics_listen,
                 "the hub's Prometheus endpoint, ADDR:PORT (default 127.0.0.1:0, a free port), or off");
  app.add_flag("--restart-on-exit", opts.restart_on_exit, "start a node again when it ends on its own");
  std::string events_level = "all";
  app.add_option("--events-level", events_level,
                 "what RUN_DIR/events.jsonl holds: all (default), heard (no too_weak outcomes, which dominate large "
                 "runs), tx (no outcomes)")
      ->check(CLI::IsMember({"all", "heard", "tx"}));
  app.add_flag("--pty", pty,
               "every node's companion is a pseudo-terminal at RUN_DIR/node-ID.tty, for serial apps "
               "(a station's \"pty\": true or false chooses per node)");
  std::string http = kDefaultHttp, web_dir, chartjs_dir = WebOptions{}.chartjs_dir;
  auto* http_opt = app.add_option("--http", http,
                                  "web view and HTTP API on ADDR:PORT (default 127.0.0.1:8080, or a free port when that is "
                                  "taken), or off; also offers each node's companion link shared (docs/http-api.md)");
  app.add_option("--web-dir", web_dir, "the web page's files (default: installed beside the program)");
  app.add_option("--chartjs-dir", chartjs_dir, "where Chart.js is (default /usr/share/javascript/chart.js)");
  std::string clock = "real", speed = "1", epoch;
  app.add_option("--clock", clock, "real (default) or virtual: the whole mesh on the hub's clock (docs/virtual-time.md)")
      ->check(CLI::IsMember({"real", "virtual"}));
  auto* speed_opt = app.add_option("--speed", speed, "virtual time: X times real time (default 1); 0 or max: as fast as possible");
  auto* epoch_opt = app.add_option("--epoch", epoch, "virtual time: the nodes' wall clock at time 0, Unix seconds");
  app.footer(
      "Examples:\n"
      "  brackle-sim examples/meshes/demo.json\n"
      "  brackle-sim mesh.json --base-port auto --ready-file ready.json --fresh\n"
      "  brackle-sim mesh.json --pty   (then: tarnwick-cli -c brackle-run/node-1.tty info)\n"
      "  brackle-sim mesh.json --clock virtual --speed 10\n"
      "  brackle-sim run examples/scenarios/demo_chat.json   (a scripted run; brackle-sim run --help)\n"
      "  brackle-sim view brackle-run   (the web view of a finished run; brackle-sim view --help)\n"
      "While it runs, it takes commands (stop, kill, start, restart NODE; link and move changes; counters;\n"
      "help) one per line on standard input and on RUN_DIR/control.sock, each answered by a JSON line\n"
      "(docs/launcher.md).");
  app.set_version_flag("--version", std::string("brackle-sim ") + tarnwick_product_version);
  // Help and version requests arrive as exceptions derived from ParseError, so they must be caught
  // before it; otherwise asking for help would be reported as an error.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    fail(e.what());
    return 1;
  }
  // An option converts to true when it was given, which tells "--seed 0" from no seed at all.
  // 18446744073709551615 is accepted; one more is refused.
  if (*seed_opt && !parseDecimal(seed_text, UINT64_MAX, &seed)) {
    fail("--seed: \"" + seed_text + "\" is not a whole number 0..18446744073709551615");
    return 1;
  }
  // 0 means no override: planLaunch then uses the file's launcher.base_port, or 5000.
  int base_port = 0;
  bool auto_ports = base_port_text == "auto";
  if (!base_port_text.empty() && !auto_ports) {
    char* end = nullptr;
    long v = std::strtol(base_port_text.c_str(), &end, 10);
    // A nonzero *end means text was left over: "5000x" stops at the x and is refused.
    if (*end != 0 || v < 1 || v > 65000) {
      fail("--base-port must be 1..65000 or auto");
      return 1;
    }
    base_port = static_cast<int>(v);
  }

  // The hub checks the ether parts of the file; check them here too, so a
  // bad file fails before anything starts.
  Topology topo;
  std::string err;
  if (!loadTopologyFile(topology, &topo, &err)) {
    fail(err);
    return 1;
  }
  // Made absolute before planning, because the node directories, pseudo-terminal paths and control
  // socket path are all built from it and are shown to other programs.
  run_dir = absolutePath(run_dir);
  LaunchPlan plan;
  if (!planLaunch(readFile(topology), run_dir, base_port, &plan, &err, pty)) {
    fail("topology " + topology + ": " + err);
    return 1;
  }
  // The first plan was needed to learn how many nodes there are. With a base found for that many,
  // the plan is made again, so every default port moves with it; a station's own companion_port
  // still wins.
  if (auto_ports) {
    int base = findFreeBasePort(static_cast<int>(plan.nodes.size()));
    if (base == 0 || !planLaunch(readFile(topology), run_dir, base, &plan, &err, pty)) {
      fail("--base-port auto found no free ports");
      return 1;
    }
  }
  if (bin_dir.empty()) bin_dir = selfDir();
  for (const std::string& b : {bin_dir + "/brackle-ether", bin_dir + "/tarnwick"})
    if (access(b.c_str(), X_OK) != 0) {
      fail("cannot run " + b);
      return 1;
    }
  // Must follow the automatic choice above, so that the final ports are the ones tested.
  if (!checkPorts(plan) || !checkMetricsAddress(metrics_listen)) return 1;
  if (http != "off") {
    // Every TCP node's shared link listens from the start: a limit that
    // cannot hold them fails here, before the run directory is touched.
    size_t tcp_nodes = 0;
    // Adds 1 for each node on TCP and 0 for one on a pseudo-terminal.
    for (const NodePlan& n : plan.nodes) tcp_nodes += n.pty.empty();
    bool fatal = false;
    // A message without the fatal flag is a warning: it is printed and the launch goes on.
    std::string budget = sharedLinkDescriptorCheck(tcp_nodes, fd_limit, &fatal);
    if (!budget.empty()) fail(budget);
    if (fatal) return 1;
  }
  if (!makeDirs(run_dir)) {
    fail("cannot create run directory " + run_dir + ": " + std::strerror(errno));
    return 1;
  }
  // The launcher's own control socket; a live one means another launcher
  // runs in this directory, so this fails before --fresh touches anything.
  ControlServer control;
  const std::string control_path = run_dir + "/control.sock";
  if (!control.open(control_path, &err)) {
    fail(err.substr(err.find(": ") + 2) + (err.find("in use") != std::string::npos ? " (another brackle-sim runs in this directory)" : ""));
    return 1;
  }
  if (fresh) {
    // Files that cannot be removed are reported one by one, but do not stop the launch.
    for (const auto& f : emptyRunDir(run_dir)) fail("--fresh: cannot remove " + f);
  } else {
    warnKeptSettings(plan);
  }

  // The signals are blocked so that their default action does not end the process; they are read
  // from sig_fd in the main loop instead. This comes before the web server and the mesh are
  // created, since a new thread inherits the mask of the one that starts it.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGUSR1);
  sigprocmask(SIG_BLOCK, &sigs, nullptr);
  int sig_fd = signalfd(-1, &sigs, SFD_CLOEXEC | SFD_NONBLOCK);
  // With SIGTTIN ignored, a read from the terminal while in the background fails with EIO instead
  // of stopping the launcher; the main loop expects that error.
  signal(SIGTTIN, SIG_IGN);
  // Writing to a pipe or socket whose reader has gone then returns an error instead of ending the
  // launcher.
  signal(SIGPIPE, SIG_IGN);

  // The command line's "off" becomes an empty address in the options.
  opts.metrics_listen = metrics_listen == "off" ? "" : metrics_listen;
  opts.reassign_taken_ports = auto_ports;
  opts.bin_dir = bin_dir;
  opts.run_dir = run_dir;
  // Absolute for the same reason as run_dir: the path then means the same from any working
  // directory.
  opts.topology_path = absolutePath(topology);
  if (*seed_opt) opts.seed = seed;
  if (events_level != "all") opts.hub_args.insert(opts.hub_args.end(), {"--events-level", events_level});
  if (clock == "virtual") {
    // The hub checks the values; a bad one fails the start with its message.
    opts.hub_args.insert(opts.hub_args.end(), {"--clock", "virtual", "--speed", speed});
    if (*epoch_opt) opts.hub_args.insert(opts.hub_args.end(), {"--epoch", epoch});
    opts.node_env.push_back("BRACKLE_CLOCK=virtual");
  } else if (*speed_opt || *epoch_opt) {
    fail(std::string(*speed_opt ? "--speed" : "--epoch") + " needs --clock virtual");
    return 1;
  }
  // The web view and the shared companion links: up before the mesh, so a
  // taken address fails before anything starts. A shared link connects to
  // its node only once somebody uses it; until then the direct port is free.
  // It follows its node to another port, and keeps off the node while the
  // launcher's probe waits for the node's first answer.
  SharedLinks shared;
  opts.node_start = [&shared](uint32_t id, uint16_t port, bool starting) {
    // find() gives null for a node that has no shared link, and there is nothing to tell then.
    if (SharedCompanion* sc = shared.find(id)) sc->setNodeStart(port, starting);
  };
  MeshRuntime mesh(plan, opts);
  MeshControl commands(&mesh);
  std::unique_ptr<WebServer> web;
  std::string web_url;
  if (http != "off") {
    std::string host;
    int port = 0;
    if (!parseListen(http, &host, &port)) {
      fail("--http: \"" + http + "\" is not ADDR:PORT or off");
      return 1;
    }
    for (const NodePlan& n : plan.nodes) {
      // A node on a pseudo-terminal has no TCP companion port to share.
      if (!n.pty.empty()) continue;
      if (!shared.add(n.id, n.companion_port, 0, &err)) {
        fail(err);
        return 1;
      }
    }
    WebOptions wo;
    wo.run_dir = run_dir;
    wo.topology_text = readFile(topology);
    // Without --seed the web server is given 0, the same as for an explicit --seed 0.
    wo.seed = *seed_opt ? seed : 0;
    wo.static_dir = web_dir.empty() ? defaultWebDir() : web_dir;
    wo.chartjs_dir = chartjs_dir;
    web = std::make_unique<WebServer>(wo, &mesh, &commands, &shared);
    if (!web->start(host, port, &err)) {
      // Only the default falls back: an address asked for must be that one.
      if (*http_opt || !web->start(host, 0, &err)) {
        fail(err);
        return 1;
      }
    }
    // Asks the server for its port, because after the fallback, or with port 0 in --http, it
    // differs from the one parsed.
    web_url = "http://" + host + ":" + std::to_string(web->port()) + "/";
  }
  // A finished run's view reads the topology from the run directory, also
  // of a run that had no web view of its own.
  if (!writeFileAtomic(run_dir + "/topology.json", readFile(topology), &err)) fail(err);
  std::vector<std::string> warnings;
  // A false return ends the launch; warnings with a true return are nodes that did not start while
  // the rest of the mesh runs.
  if (!mesh.start(&err, &warnings)) {
    fail(err);
    return 1;
  }
  for (const auto& w : warnings) fail(w);
  if (!warnings.empty())
    fail(std::to_string(warnings.size()) + " of " + std::to_string(plan.nodes.size()) +
         " nodes did not start; the others run on");

  // Built only after the start, when the addresses, process ids and node states are known.
  nlohmann::json table = tableJson(mesh, run_dir, shared);
  table["control"] = control_path;
  table["http"] = web_url;
  printTable(mesh, run_dir, shared, web_url);
  // Written atomically, so a program waiting for the file never reads half a table.
  if (!ready_file.empty() && !writeFileAtomic(ready_file, table.dump(2) + "\n", &err)) fail(err);
  std::printf("brackle-sim: ready %s\n", table.dump().c_str());
  std::printf("brackle-sim: running; Ctrl-C stops the mesh\n");
  // Standard output to a pipe is block-buffered, so without this flush a program waiting for the
  // "ready" line might not see it.
  std::fflush(stdout);

  int status = 0;
  bool stdin_open = true;
  std::string stdin_buf;
  auto run = [&](const std::string& line) { return commands.runCommand(line); };
  for (bool done = false; !done;) {
    // poll() ignores a negative descriptor, so -1 switches standard input off while the two fixed
    // slots keep their places. The foreground test is repeated each round, so input resumes when
    // the launcher returns to the foreground.
    std::vector<pollfd> pfds = {{sig_fd, POLLIN, 0}, {stdin_open && stdinIsOurs() ? 0 : -1, POLLIN, 0}};
    control.fds(&pfds);
    // The 200 ms limit makes the loop come round to mesh.poll() even when no input arrives, so
    // ended children are noticed.
    int n = ::poll(pfds.data(), pfds.size(), 200);
    if (n > 0 && (pfds[0].revents & POLLIN)) {
      signalfd_siginfo si;
      // Empties the non-blocking descriptor, as several signals may be waiting; SIGINT and SIGTERM
      // both end the loop.
      while (read(sig_fd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        if (si.ssi_signo == SIGUSR1)
          printCounters(mesh);
        else
          done = true;
      }
    }
    // A pipe whose writer has closed may report only POLLHUP. It must be handled too, so that
    // read() sees the end of input and the descriptor is dropped; otherwise poll() would return at
    // once each time.
    if (n > 0 && (pfds[1].revents & (POLLIN | POLLHUP))) {
      // Commands on standard input: one per line, the JSON reply on stdout.
      char buf[1024];
      ssize_t got = read(0, buf, sizeof buf);
      // End of input or a lasting error stops the reading, not the mesh. EIO is let pass because a
      // terminal read from the background fails with it.
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN && errno != EIO)) stdin_open = false;
      if (got > 0) stdin_buf.append(buf, static_cast<size_t>(got));
      // One read may bring several commands or part of one: "stop 1\nsta" runs "stop 1" and keeps
      // "sta" until its newline arrives.
      for (size_t nl; (nl = stdin_buf.find('\n')) != std::string::npos;) {
        std::string line = stdin_buf.substr(0, nl);
        stdin_buf.erase(0, nl + 1);
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        std::printf("%s\n", run(line).c_str());
        std::fflush(stdout);
      }
      // Keeps input without a newline from growing the buffer without limit.
      if (stdin_buf.size() > 4096) stdin_buf.clear();
    }
    // The first two entries are the signal descriptor and standard input; the ones control.fds()
    // appended start at index 2.
    if (n > 0) control.service(pfds.data() + 2, pfds.size() - 2, run);
    for (const ChildEnded& e : mesh.poll()) {
      reportEnded(e);
      // The mesh cannot go on without its hub, so its end stops the run with status 1. A node's
      // end is only reported.
      if (e.hub) {
        status = 1;
        done = true;
      }
    }
  }
  // The web server holds pointers to the links, the commands and the mesh, so it stops first, and
  // the mesh last.
  if (web) web->stop();
  shared.stop();
  mesh.shutdown();
  std::string hub_out = readFile(mesh.hubLog());
  // Read after the shutdown, so the log includes what the hub wrote while stopping. Everything
  // from the first counters heading to the end of the log is printed.
  auto p = hub_out.find("brackle-ether: counters");
  if (p != std::string::npos) std::fputs(hub_out.c_str() + p, stdout);
  std::printf("brackle-sim: stopped\n");
  return status;
}

}  // namespace brackle

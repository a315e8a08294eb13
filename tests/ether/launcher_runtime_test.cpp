// brackle-sim as a runtime, with real processes: ports checked before
// anything starts, a node that fails to start (the launch stops, or goes on
// with --keep-going), a node that dies later and is started again, and kept
// or fresh settings in a reused run directory.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "hub_process.h"

using brackle_test::HubProcess;

namespace {

// The directory part of the launcher's path, where the real brackle-ether and tarnwick are
// expected: "/b/brackle-sim" gives "/b".
const std::string kBinDir = std::string(BRACKLE_SIM_BIN).substr(0, std::string(BRACKLE_SIM_BIN).rfind('/'));

// A scratch directory removed with everything in it at scope end. Declare it before any HubProcess
// that uses it: locals are destroyed in reverse order, so the directory then outlives the process
// object.
struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char t[] = "/tmp/launcher_rt_XXXXXX";
    path = mkdtemp(t) ? t : "";
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

// A file that cannot be opened reads as an empty string, which makes the JSON parse of a missing
// ready file throw and fail the test.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Reads the launcher's output until `done` holds or the deadline passes.
bool waitFor(HubProcess& p, const std::function<bool(const std::string& out)>& done, int timeout_ms,
             std::string* out) {
  std::string line;
  // The budget counts rounds, not measured time: 30000 allows 300 reads, and a line that arrives
  // early still costs 100. A very talkative launcher can therefore use it up sooner.
  for (int waited = 0; waited < timeout_ms; waited += 100) {
    // Stdout lines pile up in *out, while stderr is added just for this check. A caller that
    // passes the same string to a second wait still has the earlier lines in it, so the second
    // condition must look for text that has not appeared yet.
    if (done(*out + p.stderrText())) return true;
    if (p.readLine(&line, 100)) *out += line + "\n";
  }
  // The last round may have read the awaited line after its own check, so look once more.
  return done(*out + p.stderrText());
}

bool has(const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; }

// The given sf goes into the launcher's shared radio block, so both stations take it. An existing
// file is overwritten, and the temporary stream is closed at the end of the statement, so the text
// is complete before a launcher reads it.
void writeMesh(const std::string& path, int sf) {
  std::ofstream(path) << R"({"launcher": {"radio": {"sf": )" << sf << R"(, "bw": 125}},
    "stations": [{"id": 1, "name": "alpha"}, {"id": 2, "name": "bravo"}],
    "links": [{"a": 1, "b": 2, "loss_db": 100}]})";
}

// A bin directory whose tarnwick fails for node 2 and is the real node otherwise.
std::string failingBinDir(const std::string& dir) {
  std::string bin = dir + "/bin";
  mkdir(bin.c_str(), 0700);
  // The hub is the real one; just the node program is replaced.
  symlink((kBinDir + "/brackle-ether").c_str(), (bin + "/brackle-ether").c_str());
  // exec puts the real node in the shell's place under the same pid, so signals sent to that pid
  // reach the node and not a wrapper.
  std::ofstream(bin + "/tarnwick") << "#!/bin/sh\n"
                                   << "if [ \"$BRACKLE_NODE_ID\" = 2 ]; then echo \"radio init failed: -2\"; exit 3; fi\n"
                                   << "exec '" << kBinDir << "/tarnwick' \"$@\"\n";
  chmod((bin + "/tarnwick").c_str(), 0700);
  return bin;
}

TEST(LauncherRuntime, APortInUseStopsTheLaunchBeforeAnythingStarts) {
  TempDir d;
  writeMesh(d.path + "/mesh.json", 7);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves the port at 0, which asks the kernel for a free one; getsockname
  // below reads back which it chose.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int taken = ntohs(a.sin_port);
  // Node 2 would get base + 2 = the taken port.
  HubProcess sim({BRACKLE_SIM_BIN, d.path + "/mesh.json", "--run-dir", d.path + "/run", "--base-port",
                  std::to_string(taken - 2)});
  EXPECT_EQ(sim.waitExit(15000), 1);
  // The socket has to stay open until the launcher has exited, or the port would be free when it
  // is checked.
  close(fd);
  EXPECT_TRUE(has(sim.stderrText(), "companion port " + std::to_string(taken) + " of node 2 (bravo) is in use"))
      << sim.stderrText();
  // A missing run directory shows that the port check comes before the launcher touches the disk.
  EXPECT_NE(access((d.path + "/run").c_str(), F_OK), 0) << "nothing was created";
}

TEST(LauncherRuntime, ANodeThatFailsToStartStopsTheLaunchWithItsLog) {
  TempDir d;
  writeMesh(d.path + "/mesh.json", 7);
  HubProcess sim({BRACKLE_SIM_BIN, d.path + "/mesh.json", "--run-dir", d.path + "/run", "--base-port", "auto",
                  "--bin-dir", failingBinDir(d.path)});
  EXPECT_EQ(sim.waitExit(30000), 1);
  EXPECT_TRUE(has(sim.stderrText(), "node 2 did not start: it exited with status 3")) << sim.stderrText();
  EXPECT_TRUE(has(sim.stderrText(), "radio init failed: -2")) << sim.stderrText();
  EXPECT_FALSE(has(sim.restOfStdout(), "ready")) << sim.restOfStdout();
}

TEST(LauncherRuntime, KeepGoingRunsTheOthersAndNamesTheFailedNode) {
  TempDir d;
  writeMesh(d.path + "/mesh.json", 7);
  HubProcess sim({BRACKLE_SIM_BIN, d.path + "/mesh.json", "--run-dir", d.path + "/run", "--base-port", "auto",
                  "--bin-dir", failingBinDir(d.path), "--keep-going", "--ready-file", d.path + "/ready.json"});
  std::string out;
  ASSERT_TRUE(waitFor(sim, [](const std::string& o) { return has(o, "brackle-sim: ready "); }, 30000, &out))
      << out << sim.stderrText();
  EXPECT_TRUE(has(sim.stderrText(), "node 2 did not start: it exited with status 3 (log " + d.path + "/run/node-2.log)"))
      << sim.stderrText();
  EXPECT_TRUE(has(sim.stderrText(), "\n    radio init failed: -2")) << sim.stderrText();
  EXPECT_TRUE(has(sim.stderrText(), "1 of 2 nodes did not start")) << sim.stderrText();
  auto table = nlohmann::json::parse(slurp(d.path + "/ready.json"));
  ASSERT_EQ(table["nodes"].size(), 2u);
  // The failed node keeps its place in the table, so entries can still be matched to stations by
  // position.
  EXPECT_EQ(table["nodes"][0]["state"], "running");
  EXPECT_EQ(table["nodes"][1]["state"], "failed");
  // A node that failed to start does not spoil the exit status: an orderly stop still gives 0.
  EXPECT_EQ(sim.stop(SIGTERM, 15000), 0) << sim.stderrText();
}

// Another program may bind a port between the launcher's check and the
// node's bind; with --base-port auto the node is moved to another free port.
TEST(LauncherRuntime, AnAutoPortTakenAtStartUpIsReplaced) {
  TempDir d;
  writeMesh(d.path + "/mesh.json", 7);
  // The marker file makes the failure happen once: node 2's first start creates it and exits, and
  // the next start finds it and runs the real node.
  std::string bin = d.path + "/bin", marker = d.path + "/taken-once";
  mkdir(bin.c_str(), 0700);
  symlink((kBinDir + "/brackle-ether").c_str(), (bin + "/brackle-ether").c_str());
  std::ofstream(bin + "/tarnwick") << "#!/bin/sh\n"
                                   << "if [ \"$BRACKLE_NODE_ID\" = 2 ] && [ ! -e '" << marker << "' ]; then\n"
                                   << "  touch '" << marker << "'\n"
                                   << "  echo \"serial: cannot listen on $TARNWICK_SERIAL_LISTEN: Address already in use\"\n"
                                   << "  exit 1\n"
                                   << "fi\n"
                                   << "exec '" << kBinDir << "/tarnwick' \"$@\"\n";
  chmod((bin + "/tarnwick").c_str(), 0700);
  HubProcess sim({BRACKLE_SIM_BIN, d.path + "/mesh.json", "--run-dir", d.path + "/run", "--base-port", "auto",
                  "--bin-dir", bin, "--http", "off", "--ready-file", d.path + "/ready.json"});
  std::string out;
  ASSERT_TRUE(waitFor(sim, [](const std::string& o) { return has(o, "brackle-sim: ready "); }, 30000, &out))
      << out << sim.stderrText();
  auto table = nlohmann::json::parse(slurp(d.path + "/ready.json"));
  ASSERT_EQ(table["nodes"].size(), 2u);
  EXPECT_EQ(table["nodes"][1]["state"], "running");
  std::string first = table["nodes"][0]["companion"], second = table["nodes"][1]["companion"];
  // Node 1 holds base + 1, so its port gives the base back: with 41001 the base is 41000, and an
  // unmoved node 2 would be at 41002.
  int base = std::stoi(first.substr(first.rfind(':') + 1)) - 1;
  EXPECT_NE(second, "127.0.0.1:" + std::to_string(base + 2));  // moved
  EXPECT_EQ(sim.stop(SIGTERM, 15000), 0) << sim.stderrText();
}

TEST(LauncherRuntime, ANodeThatDiesIsReportedAndStartedAgain) {
  TempDir d;
  writeMesh(d.path + "/mesh.json", 7);
  HubProcess sim({BRACKLE_SIM_BIN, d.path + "/mesh.json", "--run-dir", d.path + "/run", "--base-port", "auto",
                  "--restart-on-exit", "--ready-file", d.path + "/ready.json"});
  std::string out;
  ASSERT_TRUE(waitFor(sim, [](const std::string& o) { return has(o, "brackle-sim: running"); }, 30000, &out))
      << out << sim.stderrText();
  // The ready line carries the same table as the file.
  auto line = out.substr(out.find("brackle-sim: ready ") + 19);
  // Later output follows the ready line in the same string, so the JSON is cut at the first
  // newline.
  auto from_line = nlohmann::json::parse(line.substr(0, line.find('\n')));
  auto table = nlohmann::json::parse(slurp(d.path + "/ready.json"));
  EXPECT_EQ(from_line, table);
  int pid = table["nodes"][0]["pid"];
  // This must stop the test before kill: a pid of 0 would signal the test's own process group, and
  // -1 every process it may signal.
  ASSERT_GT(pid, 0);
  // SIGKILL cannot be caught, so the node has no chance to exit in an orderly way and must be
  // reported as ended by signal 9.
  kill(pid, SIGKILL);
  ASSERT_TRUE(waitFor(sim, [](const std::string& o) { return has(o, "node 1 started again"); }, 30000, &out))
      << out << sim.stderrText();
  EXPECT_TRUE(has(sim.stderrText(), "node 1 exited with signal 9")) << sim.stderrText();
  EXPECT_TRUE(has(sim.stderrText(), "board: brackle SX1262")) << "its log's last lines: " << sim.stderrText();
  EXPECT_EQ(sim.stop(SIGTERM, 15000), 0) << sim.stderrText();
}

// Three launches share one run directory. The first stores sf 7; the topology then asks for 9,
// which the second reports but does not apply, and the third takes because of --fresh. Each
// launcher is stopped before the next starts.
TEST(LauncherRuntime, AReusedRunDirectoryWarnsAboutKeptSettingsUnlessFresh) {
  TempDir d;
  std::string mesh = d.path + "/mesh.json", run = d.path + "/run";
  writeMesh(mesh, 7);
  {
    HubProcess first({BRACKLE_SIM_BIN, mesh, "--run-dir", run, "--base-port", "auto"});
    std::string out;
    ASSERT_TRUE(waitFor(first, [](const std::string& o) { return has(o, "brackle-sim: running"); }, 30000, &out));
    EXPECT_EQ(first.stop(SIGTERM, 15000), 0);
  }
  writeMesh(mesh, 9);
  {
    HubProcess kept({BRACKLE_SIM_BIN, mesh, "--run-dir", run, "--base-port", "auto"});
    std::string out;
    ASSERT_TRUE(waitFor(kept, [](const std::string& o) { return has(o, "brackle-sim: running"); }, 30000, &out));
    EXPECT_TRUE(has(kept.stderrText(), "warning: node 1 (alpha) keeps its stored settings")) << kept.stderrText();
    EXPECT_TRUE(has(kept.stderrText(), "radio.sf 7 (topology 9)")) << kept.stderrText();
    EXPECT_TRUE(has(kept.stderrText(), "node 2 (bravo)")) << kept.stderrText();
    EXPECT_EQ(kept.stop(SIGTERM, 15000), 0);
  }
  // A file the launcher did not make, to show later that --fresh does not empty the whole
  // directory.
  std::ofstream(run + "/notes.txt") << "mine";
  HubProcess fresh({BRACKLE_SIM_BIN, mesh, "--run-dir", run, "--base-port", "auto", "--fresh"});
  std::string out;
  ASSERT_TRUE(waitFor(fresh, [](const std::string& o) { return has(o, "brackle-sim: running"); }, 30000, &out));
  EXPECT_FALSE(has(fresh.stderrText(), "warning")) << fresh.stderrText();
  EXPECT_TRUE(has(slurp(run + "/node-1/prefs.json"), "sf:9")) << slurp(run + "/node-1/prefs.json");
  EXPECT_EQ(slurp(run + "/notes.txt"), "mine") << "--fresh removes only what the launcher made";
  EXPECT_EQ(fresh.stop(SIGTERM, 15000), 0);
}

}  // namespace

namespace {

// One command over the launcher's control socket; its JSON reply.
nlohmann::json control(const std::string& sock, const std::string& line) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // snprintf cuts an overlong path to fit sun_path and always terminates it; the short /tmp
  // directories used here stay well within the limit.
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    // Failures come back in the same shape as a refusal, so callers can test "ok" and "error"
    // without a separate case.
    return {{"ok", false}, {"error", "cannot connect"}};
  }
  std::string out = line + "\n", in;
  // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
  // the whole test program.
  send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  char buf[4096];
  // A reply ends at its first newline. With a silent peer the 300 polls of 100 ms give up after
  // about 30 seconds.
  for (int i = 0; i < 300 && in.find('\n') == std::string::npos; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, size_t(n));
  }
  close(fd);
  // The last argument turns parse exceptions off, so an empty or broken reply yields a discarded
  // value, which the next line changes into an error object.
  auto j = nlohmann::json::parse(in.substr(0, in.find('\n')), nullptr, false);
  return j.is_discarded() ? nlohmann::json{{"ok", false}, {"error", "no reply: " + in}} : j;
}

TEST(LauncherControl, NodesStopStartAndLinksChangeThroughTheControlSocket) {
  TempDir d;
  std::ofstream(d.path + "/mesh.json") << R"({"launcher": {"radio": {"sf": 7, "bw": 125}},
    "stations": [{"id": 1, "name": "alpha", "x": 0, "y": 0}, {"id": 2, "name": "bravo", "x": 200, "y": 0}]})";
  HubProcess sim({BRACKLE_SIM_BIN, d.path + "/mesh.json", "--run-dir", d.path + "/run", "--base-port", "auto"});
  std::string out;
  ASSERT_TRUE(waitFor(sim, [](const std::string& o) { return has(o, "brackle-sim: running"); }, 30000, &out))
      << out << sim.stderrText();
  std::string sock = d.path + "/run/control.sock";
  auto nodes = control(sock, "nodes");
  ASSERT_TRUE(nodes["ok"]) << nodes;
  int port = std::stoi(nodes["nodes"][1]["companion"].get<std::string>().substr(10));
  EXPECT_TRUE(control(sock, "stop bravo")["ok"]);
  EXPECT_EQ(control(sock, "nodes")["nodes"][1]["state"], "stopped");
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  // The refused connection proves that the node's listener is really gone, beyond the state the
  // launcher reports.
  EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "bravo is stopped";
  close(fd);
  EXPECT_EQ(control(sock, "stop bravo")["error"], "node 2 is not running");
  EXPECT_TRUE(control(sock, "start 2")["ok"]);
  // The count includes the original launch, so one stop and start makes 2.
  EXPECT_EQ(control(sock, "nodes")["nodes"][1]["starts"], 2);
  // This launcher runs without --restart-on-exit, so alpha stays down until the explicit restart
  // below, which also has to work on a node that is already dead.
  EXPECT_TRUE(control(sock, "kill alpha")["ok"]);
  EXPECT_TRUE(has(control(sock, "nodes")["nodes"][0]["last_exit"], "signal 9"));
  EXPECT_TRUE(control(sock, "restart alpha")["ok"]);
  // The ether's side goes to the hub, names turned into ids.
  EXPECT_TRUE(control(sock, "link alpha bravo cut oneway")["ok"]);
  EXPECT_TRUE(control(sock, "move bravo 500 0")["ok"]);
  EXPECT_EQ(control(sock, "link alpha carol cut")["error"], "no node \"carol\" (give its id or name)");
  // A negative loss is refused by its range, although both node names are valid.
  EXPECT_EQ(control(sock, "link alpha bravo loss -3")["error"], "link: loss needs a value in dB, 0..1000");
  auto counters = control(sock, "counters");
  ASSERT_TRUE(counters["ok"]) << counters;
  EXPECT_EQ(counters["counters"]["stations"][0]["name"], "alpha");
  EXPECT_TRUE(has(control(sock, "jump")["error"], "unknown command"));
  EXPECT_EQ(sim.stop(SIGTERM, 15000), 0) << sim.stderrText();
  std::string hub_log = slurp(d.path + "/run/ether.log");
  // The hub's log shows what was really forwarded: alpha and bravo were typed, but ids 1 and 2
  // arrived, along with the hub's reply.
  EXPECT_TRUE(has(hub_log, "link 1 2 cut oneway -> {\"ok\":true}")) << hub_log;
  EXPECT_TRUE(has(hub_log, "move 2 500 0")) << hub_log;
}

}  // namespace

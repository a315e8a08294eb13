// brackle-sim as a runtime, with real processes: ports checked before
// anything starts, a node that fails to start (the launch stops, or goes on
// with --keep-going), a node that dies later and is started again, and kept
// or fresh settings in a reused run directory.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "hub_process.h"

using brackle_test::HubProcess;

namespace {

const std::string kBinDir = std::string(BRACKLE_SIM_BIN).substr(0, std::string(BRACKLE_SIM_BIN).rfind('/'));

struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/launcher_rt_XXXXXX";
    path = mkdtemp(t) ? t : "";
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Reads the launcher's output until `done` holds or the deadline passes.
bool waitFor(HubProcess& p, const std::function<bool(const std::string& out)>& done, int timeout_ms,
             std::string* out) {
  std::string line;
  for (int waited = 0; waited < timeout_ms; waited += 100) {
    if (done(*out + p.stderrText())) return true;
    if (p.readLine(&line, 100)) *out += line + "\n";
  }
  return done(*out + p.stderrText());
}

bool has(const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; }

void writeMesh(const std::string& path, int sf) {
  std::ofstream(path) << R"({"launcher": {"radio": {"sf": )" << sf << R"(, "bw": 125}},
    "stations": [{"id": 1, "name": "alpha"}, {"id": 2, "name": "bravo"}],
    "links": [{"a": 1, "b": 2, "loss_db": 100}]})";
}

// A bin directory whose tarnwick fails for node 2 and is the real node otherwise.
std::string failingBinDir(const std::string& dir) {
  std::string bin = dir + "/bin";
  mkdir(bin.c_str(), 0700);
  symlink((kBinDir + "/brackle-ether").c_str(), (bin + "/brackle-ether").c_str());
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
  close(fd);
  EXPECT_TRUE(has(sim.stderrText(), "companion port " + std::to_string(taken) + " of node 2 (bravo) is in use"))
      << sim.stderrText();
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
  EXPECT_TRUE(has(sim.stderrText(), "node 2 did not start")) << sim.stderrText();
  auto table = nlohmann::json::parse(slurp(d.path + "/ready.json"));
  ASSERT_EQ(table["nodes"].size(), 2u);
  EXPECT_EQ(table["nodes"][0]["state"], "running");
  EXPECT_EQ(table["nodes"][1]["state"], "failed");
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
  auto from_line = nlohmann::json::parse(line.substr(0, line.find('\n')));
  auto table = nlohmann::json::parse(slurp(d.path + "/ready.json"));
  EXPECT_EQ(from_line, table);
  int pid = table["nodes"][0]["pid"];
  ASSERT_GT(pid, 0);
  kill(pid, SIGKILL);
  ASSERT_TRUE(waitFor(sim, [](const std::string& o) { return has(o, "node 1 started again"); }, 30000, &out))
      << out << sim.stderrText();
  EXPECT_TRUE(has(sim.stderrText(), "node 1 exited with signal 9")) << sim.stderrText();
  EXPECT_TRUE(has(sim.stderrText(), "board: brackle SX1262")) << "its log's last lines: " << sim.stderrText();
  EXPECT_EQ(sim.stop(SIGTERM, 15000), 0) << sim.stderrText();
}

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

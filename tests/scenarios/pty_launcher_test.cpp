// brackle-sim --pty as a serial app's user meets it: every node's companion
// is a pseudo-terminal at RUN_DIR/node-ID.tty (a station's "pty": false keeps
// TCP), the table shows where, tarnwick-cli talks through the device, and the
// links are gone once the mesh is stopped.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>

#include "mesh_harness.h"

namespace {

using scenario::ChildProcess;
using scenario::kEventMs;

TEST(PtyLauncher, EveryNodeGetsADeviceShownInTheTable) {
  scenario::TempDir dir;
  std::string topo = dir.file("mesh.json"), run = dir.file("run");
  ASSERT_TRUE(scenario::writeFile(topo, R"({"stations": [
    {"id": 1, "name": "alpha"}, {"id": 2, "name": "bravo"}, {"id": 3, "name": "charlie", "pty": false}],
    "links": [{"a": 1, "b": 2, "loss_db": 110}, {"a": 2, "b": 3, "loss_db": 110}]})"));
  ChildProcess sim;
  std::string err, line;
  ASSERT_TRUE(sim.start({BRACKLE_SIM_BIN, topo, "--run-dir", run, "--base-port", "auto", "--pty"}, {},
                        dir.file("sim.log"), &err))
      << err;
  ASSERT_TRUE(sim.waitForLine("brackle-sim: ready", &line, 3 * kEventMs)) << sim.log();
  std::string log = sim.log();
  for (int id : {1, 2}) {
    std::string tty = run + "/node-" + std::to_string(id) + ".tty";
    EXPECT_NE(log.find(tty + "  "), std::string::npos) << log;  // in the table
    EXPECT_NE(line.find("\"companion\":\"" + tty + "\""), std::string::npos) << line;
  }
  EXPECT_NE(line.find("\"companion\":\"127.0.0.1:"), std::string::npos) << "charlie keeps TCP: " << line;

  ChildProcess cli;
  ASSERT_TRUE(cli.start({TARNWICK_CLI_BIN, "-c", run + "/node-2.tty", "info"}, {}, dir.file("cli.log"), &err)) << err;
  EXPECT_EQ(cli.waitExit(kEventMs), 0) << cli.log();
  EXPECT_NE(cli.log().find("bravo"), std::string::npos) << cli.log();

  EXPECT_EQ(sim.stop(3 * kEventMs), 0) << sim.log();
  struct stat st;
  for (int id : {1, 2}) {
    std::string tty = run + "/node-" + std::to_string(id) + ".tty";
    EXPECT_NE(lstat(tty.c_str(), &st), 0) << tty << " is still there";
  }
}

}  // namespace

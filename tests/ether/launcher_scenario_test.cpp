// brackle-sim with real tarnwick nodes: the table, the seeded preferences,
// the companion ports, and a clean stop on SIGTERM.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "hub_process.h"

using brackle_test::HubProcess;

namespace {

bool canConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

int freeBasePort() {
  // Two free ports in a row below the kernel's ephemeral range (32768 and up),
  // so no other test's port-0 socket can take them between this check and the
  // nodes' bind; spread by process id so parallel tests pick apart.
  for (int attempt = 0; attempt < 50; ++attempt) {
    int base = 20000 + int((unsigned(getpid()) * 7919u + unsigned(attempt) * 104729u) % 12000u);
    if (!canConnect(base + 1) && !canConnect(base + 2)) return base;
  }
  return 0;
}

TEST(Launcher, StartsTheMeshAndStopsItCleanly) {
  char t[] = "/tmp/ether_sim_XXXXXX";
  ASSERT_NE(mkdtemp(t), nullptr);
  std::string dir = t, topo = dir + "/mesh.json";
  int base = freeBasePort();
  ASSERT_GT(base, 0);
  std::ofstream(topo) << R"({"launcher": {"radio": {"sf": 7, "bw": 125}},
    "stations": [{"id": 1, "x": 0, "y": 0, "name": "alpha"}, {"id": 2, "x": 300, "y": 0, "name": "bravo"}]})";
  HubProcess sim({BRACKLE_SIM_BIN, topo, "--run-dir", dir + "/run", "--base-port", std::to_string(base)});
  std::string line, table;
  bool running = false;
  while (sim.readLine(&line, 15000)) {
    table += line + "\n";
    if (line.find("running") != std::string::npos) {
      running = true;
      break;
    }
  }
  ASSERT_TRUE(running) << table << sim.stderrText();
  EXPECT_NE(table.find("alpha"), std::string::npos) << table;
  EXPECT_NE(table.find("127.0.0.1:" + std::to_string(base + 2)), std::string::npos) << table;
  std::ifstream prefs(dir + "/run/node-1/prefs.json");
  std::string text((std::istreambuf_iterator<char>(prefs)), {});
  EXPECT_EQ(text, R"({name:"alpha",radio:{bw:125,sf:7}})");
  // The nodes come up and listen for their companions.
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    up = canConnect(base + 1) && canConnect(base + 2);
    if (!up) usleep(100000);
  }
  EXPECT_TRUE(up);
  // Metrics are on by default, on a free port, and SIGUSR1 prints the counters while it runs.
  EXPECT_NE(table.find("brackle-sim: metrics http://127.0.0.1:"), std::string::npos) << table;
  sim.signal(SIGUSR1);
  bool counters = false;
  std::string after;
  // The table's stations are those that joined by now: look for the table's own lines.
  while (!counters && sim.readLine(&line, 15000)) {
    after += line + "\n";
    counters = line.rfind("datagrams dropped: ", 0) == 0;
  }
  EXPECT_TRUE(counters) << after << sim.stderrText();
  EXPECT_NE(after.find("brackle-ether: counters (seed 1)\n"), std::string::npos) << after;
  EXPECT_EQ(sim.stop(SIGTERM, 15000), 0) << sim.stderrText();
  // The hub's counters follow; the nodes left the ether cleanly, and a station
  // that left without any traffic is not listed.
  EXPECT_NE(sim.restOfStdout().find("brackle-ether: counters"), std::string::npos) << sim.restOfStdout();
  EXPECT_FALSE(canConnect(base + 1)) << "nodes are stopped";
  std::system(("rm -rf '" + dir + "'").c_str());
}

#ifdef TARNWICK_CLI_BIN
// An advert from alpha reaches bravo through the hub, with the link's level.
TEST(Launcher, AnAdvertCrossesTheEther) {
  char t[] = "/tmp/ether_sim_XXXXXX";
  ASSERT_NE(mkdtemp(t), nullptr);
  std::string dir = t, topo = dir + "/mesh.json";
  int base = freeBasePort();
  ASSERT_GT(base, 0);
  std::ofstream(topo) << R"({"launcher": {"radio": {"freq": 869.525, "bw": 125, "sf": 7, "cr": 5, "tx": 14}},
    "stations": [{"id": 1, "name": "alpha"}, {"id": 2, "name": "bravo"}],
    "links": [{"a": 1, "b": 2, "loss_db": 110}]})";
  HubProcess sim({BRACKLE_SIM_BIN, topo, "--run-dir", dir + "/run", "--base-port", std::to_string(base)});
  std::string line;
  bool ready = false;
  while (!ready && sim.readLine(&line, 30000)) ready = line.rfind("brackle-sim: ready", 0) == 0;
  ASSERT_TRUE(ready) << sim.stderrText();
  // A node answers its companion link once its main loop runs; the hub may
  // still see bravo's radio as not listening when alpha's first advert is on
  // the air. Advertise again until bravo's receiver took one, within a
  // deadline; the reception itself is checked below.
  std::string rx;
  for (int attempt = 0; attempt < 10 && rx.empty(); ++attempt) {
    HubProcess cli({TARNWICK_CLI_BIN, "-c", "127.0.0.1:" + std::to_string(base + 1), "advert"});
    ASSERT_EQ(cli.waitExit(15000), 0) << cli.stderrText();
    for (int i = 0; i < 50 && rx.empty(); ++i) {
      std::ifstream ev(dir + "/run/events.jsonl");
      for (std::string l; std::getline(ev, l);)
        if (l.find("\"event\":\"rx\"") != std::string::npos && l.find("\"station\":2") != std::string::npos &&
            l.find("\"not_listening\"") == std::string::npos)
          rx = l;
      if (rx.empty()) usleep(100000);
    }
  }
  ASSERT_FALSE(rx.empty()) << "bravo's radio never took alpha's advert";
  EXPECT_NE(rx.find("\"station\":2"), std::string::npos) << rx;
  EXPECT_NE(rx.find("\"outcome\":\"received\""), std::string::npos) << rx;
  EXPECT_NE(rx.find("\"rssi_dbm\":-96.0"), std::string::npos) << rx;
  EXPECT_EQ(sim.stop(SIGTERM, 15000), 0) << sim.stderrText();
  std::system(("rm -rf '" + dir + "'").c_str());
}

// --events-level reaches the hub: at "tx" the events file has alpha's two
// adverts and no outcome of either, although bravo is in range. The second
// advert goes on the air only after the first has ended, when the hub has
// decided (and would have written) the first one's outcome at bravo.
TEST(Launcher, EventsLevelIsPassedToTheHub) {
  char t[] = "/tmp/ether_sim_XXXXXX";
  ASSERT_NE(mkdtemp(t), nullptr);
  std::string dir = t, topo = dir + "/mesh.json";
  int base = freeBasePort();
  ASSERT_GT(base, 0);
  std::ofstream(topo) << R"({"launcher": {"radio": {"freq": 869.525, "bw": 250, "sf": 7, "cr": 5, "tx": 14}},
    "stations": [{"id": 1, "name": "alpha"}, {"id": 2, "name": "bravo"}],
    "links": [{"a": 1, "b": 2, "loss_db": 110}]})";
  HubProcess bad({BRACKLE_SIM_BIN, topo, "--run-dir", dir + "/bad", "--events-level", "some"});
  EXPECT_NE(bad.waitExit(15000), 0);
  EXPECT_NE(bad.stderrText().find("--events-level"), std::string::npos) << bad.stderrText();
  HubProcess sim({BRACKLE_SIM_BIN, topo, "--run-dir", dir + "/run", "--base-port", std::to_string(base),
                  "--events-level", "tx", "--http", "off"});
  std::string line;
  bool ready = false;
  while (!ready && sim.readLine(&line, 30000)) ready = line.rfind("brackle-sim: ready", 0) == 0;
  ASSERT_TRUE(ready) << sim.stderrText();
  auto eventsText = [&dir] {
    std::ifstream ev(dir + "/run/events.jsonl");
    return std::string((std::istreambuf_iterator<char>(ev)), {});
  };
  auto countTx = [](const std::string& events) {
    size_t n = 0;
    for (size_t p = events.find("\"event\":\"tx\""); p != std::string::npos; p = events.find("\"event\":\"tx\"", p + 1)) ++n;
    return n;
  };
  for (size_t want = 1; want <= 2; ++want) {
    HubProcess cli({TARNWICK_CLI_BIN, "-c", "127.0.0.1:" + std::to_string(base + 1), "advert"});
    ASSERT_EQ(cli.waitExit(15000), 0) << cli.stderrText();
    for (int i = 0; i < 150 && countTx(eventsText()) < want; ++i) usleep(100000);
    ASSERT_EQ(countTx(eventsText()), want) << eventsText();
  }
  EXPECT_EQ(sim.stop(SIGTERM, 15000), 0) << sim.stderrText();
  std::string events = eventsText();
  EXPECT_EQ(events.find("\"event\":\"rx\""), std::string::npos) << events;
  std::system(("rm -rf '" + dir + "'").c_str());
}
#endif

TEST(Launcher, BadTopologyFailsBeforeStartingAnything) {
  char t[] = "/tmp/ether_sim_XXXXXX";
  ASSERT_NE(mkdtemp(t), nullptr);
  std::string dir = t, topo = dir + "/bad.json";
  struct Row {
    const char* topology;
    std::vector<std::string> args;
    const char* needle;
  };
  const Row rows[] = {
      {R"({"stations": [{"id": 1, "x": 0, "y": 0, "radio": {"sf": 4}}]})", {}, "radio.sf"},
      {R"({"stations": [{"id": 1, "x": 0, "y": 0, "reapeat": true}]})", {},
       "stations[0]: unknown key \"reapeat\" (did you mean \"repeat\"?)"},
      {R"({"stations": [{"id": 1, "x": 0, "y": 0}]})", {"--seed", "-3"}, "--seed: \"-3\" is not a whole number"},
  };
  for (const Row& r : rows) {
    std::ofstream(topo) << r.topology;
    std::vector<std::string> args = {BRACKLE_SIM_BIN, topo, "--run-dir", dir + "/run"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    HubProcess sim(args);
    EXPECT_EQ(sim.waitExit(10000), 1);
    EXPECT_NE(sim.stderrText().find(r.needle), std::string::npos) << sim.stderrText();
    EXPECT_NE(access((dir + "/run").c_str(), F_OK), 0) << "nothing was created";
  }
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace

/*
 * Checks how a topology's JSON text becomes a launch plan, with no process started. planLaunch
 * fills the plan or returns false with a message in err; prefsText and companionOf then render a
 * planned node as settings text and as the address to reach it. The cases cover defaults merged
 * with a station's own values, the choice between TCP port and pseudo-terminal, and the wording of
 * refusals.
 */
#include "launch_plan.h"

#include <gtest/gtest.h>

#include <string>

namespace brackle {
namespace {

TEST(LaunchPlan, SeedsNameRadioAndRepeatInTheNodesOwnText) {
  LaunchPlan p;
  std::string err;
  ASSERT_TRUE(planLaunch(R"({"launcher": {"base_port": 7000, "radio": {"freq": 869.525, "bw": 125, "sf": 7}},
    "stations": [{"id": 4, "x": 0, "y": 0, "name": "al\"pha", "repeat": true, "radio": {"sf": 9, "tx": 10}},
                 {"id": 9, "x": 1, "y": 0, "lat": 52.5, "lon": -1.25, "companion_port": 7100},
                 {"id": 2, "x": 2, "y": 0}]})",
                         "/run", 0, &p, &err))
      << err;
  ASSERT_EQ(p.nodes.size(), 3u);
  // An unset port is the base plus the station's 1-based position, not its id: the first station,
  // id 4, gets 7000 + 1 and the third, id 2, gets 7000 + 3. The second station's explicit port
  // still uses up its position.
  EXPECT_EQ(p.nodes[0].companion_port, 7001);
  EXPECT_EQ(p.nodes[1].companion_port, 7100);
  EXPECT_EQ(p.nodes[2].companion_port, 7003);
  EXPECT_EQ(p.nodes[0].dir, "/run/node-4");
  // The radio settings merge key by key: freq and bw come from the launcher block, while the
  // station's sf 9 replaces 7 and its tx is added. A true repeat is written inverted, as
  // disable:0.
  EXPECT_EQ(prefsText(p.nodes[0]), R"({name:"al\"pha",radio:{freq:869.525,bw:125,sf:9,tx:10},repeat:{disable:0}})");
  EXPECT_EQ(prefsText(p.nodes[1]), R"({lat:52.5,lon:-1.25,radio:{freq:869.525,bw:125,sf:7}})");
  NodePlan bare;
  EXPECT_EQ(prefsText(bare), "");
  ASSERT_TRUE(planLaunch(R"({"stations": [{"id": 1}]})", "/r", 9000, &p, &err)) << err;
  EXPECT_EQ(p.nodes[0].companion_port, 9001) << "the command line wins";
}

TEST(LaunchPlan, PseudoTerminalsForAllOrChosenNodes) {
  LaunchPlan p;
  std::string err;
  const char* topo = R"({"stations": [{"id": 1}, {"id": 2, "pty": false}, {"id": 3, "pty": true}]})";
  ASSERT_TRUE(planLaunch(topo, "/run", 0, &p, &err, true)) << err;
  EXPECT_EQ(p.nodes[0].pty, "/run/node-1.tty");
  EXPECT_EQ(p.nodes[1].pty, "");
  // With no base given anywhere the ports count from 5000, so the second station has 5002.
  EXPECT_EQ(companionOf(p.nodes[1]), "127.0.0.1:5002");
  EXPECT_EQ(companionOf(p.nodes[2]), "/run/node-3.tty");
  ASSERT_TRUE(planLaunch(topo, "/run", 0, &p, &err)) << err;
  EXPECT_EQ(p.nodes[0].pty, "") << "without --pty only the chosen node";
  EXPECT_EQ(p.nodes[2].pty, "/run/node-3.tty");
  EXPECT_FALSE(planLaunch(R"({"stations": [{"id": 1, "pty": "yes"}]})", "/run", 0, &p, &err));
  EXPECT_EQ(err, "stations[0].pty must be true or false");
}

TEST(LaunchPlan, RefusesWhatTheNodeCouldNotTake) {
  struct Row {
    const char* json;
    const char* needle;
  };
  // Several rows sit just past a limit: sf 13 against 12, an id of 2147483648 against 2147483647,
  // and a name of 32 characters against 31.
  const Row rows[] = {
      {R"({"stations": [{"id": 1, "radio": {"sf": 13}}]})", "stations[0].radio.sf must be between 5 and 12"},
      {R"({"stations": [{"id": 1, "radio": {"cr": 1}}]})", "radio.cr"},
      {R"({"stations": [{"id": 1, "radio": {"bw": 100}}]})", "LoRa bandwidth"},
      {R"({"stations": [{"id": 1, "radio": {"power": 3}}]})", "unknown key \"power\""},
      {R"({"stations": [{"id": 1, "radio": {"SF": 9}}]})",
       "stations[0].radio: unknown key \"SF\" (did you mean \"sf\"?)"},
      {R"({"stations": [{"id": 1, "reapeat": true}]})", "stations[0]: unknown key \"reapeat\" (did you mean \"repeat\"?)"},
      {R"({"stations": [{"id": 1}], "lancher": {}})", "unknown top-level key \"lancher\" (did you mean \"launcher\"?)"},
      {R"({"launcher": {"base-port": 6000}, "stations": [{"id": 1}]})",
       "launcher: unknown key \"base-port\" (did you mean \"base_port\"?)"},
      {R"({"stations": [{"id": 2147483648}]})", "stations[0].id: a node's station id must be 0..2147483647"},
      {R"({"stations": [{"id": 1, "name": "abcdefghijabcdefghijabcdefghijXY"}]})", "name must be 1 to 31"},
      {R"({"stations": [{"id": 1, "repeat": "yes"}]})", "repeat"},
      {R"({"stations": [{"id": 1, "companion_port": 6000}, {"id": 2, "companion_port": 6000}]})", "used twice"},
      {R"({"launcher": {"ports": 1}, "stations": [{"id": 1}]})", "launcher: unknown key"},
      {R"({"stations": [{"name": "x"}]})", "needs an \"id\""},
  };
  for (const Row& r : rows) {
    // A new plan and err for each row keep an earlier row's message from satisfying this needle.
    LaunchPlan p;
    std::string err;
    EXPECT_FALSE(planLaunch(r.json, "/r", 0, &p, &err)) << r.json;
    EXPECT_NE(err.find(r.needle), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace brackle

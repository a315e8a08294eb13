// The demo mesh (examples/meshes/demo.json) run by brackle-sim, as a person
// would: the launcher seeds each node from the file, an app connects to each
// companion port, alice's text reaches carol through bob, and SIGTERM stops
// the whole mesh.
//
// Expected sequence: brackle-sim prints "running"; each node answers
// CMD_HELLO with the name and radio settings of its station (869.525 MHz,
// 250 kHz, SF7, CR 4/5, 14 dBm; bob repeating); alice's and carol's flood
// adverts reach each other through bob (PUSH_ADVERT_HEARD); alice's text
// goes by flood and carol fetches it with path length 1; SIGTERM ends
// brackle-sim with status 0 after it stopped the nodes and the hub.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>

#include "mesh_harness.h"

namespace {

using namespace tarnwick::client;
using scenario::kEventMs;

class DemoMesh : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) std::fprintf(stderr, "---- brackle-sim:\n%s\n", sim.log().c_str());
  }

  std::unique_ptr<Client> connect(int i) {
    std::string err;
    auto link = Link::connectTcp(companion[i], kEventMs, &err);
    EXPECT_TRUE(link) << err;
    return link ? std::make_unique<Client>(std::move(link)) : nullptr;
  }

  Frame command(Client& c, const Frame& cmd) {
    Frame f;
    EXPECT_TRUE(c.command(cmd, &f, kEventMs)) << "no reply to " << hex(cmd.data(), cmd.size());
    return f;
  }

  scenario::TempDir dir;
  scenario::ChildProcess sim;
  std::string companion[3];  // each node's address, from the launcher's table
};

TEST_F(DemoMesh, LauncherSeedsTheNodesAndTheTextGoesThroughBob) {
  std::string err, line;
  // The launcher picks the ports (and moves a node whose port another
  // program takes meanwhile); its table says where each node is.
  ASSERT_TRUE(sim.start({BRACKLE_SIM_BIN, DEMO_MESH, "--run-dir", dir.file("run"), "--base-port", "auto"}, {},
                        dir.file("sim.log"), &err))
      << err;
  ASSERT_TRUE(sim.waitForLine("brackle-sim: ready ", &line, 3 * kEventMs));
  auto table = nlohmann::json::parse(line.substr(line.find('{')), nullptr, false);
  ASSERT_TRUE(table.is_object() && table["nodes"].size() == 3) << line;
  for (int i = 0; i < 3; ++i) companion[i] = table["nodes"][i]["companion"];
  ASSERT_TRUE(sim.waitForLine("brackle-sim: running", &line, kEventMs));

  const char* names[] = {"alice", "bob", "carol"};
  std::unique_ptr<Client> app[3];
  PubKey keys[3];
  for (int i = 0; i < 3; ++i) {
    app[i] = connect(i);
    ASSERT_TRUE(app[i]);
    NodeInfo info;
    Frame f = command(*app[i], helloCmd("demo"));
    ASSERT_TRUE(decodeNodeInfo(f, &info)) << describe(f);
    EXPECT_EQ(info.name, names[i]);
    EXPECT_EQ(info.freq_khz, 869525u);
    EXPECT_EQ(info.bw_hz, 250000u);
    EXPECT_EQ(info.sf, 7);
    EXPECT_EQ(info.cr, 5);
    EXPECT_EQ(static_cast<int8_t>(info.tx_power_dbm), 14);
    keys[i] = info.pub_key;
    struct stat st;  // the seeded text holds the scope key
    ASSERT_EQ(::stat(dir.file("run/node-" + std::to_string(i + 1) + "/prefs.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << names[i];
    DeviceInfo dev;
    f = command(*app[i], queryDeviceCmd(3));
    ASSERT_TRUE(decodeDeviceInfo(f, &dev));
    EXPECT_EQ(dev.repeat, i == 1) << names[i];
  }

  ASSERT_TRUE(scenario::advertiseUntilHeard(*app[0], keys[0], {app[2].get()}, 4 * kEventMs, &err))
      << "carol did not hear alice: " << err;
  // Second round trips to bob: he has turned back to receive after his repeat.
  for (int i = 0; i < 2; ++i) command(*app[1], queryDeviceCmd(3));
  ASSERT_TRUE(scenario::advertiseUntilHeard(*app[2], keys[2], {app[0].get()}, 4 * kEventMs, &err))
      << "alice did not hear carol: " << err;
  for (int i = 0; i < 2; ++i) command(*app[1], queryDeviceCmd(3));

  uint32_t ts = static_cast<uint32_t>(std::time(nullptr));
  Sending s;
  Frame f = command(*app[0], sendDirectTextCmd(keys[2].data(), "hi carol, via bob", ts));
  ASSERT_TRUE(decodeSending(f, &s)) << describe(f);
  EXPECT_TRUE(s.flood);
  ASSERT_TRUE(app[2]->waitPush(PUSH_MAIL_WAITING, &f, kEventMs));
  f = command(*app[2], fetchQueuedCmd());
  DirectText t;
  ASSERT_TRUE(decodeDirectText(f, &t)) << describe(f);
  EXPECT_EQ(t.text, "hi carol, via bob");
  EXPECT_EQ(t.path_len, 1);
  EXPECT_EQ(0, std::memcmp(t.sender_prefix.data(), keys[0].data(), 6));
  ASSERT_TRUE(app[0]->waitPush(PUSH_DELIVERED, &f, kEventMs));

  for (auto& a : app) a.reset();
  ASSERT_TRUE(sim.running());
  ::kill(sim.pid(), SIGTERM);
  EXPECT_EQ(sim.waitExit(kEventMs), 0);
  EXPECT_TRUE(sim.waitForLine("brackle-sim: stopped", &line, 0));
  for (const std::string& c : companion) {
    auto gone = Link::connectTcp(c, 0, &err);
    EXPECT_FALSE(gone) << "a node still serves " << c;
  }
}

}  // namespace

// The counts of received frames agree along the way from the ether hub to
// the node: five nodes that all hear each other flood adverts and channel
// texts in bursts (every node at once, two of them repeating); afterwards,
// per node, its emulated chip received intact exactly the frames the hub
// counted received (a lock the chip refused or dropped is told to the hub,
// which revises a frame it had already settled), and the node's radio took
// each of them exactly once: none left unread, none read twice, no damaged
// one taken for good. The one loss a real chip shares is counted apart: a
// frame superseded by a newer one that ended before the node looked (a busy
// or descheduled node). Counts only, so the checks hold however a loaded machine
// delays datagrams (up to the hub's window of seconds for a late refusal);
// the bench build/bin/rxcount measures the same in a large mesh.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "mesh_harness.h"

namespace {

using namespace tarnwick::client;
using scenario::monotonicMs;
using scenario::Node;

uint64_t numberAfter(const std::string& line, const std::string& key) {
  size_t at = line.find(key);
  return at == std::string::npos ? UINT64_MAX : std::strtoull(line.c_str() + at + key.size(), nullptr, 10);
}

// The line a node's chip library prints at exit.
std::string lastLine(const std::string& log, const std::string& prefix) {
  size_t at = log.rfind(prefix);
  return at == std::string::npos ? "" : log.substr(at, log.find('\n', at) - at);
}

Frame channelText(const std::string& text) {
  Frame f = {CMD_POST_CHANNEL_TEXT, 0, 0};
  uint32_t ts = static_cast<uint32_t>(std::time(nullptr));
  for (int i = 0; i < 4; i++) f.push_back(static_cast<uint8_t>(ts >> (8 * i)));
  f.insert(f.end(), text.begin(), text.end());
  return f;
}

// Every node's radio counters (set 2: received first), -1 when one did not answer.
std::vector<long> radioCounts(std::vector<std::unique_ptr<Node>>& mesh) {
  std::vector<long> out;
  for (auto& n : mesh) {
    Frame f;
    bool ok = n->client().command(readCountersCmd(2), &f, scenario::kEventMs) && f.size() >= 30 && f[0] == RSP_COUNTERS;
    out.push_back(ok ? long(f[2] | f[3] << 8 | f[4] << 16 | uint32_t(f[5]) << 24) : -1);
    out.push_back(ok ? long(f[6] | f[7] << 8 | f[8] << 16 | uint32_t(f[9]) << 24) : -1);  // sent
    n->client().pushes().clear();
  }
  return out;
}

TEST(RxCount, HubReceivedEqualsWhatTheRadiosTook) {
  scenario::TempDir dir;
  scenario::EtherHub hub;
  std::string err;
  ASSERT_TRUE(hub.start(BRACKLE_ETHER_BIN, dir.path(), "", 5, &err)) << err;
  std::vector<std::unique_ptr<Node>> mesh;
  for (int i = 1; i <= 5; i++) {
    std::string name = "n" + std::to_string(i);
    std::string root = dir.file(name);
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    mesh.push_back(std::make_unique<Node>(name, i, root, dir.file(name + ".log")));
    ASSERT_TRUE(mesh.back()->writePrefs(scenario::fastPrefs(name, i == 2 || i == 4)));
    ASSERT_TRUE(mesh.back()->start(TARNWICK_BIN, hub.address(), &err)) << err;
  }
  // Bursts: every node floods at once, so frames meet, collide and follow
  // each other closely while the nodes are busy storing what they heard.
  for (int round = 0; round < 6; round++) {
    for (auto& n : mesh) {
      Frame f;
      Frame cmd = round % 2 == 0 ? announceSelfCmd(true) : channelText("burst " + std::to_string(round) + " " + n->name());
      ASSERT_TRUE(n->client().command(cmd, &f, scenario::kEventMs)) << n->name();
    }
    for (auto& n : mesh) n->client().pushes().clear();
  }
  // The air is quiet once no node sends or receives for two seconds
  // (repeats and their delays included).
  std::vector<long> last = radioCounts(mesh);
  long long quiet_since = monotonicMs(), deadline = monotonicMs() + 60000;
  while (monotonicMs() - quiet_since < 2000) {
    ASSERT_LT(monotonicMs(), deadline) << "the mesh never went quiet";
    ::usleep(200000);
    std::vector<long> now = radioCounts(mesh);
    if (now != last) quiet_since = monotonicMs();
    last = now;
  }
  for (long v : last) ASSERT_GE(v, 0) << "a node did not give its counters";

  long total = 0;
  for (size_t i = 0; i < mesh.size(); i++) total += last[2 * i];
  EXPECT_GT(total, 0) << "the bursts reached the radios";
  for (auto& n : mesh) EXPECT_EQ(n->stop(), 0) << n->name();
  hub.process().stop(5000);
  std::string counters = hub.process().log();
  counters = counters.substr(counters.rfind("brackle-ether: counters"));
  for (size_t i = 0; i < mesh.size(); i++) {
    Node& n = *mesh[i];
    std::string chip = lastLine(n.process().log(), "[plimsey] radio: ");
    ASSERT_FALSE(chip.empty()) << n.name() << " printed no radio account:\n" << n.process().log();
    std::string station = lastLine(counters, "station " + std::to_string(n.id()) + ":");
    ASSERT_FALSE(station.empty()) << counters;
    uint64_t hub_received = numberAfter(station, "received ");
    uint64_t intact = numberAfter(chip, "radio: "), unread = numberAfter(chip, "intact, ");
    uint64_t damaged_read = numberAfter(chip, "never read, "), read_again = numberAfter(chip, "was cleared, ");
    uint64_t superseded = numberAfter(chip, "read again, ");
    EXPECT_EQ(intact, hub_received) << n.name() << "\n" << station << "\n" << chip;
    EXPECT_EQ(unread, 0u) << n.name() << "\n" << chip;
    EXPECT_EQ(damaged_read, 0u) << n.name() << "\n" << chip;
    EXPECT_EQ(read_again, 0u) << n.name() << "\n" << chip;
    EXPECT_EQ(uint64_t(last[2 * i]) + superseded, hub_received) << n.name() << "\n" << station << "\n" << chip;
  }
}

}  // namespace

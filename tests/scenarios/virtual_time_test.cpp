// The mesh on the hub's virtual clock: three tarnwick processes, alice
// (station 1) - bob (2, repeating) - carol (3), as in three_nodes_test, on
// `brackle-ether --clock virtual`. The test itself joins the clock as a
// client (the hub waits for it and the three stations before time starts),
// acts only while it is busy, and lets time run with waitUntil().
//
// Timeline of one run (virtual seconds), the same in every run of seed 7:
//   0   nodes start  0.5  the test connects to each (time stands still)
//   1   alice floods her advert      11  carol floods hers
//   21  bob floods his               31  alice -> carol "hello carol":
//       flooded through bob; carol's answer (path and ack) floods back
//       through bob; alice gets PUSH_DELIVERED.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "mesh_harness.h"
#include "virtual_clock.h"

namespace {

using namespace tarnwick::client;
using scenario::kEventMs;

const char* kLineTopology = R"({
  "seed": 7,
  "stations": [{"id": 1}, {"id": 2}, {"id": 3}],
  "links": [{"a": 1, "b": 2, "loss_db": 110}, {"a": 2, "b": 3, "loss_db": 110}]
})";

constexpr uint64_t kSecond = 1000000;

class VirtualMesh {
 public:
  // Starts the hub on virtual time (waiting for one client), joins its
  // clock, then starts the three nodes.
  bool start(const std::vector<std::string>& hub_args, std::string* err) {
    if (dir.path().empty()) return fail(err, "no temporary directory");
    std::vector<std::string> args = {"--clock", "virtual", "--clients", "1", "--pcap", dir.file("capture.pcap")};
    args.insert(args.end(), hub_args.begin(), hub_args.end());
    hub.setExtraArgs(args);
    if (!hub.start(BRACKLE_ETHER_BIN, dir.path(), kLineTopology, 7, err)) return false;
    if (!clock.join(hub.address(), err)) return false;
    struct Station {
      const char* name;
      uint32_t id;
      bool repeat;
    };
    for (const Station& s : {Station{"alice", 1, false}, Station{"bob", 2, true}, Station{"carol", 3, false}}) {
      std::string root = dir.file(s.name);
      if (::mkdir(root.c_str(), 0700) != 0) return fail(err, "cannot make " + root);
      nodes.push_back(std::make_unique<scenario::Node>(s.name, s.id, root, dir.file(std::string(s.name) + ".log")));
      nodes.back()->setExtraEnv({"BRACKLE_CLOCK=virtual"});
      if (!nodes.back()->writePrefs(scenario::fastPrefs(s.name, s.repeat))) return fail(err, "cannot write prefs");
    }
    // Time starts once every station joined: all must run before any can
    // finish its set-up, which waits on virtual time (the chip's BUSY).
    for (auto& n : nodes)
      if (!n->launch(TARNWICK_BIN, hub.address(), err)) return false;
    if (!clock.waitUntil(kSecond / 2, err, kEventMs)) return false;
    for (auto& n : nodes)
      if (n->connect(err) != scenario::Node::Connected::kYes) return err->empty() ? fail(err, n->name() + ": port taken") : false;
    return true;
  }

  // Lets virtual time run to `t_us`; the test is busy again afterwards.
  bool runTo(uint64_t t_us) {
    std::string err;
    bool ok = clock.waitUntil(t_us, &err, 60000);
    EXPECT_TRUE(ok) << err;
    return ok;
  }

  Frame command(scenario::Node& n, const Frame& cmd) {
    Frame f;
    EXPECT_TRUE(n.client().command(cmd, &f, kEventMs)) << n.name() << ": no reply";
    return f;
  }

  // Steps time by `step_us` until `n` has a push of `code`, at most until
  // `limit_us`. The push was written before the node went idle, so it is
  // already in the socket when the test's tick comes.
  bool pushBy(scenario::Node& n, uint8_t code, uint64_t step_us, uint64_t limit_us, Frame* push) {
    while (!n.client().waitPush(code, push, 30)) {
      if (clock.nowUs() >= limit_us || !runTo(clock.nowUs() + step_us)) return false;
    }
    return true;
  }

  std::string dump() {
    std::string s = "---- ether log:\n" + hub.process().log();
    for (auto& n : nodes) s += "---- " + n->name() + " log:\n" + n->process().log();
    return s;
  }

  scenario::Node& alice() { return *nodes[0]; }
  scenario::Node& bob() { return *nodes[1]; }
  scenario::Node& carol() { return *nodes[2]; }

  scenario::TempDir dir;
  scenario::EtherHub hub;
  VirtualClock clock;
  std::vector<std::unique_ptr<scenario::Node>> nodes;

 private:
  static bool fail(std::string* err, const std::string& why) {
    *err = why;
    return false;
  }
};

// The timeline above, up to the delivery. Returns alice's RSP_SENDING time.
void runTimeline(VirtualMesh& m, uint64_t* sent_us, Delivered* delivered) {
  ASSERT_TRUE(m.runTo(1 * kSecond));
  ASSERT_EQ(m.command(m.alice(), announceSelfCmd(true)), (Frame{RSP_OK}));
  ASSERT_TRUE(m.runTo(11 * kSecond));
  ASSERT_EQ(m.command(m.carol(), announceSelfCmd(true)), (Frame{RSP_OK}));
  ASSERT_TRUE(m.runTo(21 * kSecond));
  ASSERT_EQ(m.command(m.bob(), announceSelfCmd(true)), (Frame{RSP_OK}));
  ASSERT_TRUE(m.runTo(31 * kSecond));
  ASSERT_TRUE(scenario::waitKeyPush(m.alice().client(), PUSH_ADVERT_HEARD, m.carol().key(), scenario::kEventMs))
      << "alice never heard carol's advert";
  *sent_us = m.clock.nowUs();
  Frame r = m.command(m.alice(), sendDirectTextCmd(m.carol().key().data(), "hello carol",
                                                   uint32_t(m.clock.epochSeconds() + 31)));
  Sending s;
  ASSERT_TRUE(decodeSending(r, &s)) << describe(r);
  EXPECT_TRUE(s.flood);
  Frame push;
  ASSERT_TRUE(m.pushBy(m.alice(), PUSH_DELIVERED, 10000, 60 * kSecond, &push)) << "alice: no PUSH_DELIVERED";
  ASSERT_TRUE(decodeDelivered(push, delivered));
}

// Whole lines only: the hub may be writing the last one.
std::vector<nlohmann::json> eventLines(const std::string& text) {
  std::vector<nlohmann::json> out;
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    if (nl > at) out.push_back(nlohmann::json::parse(text.substr(at, nl - at)));
  return out;
}

std::string fileText(const std::string& path) {
  std::vector<uint8_t> b;
  scenario::readFile(path, &b);
  return std::string(b.begin(), b.end());
}

TEST(VirtualTime, TwoRunsGiveTheSameCaptureAndEventsByteForByte) {
  std::string text[2][2];
  for (int run = 0; run < 2; run++) {
    VirtualMesh m;
    std::string err;
    ASSERT_TRUE(m.start({}, &err)) << err << m.dump();
    uint64_t sent = 0;
    Delivered d;
    runTimeline(m, &sent, &d);
    ASSERT_FALSE(HasFatalFailure()) << m.dump();
    ASSERT_TRUE(m.runTo(60 * kSecond));
    // The hub first: its files end here, whatever the nodes do as they stop.
    EXPECT_EQ(m.hub.process().stop(kEventMs), 0) << m.dump();
    text[run][0] = fileText(m.dir.file("capture.pcap"));
    text[run][1] = m.hub.events();
  }
  EXPECT_GT(text[0][0].size(), 24u * 8) << "the capture holds frames";
  EXPECT_EQ(text[0][0], text[1][0]) << "captures differ";
  EXPECT_EQ(text[0][1], text[1][1]) << "event logs differ";
}

TEST(VirtualTime, TextAcrossTheRelayIsAcknowledgedAfterTheAirtimes) {
  VirtualMesh m;
  std::string err;
  ASSERT_TRUE(m.start({}, &err)) << err << m.dump();
  uint64_t sent = 0;
  Delivered d;
  runTimeline(m, &sent, &d);
  ASSERT_FALSE(HasFatalFailure()) << m.dump();

  // The four frames after the send: alice's text, bob's repeat, carol's
  // answer, bob's repeat of it. Each arrives exactly one airtime after it
  // started: time does not slip in virtual time.
  std::map<uint32_t, nlohmann::json> tx;
  std::vector<nlohmann::json> after;
  std::string events = m.hub.eventsWhen([&](const std::string& text) {
    int n = 0;
    for (const auto& e : eventLines(text)) n += e["event"] == "tx" && e["t_us"].get<int64_t>() >= int64_t(sent);
    return n >= 4;
  });
  for (const auto& e : eventLines(events)) {
    if (e["t_us"].get<int64_t>() < int64_t(sent)) continue;
    if (e["event"] == "tx") {
      tx[e["tx"].get<uint32_t>()] = e;
      after.push_back(e);
    }
    if (e["event"] == "rx" && e["outcome"] == "received") {
      const auto& t = tx.at(e["tx"].get<uint32_t>());
      EXPECT_EQ(e["t_us"].get<int64_t>(), t["t_us"].get<int64_t>() + t["airtime_us"].get<int64_t>()) << e.dump();
    }
  }
  ASSERT_GE(after.size(), 4u) << events;
  std::vector<uint32_t> senders;
  for (size_t i = 0; i < 4; i++) senders.push_back(after[i]["station"].get<uint32_t>());
  EXPECT_EQ(senders, (std::vector<uint32_t>{1, 2, 3, 2}));
  // The acknowledgement reached alice at the end of bob's second repeat; the
  // node measured the trip on the same clock, in whole milliseconds.
  int64_t ack_end = after[3]["t_us"].get<int64_t>() + after[3]["airtime_us"].get<int64_t>();
  int64_t airtimes = 0;
  for (size_t i = 0; i < 4; i++) airtimes += after[i]["airtime_us"].get<int64_t>();
  EXPECT_GE(ack_end - int64_t(sent), airtimes);
  EXPECT_EQ(int64_t(d.trip_ms), (ack_end - int64_t(sent)) / 1000) << "sent at " << sent << ", ack end " << ack_end;
}

TEST(VirtualTime, TimeStandsStillWhileAParticipantIsBusy) {
  VirtualMesh m;
  std::string err;
  ASSERT_TRUE(m.start({}, &err)) << err << m.dump();
  ASSERT_TRUE(m.runTo(5 * kSecond));
  // The nodes have timers due within seconds; the test stays busy for a
  // while of wall time and makes the nodes busy too.
  for (int i = 0; i < 5; i++) {
    for (auto& n : m.nodes) EXPECT_EQ(m.command(*n, queryDeviceCmd(3)).size(), 82u);
    usleep(50000);
  }
  ASSERT_TRUE(m.runTo(5 * kSecond + 1));
  EXPECT_EQ(m.clock.nowUs(), 5 * kSecond + 1) << "time moved while the test was busy";
  // The nodes' wall clock follows the epoch and virtual time.
  Frame t = m.command(m.alice(), Frame{CMD_READ_CLOCK});
  ASSERT_EQ(t.size(), 5u) << describe(t);
  uint32_t secs = uint32_t(t[1]) | uint32_t(t[2]) << 8 | uint32_t(t[3]) << 16 | uint32_t(t[4]) << 24;
  EXPECT_EQ(int64_t(secs), m.clock.epochSeconds() + 5);
  // A stop signal wakes an idle node on virtual time too: it ends cleanly.
  EXPECT_EQ(m.bob().stop(), 0) << m.bob().process().log();
}

TEST(VirtualTime, AKilledNodeDoesNotHangTheHub) {
  VirtualMesh m;
  std::string err;
  ASSERT_TRUE(m.start({"--stall-limit", "1"}, &err)) << err << m.dump();
  ASSERT_TRUE(m.runTo(2 * kSecond));
  m.carol().process().kill();
  ASSERT_EQ(m.carol().process().waitExit(kEventMs), 128 + SIGKILL);
  // Carol's next timer makes the hub wait for her; after the stall limit it
  // goes on without her, and says so once.
  ASSERT_TRUE(m.runTo(120 * kSecond)) << m.dump();
  ASSERT_TRUE(m.runTo(240 * kSecond)) << m.dump();
  std::string log = m.hub.process().log();
  const std::string said = "brackle-ether: station 3 has not reported to the clock";
  size_t first = log.find(said);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(said, first + 1), std::string::npos) << "said once";
  const std::string lost = R"("participant":"station 3","what":"lost")";
  std::string events = m.hub.eventsWhen([&](const std::string& t) { return t.find(lost) != std::string::npos; });
  EXPECT_NE(events.find(R"({"event":"clock")"), std::string::npos) << events;
  EXPECT_NE(events.find(lost), std::string::npos) << events;
  // The others still work: alice answers.
  EXPECT_EQ(m.command(m.alice(), queryDeviceCmd(3)).size(), 82u);
  // With every node gone and the client idle for good, nobody needs a time:
  // the hub waits (it does not run time to its end) and stops when asked.
  m.clock.leave();
  m.alice().process().kill();
  m.bob().process().kill();
  EXPECT_EQ(m.hub.process().stop(kEventMs), 0) << m.hub.process().log();
}

// Nothing but the hub moves a node's time: a node whose hub is gone would
// wait for ever. It finds out (its pings go unanswered), says so, and stops.
TEST(VirtualTime, ANodeWhoseHubIsGoneSaysSoAndStops) {
  VirtualMesh m;
  std::string err;
  ASSERT_TRUE(m.start({}, &err)) << err << m.dump();
  ASSERT_TRUE(m.runTo(2 * kSecond));
  m.hub.process().kill();
  m.hub.process().waitExit(kEventMs);
  for (auto& n : m.nodes) {
    int st = n->process().waitExit(40000);
    EXPECT_TRUE(st == 0 || st == 1) << n->name() << " ended with " << st << "\n" << n->process().log();
    EXPECT_NE(n->process().log().find("has not answered for 10 s; virtual time cannot move without it"), std::string::npos)
        << n->process().log();
  }
}

TEST(VirtualTime, ANodeOnVirtualTimeRefusesARealTimeEther) {
  scenario::TempDir dir;
  scenario::EtherHub hub;
  std::string err;
  ASSERT_TRUE(hub.start(BRACKLE_ETHER_BIN, dir.path(), kLineTopology, 7, &err)) << err;
  std::string root = dir.file("alice");
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  scenario::Node alice("alice", 1, root, dir.file("alice.log"));
  alice.setExtraEnv({"BRACKLE_CLOCK=virtual"});
  ASSERT_TRUE(alice.launch(TARNWICK_BIN, hub.address(), &err)) << err;
  EXPECT_EQ(alice.process().waitExit(kEventMs), 1);
  EXPECT_NE(alice.process().log().find("[plimsey] the ether runs in real time"), std::string::npos)
      << alice.process().log();
}

}  // namespace

// Changing the ether while it runs: the link table's set, cut, restore and
// move, the control commands with their replies, and the socket of a real
// brackle-ether answering one JSON line per command.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "control.h"
#include "hub_process.h"
#include "medium.h"
#include "topology.h"

namespace brackle {
namespace {

// Tests changes to the ether at three levels: LinkTable calls, text commands given to
// runControlCommand, and command lines sent over a Unix socket to a spawned hub or an in-process
// ControlServer. Topologies are inline JSON that parse turns into the Topology a LinkTable is
// built from, together with a seed. A parse error is recorded as a test failure, but the test
// carries on with whatever was filled in. The socket tests work in a fresh temporary directory and
// remove it at the end.
Topology parse(const std::string& text) {
  Topology t;
  std::string err;
  EXPECT_TRUE(parseTopology(text, &t, &err)) << err;
  return t;
}

// Reads the direction from a to b. NAN stands for no link and equals nothing, so a comparison with
// an expected loss fails if the link is missing, and cuts are checked with isnan.
double lossOf(const LinkTable& l, uint32_t a, uint32_t b) {
  double v = 0;
  return l.loss(a, b, &v) ? v : NAN;
}

TEST(LinkChanges, SetCutAndRestoreOverrideOneDirectionEach) {
  LinkTable l(parse(R"({"stations": [{"id": 1, "tx_gain_db": 2}, {"id": 2}],
                        "links": [{"a": 1, "b": 2, "loss_db": 110}]})"),
              1);
  EXPECT_DOUBLE_EQ(lossOf(l, 1, 2), 108);  // the sender's gain counts as less loss
  ASSERT_TRUE(l.setLoss(1, 2, 90));
  EXPECT_DOUBLE_EQ(lossOf(l, 1, 2), 88) << "gains still apply to a changed link";
  EXPECT_DOUBLE_EQ(lossOf(l, 2, 1), 110) << "the other direction is untouched";
  ASSERT_TRUE(l.cut(2, 1));
  EXPECT_TRUE(std::isnan(lossOf(l, 2, 1)));
  // Restore returns to the configured 110, less station 1's gain of 2, and not to the 90 set
  // above. Each direction needs its own call.
  ASSERT_TRUE(l.restore(1, 2));
  ASSERT_TRUE(l.restore(2, 1));
  EXPECT_DOUBLE_EQ(lossOf(l, 1, 2), 108);
  EXPECT_DOUBLE_EQ(lossOf(l, 2, 1), 110);
  EXPECT_FALSE(l.setLoss(1, 9, 90)) << "unknown station";
  EXPECT_FALSE(l.move(1, 0, 0)) << "explicit links have no positions";
}

TEST(LinkChanges, MoveRecomputesTheDistanceLossAndKeepsTheShadowing) {
  const char* text = R"({"model": {"sigma": 4}, "stations": [{"id": 1, "x": 0, "y": 0}, {"id": 2, "x": 100, "y": 0},
                          {"id": 3, "x": 0, "y": 200}]})";
  LinkTable l(parse(text), 5);
  LinkTable same(parse(R"({"model": {"sigma": 4}, "stations": [{"id": 1, "x": 0, "y": 0},
                          {"id": 2, "x": 400, "y": 0}, {"id": 3, "x": 0, "y": 200}]})"),
                 5);
  // Station 2 moves from x = 100 to 400, the place where it starts in the second table. Both
  // tables use seed 5.
  ASSERT_TRUE(l.move(2, 400, 0));
  // The same draws (same seed and ids) at the new place: identical to starting there.
  for (uint32_t a : {1u, 2u, 3u})
    for (uint32_t b : {1u, 2u, 3u})
      if (a != b) { EXPECT_FLOAT_EQ(float(lossOf(l, a, b)), float(lossOf(same, a, b))) << a << "->" << b; }
  double x = 0, y = 0;
  ASSERT_TRUE(l.position(2, &x, &y));
  EXPECT_EQ(x, 400);
}

// Medium takes an observer, but these tests are about replies, so signals are dropped.
class NoSignals : public MediumObserver {
  void sendSignal(uint32_t, const Signal&) override {}
};

TEST(ControlCommands, RepliesNameWhatIsWrong) {
  LinkTable l(parse(R"({"stations": [{"id": 1, "x": 0, "y": 0}, {"id": 2, "x": 50, "y": 0}]})"), 1);
  NoSignals obs;
  Medium m(l, &obs);
  // Station 1 alone joins, which is why the counters list one station although the topology has
  // two.
  m.join(1, 0);
  ControlContext ctx{&l, &m, 2000000, nullptr, nullptr};
  // The rows run in order on one shared table, so the state left by earlier rows matters at the
  // end. The number rows cover text that parses but is unusable, such as nan, and 1e999, which
  // overflows a double.
  struct Case {
    const char* line;
    const char* reply_has;
  } cases[] = {
      {"link 1 2 loss 95", "\"ok\":true"},
      {"link 1 2 cut oneway", "\"ok\":true"},
      {"link 2 1 restore oneway", "\"ok\":true"},
      {"move 2 300 -40.5", "\"x\":300.0"},
      {"link 1 2 loss", "loss needs a value"},
      {"link 1 2 loss nan", "loss needs a value"},
      {"link 1 1 cut", "no link to itself"},
      {"link 1 7 cut", "station 7 is not in the topology"},
      {"link 1 2 mute", "\"mute\" is not loss, cut or restore"},
      {"link 1 2 cut both", "unexpected \"both\""},
      {"link -1 2 cut", "decimal numbers"},
      {"move 2 1e999 0", "usage: move"},
      {"counters now", "takes no arguments"},
      {"", "empty command"},
      {"jump 1", "unknown command \"jump\""},
  };
  for (const auto& c : cases) {
    std::string reply = runControlCommand(c.line, ctx);
    auto j = nlohmann::json::parse(reply);
    // The error is taken out of the JSON first because quotes are escaped in the raw reply, where
    // a search for "mute" with its quotes would fail.
    std::string shown = j.contains("error") ? j["error"].get<std::string>() : reply;
    EXPECT_NE(shown.find(c.reply_has), std::string::npos) << c.line << " -> " << reply;
  }
  // The one-way cut from 1 to 2 must outlast the restore of the opposite direction, the move and
  // the refused commands.
  EXPECT_TRUE(std::isnan(lossOf(l, 1, 2)));
  auto counters = nlohmann::json::parse(runControlCommand("counters", ctx))["counters"];
  EXPECT_EQ(counters["elapsed_us"], 2000000);
  ASSERT_EQ(counters["stations"].size(), 1u);
  EXPECT_EQ(counters["stations"][0]["id"], 1);
  EXPECT_EQ(counters["stations"][0]["collided"], 0);
  EXPECT_EQ(counters["stations"][0]["airtime_share"], 0.0);
}

TEST(ControlSocket, ARunningHubAnswersEachLineAndOnlyItsOwnerMayConnect) {
  // mkdtemp replaces the X's in place, so this must be a writable array.
  char t[] = "/tmp/ether_ctl_XXXXXX";
  ASSERT_NE(mkdtemp(t), nullptr);
  std::string dir = t, sock = dir + "/ether.sock";
  std::ofstream(dir + "/t.json") << R"({"stations": [{"id": 1, "x": 0, "y": 0}, {"id": 2, "x": 50, "y": 0}]})";
  brackle_test::HubProcess hub(
      {BRACKLE_ETHER_BIN, "--listen", "127.0.0.1:0", "--topology", dir + "/t.json", "--control", sock});
  std::string line;
  // Waiting for the hub's first output line keeps the test from looking for the socket before the
  // hub has started.
  ASSERT_TRUE(hub.readLine(&line, 10000)) << hub.stderrText();
  struct stat st;
  ASSERT_EQ(stat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u) << "no group or other access";
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Two commands in one write, the second split across writes.
  std::string part1 = "move 1 10 20\nlink 1 2 c", part2 = "ut\n";
  ASSERT_EQ(write(fd, part1.data(), part1.size()), ssize_t(part1.size()));
  // The pause lets the hub read the unfinished "link 1 2 c" by itself, so it has to keep the
  // fragment until the newline arrives.
  usleep(20000);
  ASSERT_EQ(write(fd, part2.data(), part2.size()), ssize_t(part2.size()));
  std::string replies;
  char buf[512];
  // Stops after two full lines, or after 100 tries of 20 ms, about two seconds, so a silent hub
  // fails the test instead of hanging it.
  for (int i = 0; i < 100 && std::count(replies.begin(), replies.end(), '\n') < 2; ++i) {
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) replies.append(buf, size_t(n));
    else usleep(20000);
  }
  close(fd);
  EXPECT_EQ(replies, "{\"id\":1,\"ok\":true,\"x\":10.0,\"y\":20.0}\n{\"ok\":true}\n");
  // A second hub may not take over a live socket.
  brackle_test::HubProcess other({BRACKLE_ETHER_BIN, "--listen", "127.0.0.1:0", "--control", sock});
  // The first hub is still running here, so the second must exit with status 1 and leave the
  // socket to it.
  EXPECT_EQ(other.waitExit(10000), 1);
  EXPECT_NE(other.stderrText().find("in use by a running hub"), std::string::npos) << other.stderrText();
  EXPECT_EQ(hub.stop(SIGTERM, 10000), 0);
  EXPECT_NE(hub.restOfStdout().find("control at"), std::string::npos) << "changes are logged";
  EXPECT_NE(access(sock.c_str(), F_OK), 0) << "the socket is removed on exit";
  std::system(("rm -rf '" + dir + "'").c_str());
}

// The counters of a large mesh are megabytes: the reply leaves as the
// client reads it, and the next command's reply follows it whole.
TEST(ControlSocket, AReplyLargerThanTheSocketBufferArrivesWhole) {
  char t[] = "/tmp/ether_ctl_XXXXXX";
  ASSERT_NE(mkdtemp(t), nullptr);
  std::string dir = t, sock = dir + "/c.sock", err;
  ControlServer server;
  ASSERT_TRUE(server.open(sock, &err)) << err;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
  // Connecting works before the server is serviced, because the listening socket queues the
  // connection until it is accepted.
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string ask = "big\nsmall\n", big(4 << 20, 'x');
  ASSERT_EQ(write(fd, ask.data(), ask.size()), ssize_t(ask.size()));
  std::string got;
  char buf[65536];
  // The 7 extra bytes are the newline after the big reply plus "small" and its newline.
  for (int i = 0; i < 20000 && got.size() < big.size() + 7; ++i) {
    // The poll set is rebuilt each round, since the descriptors the server waits on change once
    // the client is accepted.
    std::vector<pollfd> p;
    server.fds(&p);
    poll(p.data(), p.size(), 10);
    server.service(p.data(), p.size(), [&](const std::string& l) { return l == "big" ? big : l; });
    // Client and server share this thread, so a blocking read would stop the server from sending
    // the rest. Draining what is there frees buffer space for the next round.
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) got.append(buf, size_t(n));
  }
  close(fd);
  EXPECT_EQ(got.size(), big.size() + 7);
  // EXPECT_TRUE keeps a failure from printing both strings of about 4 MB.
  EXPECT_TRUE(got == big + "\nsmall\n") << "the replies are whole and in order";
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
}  // namespace brackle

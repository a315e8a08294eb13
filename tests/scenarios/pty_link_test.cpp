// The companion link on a pseudo-terminal, as a serial app meets it: a real
// node started with TARNWICK_SERIAL_PTY=PATH (a radio alone), and an app that
// opens PATH with termios in raw mode at 115200.
//
// Expected: the banner says "serial: pty at PATH"; the device query is
// answered with the very bytes the same node gives over TCP; an app that reopens the device
// gets nothing of the earlier one's answers (the path leads to a fresh
// terminal as soon as the node has seen an app open it); two nodes' devices are
// independent; a directory or a file at PATH, or both link variables set, end
// the node with one line and status 1; a stale link is replaced; the link is
// removed when the node is stopped.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "mesh_harness.h"

namespace {

using namespace tarnwick::client;
using scenario::ChildProcess;
using scenario::kEventMs;
using scenario::monotonicMs;

// A serial app's side of the device: raw mode at 115200, as such apps set it.
int openSerial(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  termios t;
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  cfsetispeed(&t, B115200);
  cfsetospeed(&t, B115200);
  tcsetattr(fd, TCSANOW, &t);
  return fd;
}

bool writeFrame(int fd, const Frame& payload) {
  std::string f = {'<', static_cast<char>(payload.size()), 0};
  f.append(payload.begin(), payload.end());
  return ::write(fd, f.data(), f.size()) == static_cast<ssize_t>(f.size());
}

// The next node frame's payload, or empty at the deadline.
Frame readFrame(int fd, int timeout_ms) {
  std::string got;
  long long deadline = monotonicMs() + timeout_ms;
  while (monotonicMs() < deadline) {
    if (got.size() >= 3) {
      if (got[0] != '>') return Frame(got.begin(), got.end());  // not a frame: shown by the caller
      size_t len = static_cast<uint8_t>(got[1]) | (static_cast<uint8_t>(got[2]) << 8);
      if (got.size() >= 3 + len) return Frame(got.begin() + 3, got.begin() + 3 + static_cast<long>(len));
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[256];
    ssize_t r = ::read(fd, buf, sizeof(buf));
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return {};
}

std::string linkTarget(const std::string& path) {
  char buf[256] = {};
  ssize_t n = readlink(path.c_str(), buf, sizeof(buf) - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

class PtyNode {
 public:
  bool start(const scenario::TempDir& dir, const std::string& name, const std::vector<std::string>& extra_env = {}) {
    path = dir.file(name + ".tty");
    std::string root = dir.file(name);
    ::mkdir(root.c_str(), 0700);
    std::vector<std::string> env = {"TARNWICK_SERIAL_PTY=" + path, "TARNWICK_SERIAL_LISTEN", "BRACKLE_ETHER",
                                    "TARNWICK_SIM_FIRMWARE=pty-test", "PLIMSEY_REFUSE_TCXO"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::string err;
    if (!proc.start({TARNWICK_BIN, "-d", root}, env, dir.file(name + ".log"), &err)) return false;
    std::string line;
    return proc.waitForLine("radio:", &line, kEventMs);
  }
  std::string path;
  ChildProcess proc;
};

TEST(PtyLink, ASerialAppQueriesTheDevice) {
  scenario::TempDir dir;
  PtyNode node;
  ASSERT_TRUE(node.start(dir, "one")) << node.proc.log();
  std::string line;
  ASSERT_TRUE(node.proc.waitForLine("serial: pty at ", &line, kEventMs));
  EXPECT_EQ(line, "serial: pty at " + node.path);

  int fd = openSerial(node.path);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_TRUE(writeFrame(fd, queryDeviceCmd(3)));
  Frame f = readFrame(fd, kEventMs);
  DeviceInfo info;
  ASSERT_TRUE(decodeDeviceInfo(f, &info)) << hex(f.data(), f.size());
  EXPECT_EQ(f.size(), 82u);
  EXPECT_EQ(info.manufacturer, "brackle SX1262");
  // Whatever speed and line settings the app chooses are taken, and the
  // device answers as before.
  for (speed_t speed : {B9600, B57600, B230400, B921600}) {
    termios t;
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    t.c_cflag ^= CSTOPB | CRTSCTS;
    ASSERT_EQ(tcsetattr(fd, TCSADRAIN, &t), 0) << strerror(errno);
    ASSERT_TRUE(writeFrame(fd, queryDeviceCmd(3)));
    EXPECT_EQ(readFrame(fd, kEventMs), f) << "speed " << speed;
  }
  close(fd);

  EXPECT_EQ(node.proc.stop(kEventMs), 0);
  struct stat st;
  EXPECT_NE(lstat(node.path.c_str(), &st), 0) << "the link is still there";

  // The same node over TCP answers with the very same bytes.
  ChildProcess tcp;
  std::string err, companion = "127.0.0.1:" + std::to_string(scenario::freeTcpPort());
  ASSERT_TRUE(tcp.start({TARNWICK_BIN, "-d", dir.file("one")},
                        {"TARNWICK_SERIAL_LISTEN=" + companion, "TARNWICK_SERIAL_PTY", "BRACKLE_ETHER",
                         "TARNWICK_SIM_FIRMWARE=pty-test", "PLIMSEY_REFUSE_TCXO"},
                        dir.file("tcp.log"), &err))
      << err;
  auto link = Link::connectTcp(companion, kEventMs, &err);
  ASSERT_TRUE(link) << err;
  Client app(std::move(link));
  Frame over_tcp;
  ASSERT_TRUE(app.command(queryDeviceCmd(3), &over_tcp, kEventMs));
  EXPECT_EQ(hex(over_tcp.data(), over_tcp.size()), hex(f.data(), f.size()));
}

TEST(PtyLink, AReopenedDeviceCarriesNothingOfTheEarlierApp) {
  scenario::TempDir dir;
  PtyNode node;
  ASSERT_TRUE(node.start(dir, "one")) << node.proc.log();
  for (int round = 0; round < 20; round++) {
    std::string device = linkTarget(node.path);
    int old_app = openSerial(node.path);
    ASSERT_GE(old_app, 0);
    // Answers it never reads: a listing that takes several passes, a query;
    // every other round it leaves before the node has even read them, and the
    // next app opens the path once the node has seen the first one come.
    ASSERT_TRUE(writeFrame(old_app, {CMD_LIST_CONTACTS}));
    ASSERT_TRUE(writeFrame(old_app, queryDeviceCmd(3)));
    pollfd p{old_app, POLLIN, 0};
    if (round % 2 == 0) {
      ASSERT_EQ(poll(&p, 1, kEventMs), 1) << "no answer to leave unread";
    }
    close(old_app);
    long long deadline = monotonicMs() + kEventMs;
    while (linkTarget(node.path) == device && monotonicMs() < deadline) usleep(1000);
    ASSERT_NE(linkTarget(node.path), device) << "the path still leads to the used terminal";

    int app = openSerial(node.path);
    ASSERT_GE(app, 0);
    ASSERT_TRUE(writeFrame(app, helloCmd("pty")));
    Frame f = readFrame(app, kEventMs);
    ASSERT_FALSE(f.empty()) << "round " << round;
    EXPECT_EQ(f[0], RSP_NODE_INFO) << "round " << round << ": " << hex(f.data(), f.size());
    close(app);
  }
}

TEST(PtyLink, TwoNodesHaveIndependentDevices) {
  scenario::TempDir dir;
  PtyNode a, b;
  ASSERT_TRUE(a.start(dir, "a")) << a.proc.log();
  ASSERT_TRUE(b.start(dir, "b")) << b.proc.log();
  int fa = openSerial(a.path), fb = openSerial(b.path);
  ASSERT_GE(fa, 0);
  ASSERT_GE(fb, 0);
  ASSERT_TRUE(writeFrame(fa, helloCmd("pty")));
  NodeInfo ia, ib;
  Frame f = readFrame(fa, kEventMs);
  ASSERT_TRUE(decodeNodeInfo(f, &ia)) << hex(f.data(), f.size());
  ASSERT_TRUE(writeFrame(fb, helloCmd("pty")));
  f = readFrame(fb, kEventMs);
  ASSERT_TRUE(decodeNodeInfo(f, &ib)) << hex(f.data(), f.size());
  EXPECT_NE(ia.pub_key, ib.pub_key);
  // a's answer went to a alone: b's device holds nothing more.
  ASSERT_TRUE(writeFrame(fb, queryDeviceCmd(3)));
  f = readFrame(fb, kEventMs);
  EXPECT_EQ(f.empty() ? -1 : f[0], RSP_DEVICE);
  close(fa);
  close(fb);
}

TEST(PtyLink, BadPathsEndTheNodeWithOneLine) {
  scenario::TempDir dir;
  std::string folder = dir.file("folder.tty"), file = dir.file("file.tty"), live = dir.file("live.tty");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  std::ofstream(file) << "keep me";
  ASSERT_EQ(symlink(file.c_str(), live.c_str()), 0);
  struct Case {
    std::vector<std::string> env;
    std::string line;
  };
  const Case cases[] = {
      {{"TARNWICK_SERIAL_PTY=" + folder}, "serial: TARNWICK_SERIAL_PTY=" + folder + ": a directory is in the way"},
      {{"TARNWICK_SERIAL_PTY=" + file}, "serial: TARNWICK_SERIAL_PTY=" + file + ": a file is in the way"},
      {{"TARNWICK_SERIAL_PTY=" + live},
       "serial: TARNWICK_SERIAL_PTY=" + live + ": a link to " + file + ", which exists, is in the way"},
      {{"TARNWICK_SERIAL_PTY=" + dir.file("no/such/dir.tty")},
       "serial: TARNWICK_SERIAL_PTY=" + dir.file("no/such/dir.tty") + ": cannot make the link: No such file or directory"},
      {{"TARNWICK_SERIAL_PTY=" + dir.file("x.tty"), "TARNWICK_SERIAL_LISTEN=127.0.0.1:0"},
       "serial: TARNWICK_SERIAL_PTY and TARNWICK_SERIAL_LISTEN cannot both be set"},
  };
  int i = 0;
  for (const Case& c : cases) {
    ChildProcess node;
    std::string root = dir.file("root" + std::to_string(i)), log = dir.file("log" + std::to_string(i++));
    std::vector<std::string> env = c.env;
    env.push_back("BRACKLE_ETHER");
    if (c.env.size() == 1) env.push_back("TARNWICK_SERIAL_LISTEN");
    std::string err;
    ASSERT_TRUE(node.start({TARNWICK_BIN, "-d", root}, env, log, &err)) << err;
    EXPECT_EQ(node.waitExit(kEventMs), 1) << node.log();
    std::string out = node.log();
    EXPECT_NE(out.find(c.line + "\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("serial: pty at"), std::string::npos) << out;
  }
  std::ifstream kept(file);
  std::string text((std::istreambuf_iterator<char>(kept)), {});
  EXPECT_EQ(text, "keep me");
}

TEST(PtyLink, AStaleLinkIsReplaced) {
  scenario::TempDir dir;
  std::string path = dir.file("stale.tty");
  ASSERT_EQ(symlink("/dev/pts/no-such-terminal", path.c_str()), 0);
  PtyNode node;
  ASSERT_TRUE(node.start(dir, "stale")) << node.proc.log();
  char target[256] = {};
  ASSERT_GT(readlink(path.c_str(), target, sizeof(target) - 1), 0);
  EXPECT_EQ(std::string(target).rfind("/dev/pts/", 0), 0u) << target;
  int fd = openSerial(path);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(writeFrame(fd, queryDeviceCmd(3)));
  Frame f = readFrame(fd, kEventMs);
  EXPECT_EQ(f.empty() ? -1 : f[0], RSP_DEVICE);
  close(fd);
}

}  // namespace

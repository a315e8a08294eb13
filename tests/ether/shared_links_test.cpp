// The shared companion links against fake nodes in this process: many nodes
// served by one thread, answers routed to their sender, pushes to everyone,
// a node that goes away mid-command, and running short of descriptors.
#include "shared_companion.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brackle {
namespace {

using Frame = CompanionFrame;

// Commands the fake node understands (first byte); anything else is
// answered with {0, the command's second byte, the node's id}.
constexpr uint8_t kList = 4;     // answered 2, 3, 3, 4: a listing
constexpr uint8_t kPushMe = 0x50;  // a push {0x88, id} first, then {0}
constexpr uint8_t kHangUp = 0x60;  // closes the connection, no answer

constexpr int kWaitMs = 10000;  // a bound on every wait, never a figure

int countEntries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d)) n++;
    closedir(d);
  }
  return n - 2;
}

int highestDescriptor() {
  int high = -1;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') high = std::max(high, std::atoi(e->d_name));
    closedir(d);
  }
  return high;
}

int listenLoopback(uint16_t port, uint16_t* bound) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *bound = ntohs(a.sin_port);
  return fd;
}

int connectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void sendFrame(int fd, uint8_t start, const Frame& f) {
  std::vector<uint8_t> b = {start, static_cast<uint8_t>(f.size()), static_cast<uint8_t>(f.size() >> 8)};
  b.insert(b.end(), f.begin(), f.end());
  ASSERT_EQ(::send(fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
}

// One frame with start byte `start` off `fd` (buffered in `buf`); false on
// EOF or after `wait_ms` without one.
bool readFrame(int fd, uint8_t start, std::vector<uint8_t>* buf, Frame* f, int wait_ms = kWaitMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    if (buf->size() >= 3 && (*buf)[0] == start) {
      size_t len = (*buf)[1] | ((*buf)[2] << 8);
      if (buf->size() >= 3 + len) {
        f->assign(buf->begin() + 3, buf->begin() + 3 + len);
        buf->erase(buf->begin(), buf->begin() + 3 + len);
        return true;
      }
    }
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, left) <= 0) return false;
    uint8_t tmp[512];
    ssize_t got = ::read(fd, tmp, sizeof tmp);
    if (got <= 0) return false;
    buf->insert(buf->end(), tmp, tmp + got);
  }
}

// A node's companion port: one connection at a time, as the node serves it.
class FakeNode {
 public:
  explicit FakeNode(uint8_t id, uint16_t port = 0) : _id(id) {
    _listen = listenLoopback(port, &_port);
    if (_listen >= 0) _thread = std::thread([this] { serve(); });
  }
  ~FakeNode() {
    _stop = true;
    ::shutdown(_listen, SHUT_RDWR);
    ::shutdown(_conn.load(), SHUT_RDWR);
    if (_thread.joinable()) _thread.join();
    ::close(_listen);
  }
  uint16_t port() const { return _port; }
  int connections() const { return _connections; }
  std::vector<Frame> received() {
    std::lock_guard<std::mutex> g(_mu);
    return _received;
  }

 private:
  void serve() {
    while (!_stop) {
      int fd = ::accept4(_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (_stop) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // out of descriptors: try again
        continue;
      }
      _connections++;
      _conn = fd;
      std::vector<uint8_t> buf;
      for (Frame cmd; readFrame(fd, '<', &buf, &cmd, 60000);) {
        {
          std::lock_guard<std::mutex> g(_mu);
          _received.push_back(cmd);
        }
        if (cmd[0] == kHangUp) break;
        if (cmd[0] == kList) {
          for (uint8_t code : {2, 3, 3, 4}) sendFrame(fd, '>', {code, _id});
        } else if (cmd[0] == kPushMe) {
          sendFrame(fd, '>', {0x88, _id});
          sendFrame(fd, '>', {0});
        } else {
          sendFrame(fd, '>', {0, cmd.size() > 1 ? cmd[1] : uint8_t{0}, _id});
        }
      }
      _conn = -1;
      ::close(fd);
    }
  }

  uint8_t _id;
  uint16_t _port = 0;
  int _listen = -1;
  std::atomic<int> _conn{-1};
  std::atomic<bool> _stop{false};
  std::atomic<int> _connections{0};
  std::thread _thread;
  std::mutex _mu;
  std::vector<Frame> _received;
};

// A client of a shared port.
struct Client {
  int fd;
  std::vector<uint8_t> buf;
  explicit Client(uint16_t port) : fd(connectLoopback(port)) {}
  ~Client() { ::close(fd); }
  Frame ask(const Frame& cmd) {
    sendFrame(fd, '<', cmd);
    return next();
  }
  Frame next(int wait_ms = kWaitMs) {
    Frame f;
    if (!readFrame(fd, '>', &buf, &f, wait_ms)) f.clear();
    return f;
  }
};

TEST(SharedLinks, OneThreadServesEveryNodeAndRoutesAnswersToTheirSender) {
  constexpr int kNodes = 60;
  std::vector<std::unique_ptr<FakeNode>> nodes;
  for (int i = 0; i < kNodes; i++) nodes.push_back(std::make_unique<FakeNode>(static_cast<uint8_t>(i)));
  int threads_before = countEntries("/proc/self/task");
  SharedLinks links;
  std::string err;
  for (int i = 0; i < kNodes; i++) ASSERT_TRUE(links.add(i, nodes[i]->port(), 0, &err)) << err;
  EXPECT_EQ(countEntries("/proc/self/task"), threads_before + 1);
  EXPECT_EQ(links.size(), static_cast<size_t>(kNodes));
  EXPECT_EQ(links.find(kNodes), nullptr);

  // Two clients on every node, and in-process callers, all at once.
  std::vector<std::unique_ptr<Client>> a, b;
  for (int i = 0; i < kNodes; i++) {
    a.push_back(std::make_unique<Client>(links.find(i)->port()));
    b.push_back(std::make_unique<Client>(links.find(i)->port()));
  }
  for (int i = 0; i < kNodes; i++) {
    sendFrame(a[i]->fd, '<', {1, 'a'});
    sendFrame(b[i]->fd, '<', {1, 'b'});
  }
  std::vector<std::thread> callers;
  std::atomic<int> answered{0};
  for (int i = 0; i < kNodes; i++)
    callers.emplace_back([&, i] {
      std::vector<Frame> answer;
      std::string e;
      if (links.find(i)->command({1, 'c'}, &answer, &e) && answer == std::vector<Frame>{{0, 'c', uint8_t(i)}})
        answered++;
    });
  for (int i = 0; i < kNodes; i++) {
    EXPECT_EQ(a[i]->next(), (Frame{0, 'a', uint8_t(i)}));
    EXPECT_EQ(b[i]->next(), (Frame{0, 'b', uint8_t(i)}));
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered, kNodes);

  // A push reaches every client and subscriber of its node, the answer
  // only its sender; a listing is one answer, through its end.
  std::vector<Frame> pushed;
  std::mutex pushed_mu;
  int sub = links.find(7)->subscribe([&](const Frame& f) {
    std::lock_guard<std::mutex> g(pushed_mu);
    pushed.push_back(f);
  });
  EXPECT_EQ(a[7]->ask({kPushMe}), (Frame{0x88, 7}));
  EXPECT_EQ(a[7]->next(), (Frame{0}));
  EXPECT_EQ(b[7]->ask({kList}), (Frame{0x88, 7}));  // the push came first
  for (uint8_t code : {2, 3, 3, 4}) EXPECT_EQ(b[7]->next(), (Frame{code, 7}));
  EXPECT_EQ(a[8]->ask({1, 'x'}), (Frame{0, 'x', 8}));  // no push on another node
  std::vector<Frame> listing;
  ASSERT_TRUE(links.find(7)->command({kList}, &listing, &err)) << err;
  EXPECT_EQ(listing, (std::vector<Frame>{{2, 7}, {3, 7}, {3, 7}, {4, 7}}));
  links.find(7)->unsubscribe(sub);
  std::lock_guard<std::mutex> g(pushed_mu);
  EXPECT_EQ(pushed, (std::vector<Frame>{{0x88, 7}}));
}

TEST(SharedLinks, ANodeThatGoesAwayFailsTheWaitingCallerAndIsReconnected) {
  FakeNode node(3), other(4);
  SharedLinks links;
  std::string err;
  SharedCompanion* link = links.add(3, node.port(), 0, &err);
  SharedCompanion* other_link = links.add(4, other.port(), 0, &err);
  ASSERT_TRUE(link && other_link) << err;
  Client client(link->port()), bystander(other_link->port());
  EXPECT_EQ(client.ask({1, 'a'}), (Frame{0, 'a', 3}));

  std::vector<Frame> answer;
  EXPECT_FALSE(link->command({kHangUp}, &answer, &err, kWaitMs));
  EXPECT_EQ(err, "the node closed its companion link");
  // The others are served on; the same link opens a new node connection.
  EXPECT_EQ(bystander.ask({1, 'b'}), (Frame{0, 'b', 4}));
  EXPECT_EQ(client.ask({1, 'c'}), (Frame{0, 'c', 3}));
  EXPECT_EQ(node.connections(), 2);

  // A client's command in flight when the node goes: no answer for it, but
  // its next command is answered.
  sendFrame(client.fd, '<', {kHangUp});
  EXPECT_EQ(client.ask({1, 'd'}), (Frame{0, 'd', 3}));
}

TEST(SharedLinks, ACommandGivenUpOnIsNotSentWhenTheNodeComesLater) {
  uint16_t port = 0;
  ::close(listenLoopback(0, &port));  // a free port, nobody listening yet
  SharedLinks links;
  std::string err;
  SharedCompanion* link = links.add(1, port, 0, &err);
  ASSERT_TRUE(link) << err;
  std::vector<Frame> answer;
  EXPECT_FALSE(link->command({1, 'x'}, &answer, &err, 300));
  EXPECT_EQ(err, "the node did not answer (its companion port: 127.0.0.1:" + std::to_string(port) +
                     ": Connection refused)");

  FakeNode node(1, port);
  ASSERT_EQ(node.port(), port);
  ASSERT_TRUE(link->command({1, 'y'}, &answer, &err, kWaitMs)) << err;
  EXPECT_EQ(answer, (std::vector<Frame>{{0, 'y', 1}}));
  EXPECT_EQ(node.received(), (std::vector<Frame>{{1, 'y'}}));
}

TEST(SharedLinks, StopFailsEveryWaitingCaller) {
  uint16_t port = 0;
  ::close(listenLoopback(0, &port));
  auto links = std::make_unique<SharedLinks>();
  std::string err;
  SharedCompanion* link = links->add(1, port, 0, &err);
  ASSERT_TRUE(link) << err;
  std::string caller_err;
  std::thread caller([&] {
    std::vector<Frame> answer;
    link->command({1}, &answer, &caller_err, 60000);
  });
  // The caller may not have queued yet when stop() comes: both ways it
  // hears that the launcher is stopping.
  links->stop();
  caller.join();
  EXPECT_EQ(caller_err, "the launcher is stopping");
}

bool readAll(int fd, void* to, size_t n) {
  auto* p = static_cast<uint8_t*>(to);
  while (n > 0) {
    ssize_t got = ::read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// Fake nodes in a child process, as the real ones are: their descriptors do
// not count against this process's limit.
class FakeNodesProcess {
 public:
  explicit FakeNodesProcess(int n) : _n(n) {
    int up[2], go[2];
    if (::pipe2(up, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) return;
    _pid = ::fork();
    if (_pid == 0) {
      ::close(up[0]);
      ::close(go[1]);
      auto* nodes = new std::vector<std::unique_ptr<FakeNode>>;  // the exit frees them
      for (int i = 0; i < n; i++) nodes->push_back(std::make_unique<FakeNode>(static_cast<uint8_t>(i)));
      for (auto& f : *nodes) {
        uint16_t port = f->port();
        if (::write(up[1], &port, sizeof port) != sizeof port) _exit(1);
      }
      char c;
      while (::read(go[0], &c, 1) > 0) {
      }
      for (auto& f : *nodes) {
        int k = f->connections();
        if (::write(up[1], &k, sizeof k) != sizeof k) _exit(1);
      }
      _exit(0);
    }
    ::close(up[1]);
    ::close(go[0]);
    _up = up[0];
    _go = go[1];
    for (int i = 0; i < n; i++) {
      uint16_t port = 0;
      if (!readAll(_up, &port, sizeof port)) break;
      _ports.push_back(port);
    }
  }
  ~FakeNodesProcess() {
    if (_pid <= 0) return;
    ::close(_go);
    ::close(_up);
    ::kill(_pid, SIGKILL);
    ::waitpid(_pid, nullptr, 0);
  }
  const std::vector<uint16_t>& ports() const { return _ports; }
  // How many connections each node accepted; the nodes end.
  std::vector<int> connections() {
    ::close(_go);
    _go = -1;
    std::vector<int> out(_n, -1);
    for (int& k : out)
      if (!readAll(_up, &k, sizeof k)) break;
    return out;
  }

 private:
  int _n;
  pid_t _pid = -1;
  int _up = -1, _go = -1;
  std::vector<uint16_t> _ports;
};

// Out of descriptors, a link closes the node connection that is idle longest
// (no client, nothing queued, no subscriber) and opens it again on next use.
TEST(SharedLinks, ShortOfDescriptorsIdleNodeConnectionsMakeRoom) {
  constexpr int kNodes = 24, kRoom = 6;
  FakeNodesProcess fakes(kNodes);
  ASSERT_EQ(fakes.ports().size(), static_cast<size_t>(kNodes));
  SharedLinks links;
  std::string err;
  for (int i = 0; i < kNodes; i++) ASSERT_TRUE(links.add(i, fakes.ports()[i], 0, &err)) << err;
  int sub = links.find(0)->subscribe([](const Frame&) {});

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // Room for kRoom node connections above the reserve. A new descriptor
  // takes the lowest free number, so the gaps below the highest one are
  // filled first.
  std::vector<int> fillers;
  for (int high = highestDescriptor(), fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
    fillers.push_back(fd);
    if (fd >= high) break;
  }
  low.rlim_cur = fillers.back() + 1 + SharedLinks::kReservedDescriptors + kRoom;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<Frame> answer;
  int answered = 0;
  for (int round = 0; round < 2; round++)
    for (int i = 0; i < kNodes; i++)
      if (links.find(i)->command({1, 'r'}, &answer, &err, kWaitMs) && answer[0][2] == i) answered++;
  setrlimit(RLIMIT_NOFILE, &saved);
  for (int fd : fillers) ::close(fd);
  EXPECT_EQ(answered, 2 * kNodes) << err;
  std::vector<int> opened = fakes.connections();
  EXPECT_EQ(opened[0], 1);  // a subscriber keeps its connection
  // The second round finds the last ones of the first still open, but needs
  // their room before it reaches them: every other node connected twice.
  for (int i = 1; i < kNodes; i++) EXPECT_EQ(opened[i], 2) << "node " << i;
  links.find(0)->unsubscribe(sub);
}

TEST(SharedLinks, DescriptorCheckSaysWhatALimitHolds) {
  struct Case {
    size_t links;
    unsigned long long limit;
    bool fatal;
    const char* says;  // a part of the message; "" for none
  } cases[] = {
      {0, 64, false, ""},
      {2000, 20000, false, ""},
      {9872, 20000, false, ""},  // exactly: 256 + 2 links each
      {10000, 20000, false, "9744 of the 10000 shared companion links hold their node connection at once"},
      {19744, 20000, false, "0 of the 19744"},
      {19745, 20000, true, "19745 shared companion links need at least 20001 descriptors"},
  };
  for (const Case& c : cases) {
    bool fatal = !c.fatal;
    std::string msg = sharedLinkDescriptorCheck(c.links, c.limit, &fatal);
    EXPECT_EQ(fatal, c.fatal) << c.links;
    if (*c.says == 0)
      EXPECT_EQ(msg, "") << c.links;
    else
      EXPECT_NE(msg.find(c.says), std::string::npos) << msg;
  }
}

}  // namespace
}  // namespace brackle

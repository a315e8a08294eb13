#include "helpers/portduino/PosixSerial.h"
#include "loopback_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Streams and their reader threads live until the process ends, as in the node.
PosixSerial* keep(PosixSerial* s) {
  // Never destroyed, so the objects stay reachable to the end.
  static auto* all = new std::vector<PosixSerial*>;
  all->push_back(s);
  return s;
}

PosixSerial& startListener() {
  setenv("TARNWICK_SERIAL_LISTEN", "127.0.0.1:0", 1);
  PosixSerial* s = keep(new PosixSerial(-1, -1));
  s->begin(115200);
  unsetenv("TARNWICK_SERIAL_LISTEN");
  return *s;
}

void sendAll(int fd, const std::string& s) {
  ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
}

// Reads from the stream until `n` bytes arrived or 5 s passed.
std::string readStream(PosixSerial& s, size_t n) {
  std::string got;
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (got.size() < n && Clock::now() < deadline) {
    int c = s.read();
    if (c >= 0) {
      got.push_back(static_cast<char>(c));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return got;
}

// Reads from a socket until `n` bytes arrived or 5 s passed.
std::string readSocket(int fd, size_t n) {
  std::string got;
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (got.size() < n && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[512];
    ssize_t r = recv(fd, buf, sizeof(buf), 0);
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

// Writes on the stream until the connected companion has received `marker`
// (the listener publishes the new socket just after accepting it).
bool waitConnected(PosixSerial& s, int fd, const std::string& marker) {
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    s.write(reinterpret_cast<const uint8_t*>(marker.data()), marker.size());
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) > 0) {
      // Take every marker that is on its way, so later reads start clean.
      std::string got;
      char buf[256];
      for (pollfd q{fd, POLLIN, 0}; poll(&q, 1, 100) > 0; q.revents = 0) {
        ssize_t r = recv(fd, buf, sizeof(buf), 0);
        if (r <= 0) break;
        got.append(buf, static_cast<size_t>(r));
      }
      return got.compare(0, marker.size(), marker) == 0;
    }
  }
  return false;
}

TEST(PosixSerial, ListenerCarriesBytesBothWays) {
  PosixSerial& s = startListener();
  ASSERT_GT(s.listenPort(), 0);
  const uint8_t hello[] = {1, 2, 3};
  EXPECT_EQ(s.write(hello, 3), 3u);  // no companion yet: dropped, still len
  EXPECT_EQ(s.peek(), -1);
  EXPECT_EQ(s.read(), -1);

  int fd = connectTo(s.listenPort());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(waitConnected(s, fd, "M"));
  sendAll(fd, std::string("\xFF\x3C\x00", 3));
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (s.available() < 3 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(s.available(), 3);
  EXPECT_EQ(s.peek(), 255);
  EXPECT_EQ(readStream(s, 3), std::string("\xFF\x3C\x00", 3));

  std::string big(100000, 'q');
  EXPECT_EQ(s.write(reinterpret_cast<const uint8_t*>(big.data()), big.size()), big.size());
  EXPECT_EQ(readSocket(fd, big.size()), big);
  close(fd);
}

TEST(PosixSerial, ANewCompanionNeverSeesBytesLeftByTheOldOne) {
  PosixSerial& s = startListener();
  int first = connectTo(s.listenPort());
  ASSERT_GE(first, 0);
  ASSERT_TRUE(waitConnected(s, first, "1"));
  sendAll(first, "left-over");
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (s.available() < 9 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(s.available(), 9);  // queued, never read
  close(first);

  int second = connectTo(s.listenPort());
  ASSERT_GE(second, 0);
  ASSERT_TRUE(waitConnected(s, second, "2"));
  sendAll(second, "N");
  EXPECT_EQ(readStream(s, 1), "N");
  EXPECT_EQ(s.available(), 0);
  close(second);
}

TEST(PosixSerial, SecondCompanionWaitsUntilTheFirstCloses) {
  PosixSerial& s = startListener();
  int a = connectTo(s.listenPort());
  ASSERT_GE(a, 0);
  ASSERT_TRUE(waitConnected(s, a, "A"));
  int b = connectTo(s.listenPort());  // lands in the backlog
  ASSERT_GE(b, 0);
  sendAll(b, "from-b");
  sendAll(a, "from-a");
  EXPECT_EQ(readStream(s, 6), "from-a");
  EXPECT_EQ(s.available(), 0);
  close(a);
  EXPECT_EQ(readStream(s, 6), "from-b");
  close(b);
}

TEST(PosixSerial, DescriptorModeReadsUntilEndOfInput) {
  unsetenv("TARNWICK_SERIAL_LISTEN");
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  PosixSerial& s = *keep(new PosixSerial(in[0], out[1]));
  s.begin(115200);
  s.begin(115200);  // a second begin starts nothing
  EXPECT_EQ(s.listenPort(), -1);
  ASSERT_EQ(write(in[1], "abc", 3), 3);
  EXPECT_EQ(readStream(s, 3), "abc");
  close(in[1]);
  const uint8_t reply[] = {'x', 'y'};
  EXPECT_EQ(s.write(reply, 2), 2u);
  char buf[4];
  ASSERT_EQ(read(out[0], buf, sizeof(buf)), 2);
  EXPECT_EQ(std::string(buf, 2), "xy");
  EXPECT_EQ(s.available(), 0);
  EXPECT_TRUE(static_cast<bool>(s));
}

}  // namespace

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

// The companion sends `hello`; once the stream has read it, the stream's output
// goes to that companion.
bool greet(PosixSerial& s, int fd, const std::string& hello) {
  if (send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size())) return false;
  return readStream(s, hello.size()) == hello;
}

bool waitAvailable(PosixSerial& s, int n) {
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (s.available() != n && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return s.available() == n;
}

void writeText(PosixSerial& s, const std::string& t) {
  EXPECT_EQ(s.write(reinterpret_cast<const uint8_t*>(t.data()), t.size()), t.size());
}

TEST(PosixSerial, ListenerCarriesBytesBothWays) {
  PosixSerial& s = startListener();
  ASSERT_GT(s.listenPort(), 0);
  writeText(s, "none");  // no companion yet: dropped, still len
  EXPECT_EQ(s.peek(), -1);
  EXPECT_EQ(s.read(), -1);

  int fd = connectTo(s.listenPort());
  ASSERT_GE(fd, 0);
  writeText(s, "early");  // nothing of this companion read yet: not for it
  sendAll(fd, std::string("\xFF\x3C\x00", 3));
  ASSERT_TRUE(waitAvailable(s, 3));
  EXPECT_EQ(s.peek(), 255);
  EXPECT_EQ(readStream(s, 3), std::string("\xFF\x3C\x00", 3));
  EXPECT_EQ(s.session(), 1u);

  std::string big(100000, 'q');
  writeText(s, big);
  EXPECT_EQ(readSocket(fd, big.size()), big);
  close(fd);
}

TEST(PosixSerial, ANewCompanionNeverSeesBytesLeftByTheOldOne) {
  PosixSerial& s = startListener();
  int first = connectTo(s.listenPort());
  ASSERT_GE(first, 0);
  ASSERT_TRUE(greet(s, first, "1"));
  sendAll(first, "left-over");
  ASSERT_TRUE(waitAvailable(s, 9));  // queued, never read
  close(first);

  int second = connectTo(s.listenPort());
  ASSERT_GE(second, 0);
  sendAll(second, "N");
  ASSERT_TRUE(waitAvailable(s, 1));
  EXPECT_EQ(readStream(s, 1), "N");
  EXPECT_EQ(s.session(), 2u);
  // An answer to the first companion, written after the second was accepted
  // but while the first's bytes were the last read, would reach nobody; now
  // the second is being served.
  writeText(s, "for-2");
  EXPECT_EQ(readSocket(second, 5), "for-2");
  close(second);
}

TEST(PosixSerial, AnswersToAnEarlierCompanionAreDropped) {
  PosixSerial& s = startListener();
  int first = connectTo(s.listenPort());
  ASSERT_GE(first, 0);
  ASSERT_TRUE(greet(s, first, "q"));  // a command of the first companion was read
  close(first);
  int second = connectTo(s.listenPort());
  ASSERT_GE(second, 0);
  // The second is accepted once the first's end is seen; its arrival is only
  // visible by its bytes, so it sends one, left unread for now.
  sendAll(second, "x");
  ASSERT_TRUE(waitAvailable(s, 1));
  writeText(s, "answer-to-first");  // the last byte read is still the first's
  EXPECT_EQ(readStream(s, 1), "x");
  writeText(s, "answer-to-second");
  EXPECT_EQ(readSocket(second, 16), "answer-to-second");
  close(second);
}

TEST(PosixSerial, SecondCompanionWaitsUntilTheFirstCloses) {
  PosixSerial& s = startListener();
  int a = connectTo(s.listenPort());
  ASSERT_GE(a, 0);
  ASSERT_TRUE(greet(s, a, "A"));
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

TEST(PosixSerial, AFullQueueStopsReadingAndPushesBack) {
  PosixSerial& s = startListener();
  int fd = connectTo(s.listenPort());
  ASSERT_GE(fd, 0);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  // Send until the kernel refuses: the node's queue is full and it stopped
  // taking bytes off the socket.
  std::string chunk(4096, 'f');
  size_t sent = 0;
  auto deadline = Clock::now() + std::chrono::seconds(10);
  for (int idle = 0; idle < 20 && Clock::now() < deadline;) {
    ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      idle = 0;
    } else {
      idle++;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_GT(sent, PosixSerial::RX_CAPACITY);
  ASSERT_TRUE(waitAvailable(s, static_cast<int>(PosixSerial::RX_CAPACITY)));
  // Nothing was lost: everything sent arrives as the queue is drained.
  EXPECT_EQ(readStream(s, sent).size(), sent);
  EXPECT_EQ(s.available(), 0);
  close(fd);
}

TEST(PosixSerial, ACompanionThatNeverReadsIsDropped) {
  PosixSerial& s = startListener();
  int fd = connectTo(s.listenPort());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(greet(s, fd, "g"));
  // The companion reads nothing; the writes end (they would block for ever
  // otherwise) and the connection is closed by the node.
  std::string block(65536, 'w');
  for (int i = 0; i < 400; i++) writeText(s, block);
  std::string got;
  char buf[65536];
  auto deadline = Clock::now() + std::chrono::seconds(10);
  ssize_t r = 1;
  while (r > 0 && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    r = recv(fd, buf, sizeof(buf), 0);
  }
  EXPECT_LE(r, 0);  // end of stream or reset: the node let go
  close(fd);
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

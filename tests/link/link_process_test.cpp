// The stream and frame link in a real process, over TCP and over stdin/stdout.
#include "subprocess.h"
#include "loopback_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace {

using testproc::Child;

const char* const kUnset = "\x01";

// The announced length is separate from the payload so that a test can build an unfinished frame.
// It goes out low byte first, 300 as 2C 01, and has room for 65535 at most.
std::string appFrame(const std::string& payload, size_t announced) {
  std::string f("\x3C", 1);
  f.push_back(static_cast<char>(announced & 0xFF));
  f.push_back(static_cast<char>(announced >> 8));
  return f + payload;
}

std::string nodeFrame(const std::string& payload) {
  std::string f("\x3E", 1);
  f.push_back(static_cast<char>(payload.size() & 0xFF));
  f.push_back(static_cast<char>(payload.size() >> 8));
  return f + payload;
}

// Because 7 is odd, the bytes run through all 256 values before repeating, so a lost or shifted
// byte shows. The start byte 0x3C occurs at index 45 and again at 301.
std::string pattern(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i * 7 + 1));
  return s;
}

// Returns -1 when no line arrives in time, when the line has no port, and also when the probe
// itself reports port=-1 because it is not listening.
int portOf(Child& c) {
  if (!c.waitForStderr("\n")) return -1;
  size_t at = c.err.find("port=");
  return at == std::string::npos ? -1 : atoi(c.err.c_str() + at + 5);
}

// Polls in 50 ms steps so the deadline is checked even when the peer is silent. On a timeout or a
// closed connection it returns what has arrived, and it may return more than n bytes, so callers
// compare the whole string.
std::string readSocket(int fd, size_t n) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[1024];
    ssize_t r = recv(fd, buf, sizeof(buf), 0);
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

TEST(LinkProcess, StdioFramesWithTruncationAndPassThrough) {
  Child c({ECHO_PROBE}, {{"TARNWICK_SERIAL_LISTEN", kUnset}});
  ASSERT_EQ(portOf(c), -1);
  std::string big = pattern(300);
  // These four bytes open a console command when a handler is present; the probe has none, so they
  // must come back as ordinary payload.
  std::string magic("\xF5\x53\x47\x01", 4);
  ASSERT_TRUE(c.writeIn("noise" + appFrame(big, 300) + appFrame("hello", 5) + appFrame(magic, 4)));
  std::string want = nodeFrame(big.substr(0, 176)) + nodeFrame("hello") + nodeFrame(magic);
  ASSERT_TRUE(c.waitForOutput(want)) << c.out.size();
  EXPECT_EQ(c.out, want);  // no greeting without a console handler
}

TEST(LinkProcess, TcpFramesAndARestartedConnectionStartsClean) {
  Child c({ECHO_PROBE}, {{"TARNWICK_SERIAL_LISTEN", "127.0.0.1:0"}});
  int port = portOf(c);
  ASSERT_GT(port, 0) << c.err;
  // The line repeats the configured text, port 0 included; the port really chosen is known only
  // from standard error. The exact match also shows that no frame bytes went to standard output.
  EXPECT_EQ(c.out, "serial: listening on 127.0.0.1:0\n");

  int a = connectTo(port);
  ASSERT_GE(a, 0);
  // The cut-off tail contains a 0x3C at index 301, followed by 0x43 0x4A. A link that searched the
  // tail for frames would take that as a 19011-byte frame and swallow "next".
  std::string big = pattern(400);
  std::string in = appFrame(big, 400) + appFrame("next", 4);
  ASSERT_EQ(send(a, in.data(), in.size(), MSG_NOSIGNAL), static_cast<ssize_t>(in.size()));
  std::string want = nodeFrame(big.substr(0, 176)) + nodeFrame("next");
  EXPECT_EQ(readSocket(a, want.size()), want);

  // Half a frame, then the companion goes away: its bytes must not prefix the
  // next companion's first frame.
  std::string half = appFrame("", 10) + "abc";
  ASSERT_EQ(send(a, half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));
  close(a);

  int b = connectTo(port);
  ASSERT_GE(b, 0);
  // The first companion still owed 7 of its 10 bytes. Carried over, they would take the header and
  // "fres" from this frame and leave only "h".
  std::string again = appFrame("fresh", 5);
  ASSERT_EQ(send(b, again.data(), again.size(), MSG_NOSIGNAL), static_cast<ssize_t>(again.size()));
  EXPECT_EQ(readSocket(b, nodeFrame("fresh").size()), nodeFrame("fresh"));
  close(b);
}

// The value needs a four-part dotted IPv4 address, a colon and a port. Host names, IPv6 forms, an
// empty host, a three-part address and a missing colon each end the process.
TEST(LinkProcess, BadListenValuesEndWithStatusOne) {
  for (const char* v : {"nonsense", "localhost:5000", "[::1]:5000", ":5000", "::1", "1.2.3:80",
                        "127.0.0.1"}) {
    Child c({ECHO_PROBE}, {{"TARNWICK_SERIAL_LISTEN", v}});
    EXPECT_EQ(c.waitExit(), 1) << v;
    EXPECT_EQ(c.out, std::string("serial: TARNWICK_SERIAL_LISTEN=") + v + " is not addr:port\n");
  }
}

TEST(LinkProcess, PortTextIsReadAsAtoiDoes) {
  for (const char* v : {"127.0.0.1:", "127.0.0.1:http"}) {
    Child c({ECHO_PROBE}, {{"TARNWICK_SERIAL_LISTEN", v}});
    EXPECT_GT(portOf(c), 0) << v;  // port 0: a system-chosen port
    EXPECT_EQ(c.out, std::string("serial: listening on ") + v + "\n");
  }
}

TEST(LinkProcess, PortInUseEndsWithStatusOne) {
  Child first({ECHO_PROBE}, {{"TARNWICK_SERIAL_LISTEN", "127.0.0.1:0"}});
  // Waiting for the ready line guarantees that the port is bound before the second probe starts;
  // `first` must then stay alive until the second has failed.
  int port = portOf(first);
  ASSERT_GT(port, 0);
  std::string v = "127.0.0.1:" + std::to_string(port);
  Child second({ECHO_PROBE}, {{"TARNWICK_SERIAL_LISTEN", v}});
  EXPECT_EQ(second.waitExit(), 1);
  EXPECT_EQ(second.out, "serial: cannot listen on " + v + ": Address already in use\n");
}

}  // namespace

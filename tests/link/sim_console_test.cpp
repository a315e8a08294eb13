#include "SimSerialPort.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

// The simulation's handler, present in this test program.
extern "C" bool simConsoleCommand(char* line, char* reply) {
  snprintf(reply, 1024, "echo:%s", line);
  return true;
}

namespace {

using Bytes = std::string;

// A console whose clock, handler and input the test controls. Its input
// descriptor is at end of file, so its reader thread ends at once; bytes are
// injected as the reader thread would queue them.
class TestConsole : public SimConsole {
public:
  TestConsole(int in, int out, bool handler) : SimConsole(in, out), handler(handler) {}

  void inject(const Bytes& b) { received(reinterpret_cast<const uint8_t*>(b.data()), b.size()); }
  int baseAvailable() { return PosixSerial::available(); }

  unsigned long now = 5000;
  bool handler;
  std::vector<std::string> lines;
  std::string next_reply = "ok";

protected:
  unsigned long nowMillis() override { return now; }
  bool handlerPresent() override { return handler; }
  void callHandler(char* line, char* reply) override {
    lines.push_back(line);
    strncpy(reply, next_reply.c_str(), REPLY_MAX);  // may leave no terminator on purpose
  }
};

// Console objects and their threads live until the process ends, as in the node.
std::vector<SimConsole*>& keep() {
  // Never destroyed, so the objects stay reachable to the end.
  static auto* all = new std::vector<SimConsole*>;
  return *all;
}

class Console : public ::testing::Test {
protected:
  void SetUp() override { unsetenv("TARNWICK_SERIAL_LISTEN"); }

  TestConsole& make(bool handler) {
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    close(in[1]);
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    out_fd = out[0];
    auto* c = new TestConsole(in[0], out[1], handler);
    keep().push_back(c);
    c->begin(115200);
    return *c;
  }

  Bytes output() {
    Bytes b;
    char buf[8192];
    for (ssize_t n; (n = read(out_fd, buf, sizeof(buf))) > 0;) b.append(buf, static_cast<size_t>(n));
    return b;
  }

  // Everything the console hands on, over as many stream calls as it takes.
  static Bytes drain(SimConsole& c) {
    Bytes b;
    for (;;) {
      if (c.available() > 0) {
        b.push_back(static_cast<char>(c.read()));
      } else if (!c.inputPending()) {
        return b;
      }
    }
  }

  static Bytes frame(uint8_t id, const Bytes& text) {
    Bytes f("\xF5\x53\x47\x01", 4);
    f.push_back(static_cast<char>(id));
    f.push_back(static_cast<char>(text.size() >> 8));
    f.push_back(static_cast<char>(text.size() & 0xFF));
    return f + text;
  }

  int out_fd = -1;
};

TEST_F(Console, WithoutHandlerBytesPassUntouchedAndNoGreeting) {
  TestConsole& c = make(false);
  EXPECT_FALSE(c.isFramed());
  c.inject(frame(7, "hello"));
  EXPECT_EQ(c.peek(), 0xF5);
  EXPECT_EQ(drain(c), frame(7, "hello"));
  EXPECT_TRUE(c.lines.empty());
  EXPECT_EQ(output(), "");
}

TEST_F(Console, CommandIsHandledAndAnsweredWithItsId) {
  TestConsole& c = make(true);
  EXPECT_TRUE(c.isFramed());
  EXPECT_EQ(output(), "serial: framed rpc v1\r\n");
  c.next_reply = "pong";
  c.inject(Bytes("\xF5\x53\x47\x01\x07\x00\x05", 7) + "hello");
  EXPECT_EQ(c.available(), 0);
  ASSERT_EQ(c.lines, std::vector<std::string>{"hello"});
  EXPECT_EQ(output(), frame(7, "pong"));
}

TEST_F(Console, TrailingLineEndsAreDroppedAndEmptyCommandsRun) {
  TestConsole& c = make(true);
  output();
  c.inject(frame(1, "stat\r\n") + frame(2, "\r\n") + frame(3, "\n\r") + frame(4, "") +
           frame(5, Bytes("ab\0cd", 5)) + frame(6, "a\rb\n"));
  EXPECT_EQ(c.available(), 0);
  EXPECT_EQ(c.lines, (std::vector<std::string>{"stat", "", "", "", "ab", "a\rb"}));
  EXPECT_EQ(output(), frame(1, "ok") + frame(2, "ok") + frame(3, "ok") + frame(4, "ok") +
                          frame(5, "ok") + frame(6, "ok"));
}

TEST_F(Console, CompanionBytesAroundAndBetweenCommandsKeepTheirOrder) {
  TestConsole& c = make(true);
  struct Case { Bytes in; Bytes pass; size_t commands; };
  const Case cases[] = {
      {Bytes("\xF5\x41", 2), Bytes("\xF5\x41", 2), 0},
      {Bytes("\xF5\xF5", 2) + Bytes("\x53\x47\x01\x09\x00\x01x", 7), Bytes("\xF5", 1), 1},
      {Bytes("\xF5\x53\x47\x02", 4), Bytes("\xF5\x53\x47\x02", 4), 0},
      {Bytes("\x3C\x02\x00\xAA", 4) + frame(1, "x") + "\xBB", Bytes("\x3C\x02\x00\xAA\xBB", 5), 1},
      {Bytes("\xF5\x53\xF5\x53\x47\x01\x01\x00\x00", 9), Bytes("\xF5\x53", 2), 1},
  };
  for (const Case& k : cases) {
    c.lines.clear();
    c.inject(k.in);
    EXPECT_EQ(drain(c), k.pass);
    EXPECT_EQ(c.lines.size(), k.commands);
  }
}

TEST_F(Console, HalfMagicIsHeldUntilTheNextByteOrTheStall) {
  TestConsole& c = make(true);
  c.inject(Bytes("\x3C\x01\x00\xF5", 4));
  EXPECT_EQ(drain(c), Bytes("\x3C\x01\x00", 3));  // the 0xF5 is held back
  c.now += 1000;
  EXPECT_EQ(c.available(), 0);  // not yet: the stall needs more than 1000 ms
  c.now += 1;
  EXPECT_EQ(drain(c), "\xF5");
  // Or released by the next byte.
  c.inject("\xF5");
  EXPECT_EQ(c.available(), 0);
  c.inject("\x10");
  EXPECT_EQ(drain(c), "\xF5\x10");
}

TEST_F(Console, StalledFrameAfterItsMagicIsAbandonedSilently) {
  TestConsole& c = make(true);
  output();
  c.inject(Bytes("\xF5\x53\x47\x01\x02\x00\x10", 7) + "part");
  EXPECT_EQ(c.available(), 0);
  c.now += 1001;
  c.inject("\x3C");
  EXPECT_EQ(drain(c), "\x3C");  // the rest of the frame never comes; no reply
  EXPECT_TRUE(c.lines.empty());
  EXPECT_EQ(output(), "");
}

TEST_F(Console, OversizedCommandIsConsumedAndRefused) {
  TestConsole& c = make(true);
  output();
  Bytes big(4097, 'z');
  c.inject(Bytes("\xF5\x53\x47\x01\x2A\x10\x01", 7) + big + "\x3C");
  EXPECT_EQ(drain(c), "\x3C");
  EXPECT_TRUE(c.lines.empty());
  EXPECT_EQ(output(), frame(0x2A, "rpc: command over 4096 bytes"));

  Bytes max(4096, 'y');
  c.inject(frame(0x2B, max));
  ASSERT_EQ(drain(c), "");
  ASSERT_EQ(c.lines.size(), 1u);
  EXPECT_EQ(c.lines[0], max);
}

TEST_F(Console, EachStreamCallTakesABoundedShare) {
  TestConsole& c = make(true);
  output();
  // An endless command frame: each call consumes at most the pump budget.
  c.inject(Bytes("\xF5\x53\x47\x01\x01\xFF\xFF", 7) + Bytes(8000, 'z'));
  EXPECT_EQ(c.available(), 0);
  EXPECT_TRUE(c.inputPending());
  EXPECT_GE(c.baseAvailable(), static_cast<int>(8007 - SimConsole::PUMP_BUDGET));
  // Plain bytes: at most the pass-through limit is held before more is taken.
  TestConsole& d = make(true);
  d.inject(Bytes(3000, 'p'));
  EXPECT_EQ(d.available(), static_cast<int>(SimConsole::PASS_LIMIT));
  EXPECT_EQ(drain(d), Bytes(3000, 'p'));
  EXPECT_FALSE(d.inputPending());
}

TEST_F(Console, RepliesAreCutTo1023Characters) {
  TestConsole& c = make(true);
  output();
  for (size_t n : {1023u, 1024u, 5000u}) {
    c.next_reply.assign(n, 'r');
    c.inject(frame(3, "long"));
    c.available();
    Bytes out = output();
    ASSERT_EQ(out.size(), 7u + 1023u) << n;
    EXPECT_EQ(static_cast<uint8_t>(out[5]), 0x03);
    EXPECT_EQ(static_cast<uint8_t>(out[6]), 0xFF);
  }
}

TEST_F(Console, RealHandlerSymbolIsFoundAtLoadTime) {
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  close(in[1]);
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  auto* c = new SimConsole(in[0], out[1]);
  keep().push_back(c);
  c->begin(115200);
  EXPECT_TRUE(c->isFramed());
  out_fd = out[0];
  EXPECT_EQ(output(), "serial: framed rpc v1\r\n");
}

}  // namespace

namespace {

TEST_F(Console, NewCompanionDropsWhatTheOldOneLeftInTheFraming) {
  setenv("TARNWICK_SERIAL_LISTEN", "127.0.0.1:0", 1);
  auto* c = new TestConsole(-1, -1, true);
  keep().push_back(c);
  c->begin(115200);
  unsetenv("TARNWICK_SERIAL_LISTEN");
  ASSERT_GT(c->listenPort(), 0);

  auto connectAndSend = [&](const Bytes& b) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(c->listenPort()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(send(fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
    return fd;
  };
  auto waitPass = [&](size_t n) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (c->available() < static_cast<int>(n) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return c->available();
  };

  // The first companion leaves companion bytes unread and a console frame open.
  int first = connectAndSend(Bytes("\x3C\x09\x00", 3) + "ab" + Bytes("\xF5\x53\x47\x01\x05\x00\x09", 7) + "par");
  EXPECT_EQ(waitPass(5), 5);
  EXPECT_EQ(c->session(), 1u);
  close(first);

  int second = connectAndSend("zz");
  // The first companion's bytes stay until the first byte of the second is taken.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((c->available() < 2 || c->session() < 2) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(c->session(), 2u);
  EXPECT_EQ(drain(*c), "zz");  // nothing of the first, and "zz" is no command payload
  EXPECT_TRUE(c->lines.empty());
  close(second);
}

}  // namespace

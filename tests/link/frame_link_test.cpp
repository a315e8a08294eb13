/*
 * Drives ArduinoSerialInterface against an in-memory stream and checks how it cuts frames out of a
 * byte stream and writes them back. An incoming frame is 0x3C, a two-byte length with the low byte
 * first, then the payload; an outgoing one starts with 0x3E instead. Tests feed bytes, call the
 * link until a frame comes out, and compare both the payload and how far the stream was read.
 * Parser state lives in the link between calls, so the order of feeds and receives matters.
 */
#include "ArduinoSerialInterface.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// An in-memory stream: `in` is read, writes are recorded one call at a time.
class MemStream : public Stream {
public:
  using Print::write;
  // Goes through the buffer overload, so a header sent byte by byte would show up as extra entries
  // in `calls`.
  size_t write(uint8_t b) override { return write(&b, 1); }
  size_t write(const uint8_t* buf, size_t len) override {
    calls.emplace_back(buf, buf + len);
    return len;
  }
  // With fail_reads set, a byte is promised here but read() returns -1, as on a stream that breaks
  // between the two calls.
  int available() override { return fail_reads ? 1 : static_cast<int>(in.size() - pos); }
  int read() override {
    if (fail_reads) return -1;
    return pos < in.size() ? in[pos++] : -1;
  }
  int peek() override { return pos < in.size() ? in[pos] : -1; }
  // Tells the session of the last byte read, not of the next one. With session_from = 5 it is
  // still 0 after five reads and becomes 1 once the sixth byte has been taken.
  uint32_t session() override { return pos <= session_from ? 0 : 1; }
  void feed(const Bytes& b) { in.insert(in.end(), b.begin(), b.end()); }

  Bytes in;
  size_t pos = 0;
  bool fail_reads = false;
  size_t session_from = SIZE_MAX;  // bytes after this index come from a new peer
  std::vector<Bytes> calls;
};

class FrameLink : public ::testing::Test {
protected:
  void SetUp() override { link.begin(stream); }
  // An empty result means the call completed no frame; a partial one stays inside the link.
  Bytes recv() {
    uint8_t buf[MAX_FRAME_SIZE];
    size_t n = link.checkRecvFrame(buf);
    return Bytes(buf, buf + n);
  }
  MemStream stream;
  ArduinoSerialInterface link;
};

// Each case gets a fresh stream and link, so no parser state carries over.
TEST_F(FrameLink, ReceivesFramesSkippingBytesOutsideThem) {
  struct Case { Bytes in; std::vector<Bytes> frames; };
  const Case cases[] = {
      {{0x99, 0x3C, 0x03, 0x00, 0x01, 0x02, 0x03}, {{0x01, 0x02, 0x03}}},
      {{0x3C, 0x00, 0x00}, {}},                                   // empty frame dropped
      {{0x3C, 0x00, 0x00, 0x3C, 0x01, 0x00, 0x07}, {{0x07}}},
      {{0x3E, 0x01, 0x00, 0x05}, {}},                             // node-to-app start ignored
      {{0x3C, 0x02, 0x00, 0x3C, 0x3C}, {{0x3C, 0x3C}}},           // start byte inside payload
      {{0x3C, 0x01, 0x00, 0xAA, 0x3C, 0x02, 0x00, 0xBB, 0xCC}, {{0xAA}, {0xBB, 0xCC}}},
  };
  for (const Case& c : cases) {
    MemStream s;
    ArduinoSerialInterface l;
    l.begin(s);
    s.feed(c.in);
    std::vector<Bytes> got;
    uint8_t buf[MAX_FRAME_SIZE];
    // A return of 0 ends this loop, so an empty frame has to be skipped within the call: 3C 00 00
    // 3C 01 00 07 must give {07} at the first call.
    for (size_t n; (n = l.checkRecvFrame(buf)) > 0;) got.emplace_back(buf, buf + n);
    EXPECT_EQ(got, c.frames);
    EXPECT_EQ(s.pos, s.in.size());  // everything consumed
  }
}

TEST_F(FrameLink, OneFramePerCallAndFramesSplitAcrossCalls) {
  stream.feed({0x3C, 0x02, 0x00});
  EXPECT_TRUE(recv().empty());
  stream.feed({0x10});
  EXPECT_TRUE(recv().empty());
  stream.feed({0x11, 0x3C, 0x01, 0x00, 0x12});
  EXPECT_EQ(recv(), (Bytes{0x10, 0x11}));
  EXPECT_EQ(stream.pos, 5u);  // the second frame stays in the stream
  EXPECT_EQ(recv(), (Bytes{0x12}));
}

TEST_F(FrameLink, OversizedFrameIsCutAndTheNextOneStillFound) {
  // The length is 0x2C + 0x01 * 256 = 300. The first 176 bytes are delivered and the other 124
  // must be consumed as payload before the next start byte is looked for.
  Bytes in = {0x3C, 0x2C, 0x01};  // 300 bytes announced
  for (int i = 0; i < 300; ++i) in.push_back(static_cast<uint8_t>(i));
  in.insert(in.end(), {0x3C, 0x02, 0x00, 0xAB, 0xCD});
  stream.feed(in);
  Bytes first = recv();
  ASSERT_EQ(first.size(), 176u);
  for (int i = 0; i < 176; ++i) EXPECT_EQ(first[i], static_cast<uint8_t>(i));
  EXPECT_EQ(recv(), (Bytes{0xAB, 0xCD}));
}

TEST_F(FrameLink, MaximumFrameAndEnableAbandonsAPartialFrame) {
  // 0xB0 is 176, the largest payload delivered uncut.
  Bytes in = {0x3C, 0xB0, 0x00};
  in.resize(3 + 176, 0x5A);
  stream.feed(in);
  EXPECT_EQ(recv().size(), 176u);

  stream.feed({0x3C, 0x05, 0x00, 0x01});
  EXPECT_TRUE(recv().empty());
  // Four payload bytes are still owed here. Without the reset, the next four fed bytes would fill
  // them and the result would be 01 3C 01 00 09.
  link.enable();
  EXPECT_TRUE(link.isEnabled());
  stream.feed({0x3C, 0x01, 0x00, 0x09});
  EXPECT_EQ(recv(), (Bytes{0x09}));
  link.disable();
  EXPECT_FALSE(link.isEnabled());
}

TEST_F(FrameLink, ANewPeerAbandonsTheFrameInProgress) {
  stream.feed({0x3C, 0x05, 0x00, 0x01, 0x02});  // the old peer stops here
  EXPECT_TRUE(recv().empty());
  // The link can notice the change only after reading the new peer's first byte, so that 0x3C must
  // still count as a frame start. Otherwise 3C 01 00 would complete the old five-byte payload.
  stream.session_from = stream.in.size();
  stream.feed({0x3C, 0x01, 0x00, 0x09});
  EXPECT_EQ(recv(), (Bytes{0x09}));
  stream.feed({0x3C, 0x01, 0x00, 0x0A});  // same peer: frames go on as usual
  EXPECT_EQ(recv(), (Bytes{0x0A}));
}

TEST_F(FrameLink, ReadErrorEndsTheCallAndKeepsState) {
  stream.feed({0x3C, 0x02, 0x00, 0x01});
  EXPECT_TRUE(recv().empty());
  stream.fail_reads = true;
  // The call must return although available() keeps reporting a byte; waiting for it would never
  // end.
  EXPECT_TRUE(recv().empty());
  stream.fail_reads = false;
  stream.feed({0x02});
  EXPECT_EQ(recv(), (Bytes{0x01, 0x02}));
}

TEST_F(FrameLink, WritesHeaderAndPayloadInOneCallAndRefusesOversize) {
  Bytes frame(176, 0x42);
  EXPECT_EQ(link.writeFrame(frame.data(), frame.size()), 176u);
  ASSERT_EQ(stream.calls.size(), 1u);
  Bytes want{0x3E, 0xB0, 0x00};
  want.insert(want.end(), frame.begin(), frame.end());
  EXPECT_EQ(stream.calls[0], want);

  stream.calls.clear();
  Bytes big(177, 0x42);
  // Sending does not cut as receiving does: 177 bytes are refused whole, with nothing written.
  EXPECT_EQ(link.writeFrame(big.data(), big.size()), 0u);
  EXPECT_TRUE(stream.calls.empty());

  uint8_t one = 7;
  EXPECT_EQ(link.writeFrame(&one, 1), 1u);
  EXPECT_EQ(stream.calls[0], (Bytes{0x3E, 0x01, 0x00, 0x07}));
  // The enabled state is not this class's business.
  EXPECT_FALSE(link.isEnabled());
  EXPECT_TRUE(link.isConnected());
  EXPECT_FALSE(link.isWriteBusy());
}

TEST_F(FrameLink, EachCallLooksAtABoundedShareOfTheStream) {
  // An endless frame of zeros: every call stops after its budget, and the
  // frame after it is still found.
  stream.feed({0x3C, 0xFF, 0xFF});
  stream.feed(Bytes(3 * ArduinoSerialInterface::RECV_BUDGET, 0));
  EXPECT_TRUE(recv().empty());
  EXPECT_EQ(stream.pos, ArduinoSerialInterface::RECV_BUDGET);
  // Fills the frame up to its 3 header and 65535 payload bytes. The subtraction needs 3 + 3 *
  // RECV_BUDGET to be at most 65538, or it would wrap.
  stream.feed(Bytes(0xFFFF + 3 - stream.in.size(), 0));
  stream.feed({0x3C, 0x01, 0x00, 0x55});
  Bytes got;
  // A call that ends on its budget returns 0 just like an idle one, so the test keeps calling; the
  // limit of 100 stops a parser that makes no progress.
  for (int calls = 0; got.empty() && calls < 100; calls++) got = recv();
  EXPECT_EQ(got, Bytes(MAX_FRAME_SIZE, 0));  // the long frame, cut
  EXPECT_EQ(recv(), (Bytes{0x55}));
}

TEST(FrameLinkUnbound, WithoutAStreamNothingHappens) {
  ArduinoSerialInterface l;
  uint8_t buf[MAX_FRAME_SIZE];
  EXPECT_EQ(l.checkRecvFrame(buf), 0u);
  EXPECT_EQ(l.writeFrame(buf, 1), 0u);
}

}  // namespace

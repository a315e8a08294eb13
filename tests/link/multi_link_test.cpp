/*
 * Checks how MultiSerialInterface spreads calls over several registered links, using fakes that
 * record what reaches them. Tests register fakes, enable the manager, which enables its links too,
 * and then change single fakes through their public fields. Writes go to all enabled links, while
 * a receive stops at the first one that has a frame. The manager's own enabled state gates all of
 * this except loop().
 */
#include "MultiSerialInterface.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

class FakeLink : public BaseSerialInterface {
public:
  void enable() override { enabled = true; enables++; }
  void disable() override { enabled = false; }
  bool isEnabled() const override { return enabled; }
  bool isConnected() const override { return connected; }
  void loop() override { loops++; }
  bool isWriteBusy() const override { return busy; }
  size_t writeFrame(const uint8_t* src, size_t len) override {
    // Recorded before the refusal is applied, so a test can tell a refused write from one that was
    // never made.
    writes.emplace_back(src, src + len);
    return refuse ? 0 : len;
  }
  size_t checkRecvFrame(uint8_t* dest) override {
    // Counted even when nothing is pending, which shows whether the manager polled this link at
    // all.
    asked++;
    if (pending.empty()) return 0;
    // There is no bounds check: `pending` must fit the caller's buffer, MAX_FRAME_SIZE bytes in
    // these tests.
    memcpy(dest, pending.data(), pending.size());
    size_t n = pending.size();
    pending.clear();
    return n;
  }

  bool enabled = false, connected = false, busy = false, refuse = false;
  int enables = 0, loops = 0, asked = 0;
  std::vector<std::vector<uint8_t>> writes;
  std::vector<uint8_t> pending;
};

TEST(MultiLink, RegistersAtMostFourLinks) {
  MultiSerialInterface m;
  FakeLink links[5];
  // A null link is refused and takes no slot, as the four additions after it still succeed.
  EXPECT_FALSE(m.addInterface(InterfaceType::USB, nullptr));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(m.addInterface(InterfaceType::USB, &links[i]));
  EXPECT_FALSE(m.addInterface(InterfaceType::WiFi, &links[4]));
  m.enable();
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(links[i].enabled);
  EXPECT_FALSE(links[4].enabled);
  m.disable();
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(links[i].enabled);
}

TEST(MultiLink, DisabledManagerRefusesEverything) {
  MultiSerialInterface m;
  FakeLink a;
  a.connected = a.busy = true;
  a.pending = {1, 2};
  m.addInterface(InterfaceType::USB, &a);
  // Set directly, since the manager stays disabled. The link is enabled, connected, busy and has a
  // frame, so each refusal below can come only from the manager's own state.
  a.enabled = true;
  uint8_t buf[MAX_FRAME_SIZE] = {9};
  EXPECT_FALSE(m.isEnabled());
  EXPECT_EQ(m.writeFrame(buf, 1), 0u);
  EXPECT_EQ(m.checkRecvFrame(buf), 0u);
  EXPECT_FALSE(m.isConnected());
  EXPECT_FALSE(m.isWriteBusy());
  EXPECT_TRUE(a.writes.empty());
  EXPECT_EQ(a.asked, 0);
  m.loop();  // housekeeping runs regardless
  EXPECT_EQ(a.loops, 1);
}

TEST(MultiLink, WritesToEveryEnabledLinkAndReportsPartialFailure) {
  MultiSerialInterface m;
  FakeLink a, b, c;
  m.addInterface(InterfaceType::USB, &a);
  m.addInterface(InterfaceType::Bluetooth, &b);
  m.addInterface(InterfaceType::WiFi, &c);
  m.enable();
  // Must follow m.enable(), which would switch c on again.
  c.disable();
  const uint8_t frame[] = {0x05, 0x06};
  // An empty frame reaches no link: the write counts below are 1, from the second call alone.
  EXPECT_EQ(m.writeFrame(frame, 0), 0u);
  EXPECT_EQ(m.writeFrame(frame, 2), 2u);
  EXPECT_EQ(a.writes.size(), 1u);
  EXPECT_EQ(b.writes.size(), 1u);
  EXPECT_TRUE(c.writes.empty());

  a.refuse = true;  // a refusal does not stop the write to b
  // One refusal makes the whole result 0 although b has received the frame, so a caller that
  // repeats the write on 0 sends it to b twice.
  EXPECT_EQ(m.writeFrame(frame, 2), 0u);
  EXPECT_EQ(b.writes.size(), 2u);

  a.disable();
  b.disable();
  // Nothing was refused, so the full length is reported even though the frame went nowhere.
  EXPECT_EQ(m.writeFrame(frame, 2), 2u);  // no enabled link at all
}

// Links are asked in the order they were added. The frame in c is not lost when b wins; it comes
// with the next call.
TEST(MultiLink, FirstEnabledLinkWithAFrameWins) {
  MultiSerialInterface m;
  FakeLink a, b, c;
  m.addInterface(InterfaceType::USB, &a);
  m.addInterface(InterfaceType::USB, &b);
  m.addInterface(InterfaceType::USB, &c);
  m.enable();
  a.disable();
  a.pending = {1};
  b.pending = {2, 2};
  c.pending = {3};
  uint8_t buf[MAX_FRAME_SIZE];
  EXPECT_EQ(m.checkRecvFrame(buf), 2u);
  EXPECT_EQ(buf[0], 2);
  EXPECT_EQ(a.asked, 0);
  EXPECT_EQ(c.asked, 0);  // not asked once b delivered
  EXPECT_EQ(m.checkRecvFrame(buf), 1u);
  EXPECT_EQ(buf[0], 3);
  // The frame in a is still pending, but a disabled link is not asked.
  EXPECT_EQ(m.checkRecvFrame(buf), 0u);
}

TEST(MultiLink, ConnectedAndBusyFollowTheLinks) {
  MultiSerialInterface m;
  FakeLink a, b;
  m.addInterface(InterfaceType::USB, &a);
  m.addInterface(InterfaceType::USB, &b);
  m.enable();
  EXPECT_FALSE(m.isConnected());
  b.connected = true;
  EXPECT_TRUE(m.isConnected());
  b.busy = true;
  EXPECT_TRUE(m.isWriteBusy());
  b.disable();  // a busy link that is disabled does not count
  EXPECT_FALSE(m.isWriteBusy());
  // Unlike the busy state, a connection counts even on a disabled link: b is off here and a was
  // never connected.
  EXPECT_TRUE(m.isConnected());
}

}  // namespace

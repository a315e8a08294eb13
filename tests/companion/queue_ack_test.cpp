// The offline queue's ordering and displacement rules, and the table of
// awaited acknowledgements.
#include <string.h>

#include <gtest/gtest.h>

#include "companion_fixture.h"

namespace companion_test {
namespace {

// Checks how the node keeps message frames for an app that has not fetched them, and how it
// matches acknowledgements to the texts it sent. Queue tests put frames in directly and take them
// out with the fetch command, so the order seen is the app's. Acknowledgement tests add two
// contacts by command, send texts, then pass the returned value straight to processAck and look at
// the returned contact and the pushed frames. Both rely on serial.take() emptying the output, so
// that the next count covers one event only.
class QueueTest : public ::testing::Test {
protected:
  CompanionNet net;
  Node& node = net.add(2);

  // The code in byte 0 decides whether a frame may be displaced; the tag in byte 1 only lets
  // drain() identify it.
  void queue(uint8_t code, uint8_t tag) {
    uint8_t f[3] = {code, tag, 0xEE};
    node.mesh.addToOfflineQueue(f, sizeof(f));
  }
  // Drains the queue through CMD_FETCH_QUEUED: the tags in order.
  std::vector<int> drain() {
    std::vector<int> tags;
    for (;;) {
      // Discards anything the node sent earlier, so that exactly one frame, the answer to this
      // fetch, is counted below.
      node.serial.take();
      node.send({CMD_FETCH_QUEUED});
      net.step();
      std::vector<Bytes> got = node.serial.take();
      EXPECT_EQ(got.size(), 1u);
      // The check above does not stop the function, so an absent answer must end the loop here
      // before got[0] is read.
      if (got.empty() || got[0] == Bytes{RSP_QUEUE_EMPTY}) return tags;
      EXPECT_EQ(got[0].size(), 3u);
      tags.push_back(got[0][1]);
    }
  }
};

TEST_F(QueueTest, FramesComeOutInArrivalOrderThenEmpty) {
  EXPECT_TRUE(drain().empty());
  queue(RSP_DIRECT_TEXT, 1);
  queue(RSP_CHANNEL_TEXT, 2);
  queue(RSP_DIRECT_TEXT_EX, 3);
  EXPECT_EQ(drain(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(node.mesh.getOfflineQueueLen(), 0);
}

TEST_F(QueueTest, FullQueueDropsItsOldestChannelFrameForANewFrame) {
  // Sixteen frames fill the queue and number 7 is its only channel frame. The seventeenth takes
  // its place in the count but goes to the end: 0 to 6, 8 to 15, then 100.
  for (int i = 0; i < 16; i++) queue(i == 7 ? RSP_CHANNEL_DATA : RSP_DIRECT_TEXT, i);
  queue(RSP_DIRECT_TEXT, 100);
  std::vector<int> expect;
  for (int i = 0; i < 16; i++) if (i != 7) expect.push_back(i);
  expect.push_back(100);
  EXPECT_EQ(drain(), expect);
}

// With no channel frame to give up, the queue keeps all sixteen direct texts, and the newcomer is
// lost whether it is a direct or a channel text.
TEST_F(QueueTest, FullQueueOfDirectTextsDropsNewFramesOfAnyKind) {
  for (int i = 0; i < 16; i++) queue(i % 2 ? RSP_DIRECT_TEXT : RSP_DIRECT_TEXT_EX, i);
  queue(RSP_DIRECT_TEXT, 100);
  queue(RSP_CHANNEL_TEXT_EX, 101);
  std::vector<int> expect;
  for (int i = 0; i < 16; i++) expect.push_back(i);
  EXPECT_EQ(drain(), expect);
}

// A node whose contacts are known peers (no radio traffic needed).
class AckTest : public ::testing::Test {
protected:
  CompanionNet net;
  Node& node = net.add(3);
  tarnwick_test::SeededRNG rng{77};
  // Both keys are drawn from rng, which must therefore be declared first; the fixed seed makes
  // them the same in each run.
  mesh::LocalIdentity x{&rng}, b{&rng};

  void addContact(const mesh::LocalIdentity& id, const char* name) {
    Bytes rec(CONTACT_FRAME_SIZE, 0);
    rec[0] = CMD_WRITE_CONTACT;
    memcpy(&rec[1], id.pub_key, 32);
    rec[33] = ADV_TYPE_CHAT;
    rec[35] = 0xFF;
    memcpy(&rec[100], name, strlen(name));
    node.send(rec);
    net.step();
    ASSERT_EQ(node.serial.take(), std::vector<Bytes>{Bytes{RSP_OK}});
  }
  // Sends a text and returns its RSP_SENDING.
  Bytes sendText(const uint8_t* to, const char* msg, uint8_t type = 0) {
    node.send(sendTextCmd(to, msg, 1700000100, type));
    net.step();
    std::vector<Bytes> got = node.serial.take();
    // A non-fatal check, since the fatal macros need a function returning void. An empty result
    // tells the caller that no single answer came.
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? Bytes() : got[0];
  }
  void SetUp() override {
    // The order matters: x goes in before b, so that dropping x shifts b in the table.
    addContact(x, "x");
    addContact(b, "b");
  }
  void TearDown() override {
    // Waiting until each pool is full again also shows that no test has leaked a packet.
    EXPECT_TRUE(net.runUntil(20000, [&] { return net.allPoolsWhole(); }));  // queued sends leave
  }
};

TEST_F(AckTest, DeliveryIsPushedOnceWithTheRoundTripTime) {
  Bytes sending = sendText(b.pub_key, "hi");
  ASSERT_EQ(sending.size(), 10u);
  EXPECT_EQ(sending[0], RSP_SENDING);
  EXPECT_EQ(sending[1], 1);  // no path known: flood
  uint32_t ack = getU32(sending, 2);
  // Zero stands for a text that awaits nothing, so a real acknowledgement value must differ from
  // it.
  ASSERT_NE(ack, 0u);

  net.run(250);
  Bytes ack_bytes = u32le(ack);
  ContactInfo* who = node.mesh.processAck(ack_bytes.data());
  ASSERT_NE(who, nullptr);
  EXPECT_TRUE(who->id.matches(b.pub_key));
  std::vector<Bytes> pushes = node.serial.take();
  ASSERT_EQ(pushes.size(), 1u);
  // 250 from net.run and 1 from the step inside sendText.
  EXPECT_EQ(pushes[0], cat({{PUSH_DELIVERED}, ack_bytes, u32le(251)}));

  // The first match used up the entry, so a repeated acknowledgement is not reported.
  node.mesh.processAck(ack_bytes.data());
  EXPECT_TRUE(node.serial.take().empty());
}

TEST_F(AckTest, RecipientIsFoundByKeyAfterEarlierContactsWereRemoved) {
  uint32_t ack = getU32(sendText(b.pub_key, "hi"), 2);
  node.send(cat({{CMD_DROP_CONTACT}, key(x.pub_key)}));  // b moves down one slot
  net.step();
  ASSERT_EQ(node.serial.take(), std::vector<Bytes>{Bytes{RSP_OK}});

  Bytes ack_bytes = u32le(ack);
  // An entry that remembered b's table position instead of its key would now credit the wrong
  // contact or none.
  ContactInfo* who = node.mesh.processAck(ack_bytes.data());
  ASSERT_NE(who, nullptr);
  EXPECT_TRUE(who->id.matches(b.pub_key));
  EXPECT_EQ(node.serial.take().size(), 1u);
}

TEST_F(AckTest, RemovedRecipientIsNotCreditedButTheAppIsTold) {
  uint32_t ack = getU32(sendText(b.pub_key, "hi"), 2);
  node.send(cat({{CMD_DROP_CONTACT}, key(b.pub_key)}));
  net.step();
  node.serial.take();
  Bytes ack_bytes = u32le(ack);
  // No contact can be returned any more, yet the entry still matches, so the delivery push goes
  // out.
  EXPECT_EQ(node.mesh.processAck(ack_bytes.data()), nullptr);
  std::vector<Bytes> pushes = node.serial.take();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0][0], PUSH_DELIVERED);
}

TEST_F(AckTest, NinthTextOverwritesTheOldestEntry) {
  std::vector<uint32_t> acks;
  // The table holds eight entries, so the text m8 reuses the one of m0. The acknowledgement of m0
  // is then unknown, while that of m8 still matches.
  for (int i = 0; i < 9; i++) {
    char msg[8];
    snprintf(msg, sizeof(msg), "m%d", i);
    acks.push_back(getU32(sendText(b.pub_key, msg), 2));
    net.run(400);  // room in the pool for the next send
  }
  node.serial.take();
  Bytes first = u32le(acks[0]);
  EXPECT_EQ(node.mesh.processAck(first.data()), nullptr);
  EXPECT_TRUE(node.serial.take().empty());
  Bytes last = u32le(acks[8]);
  EXPECT_NE(node.mesh.processAck(last.data()), nullptr);
  EXPECT_EQ(node.serial.take().size(), 1u);
}

TEST_F(AckTest, CommandTextAwaitsNoAcknowledgement) {
  Bytes sending = sendText(b.pub_key, "status", TEXT_KIND_COMMAND);
  ASSERT_EQ(sending.size(), 10u);
  EXPECT_EQ(getU32(sending, 2), 0u);
  Bytes zero = u32le(0);
  // Looking up the zero from the answer must not match anything, or a stray zero would be reported
  // as a delivery.
  EXPECT_EQ(node.mesh.processAck(zero.data()), nullptr);
  EXPECT_TRUE(node.serial.take().empty());
}

TEST_F(AckTest, TextTypeAndLengthErrors) {
  // The contact is known here, so the type is what fails. The dispatch table sends the same type
  // to an unknown key and gets ERR_NO_ENTRY, which shows that the contact is looked up first.
  EXPECT_EQ(sendText(b.pub_key, "x", 2), (Bytes{RSP_ERROR, ERR_UNSUPPORTED}));
  std::string too_long(161, 'a');
  EXPECT_EQ(sendText(b.pub_key, too_long.c_str()), (Bytes{RSP_ERROR, ERR_NO_RESOURCE}));
}

}  // namespace
}  // namespace companion_test

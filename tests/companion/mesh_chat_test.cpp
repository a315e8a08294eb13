// Companion nodes chatting over the in-memory medium: announcements and the
// pushes they give, a text through a repeater with delivery and a learned
// path, and the stored message frames in both forms.
//
// Line A - B - C (B repeats). Expected sequence in LineOfThree:
//   A, then B, then C announce by flood -> A and C hold each other, each app saw 0x80
//   A sends "hello" -> RSP_SENDING flood; C: 0x83, fetch gives frame 7 with path length 1
//   C's ack returns the path -> A: 0x81 (path learned), 0x82 (delivered, same ack)
//   A sends "again" -> RSP_SENDING direct; A: 0x82 again
#include <string.h>

#include <gtest/gtest.h>

#include "companion_fixture.h"

namespace companion_test {
namespace {

bool hasFrame(const std::vector<Bytes>& frames, uint8_t code) {
  for (const Bytes& f : frames) if (!f.empty() && f[0] == code) return true;
  return false;
}

const Bytes* findFrame(const std::vector<Bytes>& frames, uint8_t code) {
  for (const Bytes& f : frames) if (!f.empty() && f[0] == code) return &f;
  return nullptr;
}

// Sends one command and returns its answer (the first non-push frame).
Bytes command(CompanionNet& net, Node& n, const Bytes& cmd) {
  return net.answer(n, cmd);
}

void announce(CompanionNet& net, Node& n) {
  EXPECT_EQ(command(net, n, {CMD_ANNOUNCE_SELF, 1}), Bytes{RSP_OK});
  net.run(1500);  // on the air, repeated, heard
}

TEST(MeshChatTest, LineOfThreeDeliversThroughTheRepeaterAndLearnsThePath) {
  CompanionNet net;
  Node& a = net.add(21);
  Node& b = net.add(22);
  Node& c = net.add(23);
  net.medium.line(0, 3, 8.0f);
  ASSERT_EQ(command(net, b, cat({{CMD_WRITE_RADIO}, u32le(869618), u32le(62500), {8, 5, 1}})), Bytes{RSP_OK});

  announce(net, a);
  announce(net, b);
  announce(net, c);
  ContactInfo* c_at_a = a.mesh.lookupContactByPubKey(c.pubKey(), 32);
  ContactInfo* a_at_c = c.mesh.lookupContactByPubKey(a.pubKey(), 32);
  ASSERT_NE(c_at_a, nullptr);
  ASSERT_NE(a_at_c, nullptr);
  EXPECT_TRUE(hasFrame(a.serial.out, PUSH_ADVERT_HEARD));
  EXPECT_TRUE(hasFrame(c.serial.out, PUSH_ADVERT_HEARD));
  a.serial.take();
  c.serial.take();

  Bytes sending = command(net, a, sendTextCmd(c.pubKey(), "hello"));
  ASSERT_EQ(sending.size(), 10u);
  EXPECT_EQ(sending[1], 1);
  Bytes ack = Bytes(sending.begin() + 2, sending.begin() + 6);

  ASSERT_TRUE(net.runUntil(5000, [&] { return hasFrame(c.serial.out, PUSH_MAIL_WAITING); }));
  c.serial.take();
  Bytes msg = command(net, c, {CMD_FETCH_QUEUED});
  ASSERT_EQ(msg.size(), 13u + 5u);
  EXPECT_EQ(msg[0], RSP_DIRECT_TEXT);
  EXPECT_EQ(0, memcmp(&msg[1], a.pubKey(), 6));
  EXPECT_EQ(msg[7], 1);  // flood over one repeater
  EXPECT_EQ(msg[8], TEXT_KIND_PLAIN);
  EXPECT_EQ(getU32(msg, 9), 1700000100u);
  EXPECT_EQ(std::string(msg.begin() + 13, msg.end()), "hello");

  ASSERT_TRUE(net.runUntil(5000, [&] { return hasFrame(a.serial.out, PUSH_DELIVERED); }));
  const Bytes* delivered = findFrame(a.serial.out, PUSH_DELIVERED);
  EXPECT_EQ(Bytes(delivered->begin() + 1, delivered->begin() + 5), ack);
  const Bytes* learned = findFrame(a.serial.out, PUSH_PATH_LEARNED);
  ASSERT_NE(learned, nullptr);
  EXPECT_EQ(*learned, cat({{PUSH_PATH_LEARNED}, key(c.pubKey())}));
  EXPECT_NE(c_at_a->out_path_len, 0xFF);
  a.serial.take();

  Bytes second = command(net, a, sendTextCmd(c.pubKey(), "again", 1700000200));
  ASSERT_EQ(second.size(), 10u);
  EXPECT_EQ(second[1], 0);  // direct along the learned path
  ASSERT_TRUE(net.runUntil(5000, [&] { return hasFrame(a.serial.out, PUSH_DELIVERED); }));
  EXPECT_EQ(Bytes(findFrame(a.serial.out, PUSH_DELIVERED)->begin() + 1,
                  findFrame(a.serial.out, PUSH_DELIVERED)->begin() + 5),
            Bytes(second.begin() + 2, second.begin() + 6));

  // Delayed path retries still hold packets for a few seconds.
  EXPECT_TRUE(net.runUntil(20000, [&] { return net.allPoolsWhole(); }));
}

TEST(MeshChatTest, ExtendedFramesAfterQueryDeviceAndDirectArrivalPathLength) {
  CompanionNet net;
  Node& a = net.add(31);
  Node& b = net.add(32);
  net.medium.connect(0, 1, 8.0f);
  announce(net, a);
  announce(net, b);
  ASSERT_NE(b.mesh.lookupContactByPubKey(a.pubKey(), 32), nullptr);

  // Short form while the app declared nothing: 13 + "hi".
  command(net, a, sendTextCmd(b.pubKey(), "hi"));
  ASSERT_TRUE(net.runUntil(3000, [&] { return b.mesh.getOfflineQueueLen() == 1; }));
  Bytes short_form = command(net, b, {CMD_FETCH_QUEUED});
  ASSERT_EQ(short_form.size(), 15u);
  EXPECT_EQ(short_form[0], RSP_DIRECT_TEXT);
  EXPECT_EQ(short_form[7], 0);  // flood, no hops

  ASSERT_TRUE(net.runUntil(3000, [&] { return hasFrame(a.serial.out, PUSH_PATH_LEARNED); }));
  command(net, b, {CMD_QUERY_DEVICE, 3});
  command(net, a, sendTextCmd(b.pubKey(), "hi", 1700000300));
  ASSERT_TRUE(net.runUntil(3000, [&] { return b.mesh.getOfflineQueueLen() == 1; }));
  Bytes ext = command(net, b, {CMD_FETCH_QUEUED});
  ASSERT_EQ(ext.size(), 18u);
  EXPECT_EQ(ext[0], RSP_DIRECT_TEXT_EX);
  EXPECT_EQ(ext[1], 32);  // 8 dB x 4
  EXPECT_EQ(ext[10], 0xFF);  // came direct
  EXPECT_EQ(std::string(ext.begin() + 16, ext.end()), "hi");

  EXPECT_TRUE(net.runUntil(20000, [&] { return net.allPoolsWhole(); }));
}

TEST(MeshChatTest, ManualAddingTurnsAdvertsIntoCandidates) {
  CompanionNet net;
  Node& a = net.add(41);
  Node& b = net.add(42);
  net.medium.connect(0, 1, 8.0f);
  ASSERT_EQ(command(net, b, {CMD_WRITE_OPTIONS, 1}), Bytes{RSP_OK});
  b.serial.take();
  announce(net, a);
  EXPECT_EQ(b.mesh.lookupContactByPubKey(a.pubKey(), 32), nullptr);
  const Bytes* cand = findFrame(b.serial.out, PUSH_CONTACT_CANDIDATE);
  ASSERT_NE(cand, nullptr);
  EXPECT_EQ(cand->size(), 148u);
  EXPECT_EQ(0, memcmp(&(*cand)[1], a.pubKey(), 32));
  EXPECT_FALSE(b.mesh.isContactsSavePending());
  EXPECT_TRUE(net.runUntil(20000, [&] { return net.allPoolsWhole(); }));
}

TEST(MeshChatTest, ChannelTextAndDataReachTheOtherAppWithTheirSlot) {
  CompanionNet net;
  Node& a = net.add(51);
  Node& b = net.add(52);
  net.medium.connect(0, 1, 8.0f);

  ASSERT_EQ(command(net, a, cat({{CMD_POST_CHANNEL_TEXT, 0, 0}, u32le(1700000500), text("morning")})), Bytes{RSP_OK});
  ASSERT_TRUE(net.runUntil(3000, [&] { return b.mesh.getOfflineQueueLen() == 1; }));
  EXPECT_TRUE(hasFrame(b.serial.out, PUSH_MAIL_WAITING));
  Bytes msg = command(net, b, {CMD_FETCH_QUEUED});
  char name[9];
  mesh::Utils::toHex(name, a.pubKey(), 4);
  EXPECT_EQ(msg, cat({{RSP_CHANNEL_TEXT, 0, 0, 0}, u32le(1700000500), text(name), text(": morning")}));

  // The chat layer carries at most 165 data bytes; 166-167 pass the frame
  // check but are refused by the send, 168 fail the frame check.
  Bytes payload(165, 0x5C);
  ASSERT_EQ(command(net, a, cat({{CMD_POST_CHANNEL_DATA, 0, 0xFF, 0x34, 0x12}, payload})), Bytes{RSP_OK});
  ASSERT_TRUE(net.runUntil(3000, [&] { return b.mesh.getOfflineQueueLen() == 1; }));
  Bytes data = command(net, b, {CMD_FETCH_QUEUED});
  ASSERT_EQ(data.size(), 9u + 165u);
  EXPECT_EQ(Bytes(data.begin(), data.begin() + 9), (Bytes{RSP_CHANNEL_DATA, 32, 0, 0, 0, 0, 0x34, 0x12, 165}));
  payload.resize(167, 0x5C);
  EXPECT_EQ(command(net, a, cat({{CMD_POST_CHANNEL_DATA, 0, 0xFF, 0x34, 0x12}, payload})),
            (Bytes{RSP_ERROR, ERR_NO_RESOURCE}));
  payload.push_back(0x5C);
  EXPECT_EQ(command(net, a, cat({{CMD_POST_CHANNEL_DATA, 0, 0xFF, 0x34, 0x12}, payload})),
            (Bytes{RSP_ERROR, ERR_INVALID}));

  // Received data of 167 bytes fills a 176-byte stored frame; 168 are dropped.
  mesh::Packet pkt;
  pkt.header = ROUTE_FLOOD | (PKT_GROUP_DATA << PH_TYPE_SHIFT);
  pkt._snr = 0;
  ChannelDetails pub;
  ASSERT_TRUE(b.mesh.getChannel(0, pub));
  b.mesh.onChannelDataRecv(pub.channel, &pkt, 7, payload.data(), 167);
  b.mesh.onChannelDataRecv(pub.channel, &pkt, 7, payload.data(), 168);
  EXPECT_EQ(b.mesh.getOfflineQueueLen(), 1);
  EXPECT_EQ(command(net, b, {CMD_FETCH_QUEUED}).size(), 176u);
  EXPECT_TRUE(net.runUntil(20000, [&] { return net.allPoolsWhole(); }));
}

}  // namespace
}  // namespace companion_test

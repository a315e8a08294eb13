// Group channels: table and key rules, candidate search, text formatting and
// cutting, data length rules, delivery across two nodes.
#include <gtest/gtest.h>

#include <string>

#include "chat_net.h"

using namespace chat_test;

namespace {

// Tests group channels on node A, with a second node C as receiver in the last test. Channels
// enter the table through addChannel, which takes key text, or setChannel, which takes a finished
// record; both derive the hash byte that searchChannelsByHash matches on. Sending tests take A's
// frame from the transmission log and decrypt it, while the receiving rules are tested by passing
// plaintext straight to onGroupDataRecv. TearDown lets the net run on before checking that all
// packet pools are whole.
const char* kPublicPsk = "Qm7vTfL2xWk9RdZ4pHc3Bg==";
const char* kKey32 = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";  // bytes 1..32

class ChannelsTest : public ::testing::Test {
protected:
  // Declared first because A and C are references to nodes that it creates.
  ChatNet net;
  NetNode& A = net.add(301);
  NetNode& C = net.add(303);
  TestChat& mesh = A.mesh;

  void TearDown() override {
    // Tests may end with frames still queued; their packets return to the pool only after they
    // have been sent.
    net.run(2000);
    EXPECT_TRUE(net.allPoolsWhole());
  }

  // Opens the last group datagram A sent with the channel's key.
  int openLastGroupPacket(const mesh::GroupChannel& ch, uint8_t* out, uint8_t* route = nullptr) {
    // Gives the frame just queued time to reach the transmission log.
    net.run(50);
    const auto& log = net.medium.transmissions();
    // Searches from the end, so that a test which sends twice gets its latest frame.
    for (auto it = log.rbegin(); it != log.rend(); ++it) {
      mesh::Packet p;
      // Sender 0 is A, the first node added; frames from others and frames that do not parse are
      // skipped.
      if (it->from != 0 || !p.readFrom(it->bytes.data(), static_cast<uint8_t>(it->bytes.size()))) continue;
      if (p.getPayloadType() != PKT_GROUP_TEXT && p.getPayloadType() != PKT_GROUP_DATA) continue;
      if (route) *route = p.getRouteType();
      EXPECT_EQ(p.payload[0], ch.hash[0]);
      // Payload byte 0 is the channel hash in clear, and the MAC and ciphertext follow it. The
      // result is the plaintext length including cipher padding; 0 is returned when no group frame
      // was found.
      return mesh::Utils::MACThenDecrypt(ch.secret, out, &p.payload[1], p.payload_len - 1);
    }
    return 0;
  }
};

TEST_F(ChannelsTest, DefaultPublicChannel) {
  ChannelDetails* ch = mesh.addChannel("Public", kPublicPsk);
  ASSERT_EQ(ch, &mesh.channels[0]);
  EXPECT_EQ(mesh.num_channels, 1);
  EXPECT_STREQ(ch->name, "Public");
  const uint8_t key[16] = {0x42, 0x6e, 0xef, 0x4d, 0xf2, 0xf6, 0xc5, 0x69,
                           0x3d, 0x45, 0xd6, 0x78, 0xa4, 0x77, 0x37, 0x06};
  EXPECT_EQ(memcmp(ch->channel.secret, key, 16), 0);
  for (int i = 16; i < 32; i++) EXPECT_EQ(ch->channel.secret[i], 0);
  EXPECT_EQ(ch->channel.hash[0], 0xe1);  // over the 16 key bytes only
}

TEST_F(ChannelsTest, KeyLengthsAndTableLimits) {
  ChannelDetails* ch = mesh.addChannel("Long", kKey32);
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(ch->channel.secret[31], 32);
  EXPECT_EQ(ch->channel.hash[0], 0xae);

  EXPECT_EQ(mesh.addChannel("Bad", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYX"), nullptr);  // 24 bytes
  EXPECT_EQ(mesh.addChannel("Empty", ""), nullptr);
  EXPECT_EQ(mesh.addChannel("Junk", "!!!!"), nullptr);
  EXPECT_EQ(mesh.num_channels, 1);
  // Slot 1 is the next free one. A refused key must not leave bytes there, because a non-zero
  // second half would later make a 16-byte key count as 32.
  for (int i = 0; i < 32; i++) EXPECT_EQ(mesh.channels[1].channel.secret[i], 0) << i;  // nothing left behind

  const std::string long_name(40, 'n');
  while (mesh.num_channels < MAX_GROUP_CHANNELS) ASSERT_NE(mesh.addChannel(long_name.c_str(), kPublicPsk), nullptr);
  // A 40-letter name is cut to 31, leaving room for the terminator. Slot 39 is the last of the 40.
  EXPECT_EQ(strlen(mesh.channels[39].name), 31u);
  EXPECT_EQ(mesh.addChannel("More", kPublicPsk), nullptr);
}

TEST_F(ChannelsTest, GetSetByIndexRecomputesHashByKeyLength) {
  ChannelDetails d;
  // Access by index covers the whole table, including slots beyond num_channels; only 40 and -1
  // are out of range.
  EXPECT_TRUE(mesh.getChannel(39, d));   // never written: empty
  EXPECT_EQ(d.name[0], 0);
  EXPECT_FALSE(mesh.getChannel(40, d));
  EXPECT_FALSE(mesh.getChannel(-1, d));
  EXPECT_FALSE(mesh.setChannel(40, d));
  EXPECT_FALSE(mesh.setChannel(-1, d));

  // A "32-byte" key whose last 16 bytes are zero counts as 16 bytes.
  ASSERT_TRUE(mesh.addChannel("Public", kPublicPsk));
  ChannelDetails copy = mesh.channels[0];
  // Cleared so that the value found in slot 5 must come from setChannel's own calculation.
  copy.channel.hash[0] = 0;
  ASSERT_TRUE(mesh.setChannel(5, copy));
  EXPECT_EQ(mesh.channels[5].channel.hash[0], 0xe1);
  EXPECT_EQ(mesh.num_channels, 1);  // setChannel does not count

  ChannelDetails empty;
  ASSERT_TRUE(mesh.setChannel(6, empty));
  EXPECT_EQ(mesh.channels[6].channel.hash[0], 0x37);  // hash of the all-zero 16-byte key

  // Slots 0 and 5 now hold the same key, and the lower index wins.
  EXPECT_EQ(mesh.findChannelIdx(copy.channel), 0);   // lowest index with the same 32 bytes
  mesh::GroupChannel other = copy.channel;
  other.secret[31] = 1;
  // The keys differ only in their last byte, so the comparison has to cover all 32 bytes and
  // ignore the equal hash.
  EXPECT_EQ(mesh.findChannelIdx(other), -1);
}

TEST_F(ChannelsTest, CandidateSearchCoversEverySlotInIndexOrder) {
  ASSERT_TRUE(mesh.addChannel("Public", kPublicPsk));
  ChannelDetails twin = mesh.channels[0];
  twin.channel.secret[20] = 9;  // another key; force the same hash byte
  // Written straight into the table because setChannel would recompute the hash and undo the
  // forced collision.
  mesh.channels[7] = twin;
  mesh.channels[7].channel.hash[0] = 0xe1;

  mesh::GroupChannel found[4];
  uint8_t hash = 0xe1;
  // Slot 7 is found although num_channels is 1: the search does not stop at the count.
  ASSERT_EQ(mesh.searchChannelsByHash(&hash, found, 4), 2);
  EXPECT_EQ(memcmp(found[0].secret, mesh.channels[0].channel.secret, 32), 0);
  EXPECT_EQ(found[1].secret[20], 9);

  // Slots zeroed at construction have hash byte 0 and take part as well.
  hash = 0;
  // 38 untouched slots match, but the caller's limit of 4 caps the result.
  EXPECT_EQ(mesh.searchChannelsByHash(&hash, found, 4), 4);
  EXPECT_EQ(mesh.searchChannelsByHash(&hash, found, 1), 1);
}

TEST_F(ChannelsTest, GroupTextFormatAndCut) {
  ChannelDetails* ch = mesh.addChannel("Public", kPublicPsk);
  ASSERT_NE(ch, nullptr);
  const std::string name(31, 'N');
  const std::string text(200, 't');
  ASSERT_TRUE(mesh.sendGroupMessage(0x11223344, ch->channel, name.c_str(), text.c_str(), (int)text.size()));
  uint8_t plain[200];
  uint8_t route = 0;
  // 4 timestamp bytes, 1 flag byte and 160 bytes of text make 165, which is padded to 11 cipher
  // blocks of 16, or 176.
  ASSERT_EQ(openLastGroupPacket(ch->channel, plain, &route), 176);  // 165 bytes, padded
  EXPECT_EQ(route, ROUTE_FLOOD);
  EXPECT_EQ(plain[0], 0x44);
  EXPECT_EQ(plain[4], 0);
  std::string body(reinterpret_cast<char*>(&plain[5]), 160);
  // The limit of 160 covers the sender's name too: 31 letters and the 2-character separator leave
  // 127 for the text.
  EXPECT_EQ(body, name + ": " + std::string(127, 't'));
  EXPECT_EQ(plain[165], 0);

  ASSERT_TRUE(mesh.sendGroupMessage(1, ch->channel, "Al", "hey", 3));
  ASSERT_GT(openLastGroupPacket(ch->channel, plain), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&plain[5]), 7), "Al: hey");
  // The text fills bytes 5 to 11, so byte 12 is the first padding byte; its zero ends the string.
  EXPECT_EQ(plain[12], 0);
}

TEST_F(ChannelsTest, GroupDataLengthRules) {
  ChannelDetails* ch = mesh.addChannel("Public", kPublicPsk);
  ASSERT_NE(ch, nullptr);
  uint8_t data[170];
  for (int i = 0; i < 170; i++) data[i] = static_cast<uint8_t>(i);
  // 165 data bytes are the most allowed: with 2 type bytes and 1 length byte they make 168, padded
  // to 176. Here 166 and a negative length are refused.
  EXPECT_FALSE(mesh.sendGroupData(ch->channel, nullptr, 0xFF, 7, data, 166));
  EXPECT_FALSE(mesh.sendGroupData(ch->channel, nullptr, 0xFF, 7, data, -1));
  ASSERT_TRUE(mesh.sendGroupData(ch->channel, nullptr, 0xFF, 0x1234, data, 165));
  uint8_t plain[200];
  uint8_t route = 0;
  ASSERT_EQ(openLastGroupPacket(ch->channel, plain, &route), 176);  // 168 bytes, padded
  EXPECT_EQ(route, ROUTE_FLOOD);
  // The type goes out low byte first, so 0x1234 becomes 0x34, 0x12, followed by the length.
  EXPECT_EQ(plain[0], 0x34);
  EXPECT_EQ(plain[1], 0x12);
  EXPECT_EQ(plain[2], 165);
  EXPECT_EQ(plain[3 + 164], 164);

  uint8_t path[1] = {0x55};
  // A path with length 1 sends the datagram direct, whereas a null path with 0xFF above floods it.
  ASSERT_TRUE(mesh.sendGroupData(ch->channel, path, 1, 1, data, 2));
  ASSERT_GT(openLastGroupPacket(ch->channel, plain, &route), 0);
  EXPECT_EQ(route, ROUTE_DIRECT);
}

TEST_F(ChannelsTest, ReceivedGroupPlaintextRules) {
  mesh::GroupChannel ch{};
  mesh::Packet pkt;
  pkt.header = (PKT_GROUP_TEXT << 2) | ROUTE_FLOOD;
  // Four timestamp bytes, low byte first, then a flag byte whose low 2 bits are the attempt and
  // whose upper bits are the kind: 0x03 is attempt 3 of kind 0, 0x04 is attempt 0 of kind 1. The
  // zeros after the text end it.
  uint8_t text[32] = {1, 0, 0, 0, 0x03, 'B', ':', ' ', 'x'};
  mesh.onGroupDataRecv(&pkt, PKT_GROUP_TEXT, ch, text, 9);   // attempt 3, kind 0: delivered
  ASSERT_EQ(mesh.num_channel_msgs, 1);
  EXPECT_STREQ(mesh.channel_msgs[0].text, "B: x");
  EXPECT_EQ(mesh.channel_msgs[0].timestamp, 1u);
  text[4] = 0x04;
  mesh.onGroupDataRecv(&pkt, PKT_GROUP_TEXT, ch, text, 9);   // kind 1: dropped
  text[4] = 0;
  // Timestamp and flags alone need 5 bytes, so 4 cannot be a message.
  mesh.onGroupDataRecv(&pkt, PKT_GROUP_TEXT, ch, text, 4);   // too short
  EXPECT_EQ(mesh.num_channel_msgs, 1);

  uint8_t data[32] = {0x02, 0x01, 10};
  for (int i = 3; i < 32; i++) data[i] = static_cast<uint8_t>(i);
  // 12 bytes less the 3-byte header leave 9, one short of the declared 10, so the datagram is
  // dropped whole. With 13 it just fits.
  mesh.onGroupDataRecv(&pkt, PKT_GROUP_DATA, ch, data, 12);  // declares 10, holds 9
  mesh.onGroupDataRecv(&pkt, PKT_GROUP_DATA, ch, data, 2);
  EXPECT_EQ(mesh.num_channel_data, 0);
  mesh.onGroupDataRecv(&pkt, PKT_GROUP_DATA, ch, data, 13);
  mesh.onGroupDataRecv(&pkt, PKT_GROUP_DATA, ch, data, 16);  // cipher padding ignored
  ASSERT_EQ(mesh.num_channel_data, 2);
  EXPECT_EQ(mesh.channel_data[0].type, 0x0102);
  EXPECT_EQ(mesh.channel_data[0].len, 10u);
  // The declared length counts, not the received one: 16 bytes leave 13 after the header, yet 10
  // are delivered.
  EXPECT_EQ(mesh.channel_data[1].len, 10u);
  EXPECT_EQ(mesh.channel_data[0].data[0], 3);
}

TEST_F(ChannelsTest, ChannelTextTravelsBetweenNodes) {
  net.medium.connect(0, 1, 10.0f);
  ChannelDetails* a = A.mesh.addChannel("Public", kPublicPsk);
  ASSERT_NE(C.mesh.addChannel("Public", kPublicPsk), nullptr);
  ASSERT_TRUE(A.mesh.sendGroupMessage(123, a->channel, "Alice", "hi all", 6));
  ASSERT_TRUE(net.runUntil(2000, [&] { return C.mesh.num_channel_msgs == 1; }));
  EXPECT_STREQ(C.mesh.channel_msgs[0].text, "Alice: hi all");
  EXPECT_EQ(C.mesh.channel_msgs[0].timestamp, 123u);
  uint8_t d[3] = {7, 8, 9};
  ASSERT_TRUE(A.mesh.sendGroupData(a->channel, nullptr, 0xFF, 5, d, 3));
  ASSERT_TRUE(net.runUntil(2000, [&] { return C.mesh.num_channel_data == 1; }));
  EXPECT_EQ(C.mesh.channel_data[0].type, 5);
  EXPECT_EQ(C.mesh.channel_data[0].len, 3u);
}

}  // namespace

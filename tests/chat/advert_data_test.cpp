// App-data block of adverts: exact encodings, name cutting and decoding.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "helpers/AdvertDataHelpers.h"

namespace {

// Encodes into a buffer with 8 spare bytes, prefilled with 0xEE, so a write beyond the returned
// length shows up even when it passes the size limit.
std::vector<uint8_t> encode(const AdvertDataBuilder& b) {
  uint8_t buf[MAX_ADVERT_DATA_SIZE + 8];
  memset(buf, 0xEE, sizeof(buf));
  uint8_t n = b.encodeTo(buf);
  EXPECT_LE(n, MAX_ADVERT_DATA_SIZE);
  for (size_t i = n; i < sizeof(buf); i++) EXPECT_EQ(buf[i], 0xEE) << "wrote past length at " << i;
  return std::vector<uint8_t>(buf, buf + n);
}

TEST(AdvertDataBuilderTest, ChatNodeWithoutPosition) {
  auto bytes = encode(AdvertDataBuilder(ADV_TYPE_CHAT, "Alice"));
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x81, 'A', 'l', 'i', 'c', 'e'}));
}

// The first byte 0x91 joins the name flag 0x80, the position flag 0x10 and type 1. Latitude, then
// longitude, follow as little-endian 32-bit millionths of a degree.
TEST(AdvertDataBuilderTest, ChatNodeWithPosition) {
  auto bytes = encode(AdvertDataBuilder(ADV_TYPE_CHAT, "Bob", 37.5, -122.25));
  // 37,500,000 = 0x023C3460; -122,250,000 = 0xF8B69CF0.
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x91, 0x60, 0x34, 0x3C, 0x02, 0xF0, 0x9C, 0xB6, 0xF8, 'B', 'o', 'b'}));
}

TEST(AdvertDataBuilderTest, PositionTruncatesTowardZero) {
  // Scaled by a million these are 0.9 and -0.9; rounding would give 1 and -1, so all eight
  // position bytes must be zero.
  for (double v : {0.0000009, -0.0000009}) {
    auto bytes = encode(AdvertDataBuilder(ADV_TYPE_CHAT, "n", v, v));
    ASSERT_EQ(bytes.size(), 10u);
    for (int i = 1; i < 9; i++) EXPECT_EQ(bytes[i], 0) << v;
  }
  // -1234567.8 must become -1234567, where rounding or flooring would give -1234568.
  AdvertDataParser p(encode(AdvertDataBuilder(ADV_TYPE_CHAT, "n", -1.2345678, 2.0000019)).data(), 10);
  EXPECT_EQ(p.getIntLat(), -1234567);
  EXPECT_EQ(p.getIntLon(), 2000001);
}

// Both blocks total 32 bytes: the flags byte leaves 31 for the name, and the 8 position bytes
// reduce that to 23.
TEST(AdvertDataBuilderTest, NameCutToRoomLeft) {
  std::string forty(40, 'x');
  EXPECT_EQ(encode(AdvertDataBuilder(ADV_TYPE_CHAT, forty.c_str())).size(), 1u + 31u);
  EXPECT_EQ(encode(AdvertDataBuilder(ADV_TYPE_CHAT, forty.c_str(), 1.0, 2.0)).size(), 9u + 23u);

  // Bytes 31 and 32 of the name form one character: cut before it.
  std::string name(30, 'a');
  // A two-byte UTF-8 character; only its first byte would fit in 31, so the whole character goes
  // and 30 bytes remain.
  name += "\xC3\xA9";
  auto bytes = encode(AdvertDataBuilder(ADV_TYPE_CHAT, name.c_str()));
  EXPECT_EQ(bytes.size(), 1u + 30u);
  EXPECT_EQ(bytes[0], 0x81);
}

// 0xFF never occurs in UTF-8. In all three cases the name flag must be clear as well, leaving 0x01
// alone.
TEST(AdvertDataBuilderTest, UnusableNameIsLeftOut) {
  EXPECT_EQ(encode(AdvertDataBuilder(ADV_TYPE_CHAT, "\xFFname")), (std::vector<uint8_t>{0x01}));
  EXPECT_EQ(encode(AdvertDataBuilder(ADV_TYPE_CHAT, "")), (std::vector<uint8_t>{0x01}));
  EXPECT_EQ(encode(AdvertDataBuilder(ADV_TYPE_CHAT, nullptr)), (std::vector<uint8_t>{0x01}));
}

TEST(AdvertDataParserTest, RoundTrip) {
  // Both coordinates are exact in binary, so the scaled integers carry no rounding doubt; the name
  // ends in a three-byte character.
  auto bytes = encode(AdvertDataBuilder(ADV_TYPE_ROOM, "Room\xE2\x82\xAC", -33.5, 151.25));
  AdvertDataParser p(bytes.data(), static_cast<uint8_t>(bytes.size()));
  ASSERT_TRUE(p.isValid());
  EXPECT_EQ(p.getType(), ADV_TYPE_ROOM);
  EXPECT_TRUE(p.hasLatLon());
  EXPECT_EQ(p.getIntLat(), -33500000);
  EXPECT_EQ(p.getIntLon(), 151250000);
  EXPECT_TRUE(p.hasName());
  EXPECT_STREQ(p.getName(), "Room\xE2\x82\xAC");
  EXPECT_EQ(p.getFeat1(), 0);
  EXPECT_EQ(p.getFeat2(), 0);
}

struct ParseCase {
  const char* label;
  std::vector<uint8_t> block;
  bool valid;
  const char* name;
  uint16_t feat1, feat2;
};

// Optional fields come in a fixed order: 8 position bytes (0x10), then 2 little-endian bytes each
// for feature 1 (0x20) and feature 2 (0x40), then the name. 0xE1 is thus name, both features and
// type 1. A flagged field cut short makes the block invalid.
TEST(AdvertDataParserTest, LengthRules) {
  const ParseCase cases[] = {
    {"position flag, 5 bytes", {0x91, 1, 2, 3, 4}, false, "", 0, 0},
    {"position flag, exactly 9 bytes, name flag", {0x91, 1, 2, 3, 4, 5, 6, 7, 8}, true, "", 0, 0},
    {"feature 1 cut short", {0x21, 0x34}, false, "", 0, 0},
    {"feature 1 and 2", {0xE1, 0x34, 0x12, 0x78, 0x56, 'n'}, true, "n", 0x1234, 0x5678},
    {"feature 2 alone", {0xC2, 0x01, 0x00, 'a', 'b'}, true, "ab", 0, 1},
    {"no name flag", {0x01, 'x', 'y'}, true, "", 0, 0},
    {"empty block", {}, false, "", 0, 0},
  };
  for (const auto& c : cases) {
    AdvertDataParser p(c.block.data(), static_cast<uint8_t>(c.block.size()));
    EXPECT_EQ(p.isValid(), c.valid) << c.label;
    // For an invalid block only the verdict is checked, so the other columns are fillers there.
    if (!c.valid) continue;
    EXPECT_STREQ(p.getName(), c.name) << c.label;
    // hasName follows the name bytes, not the flag: the 9-byte case sets the flag but has no name.
    EXPECT_EQ(p.hasName(), c.name[0] != 0) << c.label;
    EXPECT_EQ(p.getFeat1(), c.feat1) << c.label;
    EXPECT_EQ(p.getFeat2(), c.feat2) << c.label;
  }
}

// The parser applies the 31-byte name limit itself: this 41-byte block is longer than the builder
// may produce, yet it stays valid.
TEST(AdvertDataParserTest, OverlongNameIsCutTo31Bytes) {
  std::vector<uint8_t> block(1 + 40, 'z');
  block[0] = 0x81;
  AdvertDataParser p(block.data(), static_cast<uint8_t>(block.size()));
  ASSERT_TRUE(p.isValid());
  EXPECT_EQ(strlen(p.getName()), 31u);
}

}  // namespace

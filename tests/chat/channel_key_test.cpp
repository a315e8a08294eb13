// Channel keys: Base64 entry, the 16/32-byte length rule and the hash byte.
#include <gtest/gtest.h>

#include <string.h>

#include "helpers/ChannelDetails.h"

namespace {

// Checks the channel_key helpers on their own, without a mesh or radio. decodeBase64 turns key
// text into bytes and reports the decoded length, keyLength tells a 16-byte key from a 32-byte
// one, and updateHash uses that length to derive the channel's hash byte, so a wrong length shows
// up as a wrong hash.
const uint8_t kPublicKey[16] = {0x42, 0x6e, 0xef, 0x4d, 0xf2, 0xf6, 0xc5, 0x69,
                                0x3d, 0x45, 0xd6, 0x78, 0xa4, 0x77, 0x37, 0x06};

TEST(ChannelKeyTest, DecodesDefaultPublicKey) {
  uint8_t out[32] = {};
  EXPECT_EQ(channel_key::decodeBase64("Qm7vTfL2xWk9RdZ4pHc3Bg==", out, sizeof(out)), 16u);
  EXPECT_EQ(memcmp(out, kPublicKey, 16), 0);
}

TEST(ChannelKeyTest, DecodedLengthFollowsAlphabetRun) {
  // Each character carries 6 bits and only whole bytes count: 2 characters are 12 bits or 1 byte,
  // 3 are 18 bits or 2 bytes, and 5 are 30 bits, still 3 bytes.
  struct { const char* text; size_t len; } cases[] = {
    {"", 0}, {"Q", 0}, {"Qm", 1}, {"Qm7", 2}, {"Qm7v", 3}, {"Qm7vT", 3},
    {"Qm7vTfL2xWk9RdZ4pHc3Bg==", 16},
    {"Qm7vTfL2xWk9RdZ4pHc3Bg", 16},                       // padding is optional
    {"Qm7v Tf", 3},                                       // stops at the first non-alphabet char
    {"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=", 32},
    {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYX", 24},
  };
  for (const auto& c : cases) {
    uint8_t out[64];
    EXPECT_EQ(channel_key::decodeBase64(c.text, out, sizeof(out)), c.len) << c.text;
  }
  EXPECT_EQ(channel_key::decodeBase64(nullptr, nullptr, 0), 0u);
}

TEST(ChannelKeyTest, NeverWritesBeyondCapacity) {
  uint8_t out[20];
  memset(out, 0xEE, sizeof(out));
  // The return value is the full decoded length, 32, although only 16 bytes fit. A caller can thus
  // notice a key that is too long; the 0xEE bytes show where writing stopped.
  EXPECT_EQ(channel_key::decodeBase64("AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=", out, 16), 32u);
  for (int i = 0; i < 16; i++) EXPECT_EQ(out[i], i + 1);
  for (int i = 16; i < 20; i++) EXPECT_EQ(out[i], 0xEE);
}

TEST(ChannelKeyTest, HashCoversTheKeysRealLength) {
  mesh::GroupChannel ch{};
  memcpy(ch.secret, kPublicKey, 16);
  // There is no separate length field: a second half of zeros marks the key as 16 bytes long.
  EXPECT_EQ(channel_key::keyLength(ch.secret), 16u);
  channel_key::updateHash(ch);
  EXPECT_EQ(ch.hash[0], 0xe1);  // SHA-256 over the 16 bytes only, not 0xef (over 32)

  for (int i = 0; i < 32; i++) ch.secret[i] = static_cast<uint8_t>(i + 1);
  EXPECT_EQ(channel_key::keyLength(ch.secret), 32u);
  channel_key::updateHash(ch);
  EXPECT_EQ(ch.hash[0], 0xae);

  mesh::GroupChannel empty{};
  channel_key::updateHash(empty);
  EXPECT_EQ(empty.hash[0], 0x37);  // the all-zero 16-byte key
}

}  // namespace

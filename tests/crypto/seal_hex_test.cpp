// Sealing and opening of private payloads, hex text, and RNG::nextInt.
#include <gtest/gtest.h>

#include "Utils.h"
#include "test_util.h"

using namespace crypto_test;
using mesh::Utils;

namespace {

// Checks the sealed payload form, a 2-byte MAC followed by AES ciphertext, together with the hex
// conversions and RNG::nextInt. The fixture fills two different 32-byte secrets before each
// sealing test: secret is the right key and other a wrong one. Typically a test seals with
// encryptThenMAC, alters the bytes, the length or the key, and passes the result to
// MACThenDecrypt, which returns the number of plaintext bytes or 0 for a refusal. Several buffers
// are prefilled with a marker such as 0xEE, so that a write past the returned length shows.
struct SealTest : ::testing::Test {
  uint8_t secret[32], other[32];
  void SetUp() override {
    for (int i = 0; i < 32; i++) {
      secret[i] = (uint8_t)(0x30 + i);
      other[i] = (uint8_t)(0x90 - i);
    }
  }
};

TEST_F(SealTest, SealedLengths) {
  // The sealed length is 2 plus the input rounded up to whole 16-byte blocks: 17 gives 2 + 32 =
  // 34, and 168 gives 2 + 176 = 178. Empty input leaves the MAC alone.
  const struct {
    int in, out;
  } cases[] = {{0, 2}, {1, 18}, {15, 18}, {16, 18}, {17, 34}, {32, 34}, {160, 162}, {168, 178}};
  uint8_t src[184] = {0}, dest[200];
  for (const auto& c : cases) {
    memset(dest, 0xEE, sizeof(dest));
    EXPECT_EQ(c.out, Utils::encryptThenMAC(secret, dest, src, c.in)) << c.in;
    EXPECT_EQ(0xEE, dest[c.out]) << "wrote past the sealed form for " << c.in;
  }
}

TEST_F(SealTest, OpenGivesPaddedPlaintext) {
  for (int len : {1, 15, 16, 17, 100, 168}) {
    SCOPED_TRACE(len);
    uint8_t plain[184], sealed[200], out[200];
    for (int i = 0; i < len; i++) plain[i] = (uint8_t)(i + 1);
    int n = Utils::encryptThenMAC(secret, sealed, plain, len);
    memset(out, 0xEE, sizeof(out));
    // The sealed form does not record the original length, so opening returns the padded one. For
    // len 17, n is 34 and m is 32, with bytes 17 to 31 zero.
    int m = Utils::MACThenDecrypt(secret, out, sealed, n);
    ASSERT_EQ(n - 2, m);
    EXPECT_EQ(0, m % 16);
    EXPECT_EQ(0, memcmp(out, plain, len));
    for (int i = len; i < m; i++) EXPECT_EQ(0, out[i]);
    EXPECT_EQ(0xEE, out[m]);
  }
}

TEST_F(SealTest, EmptySealIsRefusedOnOpen) {
  uint8_t sealed[2], out[16];
  // With no ciphertext, a valid MAC still opens to 0, the same result as a refusal. Lengths 1 and
  // 0 are too short to hold a MAC.
  ASSERT_EQ(2, Utils::encryptThenMAC(secret, sealed, nullptr, 0));
  EXPECT_EQ(0, Utils::MACThenDecrypt(secret, out, sealed, 2));
  EXPECT_EQ(0, Utils::MACThenDecrypt(secret, out, sealed, 1));
  EXPECT_EQ(0, Utils::MACThenDecrypt(secret, out, sealed, 0));
}

TEST_F(SealTest, WrongKeyOrFlippedBitIsRefused) {
  uint8_t plain[40], sealed[64], out[64];
  for (int i = 0; i < 40; i++) plain[i] = (uint8_t)i;
  // 40 bytes pad to 48, so n is 50.
  int n = Utils::encryptThenMAC(secret, sealed, plain, 40);
  EXPECT_EQ(0, Utils::MACThenDecrypt(other, out, sealed, n));

  // Every MAC bit: always refused.
  for (int bit = 0; bit < 16; bit++) {
    uint8_t bad[64];
    memcpy(bad, sealed, n);
    bad[bit / 8] ^= (uint8_t)(1 << (bit % 8));
    EXPECT_EQ(0, Utils::MACThenDecrypt(secret, out, bad, n)) << bit;
  }
  // Ciphertext bits: refused barring the 1-in-65536 chance; these fixed
  // inputs are known not to hit it.
  int passed = 0;
  // A step of 7 shares no factor with 8, so the 55 flips reach every bit position within a byte
  // while sampling the 384 ciphertext bits.
  for (int bit = 16; bit < n * 8; bit += 7) {
    uint8_t bad[64];
    memcpy(bad, sealed, n);
    bad[bit / 8] ^= (uint8_t)(1 << (bit % 8));
    passed += Utils::MACThenDecrypt(secret, out, bad, n) != 0;
  }
  EXPECT_EQ(0, passed);
}

TEST_F(SealTest, WrongKeysPassRoughlyOnceIn65536) {
  // Statistical sanity of the 2-byte MAC: over many random keys only a
  // handful may pass. 100000 tries expect ~1.5; more than 12 means the MAC
  // is not keyed properly.
  uint8_t plain[16] = {1, 2, 3}, sealed[18], out[16];
  int n = Utils::encryptThenMAC(secret, sealed, plain, 16);
  // The fixed seed gives the same keys, and so the same count, on every run.
  XorshiftRNG rng(99);
  int passed = 0;
  uint8_t key[32];
  for (int i = 0; i < 100000; i++) {
    rng.random(key, 32);
    passed += Utils::MACThenDecrypt(key, out, sealed, n) != 0;
  }
  EXPECT_LE(passed, 12);
}

TEST_F(SealTest, TrailingPartialBlockIsDroppedWithinBounds) {
  // A peer may send a length that is not 2 + 16n. The MAC covers all
  // bytes given; only whole blocks are decrypted and nothing beyond
  // src_len - 2 bytes is written.
  uint8_t plain[32], sealed[40];
  for (int i = 0; i < 32; i++) plain[i] = (uint8_t)(0xA0 + i);
  Utils::encrypt(secret, sealed + 2, plain, 32);
  for (int extra : {1, 5, 15}) {
    SCOPED_TRACE(extra);
    int ct_len = 16 + extra;
    uint8_t mac[2];
    // encryptThenMAC makes whole blocks, so the MAC over the cut ciphertext is computed here by
    // hand. Without a matching MAC the open would be refused before the length rule was tested.
    Utils::hmacSha256(mac, 2, secret, 32, sealed + 2, ct_len);
    sealed[0] = mac[0];
    sealed[1] = mac[1];
    // Exactly-sized heap copies let ASan catch any read or write past them.
    std::vector<uint8_t> in(sealed, sealed + 2 + ct_len);
    std::vector<uint8_t> out(ct_len);
    int m = Utils::MACThenDecrypt(secret, out.data(), in.data(), (int)in.size());
    EXPECT_EQ(16, m);
    EXPECT_EQ(0, memcmp(out.data(), plain, 16));
  }
  std::vector<uint8_t> tiny(7), out7(7);
  EXPECT_EQ(0, Utils::decrypt(secret, out7.data(), tiny.data(), 7));
}

TEST_F(SealTest, InPlaceEncryptAndDecrypt) {
  uint8_t buf[48], plain[48];
  for (int i = 0; i < 48; i++) plain[i] = buf[i] = (uint8_t)(3 * i);
  ASSERT_EQ(48, Utils::encrypt(secret, buf, buf, 48));
  uint8_t copy[48];
  // Encrypting into a separate buffer gives the reference. A round trip alone would not show that
  // in-place ciphertext equals the normal one.
  ASSERT_EQ(48, Utils::encrypt(secret, copy, plain, 48));
  EXPECT_EQ(0, memcmp(buf, copy, 48));
  ASSERT_EQ(48, Utils::decrypt(secret, buf, buf, 48));
  EXPECT_EQ(0, memcmp(buf, plain, 48));
}

TEST(Hex, ToHexAndFromHex) {
  const uint8_t b[] = {0x01, 0xAB};
  char text[5];
  // Filling with 'x' proves that toHex writes the terminator itself, even for zero bytes. Two
  // bytes need four digits plus that terminator.
  memset(text, 'x', sizeof(text));
  Utils::toHex(text, b, 2);
  EXPECT_STREQ("01AB", text);
  Utils::toHex(text, b, 0);
  EXPECT_STREQ("", text);

  uint8_t out[2] = {0x77, 0x77};
  EXPECT_TRUE(Utils::fromHex(out, 2, "01ab"));
  EXPECT_EQ(0, memcmp(out, b, 2));
  EXPECT_TRUE(Utils::fromHex(out, 2, "01AB"));
  EXPECT_EQ(0, memcmp(out, b, 2));

  // The text must have exactly two digits per output byte, and a wrong length must leave the
  // destination untouched.
  const char* wrong_length[] = {"01a", "01abc", "", "01ab01ab"};
  for (const char* s : wrong_length) {
    uint8_t keep[2] = {0x55, 0x66};
    EXPECT_FALSE(Utils::fromHex(keep, 2, s)) << s;
    EXPECT_EQ(0x55, keep[0]);
    EXPECT_EQ(0x66, keep[1]);
  }
  EXPECT_FALSE(Utils::fromHex(out, 2, nullptr));

  // Non-hex characters count as 0.
  EXPECT_TRUE(Utils::fromHex(out, 2, "g1Z-"));
  EXPECT_EQ(0x01, out[0]);
  EXPECT_EQ(0x00, out[1]);
}

TEST(Hex, PrintHexWritesDigitsOnly) {
  uint8_t b[70];
  for (int i = 0; i < 70; i++) b[i] = (uint8_t)(i * 37);
  MemStream s;
  Utils::printHex(s, b, sizeof(b));
  EXPECT_EQ(std::string(s.output.begin(), s.output.end()), toHex(b, sizeof(b)));
  MemStream empty;
  Utils::printHex(empty, b, 0);
  EXPECT_TRUE(empty.output.empty());
}

TEST(RNG, NextIntStaysInRangeAndReadsLittleEndian) {
  XorshiftRNG rng(5);
  bool seen[5] = {};
  for (int i = 0; i < 2000; i++) {
    // The upper bound is exclusive: (0, 5) gives 0 to 4 and (1, 4) gives 1 to 3.
    uint32_t v = rng.nextInt(0, 5);
    ASSERT_LT(v, 5u);
    seen[v] = true;
    uint32_t w = rng.nextInt(1, 4);
    ASSERT_GE(w, 1u);
    ASSERT_LE(w, 3u);
  }
  for (bool s : seen) EXPECT_TRUE(s);

  ScriptedRNG fixed({0x07, 0x01, 0x00, 0x00});  // 263 little-endian
  // The four bytes read as 0x00000107 = 263; the range is 1000 wide, so the result is 10 + 263 =
  // 273.
  EXPECT_EQ(10u + 263u % 1000u, fixed.nextInt(10, 1010));
  ScriptedRNG any({1, 2, 3, 4});
  EXPECT_EQ(9u, any.nextInt(9, 9));  // empty range: no division by zero
}

}  // namespace

// Identity records: hashes, key formats, key agreement and import checks.
#include <gtest/gtest.h>

#include "Identity.h"
#include "test_util.h"

using namespace crypto_test;

namespace {

mesh::LocalIdentity makeId(uint32_t seed) {
  XorshiftRNG rng(seed);
  return mesh::LocalIdentity(&rng);
}

TEST(Identity, DefaultsAreZeroAndHashesArePrefixes) {
  mesh::LocalIdentity zero;
  EXPECT_EQ(toHex(zero.pub_key, 32), std::string(64, '0'));
  EXPECT_EQ(toHex(zero.prv_key, 64), std::string(128, '0'));

  auto id = makeId(7);
  mesh::Identity pub(id.pub_key);
  EXPECT_TRUE(pub.matches(id));
  EXPECT_TRUE(pub.matches(id.pub_key));

  uint8_t h[4] = {0, 0, 0, 0xAA};
  EXPECT_EQ(1, pub.copyHashTo(h));
  EXPECT_EQ(h[0], id.pub_key[0]);
  EXPECT_EQ(3, pub.copyHashTo(h, 3));
  EXPECT_EQ(0, memcmp(h, id.pub_key, 3));
  EXPECT_EQ(0xAA, h[3]);
  EXPECT_TRUE(pub.isHashMatch(h));
  EXPECT_TRUE(pub.isHashMatch(h, 3));
  h[2] ^= 1;
  EXPECT_TRUE(pub.isHashMatch(h));  // one-byte form looks at byte 0 only
  EXPECT_FALSE(pub.isHashMatch(h, 3));

  mesh::Identity other(pub);
  other.pub_key[31] ^= 1;
  EXPECT_FALSE(other.matches(pub));
}

TEST(Identity, NewKeysAreClampedAndSignVerifiably) {
  for (uint32_t seed = 1; seed <= 8; seed++) {
    auto id = makeId(seed);
    EXPECT_EQ(0, id.prv_key[0] & 0x07);
    EXPECT_EQ(0x40, id.prv_key[31] & 0xC0);
    const uint8_t msg[] = "advert body";
    uint8_t sig[64];
    id.sign(sig, msg, sizeof(msg));
    EXPECT_TRUE(mesh::Identity(id.pub_key).verify(sig, msg, sizeof(msg)));
    EXPECT_FALSE(makeId(seed + 100).verify(sig, msg, sizeof(msg)));
  }
}

TEST(Identity, SharedSecretsAgreeAndDifferPerPeer) {
  auto a = makeId(11), b = makeId(12), c = makeId(13);
  uint8_t ab[32], ba[32], ac[32];
  a.calcSharedSecret(ab, b);
  b.calcSharedSecret(ba, a.pub_key);
  a.calcSharedSecret(ac, c);
  EXPECT_EQ(0, memcmp(ab, ba, 32));
  EXPECT_NE(0, memcmp(ab, ac, 32));
  EXPECT_NE(toHex(ab, 32), std::string(64, '0'));
}

TEST(Identity, BufferFormRoundTripAndLengthRules) {
  auto id = makeId(21);
  uint8_t buf[100];
  memset(buf, 0xCC, sizeof(buf));
  EXPECT_EQ(0u, id.writeTo(buf, 63));
  EXPECT_EQ(0xCC, buf[0]);
  EXPECT_EQ(64u, id.writeTo(buf, 95));
  EXPECT_EQ(0, memcmp(buf, id.prv_key, 64));
  EXPECT_EQ(0xCC, buf[64]);
  EXPECT_EQ(96u, id.writeTo(buf, sizeof(buf)));
  EXPECT_EQ(0, memcmp(buf + 64, id.pub_key, 32));

  // 64 bytes: the public key is derived again.
  mesh::LocalIdentity from64;
  from64.readFrom(buf, 64);
  uint8_t out[96];
  ASSERT_EQ(96u, from64.writeTo(out, 96));
  EXPECT_EQ(0, memcmp(out, buf, 96));

  // 96 bytes: taken as given, even when they do not belong together.
  buf[64] ^= 0xFF;
  mesh::LocalIdentity from96;
  from96.readFrom(buf, 96);
  EXPECT_EQ(0, memcmp(from96.pub_key, buf + 64, 32));

  // Any other length changes nothing.
  for (size_t len : {0u, 50u, 63u, 65u, 95u, 97u}) {
    mesh::LocalIdentity same = id;
    same.readFrom(buf, len);
    EXPECT_EQ(0, memcmp(&same, &id, sizeof(id))) << len;
  }
}

TEST(Identity, DerivedPublicKeyUsesScalarAsStored) {
  // An imported scalar with bit 255 set is not reduced by clamping; the
  // public key must still be a·B for the full 256-bit value, which is
  // (a mod L)·B. Check against a + L·k giving the same point.
  auto id = makeId(31);
  mesh::LocalIdentity high;
  memcpy(high.prv_key, id.prv_key, 64);
  // a' = a + 8L changes high bits but not a·B (L has order of B).
  static const uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
  unsigned carry = 0;
  for (int i = 0; i < 32; i++) {
    unsigned v = high.prv_key[i] + ((unsigned)L[i] << 3) + carry;  // + 8L
    high.prv_key[i] = (uint8_t)v;
    carry = v >> 8;
  }
  ASSERT_EQ(0u, carry);
  ASSERT_NE(0, high.prv_key[31] & 0x80);
  uint8_t buf[64];
  memcpy(buf, high.prv_key, 64);
  high.readFrom(buf, 64);
  EXPECT_EQ(0, memcmp(high.pub_key, id.pub_key, 32));
}

TEST(Identity, StreamFormIsPublicThenPrivate) {
  auto id = makeId(41);
  MemStream s;
  ASSERT_TRUE(id.writeTo(s));
  ASSERT_EQ(96u, s.output.size());
  EXPECT_EQ(0, memcmp(s.output.data(), id.pub_key, 32));
  EXPECT_EQ(0, memcmp(s.output.data() + 32, id.prv_key, 64));

  MemStream full;
  full.write_limit = 95;
  EXPECT_FALSE(id.writeTo(full));

  s.input = s.output;
  mesh::LocalIdentity back;
  ASSERT_TRUE(back.readFrom(s));
  EXPECT_EQ(0, memcmp(&back, &id, sizeof(id)));

  for (size_t len : {0u, 20u, 32u, 95u}) {
    MemStream shortfile;
    shortfile.input.assign(s.output.begin(), s.output.begin() + len);
    mesh::LocalIdentity keep = makeId(42);
    mesh::LocalIdentity before = keep;
    EXPECT_FALSE(keep.readFrom(shortfile)) << len;
    EXPECT_EQ(0, memcmp(&keep, &before, sizeof(keep))) << len;
  }
}

TEST(ValidatePrivateKey, AcceptsGoodKeysRefusesBadOnes) {
  int accepted = 0;
  for (uint32_t seed = 1; seed <= 40; seed++) {
    auto id = makeId(seed);
    bool ok = mesh::LocalIdentity::validatePrivateKey(id.prv_key);
    bool reserved = id.pub_key[0] == 0x00 || id.pub_key[0] == 0xFF;
    EXPECT_EQ(ok, !reserved) << seed;
    accepted += ok;
  }
  EXPECT_GT(accepted, 30);

  uint8_t zero[64] = {0};
  EXPECT_FALSE(mesh::LocalIdentity::validatePrivateKey(zero));

  // An unclamped scalar derives a public key that X25519 (which clamps)
  // does not agree with.
  auto id = makeId(3);
  ASSERT_TRUE(mesh::LocalIdentity::validatePrivateKey(id.prv_key));
  uint8_t unclamped[64];
  memcpy(unclamped, id.prv_key, 64);
  unclamped[0] |= 0x01;
  EXPECT_FALSE(mesh::LocalIdentity::validatePrivateKey(unclamped));
}

TEST(ValidatePrivateKey, RefusesReservedHashPrefixes) {
  // Search deterministic seeds for public keys starting 0x00 and 0xFF.
  bool seen00 = false, seenFF = false;
  for (uint32_t seed = 1; seed < 5000 && !(seen00 && seenFF); seed++) {
    auto id = makeId(seed);
    if (id.pub_key[0] != 0x00 && id.pub_key[0] != 0xFF) continue;
    (id.pub_key[0] == 0 ? seen00 : seenFF) = true;
    EXPECT_FALSE(mesh::LocalIdentity::validatePrivateKey(id.prv_key)) << seed;
  }
  EXPECT_TRUE(seen00);
  EXPECT_TRUE(seenFF);
}

}  // namespace

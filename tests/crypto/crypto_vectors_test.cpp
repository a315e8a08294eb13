// Published test vectors, run through the node's own entry points.
#include <gtest/gtest.h>

#include "Identity.h"
#include "Utils.h"
#include "test_util.h"

using namespace crypto_test;

namespace {

struct Rfc8032Case {
  const char* seed;
  const char* pub;
  const char* msg;
  const char* sig;
};

// RFC 8032, section 7.1, TEST 1-3.
const Rfc8032Case kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Rfc8032, KeyFromSeedAndSignatureFromExpandedKey) {
  for (const auto& c : kRfc8032) {
    SCOPED_TRACE(c.seed);
    ScriptedRNG rng(hex(c.seed));
    mesh::LocalIdentity id(&rng);
    EXPECT_EQ(toHex(id.pub_key, 32), mesh_upper(c.pub));

    // The stored key is the clamped SHA-512 of the seed.
    uint8_t expected_prv[64];
    auto seed = hex(c.seed);
    crypto_hash_sha512(expected_prv, seed.data(), seed.size());
    expected_prv[0] &= 0xF8;
    expected_prv[31] = (expected_prv[31] & 0x7F) | 0x40;
    EXPECT_EQ(0, memcmp(id.prv_key, expected_prv, 64));

    auto msg = hex(c.msg);
    uint8_t sig[64];
    id.sign(sig, msg.data(), (int)msg.size());
    EXPECT_EQ(toHex(sig, 64), mesh_upper(c.sig));
    EXPECT_TRUE(id.verify(sig, msg.data(), (int)msg.size()));

    // A key re-made from the 64 stored bytes alone signs identically.
    mesh::LocalIdentity reloaded;
    reloaded.readFrom(id.prv_key, 64);
    uint8_t sig2[64];
    reloaded.sign(sig2, msg.data(), (int)msg.size());
    EXPECT_EQ(0, memcmp(sig, sig2, 64));
  }
}

TEST(Rfc8032, VerifyRefusesAlteredInput) {
  const auto& c = kRfc8032[2];
  mesh::Identity id(hex(c.pub).data());
  auto msg = hex(c.msg);
  auto sig = hex(c.sig);
  ASSERT_TRUE(id.verify(sig.data(), msg.data(), (int)msg.size()));

  auto bad_msg = msg;
  bad_msg[1] ^= 0x01;
  EXPECT_FALSE(id.verify(sig.data(), bad_msg.data(), (int)bad_msg.size()));
  EXPECT_FALSE(id.verify(sig.data(), msg.data(), 1));
  for (size_t byte : {0u, 31u, 32u, 63u}) {
    auto bad_sig = sig;
    bad_sig[byte] ^= 0x10;
    EXPECT_FALSE(id.verify(bad_sig.data(), msg.data(), (int)msg.size())) << byte;
  }
  mesh::Identity other(hex(kRfc8032[0].pub).data());
  EXPECT_FALSE(other.verify(sig.data(), msg.data(), (int)msg.size()));
  EXPECT_FALSE(id.verify(sig.data(), msg.data(), -1));
}

// RFC 7748, section 6.1. The node keeps Ed25519 keys, so the peers' public
// keys enter as the Edwards encodings of the RFC's Montgomery u values
// (y = (u - 1) / (u + 1)); the private scalars go in as given.
TEST(Rfc7748, DiffieHellmanThroughEdwardsKeys) {
  auto alice_scalar = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto bob_scalar = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alice_ed = hex("8120f299c37ae1ca64a179f638a6c6fafde968f1c33705e28c413c7579d9884f");
  auto bob_ed = hex("ef4e197de29e38eae689f2f3c2954d14dd70cbcd5a14f8003a12def08174c67a");
  const std::string shared = mesh_upper("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

  mesh::LocalIdentity alice, bob;
  memcpy(alice.prv_key, alice_scalar.data(), 32);
  memcpy(bob.prv_key, bob_scalar.data(), 32);
  uint8_t s1[32], s2[32];
  alice.calcSharedSecret(s1, bob_ed.data());
  bob.calcSharedSecret(s2, mesh::Identity(alice_ed.data()));
  EXPECT_EQ(toHex(s1, 32), shared);
  EXPECT_EQ(toHex(s2, 32), shared);

  // The sign bit of x is not part of the Montgomery form.
  bob_ed[31] |= 0x80;
  alice.calcSharedSecret(s1, bob_ed.data());
  EXPECT_EQ(toHex(s1, 32), shared);
}

// RFC 7748, section 5.2: its u values are not points of the prime-order
// group, so no node key maps to them (their Edwards y is refused).
// Such a "public key" gets the all-zero secret instead of a value an attacker
// could steer; validatePrivateKey treats that secret as a refusal.
TEST(Rfc7748, KeysOffTheGroupGiveTheZeroSecret) {
  mesh::LocalIdentity me;
  auto scalar = hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
  memcpy(me.prv_key, scalar.data(), 32);
  uint8_t s[32];
  memset(s, 0x55, sizeof(s));
  me.calcSharedSecret(s, hex("62966d062ebdc2010683a00f23f9d8833d8ae87586dff5dc8baac4b7ffaade22").data());
  EXPECT_EQ(toHex(s, 32), std::string(64, '0'));
}

struct AesCase {
  const char* key;
  const char* plain;
  const char* cipher;
};

// FIPS-197 appendices B and C.1.
const AesCase kFips197[] = {
    {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32"},
    {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
};

TEST(Fips197, Aes128BlocksUseFirstSixteenSecretBytes) {
  for (const auto& c : kFips197) {
    SCOPED_TRACE(c.key);
    uint8_t secret[32];
    memset(secret, 0xEE, sizeof(secret));  // bytes 16-31 must not matter
    memcpy(secret, hex(c.key).data(), 16);
    auto plain = hex(c.plain);
    uint8_t two[32], back[32];
    memcpy(two, plain.data(), 16);
    memcpy(two + 16, plain.data(), 16);
    uint8_t out[32];
    ASSERT_EQ(32, mesh::Utils::encrypt(secret, out, two, 32));
    // Electronic codebook: equal blocks give equal ciphertext.
    EXPECT_EQ(toHex(out, 16), mesh_upper(c.cipher));
    EXPECT_EQ(toHex(out + 16, 16), mesh_upper(c.cipher));
    ASSERT_EQ(32, mesh::Utils::decrypt(secret, back, out, 32));
    EXPECT_EQ(0, memcmp(back, two, 32));
  }
}

struct HmacCase {
  std::vector<uint8_t> key;
  std::string data;
  const char* mac;
};

TEST(Rfc4231, HmacSha256) {
  const HmacCase cases[] = {
      {std::vector<uint8_t>(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::vector<uint8_t>(20, 0xaa), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::vector<uint8_t>(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mac);
    uint8_t mac[32];
    const auto* d = reinterpret_cast<const uint8_t*>(c.data.data());
    mesh::Utils::hmacSha256(mac, 32, c.key.data(), c.key.size(), d, (int)c.data.size());
    EXPECT_EQ(toHex(mac, 32), mesh_upper(c.mac));
    // Split input and truncated output give the same bytes.
    uint8_t mac2[4];
    mesh::Utils::hmacSha256(mac2, 4, c.key.data(), c.key.size(), d, 3, d + 3, (int)c.data.size() - 3);
    EXPECT_EQ(0, memcmp(mac, mac2, 4));
  }
}

// The sealed form's MAC is HMAC-SHA-256 keyed with the full 32-byte secret.
TEST(Rfc4231, SealedMacIsTruncatedHmacOverCiphertext) {
  uint8_t secret[32];
  for (int i = 0; i < 32; i++) secret[i] = (uint8_t)(i * 7 + 1);
  const uint8_t text[20] = "sealed payload text";
  uint8_t sealed[2 + 32];
  ASSERT_EQ(34, mesh::Utils::encryptThenMAC(secret, sealed, text, 20));
  uint8_t mac[32];
  mesh::Utils::hmacSha256(mac, 32, secret, 32, sealed + 2, 32);
  EXPECT_EQ(sealed[0], mac[0]);
  EXPECT_EQ(sealed[1], mac[1]);
}

TEST(Fips180, Sha256PrefixAndFragments) {
  uint8_t h[32];
  const uint8_t abc[] = {'a', 'b', 'c'};
  mesh::Utils::sha256(h, 32, abc, 3);
  EXPECT_EQ(toHex(h, 32), mesh_upper("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  uint8_t h8[8], hf[8];
  mesh::Utils::sha256(h8, 8, abc, 3);
  mesh::Utils::sha256(hf, 8, abc, 1, abc + 1, 2);
  EXPECT_EQ(0, memcmp(h8, h, 8));
  EXPECT_EQ(0, memcmp(hf, h, 8));
  mesh::Utils::sha256(h, 32, nullptr, 0);
  EXPECT_EQ(toHex(h, 32), mesh_upper("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

}  // namespace

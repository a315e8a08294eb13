#include "Identity.h"

#include <string.h>

#include <sodium.h>

#include <Stream.h>

namespace mesh {

namespace {

void ensureSodium() {
  static const int once = sodium_init();
  (void)once;
}

// The encoding of the neutral point, written when a scalar is 0 mod L
// (libsodium refuses to produce it).
void setNeutral(uint8_t* out) {
  memset(out, 0, PUB_KEY_SIZE);
  out[0] = 1;
}

// 32 little-endian bytes reduced mod L. a·B equals (a mod L)·B for every
// 256-bit a, so reducing first keeps the public key exact even for an
// imported scalar whose top bit is set.
void reduce32(uint8_t* out, const uint8_t* in) {
  uint8_t wide[crypto_core_ed25519_NONREDUCEDSCALARBYTES] = {0};
  memcpy(wide, in, 32);
  crypto_core_ed25519_scalar_reduce(out, wide);
  sodium_memzero(wide, sizeof(wide));
}

void scalarBase(uint8_t* point, const uint8_t* reduced_scalar) {
  if (crypto_scalarmult_ed25519_base_noclamp(point, reduced_scalar) != 0) setNeutral(point);
}

void derivePublic(uint8_t* pub, const uint8_t* prv) {
  ensureSodium();
  uint8_t a[32];
  reduce32(a, prv);
  scalarBase(pub, a);
  sodium_memzero(a, sizeof(a));
}

// X25519(prv[0..31], Montgomery form of an Ed25519 key). A key that is not a
// point of the prime-order group has no Montgomery form here; its secret is
// all zero bytes, the same degenerate value X25519 gives for low-order
// inputs, and validatePrivateKey treats it as a refusal.
void sharedSecret(uint8_t* secret, const uint8_t* prv, const uint8_t* other_pub) {
  ensureSodium();
  uint8_t u[crypto_scalarmult_curve25519_BYTES];
  if (crypto_sign_ed25519_pk_to_curve25519(u, other_pub) != 0 ||
      crypto_scalarmult_curve25519(secret, prv, u) != 0) {
    memset(secret, 0, SHARED_SECRET_SIZE);
  }
}

// Validation vector for validatePrivateKey: any consistent key pair works.
// It is not a secret and signs nothing.
const uint8_t TEST_PRV_KEY[PRV_KEY_SIZE] = {
    0xC8, 0x6A, 0x87, 0x68, 0xE1, 0x32, 0xB5, 0x2D, 0x15, 0xFA, 0x45, 0x47, 0x69, 0x35, 0xEB, 0x58,
    0xFC, 0xA9, 0x13, 0xFB, 0x85, 0xB6, 0x36, 0x38, 0xCE, 0x8F, 0x38, 0xA8, 0x61, 0x34, 0xA6, 0x7B,
    0x61, 0x5B, 0x84, 0xD2, 0x6F, 0xDC, 0xB4, 0x0F, 0xDC, 0x2D, 0x2C, 0x89, 0x6B, 0x25, 0x11, 0xF2,
    0x1A, 0xC1, 0xAB, 0x8D, 0xE5, 0x66, 0x4D, 0x82, 0xB3, 0xC4, 0x4D, 0xEF, 0x92, 0xB0, 0xA6, 0xB3};
const uint8_t TEST_PUB_KEY[PUB_KEY_SIZE] = {
    0x0D, 0x34, 0xDC, 0xED, 0x36, 0x08, 0xA1, 0x42, 0x03, 0x80, 0xF0, 0x07, 0x03, 0xAD, 0x0A, 0xDD,
    0xD5, 0xC2, 0x6D, 0xAB, 0x2B, 0x95, 0x02, 0x04, 0xB5, 0x29, 0x70, 0x7E, 0xCD, 0x82, 0x39, 0xB6};

}  // namespace

// ---- Identity ----

Identity::Identity() { memset(pub_key, 0, sizeof(pub_key)); }

Identity::Identity(const uint8_t* key) { memcpy(pub_key, key, sizeof(pub_key)); }

int Identity::copyHashTo(uint8_t* dest) const {
  dest[0] = pub_key[0];
  return 1;
}

int Identity::copyHashTo(uint8_t* dest, uint8_t len) const {
  // A hash is a prefix; asking for more than the key holds gets the key.
  if (len > PUB_KEY_SIZE) len = PUB_KEY_SIZE;
  memcpy(dest, pub_key, len);
  return len;
}

bool Identity::isHashMatch(const uint8_t* hash) const { return hash[0] == pub_key[0]; }

bool Identity::isHashMatch(const uint8_t* hash, uint8_t len) const {
  if (len > PUB_KEY_SIZE) return false;
  return memcmp(hash, pub_key, len) == 0;
}

bool Identity::matches(const Identity& other) const { return matches(other.pub_key); }

bool Identity::matches(const uint8_t* other_pubkey) const {
  return memcmp(pub_key, other_pubkey, PUB_KEY_SIZE) == 0;
}

bool Identity::verify(const uint8_t* sig, const uint8_t* message, int msg_len) const {
  if (msg_len < 0) return false;
  ensureSodium();
  return crypto_sign_ed25519_verify_detached(sig, message, (unsigned long long)msg_len, pub_key) == 0;
}

// ---- LocalIdentity ----

LocalIdentity::LocalIdentity() { memset(prv_key, 0, sizeof(prv_key)); }

LocalIdentity::LocalIdentity(RNG* rng) {
  ensureSodium();
  uint8_t seed[SEED_SIZE];
  rng->random(seed, sizeof(seed));
  crypto_hash_sha512(prv_key, seed, sizeof(seed));
  sodium_memzero(seed, sizeof(seed));
  prv_key[0] &= 0xF8;
  prv_key[31] &= 0x7F;
  prv_key[31] |= 0x40;
  derivePublic(pub_key, prv_key);
}

void LocalIdentity::sign(uint8_t* sig, const uint8_t* message, int msg_len) const {
  ensureSodium();
  size_t len = msg_len > 0 ? (size_t)msg_len : 0;
  uint8_t h[crypto_hash_sha512_BYTES];
  uint8_t r[32], k[32], a[32], ka[32];
  crypto_hash_sha512_state st;

  // r = SHA-512(prefix ‖ M) mod L;  R = r·B
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, prv_key + 32, 32);
  crypto_hash_sha512_update(&st, message, len);
  crypto_hash_sha512_final(&st, h);
  crypto_core_ed25519_scalar_reduce(r, h);
  uint8_t R[32];
  scalarBase(R, r);

  // k = SHA-512(R ‖ A ‖ M) mod L
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, R, 32);
  crypto_hash_sha512_update(&st, pub_key, PUB_KEY_SIZE);
  crypto_hash_sha512_update(&st, message, len);
  crypto_hash_sha512_final(&st, h);
  crypto_core_ed25519_scalar_reduce(k, h);

  // S = (r + k·a) mod L.  R is written last so sig may alias message.
  reduce32(a, prv_key);
  crypto_core_ed25519_scalar_mul(ka, k, a);
  crypto_core_ed25519_scalar_add(sig + 32, r, ka);
  memcpy(sig, R, 32);

  sodium_memzero(r, sizeof(r));
  sodium_memzero(a, sizeof(a));
  sodium_memzero(ka, sizeof(ka));
  sodium_memzero(h, sizeof(h));
  sodium_memzero(&st, sizeof(st));
}

void LocalIdentity::calcSharedSecret(uint8_t* secret, const Identity& other) const {
  sharedSecret(secret, prv_key, other.pub_key);
}

void LocalIdentity::calcSharedSecret(uint8_t* secret, const uint8_t* other_pub_key) const {
  sharedSecret(secret, prv_key, other_pub_key);
}

bool LocalIdentity::validatePrivateKey(const uint8_t* prv) {
  uint8_t pub[PUB_KEY_SIZE];
  derivePublic(pub, prv);
  if (pub[0] == 0x00 || pub[0] == 0xFF) return false;  // reserved hash prefixes

  uint8_t ss1[SHARED_SECRET_SIZE], ss2[SHARED_SECRET_SIZE];
  sharedSecret(ss1, prv, TEST_PUB_KEY);
  sharedSecret(ss2, TEST_PRV_KEY, pub);
  bool ok = sodium_memcmp(ss1, ss2, sizeof(ss1)) == 0 && !sodium_is_zero(ss1, sizeof(ss1));
  sodium_memzero(ss1, sizeof(ss1));
  sodium_memzero(ss2, sizeof(ss2));
  return ok;
}

size_t LocalIdentity::writeTo(uint8_t* dest, size_t max_len) const {
  if (max_len < PRV_KEY_SIZE) return 0;
  memcpy(dest, prv_key, PRV_KEY_SIZE);
  if (max_len < PRV_KEY_SIZE + PUB_KEY_SIZE) return PRV_KEY_SIZE;
  memcpy(dest + PRV_KEY_SIZE, pub_key, PUB_KEY_SIZE);
  return PRV_KEY_SIZE + PUB_KEY_SIZE;
}

void LocalIdentity::readFrom(const uint8_t* src, size_t len) {
  if (len == PRV_KEY_SIZE + PUB_KEY_SIZE) {
    memcpy(prv_key, src, PRV_KEY_SIZE);
    memcpy(pub_key, src + PRV_KEY_SIZE, PUB_KEY_SIZE);
  } else if (len == PRV_KEY_SIZE) {
    memcpy(prv_key, src, PRV_KEY_SIZE);
    derivePublic(pub_key, prv_key);
  }
}

bool LocalIdentity::writeTo(Stream& s) const {
  size_t n = s.write(pub_key, PUB_KEY_SIZE);
  n += s.write(prv_key, PRV_KEY_SIZE);
  return n == PUB_KEY_SIZE + PRV_KEY_SIZE;
}

bool LocalIdentity::readFrom(Stream& s) {
  // Read into scratch space and take the keys only when all 96 bytes came,
  // so a short file cannot leave a half-overwritten identity behind.
  uint8_t pub[PUB_KEY_SIZE], prv[PRV_KEY_SIZE];
  bool ok = s.readBytes(pub, sizeof(pub)) == sizeof(pub) && s.readBytes(prv, sizeof(prv)) == sizeof(prv);
  if (ok) {
    memcpy(pub_key, pub, sizeof(pub));
    memcpy(prv_key, prv, sizeof(prv));
  }
  sodium_memzero(prv, sizeof(prv));
  return ok;
}

}  // namespace mesh

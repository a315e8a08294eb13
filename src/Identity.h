// Node identities: the Ed25519 public key of any node (Identity), the node's
// own key pair with signing and key agreement (LocalIdentity), and the
// group-channel key record. Plain values; used on the main thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "Utils.h"

class Stream;

namespace mesh {

class Identity {
public:
  uint8_t pub_key[PUB_KEY_SIZE];

  Identity();                       // all zero
  Identity(const uint8_t* pub_key); // copies 32 bytes

  // Node hashes are prefixes of the public key.
  int copyHashTo(uint8_t* dest) const;
  int copyHashTo(uint8_t* dest, uint8_t len) const;
  bool isHashMatch(const uint8_t* hash) const;
  bool isHashMatch(const uint8_t* hash, uint8_t len) const;
  bool matches(const Identity& other) const;
  bool matches(const uint8_t* other_pubkey) const;

  // RFC 8032 verification of a 64-byte signature under pub_key.
  bool verify(const uint8_t* sig, const uint8_t* message, int msg_len) const;
};

// prv_key is the expanded Ed25519 key: bytes 0-31 the clamped scalar a
// (little-endian), bytes 32-63 the nonce prefix. The seed is never kept.
class LocalIdentity : public Identity {
public:
  uint8_t prv_key[PRV_KEY_SIZE];

  LocalIdentity();              // both keys all zero
  LocalIdentity(RNG* rng);      // fresh key pair from 32 seed bytes of rng

  void sign(uint8_t* sig, const uint8_t* message, int msg_len) const;

  // X25519 of prv_key[0..31] with the Montgomery form of the other key.
  void calcSharedSecret(uint8_t* secret, const Identity& other) const;
  void calcSharedSecret(uint8_t* secret, const uint8_t* other_pub_key) const;

  // Acceptance test for a 64-byte private key offered for import.
  static bool validatePrivateKey(const uint8_t* prv);

  // Buffer form (key export/import): prv_key, then pub_key when max_len >= 96.
  // Returns 0 (nothing written), 64 or 96.
  size_t writeTo(uint8_t* dest, size_t max_len) const;
  // len 96: both keys; len 64: prv_key, pub_key recomputed; other: no change.
  void readFrom(const uint8_t* src, size_t len);

  // Stream form (identity file): pub_key (32) then prv_key (64).
  bool writeTo(Stream& s) const;
  bool readFrom(Stream& s);
};

// A group channel's key: one-byte hash and 32-byte secret.
struct GroupChannel {
  uint8_t hash[1];
  uint8_t secret[SHARED_SECRET_SIZE];
};

}  // namespace mesh

// Stateless crypto and text helpers of the packet core: SHA-256, the sealed
// (AES-128 blocks + truncated HMAC) form of every private payload, hex, and
// the random-source interface. Pure functions, called on the main thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

class Stream;

// Sizes of the key material and of the sealed form, fixed by the wire format.
//
//   sealed = | MAC (2) | AES-128 ECB ciphertext (n x 16) |
//   MAC    = first 2 bytes of HMAC-SHA-256(secret[0..31], ciphertext)
//   AES key = secret[0..15]
#define PUB_KEY_SIZE        32   // Ed25519 public key, standard encoding
#define PRV_KEY_SIZE        64   // expanded key: clamped scalar ‖ nonce prefix
#define SEED_SIZE           32   // random seed a key pair is made from
#define SIGNATURE_SIZE      64   // R ‖ S
#define SHARED_SECRET_SIZE  32   // X25519 output; also a channel secret
#define CIPHER_KEY_SIZE     16   // AES-128 key = first 16 secret bytes
#define CIPHER_BLOCK_SIZE   16
#define CIPHER_MAC_SIZE      2   // truncated HMAC-SHA-256 in front

namespace mesh {

// Source of random bytes. Implementations fill the whole buffer.
class RNG {
public:
  virtual void random(uint8_t* dest, size_t sz) = 0;
  // num mod (_max - _min) + _min for 4 random bytes read little-endian, so
  // in [_min, _max); an empty range (_max <= _min) gives _min.
  uint32_t nextInt(uint32_t _min, uint32_t _max);

protected:
  ~RNG() = default;  // sources are never deleted through this interface
};

class Utils {
public:
  // First hash_len (at most 32) bytes of SHA-256(msg).
  static void sha256(uint8_t* hash, size_t hash_len, const uint8_t* msg, int msg_len);
  // First hash_len (at most 32) bytes of SHA-256(frag1 ‖ frag2).
  static void sha256(uint8_t* hash, size_t hash_len, const uint8_t* frag1, int frag1_len,
                     const uint8_t* frag2, int frag2_len);

  // First mac_len (at most 32) bytes of HMAC-SHA-256 keyed with key[0..key_len)
  // over frag1 ‖ frag2 (frag2 may be null with length 0).
  static void hmacSha256(uint8_t* mac, size_t mac_len, const uint8_t* key, size_t key_len,
                         const uint8_t* frag1, int frag1_len, const uint8_t* frag2 = nullptr,
                         int frag2_len = 0);

  // AES-128, each 16-byte block on its own; key = shared_secret[0..15].
  // encrypt zero-pads the last block and writes src_len rounded up to 16.
  // decrypt handles whole blocks only: a trailing partial block is dropped, so
  // it writes src_len rounded down to 16. Both return the bytes written.
  // dest may equal src; other overlaps are not allowed.
  static int encrypt(const uint8_t* shared_secret, uint8_t* dest, const uint8_t* src, int src_len);
  static int decrypt(const uint8_t* shared_secret, uint8_t* dest, const uint8_t* src, int src_len);

  // Sealed form of src in dest (2 + src_len rounded up to 16 bytes); returns its length.
  static int encryptThenMAC(const uint8_t* shared_secret, uint8_t* dest, const uint8_t* src, int src_len);
  // Plaintext length (the whole ciphertext blocks), or 0 when src_len <= 2 or
  // the MAC does not match. Writes at most src_len - 2 bytes to dest.
  static int MACThenDecrypt(const uint8_t* shared_secret, uint8_t* dest, const uint8_t* src, int src_len);

  // Upper-case hex, then a NUL: dest holds 2 * len + 1 chars.
  static void toHex(char* dest, const uint8_t* src, size_t len);
  // Decodes exactly 2 * dest_size hex chars; false (nothing written) on any other length.
  static bool fromHex(uint8_t* dest, int dest_size, const char* src_hex);
  static void printHex(Stream& s, const uint8_t* src, size_t len);
};

}  // namespace mesh

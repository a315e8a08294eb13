#include "Utils.h"

#include <string.h>

#include <nettle/aes.h>
#include <sodium.h>

#include <Stream.h>

namespace mesh {

namespace {

// libsodium picks its fastest code paths in sodium_init(); it is idempotent
// and thread-safe, so every entry point just makes sure it ran once.
void ensureSodium() {
  static const int once = sodium_init();
  (void)once;
}

// AES-128 in electronic-codebook mode, one block at a time (Nettle). The key
// schedule lives on the caller's stack: no heap, no shared state, so any
// thread may seal and open at once.
class AesEcb {
public:
  AesEcb(const uint8_t* key, bool encrypt) : _encrypt(encrypt) {
    if (encrypt) {
      aes128_set_encrypt_key(&_ctx, key);
    } else {
      aes128_set_decrypt_key(&_ctx, key);
    }
  }
  ~AesEcb() { sodium_memzero(&_ctx, sizeof(_ctx)); }
  bool ok() const { return true; }
  // One 16-byte block; in and out may be the same buffer.
  bool block(const uint8_t* in, uint8_t* out) {
    if (_encrypt) {
      aes128_encrypt(&_ctx, CIPHER_BLOCK_SIZE, out, in);
    } else {
      aes128_decrypt(&_ctx, CIPHER_BLOCK_SIZE, out, in);
    }
    return true;
  }

private:
  struct aes128_ctx _ctx;
  bool _encrypt;
};

}  // namespace

uint32_t RNG::nextInt(uint32_t _min, uint32_t _max) {
  uint8_t b[4];
  random(b, sizeof(b));
  uint32_t num = (uint32_t)b[0] | ((uint32_t)b[1] << 8) | ((uint32_t)b[2] << 16) | ((uint32_t)b[3] << 24);
  // An empty or inverted range has no valid answer; give _min instead of
  // dividing by zero.
  if (_max <= _min) return _min;
  return _min + (num % (_max - _min));
}

static size_t clampLen(int len) { return len > 0 ? (size_t)len : 0; }

void Utils::sha256(uint8_t* hash, size_t hash_len, const uint8_t* msg, int msg_len) {
  sha256(hash, hash_len, msg, msg_len, nullptr, 0);
}

void Utils::sha256(uint8_t* hash, size_t hash_len, const uint8_t* frag1, int frag1_len,
                   const uint8_t* frag2, int frag2_len) {
  ensureSodium();
  crypto_hash_sha256_state st;
  uint8_t full[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_init(&st);
  if (frag1_len > 0) crypto_hash_sha256_update(&st, frag1, clampLen(frag1_len));
  if (frag2_len > 0) crypto_hash_sha256_update(&st, frag2, clampLen(frag2_len));
  crypto_hash_sha256_final(&st, full);
  memcpy(hash, full, hash_len < sizeof(full) ? hash_len : sizeof(full));
}

int Utils::encrypt(const uint8_t* shared_secret, uint8_t* dest, const uint8_t* src, int src_len) {
  size_t len = clampLen(src_len);
  AesEcb aes(shared_secret, true);
  if (!aes.ok()) return 0;
  size_t done = 0;
  uint8_t block[CIPHER_BLOCK_SIZE];
  while (done < len) {
    // Copy first so that dest == src works and the last block is zero-padded
    // without reading past the input.
    size_t n = len - done < CIPHER_BLOCK_SIZE ? len - done : CIPHER_BLOCK_SIZE;
    memset(block, 0, sizeof(block));
    memcpy(block, src + done, n);
    if (!aes.block(block, dest + done)) return 0;
    done += CIPHER_BLOCK_SIZE;
  }
  return (int)done;
}

int Utils::decrypt(const uint8_t* shared_secret, uint8_t* dest, const uint8_t* src, int src_len) {
  // Only whole blocks are decrypted. A trailing partial block cannot come
  // from our own sealing; it is dropped rather than extended to 16 bytes,
  // so nothing is read past src_len and at most src_len bytes are written
  // (a receive buffer as big as the input always suffices).
  size_t len = clampLen(src_len) / CIPHER_BLOCK_SIZE * CIPHER_BLOCK_SIZE;
  AesEcb aes(shared_secret, false);
  if (!aes.ok()) return 0;
  uint8_t block[CIPHER_BLOCK_SIZE];
  for (size_t done = 0; done < len; done += CIPHER_BLOCK_SIZE) {
    memcpy(block, src + done, CIPHER_BLOCK_SIZE);
    if (!aes.block(block, dest + done)) return 0;
  }
  return (int)len;
}

void Utils::hmacSha256(uint8_t* mac, size_t mac_len, const uint8_t* key, size_t key_len,
                       const uint8_t* frag1, int frag1_len, const uint8_t* frag2, int frag2_len) {
  ensureSodium();
  crypto_auth_hmacsha256_state st;
  uint8_t full[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_init(&st, key, key_len);
  if (frag1_len > 0) crypto_auth_hmacsha256_update(&st, frag1, clampLen(frag1_len));
  if (frag2_len > 0) crypto_auth_hmacsha256_update(&st, frag2, clampLen(frag2_len));
  crypto_auth_hmacsha256_final(&st, full);
  memcpy(mac, full, mac_len < sizeof(full) ? mac_len : sizeof(full));
  sodium_memzero(&st, sizeof(st));
}

static void calcMac(const uint8_t* secret, const uint8_t* data, int len, uint8_t* mac_out) {
  Utils::hmacSha256(mac_out, CIPHER_MAC_SIZE, secret, SHARED_SECRET_SIZE, data, len);
}

int Utils::encryptThenMAC(const uint8_t* shared_secret, uint8_t* dest, const uint8_t* src, int src_len) {
  int enc_len = encrypt(shared_secret, dest + CIPHER_MAC_SIZE, src, src_len);
  calcMac(shared_secret, dest + CIPHER_MAC_SIZE, enc_len, dest);
  return CIPHER_MAC_SIZE + enc_len;
}

int Utils::MACThenDecrypt(const uint8_t* shared_secret, uint8_t* dest, const uint8_t* src, int src_len) {
  if (src_len <= CIPHER_MAC_SIZE) return 0;
  uint8_t mac[CIPHER_MAC_SIZE];
  calcMac(shared_secret, src + CIPHER_MAC_SIZE, src_len - CIPHER_MAC_SIZE, mac);
  if (sodium_memcmp(mac, src, CIPHER_MAC_SIZE) != 0) return 0;
  return decrypt(shared_secret, dest, src + CIPHER_MAC_SIZE, src_len - CIPHER_MAC_SIZE);
}

static const char HEX_DIGITS[] = "0123456789ABCDEF";

void Utils::toHex(char* dest, const uint8_t* src, size_t len) {
  for (size_t i = 0; i < len; i++) {
    *dest++ = HEX_DIGITS[src[i] >> 4];
    *dest++ = HEX_DIGITS[src[i] & 0x0F];
  }
  *dest = 0;
}

static uint8_t hexVal(char c) {
  if (c >= '0' && c <= '9') return (uint8_t)(c - '0');
  if (c >= 'A' && c <= 'F') return (uint8_t)(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return (uint8_t)(c - 'a' + 10);
  return 0;  // any other character counts as 0, as the stored formats expect
}

bool Utils::fromHex(uint8_t* dest, int dest_size, const char* src_hex) {
  if (src_hex == nullptr || dest_size < 0) return false;
  // strnlen bounds the scan: one character more than expected already fails.
  size_t want = (size_t)dest_size * 2;
  if (strnlen(src_hex, want + 1) != want) return false;
  for (int i = 0; i < dest_size; i++) {
    dest[i] = (uint8_t)((hexVal(src_hex[2 * i]) << 4) | hexVal(src_hex[2 * i + 1]));
  }
  return true;
}

void Utils::printHex(Stream& s, const uint8_t* src, size_t len) {
  char buf[2 * 32 + 1];
  while (len > 0) {
    size_t n = len < 32 ? len : 32;
    toHex(buf, src, n);
    s.write(buf, 2 * n);
    src += n;
    len -= n;
  }
}

}  // namespace mesh

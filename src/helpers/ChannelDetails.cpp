#include "helpers/ChannelDetails.h"

#include <Utils.h>

namespace channel_key {

size_t keyLength(const uint8_t* secret32) {
  for (int i = 16; i < 32; i++) {
    if (secret32[i] != 0) return 32;
  }
  return 16;
}

void updateHash(mesh::GroupChannel& ch) {
  mesh::Utils::sha256(ch.hash, 1, ch.secret, static_cast<int>(keyLength(ch.secret)));
}

namespace {

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

size_t decodeBase64(const char* text, uint8_t* dest, size_t cap) {
  if (text == nullptr) return 0;
  uint32_t acc = 0;
  int bits = 0;
  size_t out = 0;
  for (const char* p = text; *p; p++) {
    int v = base64Value(*p);
    if (v < 0) break;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (out < cap) dest[out] = static_cast<uint8_t>(acc >> bits);
      out++;
      acc &= (1u << bits) - 1;
    }
  }
  // A closing group of one character holds 6 bits and yields no byte, which
  // the bit accumulator above already gives.
  return out;
}

}  // namespace channel_key

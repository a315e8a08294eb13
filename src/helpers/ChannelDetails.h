// ChannelDetails: one group channel slot of the chat layer's 40-entry table,
// plus the key rules of a channel (Base64 entry, key length, hash).
// Owned by BaseChatMesh; the data store streams slots to "/channels2" by index.
// Main-loop thread only; the helpers are pure.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <Identity.h>

struct ChannelDetails {
  mesh::GroupChannel channel{};  // 1-byte hash and 32-byte key (16-byte keys zero-padded)
  char name[32] = {};            // NUL-terminated, at most 31 bytes
};

namespace channel_key {

// A key counts as 16 bytes when bytes 16-31 of the secret are all zero.
size_t keyLength(const uint8_t* secret32);

// hash[0] = first byte of SHA-256 over the key's real length (16 or 32 bytes).
void updateHash(mesh::GroupChannel& ch);

// Standard Base64 (RFC 4648 alphabet): decodes the leading run of alphabet
// characters, stopping at the first other character ("=" padding or the end).
// Returns the full decoded length; writes at most `cap` bytes into dest.
size_t decodeBase64(const char* text, uint8_t* dest, size_t cap);

}  // namespace channel_key

// ContactInfo: one known peer as the chat layer's contact table holds it.
// Owned by BaseChatMesh's fixed table; the data store copies records to and
// from "/contacts3" field by field. Main-loop thread only.
#pragma once

#include <stdint.h>

#include <Identity.h>

struct ContactInfo {
  mesh::Identity id;                 // the peer; the key of the table
  char name[32] = {};                // advertised name, NUL-terminated, <= 31 bytes
  uint8_t type = 0;                  // advert node type; 0 = placeholder (no accepted advert)
  uint8_t flags = 0;                 // bit 0: never overwritten when the table is full
  uint8_t out_path_len = 0;          // encoded path-length byte; 0xFF = no path known (flood)
  mutable bool shared_secret_valid = false;  // shared_secret holds the computed secret
  uint8_t out_path[64] = {};         // hop hashes for direct sends
  uint32_t last_advert_timestamp = 0;  // peer's timestamp on the newest accepted advert
  uint32_t lastmod = 0;              // local wall-clock seconds of the last change
  int32_t gps_lat = 0;               // degrees x 1,000,000; 0 when none advertised
  int32_t gps_lon = 0;
  uint32_t sync_since = 0;           // newest relayed-text timestamp (server nodes)
  mutable uint8_t shared_secret[32] = {};  // cache, filled on first use

  // Flag bit 0 of `flags`.
  static constexpr uint8_t FLAG_PROTECTED = 0x01;
  static constexpr uint8_t OUT_PATH_UNKNOWN = 0xFF;

  // The X25519 secret with `self_id`, computed at most once per stored record
  // (the cache is mutable so that const records used for sending can fill it).
  const uint8_t* getSharedSecret(const mesh::LocalIdentity& self_id) const;
};

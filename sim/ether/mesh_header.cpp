/*
 * Walks a frame front to back with one running index, testing a bound before the bytes behind it
 * are read, then hashes type and payload into the packet's identity. Route and type names come
 * from separate table lookups that need no parse first. The path and payload pointers in the
 * result lead into the caller's frame, so that buffer must outlive them.
 */
#include "mesh_header.h"

#include <sodium.h>

namespace brackle {

bool parseMeshHeader(const uint8_t* frame, size_t len, MeshHeader* out, const char** why) {
  *out = MeshHeader{};
  if (len < 1) {
    *why = "empty frame";
    return false;
  }
  // Header byte 0x26 gives version 0, type 9 (a trace) and route 2 (direct).
  out->version = frame[0] >> 6;
  out->type = (frame[0] >> 2) & 0x0F;
  out->route = frame[0] & 0x03;
  size_t i = 1;
  out->has_transport_codes = out->route == 0 || out->route == 3;
  if (out->has_transport_codes) {
    if (len < 5) {
      *why = "cut inside the transport codes";
      return false;
    }
    out->transport_codes[0] = static_cast<uint16_t>(frame[1] | (frame[2] << 8));
    out->transport_codes[1] = static_cast<uint16_t>(frame[3] | (frame[4] << 8));
    i = 5;
  }
  if (i >= len) {
    *why = "no path-length byte";
    return false;
  }
  uint8_t pl = frame[i++];
  uint8_t code = pl >> 6;
  if (code == 3) {
    *why = "reserved path hash size";
    return false;
  }
  out->path_len_byte = pl;
  out->path_hash_size = code + 1;
  out->path_count = pl & 0x3F;
  // Byte 0x43 means size code 1 and count 3: 3 hops of 2 bytes, 6 path bytes.
  size_t path_bytes = static_cast<size_t>(out->path_hash_size) * out->path_count;
  if (path_bytes > kMeshMaxPath) {
    *why = "path longer than 64 bytes";
    return false;
  }
  // An equal length fails too: at least one payload byte must remain.
  if (i + path_bytes >= len) {
    *why = "cut inside the path or no payload";
    return false;
  }
  out->path = frame + i;
  i += path_bytes;
  if (len - i > kMeshMaxPayload) {
    *why = "payload longer than 184 bytes";
    return false;
  }
  out->payload = frame + i;
  out->payload_len = len - i;

  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, &out->type, 1);
  // Other types leave the path out, so their hash stays the same while the path changes from hop
  // to hop.
  if (out->type == kMeshTypeTrace) {
    const uint8_t pl16[2] = {pl, 0};
    crypto_hash_sha256_update(&st, pl16, 2);
  }
  crypto_hash_sha256_update(&st, out->payload, out->payload_len);
  uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, digest);
  for (size_t k = 0; k < kMeshHashSize; ++k) out->hash[k] = digest[k];
  return true;
}

const char* meshRouteName(uint8_t route) {
  static const char* kNames[4] = {"transport_flood", "flood", "direct", "transport_direct"};
  return kNames[route & 3];
}

std::string meshTypeName(uint8_t type) {
  static const char* kNames[16] = {"request", "response",   "text",      "ack",       "advert",  "group_text",
                                   "group_data", "anon_request", "path", "trace", "multipart", "control",
                                   nullptr,   nullptr,      nullptr,     "raw"};
  type &= 0x0F;
  if (kNames[type]) return kNames[type];
  return "type_" + std::to_string(type);
}

}  // namespace brackle

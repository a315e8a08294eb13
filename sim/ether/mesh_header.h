// The public header of a mesh packet, as the hub reads it from a frame for
// its records: version, route, payload type, transport codes, path and the
// 8-byte packet hash the nodes use to recognise a packet they have seen.
// The hub never needs keys: everything here is in the clear. Pure functions.
//
// Frame:  0 header | [1..4 transport codes, two u16 LE, only for the two
//         transport routes] | path-length byte | path bytes | payload
// header: bit 7 6 version | 5 4 3 2 payload type | 1 0 route
// path-length byte: bit 7 6 hash size - 1 (3 is invalid) | 5..0 hash count
// Packet hash: SHA-256 over the type byte, (for a trace: the path-length byte
// and a zero byte), then the payload; the first 8 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace brackle {

constexpr size_t kMeshHashSize = 8;
constexpr size_t kMeshMaxPath = 64;
constexpr size_t kMeshMaxPayload = 184;
constexpr uint8_t kMeshTypeTrace = 0x09;

struct MeshHeader {
  uint8_t version = 0;
  uint8_t route = 0;  // 0 transport flood, 1 flood, 2 direct, 3 transport direct
  uint8_t type = 0;
  bool has_transport_codes = false;
  uint16_t transport_codes[2] = {0, 0};
  uint8_t path_len_byte = 0;
  uint8_t path_hash_size = 1;  // bytes per hop
  uint8_t path_count = 0;      // hops
  const uint8_t* path = nullptr;  // path_hash_size x path_count bytes, inside the frame
  const uint8_t* payload = nullptr;
  size_t payload_len = 0;
  uint8_t hash[kMeshHashSize] = {};
};

// Parses `len` bytes of `frame`. False (with a short reason in `why`) when the
// frame cannot be a mesh packet: empty, cut inside the header or the path, an
// invalid path-length byte, no payload byte, or a payload longer than a
// node accepts.
bool parseMeshHeader(const uint8_t* frame, size_t len, MeshHeader* out, const char** why);

// "transport_flood", "flood", "direct", "transport_direct".
const char* meshRouteName(uint8_t route);
// "request", "response", "text", "ack", "advert", "group_text", "group_data",
// "anon_request", "path", "trace", "multipart", "control", "raw"; the unused
// codes 0x0C-0x0E read "type_12" ... "type_14".
std::string meshTypeName(uint8_t type);

}  // namespace brackle

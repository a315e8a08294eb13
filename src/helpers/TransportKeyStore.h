// Scope keys of scoped floods and the transport code computed from them.
// TransportKey is a plain 16-byte value kept by the companion service
// (preferences and per-run scope); used on the main thread.
#pragma once

#include <stdint.h>

#include "Packet.h"

// Transport code: first 2 bytes, little-endian, of
//   HMAC-SHA-256(key[0..15], payload_type (1 byte) ‖ payload[0..payload_len))
// with 0 mapped to 1 and 0xFFFF to 0xFFFE: 0 marks "no code" on the air and
// 0xFFFF is kept free.
#define TRANSPORT_KEY_SIZE 16

class TransportKey {
public:
  uint8_t key[TRANSPORT_KEY_SIZE];

  // Keyed tag of the packet's payload type and payload; never 0 or 0xFFFF.
  // Route type, path and existing codes are not covered, so every repeater
  // of a flood computes the same value.
  uint16_t calcTransportCode(const mesh::Packet* packet) const;
  // True when all 16 bytes are 0: the null key, meaning no scope.
  bool isNull() const;
};

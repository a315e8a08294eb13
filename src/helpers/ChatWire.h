// Byte layouts and timings shared by the chat layer's files: the text
// datagram plaintext and little-endian field access. Internal to the chat
// layer; included only by its .cpp files.
#pragma once

#include <stdint.h>

#include "Packet.h"

// Text datagram plaintext (PKT_TEXT), little-endian:
//
//   | timestamp (4) | attempt/kind (1) | text (n <= 160, no NUL) | 0 | attempt |
//                     bits 0-1 attempt & 3                        only when
//                     bits 2-7 text kind                          attempt >= 4
//
// TEXT_KIND_SIGNED puts the author's 4-byte key prefix at 5-8; its text starts at 9.
namespace chat_wire {

constexpr int TXT_HEADER_LEN = 5;
constexpr int SIGNED_PREFIX_LEN = 4;
constexpr uint8_t ROUTE_MASK_BITS = PH_ROUTE_MASK;

constexpr uint32_t ACK_DELAY_MS = 200;
constexpr uint32_t SECOND_ACK_DELAY_MS = 500;
constexpr uint32_t RESPONSE_DELAY_MS = 300;
constexpr uint32_t PATH_RETRY_DELAY_MS = 3000;

inline void putLE32(uint8_t* dest, uint32_t v) {
  dest[0] = v & 0xFF; dest[1] = (v >> 8) & 0xFF; dest[2] = (v >> 16) & 0xFF; dest[3] = v >> 24;
}

inline uint32_t getLE32(const uint8_t* src) {
  return src[0] | (src[1] << 8) | (src[2] << 16) | (static_cast<uint32_t>(src[3]) << 24);
}

}  // namespace chat_wire

// Text helpers of the chat layer: the text kinds carried in byte 4 of a text
// plaintext, bounded string copies into fixed fields, and UTF-8-safe cutting.
// Pure functions; callable from any thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Bits 2-7 of the attempt/kind byte of a text plaintext (direct and group).
#define TEXT_KIND_PLAIN    0  // delivered, 6-byte acknowledgement
#define TEXT_KIND_COMMAND  1  // delivered, never acknowledged
#define TEXT_KIND_SIGNED   2  // relayed text with a 4-byte author prefix, 4-byte acknowledgement

class StrHelper {
public:
  // Copy at most size - 1 bytes of src and always terminate (size >= 1).
  static void strncpy(char* dest, const char* src, size_t size);
  // As strncpy, and zero-fill the rest of the size-byte field.
  static void strzcpy(char* dest, const char* src, size_t size);
};

namespace mesh {

// True for UTF-8 continuation bytes 0x80-0xBF.
bool isUtf8Continuation(uint8_t byte);

// Length in bytes of the longest prefix of `text` (stopping before its NUL)
// made of whole, well-formed UTF-8 characters and not longer than max_bytes.
// Invalid lead bytes, truncated or overlong sequences and surrogates end the
// prefix before them. A null text gives 0.
size_t validUtf8PrefixLength(const char* text, size_t max_bytes);

}  // namespace mesh

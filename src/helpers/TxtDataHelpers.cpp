#include "helpers/TxtDataHelpers.h"

#include <string.h>

void StrHelper::strncpy(char* dest, const char* src, size_t size) {
  if (size == 0) return;
  size_t n = 0;
  if (src) {
    while (n + 1 < size && src[n] != 0) n++;
    memcpy(dest, src, n);
  }
  dest[n] = 0;
}

void StrHelper::strzcpy(char* dest, const char* src, size_t size) {
  if (size == 0) return;
  size_t n = 0;
  if (src) {
    while (n + 1 < size && src[n] != 0) n++;
    memcpy(dest, src, n);
  }
  memset(dest + n, 0, size - n);
}

namespace mesh {

bool isUtf8Continuation(uint8_t byte) {
  return byte >= 0x80 && byte <= 0xBF;
}

size_t validUtf8PrefixLength(const char* text, size_t max_bytes) {
  if (text == nullptr) return 0;
  const uint8_t* s = reinterpret_cast<const uint8_t*>(text);
  size_t pos = 0;
  while (pos < max_bytes && s[pos] != 0) {
    uint8_t lead = s[pos];
    size_t len;
    if (lead < 0x80) len = 1;
    else if (lead >= 0xC2 && lead <= 0xDF) len = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) len = 3;
    else if (lead >= 0xF0 && lead <= 0xF4) len = 4;
    else break;  // stray continuation, overlong 2-byte lead, or beyond U+10FFFF
    if (len > max_bytes - pos) break;
    // Continuation bytes are checked one by one, so a NUL (or any other
    // non-continuation byte) stops the scan before reading further.
    bool ok = true;
    for (size_t k = 1; k < len; k++) {
      if (!isUtf8Continuation(s[pos + k])) { ok = false; break; }
    }
    if (!ok) break;
    if (len >= 3) {
      uint8_t second = s[pos + 1];
      if (lead == 0xE0 && second < 0xA0) break;  // overlong 3-byte form
      if (lead == 0xED && second >= 0xA0) break; // UTF-16 surrogate
      if (lead == 0xF0 && second < 0x90) break;  // overlong 4-byte form
      if (lead == 0xF4 && second >= 0x90) break; // above U+10FFFF
    }
    pos += len;
  }
  return pos;
}

}  // namespace mesh

// Strict reading of a decimal number given by a person (a command-line
// option, a setting): digits only, no sign, no blanks, no more than `max`.
// strtoull would take "-3" as 18446744073709551613 and "7x" as 7.
#pragma once

#include <cstdint>
#include <string>

namespace brackle {

inline bool parseDecimal(const std::string& s, uint64_t max, uint64_t* out) {
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = uint64_t(c - '0');
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

}  // namespace brackle

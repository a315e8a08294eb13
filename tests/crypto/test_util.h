// Small helpers shared by the crypto tests: hex literals, a fixed-seed RNG
// and an in-memory Stream.
#pragma once

#include <ctype.h>
#include <stdint.h>
#include <string.h>

#include <sodium.h>

#include <string>
#include <vector>

#include <Stream.h>

#include "Utils.h"

namespace crypto_test {

inline std::vector<uint8_t> hex(const std::string& s) {
  std::vector<uint8_t> out(s.size() / 2);
  if (!mesh::Utils::fromHex(out.data(), (int)out.size(), s.c_str())) out.clear();
  return out;
}

inline std::string toHex(const uint8_t* b, size_t n) {
  std::string s(2 * n + 1, '\0');
  mesh::Utils::toHex(&s[0], b, n);
  s.resize(2 * n);
  return s;
}

// Hands out the given bytes, then zeros.
class ScriptedRNG : public mesh::RNG {
public:
  explicit ScriptedRNG(std::vector<uint8_t> bytes) : _bytes(std::move(bytes)) {}
  void random(uint8_t* dest, size_t sz) override {
    for (size_t i = 0; i < sz; i++) dest[i] = _pos < _bytes.size() ? _bytes[_pos++] : 0;
  }

private:
  std::vector<uint8_t> _bytes;
  size_t _pos = 0;
};

// Deterministic byte sequence (xorshift) for tests that need many keys.
class XorshiftRNG : public mesh::RNG {
public:
  explicit XorshiftRNG(uint32_t seed) : _s(seed ? seed : 1) {}
  void random(uint8_t* dest, size_t sz) override {
    for (size_t i = 0; i < sz; i++) {
      _s ^= _s << 13;
      _s ^= _s >> 17;
      _s ^= _s << 5;
      dest[i] = (uint8_t)_s;
    }
  }

private:
  uint32_t _s;
};

// Reads from `input`, appends writes to `output`; `write_limit` bytes at most
// are accepted, to model a full medium.
class MemStream : public Stream {
public:
  std::vector<uint8_t> input, output;
  size_t pos = 0;
  size_t write_limit = SIZE_MAX;

  MemStream() { setTimeout(0); }
  size_t write(uint8_t b) override { return write(&b, 1); }
  size_t write(const uint8_t* buf, size_t n) override {
    size_t room = write_limit - output.size();
    if (n > room) n = room;
    output.insert(output.end(), buf, buf + n);
    return n;
  }
  int available() override { return (int)(input.size() - pos); }
  int read() override { return pos < input.size() ? input[pos++] : -1; }
  int peek() override { return pos < input.size() ? input[pos] : -1; }
};

inline std::string mesh_upper(std::string s) {
  for (auto& c : s) c = (char)toupper((unsigned char)c);
  return s;
}

}  // namespace crypto_test

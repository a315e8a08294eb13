// An in-memory Stream for the fuzz targets of code that reads and writes
// byte streams (the framed link, the preferences text).
#pragma once

#include <string>

#include <Stream.h>

namespace fuzz {

// Reads `in` byte by byte, appends what is written to `out`. `session()`
// counts up at the byte indices listed in `peers` (a new app connecting).
class MemStream : public Stream {
 public:
  using Print::write;
  explicit MemStream(std::string text = "") : in(std::move(text)) {}
  size_t write(uint8_t b) override { return write(&b, 1); }
  size_t write(const uint8_t* b, size_t n) override {
    out.append(reinterpret_cast<const char*>(b), n);
    return n;
  }
  int available() override { return static_cast<int>(in.size() - pos); }
  int read() override { return pos < in.size() ? static_cast<uint8_t>(in[pos++]) : -1; }
  int peek() override { return pos < in.size() ? static_cast<uint8_t>(in[pos]) : -1; }
  uint32_t session() override { return peer; }

  std::string in, out;
  size_t pos = 0;
  uint32_t peer = 0;
};

}  // namespace fuzz

// Stream: a Print that can also be read byte by byte (available/read/peek), plus
// bounded-wait helpers on top. Concrete streams say which thread may call them.
#pragma once

#include "Print.h"

class Stream : public Print {
public:
  using Print::write;

  // Virtual slots after Print's, in this order: available, read, peek.
  virtual int available() = 0;
  virtual int read() = 0;  // next byte 0..255, or negative when none
  virtual int peek() = 0;  // like read() without consuming
  // Which peer the byte last read came from: a stream whose far end can change
  // (a listener serving one connection after another) counts up when it does, so
  // readers can drop state built from the previous peer's bytes. 0 when fixed.
  virtual uint32_t session() { return 0; }

  void setTimeout(unsigned long ms) { _timeout_ms = ms; }
  unsigned long getTimeout() const { return _timeout_ms; }

  // Reads up to `length` bytes, waiting at most the timeout for each missing byte.
  size_t readBytes(char* buffer, size_t length);
  size_t readBytes(uint8_t* buffer, size_t length) {
    return readBytes(reinterpret_cast<char*>(buffer), length);
  }
  // As readBytes, but stops before `terminator` (which is consumed, not stored).
  size_t readBytesUntil(char terminator, char* buffer, size_t length);

protected:
  int timedRead();

  unsigned long _timeout_ms = 1000;
};

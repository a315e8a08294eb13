#include "HardwareSerial.h"

#include <cstdio>

ConsoleSerial Serial;

size_t ConsoleSerial::write(uint8_t b) { return write(&b, 1); }

size_t ConsoleSerial::write(const uint8_t* buffer, size_t size) {
  // Flushed at once: the same descriptor also carries raw writes of the companion
  // link, and console text must not overtake or trail them.
  size_t n = fwrite(buffer, 1, size, stdout);
  fflush(stdout);
  return n;
}

void ConsoleSerial::flush() { fflush(stdout); }

// HardwareSerial: the serial-port shape of a Stream (begin/end/operator bool), and
// the framework's console `Serial`, an output-only port on standard output.
// Console writes may come from any thread; each write reaches stdout in one call.
#pragma once

#include "Stream.h"

// Frame configuration codes; only 8N1 is used and the value is the framework's.
#define SERIAL_8N1 1043

class HardwareSerial : public Stream {
public:
  using Print::write;

  // Virtual slots after Stream's, in this order.
  virtual void begin(unsigned long baud) { begin(baud, SERIAL_8N1); }
  virtual void begin(unsigned long baud, uint16_t config) { (void)baud; (void)config; }
  virtual void end() {}
  virtual explicit operator bool() { return true; }
};

// Standard output as a serial port. Nothing is ever read from it: standard input
// belongs to the companion link.
class ConsoleSerial : public HardwareSerial {
public:
  using Print::write;

  size_t write(uint8_t b) override;
  size_t write(const uint8_t* buffer, size_t size) override;
  void flush() override;
  int available() override { return 0; }
  int read() override { return -1; }
  int peek() override { return -1; }
};

extern ConsoleSerial Serial;

// SimConsole, the node's companion stream `SimSerialPort`: a PosixSerial that also
// carries console commands of the simulation host inside the incoming bytes. The
// channel is active only when the simulation supplies simConsoleCommand at load
// time; otherwise this is a plain PosixSerial. Console frame, both directions:
//
//   +----------------------+----+---------+---------+------------------+
//   | F5 53 47 01 (magic)  | id | len hi  | len lo  | text (len bytes) |
//   +----------------------+----+---------+---------+------------------+
//   len big-endian; a reply carries its request's id; no terminator.
//
// All of it runs on the main thread, inside the framed link's stream calls.
#pragma once

#include "helpers/portduino/PosixSerial.h"

#include <deque>
#include <string>

// The simulation's console handler: a terminated command line (at most 4096
// characters, no trailing CR/LF) in, a terminated reply written into a 1024-byte
// buffer out. Weak: absent unless the simulation provides it.
extern "C" bool simConsoleCommand(char* line, char* reply) __attribute__((weak));

class SimConsole : public PosixSerial {
public:
  enum State : uint8_t { IDLE = 0, MAGIC = 1, ID = 2, LEN_HI = 3, LEN_LO = 4, PAYLOAD = 5 };

  static constexpr uint8_t MAGIC_BYTES[4] = {0xF5, 0x53, 0x47, 0x01};
  static constexpr uint16_t COMMAND_MAX = 4096;
  static constexpr unsigned long STALL_MS = 1000;
  static constexpr size_t REPLY_MAX = 1024;
  static constexpr size_t PUMP_BUDGET = 512;  // base bytes taken per stream call at most
  static constexpr size_t PASS_LIMIT = 256;   // pass-through bytes held at most before taking more

  SimConsole() : SimConsole(0, 1) {}
  SimConsole(int in, int out) : PosixSerial(in, out) {}

  void begin(unsigned long baud) override { begin(baud, SERIAL_8N1); }
  // Starts the base stream; when the handler is present, frames the stream and
  // writes the greeting "serial: framed rpc v1\r\n".
  void begin(unsigned long baud, uint16_t config) override;
  int available() override;
  int peek() override;
  int read() override;
  bool inputPending() override;

  bool isFramed() const { return _framed; }

  // The companion connection of the bytes handed on; when it changes, what the
  // previous companion left in this stream has been dropped.
  uint32_t session() override { return _connection; }

protected:
  // The millisecond clock of the stall rule.
  virtual unsigned long nowMillis();
  // True when the console handler is present; fixed at load time.
  virtual bool handlerPresent();
  // Runs one command through the handler.
  virtual void callHandler(char* line, char* reply);

private:
  void pump();
  // A byte from the base stream, after dropping state of an earlier companion.
  int takeFromBase();
  void newCompanion(uint32_t connection);
  void take(uint8_t b);
  void passHeld();
  void run();

  bool _framed = false;
  State _state = IDLE;
  uint8_t _matched = 0;
  uint8_t _id = 0;
  uint16_t _len = 0;
  uint16_t _got = 0;
  unsigned long _last_byte = 0;  // ms, when the last byte left the base queue
  std::string _held;             // a magic prefix that may be starting
  std::string _payload;          // command bytes, at most COMMAND_MAX
  std::deque<uint8_t> _pass;     // bytes for the framed link
  uint32_t _connection = 0;      // companion connection of the bytes handed on last
};

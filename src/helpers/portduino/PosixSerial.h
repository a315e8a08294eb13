// The companion byte stream: a TCP listener serving one companion at a time
// (TARNWICK_SERIAL_LISTEN=addr:port) or a pair of descriptors (stdin/stdout).
// A detached reader thread queues incoming bytes and wakes the main loop; the
// stream calls (available/peek/read/write) come from the main thread. The object
// must live for the rest of the process once begin() has run.
#pragma once

#include <HardwareSerial.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>

class PosixSerial : public HardwareSerial {
public:
  using Print::write;

  PosixSerial(int in, int out) : _in(in), _out(out) {}

  size_t write(uint8_t b) override { return write(&b, 1); }
  // Always returns len: bytes are dropped while no companion is connected or
  // after a send error.
  size_t write(const uint8_t* buf, size_t len) override;
  void flush() override {}
  int available() override;
  int read() override;
  int peek() override;
  void begin(unsigned long baud) override { begin(baud, SERIAL_8N1); }
  // Starts the link once; baud and config are ignored. A bad listen address or a
  // socket that cannot listen ends the process with status 1.
  void begin(unsigned long baud, uint16_t config) override;
  void end() override {}
  explicit operator bool() override { return true; }

  // The port the listener is bound to (useful with port 0); -1 in descriptor mode.
  int listenPort() const;

  // The companion connection the byte last read came from: connections
  // accepted so far at that time (0 in descriptor mode). Main thread.
  uint32_t session() override { return _read_connection; }

protected:
  // Appends to the receive queue and wakes the main loop (reader thread).
  void received(const uint8_t* buf, size_t len);

private:
  void readDescriptor();
  void serveListener();

  int _in;
  int _out;
  std::string _listen;         // TARNWICK_SERIAL_LISTEN in listener mode; empty: descriptors
  int _listener = -1;
  std::atomic<int> _client{-1};  // connected companion, -1 when none; closed under _tx_mu
  bool _started = false;
  std::mutex _rx_mu;           // guards _rx
  std::mutex _tx_mu;           // serialises output and the closing of _client
  std::deque<uint8_t> _rx;     // received, not yet read; unbounded
  uint32_t _connection = 0;    // guarded by _rx_mu: connections accepted; bytes in _rx are from it
  uint32_t _read_connection = 0;  // main thread: _connection when the last byte was read
};

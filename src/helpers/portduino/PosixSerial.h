// The companion byte stream: a TCP listener serving one companion at a time
// (TARNWICK_SERIAL_LISTEN=addr:port), a pseudo-terminal whose opener is the
// companion (TARNWICK_SERIAL_PTY=path), or a pair of descriptors (stdin/stdout).
// A detached reader thread queues incoming bytes in a bounded ring and wakes the
// main loop; while the ring is full it stops reading, so the peer is pushed back.
// The stream calls (available/peek/read/write) come from the main thread. The
// object must live for the rest of the process once begin() has run.
//
// Output follows the companion the main thread is serving: a write goes to the
// connected companion only once a byte of that connection has been read, so
// answers to an earlier companion never reach a later one. A companion that
// stops reading is dropped after WRITE_STALL_MS instead of stalling the caller.
#pragma once

#include <HardwareSerial.h>

#include "PtyLink.h"

#include <cstdint>
#include <mutex>
#include <string>

class PosixSerial : public HardwareSerial {
public:
  using Print::write;

  static constexpr size_t RX_CAPACITY = 16384;  // bytes queued at most
  static constexpr size_t RX_CHUNK = 256;       // the reader's read size
  static constexpr int WRITE_STALL_MS = 500;    // longest wait for a companion to take output

  PosixSerial(int in, int out) : _in(in), _out(out) {}

  size_t write(uint8_t b) override { return write(&b, 1); }
  // Always returns len: bytes are dropped while no companion is being served or
  // after a send error.
  size_t write(const uint8_t* buf, size_t len) override;
  void flush() override {}
  int available() override;
  int read() override;
  int peek() override;
  void begin(unsigned long baud) override { begin(baud, SERIAL_8N1); }
  // Starts the link once; baud and config are ignored. A bad setting or a link
  // that cannot be set up ends the process with status 1.
  void begin(unsigned long baud, uint16_t config) override;
  // Removes the pseudo-terminal's link (at a clean exit); otherwise nothing.
  void end() override;
  explicit operator bool() override { return true; }

  // True while received bytes wait to be read; the main loop then does not idle.
  virtual bool inputPending();

  // The port the listener is bound to (useful with port 0); -1 otherwise.
  int listenPort() const;

  // The companion connection the byte last read came from: connections begun
  // so far at that time (0 in descriptor mode). Main thread.
  uint32_t session() override { return _read_connection; }

protected:
  // Appends to the receive queue and wakes the main loop (reader thread). The
  // caller never offers more than the room waitForRoom() reported.
  void received(const uint8_t* buf, size_t len);

private:
  enum class Mode : uint8_t { DESCRIPTORS, LISTENER, PTY };

  void beginListener(const char* value);
  void beginPty(const char* value);
  void readDescriptor();
  void serveListener();
  void servePty(PtyLink first);
  // Reader thread: blocks while the ring is full; then the room left (> 0).
  size_t waitForRoom();
  // Reader thread: drops what is queued and starts connection number n+1,
  // whose output goes to `fd` (-1: none).
  void beginConnection(int fd, int keeper = -1);
  void endConnection(int fd);
  // Caller holds _tx_mu: the send loop with its bounded wait.
  void sendLocked(int fd, const uint8_t* buf, size_t len);
  void dropStalledLocked();

  int _in;
  int _out;
  Mode _mode = Mode::DESCRIPTORS;
  std::string _setting;        // the listen or pty variable's value, as set
  int _listener = -1;
  bool _started = false;
  int _room_fd = -1;           // eventfd: the main thread made room in a full ring

  std::mutex _rx_mu;
  uint8_t _rx[RX_CAPACITY];    // guarded by _rx_mu: ring of received bytes
  size_t _rx_head = 0;         // guarded by _rx_mu
  size_t _rx_count = 0;        // guarded by _rx_mu
  bool _reader_waiting = false;  // guarded by _rx_mu: the reader waits for room
  uint32_t _connection = 0;    // guarded by _rx_mu: connections begun; bytes in _rx are from it
  uint32_t _read_connection = 0;  // main thread: _connection when the last byte was read

  std::mutex _tx_mu;           // serialises output and switching connections
  int _client = -1;            // guarded by _tx_mu: where output goes, -1 when nowhere
  uint32_t _client_connection = 0;  // guarded by _tx_mu: the connection _client belongs to
  int _pty_keeper = -1;        // guarded by _tx_mu: our own open of _client's terminal side
  std::string _pty_device;     // guarded by _tx_mu: the terminal the pty link points at
};

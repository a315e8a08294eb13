// A companion link to one node: a TCP connection, a serial device, or the
// standard input and output of a node process this link started. Sends command frames and
// reassembles the node's frames from the byte stream, skipping any bytes
// outside frames (the node's banner and log lines share its stdout).
// Not thread-safe: one thread uses a link at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace tarnwick::client {

using Frame = std::vector<uint8_t>;

class Link {
 public:
  // Connects to "host:port" (a name, an IPv4 address or "[IPv6]:port"),
  // retrying until `timeout_ms` has passed (a node that was just started may
  // not listen yet). Null and `err` set on failure.
  static std::unique_ptr<Link> connectTcp(const std::string& addr_port, int timeout_ms, std::string* err);
  // Opens a serial device (a node's pseudo-terminal) in raw mode at 115200.
  static std::unique_ptr<Link> openDevice(const std::string& path, std::string* err);
  // A path (it holds a '/') opens a device; anything else connects by TCP.
  static std::unique_ptr<Link> open(const std::string& target, int timeout_ms, std::string* err);
  // Starts `argv` with its stdin and stdout connected to the link; `env`
  // entries ("NAME=value") are added to this process's environment.
  static std::unique_ptr<Link> spawnStdio(const std::vector<std::string>& argv,
                                          const std::vector<std::string>& env, std::string* err);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Writes one frame (1..176 bytes). False when it is too long or the write failed.
  bool send(const Frame& frame);
  // Writes raw bytes as they are (for tests of the node's framing).
  bool sendRaw(const uint8_t* data, size_t len);
  // The next frame from the node, waiting at most `timeout_ms` (0: only what
  // has arrived); false on timeout or when the node closed the link (then
  // `closed()` is true).
  bool receive(Frame* out, int timeout_ms);
  bool closed() const { return _closed; }
  // Bytes seen outside frames (the banner on stdio), for diagnostics.
  const std::string& stray() const { return _stray; }
  pid_t child() const { return _child; }
  // The descriptor frames arrive on, for a caller that waits on several links with poll.
  int readFd() const { return _rfd; }

 private:
  Link(int rfd, int wfd, pid_t child) : _rfd(rfd), _wfd(wfd), _child(child) {}
  bool takeFrame(Frame* out);

  int _rfd;
  int _wfd;
  pid_t _child;
  bool _closed = false;
  std::deque<uint8_t> _in;
  std::string _stray;
};

}  // namespace tarnwick::client

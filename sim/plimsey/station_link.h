// A station's UDP link to the ether hub: address parsing, the join
// handshake, sending, and the checks every received datagram must pass (from
// the hub's address and port, well formed, addressed to this station).
// Owned by the library's Station; open() and join() run on the opening
// thread before the library thread starts; afterwards send() is called under
// the Station's state mutex and receive() only on the library thread.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "ether_wire.h"

namespace plim {

struct LinkCounters {
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> received{0};     // accepted from the hub
  std::atomic<uint64_t> stranger{0};     // dropped: not from the hub's address
  std::atomic<uint64_t> malformed{0};    // dropped: bad format, or addressed to another station
  std::atomic<uint64_t> unexpected{0};   // dropped: well formed but not meant for a station now
  std::atomic<uint64_t> send_errors{0};
};

class StationLink {
 public:
  StationLink() = default;
  StationLink(const StationLink&) = delete;
  StationLink& operator=(const StationLink&) = delete;
  ~StationLink() { close(); }

  // An empty `ether` makes a radio alone (no socket). False with `*err` set
  // on a bad address or a socket that cannot be bound.
  bool open(uint32_t station, const char* bind_addr, const char* ether, std::string* err);
  // Sends a join every `interval_ms` until the hub welcomes or refuses the
  // station, or `timeout_ms` passes. False with `*err` set when not accepted.
  bool join(int timeout_ms, int interval_ms, std::string* err);
  void leave();
  void close();

  bool alone() const { return _fd < 0; }
  int fd() const { return _fd; }
  uint32_t station() const { return _station; }
  void send(const uint8_t* data, size_t len);

  enum class Rx { kNone, kSignal, kDropped, kWelcome };
  // Reads one waiting datagram. kSignal fills `*s`, whose payload points into
  // `storage` (at least kMaxDatagram + 1 bytes). kWelcome fills `*status` and
  // copies the reason (printable characters only) into `*reason`.
  Rx receive(uint8_t* storage, brackle::Signal* s, brackle::WelcomeStatus* status = nullptr,
             std::string* reason = nullptr);

  LinkCounters counters;

 private:
  bool fromHub(const sockaddr_storage& from, socklen_t len) const;

  int _fd = -1;
  uint32_t _station = 0;
  sockaddr_storage _hub{};
  socklen_t _hub_len = 0;
};

// Splits "host:port" or "[v6]:port"; false when it is not of that form.
bool splitHostPort(const std::string& addr, std::string* host, std::string* port);

}  // namespace plim

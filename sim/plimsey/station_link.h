// A station's UDP link to the ether hub: address parsing, the join
// handshake, sending, the checks every received datagram must pass (from
// the hub's address and port, well formed, addressed to this station), and
// keeping the link: pings at the interval the hub names, joins again with
// back-off when the hub goes silent or no longer knows the station.
// Owned by the library's Station; open() and join() run on the opening
// thread before the library thread starts; afterwards send() is called under
// the Station's state mutex, receive() and keep() only on the library thread.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "clock_wire.h"
#include "ether_wire.h"
#include "stamped_receive.h"

namespace plim {

struct LinkCounters {
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> received{0};     // accepted from the hub
  std::atomic<uint64_t> stranger{0};     // dropped: not from the hub's address
  std::atomic<uint64_t> malformed{0};    // dropped: bad format, or addressed to another station
  std::atomic<uint64_t> unexpected{0};   // dropped: well formed but not meant for a station now
  std::atomic<uint64_t> send_errors{0};
  std::atomic<uint64_t> rejoins{0};      // times the link came back after losing its hub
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
  // Sends joins, at growing gaps with jitter, until the hub welcomes or
  // refuses the station. A hub that does not answer may be busy: it gets
  // kJoinPatienceMs; an address whose host says nothing listens there gets
  // kJoinNoHubMs; an id in use waits until its holder may count as gone.
  // False with `*err` set when not accepted.
  bool join(std::string* err);
  static constexpr int kJoinPatienceMs = 10000;
  static constexpr int kJoinNoHubMs = 3000;
  void leave();
  void close();
  // On virtual time, where keep() does not run: a ping the hub answers, and
  // when the hub was last heard (monotonic ms; any datagram from it).
  void ping();
  int64_t lastHeardMs() const { return _last_heard_ms; }
  // The keep-alive interval the hub named last (kPingIntervalMs when it
  // named none). Library thread, or the opening thread before it runs.
  uint32_t keepaliveMs() const { return _keepalive_ms; }

  bool alone() const { return _fd < 0; }
  int fd() const { return _fd; }
  uint32_t station() const { return _station; }
  // Radio states and transmissions: dropped while the link is offline (a
  // radio nobody hears), so a new hub does not count them as foreign.
  void send(const uint8_t* data, size_t len);
  bool online() const { return _online; }

  enum class Rx { kNone, kSignal, kDropped, kWelcome, kRejoined, kClock };
  // Hands out one waiting datagram. The socket is read in batches; kNone
  // comes without a system call once a batch came back short (the socket
  // was empty then), so a drain costs one call. kSignal fills `*s`, whose payload points into
  // `storage` (at least kMaxDatagram + 1 bytes). kWelcome fills `*status` and
  // copies the reason (printable characters only) into `*reason`. After
  // join(), a welcome that brings an offline link back gives kRejoined (the
  // caller re-announces its radio state); a refusal takes the link offline.
  // kClock: a well-formed header of a hub-to-participant clock message, left
  // in `storage` (its length in lastLength()) for the clock's own decoder.
  Rx receive(uint8_t* storage, brackle::Signal* s, brackle::WelcomeStatus* status = nullptr,
             std::string* reason = nullptr);
  // Sends the ping or the join that is due at `now_ms` (monotonic) and
  // returns when to call again. Does nothing on a radio alone.
  int64_t keep(int64_t now_ms);

  size_t lastLength() const { return _last_len; }
  // Datagrams already read from the socket and not yet handed out: the
  // caller must not wait on the socket for them.
  bool holdsDatagrams() const { return _batch_next < _batch.count; }
  // Microseconds the last datagram read waited in the socket (0 when unknown).
  int64_t lastWaitUs() const { return _last_wait_us; }
  // Joins the hub's virtual clock as this station, as join() does the ether.
  bool clockJoin(int timeout_ms, int interval_ms, brackle::ClockWelcome* w, std::string* err);

  LinkCounters counters;

 private:
  bool fromHub(const sockaddr_storage& from, socklen_t len) const;
  void sendRaw(const uint8_t* data, size_t len);
  void goOffline(int64_t now_ms);
  uint32_t nextJitter();
  void adoptKeepalive(uint32_t named_ms);  // 0: the hub named none
  // While joining: errors the kernel reports for datagrams sent to the hub.
  void reportErrors(bool on);
  bool takeRefusal();
  bool nextDatagram(uint8_t* storage, size_t* len, sockaddr_storage* from, socklen_t* from_len);

  int _fd = -1;
  uint32_t _station = 0;
  sockaddr_storage _hub{};
  socklen_t _hub_len = 0;

  // Keeping the link; library thread only, except _online (read by send()).
  std::atomic<bool> _online{false};
  bool _kept = false;            // join() succeeded: receive() and keep() manage the link
  int64_t _last_heard_ms = 0;    // last datagram from the hub
  int64_t _next_ping_ms = 0;
  int64_t _last_ping_ms = 0;
  uint32_t _keepalive_ms = brackle::kPingIntervalMs;
  uint32_t _welcome_keepalive_ms = 0;  // the interval the last welcome named (0: none)
  int64_t _next_join_ms = 0;     // while offline
  int _backoff_ms = 0;           // while offline: the wait before the next join
  uint32_t _jitter = 0;          // xorshift state spreading the joins of many stations
  size_t _last_len = 0;
  int64_t _last_wait_us = 0;
  brackle::StampedBatch _batch;  // datagrams read and not yet handed out: [_batch_next, _batch.count)
  int _batch_next = 0;
  bool _batch_short = false;     // the last batch came back short: the socket was empty
};

// Splits "host:port" or "[v6]:port"; false when it is not of that form.
bool splitHostPort(const std::string& addr, std::string* host, std::string* port);

}  // namespace plim

#include "station_link.h"

#include <fcntl.h>
#include <linux/errqueue.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "stamped_receive.h"

namespace plim {
namespace {

constexpr size_t kMaxReason = 120;
// Joins again after losing the hub: the first at once (give or take the
// jitter), then after 200 ms, doubling up to 5 s.
constexpr int kFirstBackoffMs = 200;
constexpr int kMaxBackoffMs = 5000;
// The first join goes at once; unanswered ones are repeated after 200 ms,
// then at doubling gaps up to 2 s, each with up to a quarter more of jitter:
// a busy hub is not flooded by the joins of a mesh starting at once.
constexpr int kJoinMaxGapMs = 2000;
// A refusal because a live station holds the id may be a node restarted
// before the hub noticed its old incarnation went silent: keep asking (every
// 200 ms: this hub answers) until that one would count as gone, the alive
// time of the holder's interval (named in the refusal) and a margin.
constexpr int kInUseMarginMs = 1500;

int64_t nowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool resolve(const std::string& host, const std::string& port, int family, bool passive, sockaddr_storage* out,
             socklen_t* out_len, std::string* err) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0 || res == nullptr) {
    *err = "cannot resolve " + host + ": " + gai_strerror(rc);
    return false;
  }
  std::memcpy(out, res->ai_addr, res->ai_addrlen);
  *out_len = socklen_t(res->ai_addrlen);
  freeaddrinfo(res);
  return true;
}

}  // namespace

bool splitHostPort(const std::string& addr, std::string* host, std::string* port) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= addr.size()) return false;
  std::string h = addr.substr(0, colon), p = addr.substr(colon + 1);
  if (h.front() == '[') {
    if (h.size() < 3 || h.back() != ']') return false;
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string::npos) {
    return false;  // a bare IPv6 address needs brackets
  }
  if (p.size() > 5) return false;
  unsigned long v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + unsigned(c - '0');
  }
  if (v == 0 || v > 65535) return false;
  *host = h;
  *port = p;
  return true;
}

bool StationLink::open(uint32_t station, const char* bind_addr, const char* ether, std::string* err) {
  close();
  _station = station;
  if (ether == nullptr || *ether == '\0') return true;  // a radio alone
  std::string host, port;
  if (!splitHostPort(ether, &host, &port)) {
    *err = std::string("not an address of the form host:port: ") + ether;
    return false;
  }
  if (!resolve(host, port, AF_UNSPEC, false, &_hub, &_hub_len, err)) return false;
  sockaddr_storage local{};
  socklen_t local_len = 0;
  const char* b = (bind_addr && *bind_addr) ? bind_addr : "127.0.0.1";
  if (!resolve(b, "0", _hub.ss_family, true, &local, &local_len, err)) return false;
  _fd = socket(_hub.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (_fd < 0) {
    *err = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  int on = 1;
  setsockopt(_fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  if (bind(_fd, reinterpret_cast<sockaddr*>(&local), local_len) != 0) {
    *err = std::string("cannot bind ") + b + ": " + std::strerror(errno);
    close();
    return false;
  }
  reportErrors(true);
  return true;
}

// On while joining: an unconnected UDP socket learns of the host's "port
// unreachable" only with IP_RECVERR. Off afterwards, which also empties the
// error queue; SO_ERROR clears a pending error, so no poll reports one again.
void StationLink::reportErrors(bool on) {
  int v = on ? 1 : 0;
  if (_hub.ss_family == AF_INET6)
    setsockopt(_fd, IPPROTO_IPV6, IPV6_RECVERR, &v, sizeof v);
  else
    setsockopt(_fd, IPPROTO_IP, IP_RECVERR, &v, sizeof v);
  if (!on) {
    int e = 0;
    socklen_t l = sizeof e;
    getsockopt(_fd, SOL_SOCKET, SO_ERROR, &e, &l);
  }
}

// Empties the error queue; true when the host refused a datagram (nothing
// listens on the hub's port).
bool StationLink::takeRefusal() {
  bool refused = false;
  int e = 0;
  socklen_t l = sizeof e;
  if (getsockopt(_fd, SOL_SOCKET, SO_ERROR, &e, &l) == 0 && e == ECONNREFUSED) refused = true;
  for (int i = 0; i < 64; i++) {
    uint8_t data[64];
    alignas(cmsghdr) char ctl[512];
    sockaddr_storage to{};
    iovec iov{data, sizeof data};
    msghdr mh{};
    mh.msg_name = &to;
    mh.msg_namelen = sizeof to;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = ctl;
    mh.msg_controllen = sizeof ctl;
    if (recvmsg(_fd, &mh, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
      bool ip = (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) ||
                (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR);
      if (!ip) continue;
      sock_extended_err ee;
      std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
      if (ee.ee_errno == ECONNREFUSED) refused = true;
    }
  }
  return refused;
}

void StationLink::close() {
  if (_fd >= 0) ::close(_fd);
  _fd = -1;
  _hub_len = 0;
  _kept = false;
  _online = false;
  _keepalive_ms = brackle::kPingIntervalMs;
  _batch.count = 0;
  _batch_next = 0;
  _batch_short = false;
}

void StationLink::send(const uint8_t* data, size_t len) {
  if (_kept && !_online) return;
  sendRaw(data, len);
}

void StationLink::sendRaw(const uint8_t* data, size_t len) {
  if (_fd < 0 || len == 0) return;
  ssize_t n = sendto(_fd, data, len, 0, reinterpret_cast<const sockaddr*>(&_hub), _hub_len);
  if (n == ssize_t(len))
    counters.sent++;
  else
    counters.send_errors++;
}

void StationLink::ping() {
  uint8_t buf[brackle::kHeaderSize + 1];
  sendRaw(buf, brackle::encodePing(buf, sizeof buf, _station));
}

void StationLink::leave() {
  uint8_t buf[brackle::kHeaderSize];
  send(buf, brackle::encodeLeave(buf, sizeof buf, _station));
}

uint32_t StationLink::nextJitter() {
  _jitter ^= _jitter << 13;
  _jitter ^= _jitter >> 17;
  _jitter ^= _jitter << 5;
  return _jitter;
}

void StationLink::goOffline(int64_t now_ms) {
  _online = false;
  _backoff_ms = kFirstBackoffMs;
  _next_join_ms = now_ms + int64_t(nextJitter() % kFirstBackoffMs);
}

void StationLink::adoptKeepalive(uint32_t named_ms) {
  uint32_t k = named_ms ? named_ms : uint32_t(brackle::kPingIntervalMs);
  if (k == _keepalive_ms) return;
  _keepalive_ms = k;
  _next_ping_ms = _last_ping_ms + k;
}

int64_t StationLink::keep(int64_t now_ms) {
  if (_fd < 0 || !_kept) return INT64_MAX;
  uint8_t buf[brackle::kHeaderSize + 1];
  const int64_t silent_ms = brackle::hubSilentMs(_keepalive_ms);
  if (_online && now_ms - _last_heard_ms >= silent_ms) goOffline(now_ms);
  if (_online) {
    if (now_ms >= _next_ping_ms) {
      sendRaw(buf, brackle::encodePing(buf, sizeof buf, _station));
      _last_ping_ms = now_ms;
      _next_ping_ms = now_ms + _keepalive_ms;
    }
    int64_t silent_at = _last_heard_ms + silent_ms;
    return _next_ping_ms < silent_at ? _next_ping_ms : silent_at;
  }
  if (now_ms >= _next_join_ms) {
    sendRaw(buf, brackle::encodeJoin(buf, sizeof buf, _station, brackle::kJoinRejoin | brackle::kJoinTimesFromStart));
    _next_join_ms = now_ms + _backoff_ms + int64_t(nextJitter() % (unsigned(_backoff_ms) / 4 + 1));
    _backoff_ms = _backoff_ms * 2 > kMaxBackoffMs ? kMaxBackoffMs : _backoff_ms * 2;
  }
  return _next_join_ms;
}

bool StationLink::fromHub(const sockaddr_storage& from, socklen_t len) const {
  if (len != _hub_len || from.ss_family != _hub.ss_family) return false;
  if (from.ss_family == AF_INET) {
    auto a = reinterpret_cast<const sockaddr_in*>(&from);
    auto b = reinterpret_cast<const sockaddr_in*>(&_hub);
    return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
  }
  if (from.ss_family == AF_INET6) {
    auto a = reinterpret_cast<const sockaddr_in6*>(&from);
    auto b = reinterpret_cast<const sockaddr_in6*>(&_hub);
    return a->sin6_port == b->sin6_port && std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0;
  }
  return false;
}

bool StationLink::nextDatagram(uint8_t* storage, size_t* len, sockaddr_storage* from, socklen_t* from_len) {
  if (_batch_next >= _batch.count) {
    if (_batch_short) {
      _batch_short = false;  // the socket was empty when last read: the caller polls again
      return false;
    }
    _batch_next = 0;
    if (brackle::receiveStampedBatch(_fd, &_batch) == 0) return false;
    _batch_short = _batch.count < brackle::StampedBatch::kBatch;
  }
  const brackle::StampedBatch::Item& it = _batch.items[_batch_next];
  const uint8_t* bytes = _batch.bytes[_batch_next];
  _batch_next++;
  // The real length (MSG_TRUNC): an oversized datagram is refused rather
  // than read cut short.
  *len = size_t(it.size);
  static_assert(brackle::StampedBatch::kSlot <= brackle::kMaxDatagram + 1, "a slot fits the caller's storage");
  std::memcpy(storage, bytes, std::min(*len, brackle::StampedBatch::kSlot));
  *from = it.from;
  *from_len = it.from_len;
  // How long the datagram sat in the socket: the kernel stamped its arrival
  // on the wall clock. A signal is timed from its arrival, not from when
  // this thread got round to it. A wall clock stepped meanwhile gives
  // nonsense: then nothing is known.
  int64_t waited = it.stamped ? brackle::wallNowUs() - it.arrived_wall_us : 0;
  _last_wait_us = it.stamped && brackle::plausibleWait(waited) ? waited : 0;
  return true;
}

StationLink::Rx StationLink::receive(uint8_t* storage, brackle::Signal* s, brackle::WelcomeStatus* status,
                                     std::string* reason) {
  if (_fd < 0) return Rx::kNone;
  sockaddr_storage from{};
  socklen_t from_len = 0;
  size_t len = 0;
  if (!nextDatagram(storage, &len, &from, &from_len)) return Rx::kNone;
  if (!fromHub(from, from_len)) {
    counters.stranger++;
    return Rx::kDropped;
  }
  brackle::Header h;
  if (len > brackle::kMaxDatagram || !brackle::decodeHeader(storage, len, &h) || h.station != _station) {
    counters.malformed++;
    return Rx::kDropped;
  }
  if (h.type == brackle::MsgType::kSignal) {
    if (!brackle::decodeSignal(storage, len, s)) {
      counters.malformed++;
      return Rx::kDropped;
    }
    counters.received++;
    _last_heard_ms = nowMs();
    return Rx::kSignal;
  }
  if (h.type == brackle::MsgType::kPong) {
    uint32_t keepalive = 0;
    if (!brackle::decodePong(storage, len, &keepalive)) {
      counters.malformed++;
      return Rx::kDropped;
    }
    counters.received++;
    // Only an online link takes a pong as a sign of life (and its interval);
    // an offline one waits for the welcome of its rejoin.
    if (_online) {
      _last_heard_ms = nowMs();
      adoptKeepalive(keepalive);
    }
    return Rx::kDropped;
  }
  if (h.type == brackle::MsgType::kWelcome) {
    brackle::WelcomeStatus st;
    const char* r = nullptr;
    size_t rlen = 0;
    uint32_t keepalive = 0;
    if (!brackle::decodeWelcome(storage, len, &st, &r, &rlen, &keepalive)) {
      counters.malformed++;
      return Rx::kDropped;
    }
    counters.received++;
    _welcome_keepalive_ms = keepalive;
    if (status) *status = st;
    if (reason) {
      reason->clear();
      for (size_t i = 0; i < rlen && reason->size() < kMaxReason; i++)
        if (r[i] >= 0x20 && r[i] < 0x7f) reason->push_back(r[i]);
    }
    if (!_kept) return Rx::kWelcome;
    int64_t now = nowMs();
    if (st != brackle::WelcomeStatus::kAccepted) {
      if (_online) goOffline(now);
      return Rx::kWelcome;
    }
    if (_online) {
      counters.unexpected++;  // another answer to a join already welcomed
      return Rx::kWelcome;
    }
    _online = true;
    _last_heard_ms = now;
    _keepalive_ms = keepalive ? keepalive : uint32_t(brackle::kPingIntervalMs);
    _last_ping_ms = now;
    _next_ping_ms = now + _keepalive_ms;
    counters.rejoins++;
    return Rx::kRejoined;
  }
  if (h.type == brackle::MsgType::kClockWelcome || h.type == brackle::MsgType::kClockTick ||
      h.type == brackle::MsgType::kClockBusyAck) {
    counters.received++;
    _last_len = len;
    _last_heard_ms = nowMs();
    return Rx::kClock;
  }
  // Join, RadioState, TxStart, Leave and the participants' clock reports only ever go to the hub.
  counters.malformed++;
  return Rx::kDropped;
}

bool StationLink::join(std::string* err) {
  if (_fd < 0) return true;
  uint8_t join[brackle::kHeaderSize + 1];
  size_t join_len = brackle::encodeJoin(join, sizeof join, _station, brackle::kJoinTimesFromStart);
  uint8_t storage[brackle::kMaxDatagram + 1];
  int64_t start = nowMs();
  _jitter = _station * 2654435761u + uint32_t(start) + 1;
  int64_t deadline = start + kJoinPatienceMs;
  int64_t next_send = start;
  int gap = kFirstBackoffMs;
  bool no_hub = false;
  std::string in_use;
  for (;;) {
    int64_t now = nowMs();
    if (now >= deadline) break;
    if (now >= next_send) {
      sendRaw(join, join_len);
      next_send = now + gap + int64_t(nextJitter() % unsigned(gap / 4 + 1));
      if (in_use.empty()) gap = std::min(gap * 2, kJoinMaxGapMs);
    }
    int64_t wait = (next_send < deadline ? next_send : deadline) - now;
    pollfd pfd{_fd, POLLIN, 0};
    if (poll(&pfd, 1, int(wait)) <= 0) continue;
    if ((pfd.revents & POLLERR) && takeRefusal() && !no_hub && in_use.empty()) {
      // Nothing listens there (yet): a hub starting late still gets a moment.
      no_hub = true;
      deadline = std::min(deadline, start + kJoinNoHubMs);
    }
    for (int i = 0; i < 64; i++) {
      brackle::Signal s;
      brackle::WelcomeStatus st;
      std::string reason;
      Rx r = receive(storage, &s, &st, &reason);
      if (r == Rx::kNone) break;
      if (r == Rx::kSignal) counters.unexpected++;
      if (r != Rx::kWelcome) continue;
      if (st == brackle::WelcomeStatus::kAccepted) {
        int64_t t = nowMs();
        _kept = true;
        _online = true;
        _last_heard_ms = t;
        _keepalive_ms = _welcome_keepalive_ms ? _welcome_keepalive_ms : uint32_t(brackle::kPingIntervalMs);
        _last_ping_ms = t;
        _next_ping_ms = t + _keepalive_ms;
        _batch_short = false;  // the drain ends here; the library thread reads on
        reportErrors(false);
        return true;
      }
      if (st == brackle::WelcomeStatus::kInUse) {
        if (in_use.empty()) {
          uint32_t held = _welcome_keepalive_ms ? _welcome_keepalive_ms : uint32_t(brackle::kPingIntervalMs);
          deadline = nowMs() + brackle::aliveMs(held) + kInUseMarginMs;
          gap = kFirstBackoffMs;
        }
        in_use = reason;
        continue;
      }
      *err = std::string(st == brackle::WelcomeStatus::kUnknownStation ? "the ether does not know station "
                                                                       : "the ether refused station ") +
             std::to_string(_station) + (reason.empty() ? "" : ": " + reason);
      return false;
    }
  }
  if (!in_use.empty()) {
    *err = "the ether refused station " + std::to_string(_station) + ": " + in_use;
    return false;
  }
  if (no_hub) {
    *err = "no answer from the ether within " + std::to_string(kJoinNoHubMs / 1000) +
           " s: the host says nothing listens on its port";
    return false;
  }
  *err = "no answer from the ether within " + std::to_string(kJoinPatienceMs / 1000) + " s";
  return false;
}

bool StationLink::clockJoin(int timeout_ms, int interval_ms, brackle::ClockWelcome* w, std::string* err) {
  if (_fd < 0) {
    *err = "virtual time needs an ether to keep it";
    return false;
  }
  uint8_t msg[brackle::kClockJoinSize];
  size_t msg_len = brackle::encodeClockJoin(msg, sizeof msg, _station, brackle::ClockRole::kStation);
  uint8_t storage[brackle::kMaxDatagram + 1];
  int64_t deadline = nowMs() + timeout_ms;
  int64_t next_send = nowMs();
  for (;;) {
    int64_t now = nowMs();
    if (now >= deadline) break;
    if (now >= next_send) {
      send(msg, msg_len);
      next_send = now + interval_ms;
    }
    pollfd pfd{_fd, POLLIN, 0};
    if (poll(&pfd, 1, int((next_send < deadline ? next_send : deadline) - now)) <= 0) continue;
    for (int i = 0; i < 64; i++) {
      brackle::Signal s;
      Rx r = receive(storage, &s);
      if (r == Rx::kNone) break;
      if (r == Rx::kSignal || r == Rx::kWelcome) counters.unexpected++;
      if (r != Rx::kClock) continue;
      if (!brackle::decodeClockWelcome(storage, _last_len, w)) {
        counters.unexpected++;  // a tick or an acknowledgement before the welcome
        continue;
      }
      if (w->status == brackle::ClockStatus::kAccepted) {
        _batch_short = false;  // the drain ends here; the library thread reads on
        return true;
      }
      *err = w->status == brackle::ClockStatus::kRealTime ? "the ether runs in real time (start it with --clock virtual)"
                                                          : "the ether's clock refused station " + std::to_string(_station);
      return false;
    }
  }
  *err = "no answer from the ether's clock within " + std::to_string(timeout_ms / 1000) + " s";
  return false;
}

}  // namespace plim

/*
 * Takes part in a hub's virtual time over a connected UDP socket. join repeats its request until a
 * welcome supplies the id, seed, epoch and current time; waitUntil then reports a wake time and
 * loops on ticks until that time is reached. Both idle reports and ticks can be lost, so reports
 * are numbered and repeated. The tick and report counters are shared between sendIdle and
 * waitUntil, and waitUntil fails unless join succeeded first.
 */
#include "virtual_clock.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "clock_wire.h"

namespace tarnwick::client {
namespace {

constexpr long long kResendMs = 1000;  // an idle report is repeated while no tick comes

// Monotonic time, so setting the wall clock neither stretches nor cuts a timeout.
long long monoMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// A UDP socket connected to `hub`, so only the hub's datagrams arrive.
int connectUdp(const std::string& hub, std::string* err) {
  // The last colon splits, so "[::1]:5000" gives host "[::1]" and port "5000"; the brackets are
  // then dropped because getaddrinfo wants the bare address.
  size_t colon = hub.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == hub.size()) {
    *err = "not an address of the form host:port: " + hub;
    return -1;
  }
  std::string host = hub.substr(0, colon), port = hub.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0 || !res) {
    *err = "cannot resolve " + host + ": " + gai_strerror(rc);
    return -1;
  }
  int fd = socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    *err = std::string("cannot reach ") + hub + ": " + std::strerror(errno);
    close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  return fd;
}

}  // namespace

VirtualClock::~VirtualClock() {
  leave();
  if (_fd >= 0) close(_fd);
}

bool VirtualClock::join(const std::string& hub, std::string* err, int timeout_ms) {
  if (_fd >= 0) close(_fd);
  _fd = connectUdp(hub, err);
  if (_fd < 0) return false;
  uint8_t msg[brackle::kMaxDatagram + 1];
  size_t n = brackle::encodeClockJoin(msg, sizeof msg, 0, brackle::ClockRole::kClient);
  long long deadline = monoMs() + timeout_ms;
  while (monoMs() < deadline) {
    // Sent again on each pass, since the request or its answer may be lost. With a silent hub each
    // poll lasts 200 ms, so the default 3000 ms allows about 15 tries.
    send(_fd, msg, n, 0);
    pollfd p{_fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    uint8_t in[brackle::kMaxDatagram + 1];
    ssize_t got = recv(_fd, in, sizeof in, 0);
    brackle::ClockWelcome w;
    if (got <= 0 || !brackle::decodeClockWelcome(in, size_t(got), &w)) continue;
    if (w.status != brackle::ClockStatus::kAccepted) {
      *err = w.status == brackle::ClockStatus::kRealTime ? "the ether at " + hub + " runs in real time"
                                                         : "the ether's clock refused the client";
      close(_fd);
      _fd = -1;
      return false;
    }
    _id = w.participant;
    _now = w.now_us;
    _seed = w.seed;
    _epoch = w.epoch_s;
    // Both counters restart with the new seat, so the first idle report is number 1 and names tick
    // 0.
    _tick = 0;
    _report = 0;
    return true;
  }
  *err = "no answer from the ether's clock at " + hub;
  close(_fd);
  _fd = -1;
  return false;
}

void VirtualClock::sendIdle(uint64_t wake_us, bool again) {
  brackle::ClockMsg m;
  m.role = brackle::ClockRole::kClient;
  // A repeat keeps its number so the hub can recognise it; a new wait takes the next one.
  m.report = again ? _report : ++_report;
  m.tick = _tick;
  m.wake_us = wake_us;
  uint8_t msg[brackle::kClockIdleSize];
  send(_fd, msg, brackle::encodeClockIdle(msg, sizeof msg, _id, m), 0);
}

bool VirtualClock::waitUntil(uint64_t t_us, std::string* err, int timeout_ms) {
  if (_fd < 0) {
    *err = "not joined to a clock";
    return false;
  }
  // A time already reached sends no report, so the client stays busy.
  if (t_us <= _now) return true;
  sendIdle(t_us);
  long long deadline = monoMs() + timeout_ms;
  for (;;) {
    long long left = deadline - monoMs();
    if (left <= 0) break;
    pollfd p{_fd, POLLIN, 0};
    if (poll(&p, 1, int(std::min(left, kResendMs))) == 0) {
      // The same report again (the hub takes it once): a lost datagram is
      // made good, and a hub that is gone shows as a refused send.
      sendIdle(t_us, true);
      continue;
    }
    uint8_t in[brackle::kMaxDatagram + 1];
    ssize_t got = recv(_fd, in, sizeof in, 0);
    if (got < 0 && errno == ECONNREFUSED) {
      // The hub's port is closed: the hub is gone, and time with it.
      *err = "the ether's clock is gone (nothing listens at its address any more)";
      return false;
    }
    brackle::ClockMsg m;
    if (got <= 0 || !brackle::decodeClockTick(in, size_t(got), &m)) continue;
    _tick = m.tick;
    // Virtual time never steps back here, even if a tick carries an older time; its tick number is
    // still taken for the next report.
    if (m.now_us > _now) _now = m.now_us;
    if (_now >= t_us) return true;
    sendIdle(t_us);  // ticked early (e.g. a repeated wake): still waiting
  }
  *err = "no tick from the ether's clock for " + std::to_string(timeout_ms) + " ms";
  return false;
}

void VirtualClock::leave() {
  // The socket stays open, so joined() remains true until the destructor closes it.
  if (_fd >= 0) sendIdle(brackle::kClockNever);
}

}  // namespace tarnwick::client

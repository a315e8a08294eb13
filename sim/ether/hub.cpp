#include "hub.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "metrics.h"
#include "stamped_receive.h"

namespace brackle {

volatile std::sig_atomic_t Hub::s_stop = 0;

namespace {

// A signal's age in its u32 field: never negative, saturating.
uint32_t signalAge(int64_t us) {
  return us <= 0 ? 0 : us >= int64_t(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(us);
}

void putSignalAge(uint8_t* p, int64_t us) {
  uint32_t v = signalAge(us);
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}

int64_t monoUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t wallUs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

bool sameAddr(const sockaddr_storage& a, socklen_t al, const sockaddr_storage& b, socklen_t bl) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    auto* x = reinterpret_cast<const sockaddr_in*>(&a);
    auto* y = reinterpret_cast<const sockaddr_in*>(&b);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    auto* x = reinterpret_cast<const sockaddr_in6*>(&a);
    auto* y = reinterpret_cast<const sockaddr_in6*>(&b);
    return x->sin6_port == y->sin6_port && std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
  }
  return al == bl && std::memcmp(&a, &b, al) == 0;
}

std::string addrText(const sockaddr_storage& a) {
  char host[INET6_ADDRSTRLEN] = "?";
  uint16_t port = 0;
  if (a.ss_family == AF_INET) {
    auto* x = reinterpret_cast<const sockaddr_in*>(&a);
    inet_ntop(AF_INET, &x->sin_addr, host, sizeof host);
    port = ntohs(x->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  auto* y = reinterpret_cast<const sockaddr_in6*>(&a);
  inet_ntop(AF_INET6, &y->sin6_addr, host, sizeof host);
  port = ntohs(y->sin6_port);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

extern "C" void onStopSignal(int) { Hub::requestStop(); }

}  // namespace

bool sameAddress(const sockaddr_storage& a, socklen_t al, const sockaddr_storage& b, socklen_t bl) {
  return sameAddr(a, al, b, bl);
}

void WakeStats::add(int64_t late_us) {
  if (late_us < 0) late_us = 0;
  count++;
  max_us = std::max(max_us, late_us);
  sum_us += late_us;
  buckets[std::min<int64_t>(kBuckets - 1, late_us / 10)]++;
}

int64_t WakeStats::percentileUs(double q) const {
  if (count == 0) return 0;
  uint64_t want = static_cast<uint64_t>(q * static_cast<double>(count));
  uint64_t seen = 0;
  for (int i = 0; i < kBuckets; ++i) {
    seen += buckets[i];
    if (seen > want || seen == count) return (i + 1) * 10;
  }
  return max_us;
}

bool splitHostPort(const std::string& s, std::string* host, std::string* port) {
  if (!s.empty() && s[0] == '[') {
    auto close = s.find(']');
    if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    *host = s.substr(1, close - 1);
    *port = s.substr(close + 2);
  } else {
    auto colon = s.rfind(':');
    if (colon == std::string::npos || s.find(':') != colon) return false;
    *host = s.substr(0, colon);
    *port = s.substr(colon + 1);
  }
  if (host->empty() || port->empty() || port->size() > 5) return false;
  for (char c : *port)
    if (c < '0' || c > '9') return false;
  return std::stoul(*port) <= 65535;
}

Hub::Hub(HubConfig cfg) : _cfg(std::move(cfg)) {}

Hub::~Hub() {
  if (_metrics) _metrics->stop();
  if (_fd >= 0) ::close(_fd);
}

void Hub::requestStop() { s_stop = 1; }

bool Hub::open(std::string* err) {
  std::string host, port;
  if (!splitHostPort(_cfg.listen, &host, &port)) {
    *err = "--listen: \"" + _cfg.listen + "\" is not ADDR:PORT";
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    *err = "--listen: cannot resolve \"" + host + "\": " + gai_strerror(rc);
    return false;
  }
  std::string last = "no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      last = std::strerror(errno);
      ::close(fd);
      continue;
    }
    _fd = fd;
    break;
  }
  freeaddrinfo(res);
  if (_fd < 0) {
    *err = "--listen: cannot bind " + _cfg.listen + ": " + last;
    return false;
  }
  // The kernel's receive time of each datagram: how long it waited for the hub.
  int on = 1;
  setsockopt(_fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  // Bursts of joins and transmissions from many stations: room in the socket.
  int buf = 4 << 20;
  setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  setsockopt(_fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);

  _seed = _cfg.seed ? *_cfg.seed : (_cfg.topology && _cfg.topology->has_seed ? _cfg.topology->seed : 1);
  if (_cfg.topology) {
    // A table larger than the machine's memory would end in the OOM killer; refuse it plainly.
    uint64_t need = LinkTable::tableBytes(*_cfg.topology);
    uint64_t have = uint64_t(sysconf(_SC_PHYS_PAGES)) * uint64_t(sysconf(_SC_PAGESIZE));
    if (need > have / 2) {
      std::string where = _cfg.topology_path.empty() ? "topology" : "topology " + _cfg.topology_path;
      *err = where + ": " + LinkTable::tableBytesReason(*_cfg.topology) + ", needs " + std::to_string(need >> 20) +
             " MiB for the loss table, more than half of this machine's memory (" + std::to_string(have >> 20) +
             " MiB); list the links instead";
      return false;
    }
  }
  _links = _cfg.topology ? std::make_unique<LinkTable>(*_cfg.topology, _seed) : std::make_unique<LinkTable>();
  _medium = std::make_unique<Medium>(*_links, static_cast<MediumObserver*>(this));
  if (_cfg.topology)
    for (const StationSpec& st : _cfg.topology->stations)
      if (!st.name.empty()) _names[st.id] = st.name;
  if (!_records.open(_cfg.pcap_path, _cfg.events_path, _cfg.events_level, _names, err)) return false;
  // An events file at the full level has a too_weak line for every listening station, far or near.
  if (!_cfg.events_path.empty() && _cfg.events_level == EventsLevel::kAll) _medium->setFarListenersInBulk(false);
  if (!_cfg.control_path.empty() && !_control.open(_cfg.control_path, err)) return false;
  _origin_us = monoUs();
  _wall_origin_us = wallUs();
  if (_cfg.clock) {
    // Virtual time: events count from virtual 0, the capture from the run's epoch.
    _clock = std::make_unique<HubClock>(*_cfg.clock, _origin_us);
    _origin_us = 0;
    _wall_origin_us = _cfg.clock->epoch_s * 1000000;
  }
  _records.start(_seed, _links->size(), _links->open());
  if (!_cfg.metrics_listen.empty()) {
    _metrics = std::make_unique<MetricsServer>();
    if (!_metrics->start(_cfg.metrics_listen, snapshot(), err)) return false;
  }
  return true;
}

std::string Hub::boundAddress() const {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &len);
  return addrText(a);
}

void Hub::catchStopSignals() {
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, nullptr);
  struct sigaction sa{};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

void Hub::run() {
  // Precise wake-ups: the default 50 us timer slack would be most of the budget.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  catchStopSignals();  // already done by a caller that announced itself first; harmless twice
  if (_clock) {
    runVirtual();
    _records.close();
    if (_metrics) _metrics->publishLast(snapshot());
    return;
  }
  sigset_t waitmask;
  pthread_sigmask(SIG_SETMASK, nullptr, &waitmask);
  sigdelset(&waitmask, SIGINT);
  sigdelset(&waitmask, SIGTERM);

  while (!s_stop) {
    // What arrived while the last pass ran goes first, each datagram at its
    // arrival with the events due before it: a busy pass must not run a
    // frame's end ahead of a radio state that came before it.
    drainSocket();
    int64_t now = monoUs();
    _medium->advance(now);
    _advanced_us = now;
    flushOutbox();
    _records.flush();
    serveMetrics();
    int64_t due = _medium->nextDueUs();
    timespec ts{};
    timespec* tsp = nullptr;
    if (due != INT64_MAX) {
      int64_t wait = due - monoUs();
      if (wait < 0) wait = 0;
      ts.tv_sec = wait / 1000000;
      ts.tv_nsec = (wait % 1000000) * 1000;
      tsp = &ts;
    }
    const size_t first_control = pollSet();
    std::vector<pollfd>& pfds = _pfds;
    int n = ppoll(pfds.data(), pfds.size(), tsp, &waitmask);
    if (n > 0 && _metrics && (pfds[1].revents & POLLIN)) _metrics->clearWake();  // the request is served below
    if (n > 0 && (pfds[0].revents & POLLIN)) drainSocket();
    if (n > 0 && pfds.size() > first_control) {
      // Due events run first, so a change takes effect at the instant it is handled.
      _advanced_us = monoUs();
      _medium->advance(_advanced_us);
      _control.service(pfds.data() + first_control, pfds.size() - first_control,
                       [this](const std::string& l) { return control(l); });
    }
    flushOutbox();
  }
  flushOutbox();
  _records.close();
  if (_metrics) _metrics->publishLast(snapshot());
}

void Hub::drainSocket() {
  StampedBatchOf<kReadBatch>& b = *_in;
  // Until the socket is empty, so the pass's own advance cannot run events
  // ahead of datagrams that arrived before them; the events still run in
  // time as each datagram is handled, and what they send leaves every 256
  // datagrams. Bounded all the same, so an endless flood cannot hold the loop.
  for (int i = 0; i < 65536;) {
    if (receiveStampedBatch(_fd, &b) == 0) return;
    // One reading of the clocks for the batch: all of it was read just now.
    const int64_t mono = monoUs(), wall = wallNowUs();
    for (int k = 0; k < b.count; ++k, ++i) {
      if (i % 256 == 255) {
        flushOutbox();
        serveMetrics();
      }
      const StampedItem& d = b.items[k];
      int64_t now = mono;
      if (d.stamped) {
        const int64_t waited_us = wall - d.arrived_wall_us;
        _wait.add(waited_us);
        // A datagram takes effect when it arrived, not when a busy hub got to
        // it: a station that left RX before a frame's end is not counted as
        // having received it because its radio state waited in the socket.
        // Never before what the medium already ran (the stamp is on the wall
        // clock, which may step).
        if (plausibleWait(waited_us)) now -= waited_us;
      }
      now = std::max(now, _advanced_us);
      if (_clock) now = int64_t(_clock->nowUs());
      _advanced_us = std::max(_advanced_us, now);
      _medium->advance(now);  // due events first, so they keep their order against this arrival
      if (size_t(d.size) > kMaxDatagram) {
        _hc.malformed++;
        continue;
      }
      handle(b.bytes[k], size_t(d.size), d.from, d.from_len, now);
    }
  }
}

size_t Hub::pollSet() {
  _pfds.assign(1, pollfd{_fd, POLLIN, 0});  // kept between passes: no allocation per wake-up
  if (_metrics) _pfds.push_back(pollfd{_metrics->wakeFd(), POLLIN, 0});
  const size_t first_control = _pfds.size();
  _control.fds(&_pfds);
  return first_control;
}

void Hub::serveMetrics() {
  if (_metrics && _metrics->takeRequest()) _metrics->publish(snapshot());
}

void Hub::handle(const uint8_t* buf, size_t len, const sockaddr_storage& from, socklen_t from_len, int64_t now) {
  Header h;
  if (!decodeHeader(buf, len, &h)) {
    _hc.malformed++;
    return;
  }
  // On virtual time the clock's stall limit finds silent stations.
  if (!_clock && monoUs() - _last_sweep_us >= kSweepEveryUs) reclaimSilent(now);
  if (h.type == MsgType::kJoin) {
    uint8_t flags = 0;
    if (!decodeJoin(buf, len, &flags)) {
      _hc.malformed++;
      return;
    }
    handleJoin(h.station, flags, from, from_len, now);
    return;
  }
  if (h.type >= MsgType::kClockJoin && h.type != MsgType::kLockRefused) {
    handleClock(h, buf, len, from, from_len);
    return;
  }
  if (h.type == MsgType::kWelcome || h.type == MsgType::kSignal || h.type == MsgType::kPong) {
    _hc.malformed++;  // hub-to-station messages have no business arriving here
    return;
  }
  uint8_t out[kMaxDatagram];
  auto it = _peers.find(h.station);
  if (it == _peers.end() || !sameAddr(it->second.addr, it->second.len, from, from_len)) {
    _hc.foreign++;
    // A ping tells a station that lost its slot (or met a new hub) to join again.
    if (h.type == MsgType::kPing) {
      // No reason: the answer to a forged sender is hardly bigger than the ping.
      sendTo(from, from_len, out, encodeWelcome(out, sizeof out, h.station, WelcomeStatus::kUnknownStation, ""));
    }
    return;
  }
  it->second.last_heard_us = monoUs();
  if (_clock && !_applying &&
      (h.type == MsgType::kRadioState || h.type == MsgType::kTxStart || h.type == MsgType::kLeave ||
       h.type == MsgType::kLockRefused)) {
    _deferred.push_back(Deferred{h.station, std::vector<uint8_t>(buf, buf + len), from, from_len});
    if (h.type == MsgType::kLeave) _clock->leave({ClockRole::kStation, h.station});
    return;
  }
  switch (h.type) {
    case MsgType::kRadioState: {
      RadioParams p;
      if (!decodeRadioState(buf, len, &p)) {
        _hc.malformed++;
        return;
      }
      _medium->setRadioState(h.station, p, now);
      return;
    }
    case MsgType::kTxStart: {
      RadioParams p;
      uint32_t seq = 0;
      const uint8_t* payload = nullptr;
      uint8_t plen = 0;
      if (!decodeTxStart(buf, len, &seq, &p, &payload, &plen)) {
        _hc.malformed++;
        return;
      }
      if (!_medium->startTx(h.station, seq, p, payload, plen, now)) _hc.bad_tx++;
      return;
    }
    case MsgType::kLockRefused: {
      uint32_t tx_id = 0;
      LockRefusal why;
      if (!decodeLockRefused(buf, len, &tx_id, &why)) {
        _hc.malformed++;
        return;
      }
      _medium->lockRefused(h.station, tx_id, why, now);
      return;
    }
    case MsgType::kLeave:
      if (len != kHeaderSize) {
        _hc.malformed++;
        return;
      }
      _medium->leave(h.station, now);
      _records.leave(h.station, "leave", now, _origin_us);
      _peers.erase(it);
      return;
    case MsgType::kPing:
      _hc.pings++;
      it->second.keepalive_ms = keepaliveMs();
      sendTo(from, from_len, out, encodePong(out, sizeof out, h.station, onWire(it->second.keepalive_ms)));
      return;
    default:
      _hc.malformed++;
      return;
  }
}

// The join rules: a listed id that nobody holds is welcomed; a retry from
// the holder's own address is welcomed again and keeps its state; another
// address may take the id over only once the holder has been silent for
// aliveMs of its interval (a restarted node), never from a live station. An
// accepted station is told the interval to ping at; a refused one the
// holder's, from which it knows how long the holder may still count as alive.
void Hub::handleJoin(uint32_t id, uint8_t flags, const sockaddr_storage& from, socklen_t from_len, int64_t now) {
  uint8_t out[kMaxDatagram];
  auto answer = [&](WelcomeStatus st, const std::string& why, uint32_t keepalive_ms = 0) {
    sendTo(from, from_len, out, encodeWelcome(out, sizeof out, id, st, why.c_str(), onWire(keepalive_ms)));
  };
  if (!_links->knows(id)) {
    _hc.refused_join++;
    answer(WelcomeStatus::kUnknownStation, "station " + std::to_string(id) + " is not in the topology");
    return;
  }
  // Liveness is judged on the host's clock even on virtual time: a station
  // pings in real time, and virtual time may run far faster.
  const int64_t real_us = monoUs();
  auto it = _peers.find(id);
  if (it != _peers.end() && sameAddr(it->second.addr, it->second.len, from, from_len)) {
    it->second.last_heard_us = real_us;
    it->second.keepalive_ms = keepaliveMs();
    it->second.times_from_start = (flags & kJoinTimesFromStart) != 0;
    answer(WelcomeStatus::kAccepted, "", it->second.keepalive_ms);
    return;
  }
  std::string moved, old_addr;
  if (it != _peers.end()) {
    old_addr = addrText(it->second.addr);
    int64_t silent_us = real_us - it->second.last_heard_us;
    if (silent_us < aliveMs(it->second.keepalive_ms) * 1000) {
      _hc.refused_join++;
      std::string why = "station " + std::to_string(id) + " is in use from " + addrText(it->second.addr);
      // A duplicate retries several times a second: say it once per address.
      if (!sameAddr(it->second.refused, it->second.refused_len, from, from_len)) {
        std::fprintf(stderr, "brackle-ether: refused station %u from %s: in use from %s (heard %lld ms ago)\n", id,
                     addrText(from).c_str(), addrText(it->second.addr).c_str(),
                     static_cast<long long>(silent_us / 1000));
        it->second.refused = from;
        it->second.refused_len = from_len;
      }
      answer(WelcomeStatus::kInUse, why, it->second.keepalive_ms);
      return;
    }
    moved = " (replacing " + addrText(it->second.addr) + ", silent for " + std::to_string(silent_us / 1000000) + " s)";
  }
  if (!_medium->join(id, now)) {
    reclaimSilent(now);
    if (!_medium->join(id, now)) {
      _hc.refused_join++;
      answer(WelcomeStatus::kRefused, "the ether is full (" + std::to_string(kMaxStations) + " stations)");
      return;
    }
  }
  Peer& p = _peers[id];
  p = Peer{};
  p.addr = from;
  p.len = from_len;
  p.last_heard_us = real_us;
  p.keepalive_ms = keepaliveMs();
  p.times_from_start = (flags & kJoinTimesFromStart) != 0;
  if ((flags & kJoinRejoin) || !moved.empty()) {
    _hc.rejoins++;
    std::fprintf(stderr, "brackle-ether: station %u rejoined from %s%s\n", id, addrText(from).c_str(),
                 moved.empty() ? " (it had lost its hub)" : moved.c_str());
    // A station that lost another hub (or its reclaimed slot) has no old address here.
    _records.rejoin(id, addrText(from), old_addr, now, _origin_us);
  } else if (_clock) {
    _join_notes.push_back(id);  // written in station order, without the run's ports
  } else {
    _records.join(id, addrText(from), now, _origin_us);
  }
  answer(WelcomeStatus::kAccepted, "", p.keepalive_ms);
}

// Frees the slots of stations silent for reclaimMs of their interval: they
// ended without a leave (killed, or their host went away).
void Hub::reclaimSilent(int64_t now) {
  const int64_t real_us = monoUs();
  _last_sweep_us = real_us;
  for (auto it = _peers.begin(); it != _peers.end();) {
    int64_t silent_us = real_us - it->second.last_heard_us;
    if (silent_us < reclaimMs(it->second.keepalive_ms) * 1000) {
      ++it;
      continue;
    }
    std::fprintf(stderr, "brackle-ether: station %u silent for %lld s: slot reclaimed\n", it->first,
                 static_cast<long long>(silent_us / 1000000));
    _hc.reclaimed++;
    _medium->leave(it->first, now);
    _records.leave(it->first, "silent", now, _origin_us);
    it = _peers.erase(it);
  }
}

void Hub::flushOutbox() {
  constexpr size_t kBatch = 64;
  mmsghdr msgs[kBatch];
  iovec iovs[kBatch];
  size_t done = 0;
  while (done < _outbox_used) {
    size_t k = std::min(kBatch, _outbox_used - done);
    const int64_t now = monoUs();
    for (size_t i = 0; i < k; ++i) {
      Outgoing& o = _outbox[done + i];
      if (o.age_at) putSignalAge(o.bytes + o.age_at, now - o.event_us);
      iovs[i] = {o.bytes, o.len};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &o.addr;
      msgs[i].msg_hdr.msg_namelen = o.addr_len;
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int sent = sendmmsg(_fd, msgs, static_cast<unsigned>(k), 0);
    if (sent <= 0) {
      // The first of the batch was refused: count it and go on with the rest.
      _hc.send_failed++;
      done += 1;
      continue;
    }
    done += static_cast<size_t>(sent);
  }
  _outbox_used = 0;
}

Hub::Outgoing& Hub::nextOutgoing() {
  if (_outbox_used == _outbox.size()) _outbox.resize(_outbox.size() * 2 + 64);
  return _outbox[_outbox_used];
}

void Hub::sendTo(const sockaddr_storage& to, socklen_t to_len, const uint8_t* buf, size_t len) {
  if (len == 0) return;
  if (_clock) {
    // Virtual time answers each message on its own, in the order of the round.
    if (sendto(_fd, buf, len, 0, reinterpret_cast<const sockaddr*>(&to), to_len) < 0) _hc.send_failed++;
    return;
  }
  Outgoing& o = nextOutgoing();
  o.addr = to;
  o.addr_len = to_len;
  o.len = static_cast<uint16_t>(len);
  o.age_at = 0;
  std::memcpy(o.bytes, buf, len);
  _outbox_used++;
}

std::string Hub::control(const std::string& line) {
  // On virtual time the run's elapsed time (and with it airtime shares) is virtual.
  int64_t elapsed = _clock ? int64_t(_clock->nowUs()) : monoUs() - _origin_us;
  ControlContext ctx{_links.get(), _medium.get(), elapsed, [this] {
                       return nlohmann::json{{"malformed", _hc.malformed},   {"foreign", _hc.foreign},
                                             {"refused_join", _hc.refused_join}, {"bad_tx", _hc.bad_tx},
                                             {"send_failed", _hc.send_failed}};
                     },
                     {}};
  if (_clock)
    ctx.clock = [this] {
      nlohmann::json parts = nlohmann::json::array();
      for (const ParticipantKey& k : _clock->participants()) parts.push_back(participantName(k));
      return nlohmann::json{{"now_us", _clock->nowUs()}, {"participants", parts}};
    };
  std::string reply = runControlCommand(line, ctx);
  if (line.compare(0, 4, "link") == 0 || line.compare(0, 4, "move") == 0) {
    std::printf("brackle-ether: control at %.3f s: %s -> %s\n", double(ctx.elapsed_us) / 1e6, line.c_str(),
                reply.c_str());
    std::fflush(stdout);
  }
  return reply;
}

void Hub::sendSignal(uint32_t station, const Signal& s) {
  auto it = _peers.find(station);
  if (it == _peers.end()) return;
  // On virtual time every signal is also a tick to its station, so all of
  // them go: the rounds, and with them a run's results, stay as they were.
  if (!_clock && it->second.times_from_start && s.timed_station_skips) return;
  if (_clock) _touched.insert(station);
  if (_clock) {
    // Virtual time sends every event at its own time: its age is what the
    // clock moved past it (nothing, as the ether runs its events on time).
    Signal t = s;
    t.age_us = signalAge(int64_t(_clock->nowUs()) - s.at_us);
    uint8_t out[kMaxDatagram];
    size_t n = encodeSignal(out, sizeof out, station, t);
    sendTo(it->second.addr, it->second.len, out, n);
    return;
  }
  Outgoing& o = nextOutgoing();
  size_t n = encodeSignal(o.bytes, sizeof o.bytes, station, s);
  if (n == 0) return;
  o.addr = it->second.addr;
  o.addr_len = it->second.len;
  o.len = static_cast<uint16_t>(n);
  // The age is written when the datagram leaves (flushOutbox), so the time
  // it waited in the outbox counts too.
  o.age_at = s.timed ? static_cast<uint16_t>(n - kSignalTimesSize) : 0;
  o.event_us = s.at_us;
  _outbox_used++;
}

void Hub::onTransmission(const TxInfo& tx) {
  _records.transmission(tx, _wall_origin_us + (tx.start_us - _origin_us), _origin_us);
}

void Hub::onOutcome(const TxInfo& tx, uint32_t station, Outcome o, double rssi_dbm, double snr_db, int64_t at_us) {
  if (!_records.wantsOutcome(o)) return;
  InterferenceReport why;
  bool collided = o == Outcome::kCollided && _medium->interference(tx.tx_id, station, &why);
  _records.outcome(tx, station, o, rssi_dbm, snr_db, at_us, _origin_us, collided ? &why : nullptr);
}

void Hub::printCounters(FILE* out) const {
  std::fputs(formatCounters(*snapshot()).c_str(), out);
  std::fflush(out);
}

std::shared_ptr<MetricsSnapshot> Hub::snapshot() const {
  auto s = std::make_shared<MetricsSnapshot>();
  s->seed = _seed;
  for (uint32_t id : _medium->stations()) {
    StationSnapshot st;
    st.id = id;
    auto n = _names.find(id);
    if (n != _names.end()) st.name = n->second;
    st.joined = _medium->joined(id);
    st.counters = *_medium->counters(id);
    s->stations.push_back(std::move(st));
  }
  s->wake = _wake;
  s->wait = _wait;
  s->hub = _hc;
  s->in_flight = _medium->inFlight();
  s->keepalive_ms = keepaliveMs();
  s->records_on = !_cfg.pcap_path.empty() || !_cfg.events_path.empty();
  s->records = _records.stats();
  if (_clock) {
    char line[200];
    std::snprintf(line, sizeof line, "clock: virtual %.6f s, %llu steps, %llu rounds, %llu ticks, %llu reports",
                  double(_clock->nowUs()) / 1e6, static_cast<unsigned long long>(_cc.steps),
                  static_cast<unsigned long long>(_cc.rounds), static_cast<unsigned long long>(_cc.ticks),
                  static_cast<unsigned long long>(_cc.reports));
    s->clock = line;
  }
  return s;
}

std::string Hub::metricsAddress() const { return _metrics ? _metrics->boundAddress() : std::string(); }

}  // namespace brackle

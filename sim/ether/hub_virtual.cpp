// The hub on virtual time: the clock messages, the rounds of radio messages,
// and the loop that moves time only when every participant is idle.
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cstdio>

#include "hub.h"
#include "metrics.h"

namespace brackle {
namespace {

int64_t monoNowUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// How often the loop looks at the wall clock when nothing arrives: the
// resolution of the stall limit.
constexpr int64_t kCheckEveryUs = 50000;

}  // namespace

// The next time anyone needs: a participant's wake or the ether's next
// event (whose "none" is INT64_MAX), kClockNever when nobody needs one.
uint64_t Hub::nextVirtualDue() const {
  int64_t ether = _medium->nextDueUs();
  uint64_t t = _clock->earliestWake();
  if (ether != INT64_MAX) t = std::min(t, uint64_t(std::max<int64_t>(ether, 0)));
  return t;
}

const Hub::Peer* Hub::participantAddr(const ParticipantKey& k) const {
  if (k.role == ClockRole::kStation) {
    auto it = _peers.find(k.id);
    return it == _peers.end() ? nullptr : &it->second;
  }
  auto it = _clients.find(k.id);
  return it == _clients.end() ? nullptr : &it->second;
}

void Hub::clockNote(const ParticipantKey& k, const char* what, const std::string& why) {
  std::string who = participantName(k);
  std::fprintf(stderr, "brackle-ether: %s %s%s\n", who.c_str(), why.c_str(),
               std::string(what) == "lost" ? "; the run goes on without it" : "");
  std::fflush(stderr);
  _records.clock(int64_t(_clock->nowUs()), who, what);
}

void Hub::handleClock(const Header& h, const uint8_t* buf, size_t len, const sockaddr_storage& from,
                      socklen_t from_len) {
  uint8_t out[kMaxDatagram];
  if (h.type == MsgType::kClockJoin) {
    ClockRole role;
    if (!decodeClockJoin(buf, len, &role)) {
      _hc.malformed++;
      return;
    }
    ClockWelcome w;
    w.role = role;
    if (!_clock) {
      w.status = ClockStatus::kRealTime;
      sendTo(from, from_len, out, encodeClockWelcome(out, sizeof out, h.station, w));
      return;
    }
    w.now_us = _clock->nowUs();
    w.seed = _seed;
    w.epoch_s = _clock->config().epoch_s;
    if (role == ClockRole::kStation) {
      auto it = _peers.find(h.station);
      if (it == _peers.end() || !sameAddress(it->second.addr, it->second.len, from, from_len)) {
        w.status = ClockStatus::kRefused;  // a station joins the ether before its clock
        sendTo(from, from_len, out, encodeClockWelcome(out, sizeof out, h.station, w));
        return;
      }
      _clock->join(role, h.station, monoNowUs());
      w.participant = h.station;
    } else {
      // A client retrying its join (the welcome was lost) keeps its id.
      uint32_t id = 0;
      for (const auto& [cid, peer] : _clients)
        if (sameAddress(peer.addr, peer.len, from, from_len)) id = cid;
      if (id == 0 || !_clock->knows({role, id})) {
        id = _clock->join(role, 0, monoNowUs()).id;
        _clients[id] = Peer{from, from_len};
      }
      w.participant = id;
    }
    sendTo(from, from_len, out, encodeClockWelcome(out, sizeof out, w.participant, w));
    return;
  }
  if (!_clock || (h.type != MsgType::kClockIdle && h.type != MsgType::kClockBusy)) {
    _hc.malformed++;  // hub-to-participant messages, or clock talk in a real-time run
    return;
  }
  ClockMsg m;
  bool ok = h.type == MsgType::kClockIdle ? decodeClockIdle(buf, len, &m) : decodeClockBusy(buf, len, &m);
  if (!ok) {
    _hc.malformed++;
    return;
  }
  ParticipantKey k{m.role, h.station};
  const Peer* peer = participantAddr(k);
  if (!peer || !sameAddress(peer->addr, peer->len, from, from_len) || !_clock->knows(k)) {
    _hc.foreign++;
    return;
  }
  int64_t wall = monoNowUs();
  _cc.reports++;
  if (h.type == MsgType::kClockIdle) {
    _clock->onIdle(k, m, wall);
    for (const ParticipantKey& r : _clock->takeResumed()) clockNote(r, "resumed", "reports to the clock again");
    return;
  }
  // Paced and idle: an outside wake-up finds virtual time where the wall
  // clock has carried it, not at the last step.
  if (_clock->config().speed > 0 && _pace_set && _clock->allIdle() && _deferred.empty()) {
    uint64_t paced = _pace_v0 + uint64_t(double(wall - _pace_wall0) * _clock->config().speed);
    if (paced < nextVirtualDue()) _clock->advanceTo(paced);
  }
  if (!_clock->onBusy(k, m, wall)) return;
  for (const ParticipantKey& r : _clock->takeResumed()) clockNote(r, "resumed", "reports to the clock again");
  m.now_us = _clock->nowUs();
  sendTo(peer->addr, peer->len, out, encodeClockBusyAck(out, sizeof out, k.id, m));
}

void Hub::applyDeferred() {
  std::vector<Deferred> round;
  round.swap(_deferred);
  std::stable_sort(round.begin(), round.end(),
                   [](const Deferred& a, const Deferred& b) { return a.station < b.station; });
  _applying = true;
  int64_t now = int64_t(_clock->nowUs());
  for (const Deferred& d : round) handle(d.bytes.data(), d.bytes.size(), d.from, d.from_len, now);
  _applying = false;
}

void Hub::sendTicks(std::set<ParticipantKey> due) {
  for (uint32_t s : _touched)
    if (_clock->knows({ClockRole::kStation, s})) due.insert({ClockRole::kStation, s});
  _touched.clear();
  uint8_t out[kMaxDatagram];
  int64_t wall = monoNowUs();
  for (const ParticipantKey& k : due) {
    const Peer* peer = participantAddr(k);
    ClockMsg m;
    m.role = k.role;
    m.tick = _clock->tick(k, wall);
    _cc.ticks++;
    m.now_us = _clock->nowUs();
    if (peer) sendTo(peer->addr, peer->len, out, encodeClockTick(out, sizeof out, k.id, m));
  }
}

// One step, when every participant is idle: first the round of radio
// messages at the current time; else on to the earliest due time, where the
// ether's events run first, then the due participants get their ticks.
void Hub::stepVirtual() {
  if (!_join_notes.empty()) {
    std::sort(_join_notes.begin(), _join_notes.end());
    for (uint32_t id : _join_notes) _records.join(id, "", int64_t(_clock->nowUs()), 0);
    _join_notes.clear();
  }
  if (!_deferred.empty()) {
    _cc.rounds++;
    applyDeferred();
    sendTicks({});
    return;
  }
  uint64_t t = nextVirtualDue();
  if (t == kClockNever) return;
  t = std::max(t, _clock->nowUs());
  _cc.steps++;
  _clock->advanceTo(t);
  _medium->advance(int64_t(t));
  std::vector<ParticipantKey> due = _clock->dueAt(t);
  sendTicks(std::set<ParticipantKey>(due.begin(), due.end()));
}

void Hub::runVirtual() {
  sigset_t waitmask;
  pthread_sigmask(SIG_SETMASK, nullptr, &waitmask);
  sigdelset(&waitmask, SIGINT);
  sigdelset(&waitmask, SIGTERM);
  const double speed = _clock->config().speed;
  bool told_missing = false;

  while (!s_stop) {
    drainSocket();
    int64_t wall = monoNowUs();
    serveMetrics();
    for (const ParticipantKey& k : _clock->expireStalled(wall)) {
      std::string why = "has not reported to the clock for " +
                        std::to_string(_clock->config().stall_limit_us / 1000) + " ms";
      clockNote(k, "lost", why);
    }
    int64_t wait_us = kCheckEveryUs;
    std::vector<std::string> missing;
    bool started = _clock->started(wall, &missing);
    if (!missing.empty() && !told_missing) {
      told_missing = true;
      std::string list;
      for (const std::string& m : missing) list += (list.empty() ? "" : ", ") + m;
      std::fprintf(stderr, "brackle-ether: time starts without %s, which did not join the clock\n", list.c_str());
      std::fflush(stderr);
    }
    if (started && _clock->allIdle()) {
      uint64_t next = nextVirtualDue();
      if (!_pace_set) {
        _pace_set = true;
        _pace_wall0 = wall;
        _pace_v0 = _clock->nowUs();
      }
      int64_t due_wall = wall;
      if (speed > 0 && _deferred.empty() && next != kClockNever)
        due_wall = _pace_wall0 + int64_t(double(next - _pace_v0) / speed);
      if (!_deferred.empty() || (next != kClockNever && due_wall <= wall)) {
        stepVirtual();
        _records.flush();
        continue;  // the step's ticks are out: read the answers before waiting
      }
      if (next != kClockNever) wait_us = std::min(wait_us, due_wall - wall);
    }
    _records.flush();
    timespec ts{};
    ts.tv_sec = wait_us / 1000000;
    ts.tv_nsec = (wait_us % 1000000) * 1000;
    const size_t first_control = pollSet();
    std::vector<pollfd>& pfds = _pfds;
    int n = ppoll(pfds.data(), pfds.size(), &ts, &waitmask);
    if (n > 0 && _metrics && (pfds[1].revents & POLLIN)) _metrics->clearWake();  // the request is served above
    // A change applies at the current virtual time: the medium is there
    // already, and the radio messages of this time's round come after it.
    if (n > 0 && pfds.size() > first_control)
      _control.service(pfds.data() + first_control, pfds.size() - first_control,
                       [this](const std::string& l) { return control(l); });
  }
  _records.flush();
}

}  // namespace brackle

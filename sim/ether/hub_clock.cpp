/*
 * Keeps one record per participant and answers from those records whether virtual time may move. A
 * tick makes a participant busy, and an idle report that carries the same tick number makes it
 * idle again with a new wake time. allIdle, earliestWake and dueAt read that state, and the hub
 * ticks the due ones to begin the next turn. A participant busy past the stall limit is marked
 * stalled, which hides it from those three queries until a newer report clears the mark and queues
 * it for takeResumed.
 */
#include "hub_clock.h"

#include <algorithm>

namespace brackle {

std::string participantName(const ParticipantKey& k) {
  return std::string(k.role == ClockRole::kStation ? "station " : "client ") + std::to_string(k.id);
}

HubClock::HubClock(ClockConfig cfg, int64_t wall_us) : _cfg(std::move(cfg)), _opened_wall(wall_us) {}

ParticipantKey HubClock::join(ClockRole role, uint32_t station_id, int64_t wall_us) {
  // Client ids start at 1, which leaves 0 free for handleClock to mean that no client was found.
  ParticipantKey k{role, role == ClockRole::kStation ? station_id : _next_client++};
  if (role == ClockRole::kStation)
    _stations_joined.insert(k.id);
  else
    _clients_joined++;
  Part p;
  p.busy_since_wall = wall_us;
  _parts[k] = p;
  return k;
}

void HubClock::leave(const ParticipantKey& k) { _parts.erase(k); }

std::vector<ParticipantKey> HubClock::participants() const {
  std::vector<ParticipantKey> out;
  for (const auto& [k, p] : _parts) out.push_back(k);
  return out;
}

// Report numbers only grow; the comparison survives their wrap-around.
bool HubClock::newer(const Part& p, uint32_t report) const {
  // With p.report at 0xFFFFFFFF, report 1 differs by 2 and is newer, while 0xFFFFFFFE differs by
  // -1 and is not.
  return !p.any_report || int32_t(report - p.report) > 0;
}

bool HubClock::onIdle(const ParticipantKey& k, const ClockMsg& m, int64_t wall_us) {
  auto it = _parts.find(k);
  if (it == _parts.end()) return false;
  Part& p = it->second;
  // An idle report may cross a newer tick on its way; taking it would let time move before that
  // tick was worked on.
  if (!newer(p, m.report) || m.tick != p.tick) return false;
  p.report = m.report;
  p.any_report = true;
  p.busy = false;
  p.wake = m.wake_us;
  if (p.stalled) {
    p.stalled = false;
    _resumed.push_back(k);
  }
  (void)wall_us;
  return true;
}

bool HubClock::onBusy(const ParticipantKey& k, const ClockMsg& m, int64_t wall_us) {
  auto it = _parts.find(k);
  if (it == _parts.end()) return false;
  Part& p = it->second;
  if (!newer(p, m.report)) return p.report == m.report;  // a repeat: acknowledge again
  p.report = m.report;
  p.any_report = true;
  // Further busy reports do not extend a busy spell, but a return from a stall starts a new one,
  // or expireStalled would drop the participant again at once.
  if (!p.busy || p.stalled) p.busy_since_wall = wall_us;
  p.busy = true;
  if (p.stalled) {
    p.stalled = false;
    _resumed.push_back(k);
  }
  return true;
}

uint32_t HubClock::tick(const ParticipantKey& k, int64_t wall_us) {
  Part& p = _parts.at(k);
  p.tick++;
  if (!p.busy) p.busy_since_wall = wall_us;
  p.busy = true;
  return p.tick;
}

bool HubClock::started(int64_t wall_us, std::vector<std::string>* missing) {
  if (_started) return true;
  bool all = _clients_joined >= _cfg.expect_clients;
  for (uint32_t id : _cfg.expect_stations)
    if (!_stations_joined.count(id)) all = false;
  if (!all && wall_us - _opened_wall < _cfg.stall_limit_us) return false;
  if (!all && missing) {
    for (uint32_t id : _cfg.expect_stations)
      if (!_stations_joined.count(id)) missing->push_back("station " + std::to_string(id));
    if (_clients_joined < _cfg.expect_clients)
      missing->push_back(std::to_string(_cfg.expect_clients - _clients_joined) + " client(s)");
  }
  _started = true;
  return true;
}

bool HubClock::allIdle() const {
  for (const auto& [k, p] : _parts)
    if (p.busy && !p.stalled) return false;
  return true;
}

uint64_t HubClock::earliestWake() const {
  uint64_t w = kClockNever;
  // A busy participant's wake is left over from its last idle report, so it must not count.
  for (const auto& [k, p] : _parts)
    if (!p.busy && !p.stalled) w = std::min(w, p.wake);
  return w;
}

std::vector<ParticipantKey> HubClock::dueAt(uint64_t t) const {
  std::vector<ParticipantKey> due;
  for (const auto& [k, p] : _parts)
    if (!p.busy && !p.stalled && p.wake <= t) due.push_back(k);
  return due;
}

std::vector<ParticipantKey> HubClock::expireStalled(int64_t wall_us) {
  std::vector<ParticipantKey> out;
  for (auto& [k, p] : _parts) {
    if (p.busy && !p.stalled && wall_us - p.busy_since_wall > _cfg.stall_limit_us) {
      p.stalled = true;
      out.push_back(k);
    }
  }
  return out;
}

std::vector<ParticipantKey> HubClock::takeResumed() {
  std::vector<ParticipantKey> out;
  out.swap(_resumed);
  return out;
}

}  // namespace brackle

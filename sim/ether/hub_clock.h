// The hub's virtual clock: who takes part in a run on virtual time, which of
// them are busy, and when time may move. Pure bookkeeping, no sockets: the
// hub (one thread) feeds it the participants' reports and the wall clock
// where a limit needs it, and asks it when every participant is idle and
// what the earliest wake time is. docs/virtual-time.md states the rules.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "clock_wire.h"

namespace brackle {

struct ClockConfig {
  double speed = 0;             // virtual seconds per wall second; 0: as fast as possible
  int64_t epoch_s = 1767225600;  // the nodes' wall clock at virtual time 0 (2026-01-01T00:00:00Z)
  int64_t stall_limit_us = 10000000;   // a busy participant silent this long is left behind
  std::set<uint32_t> expect_stations;  // time stays at 0 until these joined the clock...
  uint32_t expect_clients = 0;         // ...and this many clients (or the stall limit passed)
};

// Participants are ordered stations first, then clients, each by id: the
// order of ticks at one virtual time.
struct ParticipantKey {
  ClockRole role;
  uint32_t id;
  bool operator<(const ParticipantKey& o) const { return role != o.role ? role < o.role : id < o.id; }
  bool operator==(const ParticipantKey& o) const { return role == o.role && id == o.id; }
};
std::string participantName(const ParticipantKey& k);  // "station 3", "client 1"

class HubClock {
 public:
  HubClock(ClockConfig cfg, int64_t wall_us);

  const ClockConfig& config() const { return _cfg; }
  uint64_t nowUs() const { return _now; }

  // A participant joins busy (until its first idle report) at the current
  // virtual time. A station's id is its own; clients get 1, 2, ... in the
  // order they join. A repeated join replaces the earlier one.
  ParticipantKey join(ClockRole role, uint32_t station_id, int64_t wall_us);
  void leave(const ParticipantKey& k);
  bool knows(const ParticipantKey& k) const { return _parts.count(k) != 0; }

  // An idle report counts only when it answers the last tick sent to the
  // participant and is newer than its earlier reports. False when ignored.
  bool onIdle(const ParticipantKey& k, const ClockMsg& m, int64_t wall_us);
  // The participant woke from outside and is busy now. False when unknown
  // or stale; true means: acknowledge it.
  bool onBusy(const ParticipantKey& k, const ClockMsg& m, int64_t wall_us);
  // Marks the participant busy with a new tick and returns its number.
  uint32_t tick(const ParticipantKey& k, int64_t wall_us);

  // Time may start once every expected participant joined, or when the
  // stall limit passed since the hub opened (then `missing` lists, once,
  // those that never came).
  bool started(int64_t wall_us, std::vector<std::string>* missing);
  bool allIdle() const;
  uint64_t earliestWake() const;  // kClockNever when nobody waits for a time
  void advanceTo(uint64_t t) {
    if (t > _now) _now = t;
  }
  // Idle participants whose wake time is at or before `t`, in tick order.
  std::vector<ParticipantKey> dueAt(uint64_t t) const;
  // Busy participants that have been silent past the stall limit; each is
  // returned once and left out of the run until it reports again.
  std::vector<ParticipantKey> expireStalled(int64_t wall_us);
  // Participants that reported again after being left out (returned once).
  std::vector<ParticipantKey> takeResumed();
  size_t size() const { return _parts.size(); }
  std::vector<ParticipantKey> participants() const;  // in tick order

 private:
  struct Part {
    bool busy = true;
    bool stalled = false;
    uint32_t tick = 0;          // the last tick sent
    uint32_t report = 0;        // the newest report taken
    bool any_report = false;
    uint64_t wake = kClockNever;
    int64_t busy_since_wall = 0;
  };
  bool newer(const Part& p, uint32_t report) const;

  ClockConfig _cfg;
  uint64_t _now = 0;
  int64_t _opened_wall;
  bool _started = false;
  uint32_t _next_client = 1;
  uint32_t _clients_joined = 0;
  std::set<uint32_t> _stations_joined;
  std::map<ParticipantKey, Part> _parts;
  std::vector<ParticipantKey> _resumed;
};

}  // namespace brackle

// The shared radio channel: which station hears which transmission, when, at
// what level, and whether it survives. Owns the stations' radio states, the
// transmissions in flight and a deadline-ordered queue of their header and end
// events. It has no clock and no sockets: the hub (one thread) feeds it
// arrivals stamped with microseconds and calls advance(now) when nextDueUs()
// is reached; tests drive it the same way with a fake clock. The LinkTable and
// the observer must outlive the medium.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <queue>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "ether_wire.h"
#include "topology.h"

namespace brackle {

// What became of one transmission at one station that has a link to its
// sender. Names (outcomeName) appear in the events file and the counters.
enum class Outcome : uint8_t {
  kReceived = 0,
  kTooWeak,       // below sensitivity at the receiver
  kCollided,      // locked, but interference broke the capture condition
  kBusy,          // the receiver was transmitting, or already locked on another frame
  kMismatched,    // in RX, but on another frequency, SF, bandwidth or sync word
  kNotListening,  // not in RX when the frame started
  kAbandoned,     // locked, then the receiver left RX or changed settings before the end
  kRefused,       // locked here, but the receiver's chip did not take it (it said why)
};
constexpr size_t kOutcomeCount = 8;
const char* outcomeName(Outcome o);

struct StationCounters {
  uint64_t sent = 0;
  uint64_t airtime_us = 0;
  uint64_t received = 0;
  uint64_t lost[kOutcomeCount] = {};  // indexed by Outcome; lost[kReceived] stays 0
  uint64_t locks_refused[kLockRefusalCount] = {};  // the station's chip said so, by LockRefusal
};

// One transmission as the records see it. `payload` lives as long as the
// transmission is in flight (the observer call only).
struct TxInfo {
  uint32_t tx_id = 0;
  uint32_t station = 0;
  uint32_t seq = 0;
  RadioParams params;
  int64_t start_us = 0, header_us = 0, end_us = 0;
  uint8_t len = 0;
  const uint8_t* payload = nullptr;
  // Strongest level at any station with a link (for the capture's LoRaTap
  // header); NaN when nobody has a link to the sender.
  double best_rssi_dbm = 0, best_snr_db = 0;
};

// Why a locked reception failed (or would fail): the transmissions that
// overlapped its vulnerable window at that receiver, and the interfering SF
// whose signal-to-interference ratio fell furthest below its threshold.
struct InterferenceReport {
  struct Source {
    uint32_t tx_id, station;
    uint8_t sf;
    double rssi_dbm;  // at the receiver
    double overlap;   // fraction of the vulnerable window it covered, 0..1
  };
  std::vector<Source> sources;
  bool survives = true;
  uint8_t worst_sf = 0;  // 0 when nothing interfered
  double sir_db = 0, needed_db = 0;  // for worst_sf
};

// A reception settled at its frame's end (received or collided) that the
// receiver's chip refused after all: its refusal reached the hub only after
// the end. The counters move the frame from `was` to kRefused.
struct Revision {
  uint32_t tx_id = 0, from = 0, station = 0;
  Outcome was = Outcome::kReceived;
  LockRefusal why = LockRefusal::kLate;
  int64_t at_us = 0;  // when the refusal took effect
};

class MediumObserver {
 public:
  virtual ~MediumObserver() = default;
  // A datagram for a joined station. `s.payload` is valid during the call.
  virtual void sendSignal(uint32_t station, const Signal& s) = 0;
  virtual void onTransmission(const TxInfo&) {}
  // Each header or end event as it runs, `late_us` after it was due.
  virtual void onDeadline(int64_t /*late_us*/) {}
  virtual void onOutcome(const TxInfo&, uint32_t /*station*/, Outcome, double /*rssi_dbm*/, double /*snr_db*/,
                         int64_t /*at_us*/) {}
  virtual void onRevised(const Revision&) {}
};

class Medium {
 public:
  Medium(const LinkTable& links, MediumObserver* observer);

  // Off: each transmission walks every station for its links, as a
  // reference for the cached neighbour lists (tests compare the two). Set
  // before the first join, like setFarListenersInBulk.
  void setNeighbourCache(bool on) {
    _cache_on = on;
    _neighbours.clear();
    _nearby.clear();
    _heard.clear();
  }
  // Under the distance model every pair has a link, so by default a
  // transmission visits only the stations that can detect it (at or above
  // its CAD level) and counts its too_weak outcomes at far listening stations
  // in bulk, without an onOutcome call for them. Off: every station with a
  // link is visited and reported, as for an events file that records
  // too_weak lines. Set before the first join.
  void setFarListenersInBulk(bool on) { _bulk_on = on; }
  // On: every capture decision sums the exact powers, without the quick
  // bound first (tests compare the two).
  void setExactInterference(bool on) { _exact_interference = on; }

  // A join, or a rejoin that replaces the station's earlier incarnation
  // (its radio back to standby, its pending receptions abandoned). False
  // when the topology does not list `id`, or kMaxStations stations are
  // joined to the open ether already.
  bool join(uint32_t id, int64_t now_us);
  void leave(uint32_t id, int64_t now_us);
  bool joined(uint32_t id) const;

  void setRadioState(uint32_t id, const RadioParams& p, int64_t now_us);
  // The station's chip did not take transmission `tx_id`, sent to it as
  // locked: counted by reason. A lock still held ends as kRefused; a lock
  // that was still held at the frame's end, at most kSettledWindowUs ago,
  // has its settled outcome revised to kRefused (onRevised). Any other
  // refusal (the lock had already ended otherwise, the window has passed,
  // an unknown frame) changes no outcome.
  static constexpr int64_t kSettledWindowUs = 5000000;
  static constexpr size_t kMaxSettled = size_t(1) << 19;  // bounds the window's memory
  void lockRefused(uint32_t id, uint32_t tx_id, LockRefusal why, int64_t now_us);
  // The transmission starts at `now_us`. False (and nothing happens) when the
  // station has not joined or the parameters give no valid time on air.
  bool startTx(uint32_t id, uint32_t seq, const RadioParams& p, const uint8_t* payload, uint8_t len,
               int64_t now_us);

  // Runs every event due at or before `now_us`, in due order (ties in the
  // order they were scheduled).
  void advance(int64_t now_us);
  int64_t nextDueUs() const;  // INT64_MAX when nothing is pending

  // Every station that is joined or has counters, ascending, and its counters.
  std::vector<uint32_t> stations() const;
  std::optional<StationCounters> counters(uint32_t id) const;
  // The interference that transmission `tx_id` meets at `station`, while the
  // transmission is in flight (during onOutcome too). False when unknown.
  bool interference(uint32_t tx_id, uint32_t station, InterferenceReport* out) const;
  size_t inFlight() const { return _active.size(); }
  size_t pendingEvents() const { return _queue.size(); }
  uint32_t lastTxId() const { return _next_tx_id - 1; }
  size_t joinedCount() const { return _joined_count; }
  size_t settledKept() const { return _settled.size(); }
  // How the capture decisions were taken: from the bound over the frames
  // within reach (with the far ones' most), from the bound over every frame
  // on the channel, from the exact sums.
  struct DecisionCounts {
    uint64_t near = 0, full = 0, exact = 0;
  };
  const DecisionCounts& decisionCounts() const { return _decisions; }

 private:
  struct Reception {
    uint32_t station;
    uint32_t generation;  // the receiver's incarnation when the frame started
    float rx_dbm;
    float snr_db;
    bool heard;   // at or above the CAD threshold: the station was told
    bool locked;  // still demodulating
    bool recorded;  // its outcome goes to the counters and the events
    Outcome outcome;  // decided at the start unless locked
    uint32_t session;  // the receiver's listening session it was listening in, 0: none
  };
  struct Interferer {
    uint32_t tx_id;
    uint32_t station;
    uint32_t slot;  // the sender's in the LinkTable
    uint8_t sf;
    int8_t power_dbm;
    int64_t start_us, end_us;
  };
  // Bulk counting of too_weak at far listening stations. A station in RX
  // (not transmitting) is in a listening session on its settings' class;
  // every transmission on that class gets the next number of the class, so a
  // session covers a range of numbers. Its too_weak count from far senders
  // is: the transmissions of its range that have ended, minus those it was
  // visited for (a near sender, or a cut link) and that have ended too.
  struct ListenClass {
    uint64_t started = 0;
    std::vector<std::pair<uint64_t, uint32_t>> in_flight;  // (number, tx_id), ascending
  };
  using ClassKey = std::tuple<uint32_t, uint32_t, uint8_t, uint16_t>;  // freq, bw, sf, sync word
  // The frames of one channel (frequency and bandwidth: only those
  // interfere) in the order they started, by absolute index, from the first
  // that a frame still in the air can overlap. A frame's interferers are the
  // records from its log_from on (its own aside): every frame that was in
  // the air when it started, and every one started since. A start costs
  // one record, not a visit to every frame in the air.
  struct AirRecord {
    Interferer i;
    uint64_t log_from;  // that frame's
    bool ended;
    uint32_t cell;      // the sender's LinkTable::farCell at the start
  };
  struct ChannelLog {
    std::vector<AirRecord> records;
    uint64_t base = 0;    // absolute index of records[0]
    uint64_t oldest = 0;  // of the oldest frame still in the air; base + size when none
    int max_power_dbm = INT8_MIN;  // of any frame it ever held
    std::unordered_map<uint32_t, uint32_t> cells;  // distance model: records by farCell
  };
  using ChannelKey = std::pair<uint32_t, uint32_t>;  // freq, bw
  struct Tx {
    TxInfo info;
    uint32_t slot = 0;  // the sender's in the LinkTable
    uint8_t payload[kMaxFrame];
    std::vector<Reception> receptions;  // ascending station ids
    ChannelLog* log = nullptr;  // its channel's
    uint64_t log_at = 0;        // its own record there
    uint64_t log_from = 0;      // the first record that can overlap it
    ListenClass* cls = nullptr;  // with bulk counting
    uint64_t number = 0;         // in cls
    std::vector<std::pair<uint32_t, uint32_t>> cut_listeners;  // (station, session): no link, not too_weak
    std::vector<uint32_t> late_weak;  // far listeners whose session closed while this was in the air
  };
  struct StationState {
    bool joined = false;
    uint32_t generation = 0;
    RadioParams params;
    uint32_t locked_tx = 0;  // 0: not locked
    int64_t tx_until_us = INT64_MIN;
    StationCounters counters;
    ListenClass* listen = nullptr;  // open listening session, bulk counting only
    uint64_t listen_from = 0;       // the class's number when it opened
    uint64_t listen_visited = 0;    // ended transmissions of the session counted another way
    uint32_t session = 0;           // id of the open session, 0: none
    bool deferred = false;          // in RX while its own frame is still in the air
    // Closed sessions with frames still in the air: each of them counts as it ends.
    struct Tail {
      ListenClass* cls;
      uint64_t from, upto;  // the session's numbers
      uint32_t session;
      uint64_t visited;  // ended frames of the range counted another way
    };
    std::vector<Tail> tails;
    // The frames whose sender has a link to this station (listed links) or
    // reaches it (distance model: LinkTable::reachFrom), with their channel's
    // log, their record and the loss, in the order they started; the sums at
    // this receiver visit only these. Complete for the frames from tx id
    // `linked_from` on (when its state was made).
    struct Linked {
      const ChannelLog* log;
      uint64_t at;
      float loss_db;
    };
    std::vector<Linked> linked_air;
    uint32_t linked_from = 0;
    size_t linked_head = 0;  // linked_air before it: no frame in the air (or later) can overlap them
  };
  // A station `from` has a link to, with the loss as the LinkTable gives it.
  // Lists are built on a sender's first transmission and dropped when a
  // station is added or forgotten or the links change, so a transmission
  // costs what its receivers cost, not what the mesh does.
  struct Neighbour {
    uint32_t id;
    float loss_db;
    StationState* state;  // std::map nodes stay put until erased (which drops the lists)
  };
  const std::vector<Neighbour>& neighbours(uint32_t from);
  // The neighbours `from` reaches (LinkTable::reachFrom) under the distance
  // model, valid until the next call; its neighbours otherwise. nearby():
  // those of them within LinkTable::nearLossDb(), whose frames the sums
  // visit, cached like the neighbours.
  const std::vector<Neighbour>& reachable(uint32_t from);
  const std::vector<Neighbour>& nearby(uint32_t from);
  // The neighbours of `from` that a frame at `power_dbm` reaches at or above
  // `cad_dbm` (the same float test startTx applies), and the smallest loss of
  // all its neighbours (NaN: none), for the frame's best level.
  struct HeardList {
    int8_t power_dbm = 0;
    double cad_dbm = 0;
    float min_loss_db = 0;
    std::vector<Neighbour> list;
  };
  const HeardList& heardNeighbours(uint32_t from, int8_t power_dbm, double cad_dbm);
  bool bulk() const { return _bulk_on && _cache_on && _links.distanceModel(); }
  void updateListening(StationState& st, uint32_t id);
  void closeSession(StationState& st, uint32_t id);
  uint64_t endedInSession(const StationState& st) const;
  static uint64_t inAir(const ListenClass& c, uint64_t from, uint64_t upto);
  uint64_t tailsTooWeak(const StationState& st) const;  // what the tails have counted so far
  void foldTails(StationState& st);                     // those whose frames have all ended
  void spillTails(StationState& st, uint32_t id);      // all of them, the frames in the air as late_weak
  enum class EventKind : uint8_t { kHeader, kEnd };
  struct Event {
    int64_t due_us;
    uint64_t order;
    EventKind kind;
    uint32_t tx_id;
    bool operator>(const Event& o) const { return due_us != o.due_us ? due_us > o.due_us : order > o.order; }
  };

  void checkLinksVersion();
  void runDue(int64_t now_us);
  void sessionVisited(uint32_t station, uint32_t session);
  void schedule(int64_t due_us, EventKind kind, uint32_t tx_id);
  void endOnLog(const Tx& tx);  // marks its record ended and drops what no frame in the air needs
  static uint64_t keptFrom(const ChannelLog& log);  // the first record a frame in the air (or a later one) can need
  bool linkedLists() const { return _cache_on && !_links.open(); }
  void checkLinkedLists();  // after a link change, the lists are complete only for frames started since
  // Calls f(record, loss) for each frame of `tx`'s log that may interfere
  // with it at `station`, in the order they started (from the station's
  // linked list, with the link's loss, when that is complete for them; else
  // with a null loss); stops when f returns false. Under the distance model
  // the linked list leaves out the frames from senders out of reach, so it
  // serves only when `near_only`. Returns how many of the log's frames that
  // may overlap `tx` it left out (0 after a walk of the log).
  template <class F>
  uint64_t forEachCandidate(const Tx& tx, uint32_t station, bool near_only, F&& f) const;
  // Calls f(interferer, loss_db, overlap) for each frame that interferes
  // with `tx` at `station` (a link, an overlap with its vulnerable window), in
  // the order they started; stops when f returns false.
  template <class F>
  void forEachInterferer(const Tx& tx, uint32_t station, F&& f) const;
  void runHeader(Tx& tx);
  void runEnd(Tx& tx, int64_t now_us);
  bool survives(const Tx& tx, const Reception& r) const;
  enum class Verdict : uint8_t { kSurvives, kCollides, kTooClose };
  // With `near_only`, the frames out of reach count at their most; `*partial`
  // tells whether any did.
  Verdict boundedVerdict(const Tx& tx, uint32_t station, double rx_dbm, bool near_only, bool* partial) const;
  // The loss from an interferer into `station`, read from `row` (the
  // LinkTable's losses into it) when there is one. False: no link.
  bool interfererLoss(const Interferer& i, uint32_t station, const float* row, double* loss) const {
    if (!row || i.slot == LinkTable::kNoSlot) return _links.loss(i.station, station, loss);
    float v = row[i.slot];
    if (v != v) return false;  // NaN
    *loss = v;
    return true;
  }
  InterferenceReport interferenceAt(const Tx& tx, uint32_t station, double rx_dbm) const;
  void dropLock(StationState& st, uint32_t station, Outcome why);
  void signal(const Tx& tx, const Reception& r, SignalEvent ev, uint8_t flags, bool with_payload);
  void count(uint32_t station, Outcome o);
  void settle(const Tx& tx, const Reception& r);
  bool revise(uint32_t station, uint32_t tx_id, LockRefusal why, int64_t now_us);
  void forgetSettled(int64_t now_us);

  const LinkTable& _links;
  MediumObserver* _observer;
  std::map<uint32_t, StationState> _stations;  // ordered: decisions walk stations in id order
  std::map<uint32_t, Tx> _active;  // ordered too, so interference sums add up in one order
  std::map<ChannelKey, ChannelLog> _logs;  // nodes stay put: frames point at them
  uint64_t _linked_version = 0;   // of the LinkTable the linked lists follow
  uint32_t _linked_from = 0;      // the lists are complete for frames from this tx id on
  std::priority_queue<Event, std::vector<Event>, std::greater<Event>> _queue;
  uint64_t _order = 0;
  uint32_t _next_tx_id = 1;
  size_t _joined_count = 0;
  uint32_t _generations = 0;  // last incarnation number handed out, medium-wide
  std::unordered_map<uint32_t, std::vector<Neighbour>> _neighbours;  // by sender
  std::vector<Neighbour> _reach;  // reachable()'s list of the moment (its users keep what they need)
  std::unordered_map<uint32_t, std::vector<Neighbour>> _nearby;      // by sender, distance model
  std::vector<StationState*> _by_slot;  // distance model: _stations' entries by LinkTable slot, null: none
  std::vector<std::pair<uint32_t, float>> _reach_buf;
  mutable DecisionCounts _decisions;
  std::vector<Neighbour> _walk;  // the list of the moment, with the cache off
  uint64_t _links_version = 0;   // of the LinkTable the lists were built from
  bool _cache_on = true;
  bool _bulk_on = true;
  bool _exact_interference = false;
  std::unordered_map<uint32_t, HeardList> _heard;  // by sender, with bulk counting
  std::map<ClassKey, ListenClass> _classes;        // nodes stay put: stations and frames point at them
  std::vector<uint32_t> _deferred;  // stations that may be deferred (checked on use)
  uint32_t _sessions = 0;           // last session id handed out
  int64_t _clock_us = INT64_MIN;    // latest time a caller gave; callers' clocks never go back
  // Receptions still locked at their frame's end, kept kSettledWindowUs for
  // a refusal that is on its way. Keyed by tx_id << 32 | station; the
  // deque holds (end_us, key) in end order, for forgetting.
  struct Settled {
    uint32_t from;
    Outcome outcome;
  };
  std::unordered_map<uint64_t, Settled> _settled;
  std::deque<std::pair<int64_t, uint64_t>> _settled_order;
};

}  // namespace brackle

#include "medium.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "lora_airtime.h"
#include "radio_model.h"

namespace brackle {

const char* outcomeName(Outcome o) {
  switch (o) {
    case Outcome::kReceived: return "received";
    case Outcome::kTooWeak: return "too_weak";
    case Outcome::kCollided: return "collided";
    case Outcome::kBusy: return "receiver_busy";
    case Outcome::kMismatched: return "mismatched_settings";
    case Outcome::kNotListening: return "not_listening";
    case Outcome::kAbandoned: return "abandoned";
    case Outcome::kRefused: return "refused_by_radio";
  }
  return "unknown";
}

namespace {

int16_t centi(double v) {
  double c = std::round(v * 100.0);
  c = std::min<double>(std::numeric_limits<int16_t>::max(), std::max<double>(std::numeric_limits<int16_t>::min(), c));
  return static_cast<int16_t>(c);
}

// The receiver would demodulate this frame: same frequency, SF, bandwidth and
// sync word. IQ polarity and coding rate are not compared (the header carries
// the coding rate; IQ is not part of the lock rule of this model).
bool settingsMatch(const RadioParams& rx, const RadioParams& tx) {
  return rx.freq_hz == tx.freq_hz && rx.bw_hz == tx.bw_hz && rx.sf == tx.sf && rx.sync_word == tx.sync_word;
}

constexpr size_t kTooWeakIndex = static_cast<size_t>(Outcome::kTooWeak);

}  // namespace

Medium::Medium(const LinkTable& links, MediumObserver* observer) : _links(links), _observer(observer) {}

bool Medium::join(uint32_t id, int64_t now_us) {
  if (!_links.knows(id)) return false;
  // The open ether takes any id; bound how many are joined at once so a
  // flood of made-up ids cannot grow the hub without limit.
  if (_links.open() && !joined(id) && _joined_count >= kMaxStations) return false;
  advance(now_us);
  auto [where, added] = _stations.try_emplace(id);
  if (added && _links.distanceModel()) {
    if (_by_slot.empty()) _by_slot.assign(_links.size(), nullptr);
    _by_slot[_links.slot(id)] = &where->second;
  }
  if (added) {
    _neighbours.clear();
    _nearby.clear();
    _heard.clear();
    where->second.linked_from = _next_tx_id;
  }
  StationState& st = where->second;
  dropLock(st, id, Outcome::kAbandoned);
  if (!st.joined) _joined_count++;
  st.joined = true;
  st.generation = ++_generations;
  st.params = RadioParams{};
  st.tx_until_us = INT64_MIN;
  updateListening(st, id);
  return true;
}

void Medium::leave(uint32_t id, int64_t now_us) {
  advance(now_us);
  auto it = _stations.find(id);
  if (it == _stations.end() || !it->second.joined) return;
  dropLock(it->second, id, Outcome::kAbandoned);
  it->second.joined = false;
  it->second.generation = ++_generations;
  _joined_count--;
  updateListening(it->second, id);
  spillTails(it->second, id);
  // A station that left without a trace in the counters is forgotten, so
  // joins and leaves of ever new ids leave nothing behind. Its receptions
  // still in flight carry a generation no later incarnation can have.
  const StationCounters& c = it->second.counters;
  bool traced = c.sent || c.received;
  for (uint64_t l : c.lost) traced |= l != 0;
  for (uint64_t l : c.locks_refused) traced |= l != 0;
  if (!traced) {
    if (_links.distanceModel()) _by_slot[_links.slot(id)] = nullptr;
    _stations.erase(it);
    _neighbours.clear();
    _nearby.clear();
    _heard.clear();
  }
}

bool Medium::joined(uint32_t id) const {
  auto it = _stations.find(id);
  return it != _stations.end() && it->second.joined;
}

void Medium::setRadioState(uint32_t id, const RadioParams& p, int64_t now_us) {
  advance(now_us);
  auto it = _stations.find(id);
  if (it == _stations.end() || !it->second.joined) return;
  StationState& st = it->second;
  st.params = p;
  if (st.locked_tx != 0) {
    auto t = _active.find(st.locked_tx);
    // Re-announcing the same RX settings keeps the lock; anything else ends it.
    if (t == _active.end() || p.mode != RadioMode::kRx || !settingsMatch(p, t->second.info.params))
      dropLock(st, id, Outcome::kAbandoned);
  }
  updateListening(st, id);
}

void Medium::lockRefused(uint32_t id, uint32_t tx_id, LockRefusal why, int64_t now_us) {
  advance(now_us);
  auto it = _stations.find(id);
  if (it == _stations.end() || !it->second.joined || size_t(why) >= kLockRefusalCount) return;
  StationState& st = it->second;
  st.counters.locks_refused[size_t(why)]++;
  // A lock the station already left (a radio state came first) stays as it ended.
  if (st.locked_tx == tx_id) {
    dropLock(st, id, Outcome::kRefused);
    return;
  }
  revise(id, tx_id, why, now_us);
}

namespace {
uint64_t settledKey(uint32_t tx_id, uint32_t station) { return uint64_t(tx_id) << 32 | station; }
}  // namespace

void Medium::settle(const Tx& tx, const Reception& r) {
  uint64_t key = settledKey(tx.info.tx_id, r.station);
  _settled[key] = Settled{tx.info.station, r.outcome};
  _settled_order.push_back({tx.info.end_us, key});
  forgetSettled(tx.info.end_us);
}

void Medium::forgetSettled(int64_t now_us) {
  while (!_settled_order.empty() &&
         (_settled_order.front().first < now_us - kSettledWindowUs || _settled_order.size() > kMaxSettled)) {
    _settled.erase(_settled_order.front().second);  // already gone when it was revised
    _settled_order.pop_front();
  }
}

bool Medium::revise(uint32_t station, uint32_t tx_id, LockRefusal why, int64_t now_us) {
  forgetSettled(now_us);
  auto s = _settled.find(settledKey(tx_id, station));
  if (s == _settled.end()) return false;
  Revision rev;
  rev.tx_id = tx_id;
  rev.from = s->second.from;
  rev.station = station;
  rev.was = s->second.outcome;
  rev.why = why;
  rev.at_us = now_us;
  _settled.erase(s);
  StationCounters& c = _stations.at(station).counters;
  if (rev.was == Outcome::kReceived)
    c.received--;
  else
    c.lost[static_cast<size_t>(rev.was)]--;
  c.lost[static_cast<size_t>(Outcome::kRefused)]++;
  if (_observer) _observer->onRevised(rev);
  return true;
}

bool Medium::startTx(uint32_t id, uint32_t seq, const RadioParams& p, const uint8_t* payload, uint8_t len,
                     int64_t now_us) {
  _clock_us = std::max(_clock_us, now_us);
  auto sit = _stations.find(id);
  if (sit == _stations.end() || !sit->second.joined) return false;
  // A chip starts its next frame only after its own TxDone, but datagram
  // jitter can make the TxStart arrive a little before the previous frame's
  // end here. Its frames never overlap: the new one starts when the last ended.
  if (sit->second.tx_until_us > now_us) now_us = sit->second.tx_until_us;
  runDue(now_us);
  uint32_t airtime = loraAirtimeUs(p, len);
  if (airtime == 0) return false;

  StationState& sender = sit->second;
  // Half-duplex: whatever the sender was receiving is lost to its own transmission.
  dropLock(sender, id, Outcome::kBusy);
  sender.params = p;
  sender.params.mode = RadioMode::kTx;
  sender.tx_until_us = now_us + airtime;
  sender.counters.sent++;
  sender.counters.airtime_us += airtime;
  updateListening(sender, id);

  uint32_t tx_id = _next_tx_id++;
  Tx& tx = _active[tx_id];
  tx.info.tx_id = tx_id;
  tx.info.station = id;
  tx.info.seq = seq;
  tx.info.params = p;
  tx.info.start_us = now_us;
  tx.info.header_us = now_us + loraHeaderDoneUs(p);
  tx.info.end_us = now_us + airtime;
  tx.info.len = len;
  if (len) std::memcpy(tx.payload, payload, len);
  tx.info.payload = tx.payload;
  tx.slot = _links.slot(id);

  // Every transmission on the same channel that is still in the air overlaps this one.
  ChannelLog& log = _logs[ChannelKey{p.freq_hz, p.bw_hz}];
  tx.log = &log;
  tx.log_at = log.base + log.records.size();
  tx.log_from = log.oldest;  // every frame before it ended before this start
  const uint32_t cell = _links.distanceModel() ? _links.farCell(id) : 0;
  log.records.push_back(
      {{tx_id, id, tx.slot, p.sf, p.power_dbm, tx.info.start_us, tx.info.end_us}, tx.log_from, false, cell});
  log.max_power_dbm = std::max<int>(log.max_power_dbm, p.power_dbm);
  if (_links.distanceModel()) log.cells[cell]++;
  if (linkedLists()) {
    checkLinkedLists();
    for (const Neighbour& nb : nearby(id)) {
      auto& air = nb.state->linked_air;
      size_t& head = nb.state->linked_head;
      while (head < air.size() && air[head].at < keptFrom(*air[head].log)) head++;
      // Dropped in bulk, not moved at every start.
      if (head >= 64 && head * 2 >= air.size()) {
        air.erase(air.begin(), air.begin() + static_cast<ptrdiff_t>(head));
        head = 0;
      }
      air.push_back({&log, tx.log_at, nb.loss_db});
    }
  }

  const double nf = _links.model().noise_figure_db;
  const double noise = noiseFloorDbm(p.bw_hz, nf);
  const double sens = noise + demodLimitDb(p.sf);
  const bool in_bulk = bulk();
  ListenClass* cls = nullptr;
  const HeardList* heard = nullptr;
  if (in_bulk) {
    cls = &_classes[ClassKey{p.freq_hz, p.bw_hz, p.sf, p.sync_word}];
    // Stations back in RX since before their own frame ended listen from now on.
    for (size_t i = 0; i < _deferred.size();) {
      auto d = _stations.find(_deferred[i]);
      if (d == _stations.end() || !d->second.deferred || d->second.tx_until_us <= _clock_us) {
        if (d != _stations.end() && d->second.deferred) updateListening(d->second, d->first);
        _deferred[i] = _deferred.back();
        _deferred.pop_back();
        continue;
      }
      ++i;
    }
    heard = &heardNeighbours(id, p.power_dbm, sens - kCadMarginDb);
  }
  const std::vector<Neighbour>& heard_by = in_bulk ? heard->list : neighbours(id);
  for (const Neighbour& nb : heard_by) {
    StationState& st = *nb.state;
    if (!st.joined) continue;
    const uint32_t rid = nb.id;
    const double loss = nb.loss_db;
    Reception r;
    r.station = rid;
    r.generation = st.generation;
    r.rx_dbm = static_cast<float>(p.power_dbm - loss);
    r.snr_db = static_cast<float>(r.rx_dbm - noise);
    r.heard = r.rx_dbm >= sens - kCadMarginDb;
    r.locked = false;
    r.outcome = Outcome::kReceived;
    r.recorded = true;
    bool transmitting = st.tx_until_us > now_us || st.params.mode == RadioMode::kTx;
    bool listening = !transmitting && st.params.mode == RadioMode::kRx && settingsMatch(st.params, p);
    r.session = listening && st.listen == cls && cls ? st.session : 0;
    if (r.rx_dbm < sens) {
      // Out of range counts against receivers that were listening for it;
      // for the others it is no loss, and only its energy (if detectable) is reported.
      r.outcome = Outcome::kTooWeak;
      r.recorded = listening;
      if (!r.recorded && !r.heard) continue;
    } else if (transmitting) {
      r.outcome = Outcome::kBusy;
    } else if (st.params.mode != RadioMode::kRx) {
      r.outcome = Outcome::kNotListening;
    } else if (!settingsMatch(st.params, p)) {
      r.outcome = Outcome::kMismatched;
    } else if (st.locked_tx != 0) {
      r.outcome = Outcome::kBusy;  // still counts as interference to the frame it is locked on
    } else {
      r.locked = true;
      st.locked_tx = tx_id;
    }
    tx.receptions.push_back(r);
  }
  tx.info.best_rssi_dbm = tx.info.best_snr_db = std::numeric_limits<double>::quiet_NaN();
  for (const Neighbour& nb : heard_by) {
    double rx = p.power_dbm - double(nb.loss_db);
    if (std::isnan(tx.info.best_rssi_dbm) || rx > tx.info.best_rssi_dbm) {
      tx.info.best_rssi_dbm = rx;
      tx.info.best_snr_db = rx - noise;
    }
  }
  if (in_bulk) {
    // Nobody detects it: the best level is the nearest station's, below CAD.
    if (heard_by.empty() && !std::isnan(heard->min_loss_db)) {
      tx.info.best_rssi_dbm = p.power_dbm - double(heard->min_loss_db);
      tx.info.best_snr_db = tx.info.best_rssi_dbm - noise;
    }
    auto isHeard = [&](uint32_t sid) {
      auto h = std::lower_bound(heard_by.begin(), heard_by.end(), sid,
                                [](const Neighbour& n, uint32_t v) { return n.id < v; });
      return h != heard_by.end() && h->id == sid;
    };
    // A cut link is no link: its listener is not too_weak.
    std::vector<uint32_t> cuts;
    _links.cutsFrom(id, &cuts);
    for (uint32_t c : cuts) {
      auto cs = _stations.find(c);
      if (cs != _stations.end() && cs->second.listen == cls) tx.cut_listeners.push_back({c, cs->second.session});
    }
    // Still deferred but listening at this frame's start (it began after their own end).
    for (uint32_t d : _deferred) {
      auto ds = _stations.find(d);
      if (ds == _stations.end() || !ds->second.deferred || d == id || ds->second.tx_until_us > now_us) continue;
      if (!settingsMatch(ds->second.params, p) || isHeard(d)) continue;
      if (!_links.isCut(id, d)) tx.late_weak.push_back(d);
    }
    tx.cls = cls;
    tx.number = cls->started++;
    cls->in_flight.push_back({tx.number, tx_id});
  }
  if (_observer) _observer->onTransmission(tx.info);
  for (const Reception& r : tx.receptions)
    if (r.heard) signal(tx, r, SignalEvent::kStart, r.locked ? kLocked : 0, false);

  schedule(tx.info.header_us, EventKind::kHeader, tx_id);
  schedule(tx.info.end_us, EventKind::kEnd, tx_id);
  return true;
}

void Medium::checkLinksVersion() {
  if (_links.version() != _links_version) {
    _links_version = _links.version();
    _neighbours.clear();
    _nearby.clear();
    _heard.clear();
  }
}

const Medium::HeardList& Medium::heardNeighbours(uint32_t from, int8_t power_dbm, double cad_dbm) {
  checkLinksVersion();
  auto [it, added] = _heard.try_emplace(from);
  HeardList& h = it->second;
  if (!added && h.power_dbm == power_dbm && h.cad_dbm == cad_dbm) return h;
  h.power_dbm = power_dbm;
  h.cad_dbm = cad_dbm;
  h.min_loss_db = std::numeric_limits<float>::quiet_NaN();
  h.list.clear();
  // A frame that cannot reach CAD level past the reach loss is heard only
  // by stations within reach; the nearest of all is one of them if any is known.
  if (_links.distanceModel() && power_dbm - double(_links.reachLossDb()) < cad_dbm - 0.01) {
    for (const Neighbour& nb : reachable(from)) {
      if (std::isnan(h.min_loss_db) || nb.loss_db < h.min_loss_db) h.min_loss_db = nb.loss_db;
      if (static_cast<float>(power_dbm - double(nb.loss_db)) >= cad_dbm) h.list.push_back(nb);
    }
    // A station heard has a loss under the reach; a set link may lie above it, and a far station below that.
    if (h.min_loss_db <= _links.reachLossDb()) return h;
    h.min_loss_db = std::numeric_limits<float>::quiet_NaN();
    h.list.clear();
  }
  for (auto& [rid, st] : _stations) {
    double loss = 0;
    if (rid == from || !_links.loss(from, rid, &loss)) continue;
    float lf = static_cast<float>(loss);
    if (std::isnan(h.min_loss_db) || lf < h.min_loss_db) h.min_loss_db = lf;
    // The very test startTx makes for `heard`, so the list is exactly the stations it would signal.
    if (static_cast<float>(power_dbm - double(lf)) >= cad_dbm) h.list.push_back({rid, lf, &st});
  }
  return h;
}

void Medium::updateListening(StationState& st, uint32_t id) {
  if (!bulk()) return;
  const RadioParams& p = st.params;
  bool rx = st.joined && p.mode == RadioMode::kRx;
  bool listening = rx && st.tx_until_us <= _clock_us;
  ListenClass* c = listening ? &_classes[ClassKey{p.freq_hz, p.bw_hz, p.sf, p.sync_word}] : nullptr;
  bool was_deferred = st.deferred;
  st.deferred = rx && !listening;
  if (st.deferred && !was_deferred) _deferred.push_back(id);
  if (st.listen == c) return;  // the same settings again: the session goes on
  if (st.listen) closeSession(st, id);
  if (c) {
    st.listen = c;
    st.listen_from = c->started;
    st.listen_visited = 0;
    st.session = ++_sessions;
  }
}

uint64_t Medium::endedInSession(const StationState& st) const {
  const auto& air = st.listen->in_flight;
  auto lo = std::lower_bound(air.begin(), air.end(), std::make_pair(st.listen_from, uint32_t(0)));
  return (st.listen->started - st.listen_from) - uint64_t(air.end() - lo);
}

// Frames of a closed session still in the air count at their end, as they
// would have: the session stays as a tail until they have all ended.
void Medium::closeSession(StationState& st, uint32_t /*id*/) {
  foldTails(st);
  st.tails.push_back({st.listen, st.listen_from, st.listen->started, st.session, st.listen_visited});
  foldTails(st);
  st.listen = nullptr;
  st.session = 0;
  st.listen_visited = 0;
}

uint64_t Medium::inAir(const ListenClass& c, uint64_t from, uint64_t upto) {
  auto lo = std::lower_bound(c.in_flight.begin(), c.in_flight.end(), std::make_pair(from, uint32_t(0)));
  auto hi = std::lower_bound(lo, c.in_flight.end(), std::make_pair(upto, uint32_t(0)));
  return uint64_t(hi - lo);
}

uint64_t Medium::tailsTooWeak(const StationState& st) const {
  uint64_t n = 0;
  for (const auto& t : st.tails) n += (t.upto - t.from) - inAir(*t.cls, t.from, t.upto) - t.visited;
  return n;
}

void Medium::foldTails(StationState& st) {
  for (size_t i = 0; i < st.tails.size();) {
    const auto& t = st.tails[i];
    if (inAir(*t.cls, t.from, t.upto) != 0) {
      ++i;
      continue;
    }
    st.counters.lost[kTooWeakIndex] += (t.upto - t.from) - t.visited;
    st.tails[i] = st.tails.back();
    st.tails.pop_back();
  }
}

// Before a station is forgotten: its tails' frames in the air count by id at
// their end, as a walk of every station would count them.
void Medium::spillTails(StationState& st, uint32_t id) {
  for (const auto& t : st.tails) {
    st.counters.lost[kTooWeakIndex] += (t.upto - t.from) - inAir(*t.cls, t.from, t.upto) - t.visited;
    auto& air = t.cls->in_flight;
    auto lo = std::lower_bound(air.begin(), air.end(), std::make_pair(t.from, uint32_t(0)));
    auto hi = std::lower_bound(lo, air.end(), std::make_pair(t.upto, uint32_t(0)));
    for (auto a = lo; a != hi; ++a) {
      Tx& x = _active.at(a->second);
      auto r = std::lower_bound(x.receptions.begin(), x.receptions.end(), id,
                                [](const Reception& rc, uint32_t v) { return rc.station < v; });
      bool visited = r != x.receptions.end() && r->station == id && r->session == t.session;
      for (const auto& [cs, sess] : x.cut_listeners) visited |= cs == id && sess == t.session;
      if (!visited) x.late_weak.push_back(id);
    }
  }
  st.tails.clear();
}

const std::vector<Medium::Neighbour>& Medium::reachable(uint32_t from) {
  if (!_links.distanceModel()) return neighbours(from);
  checkLinksVersion();
  _reach.clear();
  _links.reachFrom(from, &_reach_buf);
  for (const auto& [rid, loss] : _reach_buf)
    if (StationState* st = _by_slot[_links.slot(rid)]) _reach.push_back({rid, loss, st});
  return _reach;
}

const std::vector<Medium::Neighbour>& Medium::nearby(uint32_t from) {
  if (!_links.distanceModel()) return neighbours(from);
  checkLinksVersion();
  auto [it, added] = _nearby.try_emplace(from);
  if (added)
    for (const Neighbour& nb : reachable(from))
      if (nb.loss_db <= _links.nearLossDb()) it->second.push_back(nb);
  return it->second;
}

const std::vector<Medium::Neighbour>& Medium::neighbours(uint32_t from) {
  checkLinksVersion();
  std::vector<Neighbour>* list = &_walk;
  if (_cache_on) {
    auto [it, added] = _neighbours.try_emplace(from);
    if (!added) return it->second;
    list = &it->second;
  }
  list->clear();
  // In id order, as the decisions and the interference sums need.
  for (auto& [rid, st] : _stations) {
    double loss = 0;
    if (rid == from || !_links.loss(from, rid, &loss)) continue;
    list->push_back({rid, static_cast<float>(loss), &st});
  }
  return *list;
}

void Medium::advance(int64_t now_us) {
  _clock_us = std::max(_clock_us, now_us);
  runDue(now_us);
}

void Medium::runDue(int64_t now_us) {
  while (!_queue.empty() && _queue.top().due_us <= now_us) {
    Event ev = _queue.top();
    _queue.pop();
    auto it = _active.find(ev.tx_id);
    if (it == _active.end()) continue;
    if (_observer) _observer->onDeadline(now_us - ev.due_us);
    if (ev.kind == EventKind::kHeader) {
      runHeader(it->second);
    } else {
      runEnd(it->second, ev.due_us);
      endOnLog(it->second);
      _active.erase(it);
    }
  }
}

int64_t Medium::nextDueUs() const { return _queue.empty() ? INT64_MAX : _queue.top().due_us; }

std::vector<uint32_t> Medium::stations() const {
  std::vector<uint32_t> ids;
  for (const auto& [id, st] : _stations) ids.push_back(id);
  return ids;
}

std::optional<StationCounters> Medium::counters(uint32_t id) const {
  auto it = _stations.find(id);
  if (it == _stations.end()) return std::nullopt;
  StationCounters c = it->second.counters;
  const StationState& st = it->second;
  if (st.listen) c.lost[kTooWeakIndex] += endedInSession(st) - st.listen_visited;
  c.lost[kTooWeakIndex] += tailsTooWeak(st);
  return c;
}

uint64_t Medium::keptFrom(const ChannelLog& log) {
  const uint64_t end = log.base + log.records.size();
  return log.oldest < end ? log.records[log.oldest - log.base].log_from : end;
}

void Medium::checkLinkedLists() {
  if (_links.version() == _linked_version) return;
  _linked_version = _links.version();
  _linked_from = _next_tx_id;
}

void Medium::endOnLog(const Tx& tx) {
  ChannelLog& log = *tx.log;
  log.records[tx.log_at - log.base].ended = true;
  const uint64_t end = log.base + log.records.size();
  while (log.oldest < end && log.records[log.oldest - log.base].ended) log.oldest++;
  if (log.oldest == end) {
    log.base = end;
    log.records.clear();
    log.cells.clear();
    return;
  }
  // Records before the oldest frame's log_from can overlap no frame in the air, nor a later one.
  uint64_t keep = log.records[log.oldest - log.base].log_from;
  if (keep - log.base >= 256 && (keep - log.base) * 2 >= log.records.size()) {
    if (_links.distanceModel())
      for (size_t k = 0; k < keep - log.base; ++k) {
        auto c = log.cells.find(log.records[k].cell);
        if (--c->second == 0) log.cells.erase(c);
      }
    log.records.erase(log.records.begin(), log.records.begin() + static_cast<ptrdiff_t>(keep - log.base));
    log.base = keep;
  }
}

void Medium::schedule(int64_t due_us, EventKind kind, uint32_t tx_id) { _queue.push({due_us, _order++, kind, tx_id}); }

void Medium::runHeader(Tx& tx) {
  for (const Reception& r : tx.receptions)
    if (r.locked) signal(tx, r, SignalEvent::kHeader, kLocked, false);
}

void Medium::runEnd(Tx& tx, int64_t now_us) {
  if (linkedLists()) checkLinkedLists();
  for (Reception& r : tx.receptions) {
    uint8_t flags = 0;
    if (r.locked) {
      r.outcome = survives(tx, r) ? Outcome::kReceived : Outcome::kCollided;
      flags = kLocked | (r.outcome == Outcome::kReceived ? kOk : 0);
      auto st = _stations.find(r.station);
      if (st != _stations.end() && st->second.locked_tx == tx.info.tx_id) st->second.locked_tx = 0;
    }
    if (r.heard) signal(tx, r, SignalEvent::kEnd, flags, r.locked);
    if (r.session) sessionVisited(r.station, r.session);
    if (!r.recorded) continue;
    count(r.station, r.outcome);
    if (r.locked) settle(tx, r);
    if (_observer) _observer->onOutcome(tx.info, r.station, r.outcome, r.rx_dbm, r.snr_db, now_us);
  }
  for (const auto& [cs, sess] : tx.cut_listeners) sessionVisited(cs, sess);
  for (uint32_t w : tx.late_weak) count(w, Outcome::kTooWeak);
  if (tx.cls) {
    auto& air = tx.cls->in_flight;
    air.erase(std::lower_bound(air.begin(), air.end(), std::make_pair(tx.number, uint32_t(0))));
  }
  auto s = _stations.find(tx.info.station);
  if (s != _stations.end() && s->second.tx_until_us <= now_us && s->second.params.mode == RadioMode::kTx &&
      s->second.tx_until_us == tx.info.end_us)
    s->second.params.mode = RadioMode::kStandby;  // until the station reports its next state
}

void Medium::dropLock(StationState& st, uint32_t station, Outcome why) {
  if (st.locked_tx == 0) return;
  auto t = _active.find(st.locked_tx);
  st.locked_tx = 0;
  if (t == _active.end()) return;
  for (Reception& r : t->second.receptions) {
    if (r.station == station && r.locked) {
      r.locked = false;
      r.outcome = why;
    }
  }
}

void Medium::signal(const Tx& tx, const Reception& r, SignalEvent ev, uint8_t flags, bool with_payload) {
  if (!_observer) return;
  auto st = _stations.find(r.station);
  // A station that left or rejoined since the frame started is not told about it.
  if (st == _stations.end() || !st->second.joined || st->second.generation != r.generation) return;
  Signal s;
  s.tx_id = tx.info.tx_id;
  s.event = ev;
  s.flags = flags;
  s.rssi_cdbm = centi(r.rx_dbm);
  s.snr_cdb = centi(r.snr_db);
  s.freq_hz = tx.info.params.freq_hz;
  s.bw_hz = tx.info.params.bw_hz;
  s.sf = tx.info.params.sf;
  s.len = with_payload ? tx.info.len : 0;
  s.payload = with_payload ? tx.payload : nullptr;
  // The ether's own times go with every signal: the receiver's chip times
  // the frame from them rather than from when the datagram reached it.
  s.timed = true;
  s.at_us = ev == SignalEvent::kStart ? tx.info.start_us : ev == SignalEvent::kHeader ? tx.info.header_us : tx.info.end_us;
  s.header_in_us = static_cast<uint32_t>(tx.info.header_us - tx.info.start_us);
  s.end_in_us = static_cast<uint32_t>(tx.info.end_us - tx.info.start_us);
  // What a chip timing the frame from its start does by itself: the header
  // (on its own timer), and forgetting energy at its end. An end still goes
  // to a lock held at the end, and to one a radio state ended: the chip may
  // hold it still (it changed a setting while staying in RX). A lock the
  // chip refused, or never got, is energy only there.
  s.timed_station_skips = ev == SignalEvent::kHeader ||
                          (ev == SignalEvent::kEnd && !r.locked && r.outcome != Outcome::kAbandoned);
  _observer->sendSignal(r.station, s);
}

void Medium::sessionVisited(uint32_t station, uint32_t session) {
  auto st = _stations.find(station);
  if (st == _stations.end()) return;
  if (st->second.session == session) {
    st->second.listen_visited++;
    return;
  }
  for (auto& t : st->second.tails)
    if (t.session == session) t.visited++;
}

void Medium::count(uint32_t station, Outcome o) {
  auto st = _stations.find(station);
  if (st == _stations.end()) return;
  if (o == Outcome::kReceived)
    st->second.counters.received++;
  else
    st->second.counters.lost[static_cast<size_t>(o)]++;
}

}  // namespace brackle

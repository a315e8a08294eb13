// Capture decisions of the Medium: which frames interfere with a locked
// reception, the bounds that decide most receptions, and the exact sums
// (and collision reports) for the rest. See docs/radio-model.md.
#include <algorithm>
#include <cmath>
#include <vector>

#include "medium.h"
#include "radio_model.h"

namespace brackle {

// Capture: the wanted frame must exceed the overlap-weighted interference of
// each SF by that SF pair's threshold. Only the vulnerable window counts (from
// the last 5 preamble symbols to the end), so an interferer that ended
// earlier does no harm and a short one in the window is weighted by how much
// of it it covers.
//
// survives() first sums a lower and an upper bound of each interferer's power
// (from tables, without a pow() per interferer) and decides from them when
// the frame clears every threshold, or misses one, by a margin; only the
// rare frame within that margin, and the collision reports, sum the exact
// powers. Either way the decision is the one the exact sums give.
//
// Under the distance model the first bound visits only the frames from
// senders within reach; each frame from farther away adds at most the
// channel's strongest power less the reach loss (and nothing to the lower
// bound). When that leaves the decision open, the bound over every frame on
// the channel decides, and the exact sums after it.
bool Medium::survives(const Tx& tx, const Reception& r) const {
  if (!_exact_interference) {
    bool partial = false;
    Verdict v = boundedVerdict(tx, r.station, r.rx_dbm, true, &partial);
    if (v == Verdict::kTooClose && partial) {
      v = boundedVerdict(tx, r.station, r.rx_dbm, false, &partial);
      if (v != Verdict::kTooClose) _decisions.full++;
    } else if (v != Verdict::kTooClose) {
      _decisions.near++;
    }
    if (v != Verdict::kTooClose) return v == Verdict::kSurvives;
  }
  _decisions.exact++;
  return interferenceAt(tx, r.station, r.rx_dbm).survives;
}

namespace {
constexpr int kBoundTableLowDbm = -400, kBoundTableHighDbm = 200;
constexpr int kFineSteps = 1024;  // per dB
// 10^(d/10) mW for every whole dBm d in the table's range.
const double* mwWholeDbTable() {
  static const std::vector<double> kTable = [] {
    std::vector<double> t;
    for (int d = kBoundTableLowDbm; d <= kBoundTableHighDbm; ++d) t.push_back(dbmToMw(d));
    return t;
  }();
  return kTable.data();
}
// 10^(j/(10 kFineSteps)) for j = 0..kFineSteps: the factor of a fraction of a dB.
const double* fineFactorTable() {
  static const std::vector<double> kTable = [] {
    std::vector<double> t;
    for (int j = 0; j <= kFineSteps; ++j) t.push_back(std::pow(10.0, double(j) / (10.0 * kFineSteps)));
    return t;
  }();
  return kTable.data();
}
}  // namespace

// With listed links a receiver hears few senders, so its own list of their
// frames replaces the channel's log, once it is complete for every frame
// that can overlap `tx` (the first of them is the log's at log_from).
template <class F>
uint64_t Medium::forEachCandidate(const Tx& tx, uint32_t station, bool near_only, F&& f) const {
  const ChannelLog& log = *tx.log;
  const uint64_t end = log.base + log.records.size();
  if (linkedLists() && (near_only || !_links.distanceModel()) && _links.version() == _linked_version &&
      tx.log_from < end && log.records[tx.log_from - log.base].i.tx_id >= _linked_from) {
    auto st = _stations.find(station);
    if (st != _stations.end() && log.records[tx.log_from - log.base].i.tx_id >= st->second.linked_from) {
      uint64_t visited = 0;
      const auto& air = st->second.linked_air;
      for (auto it = air.begin() + static_cast<ptrdiff_t>(st->second.linked_head); it != air.end(); ++it) {
        const auto& l = *it;
        if (l.log != &log || l.at < tx.log_from) continue;
        visited++;
        if (!f(log.records[l.at - log.base].i, &l.loss_db)) return 0;
      }
      return (end - tx.log_from) - visited;
    }
  }
  for (size_t n = tx.log_from - log.base; n < log.records.size(); ++n)
    if (!f(log.records[n].i, nullptr)) return 0;
  return 0;
}

template <class F>
void Medium::forEachInterferer(const Tx& tx, uint32_t station, F&& f) const {
  const RadioParams& p = tx.info.params;
  const int64_t from = vulnerableFromUs(tx.info.start_us, p.sf, p.bw_hz, p.preamble_syms);
  const float* row = _links.lossesInto(station);
  forEachCandidate(tx, station, false, [&](const Interferer& i, const float* linked_loss) {
    if (i.station == station || i.tx_id == tx.info.tx_id) return true;  // its own frame already ended the lock
    double overlap = overlapFraction(from, tx.info.end_us, i.start_us, i.end_us);
    if (overlap <= 0) return true;
    double loss = 0;
    if (linked_loss)
      loss = *linked_loss;
    else if (!interfererLoss(i, station, row, &loss))
      return true;
    return f(i, loss, overlap);
  });
}

// Each power 10^(x/10) lies between whole[floor x] * fine[j] and
// whole[floor x] * fine[j + 1] (j: the 1/1024 dB step of the fraction),
// widened by a part in 10^9, far more than the rounding of either path (and
// of the overlap, taken here with a multiplication); the 0.01 dB margin on
// the decision covers the exact path's log10 as well.
Medium::Verdict Medium::boundedVerdict(const Tx& tx, uint32_t station, double rx_dbm, bool near_only,
                                       bool* partial) const {
  *partial = false;
  const RadioParams& p = tx.info.params;
  const double* whole = mwWholeDbTable();
  const double* fine = fineFactorTable();
  const int64_t from = vulnerableFromUs(tx.info.start_us, p.sf, p.bw_hz, p.preamble_syms);
  const int64_t to = tx.info.end_us;
  if (to <= from) return Verdict::kSurvives;  // no window: nothing interferes, as the exact sums find
  const double per_us = 1.0 / static_cast<double>(to - from);
  const float* row = _links.lossesInto(station);
  const ChannelLog& log = *tx.log;
  // The receiver's row is seldom in the cache: ask for all of its lines at once, not one miss at a time.
  if (row)
    for (size_t n = tx.log_from - log.base; n < log.records.size(); ++n) __builtin_prefetch(row + log.records[n].i.slot);
  double low_mw[8] = {}, high_mw[8] = {};
  bool on_table = true;
  const uint64_t far = forEachCandidate(tx, station, near_only, [&](const Interferer& i, const float* linked_loss) {
    const int64_t lo = std::max(from, i.start_us), hi = std::min(to, i.end_us);
    if (hi <= lo || i.station == station || i.tx_id == tx.info.tx_id) return true;
    double loss = 0;
    if (linked_loss)
      loss = *linked_loss;
    else if (!interfererLoss(i, station, row, &loss))
      return true;
    const double f = static_cast<double>(hi - lo) * per_us;
    const double level = i.power_dbm - loss;
    const int k = std::min(12, std::max(5, static_cast<int>(i.sf))) - 5;
    if (!(level < kBoundTableHighDbm)) return on_table = false;  // off the table (or NaN): decide exactly
    if (level < kBoundTableLowDbm) {
      high_mw[k] += whole[0] * f;
      return true;
    }
    const int at = static_cast<int>((level - kBoundTableLowDbm) * kFineSteps);
    const double w = whole[at / kFineSteps] * f;
    low_mw[k] += w * fine[at % kFineSteps];
    high_mw[k] += w * fine[at % kFineSteps + 1];
    return true;
  });
  if (!on_table) return Verdict::kTooClose;
  if (far && _links.distanceModel()) {
    // Each of them has a loss above nearLossDb() and at least its cell's
    // least, and an overlap of at most 1; its SF is not known here. The
    // log's every record counts by its cell, those visited too.
    *partial = true;
    const double near_gain = dbmToMw(-double(_links.nearLossDb()));
    const uint32_t at = _links.farCell(station);
    double gain = 0;
    for (const auto& [cell, n] : log.cells) gain += double(n) * std::min(near_gain, _links.farGain(cell, at));
    const double most = std::min(gain, double(far) * near_gain) * dbmToMw(log.max_power_dbm) * (1 + 1e-6);
    for (double& h : high_mw) h += most;
  }
  bool survives = true;
  for (int k = 0; k < 8; ++k) {
    if (high_mw[k] <= 0) continue;
    const double need = captureThresholdDb(p.sf, static_cast<uint8_t>(k + 5));
    if (low_mw[k] > 0 && rx_dbm - mwToDbm(low_mw[k] * (1 - 1e-9)) < need - 0.01) return Verdict::kCollides;
    if (!(rx_dbm - mwToDbm(high_mw[k] * (1 + 1e-9)) >= need + 0.01)) survives = false;
  }
  return survives ? Verdict::kSurvives : Verdict::kTooClose;
}

InterferenceReport Medium::interferenceAt(const Tx& tx, uint32_t station, double rx_dbm) const {
  InterferenceReport rep;
  const RadioParams& p = tx.info.params;
  double sum_mw[8] = {};
  forEachInterferer(tx, station, [&](const Interferer& i, double loss, double f) {
    int k = std::min(12, std::max(5, static_cast<int>(i.sf))) - 5;
    sum_mw[k] += dbmToMw(i.power_dbm - loss) * f;
    rep.sources.push_back({i.tx_id, i.station, i.sf, i.power_dbm - loss, f});
    return true;
  });
  double worst_margin = 0;
  for (int k = 0; k < 8; ++k) {
    if (sum_mw[k] <= 0) continue;
    double sir = rx_dbm - mwToDbm(sum_mw[k]);
    double need = captureThresholdDb(p.sf, static_cast<uint8_t>(k + 5));
    if (sir < need) rep.survives = false;
    if (rep.worst_sf == 0 || sir - need < worst_margin) {
      worst_margin = sir - need;
      rep.worst_sf = static_cast<uint8_t>(k + 5);
      rep.sir_db = sir;
      rep.needed_db = need;
    }
  }
  return rep;
}

bool Medium::interference(uint32_t tx_id, uint32_t station, InterferenceReport* out) const {
  auto t = _active.find(tx_id);
  if (t == _active.end()) return false;
  for (const Reception& r : t->second.receptions)
    if (r.station == station) {
      *out = interferenceAt(t->second, station, r.rx_dbm);
      return true;
    }
  return false;
}

}  // namespace brackle

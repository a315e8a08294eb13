/*
 * Builds, for each sender, a sorted list of the receivers whose loss is within reach, using a hash
 * grid so that only nearby slots are tested. build() sets the cell size and the reach limit, fills
 * the grid and then the lists; move() relies on all of these, so build() comes first. Both ask the
 * caller's loss function for the final decision, and the grid only narrows whom to ask about. The
 * pair count is kept in step with the lists at every change.
 */
#include "reach_index.h"

#include <algorithm>
#include <cmath>

namespace brackle {

// Cells are clamped to +-2^30: clamping keeps two neighbouring cells within
// one of each other, so a far-flung station only adds candidates, it never
// hides a pair. A station off every finite place (no distance) lands in cell 0.
uint64_t ReachIndex::cellKey(double x, double y, double cell_m, int dx, int dy) {
  // Floors rather than truncates, so cells left of zero stay distinct: with 100 m cells, x = -30
  // gives cell -1 and x = 30 gives cell 0.
  auto index = [&](double v, int d) {
    double c = std::isfinite(cell_m) ? std::floor(v / cell_m) : 0;
    if (!(c == c)) c = 0;
    c = std::min(1073741824.0, std::max(-1073741824.0, c));
    return static_cast<uint32_t>(static_cast<int32_t>(c) + d);
  };
  // Each index is unsigned before packing, so a negative y cannot spill into the x half: cells
  // (-1, 2) become 0xFFFFFFFF00000002.
  return uint64_t(index(x, dx)) << 32 | index(y, dy);
}

ReachIndex::Cells ReachIndex::cellsOf(const std::vector<double>& x, const std::vector<double>& y, double cell_m) {
  Cells cells;
  for (uint32_t i = 0; i < x.size(); ++i) cells[cellKey(x[i], y[i], cell_m)].push_back(i);
  return cells;
}

template <class F>
void ReachIndex::forEachCandidate(double px, double py, F&& f) const {
  // A cell is at least one radius wide, so a pair within the radius is at most one cell apart on
  // each axis. With an infinite size everything sits in cell 0 and one lookup finds it.
  const int span = std::isfinite(_cell_m) ? 1 : 0;
  for (int dx = -span; dx <= span; ++dx)
    for (int dy = -span; dy <= span; ++dy) {
      auto c = _cells.find(cellKey(px, py, _cell_m, dx, dy));
      if (c == _cells.end()) continue;
      for (uint32_t j : c->second) f(j);
    }
}

namespace {
// A radius of (almost) nothing still needs cells of a usable size.
double cellSize(double radius_m) { return std::isfinite(radius_m) ? std::max(radius_m, 1.0) : radius_m; }
}  // namespace

void ReachIndex::build(const std::vector<double>& x, const std::vector<double>& y, double radius_m, float reach_db,
                       const LossFn& loss) {
  _cell_m = cellSize(radius_m);
  _reach_db = reach_db;
  _cells = cellsOf(x, y, _cell_m);
  _lists.assign(x.size(), {});
  _pairs = 0;
  for (uint32_t i = 0; i < x.size(); ++i) {
    std::vector<Entry>& list = _lists[i];
    forEachCandidate(x[i], y[i], [&](uint32_t j) {
      if (j == i) return;
      float l = loss(i, j);
      if (l <= _reach_db) list.push_back({j, l});  // NaN (no link) fails the test
    });
    // Candidates arrive cell by cell, not by slot; setEntry()'s binary search needs ascending
    // order.
    std::sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) { return a.slot < b.slot; });
    list.shrink_to_fit();
    _pairs += list.size();
  }
}

void ReachIndex::setEntry(uint32_t from, uint32_t to, const LossFn& loss) {
  std::vector<Entry>& list = _lists[from];
  auto at = std::lower_bound(list.begin(), list.end(), to, [](const Entry& e, uint32_t v) { return e.slot < v; });
  bool present = at != list.end() && at->slot == to;
  float l = loss(from, to);
  if (l <= _reach_db) {
    if (present) {
      at->loss_db = l;
    } else {
      list.insert(at, {to, l});
      _pairs++;
    }
  } else if (present) {
    list.erase(at);
    _pairs--;
  }
}

// (ox, oy) must be the place slot i was last indexed at, since its old cell is looked up from it,
// and loss must already answer for the new place.
void ReachIndex::move(uint32_t i, double ox, double oy, const std::vector<double>& x, const std::vector<double>& y,
                      const LossFn& loss) {
  const double nx = x[i], ny = y[i];
  uint64_t was = cellKey(ox, oy, _cell_m), now = cellKey(nx, ny, _cell_m);
  if (was != now) {
    auto& old_cell = _cells[was];
    old_cell.erase(std::find(old_cell.begin(), old_cell.end(), i));
    if (old_cell.empty()) _cells.erase(was);
    _cells[now].push_back(i);
  }
  // Its own list anew; and every station that could reach it before or now.
  _pairs -= _lists[i].size();
  _lists[i].clear();
  forEachCandidate(nx, ny, [&](uint32_t j) {
    if (j == i) return;
    float l = loss(i, j);
    if (l <= _reach_db) _lists[i].push_back({j, l});
  });
  std::sort(_lists[i].begin(), _lists[i].end(), [](const Entry& a, const Entry& b) { return a.slot < b.slot; });
  _pairs += _lists[i].size();
  // The blocks around the old and new places can overlap, so duplicates are removed. Senders near
  // the old place are included because setEntry() must drop the entries that are now out of reach.
  std::vector<uint32_t> others;
  forEachCandidate(ox, oy, [&](uint32_t j) { others.push_back(j); });
  forEachCandidate(nx, ny, [&](uint32_t j) { others.push_back(j); });
  std::sort(others.begin(), others.end());
  others.erase(std::unique(others.begin(), others.end()), others.end());
  for (uint32_t j : others)
    if (j != i) setEntry(j, i, loss);
}

uint64_t ReachIndex::candidatePairs(const std::vector<double>& x, const std::vector<double>& y, double radius_m) {
  const double cell = cellSize(radius_m);
  Cells cells = cellsOf(x, y, cell);
  const int span = std::isfinite(cell) ? 1 : 0;
  uint64_t n = 0;
  for (uint32_t i = 0; i < x.size(); ++i)
    for (int dx = -span; dx <= span; ++dx)
      for (int dy = -span; dy <= span; ++dy) {
        auto c = cells.find(cellKey(x[i], y[i], cell, dx, dy));
        if (c == cells.end()) continue;
        // All stations share one cell here, so each counts the others: 4 stations give 4 x 3 = 12
        // pairs.
        if (!std::isfinite(radius_m)) {
          n += c->second.size() - 1;
          continue;
        }
        for (uint32_t j : c->second)
          if (j != i && std::hypot(x[i] - x[j], y[i] - y[j]) <= radius_m) n++;
      }
  return n;
}

}  // namespace brackle

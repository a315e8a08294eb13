// Who reaches whom under the distance model: for each sender, the receivers
// whose loss from it is at most the reach loss, ascending by slot. A grid of
// cells one candidate radius wide finds them, so building costs stations x
// neighbours, not stations squared. Owned by the LinkTable (hub thread);
// move() redoes one station's pairs.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

namespace brackle {

class ReachIndex {
 public:
  struct Entry {
    uint32_t slot;
    float loss_db;
  };
  // The loss from slot a to slot b as the table gives it (NaN: no link).
  using LossFn = std::function<float(uint32_t, uint32_t)>;

  // `radius_m`: no pair farther apart is within reach (infinity: every pair
  // is a candidate). Nothing borrowed is kept.
  void build(const std::vector<double>& x, const std::vector<double>& y, double radius_m, float reach_db,
             const LossFn& loss);
  // Slot `i` moved from (ox, oy); x and y already hold its new place.
  void move(uint32_t i, double ox, double oy, const std::vector<double>& x, const std::vector<double>& y,
            const LossFn& loss);
  const std::vector<Entry>& from(uint32_t slot) const { return _lists[slot]; }
  size_t pairs() const { return _pairs; }
  // Pairs at most `radius_m` apart (both directions), without building: what
  // the lists would hold at most.
  static uint64_t candidatePairs(const std::vector<double>& x, const std::vector<double>& y, double radius_m);

 private:
  using Cells = std::unordered_map<uint64_t, std::vector<uint32_t>>;
  static uint64_t cellKey(double x, double y, double cell_m, int dx = 0, int dy = 0);
  static Cells cellsOf(const std::vector<double>& x, const std::vector<double>& y, double cell_m);
  // Calls f(j) for every slot in the 3 x 3 cells around (px, py).
  template <class F>
  void forEachCandidate(double px, double py, F&& f) const;
  void setEntry(uint32_t from, uint32_t to, const LossFn& loss);  // adds, updates or drops from -> to

  double _cell_m = 0;
  float _reach_db = 0;
  Cells _cells;
  std::vector<std::vector<Entry>> _lists;  // by sender slot
  size_t _pairs = 0;
};

}  // namespace brackle

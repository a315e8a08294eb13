// The hub's picture of who hears whom: the topology file (JSON) parsed into
// stations, model and links, and the loss table built from it. Built once at
// start-up on the hub's thread and read-only afterwards. docs/topology.md is
// the user-facing description of the file.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "radio_model.h"
#include "reach_index.h"

namespace brackle {

// Without a topology every station hears every other at this loss.
constexpr double kOpenEtherLossDb = 100.0;
// Stations in a topology, and joined at once to the open ether. A topology
// with "links" keeps only the listed pairs; one under the distance model
// keeps the pairs within reach, or a dense table with shadowing (see
// LinkTable::tableBytes).
constexpr size_t kMaxStations = 65536;

struct StationSpec {
  uint32_t id = 0;
  double x_m = 0, y_m = 0;
  bool has_position = false;
  double tx_gain_db = 0;  // antenna gain added to every transmission of this station
  double rx_gain_db = 0;  // antenna gain added to everything this station receives
  std::string name;       // the launcher's node name, for the records; may be empty
};

struct LinkSpec {
  uint32_t a = 0, b = 0;
  double loss_db = 0;
  bool oneway = false;
};

struct Topology {
  bool has_seed = false;
  uint64_t seed = 0;
  bool symmetric_shadowing = false;
  PathLossModel model;
  std::vector<StationSpec> stations;  // in file order
  std::vector<LinkSpec> links;
  bool has_links = false;  // "links" present, even empty: only listed pairs hear each other
};

// Parses `text`. On failure returns false and sets `err` to one line naming
// the problem (with the JSON path of the offending value).
bool parseTopology(const std::string& text, Topology* out, std::string* err);
bool loadTopologyFile(const std::string& path, Topology* out, std::string* err);

// Directed path loss and antenna gains between stations. With no topology
// ("open ether") any station id is known and every pair is at
// kOpenEtherLossDb.
class LinkTable {
 public:
  LinkTable();  // open ether
  // Draws the shadowing of every directed link from `seed` in a fixed order
  // (ascending ids), so the table depends only on the topology and the seed.
  // Without shadowing, a mesh whose n x n losses fit `dense_cache_bytes`
  // keeps them all besides the pairs within reach (same values, read faster).
  static constexpr size_t kDenseCacheBytes = size_t(64) << 20;
  LinkTable(const Topology& topo, uint64_t seed, size_t dense_cache_bytes = kDenseCacheBytes);

  // Memory the table of `topo` takes: about 40 bytes per listed link; under
  // the distance model 8 per directed pair within reach distance, and with
  // shadowing 8 per directed pair (its draw and loss) besides.
  static uint64_t tableBytes(const Topology& topo);
  // Why a topology needs that much, for a refusal: "N stations ...".
  static std::string tableBytesReason(const Topology& topo);

  bool open() const { return _open; }
  // Bumped by every change (setLoss, cut, restore, move), so a reader that
  // caches losses knows when to look again.
  uint64_t version() const { return _version; }
  bool knows(uint32_t id) const { return _open || _index.count(id) != 0; }
  // Loss from `from` to `to` in dB (antenna gains included as negative loss);
  // false when `to` cannot hear `from` at all.
  bool loss(uint32_t from, uint32_t to, double* loss_db) const;
  const PathLossModel& model() const { return _model; }
  size_t size() const { return _ids.size(); }
  // For the interference sums, which read the losses of many senders into
  // one receiver: a station's slot (kNoSlot when unknown), and the losses
  // into `to` by the sender's slot, NaN where there is no link. Null unless
  // the table is dense (distance model) with no link set or cut by hand;
  // loss() answers then. Valid until the next change (version()).
  static constexpr uint32_t kNoSlot = UINT32_MAX;
  uint32_t slot(uint32_t id) const { return indexOf(id); }
  const float* lossesInto(uint32_t to) const;

  // Changes while the hub runs (its control socket), one direction each.
  // Each is false when an id is unknown. A set or cut direction overrides
  // the file and the model until restore() returns it to them.
  bool setLoss(uint32_t from, uint32_t to, double loss_db);  // as a file link: antenna gains still apply
  bool cut(uint32_t from, uint32_t to);
  bool restore(uint32_t from, uint32_t to);
  bool isCut(uint32_t from, uint32_t to) const;
  // The stations `from` has a cut link to, ascending.
  void cutsFrom(uint32_t from, std::vector<uint32_t>* out) const;
  // A new position for `id` under the distance model (no "links" in the
  // file); the link's shadowing draws stay as they were. False otherwise.
  bool move(uint32_t id, double x_m, double y_m);
  bool distanceModel() const { return !_open && _has_positions; }
  bool position(uint32_t id, double* x_m, double* y_m) const;

  // Under the distance model, a pair whose loss exceeds reachLossDb() is
  // "far": its frames reach a receiver below kReachTxDbm - reachLossDb(),
  // under every CAD level at 62.5 kHz. reachFrom() gives the other pairs of
  // `from` (with set links, without cut ones), ascending by id: every
  // station it reaches with a loss at most reachLossDb(), and perhaps some
  // others. Costs the stations within reach (with shadowing: all stations).
  static constexpr double kReachTxDbm = 22;  // the chip's highest power
  static double reachLossDb(const PathLossModel& m);
  float reachLossDb() const { return _reach_db; }
  // The interference sums visit the frames of the pairs within reach whose
  // loss is at most nearLossDb() (11 dB under the reach: a 22 dBm frame at
  // the CAD level of SF8 at 62.5 kHz) and bound the others.
  static constexpr double kNearBelowReachDb = 11;
  float nearLossDb() const { return _near_db; }
  // For that bound: the coarse cell of a station's place (cells as wide as
  // the distance beyond which no pair is within nearLossDb(), at most 256 a
  // side, places outside the stations' first extent in the edge cells), and
  // the most 10^(-loss/10) of any pair from a station in cell `from` to one
  // in cell `to` (gains and shadowing included). Infinity when unknown.
  uint32_t farCell(uint32_t id) const;
  double farGain(uint32_t from_cell, uint32_t to_cell) const;
  void reachFrom(uint32_t from, std::vector<std::pair<uint32_t, float>>* out) const;
  size_t reachPairs() const { return _reach.pairs(); }  // kept by the grid (none with shadowing)

 private:
  double gains(size_t from, size_t to) const { return _tx_gain[from] + _rx_gain[to]; }
  static uint64_t pairKey(uint32_t from, uint32_t to) { return (uint64_t(from) << 32) | to; }
  static constexpr uint32_t kNoIndex = kNoSlot;
  // A receiver's losses are one row: the sums read them together.
  size_t cell(size_t from, size_t to) const { return to * _ids.size() + from; }
  uint32_t indexOf(uint32_t id) const;  // into _ids, or kNoIndex
  // Without shadowing a loss follows from the places alone: computed here
  // when asked, the same way for every pair, so nothing n x n is kept.
  float placeLoss(size_t from, size_t to) const;
  float baseLoss(size_t from, size_t to) const { return _loss.empty() ? placeLoss(from, to) : _loss[cell(from, to)]; }

  bool _open = true;
  PathLossModel _model;
  std::vector<uint32_t> _ids;
  std::unordered_map<uint32_t, uint32_t> _index;
  std::vector<uint32_t> _slot;  // by id, when ids are small: index or kNoIndex
  bool _slots_cover_all = false;
  bool _dense = false;       // distance model with shadowing: _loss and _shadow hold every pair
  std::vector<float> _loss;  // _ids.size()^2, row = receiver (cell()); without shadowing only when small
  std::unordered_map<uint64_t, float> _listed;  // "links": pairKey -> loss (gains included)
  uint64_t _version = 0;
  // What move() needs to recompute a row and a column of _loss.
  bool _has_positions = false;
  std::vector<double> _x, _y, _tx_gain, _rx_gain;
  std::vector<float> _shadow;  // per directed pair, as drawn at start-up
  std::map<uint64_t, float> _override;  // pairKey -> loss (gains included); NaN = cut
  float _reach_db = 0, _near_db = 0;
  ReachIndex _reach;  // distance model without shadowing
  double _far_x0 = 0, _far_y0 = 0, _far_cell_m = 0;  // 0: no cells
  uint32_t _far_w = 1, _far_h = 1;
  std::vector<double> _far_gain;  // by |dx| * _far_h + |dy| in cells
  void buildFarCells(double radius_m, double gains_db);
};

}  // namespace brackle

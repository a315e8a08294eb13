/*
 * Turns a JSON description of stations, a path-loss model and optional links into a Topology, then
 * into a LinkTable that answers how many dB are lost from one station to another. Parsing helpers
 * throw Fail at the first bad value, and parseTopology() turns that into false plus a message. The
 * table works in one of three ways: a fixed loss for every pair, listed links only, or losses
 * computed from positions, with random shadowing if the model asks for it. Changes made by
 * setLoss() and cut() sit in a separate override map that loss() consults first, so restore() only
 * has to erase an entry.
 */
#include "topology.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <random>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "topology_keys.h"

namespace brackle {

using nlohmann::json;

namespace {

// Carries one finished message from any depth of the parsing helpers up to parseTopology(), which
// catches it. Code that calls these helpers from elsewhere must catch it too.
struct Fail {
  std::string msg;
};

// Every object's keys are checked against topology_keys.h, which also
// lists the launcher's: anything else is a typo worth refusing (a misspelt
// "links" would silently turn explicit links into the path-loss model).
void checkKeys(const json& obj, const std::string& where, KeySet known) {
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (!knownKey(it.key(), known)) throw Fail{unknownKey(where, it.key(), known)};
}

// An absent key is not an error here: it gives 0 with *present false, so a caller that has a
// default must test *present before storing the result.
double number(const json& obj, const char* key, const std::string& where, bool* present) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    *present = false;
    return 0;
  }
  if (!it->is_number()) throw Fail{where + "." + key + " must be a number"};
  double v = it->get<double>();
  if (!std::isfinite(v)) throw Fail{where + "." + key + " must be finite"};
  *present = true;
  return v;
}

double requiredNumber(const json& obj, const char* key, const std::string& where) {
  bool present = false;
  double v = number(obj, key, where, &present);
  if (!present) throw Fail{where + ": missing \"" + key + "\""};
  return v;
}

// Accepts integers only, so 7 passes while 7.0 and "7" are refused.
uint32_t stationId(const json& obj, const char* key, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end()) throw Fail{where + ": missing \"" + key + "\""};
  // The sign is tested before the value is read as uint64_t, because a negative number would wrap
  // to a huge one there.
  if (!it->is_number_integer() || (it->is_number_integer() && !it->is_number_unsigned() && it->get<int64_t>() < 0))
    throw Fail{where + "." + key + " must be a station id (integer 0..4294967295)"};
  uint64_t v = it->get<uint64_t>();
  if (v > 0xFFFFFFFFull) throw Fail{where + "." + key + " must be a station id (integer 0..4294967295)"};
  return static_cast<uint32_t>(v);
}

// The preset is applied first and the single values after it, so a file can name a preset and
// still adjust, say, only gamma. Keys that are absent leave what the preset or the defaults gave.
void parseModel(const json& m, Topology* t) {
  if (!m.is_object()) throw Fail{"model must be an object"};
  checkKeys(m, "model", kModelKeys);
  if (auto p = m.find("preset"); p != m.end()) {
    if (!p->is_string()) throw Fail{"model.preset must be a string"};
    std::string name = p->get<std::string>();
    if (!pathLossPreset(name, &t->model))
      throw Fail{"model.preset \"" + name + "\" is not one of " + pathLossPresetNames()};
  }
  bool present = false;
  double v = number(m, "pl_d0", "model", &present);
  if (present) t->model.pl_d0_db = v;
  v = number(m, "d0", "model", &present);
  if (present) {
    // reachRadiusM() scales its result by d0, so zero or less would give no usable distance. A
    // gamma or sigma of 0 is allowed below: the first means loss does not grow with distance, the
    // second turns shadowing off.
    if (v <= 0) throw Fail{"model.d0 must be greater than 0"};
    t->model.d0_m = v;
  }
  v = number(m, "gamma", "model", &present);
  if (present) {
    if (v < 0) throw Fail{"model.gamma must not be negative"};
    t->model.gamma = v;
  }
  v = number(m, "sigma", "model", &present);
  if (present) {
    if (v < 0) throw Fail{"model.sigma must not be negative"};
    t->model.sigma_db = v;
  }
  v = number(m, "noise_figure", "model", &present);
  if (present) t->model.noise_figure_db = v;
  if (auto s = m.find("symmetric_shadowing"); s != m.end()) {
    if (!s->is_boolean()) throw Fail{"model.symmetric_shadowing must be true or false"};
    t->symmetric_shadowing = s->get<bool>();
  }
}

// Stations must be read before links, since each link end is looked up among the ids collected
// here.
void parseAll(const json& doc, Topology* t) {
  if (!doc.is_object()) throw Fail{"the topology must be a JSON object"};
  checkKeys(doc, "", kTopologyKeys);

  if (auto s = doc.find("seed"); s != doc.end()) {
    if (!s->is_number_unsigned()) throw Fail{"seed must be a non-negative integer"};
    t->has_seed = true;
    t->seed = s->get<uint64_t>();
  }
  if (auto m = doc.find("model"); m != doc.end()) parseModel(*m, t);

  auto st = doc.find("stations");
  if (st == doc.end()) throw Fail{"missing \"stations\""};
  if (!st->is_array() || st->empty()) throw Fail{"stations must be a non-empty array"};
  if (st->size() > kMaxStations) throw Fail{"too many stations (at most " + std::to_string(kMaxStations) + ")"};
  // Serves twice: a failed insert reveals a repeated id, and the links below are checked against
  // it.
  std::set<uint32_t> ids;
  for (size_t i = 0; i < st->size(); ++i) {
    const json& o = (*st)[i];
    std::string where = "stations[" + std::to_string(i) + "]";
    if (!o.is_object()) throw Fail{where + " must be an object"};
    checkKeys(o, where, kStationKeys);
    StationSpec s;
    s.id = stationId(o, "id", where);
    if (!ids.insert(s.id).second) throw Fail{where + ": station id " + std::to_string(s.id) + " listed twice"};
    bool hx = false, hy = false, present = false;
    s.x_m = number(o, "x", where, &hx);
    s.y_m = number(o, "y", where, &hy);
    // A lone coordinate would otherwise pass with the other one silently 0.
    if (hx != hy) throw Fail{where + ": give both \"x\" and \"y\" or neither"};
    s.has_position = hx;
    double g = number(o, "tx_gain_db", where, &present);
    if (present) s.tx_gain_db = g;
    g = number(o, "rx_gain_db", where, &present);
    if (present) s.rx_gain_db = g;
    if (auto nm = o.find("name"); nm != o.end()) {
      if (!nm->is_string()) throw Fail{where + ".name must be a string"};
      s.name = nm->get<std::string>();
    }
    t->stations.push_back(s);
  }

  if (auto ln = doc.find("links"); ln != doc.end()) {
    if (!ln->is_array()) throw Fail{"links must be an array"};
    // Set before any entry is read, so an empty array still selects listed-links mode: no
    // positions are required and no station hears another.
    t->has_links = true;
    std::set<std::pair<uint32_t, uint32_t>> seen;
    for (size_t i = 0; i < ln->size(); ++i) {
      const json& o = (*ln)[i];
      std::string where = "links[" + std::to_string(i) + "]";
      if (!o.is_object()) throw Fail{where + " must be an object"};
      checkKeys(o, where, kLinkKeys);
      LinkSpec l;
      l.a = stationId(o, "a", where);
      l.b = stationId(o, "b", where);
      if (!ids.count(l.a)) throw Fail{where + ".a: station " + std::to_string(l.a) + " is not in \"stations\""};
      if (!ids.count(l.b)) throw Fail{where + ".b: station " + std::to_string(l.b) + " is not in \"stations\""};
      if (l.a == l.b) throw Fail{where + ": a station cannot link to itself"};
      l.loss_db = requiredNumber(o, "loss_db", where);
      if (auto ow = o.find("oneway"); ow != o.end()) {
        if (!ow->is_boolean()) throw Fail{where + ".oneway must be true or false"};
        l.oneway = ow->get<bool>();
      }
      // Works on directions, not on entries. A two-way link 1-2 claims both 1 -> 2 and 2 -> 1, so
      // a later one-way 2 -> 1 is refused, while two one-way entries in opposite directions are
      // fine.
      auto dup = [&](uint32_t f, uint32_t to) {
        if (!seen.insert({f, to}).second)
          throw Fail{where + ": link " + std::to_string(f) + " -> " + std::to_string(to) + " given twice"};
      };
      dup(l.a, l.b);
      if (!l.oneway) dup(l.b, l.a);
      t->links.push_back(l);
    }
  } else {
    // Without links each loss comes from distance, so a station without a place could not be given
    // one.
    for (size_t i = 0; i < t->stations.size(); ++i)
      if (!t->stations[i].has_position)
        throw Fail{"stations[" + std::to_string(i) + "]: missing \"x\"/\"y\" (needed when there are no \"links\")"};
  }
}

}  // namespace

// Parses into a local Topology and moves it out only on success, so *out keeps its old content
// after a failure. Syntax errors from the JSON library and Fail both end as a message in *err.
bool parseTopology(const std::string& text, Topology* out, std::string* err) {
  Topology t;
  try {
    json doc = json::parse(text);
    parseAll(doc, &t);
  } catch (const Fail& f) {
    *err = f.msg;
    return false;
  } catch (const json::exception& e) {
    *err = notValidJson(e.what());
    return false;
  }
  *out = std::move(t);
  return true;
}

bool loadTopologyFile(const std::string& path, Topology* out, std::string* err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *err = "cannot read topology file " + path;
    return false;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  // A separate string lets the path be put in front of the parser's message.
  std::string e;
  if (!parseTopology(ss.str(), out, &e)) {
    *err = "topology " + path + ": " + e;
    return false;
  }
  return true;
}

// The member defaults do the work: _open starts true, so loss() gives the fixed loss and knows()
// accepts any id.
LinkTable::LinkTable() = default;

namespace {
// No draw of gaussian() below goes past this many sigmas: its first uniform
// is at least 2^-53, so sqrt(-2 ln u1) < 8.6.
constexpr double kShadowSigmas = 8.6;

// The largest sum of a sender's tx gain and a receiver's rx gain.
double maxGainsDb(const std::vector<double>& tx, const std::vector<double>& rx) {
  // max_element() on an empty vector returns end(), which must not be dereferenced. The two maxima
  // may belong to one station, which still leaves their sum an upper bound for real pairs.
  if (tx.empty()) return 0;
  return *std::max_element(tx.begin(), tx.end()) + *std::max_element(rx.begin(), rx.end());
}

// Beyond this distance no pair's loss is at most `reach_db`: the path loss
// there exceeds it with the largest gains (and shadowing draw) taken off.
double reachRadiusM(const PathLossModel& m, double reach_db, double gains_db) {
  // The largest path loss a pair may have and still come within reach_db, if gains and the
  // shadowing draw both help as much as they can.
  double need = reach_db + gains_db + (m.sigma_db > 0 ? kShadowSigmas * m.sigma_db + 0.01 : 0);
  if (need < m.pl_d0_db) return 0;  // every pair loses more, even within d0
  // Loss does not grow with distance, so no radius limits the reach. It also keeps gamma out of
  // the division below.
  if (m.gamma <= 0) return std::numeric_limits<double>::infinity();
  // Solves need = pl_d0 + 10 * gamma * log10(d / d0) for d. With pl_d0 40, d0 1, gamma 2 and need
  // 100, that is 10^(60 / 20) = 1000 m. The tiny factor and addend round outwards, so rounding
  // does not drop a pair at the edge.
  return m.d0_m * std::pow(10.0, (need - m.pl_d0_db) / (10.0 * m.gamma)) * (1 + 1e-9) + 1e-6;
}

void placesOf(const Topology& topo, std::vector<double>* x, std::vector<double>* y, std::vector<double>* tx,
              std::vector<double>* rx) {
  for (const StationSpec& s : topo.stations) {
    x->push_back(s.x_m);
    y->push_back(s.y_m);
    tx->push_back(s.tx_gain_db);
    rx->push_back(s.rx_gain_db);
  }
}
}  // namespace

// Received power is transmit power minus loss, so transmit power minus the detection threshold is
// the largest loss that still counts as reach.
double LinkTable::reachLossDb(const PathLossModel& m) {
  // At full power, 1 dB under the CAD level of SF12 at 62.5 kHz.
  return kReachTxDbm - (noiseFloorDbm(62500, m.noise_figure_db) + demodLimitDb(12) - kCadMarginDb - 1);
}

// Estimates from the topology alone, before anything is allocated, and must follow the same
// branches as the constructor. Listed links count as two directions even when one-way. With
// shadowing each directed pair takes two floats, so 1000 stations need 8 MB.
uint64_t LinkTable::tableBytes(const Topology& topo) {
  uint64_t n = topo.stations.size();
  if (topo.has_links) return 40 * 2 * uint64_t(topo.links.size());
  if (topo.model.sigma_db > 0) return 8 * n * n;
  std::vector<double> x, y, tx, rx;
  placesOf(topo, &x, &y, &tx, &rx);
  double radius = reachRadiusM(topo.model, reachLossDb(topo.model), maxGainsDb(tx, rx));
  // The full loss cache fits the default limit up to 4096 stations: 4 * 4096 * 4096 is exactly 64
  // MiB. Above that the constructor skips it, so it costs nothing.
  uint64_t dense = 4 * n * n <= kDenseCacheBytes ? 4 * n * n : 0;
  return 8 * ReachIndex::candidatePairs(x, y, radius) + 128 * n + dense;
}

// Tests its cases in the same order as tableBytes(), so the reason matches the formula that gave
// the number.
std::string LinkTable::tableBytesReason(const Topology& topo) {
  std::string n = std::to_string(topo.stations.size()) + " stations";
  if (topo.has_links) return n + " with " + std::to_string(topo.links.size()) + " listed links";
  if (topo.model.sigma_db > 0)
    return n + " under the distance model with shadowing (model.sigma), which keeps a draw for every pair";
  return n + " under the distance model, so close together that most pairs are within reach of each other";
}

namespace {
// Standard normal deviate from two 53-bit uniforms (Box-Muller), written out
// so the draws are the same with every standard library.
double gaussian(std::mt19937_64& g) {
  const double kTwoPi = 6.283185307179586476925;
  // Adding 1 keeps u1 above 0, where the logarithm would be infinite. At its smallest, 2^-53, the
  // square root below is about 8.57, which is what kShadowSigmas relies on. Each call takes
  // exactly two numbers from the generator, u1 first; changing that changes every later draw for a
  // given seed.
  double u1 = (static_cast<double>(g() >> 11) + 1.0) * (1.0 / 9007199254740993.0);  // (0, 1]
  double u2 = static_cast<double>(g() >> 11) * (1.0 / 9007199254740992.0);           // [0, 1)
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(kTwoPi * u2);
}
}  // namespace

// Sorts the stations by id, fills the per-station arrays, then builds the storage for one mode:
// _listed for links, _reach plus perhaps _loss without shadowing, or full _loss and _shadow with
// it. The arrays must be complete before the model branches, because placeLoss() and
// buildFarCells() read them.
LinkTable::LinkTable(const Topology& topo, uint64_t seed, size_t dense_cache_bytes) : _open(false), _model(topo.model) {
  std::vector<const StationSpec*> specs;
  for (const auto& s : topo.stations) specs.push_back(&s);
  // Index order equals id order from here on. That makes the shadowing draws independent of the
  // order in the file and lets reachFrom() walk the dense table in ascending id order.
  std::sort(specs.begin(), specs.end(), [](auto* a, auto* b) { return a->id < b->id; });
  const size_t n = specs.size();
  for (size_t i = 0; i < n; ++i) {
    _ids.push_back(specs[i]->id);
    _index[specs[i]->id] = static_cast<uint32_t>(i);
  }
  // Ids that are small numbers (the usual 1..n) find their index without hashing:
  // the loss lookups of every interference sum go through it.
  if (n && specs.back()->id < 4 * n + 1024) {
    // The limit keeps this array in proportion to the mesh: with 100 stations, ids up to 1423 use
    // it, and a highest id of 1424 leaves lookups to the hash map.
    _slot.assign(specs.back()->id + 1, kNoIndex);
    for (size_t i = 0; i < n; ++i) _slot[specs[i]->id] = static_cast<uint32_t>(i);
    _slots_cover_all = true;
  }
  for (const auto* s : specs) {
    _x.push_back(s->x_m);
    _y.push_back(s->y_m);
    _tx_gain.push_back(s->tx_gain_db);
    _rx_gain.push_back(s->rx_gain_db);
  }
  auto gains = [&](size_t from, size_t to) { return specs[from]->tx_gain_db + specs[to]->rx_gain_db; };

  if (topo.has_links) {
    for (const auto& l : topo.links) {
      size_t a = _index[l.a], b = _index[l.b];
      // Stored losses already have the gains taken off: 90 dB with a sender gain of 2 and a
      // receiver gain of 3 is kept as 85. The reverse direction uses the other two gains, so a
      // two-way link can differ by direction.
      _listed[pairKey(l.a, l.b)] = static_cast<float>(l.loss_db - gains(a, b));
      if (!l.oneway) _listed[pairKey(l.b, l.a)] = static_cast<float>(l.loss_db - gains(b, a));
    }
    return;
  }
  _has_positions = true;
  _reach_db = static_cast<float>(reachLossDb(_model));
  _near_db = static_cast<float>(reachLossDb(_model) - kNearBelowReachDb);
  const double radius = reachRadiusM(_model, _reach_db, maxGainsDb(_tx_gain, _rx_gain));
  // The cells are sized by the near radius, not the wider reach radius.
  buildFarCells(reachRadiusM(_model, _near_db, maxGainsDb(_tx_gain, _rx_gain)), maxGainsDb(_tx_gain, _rx_gain));
  if (_model.sigma_db <= 0) {
    _reach.build(_x, _y, radius, _reach_db, [this](uint32_t a, uint32_t b) { return placeLoss(a, b); });
    // A small mesh keeps every loss besides, for the sums that read them all.
    if (n * n * sizeof(float) > dense_cache_bytes) return;
    // Only the diagonal keeps NaN, which readers of lossesInto() take as no link from a station to
    // itself.
    _loss.assign(n * n, std::numeric_limits<float>::quiet_NaN());
    for (size_t to = 0; to < n; ++to)
      for (size_t from = 0; from < n; ++from)
        if (from != to) _loss[cell(from, to)] = placeLoss(from, to);
    return;
  }
  _dense = true;
  _loss.assign(n * n, std::numeric_limits<float>::quiet_NaN());
  _shadow.assign(n * n, 0.0f);
  std::mt19937_64 gen(seed);
  for (size_t a = 0; a < n; ++a) {
    for (size_t b = 0; b < n; ++b) {
      if (a == b) continue;
      // Rows run in ascending order, so the entry for b -> a is already filled whenever b < a. No
      // number is drawn here, so the symmetric setting also shifts which draws the later pairs
      // get.
      if (topo.symmetric_shadowing && b < a) {
        // Same draw both ways: reuse a->b's shadowing from the b->a entry.
        double mirrored = _loss[cell(b, a)] + gains(b, a);
        // Only path loss and shadowing are shared, not the gains. If b -> a is 85 with gains of 5,
        // the common part is 90, and gains of 1 the other way give 89.
        _loss[cell(a, b)] = static_cast<float>(mirrored - gains(a, b));
        _shadow[a * n + b] = _shadow[b * n + a];
        continue;
      }
      double dx = specs[a]->x_m - specs[b]->x_m, dy = specs[a]->y_m - specs[b]->y_m;
      double pl = pathLossDb(_model, std::sqrt(dx * dx + dy * dy));
      double draw = _model.sigma_db * gaussian(gen);
      // Kept apart from the loss so that move() can add the same draw to a new distance. The
      // sender is the row here, whereas cell() makes the receiver the row of _loss.
      _shadow[a * n + b] = static_cast<float>(draw);
      pl += draw;
      _loss[cell(a, b)] = static_cast<float>(pl - gains(a, b));
    }
  }
}

// Lays a square grid over the stations' extent and stores, for each offset between two cells, an
// upper bound on the linear gain of any pair that far apart. Only the offset matters, so one table
// of _far_w * _far_h entries serves all pairs of cells.
void LinkTable::buildFarCells(double radius_m, double gains_db) {
  double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
  for (size_t i = 0; i < _x.size(); ++i)
    if (std::isfinite(_x[i]) && std::isfinite(_y[i])) {
      x0 = std::min(x0, _x[i]);
      x1 = std::max(x1, _x[i]);
      y0 = std::min(y0, _y[i]);
      y1 = std::max(y1, _y[i]);
    }
  // With an unbounded radius or no finite position, _far_cell_m stays 0, which farCell() and
  // farGain() read as having no grid.
  if (!std::isfinite(radius_m) || !(x0 <= x1)) return;
  constexpr double kMaxCells = 256;
  // Cells widen on large maps to bound the table: an extent of 10 km with a radius of 20 m gives
  // cells of about 39 m. The floor of 1 m avoids dividing by zero when all stations share one
  // spot.
  const double cell = std::max({radius_m, (x1 - x0) / kMaxCells, (y1 - y0) / kMaxCells, 1.0});
  _far_x0 = x0;
  _far_y0 = y0;
  _far_cell_m = cell;
  _far_w = static_cast<uint32_t>((x1 - x0) / cell) + 1;
  _far_h = static_cast<uint32_t>((y1 - y0) / cell) + 1;
  const double shadow = _model.sigma_db > 0 ? kShadowSigmas * _model.sigma_db + 0.01 : 0;
  _far_gain.resize(size_t(_far_w) * _far_h);
  for (uint32_t dx = 0; dx < _far_w; ++dx)
    for (uint32_t dy = 0; dy < _far_h; ++dy) {
      // Cells dx and dy apart hold places at least (dx - 1) and (dy - 1) cells apart on each axis.
      double gap = cell * std::hypot(std::max(0.0, dx - 1.0), std::max(0.0, dy - 1.0));
      // Every term leans towards the smallest possible loss: the shortest distance, the largest
      // gains and the most favourable draw. Negating it and converting from dB turns that least
      // loss into the greatest gain.
      double least = pathLossDb(_model, gap) - gains_db - shadow - 0.001;  // the float loss rounds within that
      _far_gain[size_t(dx) * _far_h + dy] = dbmToMw(-least);
    }
}

// Packs the column into the high 16 bits and the row into the low 16, the layout farGain() takes
// apart. The grid is not rebuilt by move(), so a station may lie outside it.
uint32_t LinkTable::farCell(uint32_t id) const {
  uint32_t i = indexOf(id);
  if (_far_cell_m <= 0 || i == kNoIndex) return 0;
  // Clamping to the edge keeps cells at most as far apart as the places are.
  auto at = [&](double v, double v0, uint32_t n) {
    // With v0 0, cells of 100 m and n 5, a place at 950 gives 9 and is held to 4, and one at -30
    // gives -1 and becomes 0.
    double c = std::floor((v - v0) / _far_cell_m);
    if (!(c >= 0)) return 0u;  // also NaN
    return static_cast<uint32_t>(std::min(c, double(n - 1)));
  };
  return at(_x[i], _far_x0, _far_w) << 16 | at(_y[i], _far_y0, _far_h);
}

// Without a grid nothing is known about the pair, and infinity is the only upper bound that still
// holds.
double LinkTable::farGain(uint32_t from_cell, uint32_t to_cell) const {
  if (_far_cell_m <= 0) return INFINITY;
  auto gap = [](uint32_t a, uint32_t b) { return a > b ? a - b : b - a; };
  // The cells are unsigned, so the smaller is taken from the larger. Columns 3 and 1 with rows 5
  // and 6 give dx 2 and dy 1.
  uint32_t dx = gap(from_cell >> 16, to_cell >> 16), dy = gap(from_cell & 0xffff, to_cell & 0xffff);
  return _far_gain[size_t(dx) * _far_h + dy];
}

// The reach index, the small-mesh cache, move() and baseLoss() all use this one formula and its
// rounding to float, so a pair has the same loss whichever of them supplies it.
float LinkTable::placeLoss(size_t a, size_t b) const {
  double dx = _x[a] - _x[b], dy = _y[a] - _y[b];
  return static_cast<float>(pathLossDb(_model, std::sqrt(dx * dx + dy * dy)) - gains(a, b));
}

// Collects the model's pairs first, leaving out any direction that has an override, then adds the
// overrides that are not cuts. Leaving them out first keeps a station from appearing twice.
void LinkTable::reachFrom(uint32_t from, std::vector<std::pair<uint32_t, float>>* out) const {
  out->clear();
  uint32_t f = indexOf(from);
  if (!distanceModel() || f == kNoIndex) return;
  // The sender fills the high 32 bits of a key, so all its overrides are neighbours in the ordered
  // map and this finds the first.
  auto o = _override.lower_bound(pairKey(from, 0));
  auto overridden = [&](uint32_t to) { return _override.count(pairKey(from, to)) != 0; };
  if (_dense) {
    for (size_t t = 0; t < _ids.size(); ++t) {
      float v = _loss[cell(f, t)];
      if (t != f && v <= _reach_db && (_override.empty() || !overridden(_ids[t]))) out->push_back({_ids[t], v});
    }
  } else {
    for (const ReachIndex::Entry& e : _reach.from(f))
      if (_override.empty() || !overridden(_ids[e.slot])) out->push_back({_ids[e.slot], e.loss_db});
  }
  bool added = false;
  // A loss set by hand is added whatever its size, even beyond _reach_db. The cast keeps the low
  // 32 bits of the key, the receiver's id.
  for (; o != _override.end() && (o->first >> 32) == from; ++o)
    if (!std::isnan(o->second)) {
      out->push_back({static_cast<uint32_t>(o->first), o->second});
      added = true;
    }
  // The overrides were appended after the model's pairs, so the order by id has to be restored.
  if (added) std::sort(out->begin(), out->end());
}

// The order of the tests sets the precedence: an override beats the open ether, the listed links
// and the model. When it returns false, *loss_db is left as it was.
bool LinkTable::loss(uint32_t from, uint32_t to, double* loss_db) const {
  if (from == to) return false;
  if (!_override.empty()) {
    auto o = _override.find(pairKey(from, to));
    if (o != _override.end()) {
      if (std::isnan(o->second) || !knows(from) || !knows(to)) return false;
      *loss_db = o->second;
      return true;
    }
  }
  if (_open) {
    *loss_db = kOpenEtherLossDb;
    return true;
  }
  if (!_has_positions) {
    auto l = _listed.find(pairKey(from, to));
    if (l == _listed.end()) return false;
    *loss_db = l->second;
    return true;
  }
  uint32_t f = indexOf(from), t = indexOf(to);
  if (f == kNoIndex || t == kNoIndex) return false;
  float v = baseLoss(f, t);
  if (std::isnan(v)) return false;
  *loss_db = v;
  return true;
}

// Points at the receiver's row of _loss, so element i is the loss from the station with index i. A
// single override anywhere makes it null, because the row does not contain overrides; once the
// last one is restored the row is available again.
const float* LinkTable::lossesInto(uint32_t to) const {
  if (_loss.empty() || !_override.empty()) return nullptr;
  uint32_t t = indexOf(to);
  return t == kNoIndex ? nullptr : &_loss[cell(0, t)];
}

uint32_t LinkTable::indexOf(uint32_t id) const {
  if (_slots_cover_all) return id < _slot.size() ? _slot[id] : kNoIndex;
  auto it = _index.find(id);
  return it == _index.end() ? kNoIndex : it->second;
}

// Stores the loss with the gains taken off, as the constructor does for links, so setting 90 on a
// pair with gains of 5 makes loss() return 85.
bool LinkTable::setLoss(uint32_t from, uint32_t to, double loss_db) {
  if (from == to || !knows(from) || !knows(to)) return false;
  // The open ether has no stations in _index, so at() would throw there; the test must come first.
  double g = _open ? 0 : gains(_index.at(from), _index.at(to));
  _override[pairKey(from, to)] = static_cast<float>(loss_db - g);
  _version++;
  return true;
}

// NaN marks the cut and replaces any loss set earlier. A later restore() therefore goes back to
// the file or model, not to that set loss.
bool LinkTable::cut(uint32_t from, uint32_t to) {
  if (from == to || !knows(from) || !knows(to)) return false;
  _override[pairKey(from, to)] = std::numeric_limits<float>::quiet_NaN();
  _version++;
  return true;
}

// Succeeds and raises the version even when there was no override to erase.
bool LinkTable::restore(uint32_t from, uint32_t to) {
  if (from == to || !knows(from) || !knows(to)) return false;
  _override.erase(pairKey(from, to));
  _version++;
  return true;
}

// True only for a cut made by hand; a pair that simply has no link is not reported.
bool LinkTable::isCut(uint32_t from, uint32_t to) const {
  auto o = _override.find(pairKey(from, to));
  return o != _override.end() && std::isnan(o->second);
}

void LinkTable::cutsFrom(uint32_t from, std::vector<uint32_t>* out) const {
  out->clear();
  for (auto o = _override.lower_bound(pairKey(from, 0)); o != _override.end() && (o->first >> 32) == from; ++o)
    if (std::isnan(o->second)) out->push_back(static_cast<uint32_t>(o->first));
}

// Updates the coordinates first, because the callback given to _reach and the update below read
// the new place from _x and _y. The old place is saved beforehand, since _reach needs both.
bool LinkTable::move(uint32_t id, double x_m, double y_m) {
  if (!distanceModel() || !knows(id)) return false;
  const size_t n = _ids.size(), i = _index.at(id);
  const double ox = _x[i], oy = _y[i];
  _x[i] = x_m;
  _y[i] = y_m;
  _version++;
  if (!_dense) _reach.move(static_cast<uint32_t>(i), ox, oy, _x, _y, [this](uint32_t a, uint32_t b) { return placeLoss(a, b); });
  if (_loss.empty()) return true;
  auto update = [&](size_t a, size_t b) {
    if (!_dense) {
      _loss[cell(a, b)] = placeLoss(a, b);
      return;
    }
    double dx = _x[a] - _x[b], dy = _y[a] - _y[b];
    // Adds the draw made at construction instead of a new one, so moving a station away and back
    // gives the same losses again.
    double pl = pathLossDb(_model, std::sqrt(dx * dx + dy * dy)) + _shadow[a * n + b];
    _loss[cell(a, b)] = static_cast<float>(pl - gains(a, b));
  };
  // Only pairs that include the moved station change: one row and one column, not the whole table.
  for (size_t j = 0; j < n; ++j)
    if (j != i) {
      update(i, j);
      update(j, i);
    }
  return true;
}

// Also false when the topology has links, even if its stations were given coordinates.
bool LinkTable::position(uint32_t id, double* x_m, double* y_m) const {
  if (!distanceModel() || !knows(id)) return false;
  size_t i = _index.at(id);
  *x_m = _x[i];
  *y_m = _y[i];
  return true;
}

}  // namespace brackle

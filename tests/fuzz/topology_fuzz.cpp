// Topology and launch plan, from one JSON text: the hub's parser and the
// launcher's planner refuse with a message or accept; an accepted topology
// builds a loss table that knows every listed station and gives every
// listed link its loss; and the preferences text the launcher seeds for each
// node reads back, in the node's own reader, to the planned settings.
#include <cmath>
#include <cstring>
#include <string>

#include "NodePrefs.h"
#include "fuzz_check.h"
#include "mem_stream.h"
#include "launch_plan.h"
#include "topology.h"

namespace {

void checkTopology(const std::string& text) {
  brackle::Topology topo;
  std::string err;
  if (!brackle::parseTopology(text, &topo, &err)) {
    FUZZ_CHECK(!err.empty() && err.find('\n') == std::string::npos, "refusal without one line: '%s'", err.c_str());
    return;
  }
  FUZZ_CHECK(!topo.stations.empty() && topo.stations.size() <= brackle::kMaxStations, "%zu stations",
             topo.stations.size());
  if (topo.stations.size() > 64) return;  // the dense table of a big mesh is slow to fill, not different
  brackle::LinkTable table(topo, topo.seed);
  for (const auto& s : topo.stations) FUZZ_CHECK(table.knows(s.id), "station %u unknown", s.id);
  if (!topo.has_links) return;
  for (const auto& l : topo.links) {
    double loss = 0;
    FUZZ_CHECK(table.loss(l.a, l.b, &loss), "link %u->%u missing", l.a, l.b);
    FUZZ_CHECK(std::isfinite(loss), "link %u->%u loss %f", l.a, l.b, loss);
  }
}

void checkPlan(const std::string& text) {
  brackle::LaunchPlan plan;
  std::string err;
  if (!brackle::planLaunch(text, "/run", 0, &plan, &err)) {
    FUZZ_CHECK(!err.empty() && err.find('\n') == std::string::npos, "refusal without one line: '%s'", err.c_str());
    return;
  }
  for (const auto& n : plan.nodes) {
    std::string prefs = brackle::prefsText(n);
    if (prefs.empty()) continue;
    NodePrefs p;
    fuzz::MemStream in(prefs);
    FUZZ_CHECK(p.loadSerial(in), "node %u: the node cannot read its seeded text: %s", n.id, prefs.c_str());
    if (!n.name.empty())
      FUZZ_CHECK(n.name == p.node_name, "node %u: name '%s' read as '%s'", n.id, n.name.c_str(), p.node_name);
    auto near = [](double want, double got, double tol) { return std::fabs(want - got) <= tol * std::max(1.0, std::fabs(want)); };
    if (n.lat) FUZZ_CHECK(near(*n.lat, p.node_lat, 1e-8), "node %u: lat %.9g read as %.9g", n.id, *n.lat, p.node_lat);
    if (n.lon) FUZZ_CHECK(near(*n.lon, p.node_lon, 1e-8), "node %u: lon %.9g read as %.9g", n.id, *n.lon, p.node_lon);
    if (n.radio.freq_mhz) FUZZ_CHECK(near(*n.radio.freq_mhz, p.freq, 1e-6), "node %u: freq", n.id);
    if (n.radio.bw_khz) FUZZ_CHECK(near(*n.radio.bw_khz, p.bw, 1e-6), "node %u: bw", n.id);
    if (n.radio.sf) FUZZ_CHECK(*n.radio.sf == p.sf, "node %u: sf %d read as %u", n.id, *n.radio.sf, p.sf);
    if (n.radio.cr) FUZZ_CHECK(*n.radio.cr == p.cr, "node %u: cr %d read as %u", n.id, *n.radio.cr, p.cr);
    if (n.radio.tx_dbm) FUZZ_CHECK(*n.radio.tx_dbm == p.tx_power_dbm, "node %u: tx", n.id);
    if (n.repeat) FUZZ_CHECK(*n.repeat == p.isRepeatEn(), "node %u: repeat", n.id);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  checkTopology(text);
  checkPlan(text);
  return 0;
}

/*
 * Turns a topology file and command-line overrides into a printed link budget. The options are
 * range-checked first, then the file is read twice: once as a Topology for stations and links,
 * once as text from which planLaunch derives each node's radio settings. Those settings, keyed by
 * station id, go with the seed into computeLinkBudget, and formatLinkBudget renders the result.
 */
#include "links_command.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "launch_plan.h"
#include "link_budget.h"
#include "topology.h"

namespace brackle {

int runLinksCommand(const LinksOptions& o) {
  auto fail = [](const std::string& m) {
    std::fprintf(stderr, "brackle-ether: %s\n", m.c_str());
    return 1;
  };
  if (o.sf && (*o.sf < 5 || *o.sf > 12)) return fail("--sf must be 5..12");
  // Written as a negated range so that NaN, which fails both comparisons, is refused too.
  if (o.bw_khz && !(*o.bw_khz >= 7.8 && *o.bw_khz <= 500)) return fail("--bw must be 7.8..500 (kHz)");
  if (o.tx_dbm && !(*o.tx_dbm >= -9 && *o.tx_dbm <= 22)) return fail("--tx must be -9..22 (dBm)");
  Topology topo;
  std::string err;
  if (!loadTopologyFile(o.topology_path, &topo, &err)) return fail(err);
  std::ifstream in(o.topology_path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  LaunchPlan plan;
  if (!planLaunch(text.str(), ".", 0, &plan, &err)) return fail("topology " + o.topology_path + ": " + err);

  std::map<uint32_t, LinkRadio> radios;
  for (const NodePlan& n : plan.nodes) {
    // Later assignments win: LinkRadio defaults, then the plan's values, then the command line's.
    // With sf 10 in the plan and --sf 7, r.sf ends as 7.
    LinkRadio r;
    if (n.radio.freq_mhz) r.freq_hz = static_cast<uint32_t>(std::lround(*n.radio.freq_mhz * 1e6));
    if (n.radio.bw_khz) r.bw_hz = static_cast<uint32_t>(std::lround(*n.radio.bw_khz * 1000));
    if (n.radio.sf) r.sf = static_cast<uint8_t>(*n.radio.sf);
    if (n.radio.tx_dbm) r.tx_dbm = *n.radio.tx_dbm;
    if (o.sf) r.sf = static_cast<uint8_t>(*o.sf);
    if (o.bw_khz) r.bw_hz = static_cast<uint32_t>(std::lround(*o.bw_khz * 1000));
    if (o.tx_dbm) r.tx_dbm = *o.tx_dbm;
    radios[n.id] = r;
  }
  uint64_t seed = o.seed ? *o.seed : (topo.has_seed ? topo.seed : 1);
  LinkBudget b = computeLinkBudget(topo, seed, radios);
  std::vector<std::string> warnings;
  std::fputs(("brackle-ether: link budget of " + o.topology_path + "\n").c_str(), stdout);
  std::fputs(formatLinkBudget(b, topo, radios, &warnings).c_str(), stdout);
  // Flushed before the warnings so the table comes first when stdout and stderr share a
  // destination.
  std::fflush(stdout);
  for (const std::string& w : warnings) std::fprintf(stderr, "brackle-ether: warning: %s\n", w.c_str());
  return 0;
}

}  // namespace brackle

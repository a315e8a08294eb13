// The link budget of a topology, as `brackle-ether --links` prints it: for
// every directed pair with a link, distance, path loss, received level, SNR
// and the margin over the demodulation limit at the sender's radio settings,
// and the stations that hear nobody. Pure: reads a parsed topology.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "topology.h"

namespace brackle {

// One station's radio as the budget uses it.
struct LinkRadio {
  uint32_t freq_hz = 869618000;  // the node's defaults
  uint32_t bw_hz = 62500;
  uint8_t sf = 8;
  double tx_dbm = 22;
};

struct LinkBudgetRow {
  uint32_t from = 0, to = 0;
  bool has_distance = false;
  double distance_m = 0;
  double path_loss_db = 0;  // path loss (and shadowing) or the link's loss_db, without antenna gains
  double gains_db = 0;      // tx gain of the sender + rx gain of the receiver
  double rssi_dbm = 0, snr_db = 0;
  double margin_db = 0;     // SNR above the demodulation limit of the sender's SF
  bool same_settings = true;  // receiver on the sender's frequency, bandwidth and SF
  bool hears() const { return same_settings && margin_db >= 0; }
};

struct LinkBudget {
  std::vector<LinkBudgetRow> rows;  // every directed pair with a link, by (from, to)
  std::vector<uint32_t> deaf;       // stations that hear nobody, ascending
};

// `radios` gives each station's settings; a station missing from it uses LinkRadio{}.
LinkBudget computeLinkBudget(const Topology& topo, uint64_t seed, const std::map<uint32_t, LinkRadio>& radios);

// The table of the pairs that hear each other (stdout) and one warning per
// deaf station with its strongest incoming link (`warnings`).
std::string formatLinkBudget(const LinkBudget& b, const Topology& topo, const std::map<uint32_t, LinkRadio>& radios,
                             std::vector<std::string>* warnings);

}  // namespace brackle

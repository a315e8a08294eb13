// `brackle-ether --links TOPOLOGY.json`: prints the link budget of a
// topology (docs/radio-model.md) and exits. Each station's radio settings
// come from the topology's launcher parts, as brackle-sim would set them;
// the node's defaults where it sets none; `sf`, `bw_khz`, `tx_dbm` (> 0 /
// set) override them for every station.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace brackle {

struct LinksOptions {
  std::string topology_path;
  std::optional<uint64_t> seed;
  std::optional<int> sf;
  std::optional<double> bw_khz, tx_dbm;
};

// The exit status: 0 with the table on stdout and warnings on stderr, 1
// with one line on stderr when the file or an option is bad.
int runLinksCommand(const LinksOptions& o);

}  // namespace brackle

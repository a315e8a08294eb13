// What brackle-sim starts for a topology file: one plan per station (its
// file-system root, companion port and the settings to seed) and the text of
// the node's first preferences file. Pure: reads the parsed JSON, touches no
// file or process. Used by the launcher's main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brackle {

// Radio settings in the node's own units (MHz, kHz, CR denominator 5..8).
struct NodeRadio {
  std::optional<double> freq_mhz, bw_khz;
  std::optional<int> sf, cr, tx_dbm;
};

struct NodePlan {
  uint32_t id = 0;
  std::string name;  // empty: the node keeps its own default
  std::optional<double> lat, lon;
  NodeRadio radio;
  std::optional<bool> repeat;
  uint16_t companion_port = 0;
  std::string pty;  // the companion's pseudo-terminal link; empty: TCP on companion_port
  std::string dir;  // file-system root of the node
};

struct LaunchPlan {
  std::vector<NodePlan> nodes;  // in file order
};

constexpr uint16_t kDefaultBasePort = 5000;
constexpr size_t kMaxNodeName = 31;

// Reads the launcher's parts of a topology text (station "name", "lat",
// "lon", "radio", "repeat"; top-level "launcher": {"base_port", "radio"}).
// Node i (from 1, in file order) listens for its companion on base_port + i
// unless it gives "companion_port". `base_port_override` > 0 wins over the
// file. With `pty_all`, or for a station with "pty": true (false opts out),
// the companion is a pseudo-terminal at RUN_DIR/node-ID.tty instead. On
// failure returns false with one line in `err`.
bool planLaunch(const std::string& topology_text, const std::string& run_dir, int base_port_override,
                LaunchPlan* out, std::string* err, bool pty_all = false);

// Where a companion app reaches the node: its pty path or 127.0.0.1:port.
std::string companionOf(const NodePlan& n);

// The preferences text seeded into a new node's root as "/prefs.json"; empty
// when the plan sets nothing. Fields not given keep the node's defaults.
std::string prefsText(const NodePlan& n);

}  // namespace brackle

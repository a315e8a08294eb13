// One run of a scenario: starts the mesh (MeshRuntime), connects to every
// node through the client library, plays the timeline on a RunClock, watches
// what the nodes report, and judges every expectation with the value it
// measured. Changes to links, positions and nodes go through MeshControl
// (the hub's and the launcher's own interfaces). One thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "run_clock.h"
#include "scenario_file.h"

namespace brackle {

struct ExpectationResult {
  std::string where;  // "expect[2]", "timeline[4].until", or "timeline[1]" for a failed action
  std::string kind;   // the expectation kind, or "action"
  std::string label;  // "delivered alice -> carol \"hi\""
  bool passed = false;
  nlohmann::json measured;  // named numbers (and null where nothing was measured)
  std::string detail;       // "round trip 1.234 s, limit 5 s"
};

struct RunResult {
  uint64_t seed = 0;
  std::string run_dir;
  bool passed = false;
  double duration_s = 0;
  std::string error;  // the mesh did not start, or broke: no verdicts then
  std::vector<ExpectationResult> results;
};

struct RunSettings {
  std::string bin_dir;
  std::string run_dir;  // emptied of earlier runs' files first
  std::optional<uint64_t> seed;
  nlohmann::json topology;  // the scenario's, with any sweep applied
  RunClock* clock = nullptr;
  bool progress = false;  // each action on stderr as it runs
};

RunResult runScenario(const Scenario& sc, const RunSettings& settings);

}  // namespace brackle

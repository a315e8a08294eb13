// A scenario file (docs/scenarios.md): a topology, a timeline of actions and
// the expectations of the run. Parsing checks every key of every entry
// (unknown keys are errors: a typo must not silently do nothing), every type
// and range, and every node a step names, before any process starts; an
// error is one line naming the place, e.g. `timeline[3].at: must be >= 0`.
// Plain data afterwards; the entries keep their validated JSON.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace brackle {

struct ScenarioStep {
  std::string where;  // "timeline[3]"
  double at = 0;      // seconds from the start of the run
  std::string action;  // "advert", "send", ...
  nlohmann::json args;  // the whole entry
};

struct ScenarioExpectation {
  std::string where;  // "expect[2]", or "timeline[4].until" for a wait_until
  std::string kind;   // "delivered", "received", ...
  nlohmann::json args;
};

struct Scenario {
  std::string name;                 // "name", else the file's stem
  nlohmann::json topology;          // as brackle-sim reads it
  std::vector<ScenarioStep> timeline;  // sorted by `at`, stable
  std::vector<ScenarioExpectation> expect;
  double duration = 0;              // "duration": the run lasts at least this long
};

// Parses `text`; `base_dir` resolves "topology_file". False with one line in `err`.
bool parseScenario(const std::string& text, const std::string& base_dir, Scenario* out, std::string* err);
bool loadScenarioFile(const std::string& path, Scenario* out, std::string* err);

// The actions and expectation kinds, for --help and the docs.
std::vector<std::string> scenarioActions();
std::vector<std::string> scenarioExpectations();

// The node names and ids a topology defines ("alice" and "1" both name node 1).
bool topologyNodeNames(const nlohmann::json& topology, std::vector<std::pair<std::string, uint32_t>>* out);

}  // namespace brackle

// What a scenario run tells: one line per expectation on stdout, JUnit XML
// for CI systems, the same facts as JSON, statistics over repeated runs and
// a CSV of the measured values per run for sweeps. Pure formatting of
// RunResults; the caller writes the files.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "scenario_run.h"

namespace brackle {

// A run as the runner knows it: its result and, in a sweep, the value used.
struct RunRecord {
  RunResult result;
  std::string sweep_key, sweep_value;  // empty outside a sweep
};

// "PASS expect[0] delivered alice -> carol "hi": round trip 1.234 s ..."
std::string resultLine(const ExpectationResult& r);
std::string junitXml(const std::string& scenario, const std::vector<RunRecord>& runs);
nlohmann::json resultsJson(const std::string& scenario, const std::vector<RunRecord>& runs);
// Min / median / max of every measured number over the runs, and the pass count.
std::string repeatSummary(const std::vector<RunRecord>& runs);
// One row per run: run, the sweep key, seed, passed, then every measured value.
std::string sweepCsv(const std::vector<RunRecord>& runs);

}  // namespace brackle

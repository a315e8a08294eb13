/*
 * Formats finished runs as console lines, JUnit XML, JSON, a min/median/max summary and CSV. Each
 * public function takes the runs by const reference and returns its whole result, so no state is
 * shared and the calls may come in any order. The summary and the CSV both rest on a helper that
 * flattens a run's measured JSON into a sorted map from name to number, so the two use the same
 * value names; the JUnit and JSON reports carry the measured JSON as it is.
 */
#include "reports.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

namespace brackle {

namespace {

using nlohmann::json;

// The result fits both attribute values and element text, since both kinds of quote are replaced
// too.
std::string xmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        // XML 1.0 forbids most control characters even when escaped, so they become spaces. The
        // cast matters where char is signed: the bytes of a UTF-8 letter would be negative there
        // and be blanked as well.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') out += ' ';
        else out += c;
    }
  }
  return out;
}

// Quotes a field only when it holds a comma, a quote or a newline, and doubles the quotes inside:
// a,"b" becomes "a,""b""".
std::string csvField(const std::string& s) {
  if (s.find_first_of(",\"\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// Six significant digits: 0.1234567 gives 0.123457 and 1234567 gives 1.23457e+06.
std::string num(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.6g", v);
  return b;
}

// "expect[0].round_trip_s" -> value, for every number a run measured; a list
// of numbers gives one per entry ("expect[0].hop_snr_db[1]").
std::map<std::string, double> numbers(const RunResult& r) {
  std::map<std::string, double> out;
  for (const auto& e : r.results)
    for (auto it = e.measured.begin(); it != e.measured.end(); ++it) {
      std::string name = e.where + "." + it.key();
      if (it->is_number()) out[name] = it->get<double>();
      // Entries that are not numbers are left out but keep their index: [4, null, 6] gives only
      // [0] and [2].
      if (it->is_array())
        for (size_t i = 0; i < it->size(); ++i)
          if ((*it)[i].is_number()) out[name + "[" + std::to_string(i) + "]"] = (*it)[i].get<double>();
    }
  return out;
}

}  // namespace

std::string resultLine(const ExpectationResult& r) {
  return std::string(r.passed ? "PASS " : "FAIL ") + r.where + " " + r.label + ": " + r.detail;
}

std::string junitXml(const std::string& scenario, const std::vector<RunRecord>& runs) {
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"" + xmlEscape(scenario) + "\">\n";
  for (size_t i = 0; i < runs.size(); ++i) {
    const RunResult& r = runs[i].result;
    std::string suite = scenario;
    // Run number and seed keep the suite names apart when there are several runs.
    if (runs.size() > 1) suite += " run " + std::to_string(i + 1) + " (seed " + std::to_string(r.seed) + ")";
    if (!runs[i].sweep_key.empty()) suite += " " + runs[i].sweep_key + "=" + runs[i].sweep_value;
    size_t failures = 0;
    for (const auto& e : r.results) failures += e.passed ? 0 : 1;
    // A run error is reported as one extra test case named "mesh", so it counts in tests: 3
    // expectations and an error give tests="4" errors="1".
    size_t errors = r.error.empty() ? 0 : 1;
    x += "  <testsuite name=\"" + xmlEscape(suite) + "\" tests=\"" + std::to_string(r.results.size() + errors) +
         "\" failures=\"" + std::to_string(failures) + "\" errors=\"" + std::to_string(errors) + "\" time=\"" +
         num(r.duration_s) + "\">\n";
    if (!r.error.empty())
      x += "    <testcase classname=\"" + xmlEscape(scenario) + "\" name=\"mesh\"><error message=\"" + xmlEscape(r.error) +
           "\"/></testcase>\n";
    for (const auto& e : r.results) {
      x += "    <testcase classname=\"" + xmlEscape(scenario) + "\" name=\"" + xmlEscape(e.where + " " + e.label) + "\">";
      if (!e.passed)
        x += "<failure message=\"" + xmlEscape(e.detail) + "\">measured: " + xmlEscape(e.measured.dump()) + "</failure>";
      else
        x += "<system-out>" + xmlEscape(e.detail + "; measured: " + e.measured.dump()) + "</system-out>";
      x += "</testcase>\n";
    }
    x += "  </testsuite>\n";
  }
  return x + "</testsuites>\n";
}

json resultsJson(const std::string& scenario, const std::vector<RunRecord>& runs) {
  json out = {{"scenario", scenario}, {"runs", json::array()}};
  size_t passed = 0;
  for (const auto& rec : runs) {
    const RunResult& r = rec.result;
    passed += r.passed ? 1 : 0;
    json run = {{"seed", r.seed}, {"passed", r.passed}, {"duration_s", r.duration_s}, {"run_dir", r.run_dir}};
    // The keys "error" and "sweep" exist only when there is something to tell; readers must allow
    // for their absence.
    if (!r.error.empty()) run["error"] = r.error;
    if (!rec.sweep_key.empty()) run["sweep"] = {{"key", rec.sweep_key}, {"value", rec.sweep_value}};
    run["results"] = json::array();
    for (const auto& e : r.results)
      run["results"].push_back({{"where", e.where},
                                {"kind", e.kind},
                                {"label", e.label},
                                {"passed", e.passed},
                                {"measured", e.measured},
                                {"detail", e.detail}});
    out["runs"].push_back(run);
  }
  out["passed_runs"] = passed;
  out["total_runs"] = runs.size();
  return out;
}

std::string repeatSummary(const std::vector<RunRecord>& runs) {
  std::map<std::string, std::vector<double>> all;
  size_t passed = 0;
  for (const auto& rec : runs) {
    passed += rec.result.passed ? 1 : 0;
    // A run that did not measure a name adds nothing to its list, so a list can be shorter than
    // the number of runs; the "(3 of 5 runs)" at the end of a line shows it.
    for (const auto& [k, v] : numbers(rec.result)) all[k].push_back(v);
  }
  std::string out = "runs passed: " + std::to_string(passed) + " of " + std::to_string(runs.size()) + "\n";
  for (auto& [k, v] : all) {
    std::sort(v.begin(), v.end());
    // Needs the sorted list, which has at least one entry because a name is only created by adding
    // a value. For 1, 2, 4, 9 it is (2 + 4) / 2 = 3; for five values it is the third.
    double median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    out += k + ": min " + num(v.front()) + ", median " + num(median) + ", max " + num(v.back()) + " (" +
           std::to_string(v.size()) + " of " + std::to_string(runs.size()) + " runs)\n";
  }
  return out;
}

std::string sweepCsv(const std::vector<RunRecord>& runs) {
  // Runs may measure different things, so a first pass collects the names from all of them; every
  // row then has the same columns in the same order.
  std::set<std::string> columns;
  for (const auto& rec : runs)
    for (const auto& [k, v] : numbers(rec.result)) columns.insert(k);
  std::string key = runs.empty() || runs[0].sweep_key.empty() ? "sweep" : runs[0].sweep_key;
  std::string out = "run," + csvField(key) + ",seed,passed";
  for (const auto& c : columns) out += "," + csvField(c);
  out += "\n";
  for (size_t i = 0; i < runs.size(); ++i) {
    const RunResult& r = runs[i].result;
    auto n = numbers(r);
    out += std::to_string(i + 1) + "," + csvField(runs[i].sweep_value) + "," + std::to_string(r.seed) + "," +
           (r.passed ? "1" : "0");
    // A value the run did not measure leaves an empty cell, which differs from a measured 0. The
    // count comes first because n[c] alone would insert a 0.
    for (const auto& c : columns) out += "," + (n.count(c) ? num(n[c]) : std::string());
    out += "\n";
  }
  return out;
}

}  // namespace brackle

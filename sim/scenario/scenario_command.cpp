/*
 * Carries out the "run" command: reads the options, loads the scenario, prepares one topology per
 * sweep value and runs each of them as often as asked. The runs go one after the other on a single
 * clock object, and each result is printed at once and kept in a list. From that list come the
 * summary, the CSV and the report files after the last run. Bad input is refused before the first
 * run, so exit status 2 means that nothing was run.
 */
#include "scenario_command.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "launch_plan.h"
#include "reports.h"
#include "run_clock.h"
#include "run_files.h"
#include "scenario_file.h"
#include "scenario_run.h"
#include "topology.h"

namespace brackle {

namespace {

using nlohmann::json;

// kExitFailed also covers a program that cannot be executed and a JUnit or JSON report that could
// not be written.
constexpr int kExitFailed = 1, kExitBadInput = 2;

// Goes to stderr, so stdout carries only the runs' progress and results.
void say(const std::string& m) { std::fprintf(stderr, "brackle-sim run: %s\n", m.c_str()); }

// What --sweep may change, and how it changes a topology.
bool applySweep(const std::string& key, const std::string& value, json* topo, std::string* err) {
  char* end = nullptr;
  double v = std::strtod(value.c_str(), &end);
  // strtod stops at the first character it cannot use, so "7x" leaves end at the x and is refused.
  if (value.empty() || *end != 0) return *err = "--sweep " + key + ": \"" + value + "\" is not a number", false;
  if (key.compare(0, 6, "radio.") == 0) {
    std::string k = key.substr(6);
    if (k != "freq" && k != "bw" && k != "sf" && k != "cr" && k != "tx")
      return *err = "--sweep " + key + ": radio keys are freq, bw, sf, cr, tx", false;
    // Whole numbers are stored as JSON integers: "7" becomes 7 and not 7.0, while "62.5" stays a
    // fraction.
    json num = v == static_cast<long long>(v) ? json(static_cast<long long>(v)) : json(v);
    (*topo)["launcher"]["radio"][k] = num;
    // A station with its own value for this key gets the swept one too, or it would keep the same
    // setting in every run. Stations without one are left as they are.
    for (auto& st : (*topo)["stations"])
      if (st.contains("radio") && st["radio"].contains(k)) st["radio"][k] = num;
  } else if (key == "distance_scale") {
    // Written as a negation so that "nan", which strtod accepts, is refused too.
    if (!(v > 0)) return *err = "--sweep distance_scale: must be > 0", false;
    // Scaling x and y about the origin scales every distance in that plane alike: with 2.5 a
    // station at (100, 40) moves to (250, 100).
    for (auto& st : (*topo)["stations"])
      for (const char* c : {"x", "y"})
        if (st.contains(c) && st[c].is_number()) st[c] = st[c].get<double>() * v;
  } else {
    return *err = "--sweep: unknown key \"" + key + "\" (radio.sf, radio.bw, radio.cr, radio.freq, radio.tx, distance_scale)",
           false;
  }
  // A trial parse and launch plan of the changed topology; both results are dropped. A value they
  // reject is thus reported with its key before any run starts.
  Topology t;
  LaunchPlan plan;
  std::string e;
  if (!parseTopology(topo->dump(), &t, &e) || !planLaunch(topo->dump(), "/nonexistent", 0, &plan, &e))
    return *err = "--sweep " + key + "=" + value + ": " + e, false;
  return true;
}

// Prints the reason for a failure itself; the caller only has to decide whether it changes the
// exit status.
bool writeOut(const std::string& path, const std::string& text) {
  std::string err;
  if (writeFileAtomic(path, text, &err)) return true;
  say(err);
  return false;
}

}  // namespace

int runScenarioCommand(int argc, char** argv) {
  CLI::App app{"brackle-sim run: runs a scenario file (a topology, a timeline, expectations) and reports each "
               "expectation with what it measured",
               "brackle-sim run"};
  std::string file, run_dir, junit, json_out, sweep, csv, bin_dir;
  uint64_t seed = 0;
  int repeat = 1;
  bool progress = false;
  app.add_option("scenario", file, "scenario file (JSON, docs/scenarios.md)")->required();
  app.add_option("--run-dir", run_dir, "capture, events and logs of the run (default brackle-run/NAME)");
  app.add_option("--junit", junit, "write JUnit XML: one test case per expectation");
  app.add_option("--json", json_out, "write the results as JSON");
  // The option pointers are kept because they tell whether an option was given, which the variable
  // cannot: --seed 0 looks the same as no seed.
  auto* seed_opt = app.add_option("--seed", seed, "seed of the ether (default: the topology's, else 1)");
  app.add_option("--repeat", repeat, "run N times with seeds SEED .. SEED+N-1; prints min/median/max")
      ->check(CLI::Range(1, 1000));
  app.add_option("--sweep", sweep, "KEY=V1,V2,...: one run per value (radio.sf, radio.bw, radio.cr, radio.freq, "
                                   "radio.tx, distance_scale)");
  app.add_option("--csv", csv, "where a sweep or repeat writes its CSV (default RUN_DIR/runs.csv)");
  app.add_option("--bin-dir", bin_dir, "where brackle-ether and tarnwick are (default: beside brackle-sim)");
  app.add_flag("--progress", progress, "print each action on stderr as it runs");
  std::string clock_kind = "real", speed = "max", epoch;
  app.add_option("--clock", clock_kind,
                 "real (default) or virtual: the mesh and the timeline on the hub's simulated clock (docs/virtual-time.md)")
      ->check(CLI::IsMember({"real", "virtual"}));
  auto* speed_opt = app.add_option("--speed", speed, "virtual time: X times real time; 0 or max (default): as fast as possible");
  auto* epoch_opt = app.add_option("--epoch", epoch, "virtual time: the nodes' wall clock at virtual 0, Unix seconds");
  app.footer(
      "Exit status: 0 every expectation held, 1 one failed (or the mesh did not run), 2 a bad file or option.\n"
      "Examples:\n"
      "  brackle-sim run examples/scenarios/demo_chat.json\n"
      "  brackle-sim run examples/scenarios/hidden_terminal.json --repeat 5 --junit report.xml\n"
      "  brackle-sim run examples/scenarios/demo_chat.json --sweep radio.sf=7,8,9\n"
      "  brackle-sim run examples/scenarios/demo_chat.json --clock virtual   (simulated seconds, deterministic)\n"
      "Times in the file are seconds of the run's clock: wall seconds, or with --clock virtual simulated\n"
      "seconds, measured in steps of 10 ms.");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // The request for help is itself a ParseError in CLI11, so it has to be caught first;
    // otherwise --help would end as bad input. exit() prints the help text and returns 0.
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    say(e.what());
    return kExitBadInput;
  }
  if (clock_kind != "virtual" && (*speed_opt || *epoch_opt)) {
    say(std::string(*speed_opt ? "--speed" : "--epoch") + " needs --clock virtual");
    return kExitBadInput;
  }
  if (*speed_opt && speed != "max") {
    char* end = nullptr;
    double v = std::strtod(speed.c_str(), &end);
    // The negated comparison refuses "nan" and the upper limit refuses "inf". The number is only
    // checked here: the clock gets the text as it was typed.
    if (speed.empty() || *end != 0 || !(v >= 0) || v > 1e9) {
      say("--speed: \"" + speed + "\" is not a number >= 0 or max");
      return kExitBadInput;
    }
  }
  if (*epoch_opt) {
    char* end = nullptr;
    // strtoll reports overflow through errno but does not clear it on success, so an older error
    // would make a good value look bad.
    errno = 0;
    long long v = std::strtoll(epoch.c_str(), &end, 10);
    // The upper limit is the largest 32-bit value, the width in which the run clock gives Unix
    // time.
    if (epoch.empty() || *end != 0 || errno != 0 || v < 0 || v > 0xFFFFFFFFll) {
      say("--epoch: \"" + epoch + "\" is not Unix seconds, 0..4294967295");
      return kExitBadInput;
    }
  }
  if (*seed_opt && seed > 0xFFFFFFFFFFFFull) {
    say("--seed: at most 281474976710655");
    return kExitBadInput;
  }
  Scenario sc;
  std::string err;
  if (!loadScenarioFile(file, &sc, &err)) {
    say(err);
    return kExitBadInput;
  }
  std::string sweep_key;
  // Without a sweep, one empty value stands for the unchanged topology, so the loops below need no
  // special case.
  std::vector<std::string> values = {""};
  if (!sweep.empty()) {
    auto eq = sweep.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 >= sweep.size()) {
      say("--sweep: give KEY=V1,V2,...");
      return kExitBadInput;
    }
    sweep_key = sweep.substr(0, eq);
    values.clear();
    std::string rest = sweep.substr(eq + 1);
    // Splits at each comma and keeps empty pieces: "7,,9" gives "7", "" and "9", and applySweep
    // then refuses the empty one.
    for (size_t p = 0;;) {
      size_t c = rest.find(',', p);
      values.push_back(rest.substr(p, c == std::string::npos ? std::string::npos : c - p));
      if (c == std::string::npos) break;
      p = c + 1;
    }
  }
  // Every swept topology is checked before the first run starts.
  std::vector<json> topologies;
  for (const auto& v : values) {
    // Each value starts from a fresh copy of the file's topology, so changes do not add up:
    // distance_scale=2,3 gives twice and three times the distance, not six times.
    json t = sc.topology;
    if (!sweep_key.empty() && !applySweep(sweep_key, v, &t, &err)) {
      say(err);
      return kExitBadInput;
    }
    topologies.push_back(t);
  }
  uint64_t base_seed = *seed_opt ? seed : sc.topology.value("seed", uint64_t(1));
  if (run_dir.empty()) run_dir = "brackle-run/" + sc.name;
  run_dir = absolutePath(run_dir);
  if (bin_dir.empty()) bin_dir = selfDir();
  // Checked before the loop so that a missing program ends the command with one message and no
  // run.
  for (const std::string& b : {bin_dir + "/brackle-ether", bin_dir + "/tarnwick"})
    if (access(b.c_str(), X_OK) != 0) {
      say("cannot run " + b);
      return kExitFailed;
    }

  std::vector<RunRecord> runs;
  const size_t total = values.size() * static_cast<size_t>(repeat);
  WallClock wall_clock;
  VirtualRunClock virtual_clock(speed, epoch);
  // One clock object serves all the runs, so whatever it keeps from a run must be reset for the
  // next. The cast gives both branches the common base type.
  RunClock& clock = clock_kind == "virtual" ? static_cast<RunClock&>(virtual_clock) : wall_clock;
  for (size_t vi = 0; vi < values.size(); ++vi)
    for (int k = 0; k < repeat; ++k) {
      RunSettings s;
      s.bin_dir = bin_dir;
      // A single run uses the directory itself. Otherwise the numbers go on across sweep values:
      // with two values and --repeat 3, run-4 is the first run of the second value.
      s.run_dir = total == 1 ? run_dir : run_dir + "/run-" + std::to_string(runs.size() + 1);
      // The seeds start again for each sweep value, so values are compared under the same seeds:
      // from 5 with --repeat 3, each value runs with 5, 6 and 7.
      s.seed = base_seed + static_cast<uint64_t>(k);
      s.topology = topologies[vi];
      s.clock = &clock;
      s.progress = progress;
      std::string what = sc.name;
      if (total > 1) what += ", run " + std::to_string(runs.size() + 1) + " of " + std::to_string(total);
      what += " (seed " + std::to_string(*s.seed) + (sweep_key.empty() ? "" : ", " + sweep_key + "=" + values[vi]) +
              (clock.isVirtual() ? ", virtual time" : "") + ")";
      std::printf("brackle-sim run: %s\n", what.c_str());
      // Shows the heading before a run that may take long, even when stdout is a pipe.
      std::fflush(stdout);
      auto wall0 = std::chrono::steady_clock::now();
      RunRecord rec{runScenario(sc, s), sweep_key, values[vi]};
      double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
      if (!rec.result.error.empty()) std::printf("ERROR %s\n", rec.result.error.c_str());
      size_t held = 0;
      for (const auto& e : rec.result.results) {
        std::printf("%s\n", resultLine(e).c_str());
        held += e.passed ? 1 : 0;
      }
      char took[96];
      if (clock.isVirtual())
        std::snprintf(took, sizeof took, "%.1f s of virtual time (%.1f s of wall time)", rec.result.duration_s, wall_s);
      else
        std::snprintf(took, sizeof took, "%.1f s", rec.result.duration_s);
      std::printf("brackle-sim run: %s: %zu of %zu held in %s; records in %s\n", rec.result.passed ? "passed" : "FAILED",
                  held, rec.result.results.size(), took, rec.result.run_dir.c_str());
      std::fflush(stdout);
      // The record is moved away here, so everything printed from it has to come before.
      runs.push_back(std::move(rec));
    }
  if (total > 1) {
    std::printf("%s", repeatSummary(runs).c_str());
    std::string csv_path = csv.empty() ? run_dir + "/runs.csv" : csv;
    if (writeOut(csv_path, sweepCsv(runs))) std::printf("brackle-sim run: measured values per run in %s\n", csv_path.c_str());
  }
  bool ok = true;
  // &= does not short-circuit, so the JSON file is still written when the JUnit file could not be.
  if (!junit.empty()) ok &= writeOut(junit, junitXml(sc.name, runs));
  if (!json_out.empty()) ok &= writeOut(json_out, resultsJson(sc.name, runs).dump(2) + "\n");
  // Status 0 needs every run passed and each requested JUnit or JSON report written.
  bool all = ok;
  for (const auto& r : runs) all = all && r.result.passed;
  return all ? 0 : kExitFailed;
}

}  // namespace brackle

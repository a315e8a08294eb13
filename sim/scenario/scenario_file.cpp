/*
 * Turns scenario JSON into a checked Scenario, or into one line of error that names the place. Two
 * static tables describe the keys of the actions and expectations; Checker tests an entry against
 * its table row, and parseScenario adds the rules that span several keys. The topology has to be
 * checked first, because Checker needs its node names before the timeline and the expectations can
 * be read. Checks throw Fail, which parseScenario turns into a false return, and the caller's
 * Scenario is written once the whole document has passed.
 */
#include "scenario_file.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "launch_plan.h"
#include "topology.h"
#include "topology_keys.h"

namespace brackle {

namespace {

using nlohmann::json;

// Lets a check at any depth give up with a finished message. parseScenario catches it, so Checker
// and checkRadio must run inside its try block.
struct Fail {
  std::string msg;
};

// What a key holds. kNode: a node's name or id from the topology; kNodeList:
// a list of them, the hops of a trace.
enum class Kind { kNumber, kWhole, kString, kBool, kNode, kNodeList, kChannel, kObject, kExpectation };

// One row of a table. lo and hi are inclusive and are read for kNumber and kWhole; the defaults
// leave a number practically unbounded.
struct Key {
  const char* name;
  Kind kind;
  bool required;
  double lo = -1e300, hi = 1e300;
};

// The keys that the caller checks itself ("at", "do", "expect", "name") are left out here and
// reach Checker::entry through its `fixed` argument.
struct Shape {
  const char* name;
  std::vector<Key> keys;
};

// The duration and "at" checks in parseScenario spell this limit out as 86400 in their messages,
// so a change here must reach those texts too.
constexpr double kMaxSeconds = 86400;
// A trace names each hop by 4 bytes of its key; the node reports a trace
// whose result frame fits its link, 13 bytes plus 5 per hop, so 32 hops.
constexpr size_t kMaxTraceHops = 32;

// Every action: its keys besides "at" and "do".
const std::vector<Shape>& actionShapes() {
  // Built once on the first call. findShape hands out pointers into this vector, so it has to stay
  // unchanged afterwards.
  static const std::vector<Shape> k = {
      {"advert", {{"node", Kind::kNode, true}, {"flood", Kind::kBool, false}}},
      {"send",
       {{"from", Kind::kNode, true},
        {"to", Kind::kNode, true},
        {"text", Kind::kString, true},
        {"retries", Kind::kWhole, false, 0, 16}}},
      {"channel_send", {{"node", Kind::kNode, true}, {"channel", Kind::kChannel, false}, {"text", Kind::kString, true}}},
      {"set",
       {{"node", Kind::kNode, true},
        {"name", Kind::kString, false},
        {"radio", Kind::kObject, false},
        {"tx", Kind::kWhole, false, -9, 22},
        {"repeat", Kind::kBool, false},
        {"lat", Kind::kNumber, false, -90, 90},
        {"lon", Kind::kNumber, false, -180, 180}}},
      {"stop", {{"node", Kind::kNode, true}}},
      {"kill", {{"node", Kind::kNode, true}}},
      {"start", {{"node", Kind::kNode, true}}},
      {"restart", {{"node", Kind::kNode, true}}},
      {"link",
       {{"a", Kind::kNode, true},
        {"b", Kind::kNode, true},
        {"loss", Kind::kNumber, false, 0, 1000},
        {"cut", Kind::kBool, false},
        {"restore", Kind::kBool, false},
        {"oneway", Kind::kBool, false}}},
      {"move", {{"node", Kind::kNode, true}, {"x", Kind::kNumber, true}, {"y", Kind::kNumber, true}}},
      {"discover_path", {{"node", Kind::kNode, true}, {"contact", Kind::kNode, true}}},
      {"telemetry", {{"node", Kind::kNode, true}, {"contact", Kind::kNode, true}}},
      {"trace", {{"node", Kind::kNode, true}, {"path", Kind::kNodeList, true}}},
      {"wait_until", {{"until", Kind::kExpectation, true}, {"within", Kind::kNumber, true, 0, kMaxSeconds}}},
  };
  return k;
}

// Every expectation: its keys besides "expect" (and "name", a label for reports).
const std::vector<Shape>& expectationShapes() {
  // The kinds without this key, counter and duty_cycle, are judged once at the end of the run and
  // have no window. Where the key is optional and missing, the run applies its own default.
  static const Key within{"within", Kind::kNumber, false, 0, kMaxSeconds};
  static const std::vector<Shape> k = {
      {"delivered", {{"from", Kind::kNode, true}, {"to", Kind::kNode, true}, {"text", Kind::kString, true}, within}},
      {"received",
       {{"node", Kind::kNode, true},
        {"text", Kind::kString, true},
        {"from", Kind::kNode, false},
        {"channel", Kind::kChannel, false},
        {"hops", Kind::kWhole, false, 0, 63},
        {"min_hops", Kind::kWhole, false, 0, 63},
        {"max_hops", Kind::kWhole, false, 0, 63},
        within}},
      {"not_received",
       {{"node", Kind::kNode, true},
        {"text", Kind::kString, true},
        {"from", Kind::kNode, false},
        {"channel", Kind::kChannel, false},
        within}},
      {"contact", {{"node", Kind::kNode, true}, {"contact", Kind::kNode, true}, within}},
      {"path",
       {{"node", Kind::kNode, true},
        {"contact", Kind::kNode, true},
        {"hops", Kind::kWhole, false, 0, 63},
        {"min", Kind::kWhole, false, 0, 63},
        {"max", Kind::kWhole, false, 0, 63},
        within}},
      {"counter",
       {{"station", Kind::kNode, true},
        {"counter", Kind::kString, true},
        {"min", Kind::kNumber, false},
        {"max", Kind::kNumber, false}}},
      {"duty_cycle", {{"station", Kind::kNode, true}, {"max", Kind::kNumber, true, 0, 100}}},
      {"path_found", {{"node", Kind::kNode, true}, {"contact", Kind::kNode, true}, within}},
      {"telemetry_reply", {{"node", Kind::kNode, true}, {"contact", Kind::kNode, true}, within}},
      {"trace_reply", {{"node", Kind::kNode, true}, {"path", Kind::kNodeList, true}, within}},
  };
  return k;
}

// The run computes airtime_share from airtime_us and the elapsed time; the other names are looked
// up as they stand in the hub's counters. A name added here that the hub does not report would
// read as 0 there, not as an error.
const std::set<std::string> kCounters = {"sent",     "received",     "airtime_us",          "airtime_share",
                                          "too_weak", "collided",     "receiver_busy",       "mismatched_settings",
                                          "not_listening", "abandoned", "refused_by_radio"};

// Null when the name is unknown. The result points into a static table, so it stays valid for the
// whole program.
const Shape* findShape(const std::vector<Shape>& shapes, const std::string& name) {
  for (const auto& s : shapes)
    if (name == s.name) return &s;
  return nullptr;
}

// Joined in table order for error messages: "advert, send, channel_send, ...".
std::string names(const std::vector<Shape>& shapes) {
  std::string out;
  for (const auto& s : shapes) out += (out.empty() ? "" : ", ") + std::string(s.name);
  return out;
}

// Edit distance, for "did you mean".
size_t distance(const std::string& a, const std::string& b) {
  // One row of the edit table is enough: after round i, row[j] is the distance between the first i
  // characters of `a` and the first j of `b`. Swapped letters cost two replacements, so "form" and
  // "from" are 2 apart.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // The diagonal cell of the round before, saved because the next line overwrites it.
    size_t prev = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cur = row[j];
      // The cheapest of dropping a character of `a`, inserting one of `b`, or going on from the
      // diagonal, which is free when the characters match.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, prev + (a[i - 1] == b[j - 1] ? 0 : 1)});
      prev = cur;
    }
  }
  return row[b.size()];
}

std::string suggestion(const std::string& got, const std::vector<std::string>& known) {
  std::string best;
  // Starting at 3 with a strict comparison means a name is offered only when it is 1 or 2 edits
  // away, and the first of several equally close names wins. With nothing that close the result is
  // empty and the message stays as it is.
  size_t best_d = 3;
  for (const auto& k : known) {
    size_t d = distance(got, k);
    if (d < best_d) best_d = d, best = k;
  }
  return best.empty() ? "" : " (did you mean \"" + best + "\"?)";
}

// Tests JSON entries against the tables and the topology's node names. Both names and decimal ids
// are keys of _nodes, so one lookup serves either way of naming a node.
class Checker {
 public:
  explicit Checker(std::map<std::string, uint32_t> nodes) : _nodes(std::move(nodes)) {}

  // Unknown keys are refused before missing ones are looked for, so a mistyped required key gets
  // the helpful message: a send with "form" is told about the unknown key and offered "from", not
  // that it lacks "from".
  void entry(const json& o, const std::string& where, const Shape& shape, const std::vector<std::string>& fixed) {
    // Keys in `fixed` are accepted here and offered as suggestions, but their values are left to
    // the caller.
    std::vector<std::string> known(fixed);
    for (const auto& k : shape.keys) known.push_back(k.name);
    for (auto it = o.begin(); it != o.end(); ++it)
      if (std::find(known.begin(), known.end(), it.key()) == known.end())
        throw Fail{where + ": unknown key \"" + it.key() + "\" for " + shape.name + suggestion(it.key(), known)};
    for (const auto& k : shape.keys) {
      auto it = o.find(k.name);
      std::string at = where + "." + k.name;
      if (it == o.end()) {
        if (k.required) throw Fail{where + ": " + shape.name + " needs \"" + k.name + "\""};
        // An absent optional key stays absent in the stored JSON; its default is applied where the
        // run reads it.
        continue;
      }
      value(*it, at, k);
    }
  }

  // Checks one expectation and stores a copy of its JSON in `out`. It serves both the "expect"
  // array and the "until" of a wait_until, so `where` may be "expect[2]" or "timeline[4].until";
  // the run later uses that string as a key, so it must differ between expectations.
  void expectation(const json& o, const std::string& where, ScenarioExpectation* out) {
    if (!o.is_object()) throw Fail{where + ": must be an object"};
    auto kind = o.find("expect");
    if (kind == o.end() || !kind->is_string()) throw Fail{where + ": needs \"expect\" (" + names(expectationShapes()) + ")"};
    std::string k = kind->get<std::string>();
    const Shape* s = findShape(expectationShapes(), k);
    if (!s) {
      std::vector<std::string> all;
      for (const auto& x : expectationShapes()) all.push_back(x.name);
      throw Fail{where + ".expect: unknown expectation \"" + k + "\"" + suggestion(k, all) + "; one of " +
                 names(expectationShapes())};
    }
    // Past this call the required keys exist with the right types, which the unguarded reads of
    // "counter" below rely on. "name" goes in as a fixed key, so its type is tested separately on
    // the next line.
    entry(o, where, *s, {"expect", "name"});
    if (o.contains("name") && !o["name"].is_string()) throw Fail{where + ".name: must be a string"};
    if (k == "counter" && !kCounters.count(o["counter"].get<std::string>())) {
      std::vector<std::string> all(kCounters.begin(), kCounters.end());
      throw Fail{where + ".counter: unknown counter \"" + o["counter"].get<std::string>() + "\"" +
                 suggestion(o["counter"], all)};
    }
    // The run treats a missing bound as met, so a counter without either one would pass whatever
    // its value.
    if (k == "counter" && !o.contains("min") && !o.contains("max")) throw Fail{where + ": counter needs \"min\" or \"max\""};
    if (k == "path" && o.contains("hops") && (o.contains("min") || o.contains("max")))
      throw Fail{where + ": give \"hops\" or \"min\"/\"max\", not both"};
    *out = ScenarioExpectation{where, k, o};
  }

 private:
  // Tests one value against its row; `at` is the full place including the key. Returns quietly
  // when the value fits and throws Fail otherwise.
  void value(const json& v, const std::string& at, const Key& k) {
    switch (k.kind) {
      case Kind::kNumber:
      case Kind::kWhole: {
        if (!v.is_number()) throw Fail{at + ": must be a number"};
        double d = v.get<double>();
        // Goes by value and not by JSON type, so 3.0 passes as well as 3, while 3.5 is refused.
        if (k.kind == Kind::kWhole && d != std::floor(d)) throw Fail{at + ": must be a whole number"};
        // Both ends belong to the range: 16 "retries" pass and 17 do not.
        if (!(d >= k.lo && d <= k.hi)) {
          std::ostringstream m;
          m << at << ": must be between " << k.lo << " and " << k.hi;
          throw Fail{m.str()};
        }
        return;
      }
      case Kind::kString:
        if (!v.is_string()) throw Fail{at + ": must be a string"};
        // The limit counts bytes, so text with multi-byte UTF-8 characters reaches it with fewer
        // than 160 characters. It holds for each kString key, node names included.
        if (v.get<std::string>().size() > 160) throw Fail{at + ": at most 160 bytes"};
        return;
      case Kind::kBool:
        if (!v.is_boolean()) throw Fail{at + ": must be true or false"};
        return;
      case Kind::kNodeList:
        if (!v.is_array() || v.empty() || v.size() > kMaxTraceHops)
          throw Fail{at + ": must be a list of 1 to " + std::to_string(kMaxTraceHops) + " nodes"};
        // Elements go through the single-node check with their index in the place, so a bad hop is
        // reported as, for example, timeline[2].path[1].
        for (size_t i = 0; i < v.size(); ++i) value(v[i], at + "[" + std::to_string(i) + "]", {k.name, Kind::kNode, true});
        return;
      case Kind::kNode: {
        // A number is turned into its decimal text, so 1 and "1" find the same node. Negative or
        // fractional numbers and other types become an empty string and fail on the next line.
        std::string name = v.is_string() ? v.get<std::string>() : v.is_number_unsigned() ? std::to_string(v.get<uint64_t>()) : "";
        if (name.empty()) throw Fail{at + ": must name a node (its name or id)"};
        if (!_nodes.count(name)) {
          std::vector<std::string> all;
          for (const auto& [n, id] : _nodes) all.push_back(n);
          throw Fail{at + ": no node \"" + name + "\" in the topology" + suggestion(name, all)};
        }
        return;
      }
      case Kind::kChannel:
        // Only the form is tested here. Whether the node has a channel of that name is found out
        // during the run, when Run::channelIndex asks it.
        if (v.is_number_unsigned() && v.get<uint64_t>() < 40) return;
        if (v.is_string() && !v.get<std::string>().empty()) return;
        throw Fail{at + ": must be a channel index (0..39) or a channel name"};
      // The contents are not looked at here; for "radio", parseScenario calls checkRadio
      // afterwards.
      case Kind::kObject:
        if (!v.is_object()) throw Fail{at + ": must be an object"};
        return;
      case Kind::kExpectation:
        return;  // checked by the caller, which keeps the result
    }
  }

  std::map<std::string, uint32_t> _nodes;
};

// Tests key names and number types itself and leaves the ranges to planLaunch, so a scenario
// accepts the same radio values as a topology. Expects `r` to be an object, which Checker::value
// has made sure of.
void checkRadio(const json& r, const std::string& where) {
  static const std::vector<std::string> keys = {"freq", "bw", "sf", "cr"};
  for (auto it = r.begin(); it != r.end(); ++it) {
    if (std::find(keys.begin(), keys.end(), it.key()) == keys.end())
      throw Fail{where + ": unknown key \"" + it.key() + "\"" + suggestion(it.key(), keys) + " (freq, bw, sf, cr)"};
    if (!it->is_number()) throw Fail{where + "." + it.key() + ": must be a number"};
  }
  // The launcher's own check of a radio block, on a one-station topology.
  json probe = {{"stations", json::array({{{"id", 1}, {"radio", r}}})}};
  LaunchPlan plan;
  std::string err;
  // The message speaks of the probe topology, so it is cut after ".radio" and the character that
  // follows: "x.radio.sf: bad" becomes "sf: bad" behind the scenario's own place. Without ".radio"
  // in it the text is kept whole.
  if (!planLaunch(probe.dump(), "/nonexistent", 0, &plan, &err))
    throw Fail{where + ": " + err.substr(err.find(".radio") == std::string::npos ? 0 : err.find(".radio") + 7)};
}

}  // namespace

std::vector<std::string> scenarioActions() {
  std::vector<std::string> out;
  for (const auto& s : actionShapes()) out.push_back(s.name);
  return out;
}

std::vector<std::string> scenarioExpectations() {
  std::vector<std::string> out;
  for (const auto& s : expectationShapes()) out.push_back(s.name);
  return out;
}

// Appends to `out` without clearing it: a named node adds two entries, its name and its id, an
// unnamed one only the id. When planLaunch refuses the topology the result is false and `out` is
// untouched.
bool topologyNodeNames(const json& topology, std::vector<std::pair<std::string, uint32_t>>* out) {
  LaunchPlan plan;
  std::string err;
  if (!planLaunch(topology.dump(), "/nonexistent", 0, &plan, &err)) return false;
  for (const auto& n : plan.nodes) {
    if (!n.name.empty()) out->push_back({n.name, n.id});
    out->push_back({std::to_string(n.id), n.id});
  }
  return true;
}

// Works on a local Scenario and moves it to `out` as the last step, so a failed parse leaves the
// caller's object as it was. Fail and the JSON library's exceptions both end as one line in `err`.
bool parseScenario(const std::string& text, const std::string& base_dir, Scenario* out, std::string* err) {
  Scenario sc;
  try {
    json doc = json::parse(text);
    if (!doc.is_object()) throw Fail{"the scenario must be a JSON object"};
    static const std::vector<std::string> kTop = {"name", "comment", "topology", "topology_file", "timeline", "expect",
                                                  "duration"};
    // Comes before the tests for missing parts, so a misspelt "topology" is reported as an unknown
    // key with a suggestion.
    for (auto it = doc.begin(); it != doc.end(); ++it)
      if (std::find(kTop.begin(), kTop.end(), it.key()) == kTop.end())
        throw Fail{"unknown key \"" + it.key() + "\"" + suggestion(it.key(), kTop)};
    if (doc.contains("name")) {
      if (!doc["name"].is_string()) throw Fail{"name: must be a string"};
      sc.name = doc["name"];
    }
    if (doc.contains("comment") && !doc["comment"].is_string()) throw Fail{"comment: must be a string"};
    // The two are equal when both keys are present or both are absent, so one test catches both
    // mistakes.
    if (doc.contains("topology") == doc.contains("topology_file"))
      throw Fail{"give either \"topology\" (an object) or \"topology_file\" (a path), not both or neither"};
    std::string topo_where = "topology";
    if (doc.contains("topology")) {
      if (!doc["topology"].is_object()) throw Fail{"topology: must be an object"};
      sc.topology = doc["topology"];
    } else {
      if (!doc["topology_file"].is_string()) throw Fail{"topology_file: must be a path"};
      std::string p = doc["topology_file"];
      // With loadScenarioFile the base is the scenario's own directory: "mesh.json" beside
      // demo/run.json is read as demo/mesh.json, wherever the program was started. Absolute paths
      // are kept.
      if (!p.empty() && p[0] != '/') p = base_dir + "/" + p;
      std::ifstream in(p);
      if (!in) throw Fail{"topology_file: cannot read " + p};
      std::ostringstream ss;
      ss << in.rdbuf();
      // Parsed without exceptions so that the error can name this file; a thrown one would end in
      // the general handler below, which does not know the path.
      sc.topology = json::parse(ss.str(), nullptr, false);
      if (sc.topology.is_discarded()) throw Fail{"topology_file: " + p + " is not valid JSON"};
      topo_where = "topology_file " + p;
    }
    // The hub's and the launcher's own checks, with the place inside the topology.
    Topology t;
    std::string e;
    if (!parseTopology(sc.topology.dump(), &t, &e)) throw Fail{topo_where + ": " + e};
    // Serves as a check only. The run makes its own plan later with the real run directory and
    // ports.
    LaunchPlan plan;
    if (!planLaunch(sc.topology.dump(), "/nonexistent", 0, &plan, &e)) throw Fail{topo_where + ": " + e};
    std::vector<std::pair<std::string, uint32_t>> node_list;
    // The result needs no test, since planLaunch has just accepted the same topology.
    topologyNodeNames(sc.topology, &node_list);
    Checker check(std::map<std::string, uint32_t>(node_list.begin(), node_list.end()));

    if (doc.contains("duration")) {
      if (!doc["duration"].is_number() || doc["duration"].get<double>() < 0 || doc["duration"].get<double>() > kMaxSeconds)
        throw Fail{"duration: must be a number of seconds, 0..86400"};
      sc.duration = doc["duration"];
    }
    if (doc.contains("timeline")) {
      const json& tl = doc["timeline"];
      if (!tl.is_array()) throw Fail{"timeline: must be an array"};
      for (size_t i = 0; i < tl.size(); ++i) {
        std::string where = "timeline[" + std::to_string(i) + "]";
        const json& o = tl[i];
        // "at" and "do" are tested by hand because the table row that Checker::entry needs is
        // known only once "do" has been read.
        if (!o.is_object()) throw Fail{where + ": must be an object"};
        if (!o.contains("at")) throw Fail{where + ": needs \"at\" (seconds from the start)"};
        if (!o["at"].is_number() || o["at"].get<double>() < 0 || o["at"].get<double>() > kMaxSeconds)
          throw Fail{where + ".at: must be a number of seconds, 0..86400"};
        if (!o.contains("do") || !o["do"].is_string())
          throw Fail{where + ": needs \"do\" (" + names(actionShapes()) + ")"};
        std::string action = o["do"];
        const Shape* s = findShape(actionShapes(), action);
        if (!s)
          throw Fail{where + ".do: unknown action \"" + action + "\"" + suggestion(action, scenarioActions()) +
                     "; one of " + names(actionShapes())};
        check.entry(o, where, *s, {"at", "do"});
        ScenarioStep step{where, o["at"].get<double>(), action, o};
        if (action == "set") {
          // "at", "do" and "node" are certain to be present by now, so three keys mean that
          // nothing would be set; a fourth, such as "tx", makes the step valid.
          if (o.size() <= 3) throw Fail{where + ": set needs a setting (name, radio, tx, repeat, lat, lon)"};
          if (o.contains("radio")) checkRadio(o["radio"], where + ".radio");
        }
        if (action == "link") {
          // "loss" counts when present, even as 0, while "cut" and "restore" count only when true.
          // So "loss": 50 with "cut": false gives 1 and passes, and "cut": false alone gives 0 and
          // fails.
          int modes = int(o.contains("loss")) + int(o.value("cut", false)) + int(o.value("restore", false));
          if (modes != 1) throw Fail{where + ": link needs exactly one of \"loss\", \"cut\": true, \"restore\": true"};
        }
        if (action == "wait_until") {
          // Parsed for its checks and then dropped; the run builds it again from the step's JSON
          // under the same place name.
          ScenarioExpectation x;
          check.expectation(o["until"], where + ".until", &x);
          // With nothing received yet not_received already passes, so the wait would end at once.
          // The other two are judged only at the end of the run, so the wait would last until its
          // limit.
          if (x.kind == "not_received" || x.kind == "counter" || x.kind == "duty_cycle")
            throw Fail{where + ".until: wait_until takes an expectation that becomes true (not " + x.kind + ")"};
        }
        sc.timeline.push_back(step);
      }
      // Steps with the same time keep their order in the file: times 10, 5, 10 run as entries 1,
      // 0, 2. `where` was set before sorting, so messages still give the position in the file.
      std::stable_sort(sc.timeline.begin(), sc.timeline.end(),
                       [](const ScenarioStep& a, const ScenarioStep& b) { return a.at < b.at; });
    }
    if (doc.contains("expect")) {
      const json& ex = doc["expect"];
      if (!ex.is_array()) throw Fail{"expect: must be an array"};
      for (size_t i = 0; i < ex.size(); ++i) {
        ScenarioExpectation x;
        check.expectation(ex[i], "expect[" + std::to_string(i) + "]", &x);
        sc.expect.push_back(x);
      }
    }
    if (sc.timeline.empty() && sc.expect.empty()) throw Fail{"nothing to do: no \"timeline\" and no \"expect\""};
  } catch (const Fail& f) {
    *err = f.msg;
    return false;
  } catch (const json::exception& e) {
    *err = notValidJson(e.what());
    return false;
  }
  *out = std::move(sc);
  return true;
}

// Adds to parseScenario the reading of the file, its path in front of errors and a fallback name.
bool loadScenarioFile(const std::string& path, Scenario* out, std::string* err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *err = "cannot read scenario file " + path;
    return false;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  auto slash = path.rfind('/');
  // A bare file name gives ".", and "/run.json" gives an empty string, which still resolves
  // correctly because parseScenario adds the slash.
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  if (!parseScenario(ss.str(), dir, out, err)) {
    *err = path + ": " + *err;
    return false;
  }
  if (out->name.empty()) {
    std::string stem = slash == std::string::npos ? path : path.substr(slash + 1);
    // Only the last extension is cut: "two.nodes.json" gives "two.nodes". A name without a dot is
    // kept whole, since substr accepts npos as a length.
    out->name = stem.substr(0, stem.rfind('.'));
  }
  return true;
}

}  // namespace brackle

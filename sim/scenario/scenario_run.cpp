/*
 * Runs one checked scenario on a live mesh and judges it. Run::go starts the mesh, connects a
 * session to each node and then loops: collect frames, repeat unacknowledged sends, run the step
 * that is due, poll state, sleep until the next moment of interest. Frames gather in _seen and the
 * steps leave their times and tags in _sent, _action_times and _trace_tags; judge works from these
 * records and turns to a node or the hub only for contacts, paths and counters. A failed action
 * adds a failed result and the run goes on, while a setup or clock failure sets the error and
 * gives no verdicts.
 */
#include "scenario_run.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>

#include <unistd.h>

#include "commands.h"
#include "launch_plan.h"
#include "mesh_control.h"
#include "mesh_runtime.h"
#include "node_session.h"
#include "ports.h"
#include "run_files.h"

namespace brackle {

namespace {

using nlohmann::json;
using namespace tarnwick::client;

constexpr double kDefaultWithin = 30;  // seconds an event expectation waits when it gives no "within"
// Also the precision of the polled kinds: the moment a contact or path is first seen to hold can
// be about this much later than the change itself.
constexpr double kPollStateEvery = 0.5;

std::string fmt(double v, const char* unit) {
  char b[48];
  std::snprintf(b, sizeof b, "%.3f %s", v, unit);
  return b;
}

// An SNR as the node reports it, in quarter dB.
std::string dB(const json& v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.2f dB", v.get<double>());
  return b;
}

std::string inQuotes(const std::string& s) { return "\"" + s + "\""; }

// A sent text, from the timeline's send action.
struct SentText {
  // `from` and `to` are session names, already resolved from whichever alias the file used.
  std::string from, to, text;
  double t = 0;
  std::vector<uint32_t> tags;  // one per attempt
  uint32_t timeout_ms = 0;
  int retries_left = 0;
  uint8_t attempt = 0;
  // Repeats reuse this timestamp and the text; only the attempt number changes.
  uint32_t timestamp = 0;
  // Infinity means that no repeat is due. It also drops out of the std::min that computes the wake
  // time in go.
  double next_retry = INFINITY;
  // Negative until an acknowledgement arrives; 0 would be a legal time.
  double delivered_at = -1;
  uint32_t trip_ms = 0;
  // Set when the node refused the first attempt. Such an entry has no tags, so it can't be
  // acknowledged.
  std::string error;
};

// Holds the state of one run. The scenario, the settings and the clock are kept by reference and
// must outlive it.
class Run {
 public:
  Run(const Scenario& sc, const RunSettings& s) : _sc(sc), _s(s), _clock(*s.clock) {}
  RunResult go();

 private:
  // Names in the file ("alice" or "1") to the node's session name.
  std::string nodeName(const json& v) const;
  NodeSession* session(const std::string& name);
  bool connect(const std::string& name, std::string* err);
  void pumpAll();
  std::vector<int> fds() const;
  void failAction(const ScenarioStep& st, const std::string& why);
  void runStep(const ScenarioStep& st);
  bool doSet(NodeSession* n, const json& a, std::string* err);
  bool channelIndex(NodeSession* n, const json& ch, uint8_t* out, std::string* err);
  void retrySends();

  // Expectations
  ExpectationResult judge(const ScenarioExpectation& x, bool final_check);
  double anchorOf(const ScenarioExpectation& x) const;
  std::string traceKey(const json& a) const;
  const Observation* findText(const ScenarioExpectation& x, double from_t, double to_t) const;
  bool eventDecided(const ScenarioExpectation& x, double now) const;
  double windowEnd(const ScenarioExpectation& x) const;

  const Scenario& _sc;
  const RunSettings& _s;
  RunClock& _clock;
  std::unique_ptr<MeshRuntime> _mesh;
  std::unique_ptr<MeshControl> _control;
  std::map<std::string, std::unique_ptr<NodeSession>> _sessions;  // by node name ("1" when unnamed)
  std::map<std::string, std::string> _alias;                      // "1" and "alice" -> session name
  std::map<std::string, uint32_t> _ids;                           // session name -> id
  std::map<std::string, PubKey> _keys;                            // session name -> key, kept across restarts
  // Grows for the whole run and is not trimmed. An append may move the elements, so a pointer from
  // findText is good only until the next pumpAll.
  std::vector<Observation> _seen;
  std::vector<SentText> _sent;
  std::map<std::string, double> _action_times;  // "text:<text>" -> first send of that text
  std::map<std::string, uint32_t> _trace_tags;  // traceKey -> tag of its first trace
  std::map<uint32_t, json> _counters0;          // hub counters at t = 0, by station
  // Keyed by the expectation's place, which differs for each one, so two identical expectations
  // still keep separate times.
  std::map<std::string, double> _state_seen;    // where -> first time a polled expectation held
  RunResult _r;
};

// Relies on the parser having left a string or an unsigned number. A key without an alias comes
// back unchanged.
std::string Run::nodeName(const json& v) const {
  std::string key = v.is_string() ? v.get<std::string>() : std::to_string(v.get<uint64_t>());
  auto it = _alias.find(key);
  return it == _alias.end() ? key : it->second;
}

NodeSession* Run::session(const std::string& name) {
  auto it = _sessions.find(name);
  return it == _sessions.end() ? nullptr : it->second.get();
}

bool Run::connect(const std::string& name, std::string* err) {
  NodeSession* n = session(name);
  uint16_t port = 0;
  // The port is asked of the mesh on each connect and not taken from the first plan, because a
  // node may have been moved to another port when it started.
  for (const NodeView& v : _mesh->nodes())
    if (v.plan.id == _ids[name]) port = v.plan.companion_port;
  if (!n->connect(port, 10000, err)) return false;
  // Kept when the node stops later, so that sends, traces and expectations can still refer to it.
  _keys[name] = n->key();
  return true;
}

std::vector<int> Run::fds() const {
  std::vector<int> out;
  for (const auto& [name, s] : _sessions) out.push_back(s->fd());
  return out;
}

// Collects new frames from the sessions, all stamped with the same time, then matches
// acknowledgements to sends. Only frames added in this pass are examined, so an acknowledgement is
// handled once.
void Run::pumpAll() {
  double now = _clock.now();
  size_t before = _seen.size();
  for (auto& [name, s] : _sessions) s->pump(now, &_seen);
  for (size_t i = before; i < _seen.size(); ++i) {
    const Observation& o = _seen[i];
    if (o.frame["type"] != "delivered") continue;
    uint32_t ack = o.frame["ack"];
    // The acknowledgement is compared with the tags of each attempt, so a late answer to the first
    // one still counts after a repeat. The first match fixes delivered_at and later ones are
    // ignored.
    for (auto& st : _sent)
      if (st.from == o.node && st.delivered_at < 0 && std::count(st.tags.begin(), st.tags.end(), ack)) {
        st.delivered_at = o.t;
        st.trip_ms = o.frame["trip_ms"];
      }
  }
}

// Records the failure as a result like any other, so the run carries on but can no longer pass as
// a whole.
void Run::failAction(const ScenarioStep& st, const std::string& why) {
  ExpectationResult r;
  r.where = st.where;
  r.kind = "action";
  r.label = st.action;
  r.passed = false;
  r.measured = json::object();
  r.detail = why;
  _r.results.push_back(r);
  std::fprintf(stderr, "brackle-sim run: %s (%s at %.3f s): %s\n", st.where.c_str(), st.action.c_str(), _clock.now(),
               why.c_str());
}

// A number is taken as the slot itself, as the parser has limited it to 0..39. A name costs up to
// one question per slot, and the first slot that carries it wins.
bool Run::channelIndex(NodeSession* n, const json& ch, uint8_t* out, std::string* err) {
  if (ch.is_number()) {
    *out = ch.get<uint8_t>();
    return true;
  }
  std::string want = ch;
  for (int i = 0; i < kChannelSlots; ++i) {
    Json c;
    std::string e;
    // A slot that can't be read is skipped and does not end the search.
    if (!n->ask(readChannelCmd(static_cast<uint8_t>(i)), &c, &e)) continue;
    if (c.value("name", std::string()) == want) {
      *out = static_cast<uint8_t>(i);
      return true;
    }
  }
  *err = "node " + n->name() + " has no channel named " + inQuotes(want);
  return false;
}

// The settings go out as separate commands and are not rolled back: if a later one fails, the
// earlier ones stay in force. `err` then holds the reason of the one that failed.
bool Run::doSet(NodeSession* n, const json& a, std::string* err) {
  Json ans;
  if (a.contains("name") && !n->ask(writeNodeNameCmd(a["name"]), &ans, err)) return false;
  if (a.contains("tx") && !n->ask(writeTxPowerCmd(static_cast<int8_t>(a["tx"].get<int>())), &ans, err)) return false;
  if (a.contains("lat") || a.contains("lon")) {
    // One command writes both coordinates, so the one not given is filled in from what the session
    // knows of the node, or 0.
    double lat = a.value("lat", n->nodeInfo().value("lat", 0.0)), lon = a.value("lon", n->nodeInfo().value("lon", 0.0));
    // The command takes millionths of a degree: 47.5 is sent as 47500000.
    if (!n->ask(writePositionCmd(int32_t(std::lround(lat * 1e6)), int32_t(std::lround(lon * 1e6))), &ans, err))
      return false;
  }
  if (a.contains("radio") || a.contains("repeat")) {
    // One command carries the whole radio and the repeat flag: start from what the node has.
    Json info;
    // Two questions are needed: this answer carries frequency, bandwidth, sf and cr, and the next
    // one the repeat flag. Without them a step that sets only "sf" would overwrite the other
    // values.
    if (!n->ask(helloCmd("brackle-sim"), &info, err)) return false;
    Json dev;
    if (!n->ask(queryDeviceCmd(kAppTargetVersion), &dev, err)) return false;
    json r = a.value("radio", json::object());
    // The file gives the frequency in MHz and the bandwidth in kHz, the command takes kHz and Hz:
    // 869.525 becomes 869525 and 62.5 becomes 62500. Rounding matters, as a product that lands
    // just under the whole number would lose 1 by truncation.
    uint32_t khz = r.contains("freq") ? uint32_t(std::lround(r["freq"].get<double>() * 1000)) : info["freq_khz"].get<uint32_t>();
    uint32_t hz = r.contains("bw") ? uint32_t(std::lround(r["bw"].get<double>() * 1000)) : info["bw_hz"].get<uint32_t>();
    uint8_t sf = r.contains("sf") ? r["sf"].get<uint8_t>() : info["sf"].get<uint8_t>();
    uint8_t cr = r.contains("cr") ? r["cr"].get<uint8_t>() : info["cr"].get<uint8_t>();
    bool repeat = a.contains("repeat") ? a["repeat"].get<bool>() : dev.value("repeat", false);
    if (!n->ask(writeRadioCmd(khz, hz, sf, cr, repeat), &ans, err)) return false;
  }
  return true;
}

// Carries out one timeline step. A failure goes to failAction and ends only this step; a
// wait_until adds its own result whether it passes or not.
void Run::runStep(const ScenarioStep& st) {
  const json& a = st.args;
  const std::string& act = st.action;
  double now = _clock.now();
  if (_s.progress) std::fprintf(stderr, "brackle-sim run: %.3f s %s %s\n", now, st.where.c_str(), a.dump().c_str());
  std::string err;
  // Gives the running node named by a key, or null with `err` filled in, so a branch can test the
  // pointer and the command in one condition.
  auto node = [&](const char* key) -> NodeSession* {
    NodeSession* n = session(nodeName(a[key]));
    if (!n || !n->connected()) {
      err = "node " + nodeName(a[key]) + " is not running";
      return nullptr;
    }
    return n;
  };
  Json ans;
  if (act == "advert") {
    NodeSession* n = node("node");
    if (!n || !n->ask(announceSelfCmd(a.value("flood", true)), &ans, &err)) return failAction(st, err);
  } else if (act == "send") {
    NodeSession* n = node("from");
    std::string to = nodeName(a["to"]);
    if (!n) return failAction(st, err);
    SentText s;
    s.from = n->name();
    s.to = to;
    s.text = a["text"];
    s.t = now;
    s.retries_left = a.value("retries", 0);
    s.timestamp = _clock.unixTime();
    // emplace keeps the first time, so sending the same text again does not move the start of the
    // window. The key is the text alone, shared by direct and channel sends, and it is set before
    // the command, so a refused send has a start time too.
    _action_times.emplace("text:" + s.text, now);
    if (!n->ask(sendDirectTextCmd(_keys[to].data(), s.text, s.timestamp, 0), &ans, &err)) {
      s.error = "the node refused the send: " + err;
      // The refused send is kept so that a "delivered" expectation can give the reason instead of
      // claiming that the timeline has no such send.
      _sent.push_back(s);
      return failAction(st, s.error + (err == "no_entry" ? " (" + to + " is not its contact yet)" : ""));
    }
    // The acknowledgement frame carries this same number, which is how pumpAll finds the send.
    s.tags.push_back(ans["tag"]);
    s.timeout_ms = ans["timeout_ms"];
    // The node's own timeout decides when to repeat: sent at 10 s with 4000 ms, the first repeat
    // is due at 14 s.
    s.next_retry = s.retries_left > 0 ? now + s.timeout_ms / 1000.0 : INFINITY;
    _sent.push_back(s);
  } else if (act == "channel_send") {
    NodeSession* n = node("node");
    uint8_t ch = 0;
    if (!n || (a.contains("channel") && !channelIndex(n, a["channel"], &ch, &err)) ||
        !n->ask(postChannelTextCmd(ch, _clock.unixTime(), a["text"]), &ans, &err))
      return failAction(st, err);
    _action_times.emplace("text:" + a["text"].get<std::string>(), now);
  } else if (act == "set") {
    NodeSession* n = node("node");
    if (!n || !doSet(n, a, &err)) return failAction(st, err);
  } else if (act == "stop" || act == "kill" || act == "start" || act == "restart") {
    std::string name = nodeName(a["node"]);
    // Closing the session first leaves the node marked as not connected, so later steps on it fail
    // with "is not running" until it is started again.
    if (act != "start") session(name)->disconnect();
    bool ok = act == "stop"    ? _control->stop(std::to_string(_ids[name]), &err)
              : act == "kill"  ? _control->kill(std::to_string(_ids[name]), &err)
              : act == "start" ? _control->start(std::to_string(_ids[name]), &err)
                               : _control->restart(std::to_string(_ids[name]), &err);
    // A started node needs a new connection, which also looks up its current port and stores its
    // key again.
    if (ok && (act == "start" || act == "restart")) ok = connect(name, &err);
    if (!ok) return failAction(st, err);
  } else if (act == "link") {
    std::string x = std::to_string(_ids[nodeName(a["a"])]), y = std::to_string(_ids[nodeName(a["b"])]);
    bool oneway = a.value("oneway", false);
    // The parser has made sure that exactly one mode is given, so what is neither a loss nor a cut
    // must be a restore.
    bool ok = a.contains("loss") ? _control->setLinkLoss(x, y, a["loss"], oneway, &err)
              : a.value("cut", false) ? _control->cutLink(x, y, oneway, &err)
                                      : _control->restoreLink(x, y, oneway, &err);
    if (!ok) return failAction(st, err);
  } else if (act == "move") {
    if (!_control->move(std::to_string(_ids[nodeName(a["node"])]), a["x"], a["y"], &err)) return failAction(st, err);
  } else if (act == "discover_path" || act == "telemetry") {
    NodeSession* n = node("node");
    std::string c = nodeName(a["contact"]);
    // anchorOf builds the same key, for example "telemetry:alice:bob", to find the start of the
    // window. The two must change together.
    _action_times.emplace(act + ":" + nodeName(a["node"]) + ":" + c, now);
    Frame cmd = act == "discover_path" ? discoverPathCmd(_keys[c]) : requestTelemetryCmd(_keys[c]);
    if (!n || !n->ask(cmd, &ans, &err)) return failAction(st, err);
  } else if (act == "trace") {
    // Each hop is named by the first 4 bytes of its key: unambiguous in any
    // mesh a scenario holds, and short enough for 32 hops.
    NodeSession* n = node("node");
    Bytes path;
    for (const auto& h : a["path"]) path.insert(path.end(), _keys[nodeName(h)].begin(), _keys[nodeName(h)].begin() + 4);
    std::string key = traceKey(a);
    // Tags count from 1 and go with the traced path, not with the step: when the same trace is
    // repeated, emplace leaves the first tag in place and the command below sends that one again.
    uint32_t tag = static_cast<uint32_t>(_trace_tags.size() + 1);
    _action_times.emplace(key, now);
    _trace_tags.emplace(key, tag);
    if (!n || !n->ask(traceRouteCmd(_trace_tags[key], 0, 2, path), &ans, &err)) return failAction(st, err);
  } else if (act == "wait_until") {
    ScenarioExpectation x{st.where + ".until", a["until"]["expect"], a["until"]};
    // Two limits apply: this one ends the waiting, while the "within" inside "until", or the
    // default of 30 s, still decides whether the expectation passes. A longer wait therefore does
    // not widen the inner window.
    double limit = now + a["within"].get<double>();
    ExpectationResult r;
    for (;;) {
      // The main loop in go stands still until this step returns, so the frames have to be
      // collected here.
      pumpAll();
      r = judge(x, false);
      if (r.passed || _clock.now() >= limit || !_clock.failure().empty()) break;
      // Naps are capped at a quarter second so that a contact or path, which is judged by asking
      // the node, is looked at again even when nothing arrives.
      _clock.idleUntil(std::min(limit, _clock.now() + 0.25), fds());
    }
    r.measured["waited_s"] = _clock.now() - now;
    if (!r.passed) r.detail += "; not within " + fmt(a["within"].get<double>(), "s");
    r.label = "wait_until " + r.label;
    _r.results.push_back(r);
  }
}

// Repeats the sends whose timeout has passed without an acknowledgement. Delivered, exhausted and
// not yet due ones are skipped.
void Run::retrySends() {
  double now = _clock.now();
  for (auto& s : _sent) {
    if (s.delivered_at >= 0 || s.retries_left <= 0 || now < s.next_retry) continue;
    NodeSession* n = session(s.from);
    // The repeat is used up before the command is tried, so a failed one counts as well.
    s.retries_left--;
    s.attempt++;
    Json ans;
    std::string err;
    if (n && n->connected() && n->ask(sendDirectTextCmd(_keys[s.to].data(), s.text, s.timestamp, s.attempt), &ans, &err)) {
      s.tags.push_back(ans["tag"]);
      // With 2 retries and a timeout of 4 s each time, a send at 10 s is repeated at 14 and 18 s;
      // then none are left and the time becomes infinite.
      s.next_retry = s.retries_left > 0 ? now + ans["timeout_ms"].get<uint32_t>() / 1000.0 : INFINITY;
    } else {
      // A stopped node or a refusal ends the repeats for this send. It adds no failed action; a
      // "delivered" expectation will show the outcome.
      s.next_retry = INFINITY;
    }
  }
}

// Built from session names, so a trace written with ids and one written with names give the same
// key, such as "trace:alice:bob,carol,".
std::string Run::traceKey(const json& a) const {
  std::string key = "trace:" + nodeName(a["node"]) + ":";
  for (const auto& h : a["path"]) key += nodeName(h) + ",";
  return key;
}

// The time at which an expectation's window opens: the first run of the matching action. It is 0,
// the start of the run, while that action has not run yet, and for kinds tied to no action, such
// as contact and path.
double Run::anchorOf(const ScenarioExpectation& x) const {
  const json& a = x.args;
  if (x.kind == "trace_reply") {
    auto it = _action_times.find(traceKey(a));
    return it == _action_times.end() ? 0 : it->second;
  }
  if (x.kind == "path_found" || x.kind == "telemetry_reply") {
    std::string act = x.kind == "path_found" ? "discover_path" : "telemetry";
    auto it = _action_times.find(act + ":" + nodeName(a["node"]) + ":" + nodeName(a["contact"]));
    return it == _action_times.end() ? 0 : it->second;
  }
  if (a.contains("text")) {
    auto it = _action_times.find("text:" + a["text"].get<std::string>());
    if (it != _action_times.end()) return it->second;
  }
  return 0;
}

double Run::windowEnd(const ScenarioExpectation& x) const {
  // For a text first sent at 12 s and no "within", the window closes at 42 s.
  return anchorOf(x) + x.args.value("within", kDefaultWithin);
}

// Returns the earliest recorded text that fits, or null. Both ends of the window are included.
const Observation* Run::findText(const ScenarioExpectation& x, double from_t, double to_t) const {
  const json& a = x.args;
  std::string node = nodeName(a["node"]);
  std::string from = a.contains("from") ? nodeName(a["from"]) : "";
  for (const auto& o : _seen) {
    if (o.node != node || o.t < from_t || o.t > to_t) continue;
    const std::string type = o.frame["type"];
    if (type != "direct_text" && type != "channel_text") continue;
    if (o.frame.value("text", std::string()) != a["text"].get<std::string>()) continue;
    if (a.contains("channel")) {
      if (type != "channel_text") continue;
      if (a["channel"].is_number() && o.frame["channel"].dump() != a["channel"].dump()) continue;
    } else if (type != "direct_text" && !a.contains("from")) {
      // A plain "received" matches a direct text; a channel text needs "channel" or "from".
    }
    if (!from.empty()) {
      // The two kinds of text identify their sender differently: a direct text by the first 6
      // bytes of its key, a channel text only by a name. That name is compared with the one the
      // sender's session reports, or with its session name if it reports none.
      if (type == "direct_text") {
        auto k = _keys.find(from);
        if (k == _keys.end() || o.frame["key_prefix"] != hex(k->second.data(), 6)) continue;
      } else {
        const NodeSession* s = _sessions.at(from).get();
        std::string sender = s->nodeInfo().value("name", from);
        if (o.frame["sender"].is_null() || o.frame["sender"] != sender) continue;
      }
    }
    return &o;
  }
  return nullptr;
}

// Tells whether waiting longer could still change the verdict. It does not say whether the
// expectation passed; go uses it to end the run early.
bool Run::eventDecided(const ScenarioExpectation& x, double now) const {
  // These two are kept away from judge because judging them sends a command to the node. The poll
  // in go does that at its own pace and leaves the answer in _state_seen.
  if (x.kind == "contact" || x.kind == "path")
    return !x.args.contains("within") || _state_seen.count(x.where) || now >= windowEnd(x);
  if (x.kind == "counter" || x.kind == "duty_cycle") return true;  // read at the end
  // The others only look at what was recorded: no command is sent.
  ExpectationResult r = const_cast<Run*>(this)->judge(x, false);
  // The reverse of the other kinds: a pass is only provisional until the window closes, while one
  // matching text settles the failure.
  if (x.kind == "not_received") return now >= windowEnd(x) || !r.passed;
  return r.passed || now >= windowEnd(x);
}

// Judges one expectation on what is known now and may be called many times; the callers decide
// whether to keep the result. `final_check` matters only for counter and duty_cycle, which are
// left unjudged before the end.
ExpectationResult Run::judge(const ScenarioExpectation& x, bool final_check) {
  const json& a = x.args;
  ExpectationResult r;
  r.where = x.where;
  r.kind = x.kind;
  r.measured = json::object();
  auto label2 = [&](const char* k1, const char* k2) { return nodeName(a[k1]) + " -> " + nodeName(a[k2]); };
  double within = a.value("within", kDefaultWithin);
  double anchor = anchorOf(x);
  if (x.kind == "delivered") {
    r.label = "delivered " + label2("from", "to") + " " + inQuotes(a["text"]);
    const SentText* s = nullptr;
    // When the same text was sent several times between the same nodes, the first send is the one
    // judged.
    for (const auto& st : _sent)
      if (st.from == nodeName(a["from"]) && st.to == nodeName(a["to"]) && st.text == a["text"]) s = s ? s : &st;
    if (!s) {
      r.detail = "no such send in the timeline";
      return r;
    }
    if (!s->error.empty()) {
      r.detail = s->error;
      return r;
    }
    r.measured["attempts"] = s->tags.size();
    if (s->delivered_at < 0) {
      r.measured["round_trip_s"] = nullptr;
      r.detail = "no acknowledgement";
      return r;
    }
    // Counted from the first attempt, so waiting for repeats is included: sent at 10 s and
    // acknowledged at 19.5 s gives 9.5 s, even if a repeat at 14 s got through. trip_ms is the
    // node's own figure and is only reported.
    double rt = s->delivered_at - s->t;
    r.measured["round_trip_s"] = rt;
    r.measured["trip_ms"] = s->trip_ms;
    r.passed = rt <= within;
    r.detail = "round trip " + fmt(rt, "s") + " (the node's " + std::to_string(s->trip_ms) + " ms), limit " + fmt(within, "s");
    return r;
  }
  if (x.kind == "received" || x.kind == "not_received") {
    r.label = x.kind + " at " + nodeName(a["node"]) + " " + inQuotes(a["text"]) +
              (a.contains("from") ? " from " + nodeName(a["from"]) : "") +
              (a.contains("channel") ? " on channel " + (a["channel"].is_string() ? a["channel"].get<std::string>() : a["channel"].dump()) : "");
    const Observation* o = findText(x, anchor, anchor + within);
    if (x.kind == "not_received") {
      r.passed = o == nullptr;
      r.measured["received_at_s"] = o ? json(o->t) : json(nullptr);
      r.detail = o ? "received at " + fmt(o->t, "s") : "not received within " + fmt(within, "s") + " of " + fmt(anchor, "s");
      return r;
    }
    if (!o) {
      r.measured["latency_s"] = nullptr;
      r.detail = "not received within " + fmt(within, "s");
      return r;
    }
    double lat = o->t - anchor;
    json hops = o->frame.value("hops", json(nullptr));
    r.measured["latency_s"] = lat;
    r.measured["hops"] = hops;
    r.passed = true;
    r.detail = "latency " + fmt(lat, "s") + ", " + (hops.is_null() ? std::string("direct route") : hops.dump() + (hops == 1 ? " hop" : " hops"));
    // -1 stands for a text without a hop count. It then fails any of the three hop keys: it can't
    // equal "hops", lies below any "min_hops", and is excluded by name from "max_hops".
    int h = hops.is_null() ? -1 : hops.get<int>();
    if (a.contains("hops") && h != a["hops"].get<int>()) r.passed = false, r.detail += " (expected " + a["hops"].dump() + ")";
    if (a.contains("min_hops") && h < a["min_hops"].get<int>()) r.passed = false, r.detail += " (min " + a["min_hops"].dump() + ")";
    if (a.contains("max_hops") && (h < 0 || h > a["max_hops"].get<int>())) r.passed = false, r.detail += " (max " + a["max_hops"].dump() + ")";
    return r;
  }
  if (x.kind == "contact" || x.kind == "path") {
    r.label = x.kind + " " + label2("node", "contact");
    NodeSession* n = session(nodeName(a["node"]));
    std::deque<Contact> cs;
    std::string err;
    if (!n || !n->connected() || !n->contacts(&cs, &err)) {
      r.detail = n && n->connected() ? err : "node is not running";
      return r;
    }
    const PubKey& want = _keys[nodeName(a["contact"])];
    const Contact* c = nullptr;
    for (const auto& k : cs)
      if (k.pub_key == want) c = &k;
    if (x.kind == "contact") {
      r.measured["known"] = c != nullptr;
      r.passed = c != nullptr;
    } else {
      // The low six bits of the length hold the number of hops, so 0x43 means 3. Both an unknown
      // contact and a contact without a path give -1, and `c` tells them apart in the detail text.
      int hops = c && c->out_path_len != kNoPath ? (c->out_path_len & 0x3F) : -1;
      r.measured["hops"] = hops < 0 ? json(nullptr) : json(hops);
      // Any known path passes at first, even one of 0 hops. An exact "hops" replaces that verdict,
      // while "min" and "max" can only take it away.
      r.passed = hops >= 0;
      if (a.contains("hops")) r.passed = hops == a["hops"].get<int>();
      if (a.contains("min") && hops < a["min"].get<int>()) r.passed = false;
      if (a.contains("max") && (hops < 0 || hops > a["max"].get<int>())) r.passed = false;
      r.detail = hops < 0 ? (c ? "no direct path (flood)" : "not a contact") : std::to_string(hops) + (hops == 1 ? " hop" : " hops");
      if (a.contains("hops")) r.detail += ", expected " + a["hops"].dump();
    }
    // Only the first time is kept, even if the state is lost and comes back later.
    if (r.passed && !_state_seen.count(x.where)) _state_seen[x.where] = _clock.now();
    if (_state_seen.count(x.where)) r.measured["at_s"] = _state_seen[x.where];
    // To pass, the state must hold now and must have first held in time: with "within" 20, seen at
    // 12.5 s and still true at the end passes, first seen at 21 s fails. The limit counts from the
    // start of the run.
    if (a.contains("within") && _state_seen.count(x.where) && _state_seen[x.where] > within) r.passed = false;
    if (x.kind == "contact") r.detail = c ? "known" : "unknown";
    // With a limit the state is polled during the run, so the time is when it first held.
    if (_state_seen.count(x.where)) r.detail += (a.contains("within") ? " since " : " at ") + fmt(_state_seen[x.where], "s");
    return r;
  }
  if (x.kind == "path_found" || x.kind == "telemetry_reply") {
    r.label = x.kind + " " + label2("node", "contact");
    std::string type = x.kind;
    const PubKey& k = _keys[nodeName(a["contact"])];
    // The first reply from this contact since the request decides; a later one can't mend a late
    // first one. The contact is recognised by the first 6 bytes of its key, written in hex.
    for (const auto& o : _seen)
      if (o.node == nodeName(a["node"]) && o.frame["type"] == type && o.t >= anchor &&
          o.frame.value("key_prefix", std::string()) == hex(k.data(), 6)) {
        r.passed = o.t - anchor <= within;
        r.measured["latency_s"] = o.t - anchor;
        r.detail = "after " + fmt(o.t - anchor, "s");
        return r;
      }
    r.measured["latency_s"] = nullptr;
    r.detail = "no reply within " + fmt(within, "s");
    return r;
  }
  if (x.kind == "trace_reply") {
    std::string path;
    for (const auto& h : a["path"]) path += (path.empty() ? "" : ",") + nodeName(h);
    r.label = "trace_reply " + nodeName(a["node"]) + " via " + path;
    // A tag exists once the trace step has begun, so none at the end means that the timeline never
    // traced this path from this node.
    auto tag = _trace_tags.find(traceKey(a));
    if (tag == _trace_tags.end()) {
      r.detail = "no such trace in the timeline";
      return r;
    }
    // The tag ties a result to this path, so answers to other traces from the same node are passed
    // over.
    for (const auto& o : _seen)
      if (o.node == nodeName(a["node"]) && o.frame["type"] == "trace_result" && o.t >= anchor &&
          o.frame["tag"] == tag->second) {
        json hops = json::array();
        std::string snrs;
        for (const auto& h : o.frame["hops"]) {
          hops.push_back(h["snr_db"].get<double>());
          snrs += (snrs.empty() ? "" : ", ") + dB(h["snr_db"]);
        }
        r.passed = o.t - anchor <= within;
        r.measured["round_trip_s"] = o.t - anchor;
        r.measured["hop_snr_db"] = hops;
        r.measured["snr_db"] = o.frame["snr_db"].get<double>();
        r.detail = "back after " + fmt(o.t - anchor, "s") + "; SNR at the hops " + snrs + ", on return " +
                   dB(o.frame["snr_db"]);
        return r;
      }
    r.measured["round_trip_s"] = nullptr;
    r.detail = "no reply within " + fmt(within, "s");
    return r;
  }
  if (x.kind == "counter" || x.kind == "duty_cycle") {
    uint32_t id = _ids[nodeName(a["station"])];
    std::string counter = x.kind == "counter" ? a["counter"].get<std::string>() : "airtime_us";
    r.label = x.kind + " " + nodeName(a["station"]) + (x.kind == "counter" ? " " + counter : "");
    // Leaves the hub alone during the run; only the last call asks for the counters.
    if (!final_check) return r;
    json now_c;
    std::string err;
    if (!_control->counters(&now_c, &err)) {
      r.detail = err;
      return r;
    }
    json mine = json::object();
    for (const auto& s : now_c["stations"])
      if (s["id"] == id) mine = s;
    json base = _counters0.count(id) ? _counters0[id] : json::object();
    double elapsed = _clock.now();
    // Counts from t = 0, so traffic during start-up is left out. A station or counter missing on
    // either side reads as 0.
    auto delta = [&](const std::string& k) { return mine.value(k, 0.0) - base.value(k, 0.0); };
    // Airtime is in microseconds, hence the 1e6: 1800000 us in a run of 60 s is a share of 0.03,
    // which duty_cycle turns into 3 percent.
    double v = 0;
    if (x.kind == "duty_cycle" || counter == "airtime_share")
      v = elapsed > 0 ? delta("airtime_us") / (elapsed * 1e6) : 0;
    else
      v = delta(counter);
    if (x.kind == "duty_cycle") {
      v *= 100;
      r.measured["percent"] = v;
      r.passed = v <= a["max"].get<double>();
      r.detail = fmt(v, "%") + " of " + fmt(elapsed, "s") + ", max " + fmt(a["max"].get<double>(), "%");
      return r;
    }
    r.measured["value"] = v;
    r.passed = (!a.contains("min") || v >= a["min"].get<double>()) && (!a.contains("max") || v <= a["max"].get<double>());
    char b[64];
    std::snprintf(b, sizeof b, "%g", v);
    r.detail = std::string(b) + " during the run" + (a.contains("min") ? ", min " + a["min"].dump() : "") +
               (a.contains("max") ? ", max " + a["max"].dump() : "");
    return r;
  }
  r.detail = "unknown expectation";
  return r;
}

// Prepares directory, plan, mesh and sessions in that order, then loops and judges. A failure
// before the loop returns at once with the error set and no results.
RunResult Run::go() {
  _r.seed = _s.seed.value_or(0);
  _r.run_dir = _s.run_dir;
  std::string err;
  if (!makeDirs(_s.run_dir)) {
    _r.error = "cannot create run directory " + _s.run_dir;
    return _r;
  }
  // Must come before topology.json is written, or that file would be cleared as well.
  emptyRunDir(_s.run_dir);
  std::string topo_path = _s.run_dir + "/topology.json";
  if (!writeFileAtomic(topo_path, _s.topology.dump(2) + "\n", &err)) {
    _r.error = err;
    return _r;
  }
  LaunchPlan plan;
  // A first plan with base port 0 checks the topology and tells how many nodes need a port. It is
  // made again below once the ports are chosen.
  if (!planLaunch(_s.topology.dump(), _s.run_dir, 0, &plan, &err)) {
    _r.error = "topology: " + err;
    return _r;
  }
  // Free companion ports, as --base-port auto picks them.
  int base = 0;
  for (int attempt = 0; attempt < 5 && base == 0; ++attempt) base = findFreeBasePort(int(plan.nodes.size()));
  if (base == 0 || !planLaunch(_s.topology.dump(), _s.run_dir, base, &plan, &err)) {
    _r.error = "no free companion ports";
    return _r;
  }
  MeshOptions opts;
  opts.bin_dir = _s.bin_dir;
  opts.run_dir = _s.run_dir;
  opts.topology_path = topo_path;
  opts.seed = _s.seed;
  // Other runs on the machine pick from the same ports: one may bind a port
  // between the pick and the node's start, which then moves to a free one.
  opts.reassign_taken_ports = true;
  // Has to run before the mesh is built from these options, since the clock may change them.
  _clock.prepare(&opts);
  _mesh = std::make_unique<MeshRuntime>(plan, opts);
  std::vector<std::string> warnings;
  if (!_mesh->start(&err, &warnings)) {
    _r.error = "the mesh did not start: " + err;
    return _r;
  }
  _control = std::make_unique<MeshControl>(_mesh.get());
  for (const NodePlan& n : plan.nodes) {
    // An unnamed node goes by its id, as in the file. Both spellings enter _alias, so nodeName
    // resolves either to the same session.
    std::string name = n.name.empty() ? std::to_string(n.id) : n.name;
    _alias[std::to_string(n.id)] = name;
    _alias[name] = name;
    _ids[name] = n.id;
    NodeSession::TimePasser passer;
    if (_clock.isVirtual()) passer = [this] { return _clock.letTimePass(); };
    _sessions[name] = std::make_unique<NodeSession>(name, passer);
    if (!connect(name, &err)) {
      _r.error = err;
      return _r;
    }
  }
  // A node answers its app before its radio has joined the hub: t = 0 is
  // when the hub lists every station as joined.
  json c0;
  // Waits up to 200 times 50 ms, so 10 s plus the time of the questions. After that the run starts
  // with the stations that have joined.
  for (int i = 0; i < 200; ++i) {
    if (!_control->counters(&c0, &err)) {
      _r.error = err;
      return _r;
    }
    if (c0["stations"].size() >= plan.nodes.size()) break;
    usleep(50000);
  }
  // The baseline that judge subtracts; it is taken just before the clock starts.
  for (const auto& s : c0["stations"]) _counters0[s["id"].get<uint32_t>()] = s;
  _clock.start();

  double last_at = _sc.timeline.empty() ? 0 : _sc.timeline.back().at;
  // The run can't end before this time, however early the expectations are settled. hard_end adds
  // the longest window after the last planned step: last step at 40 s, duration 60 and a default
  // window give 60 and 70 s.
  double min_end = std::max(_sc.duration, last_at);
  double hard_end = min_end;
  for (const auto& x : _sc.expect) hard_end = std::max(hard_end, last_at + x.args.value("within", kDefaultWithin));
  size_t next = 0;
  double next_poll = 0;
  for (;;) {
    // A clock failure leaves the loop and does not return, so the sessions and the mesh are still
    // taken down below.
    if (!_clock.failure().empty()) {
      _r.error = _clock.failure();
      break;
    }
    pumpAll();
    retrySends();
    double now = _clock.now();
    // One step per pass: `continue` goes back to collecting frames and repeating sends before the
    // next step, even when several are due at the same time. A step that is already late runs as
    // soon as possible.
    if (next < _sc.timeline.size() && _sc.timeline[next].at <= now) {
      runStep(_sc.timeline[next++]);
      continue;
    }
    if (now >= next_poll) {
      // Polled expectations with a limit record when they first held.
      for (const auto& x : _sc.expect)
        if ((x.kind == "contact" || x.kind == "path") && x.args.contains("within") && !_state_seen.count(x.where))
          judge(x, false);
      // Set from now and not from the previous due time, so a long wait_until is followed by one
      // poll and not by a burst of them.
      next_poll = now + kPollStateEvery;
    }
    // Ending is considered only once each step has been started. Then either the minimum time has
    // passed with each expectation settled, or hard_end cuts the run off.
    if (next == _sc.timeline.size()) {
      bool decided = now >= min_end;
      for (const auto& x : _sc.expect) decided = decided && eventDecided(x, now);
      if (decided || now >= hard_end) break;
    }
    // Sleeps no longer than the nearest of the end, the next poll, the next step and the next
    // repeat. A new kind of timed work has to be added here, or it would run late.
    double wake = std::min(hard_end, next_poll);
    if (next < _sc.timeline.size()) wake = std::min(wake, _sc.timeline[next].at);
    for (const auto& s : _sent) wake = std::min(wake, s.next_retry);
    _clock.idleUntil(wake, fds());
  }
  if (_r.error.empty()) {
    // A last collection, so that frames which came in since the loop's last pass still count.
    pumpAll();
    for (const auto& x : _sc.expect) _r.results.push_back(judge(x, true));
    // Covers the failed actions and the wait_until results gathered along the way too, so one of
    // them is enough to fail the run.
    _r.passed = std::all_of(_r.results.begin(), _r.results.end(), [](const ExpectationResult& e) { return e.passed; });
  }
  // Read before the teardown, whose time is not part of the run.
  _r.duration_s = _clock.now();
  for (auto& [name, s] : _sessions) s->disconnect();
  // The control object was given a raw pointer to the mesh, so it goes before the mesh is shut
  // down.
  _control.reset();
  _mesh->shutdown();
  return _r;
}

}  // namespace

// Each call builds a new Run, so repeated runs share no sessions, records or results.
RunResult runScenario(const Scenario& sc, const RunSettings& settings) {
  Run run(sc, settings);
  return run.go();
}

}  // namespace brackle

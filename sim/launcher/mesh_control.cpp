/*
 * Turns text commands and in-process calls into actions on a mesh. runCommand splits a line into
 * words, checks their number and form, and calls the same public methods that C++ callers use.
 * Those methods resolve a node's name or id to its numeric id, then call the runtime or send one
 * text line through the hub client. A failure travels up as false with a reason in `err`, and
 * runCommand turns that into a JSON error reply.
 */
#include "mesh_control.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <unordered_map>

namespace brackle {

namespace {

using nlohmann::json;

// `extra` must be a JSON object, since a string key cannot be set on an array. "ok" is written
// last, so it replaces an "ok" already in `extra`.
std::string okReply(json extra = json::object()) {
  extra["ok"] = true;
  return extra.dump();
}
std::string errorReply(const std::string& e) { return json{{"ok", false}, {"error", e}}.dump(); }

// The whole word must be a finite number: "3dB" stops at the d, and "nan" or an overflowing
// "1e999" fails isfinite. An empty string needs its own test because strtod then ends on the
// terminator, as it does after a good number. On failure `*out` is left as it was.
bool parseNumber(const std::string& s, double* out) {
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (s.empty() || *end != 0 || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

// 17 significant digits let a double survive the trip through text unchanged; 0.1 goes out as
// 0.10000000000000001.
std::string number(double v) {
  char b[40];
  std::snprintf(b, sizeof b, "%.17g", v);
  return b;
}

const char* kUsage =
    "commands: nodes | stop NODE | kill NODE | start NODE | restart NODE | link A B loss DB [oneway] | "
    "link A B cut [oneway] | link A B restore [oneway] | move NODE X Y | counters | help";

}  // namespace

// The control path is built from the run directory alone, so it is known before the hub runs.
MeshControl::MeshControl(MeshRuntime* mesh) : _mesh(mesh), _hub(mesh->hubControlPath()) {}

// The first node in plan order whose name or decimal id equals the key wins: a node named "7"
// listed before node 7 takes that key, and "007" does not match id 7.
bool MeshControl::id(const std::string& node, uint32_t* out, std::string* err) const {
  if (_mesh->findNode(node, out)) return true;
  *err = "no node \"" + node + "\" (give its id or name)";
  return false;
}

// && skips the action when the lookup fails, so `err` keeps the lookup's message. The two steps
// lock the runtime separately; the id stays valid because the node table is filled in the
// runtime's constructor.
bool MeshControl::stop(const std::string& node, std::string* err) {
  uint32_t i = 0;
  return id(node, &i, err) && _mesh->stopNode(i, err);
}
bool MeshControl::kill(const std::string& node, std::string* err) {
  uint32_t i = 0;
  return id(node, &i, err) && _mesh->killNode(i, err);
}
bool MeshControl::start(const std::string& node, std::string* err) {
  uint32_t i = 0;
  return id(node, &i, err) && _mesh->startNode(i, err);
}
// Unlike stop, this also works on a node that is not running: the runtime skips the stop and goes
// on to start it.
bool MeshControl::restart(const std::string& node, std::string* err) {
  uint32_t i = 0;
  return id(node, &i, err) && _mesh->restartNode(i, err);
}

json MeshControl::nodes() const {
  json out = json::array();
  for (const NodeView& v : _mesh->nodes())
    out.push_back({{"id", v.plan.id},
                   {"name", v.plan.name},
                   {"companion", companionOf(v.plan)},
                   {"root", v.plan.dir},
                   {"log", v.log},
                   {"pid", v.pid},
                   {"state", nodeStateName(v.state)},
                   {"starts", v.starts},
                   {"last_exit", v.last_exit}});
  return out;
}

// Both ends are resolved before anything is sent, so an unknown `b` changes nothing. With "relay"
// as node 7, a one-way loss of 12.5 from node 3 becomes "link 3 7 loss 12.5 oneway".
bool MeshControl::link(const std::string& a, const std::string& b, const std::string& what, bool oneway,
                       std::string* err) {
  uint32_t x = 0, y = 0;
  if (!id(a, &x, err) || !id(b, &y, err)) return false;
  json reply;
  return _hub.command("link " + std::to_string(x) + " " + std::to_string(y) + " " + what + (oneway ? " oneway" : ""),
                      &reply, err);
}

bool MeshControl::setLinkLoss(const std::string& a, const std::string& b, double loss_db, bool oneway,
                              std::string* err) {
  return link(a, b, "loss " + number(loss_db), oneway, err);
}
bool MeshControl::cutLink(const std::string& a, const std::string& b, bool oneway, std::string* err) {
  return link(a, b, "cut", oneway, err);
}
bool MeshControl::restoreLink(const std::string& a, const std::string& b, bool oneway, std::string* err) {
  return link(a, b, "restore", oneway, err);
}

bool MeshControl::move(const std::string& node, double x_m, double y_m, std::string* err) {
  uint32_t i = 0;
  json reply;
  return id(node, &i, err) && _hub.command("move " + std::to_string(i) + " " + number(x_m) + " " + number(y_m), &reply, err);
}

bool MeshControl::counters(json* out, std::string* err) {
  json reply;
  if (!_hub.command("counters", &reply, err)) return false;
  *out = reply["counters"];
  // Names beside ids, so a person reading the reply need not look them up.
  // Each look at the nodes copies their table: one look for the whole
  // reply, not one per station.
  std::unordered_map<uint32_t, std::string> names;
  for (const NodeView& v : _mesh->nodes())
    if (!v.plan.name.empty()) names.emplace(v.plan.id, v.plan.name);
  // If the counters hold no "stations", this makes a null entry, and the loop runs zero times.
  for (auto& s : (*out)["stations"]) {
    auto it = names.find(s.value("id", 0u));
    if (it != names.end()) s["name"] = it->second;
  }
  return true;
}

// Words are split at whitespace with no quoting, so a node whose name contains a space has to be
// given by id here.
std::string MeshControl::runCommand(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string t; in >> t;) w.push_back(t);
  if (w.empty()) return errorReply(std::string("empty command; ") + kUsage);
  std::string err;
  const std::string& c = w[0];
  if (c == "help") return okReply({{"help", kUsage}});
  if (c == "nodes" && w.size() == 1) return okReply({{"nodes", nodes()}});
  if (c == "counters" && w.size() == 1) {
    json j;
    return counters(&j, &err) ? okReply({{"counters", j}}) : errorReply(err);
  }
  if (c == "stop" || c == "kill" || c == "start" || c == "restart") {
    if (w.size() != 2) return errorReply("usage: " + c + " NODE");
    bool ok = c == "stop" ? stop(w[1], &err) : c == "kill" ? kill(w[1], &err) : c == "start" ? start(w[1], &err)
                                                                                             : restart(w[1], &err);
    return ok ? okReply() : errorReply(err);
  }
  if (c == "link") {
    // With four words, a final "oneway" stands where the action belongs and must not be stripped.
    // "link A B cut oneway" has five words, giving n = 4; "link A B loss 20 oneway" has six,
    // giving n = 5.
    bool oneway = w.size() >= 5 && w.back() == "oneway";
    size_t n = w.size() - (oneway ? 1 : 0);
    double db = 0;
    bool ok = false;
    if (n == 5 && w[3] == "loss") {
      if (!parseNumber(w[4], &db)) return errorReply("link: loss needs a value in dB");
      ok = setLinkLoss(w[1], w[2], db, oneway, &err);
    } else if (n == 4 && (w[3] == "cut" || w[3] == "restore")) {
      ok = w[3] == "cut" ? cutLink(w[1], w[2], oneway, &err) : restoreLink(w[1], w[2], oneway, &err);
    } else {
      return errorReply("usage: link A B loss DB|cut|restore [oneway]");
    }
    return ok ? okReply() : errorReply(err);
  }
  if (c == "move") {
    double x = 0, y = 0;
    // The count is tested first, which keeps w[2] and w[3] in range.
    if (w.size() != 4 || !parseNumber(w[2], &x) || !parseNumber(w[3], &y))
      return errorReply("usage: move NODE X Y (metres)");
    return move(w[1], x, y, &err) ? okReply() : errorReply(err);
  }
  // "nodes" or "counters" followed by extra words also ends up here, hence the hint about
  // arguments.
  return errorReply("unknown command \"" + c + "\" (or wrong arguments); " + kUsage);
}

}  // namespace brackle

/*
 * Turns a topology text into one NodePlan per station, and a NodePlan into the preferences text
 * for its node. planLaunch() reads the launcher block first, because its base port and radio
 * settings are the defaults for the stations that follow. The small parsers throw Fail at the
 * first bad value, and planLaunch() turns that into its error line. prefsText() relies on the
 * checks made there, such as names without control characters.
 */
#include "launch_plan.h"

#include <cmath>
#include <cstdio>
#include <set>

#include <nlohmann/json.hpp>

#include "topology_keys.h"

namespace brackle {

using nlohmann::json;

namespace {

// Carries the message for `err` from any depth of the parsers up to planLaunch(), and does not
// leave it.
struct Fail {
  std::string msg;
};

// The hub checks the keys of stations and links against the same lists.
void checkKeys(const json& obj, const std::string& where, KeySet known) {
  // An unknown key is an error, so a misspelt setting is not silently ignored.
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (!knownKey(it.key(), known)) throw Fail{unknownKey(where, it.key(), known)};
}

// A missing key gives nullopt, which leaves the setting open; a key that is present but null is an
// error. Both bounds are allowed values.
std::optional<double> optNumber(const json& o, const char* key, const std::string& where, double lo, double hi) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  if (!it->is_number()) throw Fail{where + "." + key + " must be a number"};
  double v = it->get<double>();
  if (!(v >= lo && v <= hi)) {
    char b[96];
    std::snprintf(b, sizeof b, " must be between %g and %g", lo, hi);
    throw Fail{where + "." + key + b};
  }
  return v;
}

// Accepts a whole number in any notation: 7 and 7.0 both give 7, while 7.5 is refused. The range
// check comes first, so the cast always fits.
std::optional<int> optInt(const json& o, const char* key, const std::string& where, int lo, int hi) {
  auto v = optNumber(o, key, where, lo, hi);
  if (!v) return std::nullopt;
  if (*v != std::floor(*v)) throw Fail{where + "." + key + " must be a whole number"};
  return static_cast<int>(*v);
}

// Keys are the node's own preference names, so a radio block reads the same
// here and in the node's preferences text.
NodeRadio parseRadio(const json& r, const std::string& where, const NodeRadio& base) {
  if (!r.is_object()) throw Fail{where + " must be an object"};
  checkKeys(r, where, kRadioKeys);
  // Starts from the base and replaces only the keys given: a station's {"sf": 9} over launcher
  // values of freq 868 and sf 7 gives freq 868 and sf 9.
  NodeRadio out = base;
  if (auto v = optNumber(r, "freq", where, 150, 960)) out.freq_mhz = v;
  if (auto v = optNumber(r, "bw", where, 7.8, 500)) {
    static const double kBw[] = {7.8, 10.4, 15.6, 20.8, 31.25, 41.7, 62.5, 125, 250, 500};
    bool ok = false;
    // The tolerance admits rounded spellings: 20.83 passes as 20.8 and is kept as written, while
    // 100 is within the range but matches no entry.
    for (double b : kBw) ok |= std::fabs(*v - b) < 0.05;
    if (!ok) throw Fail{where + ".bw must be a LoRa bandwidth in kHz (7.8 ... 500)"};
    out.bw_khz = v;
  }
  if (auto v = optInt(r, "sf", where, 5, 12)) out.sf = v;
  if (auto v = optInt(r, "cr", where, 5, 8)) out.cr = v;
  if (auto v = optInt(r, "tx", where, -9, 22)) out.tx_dbm = v;
  return out;
}

void appendNumber(std::string* s, double v) {
  char b[32];
  // Up to nine significant digits without trailing zeros: 869.525 stays "869.525" and 12.0 becomes
  // "12".
  std::snprintf(b, sizeof b, "%.9g", v);
  *s += b;
}

}  // namespace

std::string companionOf(const NodePlan& n) {
  return n.pty.empty() ? "127.0.0.1:" + std::to_string(n.companion_port) : n.pty;
}

bool planLaunch(const std::string& text, const std::string& run_dir, int base_port_override, LaunchPlan* out,
                std::string* err, bool pty_all) {
  // Filled locally and moved to *out only at the end, so a failure leaves the caller's plan as it
  // was.
  LaunchPlan plan;
  try {
    json doc = json::parse(text);
    if (!doc.is_object()) throw Fail{"the topology must be a JSON object"};
    checkKeys(doc, "", kTopologyKeys);
    int base = kDefaultBasePort;
    NodeRadio defaults;
    if (auto l = doc.find("launcher"); l != doc.end()) {
      if (!l->is_object()) throw Fail{"launcher must be an object"};
      checkKeys(*l, "launcher", kLauncherKeys);
      if (auto b = optInt(*l, "base_port", "launcher", 1, 65000)) base = *b;
      if (auto r = l->find("radio"); r != l->end()) defaults = parseRadio(*r, "launcher.radio", defaults);
    }
    // The last of three steps: 5000, then the file's launcher.base_port, then the caller's
    // override if positive.
    if (base_port_override > 0) base = base_port_override;
    auto st = doc.find("stations");
    if (st == doc.end() || !st->is_array() || st->empty()) throw Fail{"stations must be a non-empty array"};
    std::set<uint16_t> ports;
    for (size_t i = 0; i < st->size(); ++i) {
      const json& o = (*st)[i];
      std::string where = "stations[" + std::to_string(i) + "]";
      if (!o.is_object() || !o.contains("id") || !o["id"].is_number_unsigned() || o["id"].get<uint64_t>() > 0xFFFFFFFFull)
        throw Fail{where + ": needs an \"id\" (integer 0..4294967295)"};
      checkKeys(o, where, kStationKeys);
      // The node reads BRACKLE_NODE_ID as a non-negative int.
      if (o["id"].get<uint64_t>() > 0x7FFFFFFFull)
        throw Fail{where + ".id: a node's station id must be 0..2147483647"};
      NodePlan n;
      n.id = static_cast<uint32_t>(o["id"].get<uint64_t>());
      if (auto nm = o.find("name"); nm != o.end()) {
        if (!nm->is_string()) throw Fail{where + ".name must be a string"};
        n.name = nm->get<std::string>();
        // The limit counts bytes, so a letter that takes two bytes in UTF-8 counts twice.
        if (n.name.empty() || n.name.size() > kMaxNodeName)
          throw Fail{where + ".name must be 1 to " + std::to_string(kMaxNodeName) + " bytes"};
        // The bytes must be unsigned here: as signed chars, those of UTF-8 letters would be
        // negative and look like control characters.
        for (unsigned char c : n.name)
          if (c < 0x20) throw Fail{where + ".name must not contain control characters"};
      }
      n.lat = optNumber(o, "lat", where, -90, 90);
      n.lon = optNumber(o, "lon", where, -180, 180);
      n.radio = defaults;
      if (auto r = o.find("radio"); r != o.end()) n.radio = parseRadio(*r, where + ".radio", defaults);
      if (auto rp = o.find("repeat"); rp != o.end()) {
        if (!rp->is_boolean()) throw Fail{where + ".repeat must be true or false"};
        n.repeat = rp->get<bool>();
      }
      // i counts from 0, so with base 5000 the first station gets 5001. With base 65000 the
      // station at index 535 would get 65536, which the check below refuses.
      int port = base + static_cast<int>(i) + 1;
      if (auto cp = optInt(o, "companion_port", where, 1, 65535)) port = *cp;
      if (port > 65535) throw Fail{where + ": companion port " + std::to_string(port) + " is out of range"};
      n.companion_port = static_cast<uint16_t>(port);
      // Catches clashes between given and computed ports too: if stations[0] asks for 5002 and
      // stations[1] gets 5002 by default, the error names stations[1]. Stations on a
      // pseudo-terminal also take up a port number here.
      if (!ports.insert(n.companion_port).second)
        throw Fail{where + ": companion port " + std::to_string(port) + " is used twice"};
      n.dir = run_dir + "/node-" + std::to_string(n.id);
      bool pty = pty_all;
      if (auto pt = o.find("pty"); pt != o.end()) {
        if (!pt->is_boolean()) throw Fail{where + ".pty must be true or false"};
        pty = pt->get<bool>();
      }
      // The link lies beside the node's directory, not inside it: node-1.tty next to node-1.
      if (pty) n.pty = n.dir + ".tty";
      plan.nodes.push_back(n);
    }
  } catch (const Fail& f) {
    *err = f.msg;
    return false;
  } catch (const json::exception& e) {
    *err = notValidJson(e.what());
    return false;
  }
  *out = std::move(plan);
  return true;
}

// Keys are written without quotes. Name "A", lat 1.5, sf 7 and repeat true give
// {name:"A",lat:1.5,radio:{sf:7},repeat:{disable:0}}.
std::string prefsText(const NodePlan& n) {
  std::string s;
  // The first field opens the brace and later ones add a comma, so s stays empty when the plan
  // sets nothing.
  auto sep = [&] { s += s.empty() ? "{" : ","; };
  if (!n.name.empty()) {
    sep();
    s += "name:\"";
    for (char c : n.name) {
      if (c == '"' || c == '\\') s += '\\';
      s += c;
    }
    s += "\"";
  }
  if (n.lat) {
    sep();
    s += "lat:";
    appendNumber(&s, *n.lat);
  }
  if (n.lon) {
    sep();
    s += "lon:";
    appendNumber(&s, *n.lon);
  }
  // Collected apart from s, so that the radio block is left out when no radio value is set.
  std::string r;
  auto field = [&](const char* key, double v) {
    r += r.empty() ? "" : ",";
    r += key;
    r += ":";
    appendNumber(&r, v);
  };
  if (n.radio.freq_mhz) field("freq", *n.radio.freq_mhz);
  if (n.radio.bw_khz) field("bw", *n.radio.bw_khz);
  if (n.radio.sf) field("sf", *n.radio.sf);
  if (n.radio.cr) field("cr", *n.radio.cr);
  if (n.radio.tx_dbm) field("tx", *n.radio.tx_dbm);
  if (!r.empty()) {
    sep();
    s += "radio:{" + r + "}";
  }
  if (n.repeat) {
    // The node's setting is the inverse of the plan's: repeat true is written as disable:0. An
    // unset value writes nothing.
    sep();
    s += std::string("repeat:{disable:") + (*n.repeat ? "0" : "1") + "}";
  }
  if (!s.empty()) s += "}";
  return s;
}

}  // namespace brackle

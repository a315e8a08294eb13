/*
 * Turns a node's stored preferences text into a flat map of dotted keys and reports where it
 * departs from the topology's plan. Reader walks the text once with a shared index, recursing into
 * nested objects and writing strings and bare values alike as text. prefsDifferences then looks up
 * the keys the plan sets and parses numbers only at that point, so readPrefsText has to fill the
 * map first.
 */
#include "stored_prefs.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace brackle {

namespace {

struct Reader {
  const std::string& s;
  size_t i = 0;
  std::map<std::string, std::string>* out;

  void blanks() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  }
  // Expects the index at or before an opening brace and leaves it just past the matching closing
  // one, which lets the caller carry on after a nested object. On false, entries read so far stay
  // in the map.
  bool object(const std::string& prefix) {
    blanks();
    if (i >= s.size() || s[i] != '{') return false;
    ++i;
    blanks();
    if (i < s.size() && s[i] == '}') return ++i, true;
    for (;;) {
      blanks();
      size_t k = i;
      while (i < s.size() && s[i] != ':' && s[i] != ',' && s[i] != '}' && s[i] != ' ') ++i;
      // Rejects an empty key, so a trailing comma as in {a:1,} fails here.
      if (i == k || i >= s.size() || s[i] != ':') return false;
      std::string key = prefix + s.substr(k, i - k);
      ++i;
      blanks();
      if (i >= s.size()) return false;
      if (s[i] == '{') {
        // The prefix grows with depth: sf inside radio is stored as "radio.sf".
        if (!object(key + ".")) return false;
      } else if (s[i] == '"') {
        std::string v;
        for (++i;; ++i) {
          if (i >= s.size()) return false;
          if (s[i] == '"') break;
          if (s[i] == '\\') {
            if (++i >= s.size()) return false;
            char e = s[i];
            // An escaped quote is added here and never reaches the test that ends the string.
            v += e == 'n' ? '\n' : e == 'r' ? '\r' : e;
          } else {
            v += s[i];
          }
        }
        ++i;
        (*out)[key] = v;
      } else {
        size_t v = i;
        while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ' ' && s[i] != '\n') ++i;
        (*out)[key] = s.substr(v, i - v);
      }
      blanks();
      if (i < s.size() && s[i] == ',') {
        ++i;
        continue;
      }
      if (i < s.size() && s[i] == '}') return ++i, true;
      return false;
    }
  }
};

std::string number(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%g", v);
  return b;
}

}  // namespace

bool readPrefsText(const std::string& text, std::map<std::string, std::string>* out) {
  Reader r{text, 0, out};
  return r.object("");
}

std::vector<std::string> prefsDifferences(const std::map<std::string, std::string>& stored, const NodePlan& plan) {
  std::vector<std::string> diffs;
  auto shown = [&](const char* key) {
    auto it = stored.find(key);
    return it == stored.end() ? std::string("node default") : it->second;
  };
  auto numeric = [&](const char* key, double want, double tolerance) {
    auto it = stored.find(key);
    char* end = nullptr;
    double have = it == stored.end() ? NAN : std::strtod(it->second.c_str(), &end);
    // The missing case must be tested first, since there is no entry to dereference. Text without
    // a leading number leaves end at its start and counts as a difference.
    if (it == stored.end() || end == it->second.c_str() || std::fabs(have - want) > tolerance)
      diffs.push_back(std::string(key) + " " + shown(key) + " (topology " + number(want) + ")");
  };
  if (!plan.name.empty()) {
    auto it = stored.find("name");
    if (it == stored.end() || it->second != plan.name)
      diffs.push_back("name " + (it == stored.end() ? shown("name") : "\"" + it->second + "\"") + " (topology \"" +
                      plan.name + "\")");
  }
  // Tolerances absorb rounding in the stored text: 869.5254 against 869.525 MHz is within 0.0005
  // and passes. The integer radio settings must match exactly.
  if (plan.lat) numeric("lat", *plan.lat, 1e-6);
  if (plan.lon) numeric("lon", *plan.lon, 1e-6);
  if (plan.radio.freq_mhz) numeric("radio.freq", *plan.radio.freq_mhz, 0.0005);
  if (plan.radio.bw_khz) numeric("radio.bw", *plan.radio.bw_khz, 0.05);
  if (plan.radio.sf) numeric("radio.sf", *plan.radio.sf, 0);
  if (plan.radio.cr) numeric("radio.cr", *plan.radio.cr, 0);
  if (plan.radio.tx_dbm) numeric("radio.tx", *plan.radio.tx_dbm, 0);
  if (plan.repeat) {
    auto it = stored.find("repeat.disable");
    // The stored flag is inverted: "0" means forwarding is on. A missing key counts as off, so it
    // is reported only when the plan wants repeating on.
    bool on = it != stored.end() && it->second == "0";  // the node forwards nothing by default
    if (on != *plan.repeat)
      diffs.push_back(std::string("repeat ") +
                      (it == stored.end() ? "node default (off)" : on ? "on" : "off") + " (topology " +
                      (*plan.repeat ? "on" : "off") + ")");
  }
  return diffs;
}

}  // namespace brackle

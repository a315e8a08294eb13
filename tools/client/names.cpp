/*
 * Keeps contact names by public key for display, and turns typed text into a contact or into
 * bytes. NameBook fills a flat list through add, which keeps each key unique, and nameOf depends
 * on that to tell a single match from an ambiguous prefix. Contact lookup is separate: it scans
 * the caller's list with its own ordered rules.
 */
#include "names.h"

#include <cctype>
#include <cstring>

namespace tarnwick::client {

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool isHex(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

NameBook::NameBook(const std::deque<Contact>& contacts) {
  for (const auto& c : contacts) add(c.pub_key, c.name);
}

void NameBook::add(const PubKey& key, const std::string& name) {
  for (auto& e : _entries)
    if (e.first == key) {
      // Renaming in place keeps one entry per key; a second entry would make nameOf treat the key
      // as ambiguous.
      e.second = name;
      return;
    }
  _entries.emplace_back(key, name);
}

std::string NameBook::nameOf(const uint8_t* prefix, size_t len) const {
  if (len > 32) len = 32;
  const std::string* found = nullptr;
  for (const auto& e : _entries) {
    if (std::memcmp(e.first.data(), prefix, len) != 0) continue;
    // With keys starting a1b2 and a1c3, prefix a1 ends here with an empty name, while a1b2 finds
    // one. A zero length matches every entry.
    if (found) return "";
    found = &e.second;
  }
  return found ? *found : "";
}

bool resolveContact(const std::deque<Contact>& contacts, const std::string& who, Contact* out, std::string* err) {
  using Rule = bool (*)(const Contact&, const std::string&);
  static const Rule rules[] = {
      [](const Contact& c, const std::string& w) { return c.name == w; },
      [](const Contact& c, const std::string& w) { return lower(c.name) == lower(w); },
      [](const Contact& c, const std::string& w) {
        return isHex(w) && hex(c.pub_key.data(), 32).compare(0, w.size(), lower(w)) == 0;
      },
      [](const Contact& c, const std::string& w) { return lower(c.name).compare(0, w.size(), lower(w)) == 0; },
  };
  if (who.empty()) {
    *err = "empty contact name";
    return false;
  }
  for (Rule rule : rules) {
    std::vector<const Contact*> hits;
    for (const auto& c : contacts)
      if (rule(c, who)) hits.push_back(&c);
    // No hits falls through to the next rule; several stop the search. With contacts Base and
    // Base2, "base" resolves to Base by the second rule and never reaches the prefix rule.
    if (hits.empty()) continue;
    if (hits.size() == 1) {
      *out = *hits[0];
      return true;
    }
    *err = "\"" + who + "\" is ambiguous; candidates:";
    for (const Contact* c : hits) *err += " " + c->name + " (" + hex(c->pub_key.data(), 6) + ")";
    return false;
  }
  *err = "no contact \"" + who + "\"";
  return false;
}

bool parseHex(const std::string& text, std::vector<uint8_t>* out) {
  if (text.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = std::isxdigit(static_cast<unsigned char>(text[i])) ? std::stoi(text.substr(i, 1), nullptr, 16) : -1;
    int lo = std::isxdigit(static_cast<unsigned char>(text[i + 1])) ? std::stoi(text.substr(i + 1, 1), nullptr, 16) : -1;
    if (hi < 0 || lo < 0) return false;
    // "3c" gives 3 << 4 | 12 = 60.
    out->push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return true;
}

}  // namespace tarnwick::client

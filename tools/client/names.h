// Who is who: the contact names an app knows, for showing senders by name,
// and the lookup of a contact from what a person types (a name or a key
// prefix in any case). Plain data; any thread.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "client.h"

namespace tarnwick::client {

class NameBook {
 public:
  NameBook() = default;
  explicit NameBook(const std::deque<Contact>& contacts);
  void add(const PubKey& key, const std::string& name);
  // The name of the one known key that starts with `prefix`; empty when
  // none or several do.
  std::string nameOf(const uint8_t* prefix, size_t len) const;

 private:
  std::vector<std::pair<PubKey, std::string>> _entries;
};

// Finds the contact `who` names. In order: an exact name, a name that
// differs only in case, a hex key prefix (any case), a name prefix (any
// case). The first rule that matches decides; more than one match there is
// an ambiguity, reported in `err` with every candidate ("name (key prefix)").
bool resolveContact(const std::deque<Contact>& contacts, const std::string& who, Contact* out, std::string* err);

// Parses hex text (any case, even length) into bytes.
bool parseHex(const std::string& text, std::vector<uint8_t>* out);

}  // namespace tarnwick::client

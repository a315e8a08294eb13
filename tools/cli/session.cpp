/*
 * Sends commands to the node over one connection, opened when first needed, and turns every
 * failure on the way into a Failure with an exit code. Commands pass through ask, which reports a
 * lost or silent node, and askOk adds the check for an error answer. Contacts are listed once and
 * kept with the name book built from them; resolving a contact or decoding a frame triggers that
 * listing if it has not happened yet. The functions at the end check command-line values and
 * format help text.
 */
#include "session.h"

#include <iostream>

namespace tarnwick::cli {

client::Client& Session::client() {
  if (!_client) {
    std::string err;
    // The text in err also selects the exit code, so rewording the "not a HOST:PORT" message in
    // Link::open would turn exit code 2 into 1.
    auto link = client::Link::open(_opt.target, _opt.timeout_ms, &err);
    // A target that is not an address at all is a command-line error.
    if (!link) throw Failure{err.rfind("not a HOST:PORT", 0) == 0 ? kExitUsage : kExitFailed, err};
    _client = std::make_unique<client::Client>(std::move(link));
  }
  return *_client;
}

Frame Session::ask(const Frame& cmd) {
  Frame f;
  if (!client().command(cmd, &f, _opt.timeout_ms)) {
    if (client().link().closed()) throw Failure{kExitFailed, "the node at " + _opt.target + " closed the connection"};
    throw Failure{kExitFailed, "no answer from " + _opt.target + " within " + std::to_string(_opt.timeout_ms) + " ms"};
  }
  return f;
}

Frame Session::askOk(const Frame& cmd, const char* what) {
  Frame f = ask(cmd);
  if (f[0] == client::RSP_ERROR) {
    // An error frame without a second byte is reported as code 0.
    uint8_t e = f.size() > 1 ? f[1] : 0;
    throw Failure{kExitFailed, std::string(what) + ": the node refused: " + client::errorName(e) + " (" +
                                   client::errorId(e) + ")"};
  }
  return f;
}

// Uses ask, so an error answer is ignored and only a missing answer throws.
void Session::declareApp() { ask(client::queryDeviceCmd(client::kAppTargetVersion)); }

const std::deque<Contact>& Session::contacts() {
  if (!_contacts) {
    auto all = std::make_unique<std::deque<Contact>>();
    if (!client().listContacts(all.get(), _opt.timeout_ms))
      throw Failure{kExitFailed, "listing the contacts failed (no answer within " + std::to_string(_opt.timeout_ms) +
                                     " ms, or a listing is already running)"};
    _names = client::NameBook(*all);
    // Stored last, so a failed listing leaves nothing cached and the next call tries again.
    _contacts = std::move(all);
  }
  return *_contacts;
}

const client::NameBook& Session::names() {
  // The name book is filled by contacts(), so that has to run first.
  if (!_contacts) contacts();
  return _names;
}

Contact Session::contact(const std::string& who) {
  Contact c;
  std::string err;
  if (!client::resolveContact(contacts(), who, &c, &err))
    throw Failure{err.find("ambiguous") != std::string::npos ? kExitUsage : kExitFailed, err};
  return c;
}

void Session::learnName(const std::string& key_hex) {
  client::Bytes b;
  // Text that is not a 32-byte key is ignored silently.
  if (!client::parseHex(key_hex, &b) || b.size() != 32) return;
  client::PubKey k;
  std::copy(b.begin(), b.end(), k.begin());
  Frame f = ask(client::readContactCmd(k));
  Contact c;
  // A key the node does not know gives an answer that fails to decode, and the name book stays as
  // it was.
  if (client::decodeContact(f, &c)) _names.add(c.pub_key, c.name);
}

void Session::print(const Json& j) {
  if (_opt.json)
    std::cout << j.dump() << "\n";
  else
    std::cout << client::renderFrame(j) << "\n";
  std::cout.flush();
}

void Session::printList(const char* key, const Json& items) {
  // For an empty array JSON mode still prints a document, while text mode prints nothing.
  if (_opt.json) {
    std::cout << Json{{key, items}}.dump() << "\n";
    return;
  }
  for (const auto& i : items) std::cout << client::renderFrame(i) << "\n";
}

void Session::printLine(const Json& j) { print(j); }

client::Bytes hexArg(const std::string& text, const char* what) {
  client::Bytes b;
  if (!client::parseHex(text, &b)) throw Failure{kExitUsage, std::string(what) + ": not hex: " + text};
  return b;
}

client::PubKey keyArg(const std::string& text) {
  client::Bytes b = hexArg(text, "key");
  if (b.size() != 32) throw Failure{kExitUsage, "key: must be 32 bytes (64 hex digits)"};
  client::PubKey k;
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

CLI::Validator positive() {
  return CLI::Validator(
      [](std::string& v) -> std::string {
        size_t used = 0;
        long long n = 0;
        try {
          n = std::stoll(v, &used);
        } catch (...) {
          used = 0;
        }
        // stoll stops at the first character it cannot use, so "12x" gives used 2 against a size
        // of 3 and fails. Empty text has used equal to its size, but n stays 0 and fails the
        // second test.
        return used == v.size() && n > 0 && n <= 86400000 ? "" : "must be a whole number from 1 to 86400000, not " + v;
      },
      "POSITIVE");
}

std::string examples(std::initializer_list<const char*> lines) {
  std::string s = "\nExamples:\n";
  for (const char* l : lines) s += std::string("  ") + l + "\n";
  return s;
}

}  // namespace tarnwick::cli

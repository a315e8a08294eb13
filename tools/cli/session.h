// What every tarnwick-cli subcommand shares: the options common to all, the
// connection to the node, asking it one command, finding contacts by what a
// person typed, and printing results as text or JSON. Single-threaded.
#pragma once

#include <CLI/CLI.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "client.h"
#include "commands.h"
#include "frames.h"
#include "names.h"

namespace tarnwick::cli {

using client::Contact;
using client::Frame;
using client::Json;

// Exit codes: the node refused or did not answer; the command line was wrong.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Thrown by a subcommand to end with `exit_code` and one line on stderr.
struct Failure {
  int exit_code;
  std::string message;
};

struct Options {
  std::string target = "127.0.0.1:5001";  // the first node of brackle-sim's default ports
  int timeout_ms = 5000;
  bool json = false;
};

class Session {
 public:
  explicit Session(const Options& o) : _opt(o) {}
  const Options& options() const { return _opt; }
  bool json() const { return _opt.json; }

  // Connects on first use; throws Failure when that fails.
  client::Client& client();
  // Sends `cmd` and returns the answer; throws Failure on timeout.
  Frame ask(const Frame& cmd);
  // Like ask, and throws Failure naming the node's error when the answer is RSP_ERROR.
  Frame askOk(const Frame& cmd, const char* what);
  // Declares the app version that gives stored messages with signal quality.
  void declareApp();

  const std::deque<Contact>& contacts();
  const client::NameBook& names();
  // Finds a contact by name or key prefix; throws Failure (2 when ambiguous, 1 when missing).
  Contact contact(const std::string& who);

  // Reads the contact with this key (hex) from the node into the name book, if it is one.
  void learnName(const std::string& key_hex);

  Json decode(const Frame& f) { return client::decodeFrame(f, &names()); }
  // Prints a decoded frame (or any result object): JSON or its text line.
  void print(const Json& j);
  // Prints a list as one JSON document ({"<key>": [...]}) or one text line per item.
  void printList(const char* key, const Json& items);
  // For streams: one JSON object per line, flushed at once.
  void printLine(const Json& j);
  // Prints the answer to a command that answers RSP_OK: "ok" (or {"type":"ok"}).
  void printOk() { print(Json{{"type", "ok"}}); }

 private:
  Options _opt;
  std::unique_ptr<client::Client> _client;
  std::unique_ptr<std::deque<Contact>> _contacts;
  client::NameBook _names;
};

// A subcommand's action, run after the command line parsed.
using Action = std::function<void(Session&)>;

// Each group adds its subcommands; a chosen one stores its action in `run`.
void addInfoCommands(CLI::App& app, Action& run);
void addContactCommands(CLI::App& app, Action& run);
void addMessageCommands(CLI::App& app, Action& run);
void addChannelCommands(CLI::App& app, Action& run);
void addSettingCommands(CLI::App& app, Action& run);
void addRemoteCommands(CLI::App& app, Action& run);
void addMaintenanceCommands(CLI::App& app, Action& run);

// Parses hex given on the command line; throws a usage Failure naming `what`.
client::Bytes hexArg(const std::string& text, const char* what);
// A whole public key (64 hex digits) given on the command line.
client::PubKey keyArg(const std::string& text);
// A check for options that must be a whole number above zero.
CLI::Validator positive();
// Footer of a --help text: examples, one per line.
std::string examples(std::initializer_list<const char*> lines);

}  // namespace tarnwick::cli

// The pieces of a scenario mesh: a temporary directory, the ether hub
// process with its topology, and node processes (tarnwick) each with its own
// root, preferences and companion port, driven through the companion client
// library. Every object ends its process and removes its files when it goes
// away, also when a test fails half-way. Main test thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "client.h"

namespace scenario {

// Patience for one expected event (a reply, a push, a process line). Large
// because a loaded two-core machine, or a sanitizer build, may be slow; the
// tests never wait this long when things work.
constexpr int kEventMs = 15000;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return _path; }
  std::string file(const std::string& name) const { return _path + "/" + name; }

 private:
  std::string _path;
};

bool writeFile(const std::string& path, const std::string& text);
bool readFile(const std::string& path, std::vector<uint8_t>* out);

// A TCP port on 127.0.0.1 that was free a moment ago. Another process may
// take it before the node binds it; Node::start detects that and retries.
uint16_t freeTcpPort();

class EtherHub {
 public:
  // Writes `topology_json` into `dir` and starts the hub on 127.0.0.1 port 0
  // with `seed`; waits for its "listening on" line. An empty topology gives
  // the open ether.
  bool start(const std::string& hub_bin, const std::string& dir, const std::string& topology_json, uint64_t seed,
             std::string* err);
  // Stops the hub and starts a new one on the same address and topology.
  bool restart(std::string* err);
  // Options added to the hub's command line from the next start on (e.g.
  // "--clock", "virtual").
  void setExtraArgs(std::vector<std::string> args) { _extra_args = std::move(args); }
  const std::string& address() const { return _address; }
  ChildProcess& process() { return _proc; }
  // The hub's event log so far: one JSON line per transmission and outcome.
  std::string events() const;
  // The log once `ready` holds for it: the hub writes its records a little
  // later (up to about 100 ms) than it makes them. Waits at most kEventMs;
  // then the log as it is.
  std::string eventsWhen(const std::function<bool(const std::string&)>& ready) const;

 private:
  bool launch(const std::string& listen, std::string* err);

  ChildProcess _proc;
  std::string _bin, _dir, _topology;
  std::vector<std::string> _extra_args;
  uint64_t _seed = 0;
  std::string _address;
  std::string _events;
};

class Node {
 public:
  Node(std::string name, uint32_t station_id, std::string root, std::string log_path)
      : _name(std::move(name)), _id(station_id), _root(std::move(root)), _log(std::move(log_path)) {}

  // Seeds the node's settings: its root's /prefs.json, before the first start.
  bool writePrefs(const std::string& text) const;
  // Starts the program on its root with a companion listener on a free port,
  // joined to `ether`, and connects a client. The connection is checked to
  // reach this node (its key is the one in its identity file). False with
  // `err` (and the node's log) when that fails.
  bool start(const std::string& node_bin, const std::string& ether, std::string* err);
  // start() in two halves, for meshes whose nodes must all be running before
  // any answers (on virtual time): launch() starts the program, connect()
  // connects the client and checks it reached this node. kRetry: the port
  // was taken; launch again.
  bool launch(const std::string& node_bin, const std::string& ether, std::string* err);
  enum class Connected { kYes, kRetry, kFailed };
  Connected connect(std::string* err);
  // Environment entries added from the next start on ("NAME=value").
  void setExtraEnv(std::vector<std::string> env) { _extra_env = std::move(env); }
  // Ends the program (SIGTERM, then SIGKILL) and drops the client.
  int stop();

  tarnwick::client::Client& client() { return *_client; }
  // Replaces the client with a fresh connection to the same node.
  bool reconnect(std::string* err);
  void disconnect() { _client.reset(); }
  ChildProcess& process() { return _proc; }

  const std::string& name() const { return _name; }
  uint32_t id() const { return _id; }
  const std::string& root() const { return _root; }
  std::string companionAddress() const { return "127.0.0.1:" + std::to_string(_port); }
  // The public key stored in the node's identity file (all zero when unreadable).
  tarnwick::client::PubKey identityKey() const;
  // The key the node announced in RSP_NODE_INFO at start.
  const tarnwick::client::PubKey& key() const { return _key; }

 private:
  std::string _name;
  uint32_t _id;
  std::string _root;
  std::string _log;
  uint16_t _port = 0;
  std::vector<std::string> _extra_env;
  ChildProcess _proc;
  std::unique_ptr<tarnwick::client::Client> _client;
  tarnwick::client::PubKey _key{};
};

// The prefs text of a node: name, position and fast radio settings
// (869.525 MHz, 500 kHz, SF7, CR 4/5, 22 dBm), repeating on or off.
std::string fastPrefs(const std::string& name, bool repeat, double lat = 0, double lon = 0);

// Waits for a push of `code` whose 32 bytes after the code are `key`
// (PUSH_ADVERT_HEARD, PUSH_PATH_LEARNED); other pushes stay kept.
bool waitKeyPush(tarnwick::client::Client& c, uint8_t code, const tarnwick::client::PubKey& key, int timeout_ms);

// Has `from` flood its advert until every one of `hearers` got
// PUSH_ADVERT_HEARD for it, sending it again each round the pushes are
// missing, for at most `timeout_ms`. A single advert can miss a receiver on a
// loaded machine (its radio not back in receive yet, a slow turn of its loop);
// what is checked is that the advert crosses, not the first try. False with
// `err` naming the node that never heard it.
bool advertiseUntilHeard(Node& from, const std::vector<Node*>& hearers, int timeout_ms, std::string* err);
// The same with bare clients (a launcher's mesh); `err` names a hearer by its
// index in `hearers`.
bool advertiseUntilHeard(tarnwick::client::Client& from, const tarnwick::client::PubKey& from_key,
                         const std::vector<tarnwick::client::Client*>& hearers, int timeout_ms, std::string* err);

}  // namespace scenario

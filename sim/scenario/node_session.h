// The scenario runner's companion connection to one node, through the client
// library only: connects and introduces itself, sends commands and decodes
// the answers, and turns what the node pushes (texts fetched from its queue,
// deliveries, found paths, telemetry, returned traces) into timestamped
// observations. One thread (the runner's).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client.h"
#include "frames.h"

namespace brackle {

// Something a node told its app, at run time `t` (seconds).
struct Observation {
  double t = 0;
  std::string node;             // the node that told it
  tarnwick::client::Json frame;  // decodeFrame of what it sent
};

class NodeSession {
 public:
  // On virtual time an answer may need time to move (a command that works
  // the chip waits for its BUSY line): `let_time_pass` then moves it a step
  // while no answer came. Without it the session waits on the wall clock.
  using TimePasser = std::function<bool()>;
  explicit NodeSession(std::string name, TimePasser let_time_pass = nullptr)
      : _name(std::move(name)), _let_time_pass(std::move(let_time_pass)) {}

  // Connects to `port` (the node's port now: a start may have moved it),
  // sends the hello and the app version, learns the node's key.
  bool connect(uint16_t port, int timeout_ms, std::string* err);
  void disconnect() { _client.reset(); }
  bool connected() const { return _client != nullptr; }
  int fd() const { return _client ? _client->link().readFd() : -1; }
  const std::string& name() const { return _name; }
  const tarnwick::client::PubKey& key() const { return _key; }
  const tarnwick::client::Json& nodeInfo() const { return _info; }

  // Sends `cmd`; the decoded answer, or false with `err` for an error answer,
  // a timeout or a closed link.
  bool ask(const tarnwick::client::Frame& cmd, tarnwick::client::Json* answer, std::string* err);
  bool contacts(std::deque<tarnwick::client::Contact>* out, std::string* err);
  // Handles every frame that has arrived; appends what the run records.
  void pump(double now, std::vector<Observation>* out);

 private:
  void handle(const tarnwick::client::Frame& f, double now, std::vector<Observation>* out);
  // On virtual time: the next frame that is not a push (pushes are kept).
  bool nextAnswer(tarnwick::client::Frame* f, std::string* err);

  std::string _name;
  TimePasser _let_time_pass;
  std::unique_ptr<tarnwick::client::Client> _client;
  tarnwick::client::PubKey _key{};
  tarnwick::client::Json _info;
};

}  // namespace brackle

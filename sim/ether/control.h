// brackle-ether's control socket: a Unix stream socket (mode 0600) where a
// person or a program changes links and positions while the hub runs and
// reads its counters. One text command per line, one JSON reply line per
// command; docs/ether-control.md is the user-facing description. Runs on the
// hub's thread: the hub polls fds() and calls service() with what was ready.
#pragma once

#include <poll.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "medium.h"
#include "topology.h"

namespace brackle {

// What a command may touch; the hub fills it in for each call.
struct ControlContext {
  LinkTable* links;
  const Medium* medium;
  int64_t elapsed_us;                         // since the hub started
  std::function<nlohmann::json()> dropped;    // the hub's datagram counters
  std::function<nlohmann::json()> clock;      // virtual time: now and participants; empty in real time
};

// Parses and runs one command line; returns its JSON reply (without newline).
std::string runControlCommand(const std::string& line, const ControlContext& ctx);
// The counters reply on its own (also what `counters` returns).
nlohmann::json countersJson(const ControlContext& ctx);

class ControlServer {
 public:
  ControlServer() = default;
  ~ControlServer();  // closes every socket and removes the path
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Listens on `path`. A stale socket file is replaced; a live one (another
  // hub answers on it) is an error, as is any other kind of file there.
  bool open(const std::string& path, std::string* err);
  bool isOpen() const { return _listen_fd >= 0; }
  // Appends the listener and every client to `fds`.
  void fds(std::vector<pollfd>* out) const;
  // Accepts, reads and answers what `ready` (the entries fds() appended,
  // after poll) says is ready; `run` gives the reply to each complete line.
  void service(const pollfd* ready, size_t n, const std::function<std::string(const std::string&)>& run);

 private:
  struct Client {
    int fd;
    std::string in;
    std::string out;  // reply bytes the socket did not take yet
  };
  void drop(size_t i);
  bool flush(Client& c);  // false: the client is gone or reads nothing

  int _listen_fd = -1;
  std::string _path;
  std::vector<Client> _clients;
};

}  // namespace brackle

// The launcher's side of brackle-ether's control socket (docs/ether-control.md):
// sends one command line and returns the hub's JSON reply. Connects on first
// use and again after a failure. Thread-safe: one command at a time.
#pragma once

#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace brackle {

class HubClient {
 public:
  explicit HubClient(std::string socket_path) : _path(std::move(socket_path)) {}
  ~HubClient();
  HubClient(const HubClient&) = delete;
  HubClient& operator=(const HubClient&) = delete;

  // The reply, or false with `err` when the hub cannot be reached or
  // answered {"ok": false} (then `err` is its error).
  bool command(const std::string& line, nlohmann::json* reply, std::string* err, int timeout_ms = 5000);

 private:
  bool connectLocked(std::string* err);

  std::mutex _mu;  // guards _fd and _in
  std::string _path;
  int _fd = -1;
  std::string _in;
};

}  // namespace brackle

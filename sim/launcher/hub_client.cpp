/*
 * Sends a command line to the hub over a Unix stream socket and waits for one line of JSON in
 * return. command() holds the mutex for the whole exchange and calls connectLocked(), which opens
 * a socket only when none is open. A failed send, a timeout or a lost connection closes the socket
 * and sets _fd to -1, so the next attempt or call starts on a new one with an empty _in.
 */
#include "hub_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "process.h"

namespace brackle {

HubClient::~HubClient() {
  if (_fd >= 0) ::close(_fd);
}

bool HubClient::connectLocked(std::string* err) {
  if (_fd >= 0) return true;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The path must leave room for a final zero byte, which the zeroed struct supplies, as memcpy
  // copies none.
  if (_path.size() >= sizeof a.sun_path) return *err = "hub control path too long: " + _path, false;
  std::memcpy(a.sun_path, _path.c_str(), _path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    *err = "cannot reach the hub's control socket " + _path + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  _fd = fd;
  _in.clear();
  return true;
}

bool HubClient::command(const std::string& line, nlohmann::json* reply, std::string* err, int timeout_ms) {
  std::lock_guard<std::mutex> lock(_mu);
  // One retry with a fresh connection: the hub may have dropped an idle one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!connectLocked(err)) return false;
    std::string out = line + "\n";
    if (send(_fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
      ::close(_fd);
      _fd = -1;
      continue;
    }
    // The deadline covers the whole reply, however many pieces it comes in; a second attempt gets
    // the full timeout again.
    long long deadline = monotonicMs() + timeout_ms;
    bool lost = false;
    while (_in.find('\n') == std::string::npos) {
      long long left = deadline - monotonicMs();
      pollfd p{_fd, POLLIN, 0};
      // A timeout is not retried, and the socket is closed so that a late reply cannot be taken
      // for the next command's.
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
        *err = "the hub did not answer \"" + line + "\"";
        ::close(_fd);
        _fd = -1;
        return false;
      }
      char buf[4096];
      ssize_t n = recv(_fd, buf, sizeof buf, 0);
      if (n <= 0) {
        lost = true;
        break;
      }
      _in.append(buf, static_cast<size_t>(n));
    }
    if (lost) {
      ::close(_fd);
      _fd = -1;
      *err = "the hub closed its control socket";
      continue;
    }
    size_t nl = _in.find('\n');
    std::string text = _in.substr(0, nl);
    _in.erase(0, nl + 1);
    *reply = nlohmann::json::parse(text, nullptr, false);
    // value() throws on anything but an object, so that is ruled out first.
    if (reply->is_discarded() || !reply->is_object()) return *err = "the hub's reply is not JSON: " + text, false;
    if (!reply->value("ok", false)) return *err = reply->value("error", std::string("refused")), false;
    return true;
  }
  return false;
}

}  // namespace brackle

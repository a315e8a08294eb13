#include "shared_companion.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "process.h"

namespace brackle {

namespace {

constexpr size_t kMaxFrame = 176;
constexpr uint8_t kToNode = '<', kFromNode = '>';
constexpr uint8_t kFirstPush = 0x80;
constexpr uint8_t kListContacts = 4, kContactsBegin = 2, kContactRecord = 3;
constexpr int kAnswerTimeoutMs = 10000;
constexpr size_t kMaxClientBacklog = 1 << 20;  // a client that reads nothing is dropped

// Takes complete frames with start byte `start` off `buf`; bytes outside
// frames (and impossible lengths) are skipped.
void takeFrames(std::vector<uint8_t>* buf, uint8_t start, const std::function<void(const CompanionFrame&)>& each) {
  size_t i = 0;
  while (i < buf->size()) {
    if ((*buf)[i] != start) {
      i++;
      continue;
    }
    if (buf->size() - i < 3) break;
    size_t len = (*buf)[i + 1] | ((*buf)[i + 2] << 8);
    if (len == 0 || len > kMaxFrame) {
      i++;
      continue;
    }
    if (buf->size() - i < 3 + len) break;
    each(CompanionFrame(buf->begin() + i + 3, buf->begin() + i + 3 + len));
    i += 3 + len;
  }
  buf->erase(buf->begin(), buf->begin() + i);
}

std::vector<uint8_t> framed(uint8_t start, const CompanionFrame& f) {
  std::vector<uint8_t> out(3 + f.size());
  out[0] = start;
  out[1] = static_cast<uint8_t>(f.size());
  out[2] = static_cast<uint8_t>(f.size() >> 8);
  std::copy(f.begin(), f.end(), out.begin() + 3);
  return out;
}

bool writeAll(int fd, const std::vector<uint8_t>& b) {
  size_t off = 0;
  while (off < b.size()) {
    ssize_t n = ::write(fd, b.data() + off, b.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

struct SharedCompanion::Waiter {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<CompanionFrame> frames;
  bool done = false, failed = false;
  std::string err;
};

SharedCompanion::~SharedCompanion() { stop(); }

bool SharedCompanion::start(uint16_t port, std::string* err) {
  _listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  setsockopt(_listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(_listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(_listen_fd, 16) != 0) {
    *err = "shared companion port " + std::to_string(port) + ": " + std::strerror(errno);
    ::close(_listen_fd);
    _listen_fd = -1;
    return false;
  }
  socklen_t len = sizeof a;
  getsockname(_listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
  _port = ntohs(a.sin_port);
  _wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  _thread = std::thread([this] { loop(); });
  return true;
}

void SharedCompanion::stop() {
  {
    std::lock_guard<std::mutex> g(_mu);
    if (_stopping || !_thread.joinable()) return;
    _stopping = true;
  }
  wake();
  _thread.join();
  for (auto& [fd, c] : _clients) ::close(fd);
  _clients.clear();
  dropNode();
  ::close(_listen_fd);
  ::close(_wake_fd);
  std::lock_guard<std::mutex> g(_mu);
  for (Pending& p : _queue)
    if (p.waiter) {
      std::lock_guard<std::mutex> w(p.waiter->mu);
      p.waiter->failed = p.waiter->done = true;
      p.waiter->err = "the launcher is stopping";
      p.waiter->cv.notify_all();
    }
  _queue.clear();
}

void SharedCompanion::wake() {
  uint64_t one = 1;
  if (::write(_wake_fd, &one, sizeof one) < 0) {
  }
}

bool SharedCompanion::command(const CompanionFrame& cmd, std::vector<CompanionFrame>* answer, std::string* err,
                              int timeout_ms) {
  if (cmd.empty() || cmd.size() > kMaxFrame) {
    *err = "a command frame is 1.." + std::to_string(kMaxFrame) + " bytes";
    return false;
  }
  auto w = std::make_shared<Waiter>();
  {
    std::lock_guard<std::mutex> g(_mu);
    if (_stopping) {
      *err = "the launcher is stopping";
      return false;
    }
    _queue.push_back({-1, w, cmd});
    _want_node = true;
  }
  wake();
  std::unique_lock<std::mutex> l(w->mu);
  if (!w->cv.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return w->done; })) {
    *err = "the node did not answer";
    return false;
  }
  if (w->failed) {
    *err = w->err;
    return false;
  }
  *answer = std::move(w->frames);
  return true;
}

int SharedCompanion::subscribe(PushSink sink) {
  std::lock_guard<std::mutex> g(_mu);
  _sinks[_next_sink] = std::move(sink);
  return _next_sink++;
}

void SharedCompanion::unsubscribe(int id) {
  std::lock_guard<std::mutex> g(_mu);
  _sinks.erase(id);
}

void SharedCompanion::attach() {
  {
    std::lock_guard<std::mutex> g(_mu);
    _want_node = true;
  }
  wake();
}

bool SharedCompanion::connectNode() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(_node_port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return false;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  _node_fd = fd;
  _node_in.clear();
  return true;
}

void SharedCompanion::dropNode() {
  if (_node_fd >= 0) ::close(_node_fd);
  _node_fd = -1;
  if (_in_flight) {
    // The node went away mid-command (stopped or restarted): the sender
    // hears nothing more for it, as on a direct link that closed.
    deliver({}, true);
  }
}

// A command's answer is one frame, except for a listing, which runs from
// RSP_CONTACTS_BEGIN through its records to RSP_CONTACTS_END (or an error).
void SharedCompanion::fromNode(const CompanionFrame& f) {
  if (f[0] >= kFirstPush) {
    std::lock_guard<std::mutex> g(_mu);
    for (auto& [id, sink] : _sinks) sink(f);
    for (auto& [fd, c] : _clients) queueTo(c, f);
    return;
  }
  if (!_in_flight) return;  // an answer nobody waits for any more
  bool listing = _current.cmd[0] == kListContacts;
  bool last = !listing || (f[0] != kContactsBegin && f[0] != kContactRecord);
  deliver(f, last);
}

void SharedCompanion::deliver(const CompanionFrame& f, bool last) {
  if (_current.waiter) {
    std::lock_guard<std::mutex> w(_current.waiter->mu);
    if (f.empty()) {
      _current.waiter->failed = true;
      _current.waiter->err = "the node closed its companion link";
    } else {
      _current.waiter->frames.push_back(f);
    }
    if (last) {
      _current.waiter->done = true;
      _current.waiter->cv.notify_all();
    }
  } else if (!f.empty()) {
    auto it = _clients.find(_current.client_fd);
    if (it != _clients.end()) queueTo(it->second, f);
  }
  if (last) {
    _in_flight = false;
    _current = Pending{};
  }
}

void SharedCompanion::queueTo(Client& c, const CompanionFrame& f) {
  std::vector<uint8_t> b = framed(kFromNode, f);
  if (c.out.size() + b.size() > kMaxClientBacklog) return;
  c.out.insert(c.out.end(), b.begin(), b.end());
}

void SharedCompanion::sendNext() {
  if (_in_flight || _node_fd < 0) return;
  {
    std::lock_guard<std::mutex> g(_mu);
    if (_queue.empty()) return;
    _current = std::move(_queue.front());
    _queue.pop_front();
  }
  _in_flight = true;
  _sent_ms = monotonicMs();
  if (!writeAll(_node_fd, framed(kToNode, _current.cmd))) dropNode();
}

void SharedCompanion::loop() {
  for (;;) {
    bool want;
    {
      std::lock_guard<std::mutex> g(_mu);
      if (_stopping) return;
      want = _want_node || !_clients.empty() || !_queue.empty();
    }
    long long now = monotonicMs();
    if (want && _node_fd < 0 && now >= _next_connect_ms && !connectNode()) _next_connect_ms = now + 500;
    if (_in_flight && now - _sent_ms > kAnswerTimeoutMs) {
      // No answer at all: give up on this one, so the queue moves on.
      deliver({}, true);
    }
    sendNext();

    std::vector<pollfd> p = {{_wake_fd, POLLIN, 0}, {_listen_fd, POLLIN, 0}, {_node_fd, POLLIN, 0}};
    for (auto& [fd, c] : _clients) p.push_back({fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
    // Idle (nothing sent, nothing to connect): sleep until woken.
    int timeout = _in_flight || (want && _node_fd < 0) ? 200 : -1;
    int n = ::poll(p.data(), p.size(), timeout);
    if (n <= 0) continue;
    if (p[0].revents & POLLIN) {
      uint64_t v;
      while (::read(_wake_fd, &v, sizeof v) > 0) {
      }
    }
    if (p[1].revents & POLLIN) {
      for (int fd; (fd = ::accept4(_listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
        std::lock_guard<std::mutex> g(_mu);
        _clients[fd].fd = fd;
      }
    }
    if (_node_fd >= 0 && (p[2].revents & (POLLIN | POLLHUP | POLLERR))) {
      uint8_t buf[4096];
      ssize_t got = ::read(_node_fd, buf, sizeof buf);
      if (got <= 0 && !(got < 0 && errno == EINTR)) {
        dropNode();
        _next_connect_ms = monotonicMs() + 200;
      } else if (got > 0) {
        _node_in.insert(_node_in.end(), buf, buf + got);
        takeFrames(&_node_in, kFromNode, [&](const CompanionFrame& f) { fromNode(f); });
        if (_node_in.size() > 4 * kMaxFrame) _node_in.clear();
      }
    }
    std::vector<int> gone;
    for (size_t i = 3; i < p.size(); i++) {
      auto it = _clients.find(p[i].fd);
      if (it == _clients.end()) continue;
      Client& c = it->second;
      if (p[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        uint8_t buf[1024];
        ssize_t got = ::read(c.fd, buf, sizeof buf);
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
          gone.push_back(c.fd);
          continue;
        }
        if (got > 0) c.in.insert(c.in.end(), buf, buf + got);
        takeFrames(&c.in, kToNode, [&](const CompanionFrame& f) {
          std::lock_guard<std::mutex> g(_mu);
          _queue.push_back({c.fd, nullptr, f});
        });
        if (c.in.size() > 4 * kMaxFrame) c.in.clear();
      }
      if ((p[i].revents & POLLOUT) && !c.out.empty()) {
        ssize_t put = ::write(c.fd, c.out.data(), c.out.size());
        if (put > 0) c.out.erase(c.out.begin(), c.out.begin() + put);
        else if (put < 0 && errno != EAGAIN && errno != EINTR) gone.push_back(c.fd);
      }
    }
    for (int fd : gone) {
      std::lock_guard<std::mutex> g(_mu);
      ::close(fd);
      _clients.erase(fd);
      if (_in_flight && _current.client_fd == fd) _current.client_fd = -2;  // its answer goes nowhere
      // Its queued commands are dropped; one already sent is answered into nothing.
      for (auto it = _queue.begin(); it != _queue.end();) it = it->client_fd == fd ? _queue.erase(it) : it + 1;
    }
  }
}

}  // namespace brackle

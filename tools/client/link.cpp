#include "link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "protocol.h"

namespace tarnwick::client {

namespace {

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool parseAddr(const std::string& addr_port, sockaddr_in* sa) {
  size_t colon = addr_port.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = addr_port.substr(0, colon);
  std::string port = addr_port.substr(colon + 1);
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5) return false;
  unsigned long p = std::stoul(port);
  if (p == 0 || p > 65535) return false;
  std::memset(sa, 0, sizeof(*sa));
  sa->sin_family = AF_INET;
  sa->sin_port = htons(static_cast<uint16_t>(p));
  return inet_pton(AF_INET, host.c_str(), &sa->sin_addr) == 1;
}

bool writeAll(int fd, const uint8_t* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::unique_ptr<Link> Link::connectTcp(const std::string& addr_port, int timeout_ms, std::string* err) {
  sockaddr_in sa;
  if (!parseAddr(addr_port, &sa)) {
    if (err) *err = "not an IPv4 addr:port: " + addr_port;
    return nullptr;
  }
  int64_t deadline = nowMs() + timeout_ms;
  for (;;) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      if (err) *err = std::string("socket: ") + std::strerror(errno);
      return nullptr;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      return std::unique_ptr<Link>(new Link(fd, fd, -1));
    }
    int e = errno;
    ::close(fd);
    if (nowMs() >= deadline) {
      if (err) *err = "cannot connect to " + addr_port + ": " + std::strerror(e);
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::unique_ptr<Link> Link::spawnStdio(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                       std::string* err) {
  if (argv.empty()) {
    if (err) *err = "no program to start";
    return nullptr;
  }
  int to_child[2] = {-1, -1}, from_child[2] = {-1, -1};
  auto fail = [&](const char* what) -> std::unique_ptr<Link> {
    if (err) *err = std::string(what) + ": " + std::strerror(errno);
    for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]})
      if (fd >= 0) ::close(fd);
    return nullptr;
  };
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return fail("pipe");
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return fail("fork");
  if (pid == 0) {
    // A node on stdio never ends by itself; it must not outlive its app.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) _exit(127);
    ::dup2(to_child[0], 0);
    ::dup2(from_child[1], 1);
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    _exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  return std::unique_ptr<Link>(new Link(from_child[0], to_child[1], pid));
}

Link::~Link() {
  if (_wfd != _rfd) ::close(_wfd);
  ::close(_rfd);
  if (_child > 0) {
    ::kill(_child, SIGTERM);
    // A child that ignores SIGTERM for 2 s is killed.
    for (int i = 0; i < 200 && ::waitpid(_child, nullptr, WNOHANG) == 0; i++) ::usleep(10000);
    if (::waitpid(_child, nullptr, WNOHANG) == 0) {
      ::kill(_child, SIGKILL);
      ::waitpid(_child, nullptr, 0);
    }
  }
}

bool Link::send(const Frame& frame) {
  if (frame.empty() || frame.size() > kMaxFrame) return false;
  uint8_t hdr[3] = {kToNode, static_cast<uint8_t>(frame.size()), static_cast<uint8_t>(frame.size() >> 8)};
  return writeAll(_wfd, hdr, 3) && writeAll(_wfd, frame.data(), frame.size());
}

bool Link::sendRaw(const uint8_t* data, size_t len) { return writeAll(_wfd, data, len); }

// Finds one whole frame in `_in`. Bytes before a start byte are stray text.
bool Link::takeFrame(Frame* out) {
  size_t len = 0;
  for (;;) {
    while (!_in.empty() && _in.front() != kFromNode) {
      _stray.push_back(static_cast<char>(_in.front()));
      _in.pop_front();
    }
    if (_in.size() < 3) return false;
    len = _in[1] | (_in[2] << 8);
    if (len != 0 && len <= kMaxFrame) break;
    // Not a frame header after all: the start byte was stray text.
    _stray.push_back(static_cast<char>(_in.front()));
    _in.pop_front();
  }
  if (_in.size() < 3 + len) return false;
  out->assign(_in.begin() + 3, _in.begin() + 3 + static_cast<long>(len));
  _in.erase(_in.begin(), _in.begin() + 3 + static_cast<long>(len));
  return true;
}

bool Link::receive(Frame* out, int timeout_ms) {
  int64_t deadline = nowMs() + timeout_ms;
  for (;;) {
    if (takeFrame(out)) return true;
    if (_closed) return false;
    int64_t left = deadline - nowMs();
    if (left <= 0) return false;
    pollfd p{_rfd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    uint8_t buf[512];
    ssize_t n = ::read(_rfd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      _closed = true;
      continue;
    }
    _in.insert(_in.end(), buf, buf + n);
  }
}

}  // namespace tarnwick::client

/*
 * Carries frames to and from a node over a TCP socket, a serial terminal or the pipes of a child
 * process. Each way of opening ends in a Link with a read descriptor, a write descriptor and a
 * child pid, so sending and receiving need not know which it is. On the wire a frame is a start
 * byte, a little-endian 16-bit length and the payload. receive gathers bytes in `_in`, from which
 * takeFrame cuts whole frames, moving anything that is not a frame to `_stray`. Destroying the
 * Link closes the descriptors and stops and reaps the child.
 */
#include "link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "protocol.h"

namespace tarnwick::client {

namespace {

// Uses the steady clock, so a change of the system time cannot stretch or cut a deadline.
int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Splits "host:port" or "[v6addr]:port" and checks the port.
bool splitAddr(const std::string& addr_port, std::string* host, std::string* port) {
  // Searches from the right because a bracketed IPv6 host has colons of its own.
  size_t colon = addr_port.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  *host = addr_port.substr(0, colon);
  *port = addr_port.substr(colon + 1);
  if (host->front() == '[') {
    if (host->size() < 3 || host->back() != ']') return false;
    *host = host->substr(1, host->size() - 2);
  } else if (host->find(':') != std::string::npos) {
    return false;  // a bare IPv6 address: its port is ambiguous without brackets
  }
  // Digits only and at most five of them, so std::stoul below can neither throw nor overflow; the
  // range check then turns away values such as 70000.
  if (port->empty() || port->find_first_not_of("0123456789") != std::string::npos || port->size() > 5) return false;
  unsigned long p = std::stoul(*port);
  return p >= 1 && p <= 65535;
}

// connect() bounded by `deadline`: a listener whose backlog is full lets a
// blocking connect hang for minutes.
bool connectWithin(int fd, const sockaddr* addr, socklen_t len, int64_t deadline) {
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int r = ::connect(fd, addr, len);
  if (r != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    // At least 1 ms, since poll takes a negative timeout as "wait for ever".
    int64_t left = std::max<int64_t>(1, deadline - nowMs());
    if (::poll(&p, 1, static_cast<int>(left)) == 1) {
      // A socket also polls as writable when the connection failed, so the real outcome has to be
      // fetched from SO_ERROR. It is put in errno for the caller's message.
      int e = 0;
      socklen_t el = sizeof e;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &el);
      r = e == 0 ? 0 : -1;
      errno = e;
    } else {
      errno = ETIMEDOUT;
      r = -1;
    }
  }
  ::fcntl(fd, F_SETFL, flags);
  return r == 0;
}

// One write that never raises SIGPIPE: a library must not end its host program
// because the node closed the link. A socket takes MSG_NOSIGNAL; for a pipe or a
// terminal the signal is blocked in this thread around the write and a SIGPIPE
// it raised is taken back before the old mask returns.
ssize_t writeQuiet(int fd, const uint8_t* data, size_t len) {
  ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
  if (n >= 0 || errno != ENOTSOCK) return n;
  sigset_t pipe_only, old_mask, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigpending(&pending);
  // A SIGPIPE that was already pending before the write belongs to someone else and must not be
  // consumed below.
  bool was_pending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
  n = ::write(fd, data, len);
  // The signal calls that follow may change errno, and the caller decides by it.
  int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = saved;
  return n;
}

// Repeats after partial writes and interruptions until everything is out. On false, part of the
// data may already have been sent.
bool writeAll(int fd, const uint8_t* data, size_t len) {
  while (len > 0) {
    ssize_t n = writeQuiet(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::unique_ptr<Link> Link::connectTcp(const std::string& addr_port, int timeout_ms, std::string* err) {
  std::string host, port;
  if (!splitAddr(addr_port, &host, &port)) {
    if (err) *err = "not a HOST:PORT address (IPv6 in brackets, port 1..65535): " + addr_port;
    return nullptr;
  }
  int64_t deadline = nowMs() + timeout_ms;
  // Goes through all resolved addresses, then waits 50 ms and starts again until the deadline, so
  // a node that is still starting up can be reached. A failed lookup ends it at once. The deadline
  // is tested after a pass, so even a timeout of 0 makes one attempt.
  for (;;) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int gai = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (gai != 0) {
      if (err) *err = "cannot resolve " + host + ": " + ::gai_strerror(gai);
      return nullptr;
    }
    int e = 0;
    for (addrinfo* a = found; a; a = a->ai_next) {
      int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) {
        e = errno;
        continue;
      }
      if (connectWithin(fd, a->ai_addr, a->ai_addrlen, deadline)) {
        ::freeaddrinfo(found);
        // send writes header and payload separately; without TCP_NODELAY the payload could be held
        // back until the header is acknowledged.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        return std::unique_ptr<Link>(new Link(fd, fd, -1));
      }
      e = errno;
      ::close(fd);
    }
    ::freeaddrinfo(found);
    if (nowMs() >= deadline) {
      if (err) *err = "cannot connect to " + addr_port + ": " + std::strerror(e);
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::unique_ptr<Link> Link::openDevice(const std::string& path, std::string* err) {
  // O_NOCTTY keeps the device from becoming this process's controlling terminal.
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (err) *err = "cannot open " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) {
    if (err) *err = path + " is not a serial device (terminal)";
    ::close(fd);
    return nullptr;
  }
  // Raw bytes both ways: no echo, no line editing, no CR/LF translation.
  ::cfmakeraw(&tio);
  ::cfsetispeed(&tio, B115200);
  ::cfsetospeed(&tio, B115200);
  // A read returns as soon as one byte is there; the waiting with a time limit is done by poll in
  // receive.
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
    if (err) *err = "cannot set raw mode on " + path + ": " + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<Link>(new Link(fd, fd, -1));
}

std::unique_ptr<Link> Link::open(const std::string& target, int timeout_ms, std::string* err) {
  // A slash decides: "/dev/ttyUSB0" is a device and "localhost:5000" an address. A device has to
  // be given with a slash in its path, and the timeout applies to TCP only.
  if (target.find('/') != std::string::npos) return openDevice(target, err);
  return connectTcp(target, timeout_ms, err);
}

std::unique_ptr<Link> Link::spawnStdio(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                       std::string* err) {
  if (argv.empty()) {
    if (err) *err = "no program to start";
    return nullptr;
  }
  // The -1 marks let `fail` close just the descriptors that were opened.
  int to_child[2] = {-1, -1}, from_child[2] = {-1, -1};
  auto fail = [&](const char* what) -> std::unique_ptr<Link> {
    if (err) *err = std::string(what) + ": " + std::strerror(errno);
    for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]})
      if (fd >= 0) ::close(fd);
    return nullptr;
  };
  // With O_CLOEXEC the original pipe ends vanish at exec, while the copies dup2 makes on 0 and 1
  // stay open for the program.
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return fail("pipe");
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return fail("fork");
  if (pid == 0) {
    // A node on stdio never ends by itself; it must not outlive its app.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no signal will come, so the child checks that
    // its parent is still the same one.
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
  // The parent has closed its copies of the child's ends; while it held the write end, receive
  // would never see the end of the stream.
  return std::unique_ptr<Link>(new Link(from_child[0], to_child[1], pid));
}

Link::~Link() {
  // Sockets and devices use one descriptor for both directions, which must be closed only once.
  if (_wfd != _rfd) ::close(_wfd);
  ::close(_rfd);
  if (_child > 0) {
    ::kill(_child, SIGTERM);
    // A child that ignores SIGTERM for 2 s is killed.
    for (int i = 0; i < 200 && ::waitpid(_child, nullptr, WNOHANG) == 0; i++) ::usleep(10000);
    // Zero means the child is still running. If the loop already reaped it, waitpid returns -1 and
    // no signal goes to a pid that may have been reused.
    if (::waitpid(_child, nullptr, WNOHANG) == 0) {
      ::kill(_child, SIGKILL);
      ::waitpid(_child, nullptr, 0);
    }
  }
}

bool Link::send(const Frame& frame) {
  // Refused before anything is written, so the stream stays in step. The length goes out low byte
  // first: 300 is sent as 2C 01.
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
    // Too few bytes for a header, or below for the payload: what has arrived stays in `_in` for
    // the next call.
    if (_in.size() < 3) return false;
    len = _in[1] | (_in[2] << 8);
    if (len != 0 && len <= kMaxFrame) break;
    // Not a frame header after all: the start byte was stray text.
    _stray.push_back(static_cast<char>(_in.front()));
    // Drops only the start byte, not the supposed length, because a real frame may begin in the
    // very next byte.
    _in.pop_front();
  }
  if (_in.size() < 3 + len) return false;
  out->assign(_in.begin() + 3, _in.begin() + 3 + static_cast<long>(len));
  _in.erase(_in.begin(), _in.begin() + 3 + static_cast<long>(len));
  return true;
}

// Hands out a frame already buffered before touching the descriptor, as one read may bring
// several. False means either that the time ran out or that the link is closed; a partial frame
// survives a timeout and is completed by a later call.
bool Link::receive(Frame* out, int timeout_ms) {
  int64_t deadline = nowMs() + timeout_ms;
  // The socket is looked at least once, so a timeout of 0 takes what has arrived.
  for (bool looked = false;; looked = true) {
    if (takeFrame(out)) return true;
    if (_closed) return false;
    int64_t left = deadline - nowMs();
    if (left <= 0 && looked) return false;
    if (left < 0) left = 0;
    pollfd p{_rfd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    uint8_t buf[512];
    ssize_t n = ::read(_rfd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Set on end of stream and on a read error alike. It is permanent: later calls still deliver
      // whole frames left in `_in`, then return false without polling.
      _closed = true;
      continue;
    }
    _in.insert(_in.end(), buf, buf + n);
  }
}

}  // namespace tarnwick::client

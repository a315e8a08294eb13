#include "PosixSerial.h"

#include "Logging.h"
#include "PtyLink.h"
#include "idle.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

// Configuration errors end the process at once; other threads (the radio library's)
// may be running, so no exit handlers or static destructors run.
[[noreturn]] void fatal() {
  fflush(nullptr);
  _exit(1);
}

void makeRaw(int fd) {
  if (!isatty(fd)) return;
  termios t;
  if (tcgetattr(fd, &t) != 0) return;
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  tcsetattr(fd, TCSANOW, &t);
}

bool isSet(const char* v) { return v != nullptr && v[0] != '\0'; }

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

void PosixSerial::begin(unsigned long baud, uint16_t config) {
  (void)baud;
  (void)config;
  if (_started) return;
  _started = true;
  _room_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  const char* listen_env = getenv("TARNWICK_SERIAL_LISTEN");
  const char* pty_env = getenv("TARNWICK_SERIAL_PTY");
  if (isSet(listen_env) && isSet(pty_env)) {
    arduino::log_e("serial: TARNWICK_SERIAL_PTY and TARNWICK_SERIAL_LISTEN cannot both be set");
    fatal();
  }
  if (isSet(pty_env)) {
    beginPty(pty_env);
  } else if (isSet(listen_env)) {
    beginListener(listen_env);
  } else {
    makeRaw(_in);
    std::thread([this] { readDescriptor(); }).detach();
  }
}

void PosixSerial::beginListener(const char* value) {
  _mode = Mode::LISTENER;
  _setting = value;
  size_t colon = _setting.rfind(':');
  sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  if (colon == std::string::npos ||
      inet_pton(AF_INET, _setting.substr(0, colon).c_str(), &addr.sin_addr) != 1) {
    arduino::log_e("serial: TARNWICK_SERIAL_LISTEN=%s is not addr:port", _setting.c_str());
    fatal();
  }
  // Read as atoi does, then truncated to 16 bits: no digits give port 0.
  addr.sin_port = htons(static_cast<uint16_t>(atoi(_setting.c_str() + colon + 1)));

  _listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (_listener < 0 ||
      setsockopt(_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
      bind(_listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(_listener, 1) != 0) {
    arduino::log_e("serial: cannot listen on %s: %s", _setting.c_str(), strerror(errno));
    fatal();
  }
  arduino::log_i("serial: listening on %s", _setting.c_str());
  std::thread([this] { serveListener(); }).detach();
}

void PosixSerial::beginPty(const char* value) {
  _mode = Mode::PTY;
  _setting = value;
  PtyLink pty;
  std::string error;
  if (!pty.open(_setting, error)) {
    arduino::log_e("serial: TARNWICK_SERIAL_PTY=%s: %s", _setting.c_str(), error.c_str());
    fatal();
  }
  _pty = pty.master;
  _pty_keeper = pty.keeper;
  _pty_device = pty.device;
  _pty_watch = pty.watch;
  arduino::log_i("serial: pty at %s", _setting.c_str());
  std::thread([this] { servePty(); }).detach();
}

void PosixSerial::end() {
  if (_mode == Mode::PTY) PtyLink::removeLink(_setting, _pty_device);
}

int PosixSerial::listenPort() const {
  if (_listener < 0) return -1;
  sockaddr_in addr;
  socklen_t len = sizeof(addr);
  if (getsockname(_listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  return ntohs(addr.sin_port);
}

size_t PosixSerial::waitForRoom() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(_rx_mu);
      size_t room = RX_CAPACITY - _rx_count;
      if (room >= RX_CHUNK) return room;
      _reader_waiting = true;
    }
    // The peer's bytes stay in the kernel meanwhile, which pushes back on it.
    pollfd p{_room_fd, POLLIN, 0};
    poll(&p, 1, -1);
    uint64_t v;
    while (::read(_room_fd, &v, sizeof(v)) == sizeof(v)) {
    }
  }
}

void PosixSerial::readDescriptor() {
  uint8_t buf[RX_CHUNK];
  for (;;) {
    size_t room = waitForRoom();
    ssize_t n = ::read(_in, buf, room < sizeof(buf) ? room : sizeof(buf));
    if (n > 0) {
      received(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;  // end of input or an error: no more input, ever
    }
  }
}

void PosixSerial::beginConnection(int fd) {
  uint32_t n;
  {
    // Bytes an earlier companion left unread are not for this one.
    std::lock_guard<std::mutex> lock(_rx_mu);
    _rx_head = 0;
    _rx_count = 0;
    n = ++_connection;
  }
  std::lock_guard<std::mutex> lock(_tx_mu);
  _client = fd;
  _client_connection = n;
}

void PosixSerial::endConnection(int fd) {
  std::lock_guard<std::mutex> lock(_tx_mu);
  if (_client == fd) _client = -1;
  if (_mode == Mode::LISTENER) close(fd);
}

void PosixSerial::serveListener() {
  for (;;) {
    int fd = accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      arduino::log_e("serial: accept on %s: %s", _setting.c_str(), strerror(errno));
      return;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    beginConnection(fd);

    uint8_t buf[RX_CHUNK];
    for (;;) {
      size_t room = waitForRoom();
      ssize_t n = recv(fd, buf, room < sizeof(buf) ? room : sizeof(buf), 0);
      if (n > 0) {
        received(buf, static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;  // end of stream, an error, or dropped for not reading
      }
    }
    endConnection(fd);
  }
}

void PosixSerial::servePty() {
  // The companion is whoever holds the terminal side open besides us: the first
  // open begins a connection, the last close ends it.
  int opens = 0;
  uint8_t buf[RX_CHUNK];
  alignas(inotify_event) char events[4096];
  for (;;) {
    size_t room = waitForRoom();
    pollfd p[2] = {{_pty_watch, POLLIN, 0}, {_pty, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) continue;
    if (p[1].revents & POLLIN) {
      ssize_t n = ::read(_pty, buf, room < sizeof(buf) ? room : sizeof(buf));
      if (n > 0 && opens > 0) received(buf, static_cast<size_t>(n));
    }
    if (!(p[0].revents & POLLIN)) continue;
    ssize_t len = ::read(_pty_watch, events, sizeof(events));
    for (ssize_t at = 0; len > 0 && at < len;) {
      const inotify_event* e = reinterpret_cast<const inotify_event*>(events + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      if (e->mask & IN_OPEN) {
        if (opens++ == 0) beginConnection(_pty);
      } else if ((e->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) && opens > 0) {
        if (--opens > 0) continue;
        // What the companion left unread, either way, is not for the next one.
        while (::read(_pty, buf, sizeof(buf)) > 0) {
        }
        endConnection(_pty);
        tcflush(_pty_keeper, TCIFLUSH);
      }
    }
  }
}

void PosixSerial::received(const uint8_t* buf, size_t len) {
  {
    std::lock_guard<std::mutex> lock(_rx_mu);
    size_t tail = (_rx_head + _rx_count) % RX_CAPACITY;
    for (size_t i = 0; i < len && _rx_count < RX_CAPACITY; ++i) {
      _rx[tail] = buf[i];
      tail = tail + 1 == RX_CAPACITY ? 0 : tail + 1;
      _rx_count++;
    }
  }
  rnode_wake();
}

int PosixSerial::available() {
  std::lock_guard<std::mutex> lock(_rx_mu);
  return static_cast<int>(_rx_count);
}

bool PosixSerial::inputPending() {
  std::lock_guard<std::mutex> lock(_rx_mu);
  return _rx_count > 0;
}

int PosixSerial::peek() {
  std::lock_guard<std::mutex> lock(_rx_mu);
  return _rx_count == 0 ? -1 : _rx[_rx_head];
}

int PosixSerial::read() {
  bool room_made = false;
  int b;
  {
    std::lock_guard<std::mutex> lock(_rx_mu);
    if (_rx_count == 0) return -1;
    b = _rx[_rx_head];
    _rx_head = _rx_head + 1 == RX_CAPACITY ? 0 : _rx_head + 1;
    _rx_count--;
    _read_connection = _connection;
    if (_reader_waiting && RX_CAPACITY - _rx_count >= RX_CHUNK) {
      _reader_waiting = false;
      room_made = true;
    }
  }
  if (room_made) {
    uint64_t one = 1;
    (void)!::write(_room_fd, &one, sizeof(one));
  }
  return b;
}

size_t PosixSerial::write(const uint8_t* buf, size_t len) {
  std::lock_guard<std::mutex> lock(_tx_mu);
  if (buf == nullptr || len == 0) return len;
  if (_mode == Mode::DESCRIPTORS) {
    // Standard output is shared with the log, which blocks anyway: no bound here.
    size_t off = 0;
    while (off < len) {
      ssize_t n = ::write(_out, buf + off, len - off);
      if (n > 0) {
        off += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;  // the rest is dropped
      }
    }
    return len;
  }
  // Only the companion whose bytes the main thread is serving gets output.
  if (_client < 0 || session() != _client_connection) return len;
  sendLocked(_client, buf, len);
  return len;
}

void PosixSerial::sendLocked(int fd, const uint8_t* buf, size_t len) {
  int64_t deadline = nowMs() + WRITE_STALL_MS;
  size_t off = 0;
  while (off < len) {
    ssize_t n = _mode == Mode::LISTENER ? send(fd, buf + off, len - off, MSG_NOSIGNAL | MSG_DONTWAIT)
                                        : ::write(fd, buf + off, len - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int64_t left = deadline - nowMs();
      if (left <= 0) {
        dropStalledLocked();
        return;
      }
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, static_cast<int>(left));
    } else {
      return;  // the rest is dropped
    }
  }
}

void PosixSerial::dropStalledLocked() {
  // As a serial line would lose bytes: the companion that does not read loses
  // its connection rather than stalling the node.
  arduino::log_w("serial: companion on %s stopped reading; connection dropped", _setting.c_str());
  if (_mode == Mode::LISTENER) {
    shutdown(_client, SHUT_RDWR);  // the reader thread sees the end and closes it
  } else {
    tcflush(_pty_keeper, TCIFLUSH);  // output stops until the device is opened again
  }
  _client = -1;
}

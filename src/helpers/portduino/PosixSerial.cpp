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
  if (!pty.make(error) || !PtyLink::placeLink(_setting, pty.device, error)) {
    arduino::log_e("serial: TARNWICK_SERIAL_PTY=%s: %s", _setting.c_str(), error.c_str());
    fatal();
  }
  _pty_device = pty.device;
  arduino::log_i("serial: pty at %s", _setting.c_str());
  std::thread([this, pty] { servePty(pty); }).detach();
}

void PosixSerial::end() {
  std::lock_guard<std::mutex> lock(_tx_mu);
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

void PosixSerial::beginConnection(int fd, int keeper) {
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
  _pty_keeper = keeper;
}

void PosixSerial::endConnection(int fd) {
  std::lock_guard<std::mutex> lock(_tx_mu);
  if (_client == fd) {
    _client = -1;
    _pty_keeper = -1;
  }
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

namespace {

// The opens and closes in one read of a watch.
struct PtyEvents {
  alignas(inotify_event) char buf[4096];
  ssize_t len = 0;
  // Each event's mask in order; false at the end.
  bool next(ssize_t& at, uint32_t& mask) const {
    if (at >= len) return false;
    const inotify_event* e = reinterpret_cast<const inotify_event*>(buf + at);
    at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    mask = e->mask;
    return true;
  }
};

constexpr uint32_t kClosed = IN_CLOSE_WRITE | IN_CLOSE_NOWRITE;

}  // namespace

void PosixSerial::servePty(PtyLink first) {
  // The companion is whoever holds the terminal side open besides us: the first
  // open begins a connection, the last close ends it. As soon as a connection
  // begins, the path is pointed at a fresh pair, so an app that closes and
  // opens the path again meets a terminal that holds nothing of the earlier
  // connection; an app opening the path meanwhile waits there, as a second TCP
  // companion waits in the backlog. Events are taken before bytes: an app
  // opens before it writes, and what it wrote before its close is its own.
  PtyLink cur = first, next;
  bool active = false;
  uint8_t buf[RX_CHUNK];
  PtyEvents ev;
  auto activate = [&] {
    active = true;
    beginConnection(cur.master, cur.keeper);
    std::string error;
    if (!next.make(error) || !PtyLink::pointLink(_setting, next.device)) {
      next.close();  // no fresh pair: a reopen meets this terminal, flushed at the close
      return;
    }
    std::lock_guard<std::mutex> lock(_tx_mu);
    _pty_device = next.device;
  };
  for (;;) {
    size_t room = waitForRoom();
    pollfd p[3] = {{cur.watch, POLLIN, 0}, {cur.master, POLLIN, 0}, {next.watch, POLLIN, 0}};
    if (poll(p, next.watch >= 0 ? 3 : 2, -1) < 0) continue;
    uint32_t mask;
    if (next.watch >= 0 && (p[2].revents & POLLIN)) {
      // An app waiting on the fresh pair; one that leaves before its turn
      // used it up, so the path moves on to another.
      ev.len = ::read(next.watch, ev.buf, sizeof(ev.buf));
      bool used = false;
      for (ssize_t at = 0; ev.next(at, mask);) {
        if (mask & IN_OPEN) next.opens++;
        if ((mask & kClosed) && next.opens > 0 && --next.opens == 0) used = true;
      }
      PtyLink fresh;
      std::string error;
      // Made before the used one is closed, so it is another terminal.
      if (used && next.opens == 0 && fresh.make(error)) {
        if (PtyLink::pointLink(_setting, fresh.device)) {
          next.close();
          next = fresh;
          std::lock_guard<std::mutex> lock(_tx_mu);
          _pty_device = next.device;
        } else {
          fresh.close();
        }
      }
    }
    ev.len = (p[0].revents & POLLIN) ? ::read(cur.watch, ev.buf, sizeof(ev.buf)) : 0;
    bool swapped = false;
    for (ssize_t at = 0; !swapped && ev.next(at, mask);) {
      if (mask & IN_OPEN) {
        if (cur.opens++ == 0 && !active) activate();
        continue;
      }
      if (!(mask & kClosed) || cur.opens == 0 || --cur.opens > 0 || !active) continue;
      // Without a fresh pair, bytes waiting after a reopen in the same batch
      // are more likely the new app's than the old one's.
      bool reopened = false;
      for (ssize_t later = at; next.master < 0 && ev.next(later, mask);) reopened |= (mask & IN_OPEN) != 0;
      for (ssize_t n; !reopened && (n = ::read(cur.master, buf, room < sizeof(buf) ? room : sizeof(buf))) > 0;) {
        received(buf, static_cast<size_t>(n));
        room -= static_cast<size_t>(n);
        if (room == 0) room = waitForRoom();
      }
      endConnection(cur.master);
      active = false;
      if (next.master < 0) {
        tcflush(cur.keeper, TCIFLUSH);  // output it left unread is not for the next app
        continue;
      }
      cur.close();
      cur = next;
      next = PtyLink();
      swapped = true;
      if (cur.opens > 0) activate();
    }
    if (!swapped && active && (p[1].revents & POLLIN)) {
      ssize_t n = ::read(cur.master, buf, room < sizeof(buf) ? room : sizeof(buf));
      if (n > 0) received(buf, static_cast<size_t>(n));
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

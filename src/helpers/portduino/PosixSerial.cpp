#include "PosixSerial.h"

#include "Logging.h"
#include "idle.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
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

}  // namespace

void PosixSerial::begin(unsigned long baud, uint16_t config) {
  (void)baud;
  (void)config;
  if (_started) return;
  _started = true;

  const char* listen_env = getenv("TARNWICK_SERIAL_LISTEN");
  if (listen_env == nullptr || listen_env[0] == '\0') {
    makeRaw(_in);
    std::thread([this] { readDescriptor(); }).detach();
    return;
  }

  _listen = listen_env;
  size_t colon = _listen.rfind(':');
  sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  if (colon == std::string::npos ||
      inet_pton(AF_INET, _listen.substr(0, colon).c_str(), &addr.sin_addr) != 1) {
    arduino::log_e("serial: TARNWICK_SERIAL_LISTEN=%s is not addr:port", _listen.c_str());
    fatal();
  }
  // Read as atoi does, then truncated to 16 bits: no digits give port 0.
  addr.sin_port = htons(static_cast<uint16_t>(atoi(_listen.c_str() + colon + 1)));

  _listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (_listener < 0 ||
      setsockopt(_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
      bind(_listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(_listener, 1) != 0) {
    arduino::log_e("serial: cannot listen on %s: %s", _listen.c_str(), strerror(errno));
    fatal();
  }
  arduino::log_i("serial: listening on %s", _listen.c_str());
  std::thread([this] { serveListener(); }).detach();
}

int PosixSerial::listenPort() const {
  if (_listener < 0) return -1;
  sockaddr_in addr;
  socklen_t len = sizeof(addr);
  if (getsockname(_listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  return ntohs(addr.sin_port);
}

void PosixSerial::readDescriptor() {
  uint8_t buf[256];
  for (;;) {
    ssize_t n = ::read(_in, buf, sizeof(buf));
    if (n > 0) {
      received(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;  // end of input or an error: no more input, ever
    }
  }
}

void PosixSerial::serveListener() {
  for (;;) {
    int fd = accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      arduino::log_e("serial: accept on %s: %s", _listen.c_str(), strerror(errno));
      return;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    {
      // Bytes an earlier companion left unread are not for this one.
      std::lock_guard<std::mutex> lock(_rx_mu);
      _rx.clear();
      _connection++;
    }
    _client = fd;

    uint8_t buf[256];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n > 0) {
        received(buf, static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }

    std::lock_guard<std::mutex> lock(_tx_mu);
    _client = -1;
    close(fd);
  }
}

void PosixSerial::received(const uint8_t* buf, size_t len) {
  {
    std::lock_guard<std::mutex> lock(_rx_mu);
    _rx.insert(_rx.end(), buf, buf + len);
  }
  rnode_wake();
}

int PosixSerial::available() {
  std::lock_guard<std::mutex> lock(_rx_mu);
  return _rx.size() > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(_rx.size());
}

int PosixSerial::peek() {
  std::lock_guard<std::mutex> lock(_rx_mu);
  return _rx.empty() ? -1 : _rx.front();
}

int PosixSerial::read() {
  std::lock_guard<std::mutex> lock(_rx_mu);
  if (_rx.empty()) return -1;
  int b = _rx.front();
  _rx.pop_front();
  _read_connection = _connection;
  return b;
}

size_t PosixSerial::write(const uint8_t* buf, size_t len) {
  std::lock_guard<std::mutex> lock(_tx_mu);
  bool listener = !_listen.empty();
  int target = listener ? _client.load() : _out;
  if (target < 0 || buf == nullptr) return len;
  size_t off = 0;
  while (off < len) {
    ssize_t n = listener ? send(target, buf + off, len - off, MSG_NOSIGNAL)
                         : ::write(target, buf + off, len - off);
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

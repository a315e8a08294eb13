// The companion round trip of a real node against a bare TCP exchange, side by
// side in one run. The node (tarnwick, a radio alone) answers a device query:
// 5 bytes in, 85 bytes out. The bare exchange is a thread of this program
// that answers the same 5 bytes with 85 bytes over loopback TCP, the floor the
// node's link could reach. Rounds alternate between the two so both see the
// same machine load. Prints the medians, p90s and their ratio.
//
//   link_roundtrip [TARNWICK_BIN] [--rounds N] [--per-round M]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const uint8_t kQuery[] = {0x3C, 0x02, 0x00, 22, 3};  // CMD_QUERY_DEVICE, app version 3
constexpr size_t kAnswer = 85;                        // '>' header and the 82-byte device frame

int listenAny(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 1) != 0) return -1;
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

int connectTo(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

bool readExactly(int fd, uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = recv(fd, buf + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// The bare exchange: a blocking thread that answers every 5 bytes with 85.
void serveBare(int listener) {
  int fd = accept(listener, nullptr, nullptr);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  uint8_t in[sizeof(kQuery)], out[kAnswer] = {0x3E, 82};
  while (readExactly(fd, in, sizeof(in)))
    if (send(fd, out, sizeof(out), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(out))) break;
  close(fd);
}

// One round of `n` round trips; appends each in microseconds.
bool round(int fd, int n, std::vector<double>* us) {
  uint8_t buf[kAnswer];
  for (int i = 0; i < n; i++) {
    auto t0 = Clock::now();
    if (send(fd, kQuery, sizeof(kQuery), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(kQuery))) return false;
    if (!readExactly(fd, buf, sizeof(buf))) return false;
    us->push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return true;
}

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  std::string bin = TARNWICK_BIN_DEFAULT;
  int rounds = 20, per_round = 500;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      rounds = atoi(argv[++i]);
    } else if (a == "--per-round" && i + 1 < argc) {
      per_round = atoi(argv[++i]);
    } else {
      bin = a;
    }
  }

  // A free port for the node, then the node on it, a radio alone on a scratch root.
  uint16_t node_port = 0;
  int probe = listenAny(&node_port);
  close(probe);
  char root[] = "/tmp/link-roundtrip-XXXXXX";
  if (mkdtemp(root) == nullptr) return 1;
  pid_t node = fork();
  if (node == 0) {
    std::string listen = "127.0.0.1:" + std::to_string(node_port);
    setenv("TARNWICK_SERIAL_LISTEN", listen.c_str(), 1);
    unsetenv("TARNWICK_SERIAL_PTY");
    unsetenv("BRACKLE_ETHER");
    if (freopen("/dev/null", "w", stdout) == nullptr) _exit(127);
    execl(bin.c_str(), bin.c_str(), "-d", root, static_cast<char*>(nullptr));
    _exit(127);
  }
  int node_fd = -1;
  for (int i = 0; i < 500 && node_fd < 0; i++) {
    node_fd = connectTo(node_port);
    if (node_fd < 0) usleep(10000);
  }
  uint16_t bare_port = 0;
  int listener = listenAny(&bare_port);
  std::thread bare(serveBare, listener);
  int bare_fd = connectTo(bare_port);
  int status = 0;
  std::vector<double> node_us, bare_us;
  if (node_fd < 0 || bare_fd < 0 || !round(node_fd, 200, &node_us) || !round(bare_fd, 200, &bare_us)) {
    std::fprintf(stderr, "link_roundtrip: cannot reach the node at 127.0.0.1:%u (%s)\n", node_port, bin.c_str());
    status = 1;
  } else {
    node_us.clear();  // the warm-up does not count
    bare_us.clear();
    for (int r = 0; r < rounds && status == 0; r++)
      if (!round(node_fd, per_round, &node_us) || !round(bare_fd, per_round, &bare_us)) status = 1;
  }
  if (status == 0) {
    double n50 = quantile(node_us, 0.5), b50 = quantile(bare_us, 0.5);
    double n90 = quantile(node_us, 0.9), b90 = quantile(bare_us, 0.9);
    std::printf("round trips: %zu each, 5 bytes out, 85 bytes back, loopback TCP\n", node_us.size());
    std::printf("node device query: median %.1f us, p90 %.1f us\n", n50, n90);
    std::printf("bare TCP exchange: median %.1f us, p90 %.1f us\n", b50, b90);
    std::printf("ratio (medians): %.2fx, (p90): %.2fx\n", n50 / b50, n90 / b90);
  }
  if (bare_fd >= 0) close(bare_fd);
  bare.join();
  close(listener);
  if (node_fd >= 0) close(node_fd);
  kill(node, SIGTERM);
  waitpid(node, nullptr, 0);
  std::string rm = std::string("rm -rf '") + root + "'";
  if (std::system(rm.c_str()) != 0) status = 1;
  return status;
}

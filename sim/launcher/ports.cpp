/*
 * Tells whether a TCP port can be bound by binding a throwaway socket to it and closing that
 * again, so an answer holds for that moment and reserves nothing. The base port search repeats the
 * loopback check over a run of ports, at most 200 times.
 */
#include "ports.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

namespace brackle {

bool tcpPortFree(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

int findFreeBasePort(int count) {
  std::random_device rd;
  std::mt19937 gen(rd());
  // Leaves room above the base: with count 100 the largest base is 31899, whose last port is
  // 31999.
  const int lo = 20000, hi = 32000 - count - 1;
  if (hi <= lo) return 0;
  std::uniform_int_distribution<int> pick(lo, hi);
  for (int attempt = 0; attempt < 200; ++attempt) {
    int base = pick(gen);
    bool all = true;
    for (int i = 1; i <= count && all; ++i) all = tcpPortFree(static_cast<uint16_t>(base + i));
    if (all) return base;
  }
  return 0;
}

bool tcpAddressFree(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  bool ok = found != nullptr;
  // A name can resolve to several addresses, and each must be bindable; the first that is not ends
  // the loop with false.
  for (addrinfo* a = found; a && ok; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    int one = 1;
    ok = fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
         bind(fd, a->ai_addr, a->ai_addrlen) == 0;
    if (fd >= 0) close(fd);
  }
  freeaddrinfo(found);
  return ok;
}

}  // namespace brackle

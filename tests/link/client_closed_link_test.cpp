// The client library writing to a node that has closed its end: the write
// fails and the host program goes on (no SIGPIPE ends it), for each kind of
// link the library opens.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "link.h"

namespace {

using tarnwick::client::Frame;
using tarnwick::client::Link;

// Sends until a write fails; a peer that is gone fails one within a few frames.
bool sendUntilRefused(Link& link) {
  Frame ping(100, 0x16);
  for (int i = 0; i < 10000; i++) {
    if (!link.send(ping)) return true;
  }
  return false;
}

TEST(ClientClosedLink, WritesToAClosedSocketFailWithoutSigpipe) {
  int srv = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(srv, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(srv, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(srv, reinterpret_cast<sockaddr*>(&a), &len);
  std::string err;
  auto link = Link::connectTcp("127.0.0.1:" + std::to_string(ntohs(a.sin_port)), 10000, &err);
  ASSERT_TRUE(link) << err;
  int peer = ::accept(srv, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  ::close(peer);
  ::close(srv);
  EXPECT_TRUE(sendUntilRefused(*link));
}

TEST(ClientClosedLink, WritesToAnEndedChildFailWithoutSigpipe) {
  std::string err;
  auto link = Link::spawnStdio({"/bin/true"}, {}, &err);
  ASSERT_TRUE(link) << err;
  EXPECT_TRUE(sendUntilRefused(*link));
  // A SIGPIPE the library raised is taken back, not left pending for the host.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

}  // namespace

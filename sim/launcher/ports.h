// Companion ports before a launch: whether a TCP port on 127.0.0.1 can be
// bound now (as the node binds it, with SO_REUSEADDR), and a base port whose
// next `count` ports are all free, for --base-port auto.
#pragma once

#include <cstdint>
#include <string>

namespace brackle {

bool tcpPortFree(uint16_t port);
// A base B in 20000..31999 (below the kernel's ephemeral range, so no port-0
// socket takes one between this check and the nodes' bind) with B+1..B+count
// free; 0 when none was found.
int findFreeBasePort(int count);

// Whether a TCP listener could bind HOST:PORT now (a name or a numeric
// address of this host); false when it is taken or not this host's.
bool tcpAddressFree(const std::string& host, uint16_t port);

}  // namespace brackle

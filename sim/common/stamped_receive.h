// One datagram read together with the kernel's stamp of its arrival, for
// sockets with SO_TIMESTAMPNS on. The hub and the stations both time what
// they read from when it arrived, not from when their thread got to it.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

namespace brackle {

struct StampedDatagram {
  ssize_t size = -1;        // recvmsg's result (with MSG_TRUNC: the datagram's real length)
  socklen_t from_len = 0;
  bool stamped = false;     // the kernel gave an arrival stamp
  int64_t waited_us = 0;    // wall clock now minus the stamp (only when stamped)
};

// Reads one datagram into buf; flags as for recvmsg.
StampedDatagram receiveStamped(int fd, void* buf, size_t len, int flags, sockaddr_storage* from);

// A wait that a stepped wall clock cannot have made up: above 0 and under 10 s.
inline bool plausibleWait(int64_t waited_us) { return waited_us > 0 && waited_us < 10000000; }

}  // namespace brackle

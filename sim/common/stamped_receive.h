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

// Up to kBatch datagrams read by one recvmmsg, each with its arrival stamp.
// A batch that comes back short proves the socket was empty, so a reader
// that drains a socket needs no extra call that fails with EAGAIN.
struct StampedBatch {
  static constexpr int kBatch = 8;
  static constexpr size_t kSlot = 513;  // one datagram and a byte: a longer one reports its real length (MSG_TRUNC)
  int count = 0;                        // datagrams read by the last call
  struct Item {
    ssize_t size;            // the datagram's real length
    socklen_t from_len;
    sockaddr_storage from;
    bool stamped;
    int64_t arrived_wall_us;  // the kernel's stamp, wall clock (only when stamped)
  } items[kBatch];
  uint8_t bytes[kBatch][kSlot];
};

// Reads what is waiting (at most kBatch, never blocking) into `b`. Returns
// b->count, 0 when nothing waits or on an error.
int receiveStampedBatch(int fd, StampedBatch* b);
int64_t wallNowUs();

// A wait that a stepped wall clock cannot have made up: above 0 and under 10 s.
inline bool plausibleWait(int64_t waited_us) { return waited_us > 0 && waited_us < 10000000; }

}  // namespace brackle

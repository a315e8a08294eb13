// Datagrams read in batches, each with the kernel's stamp of its arrival,
// for sockets with SO_TIMESTAMPNS on. The hub and the stations both time
// what they read from when it arrived, not from when their thread got to it.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

namespace brackle {

// Up to N datagrams read by one recvmmsg, each with its arrival stamp.
// A batch that comes back short proves the socket was empty, so a reader
// that drains a socket needs no extra call that fails with EAGAIN.
struct StampedItem {
  ssize_t size;            // the datagram's real length
  socklen_t from_len;
  sockaddr_storage from;
  bool stamped;
  int64_t arrived_wall_us;  // the kernel's stamp, wall clock (only when stamped)
};
constexpr size_t kStampedSlot = 513;  // one datagram and a byte: a longer one reports its real length (MSG_TRUNC)

template <int N>
struct StampedBatchOf {
  static constexpr int kBatch = N;
  static constexpr size_t kSlot = kStampedSlot;
  using Item = StampedItem;
  int count = 0;  // datagrams read by the last call
  Item items[N];
  uint8_t bytes[N][kSlot];
};
// A station reads a few at a time; the hub, which hears every station, more.
using StampedBatch = StampedBatchOf<8>;

// Reads what is waiting (at most n, never blocking) into items and slots.
// Returns how many, 0 when nothing waits or on an error.
int receiveStampedInto(int fd, StampedItem* items, uint8_t (*slots)[kStampedSlot], int n);

// Reads what is waiting into `b`. Returns b->count.
template <int N>
int receiveStampedBatch(int fd, StampedBatchOf<N>* b) {
  b->count = receiveStampedInto(fd, b->items, b->bytes, N);
  return b->count;
}
int64_t wallNowUs();

// A wait that a stepped wall clock cannot have made up: above 0 and under 10 s.
inline bool plausibleWait(int64_t waited_us) { return waited_us > 0 && waited_us < 10000000; }

}  // namespace brackle

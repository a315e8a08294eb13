/*
 * Reads waiting datagrams straight into the caller's slots with one recvmmsg() and takes each
 * arrival time from the control message the kernel attaches, in the same wall clock microseconds
 * as wallNowUs().
 */
#include "stamped_receive.h"

#include <string.h>
#include <sys/uio.h>
#include <time.h>

namespace brackle {

int64_t wallNowUs() {
  timespec wall;
  clock_gettime(CLOCK_REALTIME, &wall);
  return int64_t(wall.tv_sec) * 1000000 + wall.tv_nsec / 1000;
}

int receiveStampedInto(int fd, StampedItem* items, uint8_t (*slots)[kStampedSlot], int n) {
  constexpr int kMost = 64;  // one call's arrays live on the stack
  if (n > kMost) n = kMost;
  mmsghdr msgs[kMost];
  iovec iovs[kMost];
  alignas(cmsghdr) char ctl[kMost][CMSG_SPACE(sizeof(timespec))];
  for (int i = 0; i < n; i++) {
    iovs[i] = {slots[i], kStampedSlot};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_name = &items[i].from;
    // The kernel overwrites this length and msg_controllen with what it filled in, so both are set
    // afresh for each call.
    msgs[i].msg_hdr.msg_namelen = sizeof items[i].from;
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_control = ctl[i];
    msgs[i].msg_hdr.msg_controllen = sizeof ctl[i];
  }
  int got = recvmmsg(fd, msgs, unsigned(n), MSG_DONTWAIT | MSG_TRUNC, nullptr);
  if (got <= 0) return 0;
  for (int i = 0; i < got; i++) {
    StampedItem& it = items[i];
    // With MSG_TRUNC each message's length is its real one.
    it.size = ssize_t(msgs[i].msg_len);
    it.from_len = msgs[i].msg_hdr.msg_namelen;
    // Stays false when no timestamp came along; arrived_wall_us then keeps whatever it held
    // before.
    it.stamped = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
      timespec ts;
      // Copied out because CMSG_DATA is not guaranteed to be aligned for a timespec.
      memcpy(&ts, CMSG_DATA(c), sizeof ts);
      it.stamped = true;
      it.arrived_wall_us = int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    }
  }
  return got;
}

}  // namespace brackle

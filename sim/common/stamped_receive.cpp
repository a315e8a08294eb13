#include "stamped_receive.h"

#include <string.h>
#include <sys/uio.h>
#include <time.h>

namespace brackle {

StampedDatagram receiveStamped(int fd, void* buf, size_t len, int flags, sockaddr_storage* from) {
  StampedDatagram d;
  iovec iov{buf, len};
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(timespec))];
  msghdr mh{};
  mh.msg_name = from;
  mh.msg_namelen = sizeof *from;
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = ctl;
  mh.msg_controllen = sizeof ctl;
  d.size = recvmsg(fd, &mh, flags);
  if (d.size < 0) return d;
  d.from_len = mh.msg_namelen;
  for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec ts, wall;
    memcpy(&ts, CMSG_DATA(c), sizeof ts);
    clock_gettime(CLOCK_REALTIME, &wall);
    d.stamped = true;
    d.waited_us = (int64_t(wall.tv_sec) - ts.tv_sec) * 1000000 + (wall.tv_nsec - ts.tv_nsec) / 1000;
  }
  return d;
}

int64_t wallNowUs() {
  timespec wall;
  clock_gettime(CLOCK_REALTIME, &wall);
  return int64_t(wall.tv_sec) * 1000000 + wall.tv_nsec / 1000;
}

int receiveStampedBatch(int fd, StampedBatch* b) {
  constexpr int n = StampedBatch::kBatch;
  mmsghdr msgs[n];
  iovec iovs[n];
  alignas(cmsghdr) char ctl[n][CMSG_SPACE(sizeof(timespec))];
  for (int i = 0; i < n; i++) {
    iovs[i] = {b->bytes[i], StampedBatch::kSlot};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_name = &b->items[i].from;
    msgs[i].msg_hdr.msg_namelen = sizeof b->items[i].from;
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_control = ctl[i];
    msgs[i].msg_hdr.msg_controllen = sizeof ctl[i];
  }
  int got = recvmmsg(fd, msgs, n, MSG_DONTWAIT | MSG_TRUNC, nullptr);
  b->count = got > 0 ? got : 0;
  for (int i = 0; i < b->count; i++) {
    StampedBatch::Item& it = b->items[i];
    // With MSG_TRUNC each message's length is its real one.
    it.size = ssize_t(msgs[i].msg_len);
    it.from_len = msgs[i].msg_hdr.msg_namelen;
    it.stamped = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
      timespec ts;
      memcpy(&ts, CMSG_DATA(c), sizeof ts);
      it.stamped = true;
      it.arrived_wall_us = int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    }
  }
  return b->count;
}

}  // namespace brackle

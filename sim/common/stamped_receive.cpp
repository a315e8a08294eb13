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

}  // namespace brackle

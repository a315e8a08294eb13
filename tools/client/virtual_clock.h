// A client's seat on the ether hub's virtual clock (docs/virtual-time.md): a
// scenario runner or a test joins, acts while busy (time cannot move), then
// waits until a virtual time, which reports it idle until then. While a
// client is busy the whole run stands still, so act, then wait. Speaks the
// clock messages of docs/ether-protocol.md over its own UDP socket. One
// thread at a time.
#pragma once

#include <cstdint>
#include <string>

namespace tarnwick::client {

class VirtualClock {
 public:
  VirtualClock() = default;
  ~VirtualClock();
  VirtualClock(const VirtualClock&) = delete;
  VirtualClock& operator=(const VirtualClock&) = delete;

  // Joins the clock of the hub at `hub` ("host:port"). The client is busy
  // afterwards. False with `err` when the hub runs in real time, refuses,
  // or does not answer within `timeout_ms`.
  bool join(const std::string& hub, std::string* err, int timeout_ms = 3000);
  bool joined() const { return _fd >= 0; }
  uint64_t nowUs() const { return _now; }
  int64_t epochSeconds() const { return _epoch; }  // the nodes' wall clock at virtual 0
  uint64_t seed() const { return _seed; }
  uint32_t id() const { return _id; }

  // Reports idle until `t_us` and returns once the hub's tick says that time
  // came (nowUs() >= t_us); the client is busy again. False with `err` when
  // no tick comes within `timeout_ms` of wall time, or the hub is gone.
  bool waitUntil(uint64_t t_us, std::string* err, int timeout_ms = 60000);
  // Idle for good: the run goes on without waiting for this client.
  void leave();

 private:
  void sendIdle(uint64_t wake_us, bool again = false);  // again: the last report once more

  int _fd = -1;
  uint32_t _id = 0;
  uint32_t _tick = 0;
  uint32_t _report = 0;
  uint64_t _now = 0;
  uint64_t _seed = 0;
  int64_t _epoch = 0;
};

}  // namespace tarnwick::client

// Encoders and decoders of the virtual clock's datagrams (clock_wire.h).
#include "clock_wire.h"

namespace brackle {
namespace {

// Writes the low byte first whatever the host's own byte order, and needs no alignment of p:
// 0x01020304 becomes 04 03 02 01.
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (8 * i));
}
// Each byte is widened to 32 bits before its shift; otherwise it would become a signed int, and
// 0x80 or more shifted by 24 would reach the sign bit.
uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint64_t get64(const uint8_t* p) { return uint64_t(get32(p)) | (uint64_t(get32(p + 4)) << 32); }

// 0 is no role, so a zeroed role byte is refused by encoders and decoders alike.
bool roleOk(uint8_t r) { return r == uint8_t(ClockRole::kStation) || r == uint8_t(ClockRole::kClient); }

// Header of `type` and the role byte; 0 when it does not fit or the role is unknown.
size_t begin(uint8_t* out, size_t cap, size_t size, MsgType type, uint32_t id, ClockRole role) {
  // Checking cap against the full size here lets the encoders write their fields afterwards
  // without another bounds check. Cap and role are tested before encodeHeader, so a refusal for
  // either leaves out untouched.
  if (cap < size || !roleOk(uint8_t(role)) || encodeHeader(out, cap, type, id) == 0) return 0;
  out[kHeaderSize] = uint8_t(role);
  return size;
}

// The datagram is a well-formed `type` of exactly `size` bytes with a known role.
bool expect(const uint8_t* in, size_t len, MsgType type, size_t size) {
  Header h;
  // The order matters: the length test comes first, decodeHeader then refuses a null pointer and
  // fills h, and only after that are h.type and the role byte read.
  return len == size && decodeHeader(in, len, &h) && h.type == type && roleOk(in[kHeaderSize]);
}

}  // namespace

size_t encodeClockJoin(uint8_t* out, size_t cap, uint32_t id, ClockRole role) {
  return begin(out, cap, kClockJoinSize, MsgType::kClockJoin, id, role);
}

size_t encodeClockWelcome(uint8_t* out, size_t cap, uint32_t id, const ClockWelcome& w) {
  if (uint8_t(w.status) > uint8_t(ClockStatus::kRefused)) return 0;
  size_t n = begin(out, cap, kClockWelcomeSize, MsgType::kClockWelcome, id, w.role);
  if (n == 0) return 0;
  // Offsets from b count from the role byte, which begin has already written to b[0]; b + 2 is
  // offset 14 of the datagram.
  uint8_t* b = out + kHeaderSize;
  b[1] = uint8_t(w.status);
  put32(b + 2, w.participant);
  put64(b + 6, w.now_us);
  put64(b + 14, w.seed);
  put64(b + 22, uint64_t(w.epoch_s));
  return n;
}

size_t encodeClockIdle(uint8_t* out, size_t cap, uint32_t id, const ClockMsg& m) {
  size_t n = begin(out, cap, kClockIdleSize, MsgType::kClockIdle, id, m.role);
  if (n == 0) return 0;
  // Offsets here count from the start of the datagram: 12 header bytes and the role byte put the
  // first field at 13.
  put32(out + 13, m.report);
  put32(out + 17, m.tick);
  put64(out + 21, m.wake_us);
  return n;
}

size_t encodeClockBusy(uint8_t* out, size_t cap, uint32_t id, const ClockMsg& m) {
  size_t n = begin(out, cap, kClockBusySize, MsgType::kClockBusy, id, m.role);
  if (n) put32(out + 13, m.report);
  return n;
}

size_t encodeClockTick(uint8_t* out, size_t cap, uint32_t id, const ClockMsg& m) {
  size_t n = begin(out, cap, kClockTickSize, MsgType::kClockTick, id, m.role);
  if (n == 0) return 0;
  put32(out + 13, m.tick);
  put64(out + 17, m.now_us);
  return n;
}

size_t encodeClockBusyAck(uint8_t* out, size_t cap, uint32_t id, const ClockMsg& m) {
  size_t n = begin(out, cap, kClockBusyAckSize, MsgType::kClockBusyAck, id, m.role);
  if (n == 0) return 0;
  put32(out + 13, m.report);
  put64(out + 17, m.now_us);
  return n;
}

bool decodeClockJoin(const uint8_t* in, size_t len, ClockRole* role) {
  if (!expect(in, len, MsgType::kClockJoin, kClockJoinSize)) return false;
  if (role) *role = ClockRole(in[kHeaderSize]);
  return true;
}

bool decodeClockWelcome(const uint8_t* in, size_t len, ClockWelcome* w) {
  if (!expect(in, len, MsgType::kClockWelcome, kClockWelcomeSize)) return false;
  const uint8_t* b = in + kHeaderSize;
  // The last check before w is written, so a refused datagram leaves the caller's struct as it
  // was.
  if (b[1] > uint8_t(ClockStatus::kRefused)) return false;
  if (w) {
    w->role = ClockRole(b[0]);
    w->status = ClockStatus(b[1]);
    w->participant = get32(b + 2);
    w->now_us = get64(b + 6);
    w->seed = get64(b + 14);
    w->epoch_s = int64_t(get64(b + 22));
  }
  return true;
}

bool decodeClockIdle(const uint8_t* in, size_t len, ClockMsg* m) {
  if (!expect(in, len, MsgType::kClockIdle, kClockIdleSize)) return false;
  if (m) {
    m->role = ClockRole(in[kHeaderSize]);
    m->report = get32(in + 13);
    m->tick = get32(in + 17);
    m->wake_us = get64(in + 21);
  }
  return true;
}

bool decodeClockBusy(const uint8_t* in, size_t len, ClockMsg* m) {
  if (!expect(in, len, MsgType::kClockBusy, kClockBusySize)) return false;
  // Fills role and report alone; tick, wake_us and now_us keep their earlier values, so a reused
  // ClockMsg can hold stale ones.
  if (m) {
    m->role = ClockRole(in[kHeaderSize]);
    m->report = get32(in + 13);
  }
  return true;
}

bool decodeClockTick(const uint8_t* in, size_t len, ClockMsg* m) {
  if (!expect(in, len, MsgType::kClockTick, kClockTickSize)) return false;
  if (m) {
    m->role = ClockRole(in[kHeaderSize]);
    m->tick = get32(in + 13);
    m->now_us = get64(in + 17);
  }
  return true;
}

bool decodeClockBusyAck(const uint8_t* in, size_t len, ClockMsg* m) {
  // A Tick has the same 25 bytes and offsets, so it is the type check that keeps its tick number
  // from being read as a report number.
  if (!expect(in, len, MsgType::kClockBusyAck, kClockBusyAckSize)) return false;
  if (m) {
    m->role = ClockRole(in[kHeaderSize]);
    m->report = get32(in + 13);
    m->now_us = get64(in + 17);
  }
  return true;
}

}  // namespace brackle

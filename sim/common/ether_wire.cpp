// Encoders and decoders of the station <-> hub datagrams (ether_wire.h).
// Every decoder checks the whole datagram (header, type, exact length and
// field ranges) before it fills anything, so a caller never acts on half a
// message.
#include "ether_wire.h"

#include <cstring>

#include "lora_airtime.h"

namespace brackle {
namespace {

// Body sizes that do not depend on a payload.
constexpr size_t kWelcomeFixed = 1;                       // status
// 4 + 22 + 1 = 27 bytes, so the payload starts at offset 39 of the datagram.
constexpr size_t kTxStartFixed = 4 + kRadioParamsSize + 1;  // seq, params, len
// The keep-alive interval in a Welcome follows the reason after a 0 byte
// (a reason never holds one); in a Pong it is the whole body.
constexpr size_t kKeepaliveSize = 4;
// 512 - 12 - 1 = 499 bytes of reason when no interval follows it.
constexpr size_t kMaxReason = kMaxDatagram - kHeaderSize - kWelcomeFixed;

void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

bool flagOk(uint8_t v) { return v <= 1; }

// Used by the encoders and by getParams, so a sender cannot emit settings that the receiver would
// drop. The mode makes no difference to the other checks: a default RadioParams, with sf 0, is
// refused even in standby or sleep. Frequency, sync word, preamble, power and implicit length are
// not checked.
bool radioParamsValid(const RadioParams& p) {
  return uint8_t(p.mode) <= uint8_t(RadioMode::kCad) && p.sf >= 5 && p.sf <= 12 && p.cr >= 1 &&
         p.cr <= 4 && loraBandwidthValid(p.bw_hz) && flagOk(p.implicit_header) && flagOk(p.crc_on) &&
         flagOk(p.iq_inverted) && flagOk(p.ldro);
}

// Writes exactly kRadioParamsSize (22) bytes without a bounds check; the caller has to make sure
// they fit. getParams mirrors these offsets, so both must change together.
void putParams(uint8_t* o, const RadioParams& p) {
  o[0] = uint8_t(p.mode);
  put32(o + 1, p.freq_hz);
  put32(o + 5, p.bw_hz);
  o[9] = p.sf;
  o[10] = p.cr;
  put16(o + 11, p.sync_word);
  put16(o + 13, p.preamble_syms);
  o[15] = p.implicit_header;
  o[16] = p.crc_on;
  o[17] = p.iq_inverted;
  o[18] = p.ldro;
  // The signed power travels as its two's complement byte: -9 becomes 0xF7, and the int8_t cast in
  // getParams turns it back into -9.
  o[19] = uint8_t(p.power_dbm);
  o[20] = p.payload_len_implicit;
  o[21] = 0;
}

bool getParams(const uint8_t* i, RadioParams* p) {
  // Decoded into a local first, so the caller's struct changes only once all the settings have
  // passed.
  RadioParams r;
  if (i[0] > uint8_t(RadioMode::kCad)) return false;
  r.mode = RadioMode(i[0]);
  r.freq_hz = get32(i + 1);
  r.bw_hz = get32(i + 5);
  r.sf = i[9];
  r.cr = i[10];
  r.sync_word = get16(i + 11);
  r.preamble_syms = get16(i + 13);
  r.implicit_header = i[15];
  r.crc_on = i[16];
  r.iq_inverted = i[17];
  r.ldro = i[18];
  r.power_dbm = int8_t(i[19]);
  r.payload_len_implicit = i[20];
  if (!radioParamsValid(r)) return false;
  *p = r;
  return true;
}

// A signal is well formed when its event is known, its flags are the known
// bits, kOk comes only with kLocked on kEnd, and a payload rides only on a
// locked kEnd.
bool signalValid(const Signal& s) {
  if (s.event != SignalEvent::kStart && s.event != SignalEvent::kHeader && s.event != SignalEvent::kEnd)
    return false;
  // Bits other than 1 (kLocked) and 2 (kOk) are refused, so a new flag has to be added here before
  // it can be sent or received.
  if (s.flags & ~uint8_t(kLocked | kOk)) return false;
  bool locked = s.flags & kLocked;
  // On kEnd, flags 3 pass but 2 alone does not, since a station that was not locked has no outcome
  // to report.
  if ((s.flags & kOk) && !(locked && s.event == SignalEvent::kEnd)) return false;
  if (s.event == SignalEvent::kHeader && !locked) return false;
  // kOk is not required here: a locked kEnd without it may still carry a payload.
  if (s.len > 0 && !(locked && s.event == SignalEvent::kEnd)) return false;
  if (s.sf < 5 || s.sf > 12 || !loraBandwidthValid(s.bw_hz)) return false;
  return true;
}

// Checks the header of `in` and that it is of `type`.
bool expect(const uint8_t* in, size_t len, MsgType type) {
  Header h;
  // h is filled only when decodeHeader succeeds, so its type must be read second. Length is not
  // compared with the type's own layout here; decoders whose body decodeHeader does not check do
  // that themselves.
  return decodeHeader(in, len, &h) && h.type == type;
}

}  // namespace

uint32_t keepaliveFor(size_t joined, uint32_t pings_per_second) {
  // A budget of 0 would divide by zero below; it is taken as one ping per second.
  if (pings_per_second == 0) pings_per_second = 1;
  // Rounds up to whole seconds: 2500 stations at 1000 pings per second give 3499 / 1000 = 3, so
  // 3000 ms. Rounding down to 2 would ask for 1250 pings per second. With no stations the result
  // is 0 and the minimum applies.
  uint64_t seconds = (uint64_t(joined) + pings_per_second - 1) / pings_per_second;
  uint64_t ms = seconds * 1000;
  if (ms < uint64_t(kPingIntervalMs)) return uint32_t(kPingIntervalMs);
  // At the cap the budget no longer holds: with 1000 pings per second, more than 300000 stations
  // exceed it. The comparison is made in 64 bits, before the value is narrowed.
  return ms > kMaxKeepaliveMs ? kMaxKeepaliveMs : uint32_t(ms);
}

const char* lockRefusalName(LockRefusal r) {
  switch (r) {
    case LockRefusal::kNotListening: return "not_listening";
    case LockRefusal::kTransmitting: return "transmitting";
    case LockRefusal::kBusy: return "busy";
    case LockRefusal::kMismatched: return "mismatched_settings";
    case LockRefusal::kLate: return "late";
    case LockRefusal::kDropped: return "dropped";
  }
  // Reached only by a value outside the enum. With no default in the switch, compilers can warn
  // when a new reason lacks a name.
  return "unknown";
}

size_t encodeHeader(uint8_t* out, size_t cap, MsgType type, uint32_t station) {
  if (out == nullptr || cap < kHeaderSize) return 0;
  std::memcpy(out, kMagic, 4);
  out[4] = kVersion;
  out[5] = uint8_t(type);
  // The reserved bytes go out as 0, and decodeHeader does not look at them.
  put16(out + 6, 0);
  put32(out + 8, station);
  return kHeaderSize;
}

size_t encodeJoin(uint8_t* out, size_t cap, uint32_t station, uint8_t flags) {
  if (flags & ~kJoinFlagsKnown) return 0;
  // Zero flags must take the bare form, because decodeHeader refuses a join whose flags byte is 0.
  if (flags == 0) return encodeHeader(out, cap, MsgType::kJoin, station);
  // encodeHeader asks for only 12 bytes of room, so the thirteenth is checked here first.
  if (cap < kHeaderSize + 1 || encodeHeader(out, cap, MsgType::kJoin, station) == 0) return 0;
  out[kHeaderSize] = flags;
  return kHeaderSize + 1;
}

size_t encodePing(uint8_t* out, size_t cap, uint32_t station) {
  return encodeHeader(out, cap, MsgType::kPing, station);
}

size_t encodePong(uint8_t* out, size_t cap, uint32_t station, uint32_t keepalive_ms) {
  if (keepalive_ms == 0) return encodeHeader(out, cap, MsgType::kPong, station);
  // The interval is validated before anything is written; outside 1000 to 300000 ms the whole pong
  // is refused, not clamped.
  if (!keepaliveValid(keepalive_ms) || cap < kHeaderSize + kKeepaliveSize ||
      encodeHeader(out, cap, MsgType::kPong, station) == 0)
    return 0;
  put32(out + kHeaderSize, keepalive_ms);
  return kHeaderSize + kKeepaliveSize;
}

size_t encodeLeave(uint8_t* out, size_t cap, uint32_t station) {
  return encodeHeader(out, cap, MsgType::kLeave, station);
}

size_t encodeWelcome(uint8_t* out, size_t cap, uint32_t station, WelcomeStatus status, const char* reason,
                     uint32_t keepalive_ms) {
  if (uint8_t(status) > uint8_t(WelcomeStatus::kInUse)) return 0;
  if (keepalive_ms != 0 && !keepaliveValid(keepalive_ms)) return 0;
  size_t tail = keepalive_ms ? 1 + kKeepaliveSize : 0;
  size_t rlen = reason ? std::strlen(reason) : 0;
  // A long reason is cut rather than refused: to 499 bytes alone, or to 494 when the 5-byte tail
  // follows. The total therefore stays within kMaxDatagram, which decodeHeader enforces.
  if (rlen > kMaxReason - tail) rlen = kMaxReason - tail;
  size_t total = kHeaderSize + kWelcomeFixed + rlen + tail;
  if (cap < total || encodeHeader(out, cap, MsgType::kWelcome, station) == 0) return 0;
  out[kHeaderSize] = uint8_t(status);
  // Copied without its terminator; the receiver finds the end from the datagram's length or from
  // the 0 byte that precedes an interval.
  if (rlen) std::memcpy(out + kHeaderSize + 1, reason, rlen);
  if (keepalive_ms) {
    out[kHeaderSize + 1 + rlen] = 0;
    put32(out + kHeaderSize + 2 + rlen, keepalive_ms);
  }
  return total;
}

size_t encodeRadioState(uint8_t* out, size_t cap, uint32_t station, const RadioParams& p) {
  size_t total = kHeaderSize + kRadioParamsSize;
  if (cap < total || !radioParamsValid(p)) return 0;
  encodeHeader(out, cap, MsgType::kRadioState, station);
  putParams(out + kHeaderSize, p);
  return total;
}

size_t encodeTxStart(uint8_t* out, size_t cap, uint32_t station, uint32_t seq, const RadioParams& p,
                     const uint8_t* payload, uint8_t len) {
  size_t total = kHeaderSize + kTxStartFixed + len;
  // A null payload is accepted only with len 0. The largest frame, 255 bytes, makes a datagram of
  // 12 + 27 + 255 = 294 bytes.
  if (cap < total || !radioParamsValid(p) || (len > 0 && payload == nullptr)) return 0;
  encodeHeader(out, cap, MsgType::kTxStart, station);
  uint8_t* b = out + kHeaderSize;
  put32(b, seq);
  putParams(b + 4, p);
  b[4 + kRadioParamsSize] = len;
  if (len) std::memcpy(b + kTxStartFixed, payload, len);
  return total;
}

size_t encodeSignal(uint8_t* out, size_t cap, uint32_t station, const Signal& s) {
  size_t total = kHeaderSize + kSignalFixedSize + s.len + (s.timed ? kSignalTimesSize : 0);
  if (cap < total || !signalValid(s) || (s.len > 0 && s.payload == nullptr)) return 0;
  encodeHeader(out, cap, MsgType::kSignal, station);
  uint8_t* b = out + kHeaderSize;
  put32(b, s.tx_id);
  b[4] = uint8_t(s.event);
  b[5] = s.flags;
  // The cast keeps the bits of a negative level: -12050 (-120.50 dBm) is sent as 53486, and
  // decodeSignal casts it back to int16_t.
  put16(b + 6, uint16_t(s.rssi_cdbm));
  put16(b + 8, uint16_t(s.snr_cdb));
  put32(b + 10, s.freq_hz);
  put32(b + 14, s.bw_hz);
  b[18] = s.sf;
  b[19] = s.len;
  if (s.len) std::memcpy(b + kSignalFixedSize, s.payload, s.len);
  // The times are sent as the caller filled them, so age_us must be set beforehand. header_in_us
  // must not exceed end_in_us, or decodeSignal drops the datagram.
  if (s.timed) {
    uint8_t* t = b + kSignalFixedSize + s.len;
    put32(t, s.age_us);
    put32(t + 4, s.header_in_us);
    put32(t + 8, s.end_in_us);
  }
  return total;
}

size_t encodeLockRefused(uint8_t* out, size_t cap, uint32_t station, uint32_t tx_id, LockRefusal why) {
  size_t total = kHeaderSize + 5;
  // The reason is checked against kLockRefusalCount, which has to grow with the enum;
  // decodeLockRefused uses the same limit.
  if (cap < total || size_t(why) >= kLockRefusalCount || encodeHeader(out, cap, MsgType::kLockRefused, station) == 0)
    return 0;
  put32(out + kHeaderSize, tx_id);
  out[kHeaderSize + 4] = uint8_t(why);
  return total;
}

bool decodeHeader(const uint8_t* in, size_t len, Header* h) {
  // Comes before any read of the buffer; the magic, version, type and station all lie within the
  // 12 bytes it guarantees.
  if (in == nullptr || len < kHeaderSize || len > kMaxDatagram) return false;
  if (std::memcmp(in, kMagic, 4) != 0 || in[4] != kVersion) return false;
  uint8_t t = in[5];
  // Accepts the whole run from kJoin to kLockRefused, the clock's types included. A type added
  // after the last one needs this upper bound moved.
  if (t < uint8_t(MsgType::kJoin) || t > uint8_t(MsgType::kLockRefused)) return false;
  MsgType type = MsgType(t);
  // Messages without a body must not carry one; a join carries at most its
  // flags byte, a pong at most an interval; the others are checked by their
  // own decoder.
  bool bare = type == MsgType::kLeave || type == MsgType::kPing;
  if (bare && len != kHeaderSize) return false;
  // A pong is 12 or 16 bytes long. The length test stands before get32, so the interval is read
  // only when its four bytes are there.
  if (type == MsgType::kPong && len != kHeaderSize &&
      (len != kHeaderSize + kKeepaliveSize || !keepaliveValid(get32(in + kHeaderSize))))
    return false;
  if (type == MsgType::kJoin && len != kHeaderSize && (len != kHeaderSize + 1 || (in[kHeaderSize] & ~kJoinFlagsKnown) ||
                                                       in[kHeaderSize] == 0))
    return false;
  if (h) {
    h->type = type;
    h->station = get32(in + 8);
  }
  return true;
}

bool decodeJoin(const uint8_t* in, size_t len, uint8_t* flags) {
  if (!expect(in, len, MsgType::kJoin)) return false;
  // decodeHeader has already limited a join to 12 or 13 bytes and checked the flags, so the length
  // alone tells whether a flags byte is present.
  if (flags) *flags = len > kHeaderSize ? in[kHeaderSize] : 0;
  return true;
}

bool decodeWelcome(const uint8_t* in, size_t len, WelcomeStatus* status, const char** reason, size_t* reason_len,
                   uint32_t* keepalive_ms) {
  if (!expect(in, len, MsgType::kWelcome) || len < kHeaderSize + kWelcomeFixed) return false;
  uint8_t st = in[kHeaderSize];
  if (st > uint8_t(WelcomeStatus::kInUse)) return false;
  const uint8_t* text = in + kHeaderSize + 1;
  size_t text_len = len - kHeaderSize - 1;
  uint32_t keepalive = 0;
  // A 0 byte ends the reason; exactly the interval follows it.
  const void* nul = std::memchr(text, 0, text_len);
  // The first 0 is the separator, and later ones belong to the interval: 1000 is sent as E8 03 00
  // 00. For a two-byte reason text_len is 7 and at is 2, leaving 7 - 2 - 1 = 4 bytes.
  if (nul) {
    size_t at = size_t(static_cast<const uint8_t*>(nul) - text);
    if (text_len - at - 1 != kKeepaliveSize) return false;
    keepalive = get32(text + at + 1);
    if (!keepaliveValid(keepalive)) return false;
    text_len = at;
  }
  if (status) *status = WelcomeStatus(st);
  // Points into the datagram and is not guaranteed a terminator: use it with reason_len, and only
  // while the buffer lives.
  if (reason) *reason = reinterpret_cast<const char*>(text);
  if (reason_len) *reason_len = text_len;
  if (keepalive_ms) *keepalive_ms = keepalive;
  return true;
}

bool decodePong(const uint8_t* in, size_t len, uint32_t* keepalive_ms) {
  if (!expect(in, len, MsgType::kPong)) return false;
  if (keepalive_ms) *keepalive_ms = len > kHeaderSize ? get32(in + kHeaderSize) : 0;
  return true;
}

bool decodeRadioState(const uint8_t* in, size_t len, RadioParams* p) {
  if (!expect(in, len, MsgType::kRadioState) || len != kHeaderSize + kRadioParamsSize) return false;
  RadioParams r;
  if (!getParams(in + kHeaderSize, &r)) return false;
  if (p) *p = r;
  return true;
}

bool decodeTxStart(const uint8_t* in, size_t len, uint32_t* seq, RadioParams* p, const uint8_t** payload,
                   uint8_t* payload_len) {
  if (!expect(in, len, MsgType::kTxStart) || len < kHeaderSize + kTxStartFixed) return false;
  const uint8_t* b = in + kHeaderSize;
  // The minimum length tested above covers this byte. The total must then match n exactly, so
  // trailing bytes are refused as well as missing ones.
  uint8_t n = b[4 + kRadioParamsSize];
  if (len != kHeaderSize + kTxStartFixed + n) return false;
  RadioParams r;
  if (!getParams(b + 4, &r)) return false;
  if (seq) *seq = get32(b);
  if (p) *p = r;
  // Points into the datagram, also when n is 0; decodeSignal gives a null payload in that case.
  if (payload) *payload = b + kTxStartFixed;
  if (payload_len) *payload_len = n;
  return true;
}

bool decodeSignal(const uint8_t* in, size_t len, Signal* s) {
  if (!expect(in, len, MsgType::kSignal) || len < kHeaderSize + kSignalFixedSize) return false;
  const uint8_t* b = in + kHeaderSize;
  Signal r;
  r.tx_id = get32(b);
  // The raw byte is stored unchecked; signalValid below rejects an event it does not know.
  r.event = SignalEvent(b[4]);
  r.flags = b[5];
  r.rssi_cdbm = int16_t(get16(b + 6));
  r.snr_cdb = int16_t(get16(b + 8));
  r.freq_hz = get32(b + 10);
  r.bw_hz = get32(b + 14);
  r.sf = b[18];
  r.len = b[19];
  size_t bare = kHeaderSize + kSignalFixedSize + r.len;
  // No flag announces the times block: exactly 12 bytes beyond the payload mean it is there, and
  // any other excess is refused.
  if ((len != bare && len != bare + kSignalTimesSize) || !signalValid(r)) return false;
  r.payload = r.len ? b + kSignalFixedSize : nullptr;
  if (len > bare) {
    const uint8_t* t = b + kSignalFixedSize + r.len;
    r.timed = true;
    r.age_us = get32(t);
    r.header_in_us = get32(t + 4);
    r.end_in_us = get32(t + 8);
    // The header ends inside the frame.
    if (r.header_in_us > r.end_in_us) return false;
  }
  // Copies the whole struct, so the fields that are not on the wire, at_us and
  // timed_station_skips, are reset to their defaults in the caller's Signal.
  if (s) *s = r;
  return true;
}

bool decodeLockRefused(const uint8_t* in, size_t len, uint32_t* tx_id, LockRefusal* why) {
  if (!expect(in, len, MsgType::kLockRefused) || len != kHeaderSize + 5) return false;
  uint8_t w = in[kHeaderSize + 4];
  // Tested before either output is written, so an unknown reason leaves tx_id untouched too.
  if (w >= kLockRefusalCount) return false;
  if (tx_id) *tx_id = get32(in + kHeaderSize);
  if (why) *why = LockRefusal(w);
  return true;
}

}  // namespace brackle

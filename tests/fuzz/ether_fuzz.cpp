// Ether datagrams: each decoder refuses or accepts without reading past the
// datagram, at most one message type accepts it, and an accepted datagram
// encodes back to the same bytes (except the reserved fields, which
// decoders ignore and encoders write as zero).
#include <cstring>
#include <string>
#include <vector>

#include "ether_wire.h"
#include "fuzz_check.h"

using namespace brackle;

namespace {

// The input with the reserved header field and the reserved radio-params
// byte zeroed, as an encoder writes them.
std::vector<uint8_t> canonical(const uint8_t* data, size_t size, size_t params_at) {
  std::vector<uint8_t> v(data, data + size);
  v[6] = v[7] = 0;
  if (params_at) v[params_at + 21] = 0;
  return v;
}

void expectSame(const std::vector<uint8_t>& want, const uint8_t* got, size_t n, const char* what) {
  FUZZ_CHECK(n == want.size() && std::memcmp(got, want.data(), n) == 0, "%s: re-encoded %zu bytes of %zu", what, n,
             want.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Header h;
  bool header = decodeHeader(data, size, &h);
  WelcomeStatus status;
  const char* reason = nullptr;
  size_t reason_len = 0;
  RadioParams p;
  uint32_t seq = 0;
  const uint8_t* payload = nullptr;
  uint8_t payload_len = 0;
  Signal s;
  uint8_t join_flags = 0;
  uint32_t keepalive = 0, pong_keepalive = 0;
  bool join = decodeJoin(data, size, &join_flags);
  bool welcome = decodeWelcome(data, size, &status, &reason, &reason_len, &keepalive);
  bool pong = decodePong(data, size, &pong_keepalive);
  bool radio = decodeRadioState(data, size, &p);
  bool tx = decodeTxStart(data, size, &seq, &p, &payload, &payload_len);
  bool sig = decodeSignal(data, size, &s);
  uint32_t refused_tx = 0;
  LockRefusal why = LockRefusal::kNotListening;
  bool refused = decodeLockRefused(data, size, &refused_tx, &why);
  int accepted = join + welcome + pong + radio + tx + sig + refused;
  FUZZ_CHECK(accepted <= 1, "%d decoders accept one datagram", accepted);
  FUZZ_CHECK(!accepted || header, "a body decoder accepts what the header decoder refuses");
  if (!header) return 0;

  uint8_t out[kMaxDatagram];
  size_t n = 0;
  switch (h.type) {
    case MsgType::kJoin:
      FUZZ_CHECK(join, "a join the header decoder takes is refused");
      expectSame(canonical(data, size, 0), out, encodeJoin(out, sizeof out, h.station, join_flags), "join");
      break;
    case MsgType::kLeave:
      expectSame(canonical(data, size, 0), out, encodeLeave(out, sizeof out, h.station), "leave");
      break;
    case MsgType::kPing:
      expectSame(canonical(data, size, 0), out, encodePing(out, sizeof out, h.station), "ping");
      break;
    case MsgType::kPong:
      FUZZ_CHECK(pong, "a pong the header decoder takes is refused");
      FUZZ_CHECK(pong_keepalive == 0 || keepaliveValid(pong_keepalive), "pong interval %u out of range", pong_keepalive);
      expectSame(canonical(data, size, 0), out, encodePong(out, sizeof out, h.station, pong_keepalive), "pong");
      break;
    case MsgType::kWelcome: {
      if (!welcome) break;
      // The reason ends the datagram, or a 0 byte and the interval follow it.
      size_t tail = keepalive ? 5 : 0;
      FUZZ_CHECK(reason + reason_len + tail == reinterpret_cast<const char*>(data) + size,
                 "reason does not end where the datagram or its interval begins");
      FUZZ_CHECK(std::memchr(reason, 0, reason_len) == nullptr, "a 0 byte inside the reason");
      std::string r(reason, reason_len);
      expectSame(canonical(data, size, 0), out, encodeWelcome(out, sizeof out, h.station, status, r.c_str(), keepalive),
                 "welcome");
      break;
    }
    case MsgType::kRadioState:
      if (!radio) break;
      n = encodeRadioState(out, sizeof out, h.station, p);
      expectSame(canonical(data, size, kHeaderSize), out, n, "radio state");
      break;
    case MsgType::kTxStart:
      if (!tx) break;
      FUZZ_CHECK(payload + payload_len == data + size, "payload does not end the datagram");
      n = encodeTxStart(out, sizeof out, h.station, seq, p, payload, payload_len);
      expectSame(canonical(data, size, kHeaderSize + 4), out, n, "tx start");
      break;
    case MsgType::kSignal:
      if (!sig) break;
      // The payload ends the datagram, or the ether's times follow it.
      FUZZ_CHECK(s.len == 0 || s.payload + s.len + (s.timed ? kSignalTimesSize : 0) == data + size,
                 "signal payload is not where the datagram ends");
      n = encodeSignal(out, sizeof out, h.station, s);
      expectSame(canonical(data, size, 0), out, n, "signal");
      break;
    case MsgType::kLockRefused:
      if (!refused) break;
      expectSame(canonical(data, size, 0), out, encodeLockRefused(out, sizeof out, h.station, refused_tx, why),
                 "lock refused");
      break;
    default:  // the virtual clock's messages, read by their own decoders
      break;
  }
  return 0;
}

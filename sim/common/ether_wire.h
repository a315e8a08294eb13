// Datagrams between a station (libplimsey-sx1262.so) and the ether hub
// (brackle-ether), over UDP. One datagram is one message; every integer is
// little-endian. docs/ether-protocol.md draws the layouts and the timeline.
//
// Both sides encode with the put/get helpers below and must refuse a
// datagram that is short, has the wrong magic or version, or whose lengths
// do not add up: such a datagram is dropped and counted, never trusted.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brackle {

constexpr uint8_t kMagic[4] = {'B', 'R', 'K', 'L'};
constexpr uint8_t kVersion = 1;
constexpr size_t kHeaderSize = 12;     // magic, version, type, 2 reserved, station id
constexpr size_t kRadioParamsSize = 22;
constexpr size_t kMaxFrame = 255;      // largest LoRa payload
constexpr size_t kMaxDatagram = 512;

// header:  0 magic[4] | 4 version u8 | 5 type u8 | 6 reserved u16 (0) | 8 station u32
enum class MsgType : uint8_t {
  kJoin = 1,        // station -> hub: no body, or flags u8 (kJoin... below). Sent again until a welcome comes.
  kWelcome = 2,     // hub -> station: status u8 (WelcomeStatus), reason text, optionally 0 and keepalive_ms u32
  kRadioState = 3,  // station -> hub: RadioParams. Sent on every mode or setting change.
  kTxStart = 4,     // station -> hub: seq u32, RadioParams, len u8, payload[len]
  kSignal = 5,      // hub -> station: see Signal
  kLeave = 6,       // station -> hub, no body: the station is gone
  kPing = 7,        // station -> hub, no body: keep-alive, every keep-alive interval while joined
  kPong = 8,        // hub -> station: answer to a ping from a joined station; optionally keepalive_ms u32
  // The virtual clock (clock_wire.h): only in a run on virtual time.
  kClockJoin = 9,
  kClockWelcome = 10,
  kClockIdle = 11,
  kClockBusy = 12,
  kClockTick = 13,
  kClockBusyAck = 14,
  kLockRefused = 15,  // station -> hub: tx_id u32, reason u8 (LockRefusal): the chip did not take a locked start
};

// Join flags. kJoinRejoin: the station was joined before and lost its hub
// (it stopped answering, or said it did not know the station).
// kJoinTimesFromStart: the station's chip times a frame from the ether's
// times in its start signal (the header on its own timer, energy forgotten
// at its end), so in real time the hub sends it no header signal and no end
// of a frame it is not locked to (docs/ether-protocol.md).
constexpr uint8_t kJoinRejoin = 1 << 0;
constexpr uint8_t kJoinTimesFromStart = 1 << 1;
constexpr uint8_t kJoinFlagsKnown = kJoinRejoin | kJoinTimesFromStart;

enum class WelcomeStatus : uint8_t {
  kAccepted = 0,
  kUnknownStation = 1,  // not listed by the topology, or (answering a ping) not joined
  kRefused = 2,         // e.g. the ether is full
  kInUse = 3,           // a live station holds this id from another address
};

// Liveness. A joined station pings once per keep-alive interval. The hub
// chooses the interval from the number of joined stations (keepaliveFor) and
// names it in its Welcome and Pong; a hub that names none means
// kPingIntervalMs. Every silence rule is a multiple of the interval in force:
// the hub counts a station alive while it heard from it within aliveMs (its
// id cannot be taken from another address then) and frees the slot of one
// silent for reclaimMs; a station whose hub was silent for hubSilentMs joins
// again.
constexpr int kPingIntervalMs = 1000;
constexpr uint32_t kMaxKeepaliveMs = 300000;
// The hub's default budget: pings per second it asks of all stations together.
constexpr uint32_t kDefaultPingsPerSecond = 1000;
constexpr int64_t aliveMs(uint32_t keepalive_ms) { return 3 * int64_t(keepalive_ms); }
constexpr int64_t hubSilentMs(uint32_t keepalive_ms) { return 7 * int64_t(keepalive_ms) / 2; }
constexpr int64_t reclaimMs(uint32_t keepalive_ms) { return 30 * int64_t(keepalive_ms); }
constexpr int kAliveMs = int(aliveMs(kPingIntervalMs));
constexpr int kHubSilentMs = int(hubSilentMs(kPingIntervalMs));
constexpr int kReclaimMs = int(reclaimMs(kPingIntervalMs));
// The interval for `joined` stations that keeps their pings within
// `pings_per_second`: whole seconds, at least kPingIntervalMs, at most
// kMaxKeepaliveMs. Up to `pings_per_second` stations keep today's second.
uint32_t keepaliveFor(size_t joined, uint32_t pings_per_second);
// A keep-alive interval a Welcome or Pong may carry.
constexpr bool keepaliveValid(uint32_t ms) { return ms >= uint32_t(kPingIntervalMs) && ms <= kMaxKeepaliveMs; }

enum class RadioMode : uint8_t { kSleep = 0, kStandby = 1, kFs = 2, kTx = 3, kRx = 4, kCad = 5 };

// The chip's programmed settings, as the driver set them.
//  0 mode u8 | 1 freq_hz u32 | 5 bw_hz u32 | 9 sf u8 | 10 cr u8 (1..4 for 4/5..4/8)
// 11 sync_word u16 (register 0x0740/0x0741 value) | 13 preamble_syms u16
// 15 implicit_header u8 | 16 crc_on u8 | 17 iq_inverted u8 | 18 ldro u8
// 19 power_dbm i8 | 20 payload_len_implicit u8 | 21 reserved u8
struct RadioParams {
  RadioMode mode = RadioMode::kStandby;
  uint32_t freq_hz = 0;
  uint32_t bw_hz = 0;
  uint8_t sf = 0;
  uint8_t cr = 0;
  uint16_t sync_word = 0;
  uint16_t preamble_syms = 0;
  uint8_t implicit_header = 0;
  uint8_t crc_on = 0;
  uint8_t iq_inverted = 0;
  uint8_t ldro = 0;
  int8_t power_dbm = 0;
  uint8_t payload_len_implicit = 0;
};

// What the hub tells a station about one transmission it can hear.
//  0 tx_id u32 (hub-wide) | 4 event u8 (SignalEvent) | 5 flags u8 (SignalFlags)
//  6 rssi_cdbm i16 (centi-dBm) | 8 snr_cdb i16 (centi-dB) | 10 freq_hz u32 | 14 bw_hz u32
// 18 sf u8 | 19 len u8 | 20 payload[len] (only on kEnd with kLocked)
// then, optionally, the ether's times (kSignalTimesSize bytes):
// +0 age_us u32 | +4 header_in_us u32 | +8 end_in_us u32
// A receiver times what it does from these, not from when it read the
// datagram, so a datagram that waited in a socket or behind a busy thread
// does not move the frame.
enum class SignalEvent : uint8_t {
  kStart = 1,   // energy arrives; with kLocked, the preamble is being received
  kHeader = 2,  // only to a locked station: the header is valid
  kEnd = 3,     // energy gone; with kLocked, the outcome and (when kOk) the payload
};
enum SignalFlags : uint8_t {
  kLocked = 1 << 0,  // this station is demodulating this transmission
  kOk = 1 << 1,      // on kEnd: survived; without it a locked receiver sees a CRC error
};
constexpr size_t kSignalFixedSize = 20;
constexpr size_t kSignalTimesSize = 12;

struct Signal {
  uint32_t tx_id = 0;
  SignalEvent event = SignalEvent::kStart;
  uint8_t flags = 0;
  int16_t rssi_cdbm = 0;
  int16_t snr_cdb = 0;
  uint32_t freq_hz = 0;
  uint32_t bw_hz = 0;
  uint8_t sf = 0;
  uint8_t len = 0;
  const uint8_t* payload = nullptr;  // points into the datagram it was decoded from
  // The ether's times of this frame. Decoded: `timed` says the datagram
  // carried them. Sent: the hub fills at_us (the event's time on its clock)
  // and encodes age_us = its clock at sending - at_us.
  bool timed = false;
  uint32_t age_us = 0;        // how long before the datagram left the event happened
  uint32_t header_in_us = 0;  // the header's end after the frame's start
  uint32_t end_in_us = 0;     // the frame's end after its start (its time on air)
  int64_t at_us = 0;          // hub side only, not on the wire
  // Hub side only: a station that joined with kJoinTimesFromStart does
  // without this signal (a header, or the end of a frame it is not locked to).
  bool timed_station_skips = false;
};

// Why a chip did not take a start the hub sent as locked. Names
// (lockRefusalName) appear in the hub's counters and the node's log.
enum class LockRefusal : uint8_t {
  kNotListening = 0,  // not in RX (standby, FS, CAD, asleep)
  kTransmitting = 1,  // in TX
  kBusy = 2,          // already locked on another frame
  kMismatched = 3,    // in RX, on another frequency, bandwidth, SF or packet type
  kLate = 4,          // the frame started while the chip listened, but it left RX before the signal came
  kDropped = 5,       // taken, then dropped before the frame's end came: the chip left RX, or the end never came
};
constexpr size_t kLockRefusalCount = 6;
const char* lockRefusalName(LockRefusal r);

struct Header {
  MsgType type;
  uint32_t station;
};

// Encoders return the datagram's length, or 0 when it does not fit `cap`.
size_t encodeHeader(uint8_t* out, size_t cap, MsgType type, uint32_t station);
// A Join without flags is the bare header; with flags it carries one byte.
size_t encodeJoin(uint8_t* out, size_t cap, uint32_t station, uint8_t flags = 0);
size_t encodeLeave(uint8_t* out, size_t cap, uint32_t station);
size_t encodePing(uint8_t* out, size_t cap, uint32_t station);
// Pong and Welcome carry the keep-alive interval when `keepalive_ms` is not
// 0 (and refuse one that keepaliveValid does not take).
size_t encodePong(uint8_t* out, size_t cap, uint32_t station, uint32_t keepalive_ms = 0);
size_t encodeWelcome(uint8_t* out, size_t cap, uint32_t station, WelcomeStatus status, const char* reason,
                     uint32_t keepalive_ms = 0);
size_t encodeRadioState(uint8_t* out, size_t cap, uint32_t station, const RadioParams& p);
size_t encodeTxStart(uint8_t* out, size_t cap, uint32_t station, uint32_t seq, const RadioParams& p,
                     const uint8_t* payload, uint8_t len);
// With s.timed the times block follows the payload.
size_t encodeSignal(uint8_t* out, size_t cap, uint32_t station, const Signal& s);
size_t encodeLockRefused(uint8_t* out, size_t cap, uint32_t station, uint32_t tx_id, LockRefusal why);

// Decoders return false on anything malformed and never read past `len`.
bool decodeHeader(const uint8_t* in, size_t len, Header* h);
bool decodeJoin(const uint8_t* in, size_t len, uint8_t* flags);
// `*keepalive_ms` is 0 when the datagram names no interval.
bool decodeWelcome(const uint8_t* in, size_t len, WelcomeStatus* status, const char** reason, size_t* reason_len,
                   uint32_t* keepalive_ms = nullptr);
bool decodePong(const uint8_t* in, size_t len, uint32_t* keepalive_ms);
bool decodeRadioState(const uint8_t* in, size_t len, RadioParams* p);
bool decodeTxStart(const uint8_t* in, size_t len, uint32_t* seq, RadioParams* p, const uint8_t** payload,
                   uint8_t* payload_len);
bool decodeSignal(const uint8_t* in, size_t len, Signal* s);
bool decodeLockRefused(const uint8_t* in, size_t len, uint32_t* tx_id, LockRefusal* why);

}  // namespace brackle

// Station <-> hub datagrams: exact bytes, round trips, and the refusals that
// keep a malformed datagram from being trusted.
#include "ether_wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace brackle {
namespace {

// Pins the station and hub datagram format by comparing encoder output with literal bytes,
// decoding it again and then damaging it. The settings built here are the shared valid starting
// point for the radio-state and transmission tests, which alter a field or byte to provoke a
// refusal. Encoders return the size written or 0; decoders return false on refusal. Most positive
// cases decode from a heap copy of exactly the datagram's size. Literal offsets in the tests count
// from a 12-byte header, so a change of layout means changing them as well.
RadioParams sampleParams() {
  RadioParams p;
  p.mode = RadioMode::kRx;
  p.freq_hz = 869618000;
  p.bw_hz = 62500;
  p.sf = 8;
  p.cr = 1;
  p.sync_word = 0x1424;
  p.preamble_syms = 32;
  p.crc_on = 1;
  p.power_dbm = -9;
  p.payload_len_implicit = 7;
  return p;
}

// Decoding from an exact-size heap copy lets the sanitizers catch any read
// past the end.
std::vector<uint8_t> exact(const uint8_t* p, size_t n) { return std::vector<uint8_t>(p, p + n); }

TEST(EtherWire, JoinIsTheBareHeaderLittleEndian) {
  uint8_t buf[kMaxDatagram];
  ASSERT_EQ(encodeJoin(buf, sizeof buf, 0x01020304), kHeaderSize);
  // The header is 12 bytes: four of magic, the version, the type, two zero bytes and the station
  // number with its low byte first, so 0x01020304 ends as 04 03 02 01.
  const uint8_t want[] = {'B', 'R', 'K', 'L', 1, 1, 0, 0, 0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(0, std::memcmp(buf, want, sizeof want));
  Header h;
  auto d = exact(buf, kHeaderSize);
  ASSERT_TRUE(decodeHeader(d.data(), d.size(), &h));
  EXPECT_EQ(h.type, MsgType::kJoin);
  EXPECT_EQ(h.station, 0x01020304u);
}

// A join with flags carries one byte; a ping is a bare header. Bodies
// beyond those, or unknown flag bits, are malformed.
TEST(EtherWire, RejoinAndPingBytes) {
  uint8_t buf[kMaxDatagram];
  ASSERT_EQ(encodeJoin(buf, sizeof buf, 5, kJoinRejoin), kHeaderSize + 1);
  const uint8_t want[] = {'B', 'R', 'K', 'L', 1, 1, 0, 0, 5, 0, 0, 0, 1};
  EXPECT_EQ(0, std::memcmp(buf, want, sizeof want));
  auto d = exact(buf, kHeaderSize + 1);
  uint8_t flags = 0;
  ASSERT_TRUE(decodeJoin(d.data(), d.size(), &flags));
  EXPECT_EQ(flags, kJoinRejoin);
  // The flags variable still holds kJoinRejoin from the decode above, so reading 0 next shows that
  // a bare join clears the output instead of leaving it untouched.
  d = exact(buf, kHeaderSize);
  ASSERT_TRUE(decodeJoin(d.data(), d.size(), &flags));
  EXPECT_EQ(flags, 0);
  // Our stations' joins: they time frames from the start, on a rejoin too.
  ASSERT_EQ(encodeJoin(buf, sizeof buf, 5, kJoinTimesFromStart), kHeaderSize + 1);
  EXPECT_EQ(buf[kHeaderSize], 2);
  ASSERT_EQ(encodeJoin(buf, sizeof buf, 5, kJoinRejoin | kJoinTimesFromStart), kHeaderSize + 1);
  EXPECT_EQ(buf[kHeaderSize], 3);
  d = exact(buf, kHeaderSize + 1);
  ASSERT_TRUE(decodeJoin(d.data(), d.size(), &flags));
  EXPECT_EQ(flags, kJoinRejoin | kJoinTimesFromStart);
  // Bits 1 and 2 are the known flags; 4 is the first bit beyond them, and the encoder refuses it
  // too.
  EXPECT_EQ(encodeJoin(buf, sizeof buf, 5, 4), 0u);
  // A flags byte of 0 is refused because a join without flags is the bare header, which leaves one
  // encoding for that meaning. 0x81 mixes a known bit with an unknown one, so a decoder that
  // merely looked for a known bit would wrongly accept it.
  for (uint8_t bad : {0, 4, 0x81}) {
    std::vector<uint8_t> j(want, want + sizeof want);
    j[kHeaderSize] = bad;
    EXPECT_FALSE(decodeJoin(j.data(), j.size(), &flags)) << int(bad);
  }
  ASSERT_EQ(encodePing(buf, sizeof buf, 5), kHeaderSize);
  EXPECT_EQ(buf[5], uint8_t(MsgType::kPing));
  Header h;
  ASSERT_TRUE(decodeHeader(buf, kHeaderSize, &h));
  EXPECT_EQ(h.type, MsgType::kPing);
  EXPECT_FALSE(decodeHeader(buf, kHeaderSize + 1, &h)) << "a body on a ping";
  buf[5] = 16;
  EXPECT_FALSE(decodeHeader(buf, kHeaderSize, nullptr)) << "type 16 is unknown";
  ASSERT_GT(encodeWelcome(buf, sizeof buf, 5, WelcomeStatus::kInUse, "held"), 0u);
  WelcomeStatus st;
  // The body is five bytes, one of status and four of "held". The null pointers show that a caller
  // may leave out the reason and its length.
  ASSERT_TRUE(decodeWelcome(buf, kHeaderSize + 5, &st, nullptr, nullptr));
  EXPECT_EQ(st, WelcomeStatus::kInUse);
  // kInUse is 3 on the wire, so 4 is the first value past it.
  buf[kHeaderSize] = 4;
  EXPECT_FALSE(decodeWelcome(buf, kHeaderSize + 5, &st, nullptr, nullptr));
}

// The hub names the keep-alive interval after a Welcome's reason (behind a 0
// byte) and as a Pong's body; without it both are the bytes they always were.
TEST(EtherWire, KeepaliveIntervalInWelcomeAndPong) {
  uint8_t buf[kMaxDatagram];
  // Starts at a value other than 0, so that the 0 expected from a bare pong must have been written
  // by the decoder.
  uint32_t k = 1;
  ASSERT_EQ(encodePong(buf, sizeof buf, 5), kHeaderSize);
  ASSERT_TRUE(decodePong(buf, kHeaderSize, &k));
  EXPECT_EQ(k, 0u) << "a bare pong names no interval";
  ASSERT_EQ(encodePong(buf, sizeof buf, 5, 10000), kHeaderSize + 4);
  const uint8_t pong[] = {'B', 'R', 'K', 'L', 1, 8, 0, 0, 5, 0, 0, 0, 0x10, 0x27, 0, 0};
  EXPECT_EQ(0, std::memcmp(buf, pong, sizeof pong));
  auto d = exact(pong, sizeof pong);
  ASSERT_TRUE(decodePong(d.data(), d.size(), &k));
  EXPECT_EQ(k, 10000u);

  // The size is the status, four letters of reason, then five bytes for the 0 separator and the
  // interval. 2000 is 0x07D0, sent as D0 07 00 00.
  ASSERT_EQ(encodeWelcome(buf, sizeof buf, 5, WelcomeStatus::kInUse, "held", 2000), kHeaderSize + 1 + 4 + 5);
  const uint8_t welcome[] = {'B', 'R', 'K', 'L', 1, 2, 0, 0, 5, 0, 0, 0, 3, 'h', 'e', 'l', 'd', 0, 0xD0, 0x07, 0, 0};
  EXPECT_EQ(0, std::memcmp(buf, welcome, sizeof welcome));
  d = exact(welcome, sizeof welcome);
  WelcomeStatus st;
  const char* reason = nullptr;
  size_t rlen = 0;
  ASSERT_TRUE(decodeWelcome(d.data(), d.size(), &st, &reason, &rlen, &k));
  EXPECT_EQ(st, WelcomeStatus::kInUse);
  EXPECT_EQ(std::string(reason, rlen), "held");
  EXPECT_EQ(k, 2000u);
  // Both arguments are evaluated before the copy is made, so the copy holds the newly encoded
  // bytes at their returned length. With an empty reason the body is still six bytes: status,
  // separator and interval.
  d = exact(buf, encodeWelcome(buf, sizeof buf, 5, WelcomeStatus::kAccepted, "", 4000));
  ASSERT_EQ(d.size(), kHeaderSize + 6);
  ASSERT_TRUE(decodeWelcome(d.data(), d.size(), &st, &reason, &rlen, &k));
  EXPECT_EQ(rlen, 0u);
  EXPECT_EQ(k, 4000u);
  // k holds 4000 from the previous decode, so the 0 checked below also proves that a welcome
  // without an interval resets it.
  d = exact(buf, encodeWelcome(buf, sizeof buf, 5, WelcomeStatus::kAccepted, "hi"));
  ASSERT_EQ(d.size(), kHeaderSize + 3) << "no interval: the old form";
  ASSERT_TRUE(decodeWelcome(d.data(), d.size(), &st, &reason, &rlen, &k));
  EXPECT_EQ(k, 0u);

  // Intervals out of range, bodies of the wrong size, and a 0 byte in a
  // reason that is not followed by exactly an interval.
  for (uint32_t bad : {0u, 999u, kMaxKeepaliveMs + 1}) {
    // For the encoders 0 means that no interval is named, which is valid, so 1 stands in as the
    // too-small value. The decoders further down do get the literal 0, since an interval that is
    // present must be in range.
    EXPECT_EQ(encodePong(buf, sizeof buf, 5, bad == 0 ? 1 : bad), 0u) << bad;
    EXPECT_EQ(encodeWelcome(buf, sizeof buf, 5, WelcomeStatus::kAccepted, "", bad == 0 ? 1 : bad), 0u) << bad;
    std::vector<uint8_t> p(pong, pong + sizeof pong);
    for (int i = 0; i < 4; i++) p[kHeaderSize + i] = uint8_t(bad >> (8 * i));
    EXPECT_FALSE(decodePong(p.data(), p.size(), &k)) << bad;
    EXPECT_FALSE(decodeHeader(p.data(), p.size(), nullptr)) << bad;
    std::vector<uint8_t> w(welcome, welcome + sizeof welcome);
    // Offset 18 is the 12-byte header, the status, the four letters of "held" and the 0 separator.
    for (int i = 0; i < 4; i++) w[18 + i] = uint8_t(bad >> (8 * i));
    EXPECT_FALSE(decodeWelcome(w.data(), w.size(), &st, &reason, &rlen, &k)) << bad;
  }
  // A pong body is either absent or four bytes long; these lengths lie on both sides of four.
  for (size_t body : {1u, 3u, 5u}) {
    std::vector<uint8_t> p(pong, pong + kHeaderSize);
    p.resize(kHeaderSize + body, 0x10);
    EXPECT_FALSE(decodeHeader(p.data(), p.size(), nullptr)) << "pong body of " << body;
  }
  for (int delta : {-1, 1}) {
    std::vector<uint8_t> w(welcome, welcome + sizeof welcome);
    // Adding -1 to a size_t wraps round to one less, as intended. The separator is then followed
    // by three or five bytes instead of four.
    w.resize(w.size() + delta, 0);
    EXPECT_FALSE(decodeWelcome(w.data(), w.size(), &st, &reason, &rlen, &k)) << delta;
  }
}

// Whole seconds, so that all stations together ping at most the budget.
TEST(EtherWire, KeepaliveGrowsWithTheStations) {
  // The interval is the stations divided by the budget, rounded up to a whole second, with a floor
  // of one second and a ceiling of kMaxKeepaliveMs. For example 65536 stations at 1000 per second
  // need 65.536 s, which becomes 66000 ms, and 5 at 2 per second need 2.5 s, which becomes 3000
  // ms.
  const struct {
    size_t joined;
    uint32_t per_second;
    uint32_t want_ms;
  } cases[] = {{0, 1000, 1000},     {1, 1000, 1000},      {1000, 1000, 1000}, {1001, 1000, 2000},
               {10000, 1000, 10000}, {65536, 1000, 66000}, {3, 1, 3000},       {5, 2, 3000},
               {1000000, 1, kMaxKeepaliveMs}};
  for (const auto& c : cases) {
    uint32_t k = keepaliveFor(c.joined, c.per_second);
    EXPECT_EQ(k, c.want_ms) << c.joined << " stations, " << c.per_second << "/s";
    // At the ceiling the budget can no longer be kept, as with a million stations at one ping per
    // second, so the rate is checked only below it. At 66000 ms, 65536 stations send about 993
    // pings per second.
    if (k < kMaxKeepaliveMs) {
      EXPECT_LE(double(c.joined) * 1000 / k, double(c.per_second));
    }
  }
  EXPECT_EQ(aliveMs(kPingIntervalMs), 3000);
  // The hub counts as silent after three and a half intervals, which gives 35000 ms for the 10000
  // ms interval below.
  EXPECT_EQ(hubSilentMs(kPingIntervalMs), 3500);
  EXPECT_EQ(reclaimMs(kPingIntervalMs), 30000);
  EXPECT_EQ(hubSilentMs(10000), 35000);
}

TEST(EtherWire, RadioStateBytesAndRoundTrip) {
  uint8_t buf[kMaxDatagram];
  RadioParams p = sampleParams();
  ASSERT_EQ(encodeRadioState(buf, sizeof buf, 9, p), kHeaderSize + kRadioParamsSize);
  // Multi-byte fields go low byte first: 869618000 is 0x33D55150 and 62500 is 0xF424. The power of
  // -9 dBm travels as its two's complement byte, 0xF7.
  const uint8_t body[] = {4, 0x50, 0x51, 0xd5, 0x33, 0x24, 0xf4, 0, 0, 8, 1, 0x24, 0x14,
                          32, 0, 0, 1, 0, 0, 0xf7, 7, 0};
  static_assert(sizeof body == kRadioParamsSize, "diagram size");
  EXPECT_EQ(0, std::memcmp(buf + kHeaderSize, body, sizeof body));
  auto d = exact(buf, kHeaderSize + kRadioParamsSize);
  RadioParams q;
  ASSERT_TRUE(decodeRadioState(d.data(), d.size(), &q));
  EXPECT_EQ(q.mode, p.mode);
  EXPECT_EQ(q.freq_hz, p.freq_hz);
  EXPECT_EQ(q.bw_hz, p.bw_hz);
  EXPECT_EQ(q.sync_word, p.sync_word);
  EXPECT_EQ(q.preamble_syms, p.preamble_syms);
  EXPECT_EQ(q.power_dbm, -9);
  EXPECT_EQ(q.payload_len_implicit, 7);
}

TEST(EtherWire, TxStartWelcomeAndSignalRoundTrip) {
  uint8_t buf[kMaxDatagram];
  uint8_t payload[kMaxFrame];
  // The product wraps at 256, and since 7 is odd no value repeats within 256 bytes. A payload that
  // was shifted by some bytes would therefore fail the comparison.
  for (size_t i = 0; i < sizeof payload; i++) payload[i] = uint8_t(i * 7);

  size_t n = encodeTxStart(buf, sizeof buf, 3, 77, sampleParams(), payload, 255);
  // The 27 bytes are a 4-byte sequence number, the 22 bytes of radio settings and one length byte.
  // 255 is the largest payload that byte can express.
  ASSERT_EQ(n, kHeaderSize + 27 + 255);
  auto d = exact(buf, n);
  uint32_t seq = 0;
  RadioParams p;
  const uint8_t* pl = nullptr;
  uint8_t plen = 0;
  ASSERT_TRUE(decodeTxStart(d.data(), d.size(), &seq, &p, &pl, &plen));
  EXPECT_EQ(seq, 77u);
  EXPECT_EQ(plen, 255);
  EXPECT_EQ(0, std::memcmp(pl, payload, 255));

  n = encodeWelcome(buf, sizeof buf, 3, WelcomeStatus::kUnknownStation, "no such id");
  d = exact(buf, n);
  WelcomeStatus st;
  const char* reason;
  size_t rlen;
  ASSERT_TRUE(decodeWelcome(d.data(), d.size(), &st, &reason, &rlen));
  EXPECT_EQ(st, WelcomeStatus::kUnknownStation);
  EXPECT_EQ(std::string(reason, rlen), "no such id");

  Signal s;
  s.tx_id = 0xdeadbeef;
  s.event = SignalEvent::kEnd;
  s.flags = kLocked | kOk;
  // Levels are in hundredths, so these are -112.5 dBm and -7.25 dB; both are negative to exercise
  // the sign.
  s.rssi_cdbm = -11250;
  s.snr_cdb = -725;
  s.freq_hz = 869618000;
  s.bw_hz = 62500;
  s.sf = 8;
  s.len = 5;
  s.payload = payload;
  n = encodeSignal(buf, sizeof buf, 3, s);
  ASSERT_EQ(n, kHeaderSize + kSignalFixedSize + 5);
  d = exact(buf, n);
  Signal r;
  ASSERT_TRUE(decodeSignal(d.data(), d.size(), &r));
  EXPECT_EQ(r.tx_id, s.tx_id);
  EXPECT_EQ(r.rssi_cdbm, -11250);
  EXPECT_EQ(r.snr_cdb, -725);
  EXPECT_EQ(r.len, 5);
  EXPECT_EQ(0, std::memcmp(r.payload, payload, 5));
}

// The ether's times ride after the payload; a signal without them (the
// form before they existed) still decodes, untimed.
TEST(EtherWire, SignalTimesAndLockRefusals) {
  uint8_t payload[3] = {7, 8, 9};
  Signal s;
  s.tx_id = 42;
  s.event = SignalEvent::kEnd;
  s.flags = kLocked | kOk;
  s.freq_hz = 869525000;
  s.bw_hz = 500000;
  s.sf = 7;
  s.len = 3;
  s.payload = payload;
  s.timed = true;
  s.age_us = 0x01020304;
  s.header_in_us = 11328;
  s.end_in_us = 20000;
  uint8_t buf[kMaxDatagram];
  size_t n = encodeSignal(buf, sizeof buf, 3, s);
  ASSERT_EQ(n, kHeaderSize + kSignalFixedSize + 3 + kSignalTimesSize);
  // Three 4-byte fields, low byte first: the age, then 11328 as 0x2C40, then 20000 as 0x4E20.
  const uint8_t times[] = {0x04, 0x03, 0x02, 0x01, 0x40, 0x2C, 0, 0, 0x20, 0x4E, 0, 0};
  EXPECT_EQ(0, std::memcmp(buf + kHeaderSize + kSignalFixedSize + 3, times, sizeof times));
  std::vector<uint8_t> d = exact(buf, n);
  Signal r;
  ASSERT_TRUE(decodeSignal(d.data(), d.size(), &r));
  EXPECT_TRUE(r.timed);
  EXPECT_EQ(r.age_us, 0x01020304u);
  EXPECT_EQ(r.header_in_us, 11328u);
  EXPECT_EQ(r.end_in_us, 20000u);
  EXPECT_EQ(0, std::memcmp(r.payload, payload, 3));
  // Byte 5 of the times is the second byte of header_in_us. Changing it from 0x2C to 0x7F makes
  // 0x7F40, or 32576, which is past the frame's end at 20000.
  d[kHeaderSize + kSignalFixedSize + 3 + 5] = 0x7F;  // the header would end after the frame
  EXPECT_FALSE(decodeSignal(d.data(), d.size(), &r));

  s.timed = false;
  d = exact(buf, encodeSignal(buf, sizeof buf, 3, s));
  ASSERT_TRUE(decodeSignal(d.data(), d.size(), &r));
  EXPECT_FALSE(r.timed);

  n = encodeLockRefused(buf, sizeof buf, 9, 0xA1B2C3D4, LockRefusal::kLate);
  const uint8_t want[] = {'B', 'R', 'K', 'L', 1, 15, 0, 0, 9, 0, 0, 0, 0xD4, 0xC3, 0xB2, 0xA1, 4};
  ASSERT_EQ(n, sizeof want);
  EXPECT_EQ(0, std::memcmp(buf, want, n));
  uint32_t tx_id = 0;
  // Preset to a different reason, so that kLate below can only come from the decode.
  LockRefusal why = LockRefusal::kBusy;
  d = exact(buf, n);
  ASSERT_TRUE(decodeLockRefused(d.data(), d.size(), &tx_id, &why));
  EXPECT_EQ(tx_id, 0xA1B2C3D4u);
  EXPECT_EQ(why, LockRefusal::kLate);
  d[16] = 5;  // the last reason there is
  ASSERT_TRUE(decodeLockRefused(d.data(), d.size(), &tx_id, &why));
  EXPECT_EQ(why, LockRefusal::kDropped);
  EXPECT_STREQ(lockRefusalName(why), "dropped");
  // The count used as a reason is already out of range, so a new reason has to raise the count
  // before either side accepts it.
  d[16] = uint8_t(kLockRefusalCount);
  EXPECT_FALSE(decodeLockRefused(d.data(), d.size(), &tx_id, &why)) << "unknown reason";
  // Goes back to buf because d now carries an unknown reason, which would be refused whatever its
  // length.
  EXPECT_FALSE(decodeLockRefused(buf, n - 1, &tx_id, &why)) << "short";
  EXPECT_EQ(encodeLockRefused(buf, sizeof buf, 9, 1, LockRefusal(kLockRefusalCount)), 0u);
  EXPECT_STREQ(lockRefusalName(LockRefusal::kNotListening), "not_listening");
}

// Each case takes a valid datagram and breaks one thing.
TEST(EtherWire, MalformedDatagramsAreRefused) {
  uint8_t payload[4] = {1, 2, 3, 4};
  Signal good;
  good.event = SignalEvent::kEnd;
  good.flags = kLocked | kOk;
  good.freq_hz = 868000000;
  good.bw_hz = 125000;
  good.sf = 7;
  good.len = 4;
  good.payload = payload;
  uint8_t sig[kMaxDatagram];
  size_t sig_n = encodeSignal(sig, sizeof sig, 1, good);
  ASSERT_GT(sig_n, 0u);

  struct Case {
    const char* what;
    size_t offset;  // byte to change (SIZE_MAX: none)
    uint8_t value;
    int size_delta;
  };
  // The signal is 36 bytes: header, 20 fixed bytes and 4 of payload. The first case cuts it to 11,
  // one less than a header. The bandwidth case turns 125000 (0x1E848) into 0x1E811, or 124945.
  const Case cases[] = {
      {"truncated header", SIZE_MAX, 0, -int(sig_n) + 11},
      {"bad magic", 0, 'X', 0},
      {"bad version", 4, 2, 0},
      {"unknown type", 5, 99, 0},
      {"type zero", 5, 0, 0},
      {"one byte short", SIZE_MAX, 0, -1},
      {"one byte extra", SIZE_MAX, 0, 1},
      {"length field too big", kHeaderSize + 19, 5, 0},
      {"unknown event", kHeaderSize + 4, 4, 0},
      {"unknown flag", kHeaderSize + 5, 0x07, 0},
      {"ok without lock", kHeaderSize + 5, kOk, 0},
      {"payload on start", kHeaderSize + 4, uint8_t(SignalEvent::kStart), 0},
      {"sf 13", kHeaderSize + 18, 13, 0},
      {"bandwidth not LoRa", kHeaderSize + 14, 0x11, 0},
  };
  for (const Case& c : cases) {
    // Starts again from the valid datagram, so that a refusal can be put down to this case's
    // change alone.
    std::vector<uint8_t> d(sig, sig + sig_n);
    if (c.offset != SIZE_MAX) d[c.offset] = c.value;
    d.resize(size_t(int(d.size()) + c.size_delta));
    Signal s;
    EXPECT_FALSE(decodeSignal(d.data(), d.size(), &s)) << c.what;
  }

  // Header-only messages carry no body; a join with trailing bytes is refused.
  uint8_t j[kHeaderSize + 1] = {};
  // The join fills the first 12 bytes and the last one stays 0 from the initializer, so the longer
  // read sees a flags byte with no flag set.
  encodeJoin(j, sizeof j, 1);
  EXPECT_FALSE(decodeHeader(j, sizeof j, nullptr));
  EXPECT_TRUE(decodeHeader(j, kHeaderSize, nullptr));
  // A decoder refuses a datagram of another type.
  RadioParams p;
  EXPECT_FALSE(decodeRadioState(j, kHeaderSize, &p));

  // Out-of-range radio settings.
  uint8_t rs[kMaxDatagram];
  size_t rs_n = encodeRadioState(rs, sizeof rs, 1, sampleParams());
  // Pairs of offset within the settings and a refused value: byte 0 is the mode, 9 the spreading
  // factor, 10 the coding rate, and 15 to 18 are switches for which 2 is out of range.
  const std::pair<size_t, uint8_t> bad_params[] = {
      {0, 6}, {9, 4}, {9, 13}, {10, 0}, {10, 5}, {15, 2}, {16, 2}, {17, 2}, {18, 2}};
  for (auto [off, v] : bad_params) {
    std::vector<uint8_t> d(rs, rs + rs_n);
    d[kHeaderSize + off] = v;
    EXPECT_FALSE(decodeRadioState(d.data(), d.size(), &p)) << "param byte " << off;
  }
  // TxStart whose length byte disagrees with the datagram.
  uint8_t tx[kMaxDatagram];
  size_t tx_n = encodeTxStart(tx, sizeof tx, 1, 1, sampleParams(), payload, 4);
  // Offset 26 is the length byte, behind the sequence number and the settings. It now claims five
  // bytes where four follow.
  tx[kHeaderSize + 26] = 5;
  EXPECT_FALSE(decodeTxStart(tx, tx_n, nullptr, nullptr, nullptr, nullptr));
  // With length 0 the pointer may be null, so the length has to be checked before any byte is
  // read.
  EXPECT_FALSE(decodeHeader(nullptr, 0, nullptr));
}

TEST(EtherWire, EncodersRefuseWhatDecodersWouldRefuse) {
  uint8_t buf[kMaxDatagram];
  EXPECT_EQ(encodeJoin(buf, kHeaderSize - 1, 1), 0u);
  RadioParams p = sampleParams();
  p.sf = 4;
  EXPECT_EQ(encodeRadioState(buf, sizeof buf, 1, p), 0u);
  Signal s;
  s.event = SignalEvent::kStart;
  s.freq_hz = 868000000;
  s.bw_hz = 125000;
  s.sf = 7;
  // kOk without kLocked contradicts itself: a frame cannot have survived at a station that never
  // locked on to it.
  s.flags = kOk;
  EXPECT_EQ(encodeSignal(buf, sizeof buf, 1, s), 0u);
  // Clears the bad flag first, so that the missing lock on a header event is the one thing left to
  // refuse.
  s.flags = 0;
  s.event = SignalEvent::kHeader;  // only sent to a locked station
  EXPECT_EQ(encodeSignal(buf, sizeof buf, 1, s), 0u);
  uint8_t payload[kMaxFrame] = {};
  // The stated capacity of 100 counts, not the real size of buf: this datagram would need 12 + 27
  // + 200 = 239 bytes.
  EXPECT_EQ(encodeTxStart(buf, 100, 1, 1, sampleParams(), payload, 200), 0u);
}

}  // namespace
}  // namespace brackle

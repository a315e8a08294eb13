// Transport codes of scoped floods.
#include <gtest/gtest.h>

#include "Packet.h"
#include "helpers/TransportKeyStore.h"
#include "test_util.h"

using crypto_test::hex;

namespace {

// Checks the 16-bit transport code that a TransportKey computes for a packet. The tests build
// packets with makePacket, change a field and compare codes, which shows that payload type,
// payload bytes, payload length and key count, while route, path, stored codes and version bits do
// not. hmacCode works out the expected value independently from the same key and payload. The
// remaining tests cover the two reserved values, an oversized length and the null-key check.
TransportKey testKey() {
  TransportKey k;
  for (int i = 0; i < 16; i++) k.key[i] = (uint8_t)(0x10 + i);
  return k;
}

// The payload must fit the packet's own buffer, as it is copied without a check. Path length and
// codes are zeroed so that tests start from known values.
mesh::Packet makePacket(uint8_t type, uint8_t route, const std::vector<uint8_t>& payload) {
  mesh::Packet p;
  p.header = (uint8_t)((type << PH_TYPE_SHIFT) | route);
  p.payload_len = (uint16_t)payload.size();
  memcpy(p.payload, payload.data(), payload.size());
  p.path_len = 0;
  p.transport_codes[0] = p.transport_codes[1] = 0;
  return p;
}

// Gives the raw value, with 0x0000 and 0xFFFF left as they are. MAC bytes 34 12 become 0x1234.
uint16_t hmacCode(const TransportKey& k, uint8_t type, const std::vector<uint8_t>& payload) {
  uint8_t mac[2];
  mesh::Utils::hmacSha256(mac, 2, k.key, 16, &type, 1, payload.data(), (int)payload.size());
  return (uint16_t)(mac[0] | (mac[1] << 8));
}

TEST(TransportCode, IsLittleEndianHmacOfTypeAndPayload) {
  auto k = testKey();
  std::vector<uint8_t> payload = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  auto p = makePacket(PKT_TEXT, ROUTE_FLOOD_SCOPED, payload);
  uint16_t code = k.calcTransportCode(&p);
  EXPECT_EQ(hmacCode(k, PKT_TEXT, payload), code);
}

TEST(TransportCode, IgnoresRouteTypePathAndCodes) {
  auto k = testKey();
  std::vector<uint8_t> payload = {0xAA, 0xBB, 0xCC};
  auto a = makePacket(PKT_GROUP_TEXT, ROUTE_FLOOD_SCOPED, payload);
  auto b = makePacket(PKT_GROUP_TEXT, ROUTE_FLOOD, payload);
  b.path_len = 3;
  b.path[0] = 9, b.path[1] = 8, b.path[2] = 7;
  b.transport_codes[0] = 0x1234;
  b.transport_codes[1] = 0x5678;
  b.header |= 0x40;  // payload version bits are not covered either
  EXPECT_EQ(k.calcTransportCode(&a), k.calcTransportCode(&b));
}

TEST(TransportCode, PayloadTypeAndBytesAndKeyMatter) {
  auto k = testKey();
  std::vector<uint8_t> payload(40, 0x42);
  auto base = makePacket(PKT_TEXT, ROUTE_FLOOD_SCOPED, payload);
  uint16_t c0 = k.calcTransportCode(&base);

  auto other_type = makePacket(PKT_ADVERT, ROUTE_FLOOD_SCOPED, payload);
  EXPECT_NE(c0, k.calcTransportCode(&other_type));
  // First, middle and last byte of the 40, to show that the whole payload is covered.
  for (size_t i : {0u, 20u, 39u}) {
    auto changed = base;
    changed.payload[i] ^= 0x01;
    EXPECT_NE(c0, k.calcTransportCode(&changed)) << i;
  }
  // The stored bytes stay the same here; just the length changes.
  auto shorter = base;
  shorter.payload_len = 39;
  EXPECT_NE(c0, k.calcTransportCode(&shorter));
  auto k2 = k;
  k2.key[15] ^= 0x80;
  EXPECT_NE(c0, k2.calcTransportCode(&base));
}

TEST(TransportCode, ReservedValuesAreNeverProduced) {
  // Payloads found offline whose HMAC under testKey() starts 00 00 and FF FF.
  auto k = testKey();
  auto zero = makePacket(PKT_TEXT, ROUTE_FLOOD_SCOPED, hex("c7e00100"));
  auto ones = makePacket(PKT_TEXT, ROUTE_FLOOD_SCOPED, hex("670b0100"));
  // These asserts confirm that the raw codes really are the reserved ones, so the checks below
  // exercise the replacement: 0 becomes 1 and 0xFFFF becomes 0xFFFE.
  ASSERT_EQ(0x0000, hmacCode(k, PKT_TEXT, hex("c7e00100")));
  ASSERT_EQ(0xFFFF, hmacCode(k, PKT_TEXT, hex("670b0100")));
  EXPECT_EQ(1, k.calcTransportCode(&zero));
  EXPECT_EQ(0xFFFE, k.calcTransportCode(&ones));
}

TEST(TransportCode, OversizedLengthReadsOnlyThePayloadBuffer) {
  auto k = testKey();
  auto p = makePacket(PKT_RAW, ROUTE_FLOOD_SCOPED, std::vector<uint8_t>(MAX_PACKET_PAYLOAD, 0x11));
  uint16_t full = k.calcTransportCode(&p);
  // The length is capped at MAX_PACKET_PAYLOAD, so the code equals that of the full buffer.
  p.payload_len = 0xFFFF;
  EXPECT_EQ(full, k.calcTransportCode(&p));
}

TEST(TransportKeyNull, AllZeroOnly) {
  TransportKey k{};
  EXPECT_TRUE(k.isNull());
  // Setting one byte at a time catches a check that skips part of the key.
  for (int i = 0; i < 16; i++) {
    TransportKey one{};
    one.key[i] = 0x01;
    EXPECT_FALSE(one.isNull()) << i;
  }
}

}  // namespace

// Packet record: header bits, path-length byte, wire form, packet hash.

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "Packet.h"

using mesh::Packet;

namespace {

// The path bytes copied depend on the vector, not on path_len, so a test can build a record whose
// declared path is invalid without supplying the bytes. Both vectors must fit the packet's arrays,
// as nothing here checks their size.
Packet makePacket(uint8_t header, uint8_t path_len, const std::vector<uint8_t>& path,
                  const std::vector<uint8_t>& payload) {
  Packet p;
  p.header = header;
  p.path_len = path_len;
  p.transport_codes[0] = p.transport_codes[1] = 0;
  if (!path.empty()) memcpy(p.path, path.data(), path.size());
  if (!payload.empty()) memcpy(p.payload, payload.data(), payload.size());
  p.payload_len = (uint16_t)payload.size();
  p._snr = 0;
  return p;
}

// A refused packet gives an empty vector, because writeTo() returns 0 for it. The largest valid
// packet is 254 bytes, so the buffer and the uint8_t length both suffice.
std::vector<uint8_t> wire(const Packet& p) {
  uint8_t buf[256];
  uint8_t n = p.writeTo(buf);
  return std::vector<uint8_t>(buf, buf + n);
}

std::vector<uint8_t> hashOf(const Packet& p) {
  uint8_t h[MAX_HASH_SIZE];
  p.calculatePacketHash(h);
  return std::vector<uint8_t>(h, h + MAX_HASH_SIZE);
}

// Route sits in bits 0-1, type in bits 2-5 and version in bits 6-7. ROUTE_FLOOD (1) with PKT_TEXT
// (2) gives 1 | 8 = 0x09, the first byte of many frames below.
uint8_t hdr(uint8_t route, uint8_t type, uint8_t ver = 0) { return (uint8_t)(route | (type << 2) | (ver << 6)); }

}  // namespace

TEST(PacketTest, ConstructorClearsLengthsAndHeader) {
  alignas(Packet) unsigned char raw[sizeof(Packet)];
  // Constructing over memory filled with 0xAB shows that the zeros come from the constructor and
  // not from memory that happened to be clear.
  memset(raw, 0xAB, sizeof(raw));
  Packet* p = new (raw) Packet();
  EXPECT_EQ(p->header, 0);
  EXPECT_EQ(p->path_len, 0);
  EXPECT_EQ(p->payload_len, 0);
}

TEST(PacketTest, HeaderFields) {
  Packet p;
  p.header = hdr(ROUTE_DIRECT_SCOPED, PKT_GROUP_TEXT, 2);
  EXPECT_EQ(p.getRouteType(), ROUTE_DIRECT_SCOPED);
  EXPECT_EQ(p.getPayloadType(), PKT_GROUP_TEXT);
  EXPECT_EQ(p.getPayloadVer(), 2);

  // Each route is either flood or direct, and being scoped is independent of that: both scoped
  // routes carry transport codes.
  struct { uint8_t route; bool flood, direct, codes; } cases[] = {
      {ROUTE_FLOOD_SCOPED, true, false, true},
      {ROUTE_FLOOD, true, false, false},
      {ROUTE_DIRECT, false, true, false},
      {ROUTE_DIRECT_SCOPED, false, true, true},
  };
  for (auto& c : cases) {
    p.header = hdr(c.route, PKT_TEXT);
    EXPECT_EQ(p.isRouteFlood(), c.flood) << int(c.route);
    EXPECT_EQ(p.isRouteDirect(), c.direct) << int(c.route);
    EXPECT_EQ(p.hasTransportCodes(), c.codes) << int(c.route);
  }
}

TEST(PacketTest, DoNotRetransmitMarkReadsAsDirectRaw) {
  Packet p = makePacket(hdr(ROUTE_FLOOD, PKT_TEXT), 0, {}, {1});
  EXPECT_FALSE(p.isMarkedDoNotRetransmit());
  // The mark is stored in the header itself, so the route and type getters stop returning the
  // original values. Code that still needs those has to read them before marking.
  p.markDoNotRetransmit();
  EXPECT_TRUE(p.isMarkedDoNotRetransmit());
  EXPECT_FALSE(p.isRouteFlood());
  EXPECT_EQ(p.getRouteType(), ROUTE_DIRECT_SCOPED);
  EXPECT_EQ(p.getPayloadType(), PKT_RAW);
}

TEST(PacketTest, PathLengthValidity) {
  // The top two bits plus one give the bytes per hash and the low six bits give the count; the
  // product may not exceed 64. 0x95 is 3 x 21 = 63 and passes, while 0x96 is 3 x 22 = 66 and
  // fails. Size code 3 is invalid even with a count of 0, as 0xC0 shows, although getPathByteLen()
  // still computes a length for it.
  struct { uint8_t byte; bool valid; uint8_t bytes; } cases[] = {
      {0x00, true, 0},   {0x3F, true, 63},  {0x60, true, 64},  {0x61, false, 66},
      {0x95, true, 63},  {0x96, false, 66}, {0x80, true, 0},   {0x40, true, 0},
      {0xC0, false, 0},  {0xC1, false, 4},  {0xFF, false, 252},
  };
  for (auto& c : cases) {
    EXPECT_EQ(Packet::isValidPathLen(c.byte), c.valid) << std::hex << int(c.byte);
    Packet p;
    p.path_len = c.byte;
    EXPECT_EQ(p.getPathByteLen(), c.bytes) << std::hex << int(c.byte);
  }
}

TEST(PacketTest, PathHashSizeAndCountSetters) {
  Packet p;
  // Size 3 is stored as code 2, so the byte is (2 << 6) | 5 = 0x85.
  p.setPathHashSizeAndCount(3, 5);
  EXPECT_EQ(p.path_len, 0x85);
  EXPECT_EQ(p.getPathHashSize(), 3);
  EXPECT_EQ(p.getPathHashCount(), 5);
  p.setPathHashCount(7);   // keeps the size code
  EXPECT_EQ(p.path_len, 0x87);
  p.setPathHashCount(64);  // masked: never spills into the size code
  EXPECT_EQ(p.path_len, 0x80);
  // 63 is the highest count the six bits hold, and size 1 has code 0, which leaves 0x3F.
  p.setPathHashSizeAndCount(1, 63);
  EXPECT_EQ(p.path_len, 0x3F);
}

TEST(PacketTest, WritePathCopiesDeclaredBytesOrNothing) {
  uint8_t src[200], dest[200];
  for (int i = 0; i < 200; i++) src[i] = (uint8_t)i;
  // The 0xEE filler differs from the source bytes expected at the checked positions, so a copy
  // that runs one byte too far, or a refused copy that writes anyway, shows up.
  memset(dest, 0xEE, sizeof(dest));
  EXPECT_EQ(Packet::writePath(dest, src, 0x43), 6u);   // 3 x 2 bytes
  EXPECT_EQ(0, memcmp(dest, src, 6));
  EXPECT_EQ(dest[6], 0xEE);

  memset(dest, 0xEE, sizeof(dest));
  EXPECT_EQ(Packet::writePath(dest, src, 0x61), 0u);   // 66 bytes: refused
  EXPECT_EQ(Packet::writePath(dest, src, 0xD1), 0u);   // 17 x 4 = 68 bytes: refused
  EXPECT_EQ(dest[0], 0xEE);

  memset(dest, 0xEE, sizeof(dest));
  // Unlike writePath(), which returns the number of bytes copied, copyPath() returns the
  // path-length byte, ready to be stored in the new record.
  EXPECT_EQ(Packet::copyPath(dest, src, 0x95), 0x95);  // returns the byte, copies 63
  EXPECT_EQ(0, memcmp(dest, src, 63));
  EXPECT_EQ(dest[63], 0xEE);
}

TEST(PacketTest, WireFormExactBytes) {
  // Flood, 2 one-byte hops, no transport codes.
  Packet a = makePacket(hdr(ROUTE_FLOOD, PKT_TEXT), 0x02, {0xA1, 0xB2}, {0x10, 0x20, 0x30});
  EXPECT_EQ(wire(a), (std::vector<uint8_t>{0x09, 0x02, 0xA1, 0xB2, 0x10, 0x20, 0x30}));
  // One header byte, one path-length byte, 2 path bytes and 3 payload bytes make 7. The scoped
  // packet below adds 4 bytes of codes: 1 + 4 + 1 + 2 + 1 = 9.
  EXPECT_EQ(a.getRawLength(), 7);

  // Scoped flood: codes little-endian after the header.
  Packet b = makePacket(hdr(ROUTE_FLOOD_SCOPED, PKT_ADVERT), 0x41, {0xC3, 0xD4}, {0x55});
  b.transport_codes[0] = 0x1234;
  b.transport_codes[1] = 0xABCD;
  EXPECT_EQ(wire(b), (std::vector<uint8_t>{0x10, 0x34, 0x12, 0xCD, 0xAB, 0x41, 0xC3, 0xD4, 0x55}));
  EXPECT_EQ(b.getRawLength(), 9);

  // Transport codes of an unscoped route never reach the air.
  Packet c = makePacket(hdr(ROUTE_DIRECT, PKT_ACK), 0, {}, {1, 2, 3, 4});
  c.transport_codes[0] = 0xFFFF;
  EXPECT_EQ(wire(c), (std::vector<uint8_t>{0x0E, 0x00, 1, 2, 3, 4}));
}

TEST(PacketTest, LargestPacketRoundTrips) {
  // Fills each part to its limit: 1 header + 4 code + 1 path-length + 64 path + 184 payload bytes
  // = 254, which still fits the uint8_t length passed to readFrom().
  std::vector<uint8_t> path(64), payload(MAX_PACKET_PAYLOAD);
  for (size_t i = 0; i < path.size(); i++) path[i] = (uint8_t)(i * 3);
  for (size_t i = 0; i < payload.size(); i++) payload[i] = (uint8_t)(255 - i);
  Packet p = makePacket(hdr(ROUTE_DIRECT_SCOPED, PKT_PATH), 0x60, path, payload);
  p.transport_codes[0] = 7;
  p.transport_codes[1] = 65535;
  auto w = wire(p);
  ASSERT_EQ(w.size(), 254u);
  EXPECT_EQ(p.getRawLength(), 254);

  Packet q;
  ASSERT_TRUE(q.readFrom(w.data(), (uint8_t)w.size()));
  EXPECT_EQ(q.header, p.header);
  EXPECT_EQ(q.path_len, 0x60);
  EXPECT_EQ(q.transport_codes[0], 7);
  EXPECT_EQ(q.transport_codes[1], 65535);
  EXPECT_EQ(0, memcmp(q.path, p.path, 64));
  EXPECT_EQ(q.payload_len, MAX_PACKET_PAYLOAD);
  EXPECT_EQ(0, memcmp(q.payload, p.payload, MAX_PACKET_PAYLOAD));
  // Serialising the parsed copy again compares the whole wire form in one step, beyond the single
  // fields checked above.
  EXPECT_EQ(wire(q), w);
}

TEST(PacketTest, WriteToRefusesRecordOutsideCapacities) {
  uint8_t buf[512];
  // 0x61 declares 33 hashes of 2 bytes, 66 in all, which is over the path capacity.
  Packet p = makePacket(hdr(ROUTE_FLOOD, PKT_TEXT), 0x61, {}, {1});
  EXPECT_EQ(p.writeTo(buf), 0);
  // 0xC1 stands for only 4 path bytes, so the refusal comes from size code 3 and not from the
  // length.
  p.path_len = 0xC1;
  EXPECT_EQ(p.writeTo(buf), 0);
  p.path_len = 0;
  // With the path valid again, the payload length alone, one over the limit, has to cause the
  // refusal.
  p.payload_len = MAX_PACKET_PAYLOAD + 1;
  EXPECT_EQ(p.writeTo(buf), 0);
}

TEST(PacketTest, ReadFromUnscopedClearsTransportCodes) {
  const uint8_t f[] = {hdr(ROUTE_FLOOD, PKT_TEXT), 0x01, 0xAA, 0x42};
  Packet p;
  // The codes start non-zero to imitate a reused record. An unscoped frame carries no codes, so
  // readFrom() has to zero them or values from an earlier packet would remain.
  p.transport_codes[0] = p.transport_codes[1] = 0x5555;
  ASSERT_TRUE(p.readFrom(f, sizeof(f)));
  EXPECT_EQ(p.transport_codes[0], 0);
  EXPECT_EQ(p.transport_codes[1], 0);
  EXPECT_EQ(p.payload_len, 1);
  EXPECT_EQ(p.payload[0], 0x42);
}

TEST(PacketTest, ReadFromRefusesShortAndInvalidFrames) {
  // Each frame is read from a heap copy of exactly its length, so a read past
  // the end shows up under AddressSanitizer.
  struct { std::vector<uint8_t> f; const char* why; } cases[] = {
      {{}, "empty"},
      {{0x09}, "header only"},
      {{0x09, 0x00}, "ends after the path-length byte"},
      {{0x09, 0x02, 0xA1, 0xB2}, "ends right after the path"},
      {{0x09, 0x03, 0xA1}, "path cut short"},
      {{0x09, 0xC1, 0, 0, 0, 0, 1}, "size code 3"},
      {{0x09, 0x61}, "path over 64 bytes"},
      {{0x08, 0x01, 0x02, 0x03, 0x04, 0x00}, "scoped, 6 bytes, no payload"},
      {{0x08, 0x01, 0x02, 0x03}, "scoped, codes cut short"},
      {{0x0B, 0x00}, "scoped direct without payload"},
  };
  // The table cuts frames off at each stage of parsing. A frame needs at least one payload byte,
  // so one that ends exactly after its path is refused too; in a scoped frame the four code bytes
  // come before the path-length byte.
  for (auto& c : cases) {
    // The empty case still gets a one-byte buffer, but the length passed stays 0, so nothing in it
    // may be read.
    uint8_t* buf = new uint8_t[c.f.size() ? c.f.size() : 1];
    if (!c.f.empty()) memcpy(buf, c.f.data(), c.f.size());
    Packet p;
    EXPECT_FALSE(p.readFrom(buf, (uint8_t)c.f.size())) << c.why;
    delete[] buf;
  }
}

TEST(PacketTest, ReadFromRefusesPayloadOver184) {
  uint8_t f[255];
  memset(f, 0x11, sizeof(f));
  f[0] = hdr(ROUTE_FLOOD, PKT_RAW);
  f[1] = 0x00;
  Packet p;
  // Two bytes of header and path length precede the payload, so 186 bytes carry exactly the 184
  // allowed and 187 carry one too many.
  EXPECT_TRUE(p.readFrom(f, 2 + 184));
  EXPECT_FALSE(p.readFrom(f, 2 + 185));
  // The path itself is valid here, so only the payload limit can reject the frame: 255 - 2 - 63 =
  // 190.
  f[1] = 0x3F;   // 63 path bytes leave 190 payload bytes in 255
  EXPECT_FALSE(p.readFrom(f, 255));
}

TEST(PacketTest, HashKnownValues) {
  // First 8 bytes of SHA-256(type || payload), and for a trace SHA-256(type ||
  // path_len as 2 bytes LE || payload).
  Packet t = makePacket(hdr(ROUTE_FLOOD, PKT_TEXT), 0, {}, {'h', 'e', 'l', 'l', 'o'});
  EXPECT_EQ(hashOf(t), (std::vector<uint8_t>{0x29, 0xf3, 0xce, 0xd0, 0xb1, 0x71, 0xe5, 0x26}));
  // The path length 3 enters the digest as the bytes 03 00, while the three path bytes stay out of
  // it.
  Packet tr = makePacket(hdr(ROUTE_DIRECT, PKT_TRACE), 3, {9, 9, 9}, {1, 2, 3, 4});
  EXPECT_EQ(hashOf(tr), (std::vector<uint8_t>{0x00, 0xb6, 0x4d, 0xfb, 0x0c, 0x6e, 0xa5, 0xab}));
}

TEST(PacketTest, HashIgnoresRouteCodesAndPathExceptForTraces) {
  // The three packets share type and payload but differ in route, path and codes. Equal hashes are
  // what let the seen table recognise a copy that arrived another way.
  Packet a = makePacket(hdr(ROUTE_FLOOD, PKT_GROUP_TEXT), 0x02, {1, 2}, {5, 6, 7});
  Packet b = makePacket(hdr(ROUTE_FLOOD_SCOPED, PKT_GROUP_TEXT), 0x43, {9, 8, 7, 6, 5, 4}, {5, 6, 7});
  b.transport_codes[0] = 0x1111;
  b.transport_codes[1] = 0x2222;
  Packet c = makePacket(hdr(ROUTE_DIRECT, PKT_GROUP_TEXT), 0, {}, {5, 6, 7});
  EXPECT_EQ(hashOf(a), hashOf(b));
  EXPECT_EQ(hashOf(a), hashOf(c));

  // Changes the type alone, then the last payload byte alone, to show that either one is enough to
  // alter the hash.
  Packet other_type = makePacket(hdr(ROUTE_FLOOD, PKT_GROUP_DATA), 0x02, {1, 2}, {5, 6, 7});
  EXPECT_NE(hashOf(a), hashOf(other_type));
  Packet other_payload = makePacket(hdr(ROUTE_FLOOD, PKT_GROUP_TEXT), 0x02, {1, 2}, {5, 6, 8});
  EXPECT_NE(hashOf(a), hashOf(other_payload));

  // A trace keeps its payload while its path grows at each hop, so the path length has to count or
  // the next hop's copy would look like a duplicate.
  Packet t1 = makePacket(hdr(ROUTE_DIRECT, PKT_TRACE), 1, {0x10}, {1, 2, 3});
  Packet t2 = makePacket(hdr(ROUTE_DIRECT, PKT_TRACE), 2, {0x10, 0x20}, {1, 2, 3});
  Packet t2b = makePacket(hdr(ROUTE_DIRECT, PKT_TRACE), 2, {0x77, 0x66}, {1, 2, 3});
  EXPECT_NE(hashOf(t1), hashOf(t2));
  EXPECT_EQ(hashOf(t2), hashOf(t2b));   // the count enters the hash, the SNR bytes do not
}

TEST(PacketTest, SnrQuarterDecibels) {
  Packet p;
  // The stored value is in quarter decibels. -7.6 x 4 = -30.4, and the cast to int truncates
  // toward zero to -30, which reads back as -7.5.
  p._snr = (int8_t)(int)(-7.6f * 4);
  EXPECT_EQ(p._snr, -30);
  EXPECT_FLOAT_EQ(p.getSNR(), -7.5f);
  p._snr = 47;
  EXPECT_FLOAT_EQ(p.getSNR(), 11.75f);
}

#pragma once
// mesh::Packet: one radio packet being received, held, forwarded or sent; its
// header bits, path-length byte, wire form and 8-byte packet hash. Records live
// in the packet pool (helpers/StaticPoolPacketManager.h); main thread only.

#include <stddef.h>
#include <stdint.h>

// Capacities of the record and of one radio frame.
#define MAX_PATH_SIZE        64   // path bytes: hash count x hash size never exceeds this
#define MAX_PACKET_PAYLOAD  184
#define MAX_TRANS_UNIT      255   // largest radio frame
#define MAX_HASH_SIZE         8   // packet hash length (truncated SHA-256)

// Header byte:  bit 7 6 | 5 4 3 2      | 1 0
//               version | payload type | route type
#define PH_ROUTE_MASK     0x03
#define PH_TYPE_SHIFT     2
#define PH_TYPE_MASK      0x0F
#define PH_VER_SHIFT      6
#define PH_VER_MASK       0x03

#define ROUTE_FLOOD_SCOPED   0x00   // flood carrying two transport codes
#define ROUTE_FLOOD          0x01   // flood; each repeater appends its hash to the path
#define ROUTE_DIRECT         0x02   // direct; path lists the hops still to go
#define ROUTE_DIRECT_SCOPED  0x03   // direct carrying two transport codes

#define PKT_REQUEST        0x00
#define PKT_RESPONSE       0x01
#define PKT_TEXT           0x02
#define PKT_ACK            0x03
#define PKT_ADVERT         0x04
#define PKT_GROUP_TEXT     0x05
#define PKT_GROUP_DATA     0x06
#define PKT_ANON_REQUEST   0x07
#define PKT_PATH           0x08
#define PKT_TRACE          0x09
#define PKT_MULTIPART      0x0A
#define PKT_CONTROL        0x0B
// 0x0C-0x0E are unused: received and released without effect.
#define PKT_RAW            0x0F

#define PAYLOAD_VER_1      0x00   // the only payload version on the air

// Path-length byte:  bit 7 6             | 5 4 3 2 1 0
//                    hash size - 1 (0-2) | hash count (0-63)
// Size code 3 is reserved and makes the byte invalid. For PKT_TRACE the byte is
// a plain count of collected SNR bytes (always < 64, so it reads as size 1).
#define PATH_HASH_COUNT_MASK  0x3F
#define PATH_HASH_SIZE_SHIFT  6

// Wire form (no padding, little-endian codes, no payload length, no checksum):
//   [0]        header
//   [1..2]     transport_codes[0]   } only for ROUTE_FLOOD_SCOPED and
//   [3..4]     transport_codes[1]   } ROUTE_DIRECT_SCOPED
//   [1 or 5]   path-length byte
//   next       count x size path bytes
//   next       payload, to the end of the frame
// Largest: 1 + 4 + 1 + 64 + 184 = 254 bytes.

namespace mesh {

class Packet {
public:
  Packet();   // header, path_len, payload_len = 0; other fields left as they are

  uint8_t header;
  uint16_t payload_len;
  uint16_t path_len;            // the encoded path-length byte; upper 8 bits always 0
  uint16_t transport_codes[2];
  uint8_t path[MAX_PATH_SIZE];
  uint8_t payload[MAX_PACKET_PAYLOAD];
  int8_t _snr;                  // reception SNR in 0.25 dB units; 0 for local packets

  uint8_t getRouteType() const { return header & PH_ROUTE_MASK; }
  bool isRouteFlood() const { return getRouteType() == ROUTE_FLOOD_SCOPED || getRouteType() == ROUTE_FLOOD; }
  bool isRouteDirect() const { return getRouteType() == ROUTE_DIRECT || getRouteType() == ROUTE_DIRECT_SCOPED; }
  bool hasTransportCodes() const { return getRouteType() == ROUTE_FLOOD_SCOPED || getRouteType() == ROUTE_DIRECT_SCOPED; }
  uint8_t getPayloadType() const { return (header >> PH_TYPE_SHIFT) & PH_TYPE_MASK; }
  uint8_t getPayloadVer() const { return (header >> PH_VER_SHIFT) & PH_VER_MASK; }

  uint8_t getPathHashSize() const { return ((path_len >> PATH_HASH_SIZE_SHIFT) & 0x03) + 1; }
  uint8_t getPathHashCount() const { return path_len & PATH_HASH_COUNT_MASK; }
  uint8_t getPathByteLen() const { return getPathHashCount() * getPathHashSize(); }
  // Masks n to 6 bits, so an out-of-range count can never spill into the size code.
  void setPathHashCount(uint8_t n) { path_len = (path_len & 0xC0) | (n & PATH_HASH_COUNT_MASK); }
  void setPathHashSizeAndCount(uint8_t sz, uint8_t n) {
    path_len = (uint8_t)(((sz - 1) & 0x03) << PATH_HASH_SIZE_SHIFT) | (n & PATH_HASH_COUNT_MASK);
  }

  static bool isValidPathLen(uint8_t path_len);
  // Copies count x size bytes and returns that number; copies nothing and
  // returns 0 when the byte count would exceed MAX_PATH_SIZE.
  static size_t writePath(uint8_t* dest, const uint8_t* src, uint8_t path_len);
  // writePath, then returns path_len unchanged: p->path_len = copyPath(p->path, src, len).
  static uint8_t copyPath(uint8_t* dest, const uint8_t* src, uint8_t path_len);

  // Set once this node consumed the packet as its final recipient: never forwarded.
  void markDoNotRetransmit() { header = 0xFF; }
  bool isMarkedDoNotRetransmit() const { return header == 0xFF; }

  float getSNR() const { return ((float)_snr) / 4.0f; }

  int getRawLength() const;
  // dest must hold getRawLength() bytes (at most 254). A record outside its
  // capacities (invalid path-length byte, payload_len > 184) writes nothing and returns 0.
  uint8_t writeTo(uint8_t* dest) const;
  // Parses stored or app-supplied bytes; needs at least one payload byte. Never
  // reads past len; on failure the record may be partly overwritten.
  bool readFrom(const uint8_t* src, uint8_t len);
  // hash receives MAX_HASH_SIZE bytes.
  void calculatePacketHash(uint8_t* hash) const;
};

}  // namespace mesh

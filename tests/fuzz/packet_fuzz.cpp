// Radio packet wire form: a frame that parses writes back to exactly the
// same bytes, and its recorded lengths agree with the frame's.
#include <cstring>

#include <Packet.h>

#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > MAX_TRANS_UNIT) return 0;
  mesh::Packet p;
  if (!p.readFrom(data, static_cast<uint8_t>(size))) return 0;
  FUZZ_CHECK(p.payload_len >= 1 && p.payload_len <= MAX_PACKET_PAYLOAD, "payload_len %u", p.payload_len);
  FUZZ_CHECK(mesh::Packet::isValidPathLen(static_cast<uint8_t>(p.path_len)), "path_len %02x", p.path_len);
  FUZZ_CHECK(p.getRawLength() == static_cast<int>(size), "raw length %d of %zu", p.getRawLength(), size);
  uint8_t out[MAX_TRANS_UNIT];
  uint8_t n = p.writeTo(out);
  FUZZ_CHECK(n == size && std::memcmp(out, data, size) == 0, "wrote %u bytes of %zu, or other bytes", n, size);
  mesh::Packet q;
  FUZZ_CHECK(q.readFrom(out, n), "its own output does not parse");
  uint8_t h1[MAX_HASH_SIZE], h2[MAX_HASH_SIZE];
  p.calculatePacketHash(h1);
  q.calculatePacketHash(h2);
  FUZZ_CHECK(std::memcmp(h1, h2, sizeof h1) == 0, "hash differs after a round trip");
  return 0;
}

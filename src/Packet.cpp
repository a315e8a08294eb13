/*
 * Converts a packet record to and from its radio frame and derives the hash that identifies it.
 * Reading and writing share one field order and both refuse a path-length byte that isValidPathLen
 * rejects, which keeps path copies inside the 64-byte array. The route bits in the header decide
 * whether four bytes of transport codes are present, so the header must be set before a length or
 * wire form is computed.
 */
#include "Packet.h"

#include <string.h>

#include <sodium.h>

namespace mesh {

Packet::Packet() : header(0), payload_len(0), path_len(0) {}

bool Packet::isValidPathLen(uint8_t path_len) {
  uint8_t code = path_len >> PATH_HASH_SIZE_SHIFT;
  if (code == 3) return false;
  // 0x60 is code 1, count 32: 32 x 2 = 64 bytes just fits, while 0x61 needs 66 and is refused.
  return (path_len & PATH_HASH_COUNT_MASK) * (code + 1) <= MAX_PATH_SIZE;
}

size_t Packet::writePath(uint8_t* dest, const uint8_t* src, uint8_t path_len) {
  size_t n = (size_t)(path_len & PATH_HASH_COUNT_MASK) * ((path_len >> PATH_HASH_SIZE_SHIFT) + 1);
  if (n > MAX_PATH_SIZE) return 0;
  memcpy(dest, src, n);
  return n;
}

uint8_t Packet::copyPath(uint8_t* dest, const uint8_t* src, uint8_t path_len) {
  writePath(dest, src, path_len);
  return path_len;
}

int Packet::getRawLength() const {
  return 2 + getPathByteLen() + payload_len + (hasTransportCodes() ? 4 : 0);
}

uint8_t Packet::writeTo(uint8_t* dest) const {
  // The fields are public; a record that was filled past its capacities must
  // not turn into an overrun here.
  if (path_len > 0xFF || !isValidPathLen((uint8_t)path_len) || payload_len > MAX_PACKET_PAYLOAD) return 0;

  // The limits checked above cap the frame at 254 bytes, so this 8-bit index cannot wrap.
  uint8_t i = 0;
  dest[i++] = header;
  if (hasTransportCodes()) {
    dest[i++] = transport_codes[0] & 0xFF;
    dest[i++] = transport_codes[0] >> 8;
    dest[i++] = transport_codes[1] & 0xFF;
    dest[i++] = transport_codes[1] >> 8;
  }
  dest[i++] = (uint8_t)path_len;
  i += writePath(dest + i, path, (uint8_t)path_len);
  memcpy(dest + i, payload, payload_len);
  i += payload_len;
  return i;
}

bool Packet::readFrom(const uint8_t* src, uint8_t len) {
  if (len < 1) return false;
  int i = 0;
  header = src[i++];
  if (hasTransportCodes()) {
    if (len < 5) return false;
    transport_codes[0] = (uint16_t)(src[1] | (src[2] << 8));
    transport_codes[1] = (uint16_t)(src[3] | (src[4] << 8));
    i = 5;
  } else {
    // Overwrites whatever codes the record held before, since this route type carries none.
    transport_codes[0] = transport_codes[1] = 0;
  }
  if (i >= len) return false;
  if (!isValidPathLen(src[i])) return false;
  path_len = src[i++];
  int n = getPathByteLen();
  if (i + n >= len) return false;   // also demands at least one payload byte
  memcpy(path, src + i, n);
  i += n;
  int plen = len - i;
  if (plen > MAX_PACKET_PAYLOAD) return false;
  memcpy(payload, src + i, plen);
  payload_len = (uint16_t)plen;
  return true;
}

// Route bits, transport codes and path bytes stay out of the hash, so copies of a flood arriving
// through different repeaters match in the seen table.
void Packet::calculatePacketHash(uint8_t* hash) const {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  uint8_t t = getPayloadType();
  crypto_hash_sha256_update(&st, &t, 1);
  if (t == PKT_TRACE) {
    // Each hop of a trace adds one SNR byte, so every hop hashes differently.
    uint8_t pl[2] = {(uint8_t)(path_len & 0xFF), (uint8_t)(path_len >> 8)};
    crypto_hash_sha256_update(&st, pl, 2);
  }
  // Clamped so that an oversized payload_len cannot make the hash read past the payload array.
  uint16_t n = payload_len <= MAX_PACKET_PAYLOAD ? payload_len : MAX_PACKET_PAYLOAD;
  crypto_hash_sha256_update(&st, payload, n);
  uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, digest);
  memcpy(hash, digest, MAX_HASH_SIZE);
}

}  // namespace mesh

#include "TransportKeyStore.h"

#include "Utils.h"

uint16_t TransportKey::calcTransportCode(const mesh::Packet* packet) const {
  uint8_t type = packet->getPayloadType();
  // A record claiming more than the payload buffer holds is hashed over the
  // buffer only; nothing past it is read.
  int len = packet->payload_len <= MAX_PACKET_PAYLOAD ? packet->payload_len : MAX_PACKET_PAYLOAD;
  uint8_t mac[2];
  mesh::Utils::hmacSha256(mac, sizeof(mac), key, sizeof(key), &type, 1, packet->payload, len);
  uint16_t code = (uint16_t)(mac[0] | (mac[1] << 8));
  if (code == 0) return 1;
  if (code == 0xFFFF) return 0xFFFE;
  return code;
}

bool TransportKey::isNull() const {
  for (uint8_t b : key) {
    if (b != 0) return false;
  }
  return true;
}

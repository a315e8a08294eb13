// The node's packet trace for TARNWICK_LOG=debug: one line per packet
// received, forwarded, dropped (with the router's reason), queued and sent,
// with its route, type and packet hash. Nothing here changes what the node
// does; at the default level every hook returns before formatting anything.
#include <Logging.h>

#include <stdio.h>
#include <string.h>

#include "MyMesh.h"

namespace {

const char* routeName(uint8_t route) {
  static const char* kNames[4] = {"transport_flood", "flood", "direct", "transport_direct"};
  return kNames[route & 3];
}

const char* typeName(uint8_t type) {
  static const char* kNames[16] = {"request", "response", "text",      "ack",     "advert",  "group_text",
                                   "group_data", "anon_request", "path", "trace", "multipart", "control",
                                   "type_12", "type_13", "type_14", "raw"};
  return kNames[type & 15];
}

bool debugOn() { return arduino::getLogLevel() >= arduino::LogDebug; }

// "flood advert 6cc5e890b6a08c69 hops 1" for a packet, read with `header`
// (a packet this node consumed carries its mark by then, not the header it came with).
void describe(char* out, size_t cap, const mesh::Packet* packet, uint8_t header) {
  mesh::Packet copy = *packet;
  copy.header = header;
  uint8_t hash[8];
  copy.calculatePacketHash(hash);
  char hex[17];
  for (int i = 0; i < 8; i++) snprintf(&hex[2 * i], 3, "%02x", hash[i]);
  snprintf(out, cap, "%s %s %s hops %u", routeName(copy.getRouteType()), typeName(copy.getPayloadType()), hex,
           copy.getPayloadType() == PKT_TRACE ? (unsigned)copy.path_len : (unsigned)copy.getPathHashCount());
}

}  // namespace

void MyMesh::logRx(mesh::Packet* packet, int len, float score) {
  if (!debugOn()) return;
  char d[96];
  describe(d, sizeof d, packet, packet->header);
  arduino::log_d("packet recv %s len %d snr %.2f score %.2f", d, len, packet->getSNR(), score);
}

void MyMesh::logDrop(const mesh::Packet* packet, uint8_t header, const char* reason) {
  if (!debugOn()) return;
  char d[96];
  describe(d, sizeof d, packet, header);
  arduino::log_d("packet drop %s: %s", d, reason);
}

void MyMesh::logForward(const mesh::Packet* packet, uint8_t priority, uint32_t delay_millis) {
  if (!debugOn()) return;
  char d[96];
  describe(d, sizeof d, packet, packet->header);
  arduino::log_d("packet forward %s priority %u in %lu ms", d, (unsigned)priority, (unsigned long)delay_millis);
}

void MyMesh::logQueued(const mesh::Packet* packet, uint8_t priority, uint32_t delay_millis) {
  if (!debugOn()) return;
  char d[96];
  describe(d, sizeof d, packet, packet->header);
  arduino::log_d("packet queue %s priority %u in %lu ms", d, (unsigned)priority, (unsigned long)delay_millis);
}

void MyMesh::logTx(mesh::Packet* packet, int len) {
  if (!debugOn()) return;
  char d[96];
  describe(d, sizeof d, packet, packet->header);
  arduino::log_d("packet sent %s len %d", d, len);
}

void MyMesh::logTxFail(mesh::Packet* packet, int len) {
  if (!debugOn()) return;
  char d[96];
  describe(d, sizeof d, packet, packet->header);
  arduino::log_d("packet send failed %s len %d", d, len);
}

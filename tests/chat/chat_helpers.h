// Small builders shared by the chat-layer tests: synthetic contacts, advert
// frames made by a real node, and a one-node delivery helper.
#pragma once

#include <string.h>

#include <vector>

#include "chat_fixture.h"

namespace chat_test {

// A contact whose key starts with `first` and continues with `n` (so keys are
// distinct but can share the 1-byte hash).
inline ContactInfo syntheticContact(uint8_t first, uint32_t n, uint32_t lastmod, uint8_t type = ADV_TYPE_CHAT) {
  ContactInfo c;
  c.id.pub_key[0] = first;
  memcpy(&c.id.pub_key[1], &n, sizeof(n));
  c.id.pub_key[31] = 0x5A;
  snprintf(c.name, sizeof(c.name), "c%u", n);
  c.type = type;
  c.out_path_len = ContactInfo::OUT_PATH_UNKNOWN;
  c.lastmod = lastmod;
  return c;
}

// The wire form of an advert by `from`, as received after `hops` flood hops
// (or zero-hop direct when direct is set).
inline std::vector<uint8_t> advertFrame(ChatNode& from, const char* name, uint8_t hops = 0, bool direct = false,
                                        bool with_pos = false, double lat = 0, double lon = 0) {
  mesh::Packet* p = with_pos ? from.mesh.createSelfAdvert(name, lat, lon) : from.mesh.createSelfAdvert(name);
  std::vector<uint8_t> out;
  if (!p) return out;
  p->header = (p->header & ~PH_ROUTE_MASK) | (direct ? ROUTE_DIRECT : ROUTE_FLOOD);
  p->setPathHashSizeAndCount(1, hops);
  for (int i = 0; i < hops; i++) p->path[i] = static_cast<uint8_t>(0xA0 + i);
  uint8_t buf[MAX_TRANS_UNIT];
  uint8_t len = p->writeTo(buf);
  out.assign(buf, buf + len);
  from.mesh.releasePacket(p);
  return out;
}

// Hands one frame to a lone node and runs a few loop passes.
inline void deliver(ChatNode& n, const std::vector<uint8_t>& frame, int passes = 3) {
  n.radio.inject(frame.data(), static_cast<int>(frame.size()));
  for (int i = 0; i < passes; i++) {
    n.mesh.loop();
    n.ms->now++;
  }
}

inline void runNode(ChatNode& n, uint64_t ms) {
  for (uint64_t i = 0; i < ms; i++) {
    n.mesh.loop();
    n.ms->now++;
  }
}

}  // namespace chat_test

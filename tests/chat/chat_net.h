// Several TestChat nodes on the in-memory medium of tests/support. The medium
// carries frames with airtime and half duplex; this helper runs each node's
// chat-layer loop (which the medium's attach() would bypass, since it calls
// the dispatcher's loop) and then one medium step, per simulated millisecond.
#pragma once

#include <memory>
#include <vector>

#include <TestMedium.h>
#include <TestNodeKit.h>

#include "chat_fixture.h"

namespace chat_test {

struct NetNode {
  tarnwick_test::NodeKit kit;
  TestChat mesh;
  int radio_id;

  NetNode(tarnwick_test::Medium& m, int id, uint64_t seed)
      : kit(seed), mesh(m.radio(id), m.clock(), kit.rng, kit.rtc, kit.pool, kit.tables), radio_id(id) {
    tarnwick_test::SeededRNG key_rng(seed * 1000003u + 7u);
    do {
      mesh.self_id = mesh::LocalIdentity(&key_rng);
    } while (mesh.self_id.pub_key[0] == 0x00 || mesh.self_id.pub_key[0] == 0xFF);
    mesh.begin();
  }
  int freePackets() const { return kit.pool.getFreeCount(); }
  ContactInfo contactFor(const NetNode& other, const char* name, uint8_t type = ADV_TYPE_CHAT) const {
    ContactInfo c;
    c.id = other.mesh.self_id;
    StrHelper::strncpy(c.name, name, sizeof(c.name));
    c.type = type;
    c.out_path_len = ContactInfo::OUT_PATH_UNKNOWN;
    c.lastmod = 1;
    return c;
  }
  ContactInfo* contactOf(const NetNode& other) {
    return mesh.lookupContactByPubKey(other.mesh.self_id.pub_key, PUB_KEY_SIZE);
  }
};

class ChatNet {
public:
  tarnwick_test::Medium medium;
  std::vector<std::unique_ptr<NetNode>> nodes;

  NetNode& add(uint64_t seed) {
    int id = medium.addRadio();
    nodes.emplace_back(new NetNode(medium, id, seed));
    return *nodes.back();
  }
  NetNode& operator[](size_t i) { return *nodes[i]; }

  void step() {
    for (auto& n : nodes) n->mesh.loop();
    medium.run(1);
  }
  void run(uint64_t ms) {
    for (uint64_t i = 0; i < ms; i++) step();
  }
  template <typename Pred>
  bool runUntil(uint64_t max_ms, Pred pred) {
    for (uint64_t i = 0; i < max_ms; i++) {
      if (pred()) return true;
      step();
    }
    return pred();
  }
  // Transmissions of one node with a given payload type, in order.
  std::vector<const tarnwick_test::Medium::Transmission*> sent(int from, int payload_type) const {
    std::vector<const tarnwick_test::Medium::Transmission*> out;
    for (const auto& t : medium.transmissions()) {
      if (t.from == from && ((t.bytes[0] >> 2) & 0x0F) == payload_type) out.push_back(&t);
    }
    return out;
  }
  bool allPoolsWhole() const {
    for (auto& n : nodes) {
      if (n->freePackets() != tarnwick_test::NodeKit::POOL_SIZE) return false;
    }
    return true;
  }
};

// Opens a peer datagram (PKT_REQUEST/RESPONSE/TEXT/PATH) that `from` sent to
// `to`: returns the padded plaintext length, 0 when it does not open.
inline int openDatagram(const std::vector<uint8_t>& frame, const mesh::LocalIdentity& to,
                        const mesh::Identity& from, uint8_t* out) {
  mesh::Packet p;
  if (!p.readFrom(frame.data(), static_cast<uint8_t>(frame.size()))) return 0;
  uint8_t secret[32];
  to.calcSharedSecret(secret, from);
  return mesh::Utils::MACThenDecrypt(secret, out, &p.payload[2], p.payload_len - 2);
}

// The same for an anonymous request (sender key in the clear at 1..32).
inline int openAnonDatagram(const std::vector<uint8_t>& frame, const mesh::LocalIdentity& to, uint8_t* out) {
  mesh::Packet p;
  if (!p.readFrom(frame.data(), static_cast<uint8_t>(frame.size()))) return 0;
  uint8_t secret[32];
  to.calcSharedSecret(secret, &p.payload[1]);
  return mesh::Utils::MACThenDecrypt(secret, out, &p.payload[33], p.payload_len - 33);
}

}  // namespace chat_test

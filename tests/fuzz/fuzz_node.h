// A companion node for the fuzz targets: the companion tests' fixture parts
// (tests/companion/companion_fixture.h) with a frame link that checks every
// frame the node writes, and helpers to ask a command and collect the
// frames that answer it. Single-threaded.
#pragma once

#include <vector>

#include "companion_fixture.h"
#include "fuzz_check.h"

namespace fuzz {

using companion_test::Bytes;

class CheckedSerial : public companion_test::FakeSerial {
 public:
  size_t writeFrame(const uint8_t* src, size_t len) override {
    FUZZ_CHECK(len >= 1 && len <= MAX_FRAME_SIZE, "the node wrote a frame of %zu bytes", len);
    return FakeSerial::writeFrame(src, len);
  }
};

// companion_test::Node with the checked link.
struct FuzzNode {
  companion_test::NodeRoot& root;
  tarnwick_test::NodeKit kit;
  companion_test::FakeHost host;
  CheckedSerial serial;
  companion_test::ProbeMesh mesh;

  FuzzNode(tarnwick_test::Medium& m, int id, companion_test::NodeRoot& r, uint64_t seed)
      : root(r), kit(seed), host(seed),
        mesh(m.radio(id), m.clock(), kit.pool, kit.rng, r.rtc, kit.tables, r.store, host) {
    mesh.begin(false);
    mesh.startInterface(serial);
  }
  const uint8_t* pubKey() const { return mesh.self_id.pub_key; }
};

inline bool isPush(const Bytes& f) { return !f.empty() && f[0] >= 0x80; }

// Sends `cmd` and runs the node's passes (on its own, without the medium)
// until its answer is complete: one response frame, or for a contact
// listing everything up to RSP_CONTACTS_END. Returns the response frames.
inline std::vector<Bytes> ask(FuzzNode& n, const Bytes& cmd) {
  n.serial.inbox.push_back(cmd);
  std::vector<Bytes> got;
  for (int pass = 0; pass < 2000; pass++) {
    n.mesh.loop();
    for (Bytes& f : n.serial.take())
      if (!isPush(f)) got.push_back(std::move(f));
    if (got.empty()) continue;
    if (got.front()[0] != RSP_CONTACTS_BEGIN || got.back()[0] == RSP_CONTACTS_END || got.back()[0] == RSP_ERROR)
      break;
  }
  return got;
}

}  // namespace fuzz

// The whole node, in process: two companion nodes A and B on the in-memory
// medium, hearing each other. The input drives them with companion commands
// and with frames A receives from the air; every frame a node writes is a
// whole frame (1..176 bytes), every command is answered, and once the
// traffic has died down every packet is back in both pools.
//
// Input: a sequence of operations, each one byte (op % 8) and its data:
//   0 | len | bytes   a command to A           1 | len | bytes  the same to B
//   2 | len | snr | bytes  a frame A hears     3 | n    run n x 5 ms
//   4  A floods its advert                     5 | len | text  A texts B
//   6 | len | text  B posts on channel 0       7  B floods its advert
#include "fuzz_node.h"

namespace {

using companion_test::cat;
using companion_test::u32le;
using fuzz::Bytes;

struct Mesh {
  tarnwick_test::Medium medium;
  companion_test::NodeRoot root_a, root_b;
  int id_a = medium.addRadio(), id_b = medium.addRadio();
  fuzz::FuzzNode a{medium, id_a, root_a, 1};
  fuzz::FuzzNode b{medium, id_b, root_b, 2};

  Mesh() {
    medium.attachLoop(id_a, [this] { a.mesh.loop(); });
    medium.attachLoop(id_b, [this] { b.mesh.loop(); });
    medium.connect(id_a, id_b, 8.0f);
  }

  // A command is read in the node's next pass, and answered in it.
  void command(fuzz::FuzzNode& n, const Bytes& cmd) {
    size_t before = n.serial.out.size();
    n.serial.inbox.push_back(cmd);
    medium.run(1);
    bool answered = false;
    for (size_t i = before; i < n.serial.out.size(); i++) {
      const Bytes& f = n.serial.out[i];
      // The node's own telemetry is answered at once in the layout of the
      // telemetry push.
      answered |= !fuzz::isPush(f) || (cmd[0] == CMD_REQUEST_TELEMETRY && f[0] == PUSH_TELEMETRY_REPLY);
    }
    FUZZ_CHECK(answered, "command %u (%zu bytes) got no answer in its pass", cmd[0], cmd.size());
    // An app reads what comes; keep the record from growing with the run.
    n.serial.out.clear();
  }

  bool poolsWhole() const {
    return a.kit.pool.getFreeCount() == tarnwick_test::NodeKit::POOL_SIZE &&
           b.kit.pool.getFreeCount() == tarnwick_test::NodeKit::POOL_SIZE;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  Mesh m;
  size_t i = 0;
  auto next = [&]() -> uint8_t { return i < size ? data[i++] : 0; };
  auto bytes = [&](size_t n) {
    n = std::min(n, size - i);
    Bytes b(data + i, data + i + n);
    i += n;
    return b;
  };
  while (i < size) {
    switch (next() % 8) {
      case 0:
      case 1: {
        fuzz::FuzzNode& n = data[i - 1] % 8 == 0 ? m.a : m.b;
        Bytes cmd = bytes(next() % (MAX_FRAME_SIZE + 1));
        if (!cmd.empty()) m.command(n, cmd);
        break;
      }
      case 2: {
        size_t len = next();
        float snr = static_cast<int8_t>(next()) / 4.0f;
        Bytes f = bytes(len);
        if (!f.empty()) m.medium.inject(m.id_a, f.data(), static_cast<int>(f.size()), snr);
        m.medium.run(1);
        break;
      }
      case 3:
        m.medium.run(next() * 5u);
        break;
      case 4:
        m.command(m.a, {CMD_ANNOUNCE_SELF, 1});
        break;
      case 5: {
        Bytes t = bytes(next() % 64);
        m.command(m.a, cat({{CMD_SEND_DIRECT_TEXT, 0, 0}, u32le(1700000100), Bytes(m.b.pubKey(), m.b.pubKey() + 6), t}));
        break;
      }
      case 6: {
        Bytes t = bytes(next() % 64);
        m.command(m.b, cat({{CMD_POST_CHANNEL_TEXT, 0, 0}, u32le(1700000200), t}));
        break;
      }
      case 7:
        m.command(m.b, {CMD_ANNOUNCE_SELF, 1});
        break;
    }
  }
  // Retries, repeats and acknowledgements end within seconds of quiet.
  m.medium.runUntil([&] { return m.poolsWhole(); }, 60000);
  FUZZ_CHECK(m.poolsWhole(), "packets still taken after a quiet minute: A %d, B %d free of %d",
             m.a.kit.pool.getFreeCount(), m.b.kit.pool.getFreeCount(), tarnwick_test::NodeKit::POOL_SIZE);
  return 0;
}

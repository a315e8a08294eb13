// Fixtures of the companion-service tests: a frame link that records what the
// node writes and feeds it queued commands, a host with a recording board and
// radio settings, a temporary file-system root per node, and CompanionNet,
// which runs MyMesh nodes on the in-memory medium in simulated time. Shared
// with the companion benchmarks. Single-threaded.
#pragma once

#include <ftw.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <TestMedium.h>
#include <TestNodeKit.h>
#include <VFS.h>

#include "MyMesh.h"

namespace companion_test {

using Bytes = std::vector<uint8_t>;

// The app's end of the link: frames the node wrote, commands it will read.
class FakeSerial : public BaseSerialInterface {
public:
  bool enabled = false;
  bool connected = true;
  bool write_busy = false;
  std::deque<Bytes> inbox;  // commands not yet read by the node
  std::vector<Bytes> out;   // every frame the node wrote, in order

  void enable() override { enabled = true; }
  void disable() override { enabled = false; }
  bool isEnabled() const override { return enabled; }
  bool isConnected() const override { return connected; }
  bool isWriteBusy() const override { return write_busy; }
  size_t writeFrame(const uint8_t* src, size_t len) override {
    if (!enabled || len == 0 || len > MAX_FRAME_SIZE) return 0;
    out.emplace_back(src, src + len);
    return len;
  }
  size_t checkRecvFrame(uint8_t* dest) override {
    if (!enabled || inbox.empty()) return 0;
    Bytes f = inbox.front();
    inbox.pop_front();
    size_t n = f.size() < MAX_FRAME_SIZE ? f.size() : MAX_FRAME_SIZE;
    memcpy(dest, f.data(), n);
    return n;
  }
  // Frames written since the last take().
  std::vector<Bytes> take() {
    std::vector<Bytes> r;
    r.swap(out);
    return r;
  }
};

class FakeBoard : public mesh::MainBoard {
public:
  int reboots = 0;
  uint16_t getBattMilliVolts() override { return 4100; }
  const char* getManufacturerName() const override { return "test board"; }
  void reboot() override { reboots++; }
  void idle(uint32_t) override {}
  uint8_t getStartupReason() const override { return 0; }
};

class FakeHost : public NodeHost {
public:
  FakeBoard fake_board;
  SensorManager fake_sensors;
  float freq = 0, bw = 0;
  uint8_t sf = 0, cr = 0;
  int8_t tx_power = 0;
  int radio_param_calls = 0;
  tarnwick_test::SeededRNG key_rng;

  explicit FakeHost(uint64_t seed) : key_rng(seed * 7919u + 13u) {}
  mesh::MainBoard& board() override { return fake_board; }
  SensorManager& sensors() override { return fake_sensors; }
  void setRadioParams(float f, float b, uint8_t s, uint8_t c) override {
    freq = f; bw = b; sf = s; cr = c; radio_param_calls++;
  }
  void setTxPower(int8_t dbm) override { tx_power = dbm; }
  void setRxBoostedGainMode(bool) override {}
  uint32_t getPacketsRecv() override { return 11; }
  uint32_t getPacketsSent() override { return 12; }
  uint32_t getPacketsRecvErrors() override { return 13; }
  mesh::LocalIdentity newIdentity() override { return mesh::LocalIdentity(&key_rng); }
};

// A fresh directory under TMPDIR, removed with the object.
class TempDir {
public:
  TempDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tarnwick-companion-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr) _dir = buf.data();
  }
  ~TempDir() {
    if (!_dir.empty()) nftw(_dir.c_str(), rmEntry, 16, FTW_DEPTH | FTW_PHYS);
  }
  const std::string& path() const { return _dir; }

private:
  static int rmEntry(const char* p, const struct stat*, int, struct FTW*) { return ::remove(p), 0; }
  std::string _dir;
};

// One node's persistent side: its root, file system and data store. Outlives
// node objects so a test can restart a node on the same files.
struct NodeRoot {
  TempDir dir;
  std::shared_ptr<fs::VFSImpl> vfs;
  PortduinoMeshFS fs;
  tarnwick_test::FakeRTCClock rtc;
  DataStore store;

  NodeRoot() : vfs(std::make_shared<fs::VFSImpl>()), fs(vfs), store(fs, rtc) {
    vfs->mountpoint(dir.path().c_str());
    store.begin();
  }
  std::string file(const char* rel) const { return dir.path() + rel; }
};

// MyMesh with its policy answers and hooks reachable from tests.
class ProbeMesh : public MyMesh {
public:
  using MyMesh::MyMesh;
  using MyMesh::calcDirectTimeoutMillisFor;
  using MyMesh::calcFloodTimeoutMillisFor;
  using MyMesh::calcRxDelay;
  using MyMesh::logRxRaw;
  using MyMesh::onChannelDataRecv;
  using MyMesh::onContactResponse;
  using MyMesh::onMessageRecv;
  using MyMesh::onSignedMessageRecv;
  using MyMesh::onTraceRecv;
  using MyMesh::onDiscoveredContact;
  using MyMesh::processAck;
  using MyMesh::shouldAutoAddContactType;
  using MyMesh::shouldOverwriteWhenFull;
};

// One companion node on the medium, started and connected to a FakeSerial.
struct Node {
  NodeRoot& root;
  tarnwick_test::NodeKit kit;
  FakeHost host;
  FakeSerial serial;
  ProbeMesh mesh;
  int radio_id;

  Node(tarnwick_test::Medium& m, int id, NodeRoot& r, uint64_t seed)
      : root(r), kit(seed), host(seed),
        mesh(m.radio(id), m.clock(), kit.pool, kit.rng, r.rtc, kit.tables, r.store, host), radio_id(id) {
    mesh.begin(false);
    mesh.startInterface(serial);
  }

  // Puts a command in the link; it is read in the next loop pass.
  void send(const Bytes& frame) { serial.inbox.push_back(frame); }
  const uint8_t* pubKey() const { return mesh.self_id.pub_key; }
  int freePackets() const { return kit.pool.getFreeCount(); }
};

class CompanionNet {
public:
  tarnwick_test::Medium medium;
  std::vector<std::unique_ptr<NodeRoot>> roots;
  std::vector<std::unique_ptr<Node>> nodes;

  Node& add(uint64_t seed) {
    int id = medium.addRadio();
    roots.emplace_back(new NodeRoot());
    nodes.emplace_back(new Node(medium, id, *roots.back(), seed));
    return *nodes.back();
  }
  // Replaces node i by a fresh object on the same root and radio (a restart).
  Node& restart(size_t i, uint64_t seed) {
    int id = nodes[i]->radio_id;
    nodes[i].reset();
    nodes[i].reset(new Node(medium, id, *roots[i], seed));
    return *nodes[i];
  }
  Node& operator[](size_t i) { return *nodes[i]; }

  void step() {
    for (auto& n : nodes) n->mesh.loop();
    medium.run(1);
  }
  // Sends one command to `n`, runs one pass and returns the single frame that
  // answers it (expected to be the only frame written in that pass).
  Bytes reply(Node& n, const Bytes& cmd) {
    n.serial.take();
    n.send(cmd);
    step();
    std::vector<Bytes> got = n.serial.take();
    EXPECT_EQ(got.size(), 1u) << "command " << int(cmd.empty() ? -1 : cmd[0]);
    return got.empty() ? Bytes() : got[0];
  }
  // Sends one command and returns its answer: the first non-push frame of the
  // pass (pushes may come with it). Works for any node with a FakeSerial.
  template <typename N>
  Bytes answer(N& n, const Bytes& cmd) {
    size_t before = n.serial.out.size();
    n.serial.inbox.push_back(cmd);
    step();
    for (size_t i = before; i < n.serial.out.size(); i++) {
      if (n.serial.out[i][0] < 0x80) return n.serial.out[i];
    }
    return Bytes();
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
  bool allPoolsWhole() const {
    for (auto& n : nodes) {
      if (n->freePackets() != tarnwick_test::NodeKit::POOL_SIZE) return false;
    }
    return true;
  }
};

// --- frame helpers
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes r;
  for (const Bytes& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}
inline Bytes u32le(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
inline Bytes key(const uint8_t* k, size_t n = PUB_KEY_SIZE) { return Bytes(k, k + n); }
inline Bytes text(const char* s) { return Bytes(s, s + strlen(s)); }
inline uint32_t getU32(const Bytes& f, size_t at) {
  return f[at] | (f[at + 1] << 8) | (f[at + 2] << 16) | (uint32_t(f[at + 3]) << 24);
}
inline Bytes sendTextCmd(const uint8_t* recipient, const char* msg, uint32_t ts = 1700000100, uint8_t type = 0,
                         uint8_t attempt = 0) {
  return cat({{CMD_SEND_DIRECT_TEXT, type, attempt}, u32le(ts), key(recipient, 6), text(msg)});
}

}  // namespace companion_test

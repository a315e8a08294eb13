#pragma once
// The parts a test node needs beside its radio and clock (TestMedium.h): a
// seeded random source, a settable wall clock, a 16-packet pool and a
// seen-packet table, bundled in NodeKit so a node is built in one line:
//
//   NodeKit kit(seed);
//   MyMesh node(medium.radio(id), medium.clock(), kit.rng, kit.rtc, kit.pool, kit.tables);
//
// Everything is deterministic for a given seed. Single-threaded.

#include <stdint.h>

#include <Tarnwick.h>
#include <Utils.h>
#include <helpers/SimpleMeshTables.h>
#include <helpers/StaticPoolPacketManager.h>

namespace tarnwick_test {

// splitmix64: fast, deterministic, good enough for delays, jitter and test keys.
class SeededRNG : public mesh::RNG {
public:
  explicit SeededRNG(uint64_t seed) : _state(seed) {}
  void random(uint8_t* dest, size_t sz) override {
    for (size_t i = 0; i < sz; i++) {
      if ((i & 7) == 0) _word = next();
      dest[i] = (uint8_t)(_word >> ((i & 7) * 8));
    }
  }

private:
  uint64_t next() {
    uint64_t z = (_state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint64_t _state;
  uint64_t _word = 0;
};

// Wall clock that shows what the test sets.
class FakeRTCClock : public mesh::RTCClock {
public:
  explicit FakeRTCClock(uint32_t t = 1700000000u) : _t(t) {}
  uint32_t getCurrentTime() override { return _t; }
  void setCurrentTime(uint32_t time) override { _t = time; }

private:
  uint32_t _t;
};

struct NodeKit {
  static constexpr int POOL_SIZE = 16;

  explicit NodeKit(uint64_t seed) : rng(seed), pool(POOL_SIZE) {}

  SeededRNG rng;
  FakeRTCClock rtc;
  StaticPoolPacketManager pool;
  SimpleMeshTables tables;
};

}  // namespace tarnwick_test

// Adapters from the host framework to the packet core: the fast random source
// (StdRNG, over the framework's non-cryptographic generator) and the millisecond
// clock (ArduinoMillis). Main thread only.
#pragma once

#include <Arduino.h>

#include "Dispatcher.h"
#include "Utils.h"

// Fast and not cryptographically strong: jitter, delays and non-secret nonces.
// Keys come from the operating system's source instead.
class StdRNG : public mesh::RNG {
public:
  void begin(long seed) { randomSeed(static_cast<unsigned long>(seed)); }
  void random(uint8_t* dest, size_t sz) override {
    for (size_t i = 0; i < sz; i++) dest[i] = static_cast<uint8_t>(::random(0, 256) & 0xFF);
  }
};

// Milliseconds since the framework started.
class ArduinoMillis : public mesh::MillisecondClock {
public:
  uint64_t getMillis() override { return static_cast<uint64_t>(millis()); }
};

#include "ArduinoRandom.h"
#include "ArduinoTime.h"
#include "TimeSource.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <time.h>
#include <cstdint>
#include <thread>

namespace {

// CLOCK_MONOTONIC, steady_clock's own source, read without the library's
// call in between: the node reads millis() several times a main-loop pass.
int64_t monotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Captured on first use, which may come from another unit's static
// initialisation (the node's dispatcher reads the clock while it is built);
// a namespace-scope value could still be unset then.
int64_t startNs() {
  static const int64_t start = monotonicNs();
  return start;
}
const int64_t s_start_init = startNs();  // no later than static initialisation

// splitmix64: small, fast and well distributed; the state is the seed itself.
uint64_t s_random_state = 0x9E3779B97F4A7C15ULL;

uint64_t nextRandom() {
  uint64_t z = (s_random_state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

std::atomic<TimeSource*> s_source{nullptr};

}  // namespace

void portduinoSetTimeSource(TimeSource* source) { s_source.store(source, std::memory_order_release); }

TimeSource* portduinoTimeSource() { return s_source.load(std::memory_order_acquire); }

int64_t portduinoWallSeconds() {
  if (TimeSource* t = portduinoTimeSource()) return t->wallSeconds();
  return static_cast<int64_t>(::time(nullptr));
}

unsigned long millis() {
  if (TimeSource* t = portduinoTimeSource()) return static_cast<unsigned long>(t->nowUs() / 1000);
  return static_cast<unsigned long>((monotonicNs() - startNs()) / 1000000);
}

unsigned long micros() {
  if (TimeSource* t = portduinoTimeSource()) return static_cast<unsigned long>(t->nowUs());
  return static_cast<unsigned long>((monotonicNs() - startNs()) / 1000);
}

void delay(unsigned long ms) {
  if (TimeSource* t = portduinoTimeSource()) return t->sleepUntilUs(t->nowUs() + uint64_t(ms) * 1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void delayMicroseconds(unsigned int us) {
  if (TimeSource* t = portduinoTimeSource()) return t->sleepUntilUs(t->nowUs() + us);
  std::this_thread::sleep_for(std::chrono::microseconds(us));
}

void yield() { std::this_thread::yield(); }

void randomSeed(unsigned long seed) { s_random_state = seed; }

long random(long howbig) {
  if (howbig <= 0) return 0;
  return static_cast<long>(nextRandom() % static_cast<uint64_t>(howbig));
}

long random(long howsmall, long howbig) {
  if (howsmall >= howbig) return howsmall;
  uint64_t diff = static_cast<uint64_t>(howbig) - static_cast<uint64_t>(howsmall);
  return static_cast<long>(static_cast<uint64_t>(howsmall) + nextRandom() % diff);
}

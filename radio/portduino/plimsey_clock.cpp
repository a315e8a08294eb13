#include "plimsey_clock.h"

#include <mutex>

#include "TimeSource.h"
#include "plimsey.h"

namespace {

class PlimseyTimeSource : public TimeSource {
public:
  explicit PlimseyTimeSource(uint64_t seed) : state_(seed) {}
  uint64_t nowUs() override { return plimsey_clock_now_us(); }
  int64_t wallSeconds() override {
    return plimsey_clock_epoch() + static_cast<int64_t>(plimsey_clock_now_us() / 1000000);
  }
  void sleepUntilUs(uint64_t t_us) override { plimsey_clock_sleep(t_us); }
  void idleUntilUs(uint64_t t_us) override { plimsey_clock_wait(t_us); }
  void wake() override { plimsey_clock_wake(); }
  // splitmix64 from the station's seed: the same keys in every run of one
  // seed and station (a simulation's keys, never a secret).
  void fillEntropy(uint8_t* dest, size_t len) override {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < len; i += 8) {
      uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
      z ^= z >> 31;
      for (size_t k = 0; k < 8 && i + k < len; k++) dest[i + k] = static_cast<uint8_t>(z >> (8 * k));
    }
  }

private:
  std::mutex mu_;
  uint64_t state_;  // guarded by mu_
};

}  // namespace

void plimsey_clock_install() {
  if (!plimsey_clock_virtual()) return;
  static PlimseyTimeSource* source = new PlimseyTimeSource(plimsey_clock_seed());  // never freed
  portduinoSetTimeSource(source);
}

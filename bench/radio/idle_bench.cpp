// Cost of an idle node's radio: the whole stack on the emulated chip, alone in
// its ether, driven the way the dispatcher drives it (a calibration trigger
// every 2000 ms, the adapter's pollMillis bounding the idle wait).
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/resource.h>

#include "ArduinoTime.h"
#include "CustomSX1262.h"
#include "CustomSX1262Wrapper.h"
#include "PortduinoGPIO.h"
#include "Tarnwick.h"
#include "WholeFrameHal.h"
#include "idle.h"
#include "plimsey_portduino.h"

namespace {

class QuietBoard : public mesh::MainBoard {
public:
  uint16_t getBattMilliVolts() override { return 0; }
  const char* getManufacturerName() const override { return "bench"; }
  void reboot() override {}
  void idle(uint32_t) override {}
  uint8_t getStartupReason() const override { return 0; }
};

// mod points to hal, radio to mod, and driver refers to radio and board; members are built in
// declaration order, so this order must stay.
struct Stack {
  WholeFrameHal hal{SPI};
  Module mod{&hal, 1, 4, 2, 3};
  CustomSX1262 radio{&mod};
  QuietBoard board;
  CustomSX1262Wrapper driver{radio, board};
  uint8_t buf[255];

  Stack() {
    // Every benchmark run builds a new Stack, but the GPIO and radio backend are set up once per
    // process. BRACKLE_ETHER is removed first, so an inherited value is gone before the backend
    // starts.
    static bool backend = false;
    if (!backend) {
      unsetenv("BRACKLE_ETHER");
      gpioInit();
      native_radio_backend_init();
      backend = true;
    }
    radio.std_init(nullptr);
    driver.begin();
    driver.recvRaw(buf, sizeof(buf));
  }
};

double cpuSeconds() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void BM_IdleNodeCpu(benchmark::State& state) {
  Stack s;
  const unsigned long run_ms = 4000;
  for (auto _ : state) {
    double cpu0 = cpuSeconds();
    unsigned long start = millis(), next_calib = start;
    long passes = 0;
    while (millis() - start < run_ms) {
      gpioRefreshInterruptPins();
      // The signed difference stays right when millis() wraps; next_calib begins at start, so the
      // first pass triggers at once.
      if ((long)(millis() - next_calib) >= 0) {
        s.driver.triggerNoiseFloorCalibrate(0);
        next_calib = millis() + 2000;
      }
      s.driver.recvRaw(s.buf, sizeof(s.buf));
      s.driver.loop();
      int poll = s.driver.pollMillis();
      long until_calib = (long)(next_calib - millis());
      // A negative poll sets no bound, so 5000 ms applies until the calibration cuts it: poll -1
      // with 1200 ms to go waits 1200. An overdue calibration gives 0, since a negative wait cast
      // to uint32_t would become a huge one.
      long wait = poll >= 0 ? poll : 5000;
      if (until_calib < wait) wait = until_calib < 0 ? 0 : until_calib;
      rnode_idle((uint32_t)wait);
      passes++;
    }
    double cpu = cpuSeconds() - cpu0;
    // 0.02 s of CPU over the 4 s window gives 0.5 percent.
    state.counters["cpu_percent"] = 100.0 * cpu / (run_ms / 1000.0);
    state.counters["passes_per_s"] = passes / (run_ms / 1000.0);
    state.counters["noise_floor_dbm"] = s.driver.getNoiseFloor();
  }
}
BENCHMARK(BM_IdleNodeCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_NoiseFloorSample(benchmark::State& state) {
  Stack s;
  for (auto _ : state) {
    s.driver.triggerNoiseFloorCalibrate(0);
    s.driver.loop();
  }
}
BENCHMARK(BM_NoiseFloorSample);

void BM_TimeOnAir(benchmark::State& state) {
  Stack s;
  size_t len = 0;
  // The mask cycles the length through 0 to 255.
  for (auto _ : state) benchmark::DoNotOptimize(s.radio.getTimeOnAir(len++ & 0xFF));
}
BENCHMARK(BM_TimeOnAir);

}  // namespace

BENCHMARK_MAIN();

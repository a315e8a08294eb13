// The host framework's time: the host's own clocks unless a simulation
// installs another source (once, before setup(): from portduinoSetup). From
// then on millis(), micros(), delay(), delayMicroseconds(), the wall clock,
// the main loop's idle wait and the entropy for keys all follow it. The
// source lives for the rest of the process; any thread may read it.
#pragma once

#include <cstddef>
#include <cstdint>

class TimeSource {
public:
  virtual ~TimeSource() = default;
  virtual uint64_t nowUs() = 0;        // microseconds since the source's time 0
  virtual int64_t wallSeconds() = 0;   // Unix seconds
  // delay(): blocks until `t_us`; wakes do not end it.
  virtual void sleepUntilUs(uint64_t t_us) = 0;
  // The main loop's idle wait: until `t_us` (UINT64_MAX: none) or wake().
  virtual void idleUntilUs(uint64_t t_us) = 0;
  virtual void wake() = 0;
  virtual void fillEntropy(uint8_t* dest, size_t len) = 0;
};

void portduinoSetTimeSource(TimeSource* source);
TimeSource* portduinoTimeSource();  // null: the host's own clocks
// The wall clock in Unix seconds: the host's time(), or the source's.
int64_t portduinoWallSeconds();

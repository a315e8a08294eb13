// The node's wall clock on a Linux host: the host framework's wall clock (the
// host's time(), or a simulation's) plus an offset, so that setting the node's
// clock never changes the host's. Main thread only.
#pragma once

#include "Tarnwick.h"

#include <cstdint>
#include <ctime>

#include "TimeSource.h"

class PortduinoRTCClock : public mesh::RTCClock {
public:
  uint32_t getCurrentTime() override {
    return static_cast<uint32_t>(static_cast<int64_t>(portduinoWallSeconds()) + _offset);
  }
  void setCurrentTime(uint32_t time) override {
    _offset = static_cast<int64_t>(time) - static_cast<int64_t>(portduinoWallSeconds());
  }

private:
  int64_t _offset = 0;  // node wall clock minus host clock, seconds
};

// The node's wall clock on a Linux host: the host's time() plus an offset, so that
// setting the node's clock never changes the host's. Main thread only.
#pragma once

#include "Tarnwick.h"

#include <cstdint>
#include <ctime>

class PortduinoRTCClock : public mesh::RTCClock {
public:
  uint32_t getCurrentTime() override {
    return static_cast<uint32_t>(static_cast<int64_t>(::time(nullptr)) + _offset);
  }
  void setCurrentTime(uint32_t time) override {
    _offset = static_cast<int64_t>(time) - static_cast<int64_t>(::time(nullptr));
  }

private:
  int64_t _offset = 0;  // node wall clock minus host clock, seconds
};

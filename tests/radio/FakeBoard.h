// A board for radio tests: counts the transmit notifications and reports a
// chosen start-up reason.
#pragma once

#include "Tarnwick.h"

class FakeBoard : public mesh::MainBoard {
public:
  int before_tx = 0, after_tx = 0;
  uint8_t startup_reason = 0;

  uint16_t getBattMilliVolts() override { return 0; }
  const char* getManufacturerName() const override { return "test"; }
  void onBeforeTransmit() override { before_tx++; }
  void onAfterTransmit() override { after_tx++; }
  void reboot() override {}
  void idle(uint32_t) override {}
  uint8_t getStartupReason() const override { return startup_reason; }
};

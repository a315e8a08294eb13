// CustomSX1262: the node's SX1262 driver. Adds the node's start-up settings
// (with a retry for boards without a TCXO), the continuous-receive setup, and
// the packet-in-progress test from the chip's IRQ status with its two stale
// timers. Main thread only.
#pragma once

#include <stdint.h>

#include "RadioLib.h"
#include "SPI.h"

class CustomSX1262 : public SX1262 {
  uint32_t _preambleMillis = 66;     // longest preamble without a valid header
  uint32_t _maxPayloadMillis = 3934; // longest valid header to packet end
  uint32_t _activityAt = 0;          // ms clock when the current activity was first seen; 0 none
  bool _headerSeen = false;

public:
  explicit CustomSX1262(Module* mod) : SX1262(mod) {}

  // Start-up with the node's defaults; `spi` is not used. Prints
  // "ERROR: radio init failed: <status>" and returns false on failure.
  bool std_init(SPIClass* spi = nullptr);

  using SX1262::startReceive;
  // Continuous receive; every reception IRQ latches, only RxDone drives DIO1.
  int16_t startReceive() override;

  // True while a packet is arriving.
  bool isReceiving();
  void setPreambleMillis(uint32_t ms) { _preambleMillis = ms; }
  void setMaxPayloadMillis(uint32_t ms) { _maxPayloadMillis = ms; }
  uint32_t getPreambleMillis() const { return _preambleMillis; }
  uint32_t getMaxPayloadMillis() const { return _maxPayloadMillis; }
  bool getRxBoostedGainMode();
};

// Restarts the receiver's gain control: warm sleep, wake, full calibration
// (bounded wait on BUSY), image calibration, RF switch and gain mode again.
void sx126xResetAGC(SX126x* radio, bool rxBoostedGain);

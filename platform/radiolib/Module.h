// One radio chip as the kit sees it: its hardware layer and four pins (chip
// select, interrupt line, reset, busy), and framed SPI access in the SX126x
// style (wait for BUSY low, one NSS frame per command). Borrowed: the hardware
// layer must outlive the module. Used on the radio's thread only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "RadioLibHal.h"
#include "RadioLibStatus.h"

class Module {
public:
  // Longest wait for BUSY to fall before a frame.
  static constexpr unsigned long BUSY_TIMEOUT_US = 100000;
  // Longest frame the module builds (opcode + 4 address/offset bytes + 256 data).
  static constexpr size_t MAX_FRAME = 262;

  Module(RadioLibHal* hal, uint32_t cs, uint32_t irq, uint32_t rst, uint32_t gpio);

  RadioLibHal* hal;

  uint32_t getCs() const { return _cs; }
  uint32_t getIrq() const { return _irq; }
  uint32_t getRst() const { return _rst; }
  uint32_t getGpio() const { return _gpio; }   // BUSY on the SX126x

  // Sets the pin modes and starts the SPI bus.
  void init();

  // Waits (bounded) until BUSY is low. False when it stayed high.
  bool waitForBusyLow(unsigned long timeout_us = BUSY_TIMEOUT_US);

  // Sends cmd[0..cmdLen) followed by data[0..len) in one frame. With
  // `waitForBusy` the BUSY wait comes first; with `verify` the answer's status
  // bytes are checked. Returns a kit status.
  int16_t SPIwriteStream(const uint8_t* cmd, size_t cmdLen, const uint8_t* data, size_t len,
                         bool waitForBusy = true, bool verify = true);
  // Sends cmd[0..cmdLen), then `skip` filler bytes whose answers are status
  // bytes, then `len` filler bytes whose answers land in `data`.
  int16_t SPIreadStream(const uint8_t* cmd, size_t cmdLen, size_t skip, uint8_t* data, size_t len,
                        bool waitForBusy = true, bool verify = true);

  // One raw frame (no BUSY wait, no check): used to wake a sleeping chip.
  void SPIrawFrame(uint8_t* buf, size_t len);

  // Status byte of the last frame sent (its first answer byte after the opcode).
  uint8_t lastStatus() const { return _lastStatus; }

  // Turns the status bytes answer[1..statusEnd) of a frame into a kit status:
  // 0x00/0xFF mean no chip; command status 3/4/5 mean timeout/invalid/failed.
  static int16_t checkStatus(const uint8_t* answer, size_t statusEnd);

private:
  int16_t frame(size_t len, size_t statusEnd, bool waitForBusy, bool verify);

  uint32_t _cs, _irq, _rst, _gpio;
  uint8_t _buf[MAX_FRAME];
  uint8_t _lastStatus = 0;
};

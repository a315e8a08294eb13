/*
 * Builds SPI frames for a radio chip and judges the status bytes that come back. Both stream calls
 * assemble the command in _buf and pass it to frame, which waits for BUSY, exchanges the bytes in
 * place and checks the answer. Because _buf is shared, each call overwrites the previous frame.
 */
#include "Module.h"

#include <string.h>

#include "SX126xCommands.h"

Module::Module(RadioLibHal* h, uint32_t cs, uint32_t irq, uint32_t rst, uint32_t gpio)
    : hal(h), _cs(cs), _irq(irq), _rst(rst), _gpio(gpio) {
  memset(_buf, 0, sizeof(_buf));
}

void Module::init() {
  hal->init();
  if (_cs != RADIOLIB_NC) {
    hal->pinMode(_cs, RADIOLIB_HAL_OUTPUT);
    // Chip select idles high, so the chip is deselected before the bus starts.
    hal->digitalWrite(_cs, RADIOLIB_HAL_HIGH);
  }
  if (_irq != RADIOLIB_NC) hal->pinMode(_irq, RADIOLIB_HAL_INPUT);
  if (_gpio != RADIOLIB_NC) hal->pinMode(_gpio, RADIOLIB_HAL_INPUT);
  if (_rst != RADIOLIB_NC) hal->pinMode(_rst, RADIOLIB_HAL_OUTPUT);
  hal->spiBegin();
}

bool Module::waitForBusyLow(unsigned long timeout_us) {
  // With no BUSY pin there is nothing to wait for, and the chip counts as ready.
  if (_gpio == RADIOLIB_NC) return true;
  unsigned long start = hal->micros();
  uint32_t spins = 0;
  while (hal->digitalRead(_gpio) != RADIOLIB_HAL_LOW) {
    if (hal->micros() - start > timeout_us) return false;
    // Mode changes take tens of microseconds, calibrations milliseconds:
    // spin briefly, then back off so a long wait does not burn a core.
    if (++spins > 64) hal->delayMicroseconds(20);
    else hal->yield();
  }
  return true;
}

int16_t Module::checkStatus(const uint8_t* answer, size_t statusEnd) {
  // The byte answered during the opcode carries no status, so a one-byte frame has nothing to
  // check.
  if (statusEnd < 2) return RADIOLIB_ERR_NONE;
  uint8_t first = answer[1];
  if (first == 0x00 || first == 0xFF) return RADIOLIB_ERR_CHIP_NOT_FOUND;
  // A failure of the previous command is reported once; look at every
  // status byte of the frame so it is not missed whichever one carries it.
  for (size_t i = 1; i < statusEnd; i++) {
    switch (answer[i] & sx126x::STATUS_CMD_MASK) {
      case sx126x::STATUS_CMD_TIMEOUT: return RADIOLIB_ERR_SPI_CMD_TIMEOUT;
      case sx126x::STATUS_CMD_INVALID: return RADIOLIB_ERR_SPI_CMD_INVALID;
      case sx126x::STATUS_CMD_FAILED: return RADIOLIB_ERR_SPI_CMD_FAILED;
      default: break;
    }
  }
  return RADIOLIB_ERR_NONE;
}

void Module::SPIrawFrame(uint8_t* buf, size_t len) {
  hal->spiBeginTransaction();
  if (_cs != RADIOLIB_NC) hal->digitalWrite(_cs, RADIOLIB_HAL_LOW);
  // The answers replace the sent bytes in the same buffer.
  hal->spiTransfer(buf, len, buf);
  if (_cs != RADIOLIB_NC) hal->digitalWrite(_cs, RADIOLIB_HAL_HIGH);
  hal->spiEndTransaction();
}

int16_t Module::frame(size_t len, size_t statusEnd, bool waitForBusy, bool verify) {
  if (waitForBusy && !waitForBusyLow()) return RADIOLIB_ERR_SPI_CMD_TIMEOUT;
  SPIrawFrame(_buf, len);
  _lastStatus = len > 1 ? _buf[1] : 0;
  return verify ? checkStatus(_buf, statusEnd) : RADIOLIB_ERR_NONE;
}

int16_t Module::SPIwriteStream(const uint8_t* cmd, size_t cmdLen, const uint8_t* data, size_t len,
                               bool waitForBusy, bool verify) {
  // The bound keeps the copies inside _buf; an empty command has no opcode to send.
  if (cmdLen == 0 || cmdLen + len > MAX_FRAME) return RADIOLIB_ERR_INVALID_PARAMETER;
  memcpy(_buf, cmd, cmdLen);
  if (len) memcpy(_buf + cmdLen, data, len);
  size_t total = cmdLen + len;
  return frame(total, total, waitForBusy, verify);
}

int16_t Module::SPIreadStream(const uint8_t* cmd, size_t cmdLen, size_t skip, uint8_t* data,
                              size_t len, bool waitForBusy, bool verify) {
  if (cmdLen == 0 || cmdLen + skip + len > MAX_FRAME) return RADIOLIB_ERR_INVALID_PARAMETER;
  memcpy(_buf, cmd, cmdLen);
  // Zero filler clocks the answer out and clears what an earlier frame left in _buf.
  memset(_buf + cmdLen, 0, skip + len);
  size_t total = cmdLen + skip + len;
  // Only bytes before the payload are status. A register read with cmdLen 3, skip 1 and len 16
  // sends 20 bytes, checks answers 1 to 3 and takes its data from _buf[4].
  int16_t st = frame(total, cmdLen + skip, waitForBusy, verify);
  if (len) memcpy(data, _buf + cmdLen + skip, len);
  return st;
}

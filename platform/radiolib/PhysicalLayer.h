// The chip-independent face of a radio driver: the calls a radio adapter makes
// without knowing which transceiver sits behind them. Drivers derive from it.
// Used on the radio's thread only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "RadioLibStatus.h"

class PhysicalLayer {
public:
  virtual ~PhysicalLayer() = default;

  // Continuous receive with the driver's default interrupt setup.
  virtual int16_t startReceive() = 0;
  virtual int16_t startTransmit(const uint8_t* data, size_t len, uint8_t addr = 0) = 0;
  // Clears the interrupt status and puts the chip in standby.
  virtual int16_t finishTransmit() = 0;
  // Copies min(len, packet length) bytes of the received packet (len 0: the
  // whole packet) into `data`.
  virtual int16_t readData(uint8_t* data, size_t len) = 0;
  virtual size_t getPacketLength(bool update = true) = 0;
  virtual RadioLibTime_t getTimeOnAir(size_t len) = 0;

  virtual int16_t standby() = 0;
  virtual int16_t sleep() = 0;
  // RADIOLIB_CHANNEL_FREE, RADIOLIB_LORA_DETECTED, or an error.
  virtual int16_t scanChannel() = 0;

  virtual float getRSSI() = 0;   // last packet, dBm
  virtual float getSNR() = 0;    // last packet, dB

  virtual int16_t setOutputPower(int8_t power) = 0;
  virtual int16_t setPreambleLength(size_t len) = 0;

  // `func` runs each time the chip's interrupt line rises.
  virtual void setPacketReceivedAction(void (*func)(void)) = 0;
  virtual void clearPacketReceivedAction() = 0;

  // A number in [0, max) (max <= 0 gives 0), from the chip's random source.
  int32_t random(int32_t max);
  // A number in [min, max).
  int32_t random(int32_t min, int32_t max);

protected:
  // One byte from the chip's physical random source.
  virtual uint8_t randomByte() = 0;
};

// The hardware layer under the driver kit: pins, one SPI transfer function,
// delays and clocks. Drivers reach the chip only through this interface; a
// platform (or a test) supplies it. Called on the thread that drives the radio.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Pin modes, levels and interrupt modes as the kit passes them to the layer.
#define RADIOLIB_HAL_INPUT 0u
#define RADIOLIB_HAL_OUTPUT 1u
#define RADIOLIB_HAL_LOW 0u
#define RADIOLIB_HAL_HIGH 1u
#define RADIOLIB_HAL_RISING 1u
#define RADIOLIB_HAL_FALLING 2u

class RadioLibHal {
public:
  virtual ~RadioLibHal() = default;

  virtual void init() {}
  virtual void term() {}

  virtual void pinMode(uint32_t pin, uint32_t mode) = 0;
  virtual void digitalWrite(uint32_t pin, uint32_t value) = 0;
  virtual uint32_t digitalRead(uint32_t pin) = 0;
  // `cb` runs on each edge of `mode` on `pin` (in this system: on the main
  // thread, from the host's pin refresh).
  virtual void attachInterrupt(uint32_t pin, void (*cb)(void), uint32_t mode) = 0;
  virtual void detachInterrupt(uint32_t pin) = 0;

  virtual void delay(unsigned long ms) = 0;
  virtual void delayMicroseconds(unsigned long us) = 0;
  virtual unsigned long millis() = 0;
  virtual unsigned long micros() = 0;
  // Lets other work run while the kit polls a pin.
  virtual void yield() {}

  virtual void spiBegin() = 0;
  virtual void spiBeginTransaction() = 0;
  // Clocks `len` bytes out of `out` while `len` bytes are clocked into `in`
  // (the two may be the same buffer).
  virtual void spiTransfer(uint8_t* out, size_t len, uint8_t* in) = 0;
  virtual void spiEndTransaction() = 0;
  virtual void spiEnd() = 0;
};

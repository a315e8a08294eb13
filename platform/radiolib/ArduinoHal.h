// The kit's hardware layer over the host framework's Arduino API: pins through
// digitalRead/digitalWrite/attachInterrupt, time through millis/delay, and the
// SPI bus one byte per call. Main thread only; the bus must outlive the layer.
#pragma once

#include "PortduinoGPIO.h"
#include "SPI.h"

#include "RadioLibHal.h"
#include "RadioLibStatus.h"

class ArduinoHal : public RadioLibHal {
public:
  explicit ArduinoHal(SPIClass& bus, SPISettings settings = SPISettings(2000000, MSBFIRST, SPI_MODE0))
      : spi(&bus), spiSettings(settings) {}

  void pinMode(uint32_t pin, uint32_t mode) override;
  void digitalWrite(uint32_t pin, uint32_t value) override;
  uint32_t digitalRead(uint32_t pin) override;
  void attachInterrupt(uint32_t pin, void (*cb)(void), uint32_t mode) override;
  void detachInterrupt(uint32_t pin) override;

  void delay(unsigned long ms) override;
  void delayMicroseconds(unsigned long us) override;
  unsigned long millis() override;
  unsigned long micros() override;
  void yield() override;

  void spiBegin() override;
  void spiBeginTransaction() override;
  void spiTransfer(uint8_t* out, size_t len, uint8_t* in) override;
  void spiEndTransaction() override;
  void spiEnd() override;

protected:
  SPIClass* spi;
  SPISettings spiSettings;
};

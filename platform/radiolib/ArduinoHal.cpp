/*
 * Forwards the driver kit's hardware calls to the host framework, translating the kit's pin modes,
 * levels and edges into the framework's constants. The pin calls test for RADIOLIB_NC first, so a
 * driver may leave a pin unwired; time and SPI calls pass straight on.
 */
#include "ArduinoHal.h"

#include "ArduinoTime.h"

void ArduinoHal::pinMode(uint32_t pin, uint32_t mode) {
  if (pin == RADIOLIB_NC) return;
  ::pinMode((pin_size_t)pin, mode == RADIOLIB_HAL_OUTPUT ? OUTPUT : INPUT);
}

void ArduinoHal::digitalWrite(uint32_t pin, uint32_t value) {
  if (pin == RADIOLIB_NC) return;
  ::digitalWrite((pin_size_t)pin, value == RADIOLIB_HAL_LOW ? LOW : HIGH);
}

uint32_t ArduinoHal::digitalRead(uint32_t pin) {
  // An unconnected pin reads low, which a caller polling for low takes as ready.
  if (pin == RADIOLIB_NC) return RADIOLIB_HAL_LOW;
  return ::digitalRead((pin_size_t)pin) == HIGH ? RADIOLIB_HAL_HIGH : RADIOLIB_HAL_LOW;
}

void ArduinoHal::attachInterrupt(uint32_t pin, void (*cb)(void), uint32_t mode) {
  if (pin == RADIOLIB_NC) return;
  ::attachInterrupt(digitalPinToInterrupt((pin_size_t)pin), cb,
                    mode == RADIOLIB_HAL_FALLING ? FALLING : RISING);
}

void ArduinoHal::detachInterrupt(uint32_t pin) {
  if (pin == RADIOLIB_NC) return;
  ::detachInterrupt(digitalPinToInterrupt((pin_size_t)pin));
}

void ArduinoHal::delay(unsigned long ms) { ::delay(ms); }

void ArduinoHal::delayMicroseconds(unsigned long us) { ::delayMicroseconds((unsigned int)us); }

unsigned long ArduinoHal::millis() { return ::millis(); }

unsigned long ArduinoHal::micros() { return ::micros(); }

void ArduinoHal::yield() { ::yield(); }

void ArduinoHal::spiBegin() { spi->begin(); }

void ArduinoHal::spiBeginTransaction() { spi->beginTransaction(spiSettings); }

// `out` and `in` may be one buffer, since out[i] is sent before in[i] is overwritten. A null `in`
// drops the answers.
void ArduinoHal::spiTransfer(uint8_t* out, size_t len, uint8_t* in) {
  for (size_t i = 0; i < len; i++) {
    uint8_t b = spi->transfer(out[i]);
    if (in) in[i] = b;
  }
}

void ArduinoHal::spiEndTransaction() { spi->endTransaction(); }

void ArduinoHal::spiEnd() { spi->end(); }

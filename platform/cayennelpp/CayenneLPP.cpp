/*
 * Encodes readings as scaled integers appended to the payload; both public adds differ only in the
 * scale, range and width they pass to addField().
 */
#include "CayenneLPP.h"

#include <math.h>

CayenneLPP::CayenneLPP(uint8_t capacity) : _capacity(capacity) {}

uint8_t CayenneLPP::addVoltage(uint8_t channel, float volts) {
  return addField(channel, TYPE_VOLTAGE, volts, 100.0f, 0, 0xFFFF, 2);
}

// For example, -21.57 becomes -216, sent as FF 28.
uint8_t CayenneLPP::addTemperature(uint8_t channel, float celsius) {
  return addField(channel, TYPE_TEMPERATURE, celsius, 10.0f, INT16_MIN, INT16_MAX, 2);
}

// Rounding to nearest keeps exact inputs exact: 4.2 V is 420, where truncating
// 4.2f x 100 (419.99998) would give 419.
uint8_t CayenneLPP::addField(uint8_t channel, uint8_t type, float value, float scale, int32_t lo, int32_t hi,
                             uint8_t width) {
  if (isnan(value) || static_cast<size_t>(_size) + 2 + width > _capacity) return 0;
  double scaled = round(static_cast<double>(value) * scale);
  // The limits are tested while the value is still a double, because casting one outside int32_t
  // is undefined. Infinity ends at a limit.
  int32_t v = scaled < lo ? lo : (scaled > hi ? hi : static_cast<int32_t>(scaled));
  uint32_t bits = static_cast<uint32_t>(v);
  uint8_t* d = &_buffer[_size];
  d[0] = channel;
  d[1] = type;
  // High byte first: 420 is 0x01A4, sent as 01 A4.
  for (uint8_t i = 0; i < width; i++) d[2 + i] = static_cast<uint8_t>(bits >> (8 * (width - 1 - i)));
  _size = static_cast<uint8_t>(_size + 2 + width);
  return _size;
}

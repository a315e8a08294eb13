// CayenneLPP: builds a telemetry payload in the Cayenne low-power payload
// format into a fixed buffer inside the object. The companion service fills
// one for its own telemetry and for answers to other nodes; sensor managers
// add their readings to it. Single-threaded; no allocation.
//
// The payload is a run of fields, each
//
//   +---------+------+----------------------------+
//   | channel | type | value, big-endian, signed  |
//   | (1)     | (1)  | or unsigned per type       |
//   +---------+------+----------------------------+
//
//   type 103 temperature: 2 bytes, 0.1 degC, signed
//   type 116 voltage:     2 bytes, 0.01 V, unsigned
#pragma once

#include <stddef.h>
#include <stdint.h>

class CayenneLPP {
public:
  static constexpr uint8_t TYPE_TEMPERATURE = 103;
  static constexpr uint8_t TYPE_VOLTAGE = 116;
  static constexpr uint8_t MAX_CAPACITY = 255;

  // capacity: the most bytes the payload may grow to.
  explicit CayenneLPP(uint8_t capacity);

  void reset() { _size = 0; }
  uint8_t getSize() const { return _size; }
  uint8_t getCapacity() const { return _capacity; }
  const uint8_t* getBuffer() const { return _buffer; }

  // Each add returns the payload size after the field, or 0 when the field
  // does not fit or the value is NaN; the payload is then unchanged. Values
  // are rounded to the type's resolution and held to its range.
  uint8_t addVoltage(uint8_t channel, float volts);
  uint8_t addTemperature(uint8_t channel, float celsius);

private:
  uint8_t addField(uint8_t channel, uint8_t type, float value, float scale, int32_t lo, int32_t hi,
                   uint8_t width);

  uint8_t _capacity;
  uint8_t _size = 0;
  uint8_t _buffer[MAX_CAPACITY];
};

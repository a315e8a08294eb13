/*
 * Builds ranged random numbers from four randomByte() draws, first byte highest, reduced by a
 * modulo.
 */
#include "PhysicalLayer.h"

int32_t PhysicalLayer::random(int32_t max) {
  if (max <= 0) return 0;
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v = (v << 8) | randomByte();
  return (int32_t)(v % (uint32_t)max);
}

int32_t PhysicalLayer::random(int32_t min, int32_t max) {
  if (max <= min) return min;
  return min + random(max - min);
}

/*
 * Adds a bandwidth-dependent noise floor and a per-SF limit, both in dB, to get a receiver's
 * sensitivity.
 */
#include "lora_levels.h"

#include <cmath>

namespace brackle {

double loraNoiseFloorDbm(uint32_t bw_hz, double noise_figure_db) {
  // log10(0) would be minus infinity, so a zero bandwidth counts as 1 Hz.
  if (bw_hz == 0) return -174.0 + noise_figure_db;
  return -174.0 + 10.0 * std::log10(double(bw_hz)) + noise_figure_db;
}

double loraDemodLimitDb(uint8_t sf) {
  if (sf < 5) sf = 5;
  if (sf > 12) sf = 12;
  return -2.5 * double(sf - 4);
}

double loraSensitivityDbm(uint8_t sf, uint32_t bw_hz, double noise_figure_db) {
  return loraNoiseFloorDbm(bw_hz, noise_figure_db) + loraDemodLimitDb(sf);
}

}  // namespace brackle

#include "radio_model.h"

#include <algorithm>
#include <cmath>

#include "lora_airtime.h"
#include "lora_levels.h"

namespace brackle {

double pathLossDb(const PathLossModel& m, double d_m) {
  double d = std::max(d_m, m.d0_m);
  return m.pl_d0_db + 10.0 * m.gamma * std::log10(d / m.d0_m);
}

double noiseFloorDbm(uint32_t bw_hz, double noise_figure_db) { return loraNoiseFloorDbm(bw_hz, noise_figure_db); }

static int clampSf(uint8_t sf) { return std::min<int>(12, std::max<int>(5, sf)); }

double demodLimitDb(uint8_t sf) { return loraDemodLimitDb(sf); }

double sensitivityDbm(uint8_t sf, uint32_t bw_hz, double noise_figure_db) {
  return loraSensitivityDbm(sf, bw_hz, noise_figure_db);
}

double cadThresholdDbm(uint8_t sf, uint32_t bw_hz, double noise_figure_db) {
  return sensitivityDbm(sf, bw_hz, noise_figure_db) - kCadMarginDb;
}

double captureThresholdDb(uint8_t wanted, uint8_t interferer) {
  // Rows: wanted SF7..SF12; columns: interferer SF7..SF12.
  static const double kSir[6][6] = {
      {6, -16, -18, -19, -19, -20},  {-24, 6, -20, -22, -22, -22}, {-27, -27, 6, -23, -25, -25},
      {-30, -30, -30, 6, -26, -28},  {-33, -33, -33, -33, 6, -29}, {-36, -36, -36, -36, -36, 6},
  };
  int w = std::max(7, clampSf(wanted)) - 7;
  int i = std::max(7, clampSf(interferer)) - 7;
  // SF5/SF6 share SF7's row and column, but two different SFs below 7 are
  // still different SFs: keep them quasi-orthogonal rather than co-channel.
  if (w == i && clampSf(wanted) != clampSf(interferer)) return -16.0;
  return kSir[w][i];
}

bool sameChannel(uint32_t freq_a_hz, uint32_t bw_a_hz, uint32_t freq_b_hz, uint32_t bw_b_hz) {
  return freq_a_hz == freq_b_hz && bw_a_hz == bw_b_hz;
}

int64_t vulnerableFromUs(int64_t start_us, uint8_t sf, uint32_t bw_hz, uint16_t preamble_syms) {
  int guarded = std::max(0, static_cast<int>(preamble_syms) - kPreambleGuardSymbols);
  // Integer microseconds throughout: the guard is symbols x symbol time, never a mix of ms and s.
  return start_us + static_cast<int64_t>(guarded) * loraSymbolUs(sf, bw_hz);
}

double overlapFraction(int64_t from_us, int64_t to_us, int64_t a_us, int64_t b_us) {
  if (to_us <= from_us) return 0.0;
  int64_t lo = std::max(from_us, a_us);
  int64_t hi = std::min(to_us, b_us);
  if (hi <= lo) return 0.0;
  return static_cast<double>(hi - lo) / static_cast<double>(to_us - from_us);
}

double dbmToMw(double dbm) { return std::pow(10.0, dbm / 10.0); }
double mwToDbm(double mw) { return 10.0 * std::log10(mw); }

}  // namespace brackle

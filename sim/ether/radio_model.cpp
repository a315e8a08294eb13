#include "radio_model.h"

#include <algorithm>
#include <cmath>

#include "lora_airtime.h"
#include "lora_levels.h"

namespace brackle {

bool pathLossPreset(const std::string& name, PathLossModel* m) {
  struct Preset {
    const char* name;
    double pl_d0_db, d0_m, gamma;
  };
  static const Preset kPresets[] = {
      {"urban", 127.41, 40.0, 2.08},  // LoRaSim (Bor et al.)
      {"ns3", 7.7, 1.0, 3.76},        // ns-3 lorawan module
      // Petajajarvi et al. 2015, 868 MHz over flat open ground: 128.95 dB at
      // 1 km, n = 2.32; the same line written from 100 m.
      {"open_country", 105.75, 100.0, 2.32},
      // Free space (Friis) at 869.525 MHz: 20 log10(4 pi f / c) at 1 m.
      {"line_of_sight", 31.23, 1.0, 2.0},
  };
  for (const Preset& p : kPresets)
    if (name == p.name) {
      m->pl_d0_db = p.pl_d0_db;
      m->d0_m = p.d0_m;
      m->gamma = p.gamma;
      return true;
    }
  return false;
}

const char* pathLossPresetNames() { return "\"urban\", \"ns3\", \"open_country\", \"line_of_sight\""; }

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

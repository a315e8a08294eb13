// The ether's LoRa physics as pure functions: path loss, noise floor,
// sensitivity, the capture rule across spreading factors and the preamble
// timing rule. No state, no clock, no randomness: the medium calls these with
// explicit inputs so every radio decision can be replayed. docs/radio-model.md
// lists the chosen defaults. Units are in the names (dBm, dB, Hz, us).
#pragma once

#include <cstdint>
#include <string>

namespace brackle {

// Log-distance path loss PL(d) = PL(d0) + 10 * gamma * log10(d / d0).
struct PathLossModel {
  double pl_d0_db = 127.41;  // urban preset: PL at d0
  double d0_m = 40.0;
  double gamma = 2.08;
  double sigma_db = 0.0;       // log-normal shadowing, drawn once per directed link
  double noise_figure_db = 6.0;
};

// Named parameter sets for the topology's "model.preset"; docs/radio-model.md
// gives their sources. Sets pl_d0_db, d0_m and gamma only. False for an
// unknown name.
bool pathLossPreset(const std::string& name, PathLossModel* m);
// "urban", "ns3", "open_country", "line_of_sight", quoted and comma-separated.
const char* pathLossPresetNames();

// Path loss at distance `d_m`. Distances below d0 are clamped to d0, so two
// stations on the same spot do not get an infinite (or negative) loss.
double pathLossDb(const PathLossModel& m, double d_m);

// Noise and sensitivity come from lora_levels.h so the emulated chip and the
// hub agree on every level; these names keep the model readable on its own.
// Thermal noise floor of a receiver: -174 dBm/Hz + 10 log10(BW) + NF.
double noiseFloorDbm(uint32_t bw_hz, double noise_figure_db);

// Lowest SNR at which spreading factor `sf` still demodulates (SF5 -2.5 dB
// ... SF12 -20 dB, 2.5 dB per step). Out-of-range SFs are clamped to 5..12.
double demodLimitDb(uint8_t sf);

// Sensitivity = noise floor + demodulation limit.
double sensitivityDbm(uint8_t sf, uint32_t bw_hz, double noise_figure_db);

// Channel activity (CAD, preamble detection) reaches 3 dB below sensitivity.
constexpr double kCadMarginDb = 3.0;
double cadThresholdDbm(uint8_t sf, uint32_t bw_hz, double noise_figure_db);

// Signal-to-interference ratio a packet of SF `wanted` needs to survive an
// interferer of SF `interferer` on the same channel (Goursaud et al., as used
// by ns-3): 6 dB on the diagonal, -16 .. -36 dB off it. SF5 and SF6 have no
// published values and are treated as SF7.
double captureThresholdDb(uint8_t wanted, uint8_t interferer);

// Two transmissions interfere only on the same centre frequency and the same
// bandwidth (each field compared with its own kind).
bool sameChannel(uint32_t freq_a_hz, uint32_t bw_a_hz, uint32_t freq_b_hz, uint32_t bw_b_hz);

// Start of the part of a packet that an interferer can damage: an interferer
// that ends before the last 5 preamble symbols does no harm. All times are
// microseconds since an arbitrary origin.
constexpr int kPreambleGuardSymbols = 5;
int64_t vulnerableFromUs(int64_t start_us, uint8_t sf, uint32_t bw_hz, uint16_t preamble_syms);

// Fraction of the window [from, to) that [a, b) covers, 0..1.
double overlapFraction(int64_t from_us, int64_t to_us, int64_t a_us, int64_t b_us);

double dbmToMw(double dbm);
double mwToDbm(double mw);

}  // namespace brackle

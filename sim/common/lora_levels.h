// Signal levels of a LoRa receiver: thermal noise floor, the SNR below which
// each SF cannot demodulate, and the resulting sensitivity. Used by the
// emulated chip (instantaneous RSSI, channel activity detection) and free for
// the hub's model. Pure functions, any thread.
#pragma once

#include <cstdint>

namespace brackle {

constexpr double kDefaultNoiseFigureDb = 6.0;

// −174 dBm/Hz + 10·log10(bw) + noise figure: −117.0 dBm at 125 kHz, NF 6.
double loraNoiseFloorDbm(uint32_t bw_hz, double noise_figure_db = kDefaultNoiseFigureDb);
// Demodulation limit by SF: −2.5 dB per SF step from −2.5 at SF5 to −20 at SF12.
double loraDemodLimitDb(uint8_t sf);
double loraSensitivityDbm(uint8_t sf, uint32_t bw_hz, double noise_figure_db = kDefaultNoiseFigureDb);

}  // namespace brackle

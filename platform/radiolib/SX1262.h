// The SX1262 (high-power PA, 150-960 MHz) on top of the SX126x family driver:
// its start-up with the LoRa settings, frequency range and output power.
// Used on the radio's thread.
#pragma once

#include "SX126x.h"

class SX1262 : public SX126x {
public:
  explicit SX1262(Module* mod) : SX126x(mod) {}

  // Full LoRa start-up. bw in kHz, cr the denominator 5..8, power in dBm,
  // tcxoVoltage 0 for a plain crystal. Returns a kit status.
  int16_t begin(float freq, float bw, uint8_t sf, uint8_t cr, uint8_t syncWord, int8_t power,
                uint16_t preambleLength, float tcxoVoltage, bool useRegulatorLDO);

  int16_t setFrequency(float freqMHz) override;
  // -9 .. +22 dBm.
  int16_t setOutputPower(int8_t power) override;
};

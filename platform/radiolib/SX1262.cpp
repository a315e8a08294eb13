/*
 * Runs the SX1262 start-up and checks frequency and output power against this chip's limits before
 * anything is sent. begin stops at the first step that fails and returns its status.
 */
#include "SX1262.h"

#include "SX126xCommands.h"

using namespace sx126x;

int16_t SX1262::begin(float freq, float bw, uint8_t sf, uint8_t cr, uint8_t syncWord,
                      int8_t power, uint16_t preambleLength, float tcxoVoltage,
                      bool useRegulatorLDO) {
  int16_t st = beginCommon(tcxoVoltage, useRegulatorLDO);
  if (st != RADIOLIB_ERR_NONE) return st;
  if ((st = beginLoRa(bw, sf, cr, syncWord, preambleLength)) != 0) return st;
  if ((st = setFrequency(freq)) != 0) return st;
  if ((st = fixTxClamp()) != 0) return st;
  return setOutputPower(power);
}

int16_t SX1262::setFrequency(float freqMHz) {
  // Written as a negation so that NaN, which fails both comparisons, is refused too.
  if (!(freqMHz >= 150.0f && freqMHz <= 960.0f)) return RADIOLIB_ERR_INVALID_FREQUENCY;
  return SX126x::setFrequency(freqMHz);
}

int16_t SX1262::setOutputPower(int8_t power) {
  if (power < -9 || power > 22) return RADIOLIB_ERR_INVALID_OUTPUT_POWER;
  // PA setup for up to +22 dBm on the SX1262: duty cycle 4, hpMax 7.
  uint8_t pa[4] = {0x04, 0x07, 0x00, 0x01};
  int16_t st = command(CMD_SET_PA_CONFIG, pa, 4);
  if (st != RADIOLIB_ERR_NONE) return st;
  // SetPaConfig resets the over-current limit; put ours back.
  if ((st = setCurrentLimit(_currentLimitMA)) != 0) return st;
  // The power travels as a signed byte: -9 dBm is sent as 0xF7.
  uint8_t tx[2] = {(uint8_t)power, PA_RAMP_200U};
  return command(CMD_SET_TX_PARAMS, tx, 2);
}

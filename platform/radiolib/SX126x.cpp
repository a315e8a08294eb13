/*
 * Drives an SX126x radio by turning driver calls into command and register frames sent through
 * Module. Settings are kept in members and sent as whole groups, so changing one resends the
 * others unchanged. command, read and the register calls wake a sleeping chip first, guided by
 * _asleep. Modulation, packet and frequency setters hold an RxPause, which stops a running receive
 * and restarts it afterwards; startTransmit and scanChannel instead end it, and the caller must
 * start it again. Start-up runs beginCommon before beginLoRa.
 */
#include "SX126x.h"

#include <math.h>
#include <string.h>

#include "SX126xCommands.h"

using namespace sx126x;

namespace {

// `khz` is only for matching the request. `exact` goes into the symbol-time arithmetic: a request
// for 7.81 is computed as 7.8125 kHz.
struct BwCode {
  float khz;     // as callers name it
  float exact;   // the chip's actual bandwidth
  uint8_t code;
};
// LoRa bandwidths the chip knows; a requested value matches within 0.1 kHz.
const BwCode kBandwidths[] = {
    {7.81f, 125.0f / 16, 0x00}, {10.42f, 125.0f / 12, 0x08}, {15.63f, 125.0f / 8, 0x01},
    {20.83f, 125.0f / 6, 0x09}, {31.25f, 31.25f, 0x02},      {41.67f, 125.0f / 3, 0x0A},
    {62.5f, 62.5f, 0x03},       {125.0f, 125.0f, 0x04},      {250.0f, 250.0f, 0x05},
    {500.0f, 500.0f, 0x06}};

// Band edges in MHz, both inclusive, with the two bytes sent to the image calibration.
struct ImageBand {
  float lo, hi;
  uint8_t b1, b2;
};
// Image-calibration bytes of the datasheet for the common ISM bands.
const ImageBand kImageBands[] = {{430, 440, 0x6B, 0x6F},
                                 {470, 510, 0x75, 0x81},
                                 {779, 787, 0xC1, 0xC5},
                                 {863, 870, 0xD7, 0xDB},
                                 {902, 928, 0xE1, 0xE9}};

// Longest wait for DIO1 at the end of a channel scan, beyond the scan's own
// symbols.
constexpr unsigned long CAD_MARGIN_MS = 50;

}  // namespace

SX126x::SX126x(Module* mod) : _mod(mod) {}

// Scope guard for setters. The receive state is copied first because standby() clears _receiving.
SX126x::RxPause::RxPause(SX126x& r) : radio(r), wasReceiving(r._receiving) {
  if (wasReceiving) radio.standby(STANDBY_RC, false);
}

// Runs on every return path of the setter, after its commands, and repeats the receive with the
// parameters that the last successful startReceive stored.
SX126x::RxPause::~RxPause() {
  if (wasReceiving)
    radio.startReceive(radio._rxTimeout, radio._rxIrqFlags, radio._rxIrqMask, radio._rxLen);
}

// Waking goes through standby(), which writes to the module directly and not through command(), so
// the two cannot call each other endlessly.
int16_t SX126x::command(uint8_t op, const uint8_t* params, size_t len, bool waitForBusy) {
  if (_asleep) {
    int16_t st = standby(STANDBY_RC, true);
    if (st != RADIOLIB_ERR_NONE) return st;
  }
  return _mod->SPIwriteStream(&op, 1, params, len, waitForBusy, true);
}

int16_t SX126x::read(uint8_t op, uint8_t* data, size_t len) {
  if (_asleep) {
    int16_t st = standby(STANDBY_RC, true);
    if (st != RADIOLIB_ERR_NONE) return st;
  }
  // One filler byte follows the opcode; its answer is a status byte and the data starts after it.
  return _mod->SPIreadStream(&op, 1, 1, data, len, true, true);
}

int16_t SX126x::readRegister(uint16_t addr, uint8_t* data, size_t len) {
  if (_asleep) {
    int16_t st = standby(STANDBY_RC, true);
    if (st != RADIOLIB_ERR_NONE) return st;
  }
  // Register addresses go out high byte first.
  uint8_t cmd[3] = {CMD_READ_REGISTER, (uint8_t)(addr >> 8), (uint8_t)addr};
  return _mod->SPIreadStream(cmd, 3, 1, data, len, true, true);
}

int16_t SX126x::writeRegister(uint16_t addr, const uint8_t* data, size_t len) {
  if (_asleep) {
    int16_t st = standby(STANDBY_RC, true);
    if (st != RADIOLIB_ERR_NONE) return st;
  }
  uint8_t cmd[3] = {CMD_WRITE_REGISTER, (uint8_t)(addr >> 8), (uint8_t)addr};
  return _mod->SPIwriteStream(cmd, 3, data, len, true, true);
}

int16_t SX126x::reset() {
  RadioLibHal* hal = _mod->hal;
  if (_mod->getRst() != RADIOLIB_NC) {
    hal->pinMode(_mod->getRst(), RADIOLIB_HAL_OUTPUT);
    hal->digitalWrite(_mod->getRst(), RADIOLIB_HAL_LOW);
    hal->delay(1);
    hal->digitalWrite(_mod->getRst(), RADIOLIB_HAL_HIGH);
  }
  // After a reset the chip is neither asleep nor receiving, whatever the flags said before.
  _asleep = false;
  _receiving = false;
  // The chip comes up in STBY_RC; wait until it answers with a sane status.
  int16_t st = RADIOLIB_ERR_CHIP_NOT_FOUND;
  // Up to ten tries, 10 ms apart, cover a chip that is still starting.
  for (int attempt = 0; attempt < 10; attempt++) {
    st = standby(STANDBY_RC, true);
    if (st == RADIOLIB_ERR_NONE) return st;
    hal->delay(10);
  }
  // A timeout is reported as such, because BUSY may have stayed high; other failures count as no
  // chip.
  return st == RADIOLIB_ERR_SPI_CMD_TIMEOUT ? st : RADIOLIB_ERR_CHIP_NOT_FOUND;
}

int16_t SX126x::beginCommon(float tcxoVoltage, bool useRegulatorLDO) {
  _mod->init();
  int16_t st = reset();
  if (st != RADIOLIB_ERR_NONE) return st;

  // Only the first six characters are compared below, so the buffer needs no terminator.
  char version[16];
  st = readRegister(REG_VERSION_STRING, (uint8_t*)version, sizeof(version));
  if (st != RADIOLIB_ERR_NONE) return st;
  // SX1262 modules commonly report "SX1261 ..." here; the family is what counts.
  if (strncmp(version, "SX1261", 6) != 0 && strncmp(version, "SX1262", 6) != 0)
    return RADIOLIB_ERR_CHIP_NOT_FOUND;

  // The oscillator supply is configured before the calibration further down, which depends on a
  // running clock.
  if (tcxoVoltage > 0) {
    st = setTCXO(tcxoVoltage);
    if (st != RADIOLIB_ERR_NONE) return st;
  }
  // A chip without a TCXO answers one of the following commands with
  // "failure to execute"; the caller may then start again without it.
  uint8_t base[2] = {0x00, 0x00};
  if ((st = command(CMD_SET_BUFFER_BASE_ADDRESS, base, 2)) != 0) return st;
  uint8_t type = PACKET_TYPE_LORA;
  if ((st = command(CMD_SET_PACKET_TYPE, &type, 1)) != 0) return st;
  uint8_t fallback = FALLBACK_STDBY_RC;
  if ((st = command(CMD_SET_RX_TX_FALLBACK_MODE, &fallback, 1)) != 0) return st;
  // The detector peak is the spreading factor plus 13, so SF9 gives 22; the 10 beside it is the
  // detector minimum.
  uint8_t cad[7] = {CAD_ON_8_SYMB, (uint8_t)(_sf + 13), 10, CAD_GOTO_STDBY, 0, 0, 0};
  if ((st = command(CMD_SET_CAD_PARAMS, cad, 7)) != 0) return st;
  if ((st = clearIrqFlags(RADIOLIB_IRQ_ALL)) != 0) return st;
  uint8_t cal = CALIBRATE_ALL;
  if ((st = command(CMD_CALIBRATE, &cal, 1)) != 0) return st;
  return useRegulatorLDO ? setRegulatorLDO() : setRegulatorDCDC();
}

int16_t SX126x::beginLoRa(float bwKHz, uint8_t sf, uint8_t cr, uint8_t syncWord,
                          uint16_t preamble) {
  int16_t st;
  // The first three setters each send the full modulation group, so the chip holds the complete
  // new set only after the coding rate.
  if ((st = setSpreadingFactor(sf)) != 0) return st;
  if ((st = setBandwidth(bwKHz)) != 0) return st;
  if ((st = setCodingRate(cr)) != 0) return st;
  if ((st = setSyncWord(syncWord)) != 0) return st;
  if ((st = setPreambleLength(preamble)) != 0) return st;
  if ((st = setCurrentLimit(60.0f)) != 0) return st;
  return RADIOLIB_ERR_NONE;
}

int16_t SX126x::standby(uint8_t mode, bool wakeup) {
  if (wakeup) {
    // A falling NSS wakes a sleeping chip; an awake one takes the lone 00
    // byte as a no-op, but only once it is not busy.
    if (!_asleep) _mod->waitForBusyLow();
    uint8_t wake = CMD_NOP;
    _mod->SPIrawFrame(&wake, 1);
  }
  _asleep = false;
  _receiving = false;
  // The flags are already cleared at this point, so even a failed command leaves the driver
  // regarding the chip as awake and not receiving.
  uint8_t frame[2] = {CMD_SET_STANDBY, mode};
  return _mod->SPIwriteStream(frame, 2, nullptr, 0, true, true);
}

// Sends the wake frame only to a sleeping chip; an awake one gets just the standby command.
int16_t SX126x::standby() { return standby(STANDBY_RC, _asleep); }

int16_t SX126x::sleep(bool retainConfig) {
  // SetSleep is accepted only in standby.
  int16_t st = standby(STANDBY_RC, _asleep);
  if (st != RADIOLIB_ERR_NONE) return st;
  uint8_t cfg = retainConfig ? SLEEP_WARM : SLEEP_COLD;
  // Must be sent while _asleep is still false; with the flag set, command() would wake the chip
  // first.
  st = command(CMD_SET_SLEEP, &cfg, 1);
  // BUSY stays high while the chip sleeps; nothing waits for it now.
  _asleep = true;
  _receiving = false;
  return st;
}

int16_t SX126x::setTCXO(float voltage, uint32_t delayUs) {
  static const float kVolts[8] = {1.6f, 1.7f, 1.8f, 2.2f, 2.4f, 2.7f, 3.0f, 3.3f};
  int code = -1;
  for (int i = 0; i < 8; i++)
    if (fabsf(voltage - kVolts[i]) <= 0.001f) code = i;
  if (code < 0) return RADIOLIB_ERR_INVALID_TCXO_VOLTAGE;
  // The delay counts in steps of 15.625 microseconds, sent as 24 bits: 5000 us gives 320, or 00 01
  // 40.
  uint32_t ticks = (uint32_t)((double)delayUs / 15.625);
  uint8_t p[4] = {(uint8_t)code, (uint8_t)(ticks >> 16), (uint8_t)(ticks >> 8), (uint8_t)ticks};
  return command(CMD_SET_DIO3_AS_TCXO_CTRL, p, 4);
}

int16_t SX126x::setRegulatorLDO() {
  uint8_t m = REGULATOR_LDO;
  return command(CMD_SET_REGULATOR_MODE, &m, 1);
}

int16_t SX126x::setRegulatorDCDC() {
  uint8_t m = REGULATOR_DC_DC;
  return command(CMD_SET_REGULATOR_MODE, &m, 1);
}

int16_t SX126x::applyModulation() {
  // 2^SF / kHz is the symbol time in milliseconds, and the optimisation turns on from 16 ms. At
  // 125 kHz, SF11 takes 16.384 ms and gets it; SF10 takes 8.192 ms and does not. getTimeOnAir uses
  // the same flag.
  if (_ldroAuto) _ldro = (double)(1u << _sf) / (double)_bwKHz >= 16.0;
  // The coding rate is stored as the denominator 5..8, while the chip wants 1..4.
  uint8_t p[4] = {_sf, _bwCode, (uint8_t)(_cr - 4), (uint8_t)(_ldro ? 1 : 0)};
  RxPause pause(*this);
  return command(CMD_SET_MODULATION_PARAMS, p, 4);
}

// Holds no RxPause itself, because startReceive calls it and RxPause ends by calling startReceive.
// Setters that use it make the pause themselves.
int16_t SX126x::applyPacketParams(uint8_t payloadLen) {
  uint8_t p[6] = {(uint8_t)(_preambleLength >> 8), (uint8_t)_preambleLength,
                  (uint8_t)(_implicit ? HEADER_IMPLICIT : HEADER_EXPLICIT), payloadLen,
                  (uint8_t)(_crcOn ? 1 : 0), (uint8_t)(_invertIQ ? 1 : 0)};
  int16_t st = command(CMD_SET_PACKET_PARAMS, p, 6);
  if (st != RADIOLIB_ERR_NONE) return st;
  // IQ polarity fix of the datasheet errata, after every SetPacketParams.
  uint8_t iq = 0;
  // Read first, so that only bit 2 changes and the register's other bits survive.
  if ((st = readRegister(REG_IQ_POLARITY, &iq, 1)) != 0) return st;
  iq = _invertIQ ? (uint8_t)(iq & ~0x04) : (uint8_t)(iq | 0x04);
  return writeRegister(REG_IQ_POLARITY, &iq, 1);
}

int16_t SX126x::setSpreadingFactor(uint8_t sf) {
  if (sf < 5 || sf > 12) return RADIOLIB_ERR_INVALID_SPREADING_FACTOR;
  // applyModulation sends the members, so the new value is stored before the call and the old one
  // put back if it fails.
  uint8_t old = _sf;
  _sf = sf;
  int16_t st = applyModulation();
  if (st != RADIOLIB_ERR_NONE) {
    _sf = old;
    return st;
  }
  // Keep the CAD detector peak matched to the factor.
  uint8_t cad[7] = {CAD_ON_8_SYMB, (uint8_t)(_sf + 13), 10, CAD_GOTO_STDBY, 0, 0, 0};
  return command(CMD_SET_CAD_PARAMS, cad, 7);
}

int16_t SX126x::setBandwidth(float bwKHz) {
  for (const BwCode& b : kBandwidths) {
    // The table entries lie more than 0.2 kHz apart, so a request can match only one.
    if (fabsf(bwKHz - b.khz) < 0.1f) {
      float oldBw = _bwKHz;
      uint8_t oldCode = _bwCode;
      _bwKHz = b.exact;
      _bwCode = b.code;
      int16_t st = applyModulation();
      if (st != RADIOLIB_ERR_NONE) {
        _bwKHz = oldBw;
        _bwCode = oldCode;
      }
      return st;
    }
  }
  return RADIOLIB_ERR_INVALID_BANDWIDTH;
}

int16_t SX126x::setCodingRate(uint8_t cr, bool longInterleave) {
  if (longInterleave || cr < 5 || cr > 8) return RADIOLIB_ERR_INVALID_CODING_RATE;
  uint8_t old = _cr;
  _cr = cr;
  int16_t st = applyModulation();
  if (st != RADIOLIB_ERR_NONE) _cr = old;
  return st;
}

int16_t SX126x::forceLDRO(bool enable) {
  // The choice now stays fixed through later spreading factor and bandwidth changes, until
  // autoLDRO is called.
  _ldroAuto = false;
  _ldro = enable;
  return applyModulation();
}

int16_t SX126x::autoLDRO() {
  _ldroAuto = true;
  return applyModulation();
}

int16_t SX126x::setSyncWord(uint8_t syncWord, uint8_t controlBits) {
  // Each nibble of the sync word is paired with a control nibble: 0x12 with control bits 0x44
  // becomes 0x14 0x24.
  uint8_t w[2] = {(uint8_t)((syncWord & 0xF0) | ((controlBits & 0xF0) >> 4)),
                  (uint8_t)(((syncWord & 0x0F) << 4) | (controlBits & 0x0F))};
  return writeRegister(REG_LORA_SYNC_WORD_MSB, w, 2);
}

int16_t SX126x::setPreambleLength(size_t len) {
  // The length has to fit the 16-bit field of the packet parameters.
  if (len == 0 || len > 0xFFFF) return RADIOLIB_ERR_INVALID_PREAMBLE_LENGTH;
  uint16_t old = _preambleLength;
  _preambleLength = (uint16_t)len;
  // The pause ends after a failed change has been undone below, so the restarted receive uses the
  // old preamble.
  RxPause pause(*this);
  // With an explicit header the length is the largest one accepted, 255; with an implicit one it
  // is the agreed fixed length.
  int16_t st = applyPacketParams(_implicit ? _implicitLen : 0xFF);
  if (st != RADIOLIB_ERR_NONE) _preambleLength = old;
  return st;
}

int16_t SX126x::setCRC(uint8_t len, uint16_t, uint16_t, bool) {
  // Only zero or non-zero matters here: the CRC is switched on or off, and the remaining arguments
  // are ignored.
  _crcOn = len > 0;
  RxPause pause(*this);
  return applyPacketParams(_implicit ? _implicitLen : 0xFF);
}

int16_t SX126x::invertIQ(bool enable) {
  _invertIQ = enable;
  RxPause pause(*this);
  return applyPacketParams(_implicit ? _implicitLen : 0xFF);
}

int16_t SX126x::implicitHeader(size_t len) {
  if (len > 255) return RADIOLIB_ERR_PACKET_TOO_LONG;
  _implicit = true;
  // getPacketLength also returns this value, since an implicit packet carries no length.
  _implicitLen = (uint8_t)len;
  RxPause pause(*this);
  return applyPacketParams(_implicitLen);
}

int16_t SX126x::explicitHeader() {
  _implicit = false;
  RxPause pause(*this);
  return applyPacketParams(0xFF);
}

int16_t SX126x::setCurrentLimit(float currentLimitMA) {
  if (!(currentLimitMA >= 0 && currentLimitMA <= 140)) return RADIOLIB_ERR_INVALID_CURRENT_LIMIT;
  // Kept so that the limit can be written again after a PA configuration resets it.
  _currentLimitMA = currentLimitMA;
  // The register counts in 2.5 mA steps and fractions are dropped: 60 mA gives 24, the maximum 140
  // mA gives 56.
  uint8_t raw = (uint8_t)(currentLimitMA / 2.5f);
  return writeRegister(REG_OCP_CONFIGURATION, &raw, 1);
}

int16_t SX126x::setDio2AsRfSwitch(bool enable) {
  uint8_t e = enable ? 1 : 0;
  return command(CMD_SET_DIO2_AS_RF_SWITCH_CTRL, &e, 1);
}

int16_t SX126x::setRxBoostedGainMode(bool rxbgm, bool persist) {
  uint8_t gain = rxbgm ? RX_GAIN_BOOSTED : RX_GAIN_POWER_SAVING;
  int16_t st = writeRegister(REG_RX_GAIN, &gain, 1);
  if (st != RADIOLIB_ERR_NONE || !persist) return st;
  // Put the gain register in the retention list so warm sleep keeps it.
  uint8_t list[9];
  if ((st = readRegister(REG_RETENTION_LIST, list, sizeof(list))) != 0) return st;
  // The list is a count followed by two-byte addresses, high byte first. Nine bytes hold four
  // entries, so a larger count is cut to 4 to keep the indexing inside the array.
  uint8_t count = list[0] > 4 ? 4 : list[0];
  for (uint8_t i = 0; i < count; i++)
    if (list[1 + 2 * i] == (REG_RX_GAIN >> 8) && list[2 + 2 * i] == (REG_RX_GAIN & 0xFF))
      return RADIOLIB_ERR_NONE;
  if (count >= 4) return RADIOLIB_ERR_NONE;   // list full: gain is simply not retained
  // The new entry goes behind the existing ones: with one entry present it fills list[3] and
  // list[4].
  list[1 + 2 * count] = REG_RX_GAIN >> 8;
  list[2 + 2 * count] = REG_RX_GAIN & 0xFF;
  list[0] = (uint8_t)(count + 1);
  return writeRegister(REG_RETENTION_LIST, list, sizeof(list));
}

int16_t SX126x::calibrateImage(float freqMHz) {
  uint8_t band[2];
  bool found = false;
  for (const ImageBand& b : kImageBands) {
    if (freqMHz >= b.lo && freqMHz <= b.hi) {
      band[0] = b.b1;
      band[1] = b.b2;
      found = true;
      break;
    }
  }
  // Rounding goes outwards, so the range is never narrower than asked: 169 MHz gives 41 and 44,
  // which is 164 to 176 MHz.
  if (!found) {
    // Outside the listed bands: calibrate 4 MHz either side, in 4 MHz units.
    band[0] = (uint8_t)floorf((freqMHz - 4.0f) / 4.0f);
    band[1] = (uint8_t)ceilf((freqMHz + 4.0f) / 4.0f);
  }
  RxPause pause(*this);
  return command(CMD_CALIBRATE_IMAGE, band, 2);
}

int16_t SX126x::setFrequency(float freqMHz) {
  int16_t st = calibrateImage(freqMHz);
  if (st != RADIOLIB_ERR_NONE) return st;
  // The chip takes the frequency as a multiple of crystal / 2^25. The product is formed in double
  // because float would lose its low digits.
  uint32_t frf = (uint32_t)(((double)freqMHz * 1000000.0 * (double)(1u << 25)) / XTAL_FREQ_HZ);
  uint8_t p[4] = {(uint8_t)(frf >> 24), (uint8_t)(frf >> 16), (uint8_t)(frf >> 8), (uint8_t)frf};
  RxPause pause(*this);
  st = command(CMD_SET_RF_FREQUENCY, p, 4);
  // Stored only once the chip has accepted the frequency.
  if (st == RADIOLIB_ERR_NONE) _freqMHz = freqMHz;
  return st;
}

int16_t SX126x::fixTxClamp() {
  uint8_t clamp = 0;
  int16_t st = readRegister(REG_TX_CLAMP_CONFIG, &clamp, 1);
  if (st != RADIOLIB_ERR_NONE) return st;
  // Sets bits 1 to 4 and leaves the others as they were read.
  clamp |= 0x1E;
  return writeRegister(REG_TX_CLAMP_CONFIG, &clamp, 1);
}

uint32_t SX126x::getIrqFlags() {
  uint8_t d[2] = {0, 0};
  // A failed read looks the same as no flags set.
  if (read(CMD_GET_IRQ_STATUS, d, 2) != RADIOLIB_ERR_NONE) return 0;
  return ((uint32_t)d[0] << 8) | d[1];
}

int16_t SX126x::clearIrqFlags(uint32_t mask) {
  uint8_t p[2] = {(uint8_t)(mask >> 8), (uint8_t)mask};
  return command(CMD_CLEAR_IRQ_STATUS, p, 2);
}

void SX126x::setPacketReceivedAction(void (*func)(void)) {
  // Without an interrupt pin no callback is installed, and the flags have to be polled.
  if (_mod->getIrq() == RADIOLIB_NC) return;
  _mod->hal->attachInterrupt(_mod->getIrq(), func, RADIOLIB_HAL_RISING);
}

void SX126x::clearPacketReceivedAction() {
  if (_mod->getIrq() == RADIOLIB_NC) return;
  _mod->hal->detachInterrupt(_mod->getIrq());
}

int16_t SX126x::startReceive() {
  // Timeouts and errors are recorded in the flags for readData to inspect, but only RX_DONE raises
  // the interrupt line.
  return startReceive(RX_TIMEOUT_INF,
                      RADIOLIB_IRQ_RX_DONE | RADIOLIB_IRQ_TIMEOUT | RADIOLIB_IRQ_CRC_ERR |
                          RADIOLIB_IRQ_HEADER_ERR,
                      RADIOLIB_IRQ_RX_DONE, 0);
}

int16_t SX126x::startReceive(uint32_t timeout, uint32_t irqFlags, uint32_t irqMask, size_t len) {
  if (len > 255) return RADIOLIB_ERR_PACKET_TOO_LONG;
  int16_t st;
  // The first pair selects which flags are recorded, the second which of them drive DIO1; the
  // zeros leave DIO2 and DIO3 without interrupts.
  uint8_t dio[8] = {(uint8_t)(irqFlags >> 8), (uint8_t)irqFlags, (uint8_t)(irqMask >> 8),
                    (uint8_t)irqMask, 0, 0, 0, 0};
  if ((st = command(CMD_SET_DIO_IRQ_PARAMS, dio, 8)) != 0) return st;
  uint8_t base[2] = {0x00, 0x00};
  if ((st = command(CMD_SET_BUFFER_BASE_ADDRESS, base, 2)) != 0) return st;
  if ((st = clearIrqFlags(RADIOLIB_IRQ_ALL)) != 0) return st;
  // A non-zero `len` wins. Otherwise an implicit header uses the stored length and an explicit one
  // accepts up to 255 bytes.
  uint8_t plen = _implicit ? (len ? (uint8_t)len : _implicitLen) : (len ? (uint8_t)len : 0xFF);
  if ((st = applyPacketParams(plen)) != 0) return st;
  uint8_t t[3] = {(uint8_t)(timeout >> 16), (uint8_t)(timeout >> 8), (uint8_t)timeout};
  if ((st = command(CMD_SET_RX, t, 3)) != 0) return st;
  // The arguments are remembered only after SetRx succeeded, so RxPause repeats a receive that
  // really started.
  _receiving = true;
  _rxTimeout = timeout;
  _rxIrqFlags = irqFlags;
  _rxIrqMask = irqMask;
  _rxLen = len;
  return RADIOLIB_ERR_NONE;
}

int16_t SX126x::startTransmit(const uint8_t* data, size_t len, uint8_t) {
  if (len > 255) return RADIOLIB_ERR_PACKET_TOO_LONG;
  // Ends a running receive and wakes the chip if needed, which lets the buffer write below go
  // straight to the module.
  int16_t st = standby(STANDBY_RC, _asleep);
  if (st != RADIOLIB_ERR_NONE) return st;
  // TX modulation fix of the datasheet errata: bit 2 clear only at 500 kHz.
  uint8_t mod = 0;
  if ((st = readRegister(REG_TX_MODULATION, &mod, 1)) != 0) return st;
  mod = _bwCode == 0x06 ? (uint8_t)(mod & ~0x04) : (uint8_t)(mod | 0x04);
  if ((st = writeRegister(REG_TX_MODULATION, &mod, 1)) != 0) return st;
  if ((st = applyPacketParams((uint8_t)len)) != 0) return st;
  uint16_t irq = RADIOLIB_IRQ_TX_DONE | RADIOLIB_IRQ_TIMEOUT;
  uint8_t dio[8] = {(uint8_t)(irq >> 8), (uint8_t)irq, 0, RADIOLIB_IRQ_TX_DONE, 0, 0, 0, 0};
  if ((st = command(CMD_SET_DIO_IRQ_PARAMS, dio, 8)) != 0) return st;
  uint8_t base[2] = {0x00, 0x00};
  if ((st = command(CMD_SET_BUFFER_BASE_ADDRESS, base, 2)) != 0) return st;
  // Offset 0 matches the transmit base address set just before.
  uint8_t wcmd[2] = {CMD_WRITE_BUFFER, 0x00};
  if ((st = _mod->SPIwriteStream(wcmd, 2, data, len, true, true)) != 0) return st;
  // Cleared before SetTx, because a flag left over could hold DIO1 high and there would be no
  // rising edge for TX_DONE.
  if ((st = clearIrqFlags(RADIOLIB_IRQ_ALL)) != 0) return st;
  uint8_t t[3] = {0, 0, 0};   // no chip timeout: the caller watches the time
  return command(CMD_SET_TX, t, 3);
}

int16_t SX126x::finishTransmit() {
  clearIrqFlags(RADIOLIB_IRQ_ALL);
  return standby(STANDBY_RC, _asleep);
}

size_t SX126x::getPacketLength(bool update) {
  if (_implicit) return _implicitLen;
  // With `update` false the length from the last query is returned without using the bus.
  if (update) {
    uint8_t d[2] = {0, 0};
    if (read(CMD_GET_RX_BUFFER_STATUS, d, 2) != RADIOLIB_ERR_NONE) return 0;
    _rxLenCache = d[0];
    _rxStart = d[1];
  }
  return _rxLenCache;
}

int16_t SX126x::readData(uint8_t* data, size_t len) {
  uint32_t irq = getIrqFlags();
  // Refreshes _rxStart as well for explicit headers, so it has to come before the buffer read.
  size_t plen = getPacketLength(true);
  int16_t st = RADIOLIB_ERR_NONE;
  if ((irq & RADIOLIB_IRQ_CRC_ERR) ||
      ((irq & RADIOLIB_IRQ_HEADER_ERR) && !(irq & RADIOLIB_IRQ_HEADER_VALID))) {
    st = RADIOLIB_ERR_CRC_MISMATCH;
  } else {
    // A `len` of 0 copies the whole packet, so `data` must then have room for up to 255 bytes.
    size_t n = (len == 0 || len > plen) ? plen : len;
    if (n > 0) {
      uint8_t cmd[2] = {CMD_READ_BUFFER, _rxStart};
      st = _mod->SPIreadStream(cmd, 2, 1, data, n, true, true);
    }
  }
  // Cleared after bad packets too, so that DIO1 can fall and rise again for the next one. A read
  // error takes precedence over an error from clearing.
  int16_t cst = clearIrqFlags(RADIOLIB_IRQ_ALL);
  return st != RADIOLIB_ERR_NONE ? st : cst;
}

float SX126x::getRSSI(bool packet) {
  if (packet) {
    uint8_t d[3] = {0, 0, 0};
    read(CMD_GET_PACKET_STATUS, d, 3);
    // The byte is the negated level in half dB: 180 means -90 dBm.
    return -(float)d[0] / 2.0f;
  }
  uint8_t r = 0;
  read(CMD_GET_RSSI_INST, &r, 1);
  return -(float)r / 2.0f;
}

float SX126x::getSNR() {
  uint8_t d[3] = {0, 0, 0};
  read(CMD_GET_PACKET_STATUS, d, 3);
  // A signed byte in quarter dB: 0xEC is -20, which means -5 dB.
  return (float)(int8_t)d[1] / 4.0f;
}

int16_t SX126x::scanChannel() {
  int16_t st = standby(STANDBY_RC, _asleep);
  if (st != RADIOLIB_ERR_NONE) return st;
  uint16_t irq = RADIOLIB_IRQ_CAD_DONE | RADIOLIB_IRQ_CAD_DETECTED;
  // Both flags are recorded and also routed to DIO1, so the line rises at the end of the scan.
  uint8_t dio[8] = {(uint8_t)(irq >> 8), (uint8_t)irq, (uint8_t)(irq >> 8), (uint8_t)irq,
                    0, 0, 0, 0};
  if ((st = command(CMD_SET_DIO_IRQ_PARAMS, dio, 8)) != 0) return st;
  if ((st = clearIrqFlags(RADIOLIB_IRQ_ALL)) != 0) return st;
  uint8_t cad[7] = {CAD_ON_8_SYMB, (uint8_t)(_sf + 13), 10, CAD_GOTO_STDBY, 0, 0, 0};
  if ((st = command(CMD_SET_CAD_PARAMS, cad, 7)) != 0) return st;
  if ((st = command(CMD_SET_CAD, nullptr, 0)) != 0) return st;

  RadioLibHal* hal = _mod->hal;
  // Symbol time rounded up to whole milliseconds. SF9 at 125 kHz takes 4.096 ms and counts as 5,
  // so the limit is 8 * 5 * 2 + 50 = 130 ms.
  unsigned long symbolMs = (unsigned long)((double)(1u << _sf) / (double)_bwKHz) + 1;
  unsigned long limit = 8 * symbolMs * 2 + CAD_MARGIN_MS;
  unsigned long start = hal->millis();
  bool done = false;
  while (hal->millis() - start <= limit) {
    if (_mod->getIrq() != RADIOLIB_NC) {
      done = hal->digitalRead(_mod->getIrq()) == RADIOLIB_HAL_HIGH;
    } else {
      // Without an interrupt pin the flags are polled over SPI instead.
      done = (getIrqFlags() & irq) != 0;
    }
    if (done) break;
    hal->delay(1);
  }
  uint32_t flags = getIrqFlags();
  clearIrqFlags(RADIOLIB_IRQ_ALL);
  // Detection is tested first because CAD_DONE can be set along with it.
  if (flags & RADIOLIB_IRQ_CAD_DETECTED) return RADIOLIB_LORA_DETECTED;
  if (flags & RADIOLIB_IRQ_CAD_DONE) return RADIOLIB_CHANNEL_FREE;
  return RADIOLIB_ERR_RX_TIMEOUT;
}

uint8_t SX126x::randomByte() {
  // The random-number register is meaningful only in RX; the LNA and mixer
  // controls are cleared meanwhile so the receiver sees raw noise.
  bool wasReceiving = _receiving;
  // Both registers are saved here and written back at the end, so the zeros last only while the
  // bits are drawn.
  uint8_t lna = 0, mixer = 0, zero = 0;
  readRegister(REG_ANA_LNA, &lna, 1);
  readRegister(REG_ANA_MIXER, &mixer, 1);
  writeRegister(REG_ANA_LNA, &zero, 1);
  writeRegister(REG_ANA_MIXER, &zero, 1);
  if (!wasReceiving) {
    uint8_t t[3] = {0xFF, 0xFF, 0xFF};
    // Sent directly rather than through startReceive, so _receiving stays false and the stored
    // receive parameters are untouched.
    command(CMD_SET_RX, t, 3);
  }
  uint8_t value = 0;
  for (int bit = 0; bit < 8; bit++) {
    uint8_t r[4] = {0, 0, 0, 0};
    readRegister(REG_RANDOM_NUMBER_0, r, 4);
    // Each read contributes its lowest bit; the first ends up as bit 7.
    value = (uint8_t)((value << 1) | (r[0] & 0x01));
  }
  // A receive that was already running is left on; only one started here is stopped.
  if (!wasReceiving) standby(STANDBY_RC, false);
  writeRegister(REG_ANA_LNA, &lna, 1);
  writeRegister(REG_ANA_MIXER, &mixer, 1);
  return value;
}

RadioLibTime_t SX126x::getTimeOnAir(size_t len) {
  // Datasheet formula in quarter symbols: N = (preamble + 8) * 4 + c1
  // + ceil(bits / div) * (4 + CR) * 4, ToA = Tsym * N / 4.
  double tsym = (double)(10000u << _sf) / ((double)_bwKHz * 10.0);   // microseconds
  // Fixed overhead in quarter symbols: 4.25 symbols from SF7 up, 6.25 below.
  uint32_t c1 = _sf >= 7 ? 17 : 25;
  int32_t c2 = _sf >= 7 ? 8 : 0;
  int32_t bits = 8 * (int32_t)len + (_crcOn ? 16 : 0) - 4 * (int32_t)_sf + c2 + (_implicit ? 0 : 20);
  // A short payload at a high spreading factor can make the sum negative, and then no further
  // blocks are needed.
  if (bits < 0) bits = 0;
  int32_t div = _ldro ? 4 * ((int32_t)_sf - 2) : 4 * (int32_t)_sf;
  // Adding div - 1 rounds up. With SF9, 125 kHz, coding rate 5, preamble 16, CRC, explicit header
  // and 20 bytes, bits is 168 and div 36, giving 5 blocks. Then n is 96 + 17 + 100 = 213, and 4096
  // us * 213 / 4 is 218112 us.
  uint32_t blocks = (uint32_t)((bits + div - 1) / div);
  uint32_t n = ((uint32_t)_preambleLength + 8) * 4 + c1 + blocks * _cr * 4;   // 4 + CR index = denominator
  return (RadioLibTime_t)(tsym * (double)n / 4.0);
}

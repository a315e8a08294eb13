#include "CustomSX1262.h"

#include "HardwareSerial.h"
#include "SX126xCommands.h"

// IRQ status bits of a packet in progress.
#define IRQ_PREAMBLE_DETECTED 0x0004
#define IRQ_SYNC_WORD_VALID 0x0008
#define IRQ_HEADER_VALID 0x0010
#define IRQ_HEADER_ERR 0x0020
#define IRQ_ACTIVITY_MASK 0x003C   // the four above

bool CustomSX1262::std_init(SPIClass* spi) {
  (void)spi;
  const float freq = 869.618f, bw = 62.5f;
  const uint8_t sf = 8, cr = 5, sync = 0x12;
  const int8_t power = 22;
  const uint16_t preamble = 16;
  int16_t status = begin(freq, bw, sf, cr, sync, power, preamble, 1.8f, false);
  if (status == RADIOLIB_ERR_SPI_CMD_FAILED || status == RADIOLIB_ERR_SPI_CMD_INVALID) {
    // The board may have a plain crystal: try once more without the TCXO.
    status = begin(freq, bw, sf, cr, sync, power, preamble, 0.0f, false);
  }
  if (status != RADIOLIB_ERR_NONE) {
    Serial.print("ERROR: radio init failed: ");
    Serial.println((int)status);
    return false;
  }
  setCRC(1, 0x1D0F, 0x1021, true);
  setCurrentLimit(140);
  setDio2AsRfSwitch(true);
  setRxBoostedGainMode(true, true);
  return true;
}

int16_t CustomSX1262::startReceive() {
  uint32_t irqFlags = RADIOLIB_IRQ_RX_DONE | RADIOLIB_IRQ_PREAMBLE_DETECTED |
                      RADIOLIB_IRQ_HEADER_VALID | RADIOLIB_IRQ_HEADER_ERR | RADIOLIB_IRQ_CRC_ERR |
                      RADIOLIB_IRQ_TIMEOUT;   // 0x276
  return SX1262::startReceive(sx126x::RX_TIMEOUT_INF, irqFlags, RADIOLIB_IRQ_RX_DONE, 0);
}

bool CustomSX1262::isReceiving() {
  uint32_t irq = getIrqFlags();
  uint32_t now = (uint32_t)getMod()->hal->millis();

  if (irq & IRQ_HEADER_ERR) {
    clearIrqFlags(IRQ_ACTIVITY_MASK);
    _activityAt = 0;
    _headerSeen = false;
    return false;
  }
  if (!(irq & IRQ_HEADER_VALID) && _headerSeen) {   // packet ended, or status cleared
    _activityAt = 0;
    _headerSeen = false;
    return false;
  }
  if (irq & IRQ_HEADER_VALID) {
    // The payload timer starts at the header, not at the preamble.
    if (!_headerSeen) {
      _headerSeen = true;
      _activityAt = now;
    }
    if (now - _activityAt > _maxPayloadMillis) {   // stale: a lost packet must not block TX
      clearIrqFlags(IRQ_ACTIVITY_MASK);
      _activityAt = 0;
      _headerSeen = false;
      return false;
    }
    return true;
  }
  if (irq & IRQ_PREAMBLE_DETECTED) {
    if (_activityAt == 0) _activityAt = now;
    if (now - _activityAt > _preambleMillis) {   // no header in time: a false detection
      clearIrqFlags(IRQ_PREAMBLE_DETECTED);
      _activityAt = 0;
      return false;
    }
    return true;
  }
  _activityAt = 0;
  _headerSeen = false;
  return false;
}

bool CustomSX1262::getRxBoostedGainMode() {
  uint8_t gain = 0;
  readRegister(sx126x::REG_RX_GAIN, &gain, 1);
  return gain == sx126x::RX_GAIN_BOOSTED;
}

void sx126xResetAGC(SX126x* radio, bool rxBoostedGain) {
  Module* mod = radio->getMod();
  RadioLibHal* hal = mod->hal;
  radio->sleep(true);
  radio->standby(sx126x::STANDBY_RC, true);
  uint8_t cmd = sx126x::CMD_CALIBRATE, blocks = sx126x::CALIBRATE_ALL;
  mod->SPIwriteStream(&cmd, 1, &blocks, 1, true, false);
  hal->delay(5);
  unsigned long start = hal->millis();
  while (hal->digitalRead(mod->getGpio()) == RADIOLIB_HAL_HIGH) {
    if (hal->millis() - start > 50) break;   // a stuck BUSY must not hang the node
    hal->yield();
  }
  radio->calibrateImage(radio->getFrequency());
  radio->setDio2AsRfSwitch(true);
  radio->setRxBoostedGainMode(rxBoostedGain, true);
}

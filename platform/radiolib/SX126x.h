// Driver for the SX126x family in LoRa mode: start-up, settings, receive,
// transmit, channel scan, signal figures and random numbers, all as SX126x
// commands through the module's framed SPI. Keeps a copy of the settings it
// programmed (time on air is computed from them). Used on the radio's thread;
// the module must outlive the driver.
#pragma once

#include "Module.h"
#include "PhysicalLayer.h"

class SX126x : public PhysicalLayer {
public:
  explicit SX126x(Module* mod);

  Module* getMod() { return _mod; }

  // PhysicalLayer.
  int16_t startReceive() override;
  int16_t startTransmit(const uint8_t* data, size_t len, uint8_t addr = 0) override;
  int16_t finishTransmit() override;
  int16_t readData(uint8_t* data, size_t len) override;
  size_t getPacketLength(bool update = true) override;
  RadioLibTime_t getTimeOnAir(size_t len) override;
  int16_t standby() override;
  int16_t sleep() override { return sleep(true); }
  int16_t scanChannel() override;
  float getRSSI() override { return getRSSI(true); }
  float getSNR() override;
  int16_t setPreambleLength(size_t len) override;
  void setPacketReceivedAction(void (*func)(void)) override;
  void clearPacketReceivedAction() override;

  // Receive with an explicit setup: `timeout` is the raw 24-bit SetRx value
  // (0xFFFFFF continuous), `irqFlags` the latched IRQs, `irqMask` those that
  // drive DIO1, `len` the payload length (0: up to 255, explicit header).
  int16_t startReceive(uint32_t timeout, uint32_t irqFlags, uint32_t irqMask, size_t len);
  // Standby on the RC (0) or crystal (1) oscillator; `wakeup` first wakes a
  // sleeping chip with a lone NSS frame.
  int16_t standby(uint8_t mode, bool wakeup = true);
  // Sleep; `retainConfig` keeps the configuration (warm start).
  int16_t sleep(bool retainConfig);

  // packet: RSSI of the last packet; otherwise the instantaneous RSSI. dBm.
  float getRSSI(bool packet);
  // Raw IRQ status word of the chip (0 when it cannot be read).
  uint32_t getIrqFlags();
  int16_t clearIrqFlags(uint32_t mask);

  // Settings. A value the chip driver rejects leaves the previous one.
  virtual int16_t setFrequency(float freqMHz);
  int16_t setBandwidth(float bwKHz);
  int16_t setSpreadingFactor(uint8_t sf);
  // cr is the denominator 5..8 of the coding rate 4/cr.
  int16_t setCodingRate(uint8_t cr, bool longInterleave = false);
  int16_t setSyncWord(uint8_t syncWord, uint8_t controlBits = 0x44);
  // LoRa only knows the payload CRC on (len > 0) or off; the rest is for FSK.
  int16_t setCRC(uint8_t len, uint16_t initial = 0x1D0F, uint16_t polynomial = 0x1021,
                 bool inverted = true);
  int16_t setCurrentLimit(float currentLimitMA);
  int16_t setDio2AsRfSwitch(bool enable = true);
  int16_t setTCXO(float voltage, uint32_t delayUs = 5000);
  int16_t setRegulatorLDO();
  int16_t setRegulatorDCDC();
  int16_t setRxBoostedGainMode(bool rxbgm, bool persist = true);
  int16_t invertIQ(bool enable);
  int16_t implicitHeader(size_t len);
  int16_t explicitHeader();
  int16_t forceLDRO(bool enable);
  int16_t autoLDRO();
  int16_t calibrateImage(float freqMHz);

  float getFrequency() const { return _freqMHz; }
  float getBandwidth() const { return _bwKHz; }
  uint8_t getSpreadingFactor() const { return _sf; }
  uint8_t getCodingRate() const { return _cr; }
  size_t getPreambleLength() const { return _preambleLength; }

  int16_t readRegister(uint16_t addr, uint8_t* data, size_t len);
  int16_t writeRegister(uint16_t addr, const uint8_t* data, size_t len);

protected:
  // Reset pulse, standby, version check, TCXO, packet type, fallback mode,
  // CAD setup, calibration and regulator: the part of start-up shared by the
  // family. tcxoVoltage 0 means no TCXO.
  int16_t beginCommon(float tcxoVoltage, bool useRegulatorLDO);
  // Programs modulation, sync word, packet parameters after beginCommon.
  int16_t beginLoRa(float bwKHz, uint8_t sf, uint8_t cr, uint8_t syncWord, uint16_t preamble);

  int16_t reset();
  int16_t command(uint8_t op, const uint8_t* params, size_t len, bool waitForBusy = true);
  int16_t read(uint8_t op, uint8_t* data, size_t len);
  int16_t applyModulation();
  int16_t applyPacketParams(uint8_t payloadLen);
  int16_t fixTxClamp();
  uint8_t randomByte() override;

  // While the chip receives, a settings change goes through standby and the
  // last receive setup is restored afterwards, so new settings take effect
  // and the radio keeps listening.
  struct RxPause {
    explicit RxPause(SX126x& r);
    ~RxPause();
    SX126x& radio;
    bool wasReceiving;
  };

  Module* _mod;
  float _freqMHz = 0;
  float _bwKHz = 125.0f;
  uint8_t _bwCode = 0x04;
  uint8_t _sf = 9;
  uint8_t _cr = 5;
  bool _ldro = false;
  bool _ldroAuto = true;
  uint16_t _preambleLength = 8;
  bool _implicit = false;
  uint8_t _implicitLen = 0xFF;
  bool _crcOn = true;
  bool _invertIQ = false;
  float _currentLimitMA = 60.0f;

  bool _asleep = false;
  bool _receiving = false;   // SetRx issued and not left since
  uint32_t _rxTimeout = 0, _rxIrqFlags = 0, _rxIrqMask = 0;
  size_t _rxLen = 0;
  uint8_t _rxStart = 0;
  uint8_t _rxLenCache = 0;
};

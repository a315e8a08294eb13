// CustomSX1262Wrapper: the radio adapter bound to the node's SX1262 driver:
// settings mapping, packet-in-progress test, RSSI/SNR, gain mode, AGC reset.
// Main thread only.
#pragma once

#include "CustomSX1262.h"
#include "RadioLibWrappers.h"

class CustomSX1262Wrapper : public RadioLibWrapper {
  // The unchecked cast holds because the constructor accepts only a CustomSX1262.
  CustomSX1262& chip() { return static_cast<CustomSX1262&>(_radio); }

public:
  CustomSX1262Wrapper(CustomSX1262& radio, mesh::MainBoard& board) : RadioLibWrapper(radio, board) {}

  bool isReceivingPacket() override { return chip().isReceiving(); }
  // Live channel level, as the noise floor and busy test need; getLastRSSI passes true for the
  // last packet's.
  float getCurrentRSSI() override { return chip().getRSSI(false); }
  float getLastRSSI() override { return chip().getRSSI(true); }
  float getLastSNR() override { return chip().getSNR(); }
  // Uses the current spreading factor, not the base class's fixed 10: at factor 8, SNR 0 and 128
  // bytes score 1.0 * 0.5 = 0.5.
  float packetScore(float snr, int len) override {
    return packetScoreInt(snr, chip().getSpreadingFactor(), len);
  }
  uint8_t getSpreadingFactor() override { return chip().getSpreadingFactor(); }
  // Sleeps without keeping the chip's configuration.
  void powerOff() override { chip().sleep(false); }
  bool setRxBoostedGainMode(bool on) override {
    return chip().setRxBoostedGainMode(on, true) == RADIOLIB_ERR_NONE;
  }
  bool getRxBoostedGainMode() override { return chip().getRxBoostedGainMode(); }
  void doResetAGC() override;
  void setParams(float freq, float bw, uint8_t sf, uint8_t cr) override;
};

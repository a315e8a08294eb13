// RadioLibWrapper: the mesh::Radio adapter over a kit chip driver. Owns the
// receive/transmit state machine (the interrupt line becomes a polled flag),
// the packet counters, the noise-floor estimate, the busy-channel test, packet
// scores and airtime figures. Abstract; CustomSX1262Wrapper supplies the chip.
// Main thread only; the chip driver and the board must outlive the adapter.
#pragma once

#include <stdint.h>

#include "Dispatcher.h"
#include "RadioLib.h"
#include "Tarnwick.h"

struct PacketMillis {
  uint32_t preambleMillis;
  uint32_t payloadMillis;
};

class RadioLibWrapper : public mesh::Radio {
protected:
  PhysicalLayer& _radio;
  mesh::MainBoard& _board;
  uint32_t n_recv, n_sent, n_recv_errors;
  int16_t _noise_floor;          // dBm; 0 until the first batch completes
  int16_t _threshold;            // dB above the floor; 0 disables the RSSI test
  bool _cad_enabled;
  uint16_t _num_floor_samples;   // 0..64 in the current batch
  int32_t _floor_sample_sum;     // dBm
  bool _sample_refused;
  uint8_t _preamble_sf;

  void idle();
  void startRecv();
  bool isChannelActive();

public:
  static constexpr uint16_t NUM_NOISE_FLOOR_SAMPLES = 64;

  RadioLibWrapper(PhysicalLayer& radio, mesh::MainBoard& board);

  // mesh::Radio.
  void begin() override;
  int recvRaw(uint8_t* bytes, int sz) override;
  uint32_t getEstAirtimeFor(int len) override;
  float packetScore(float snr, int len) override;
  bool startSendRaw(const uint8_t* bytes, int len) override;
  bool isSendComplete() override;
  void onSendFinished() override;
  void loop() override;
  int getNoiseFloor() override { return _noise_floor; }
  void triggerNoiseFloorCalibrate(int threshold) override;
  void setCADEnabled(bool enable) override { _cad_enabled = enable; }
  void resetAGC() override;
  bool isInRecvMode() override;
  int pollMillis() override;
  bool isReceiving() override;
  float getLastRSSI() override;
  float getLastSNR() override;

  // The adapter's own hooks.
  virtual bool isReceivingPacket() = 0;
  virtual void doResetAGC();
  virtual void powerOff();
  // freq MHz, bw kHz, cr the coding-rate denominator.
  virtual void setParams(float freq, float bw, uint8_t sf, uint8_t cr) = 0;
  virtual float getCurrentRSSI() = 0;
  virtual uint8_t getSpreadingFactor() { return 8; }
  virtual int16_t performChannelScan();
  virtual bool setRxBoostedGainMode(bool enable) {
    (void)enable;
    return false;
  }
  virtual bool getRxBoostedGainMode() { return false; }
  virtual bool configSideDetectors(const uint8_t* sfs, int count, float bw) {
    (void)sfs;
    (void)count;
    (void)bw;
    return false;
  }

  uint32_t getRngSeed();
  void setTxPower(int8_t dbm);
  static uint8_t preambleLengthForSF(uint8_t sf) { return sf <= 8 ? 32 : 16; }
  void updatePreamble(uint8_t sf);
  PacketMillis calcMaxPacketMillis(uint8_t sf, float bw, uint8_t cr, uint8_t preamble);
  static float packetScoreInt(float snr, int sf, int packet_len);

  uint32_t getPacketsRecv() const { return n_recv; }
  uint32_t getPacketsRecvErrors() const { return n_recv_errors; }
  uint32_t getPacketsSent() const { return n_sent; }
};

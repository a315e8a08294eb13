// A small SX126x for driver tests: it is also the hardware layer, so the
// driver under test reaches it only through pins and whole SPI frames. It
// answers the command set with status bytes, keeps registers, buffer, IRQ
// status and DIO1, records every frame, and runs on a fake clock that moves
// only when the driver waits. Single-threaded.
#pragma once

#include <stdint.h>

#include <functional>
#include <vector>

#include "RadioLibHal.h"

class FakeSx126x : public RadioLibHal {
public:
  enum Mode { SLEEP, STBY_RC, STBY_XOSC, FS, RX, TX };
  static constexpr uint32_t PIN_NSS = 1, PIN_DIO1 = 4, PIN_RESET = 2, PIN_BUSY = 3;

  FakeSx126x();

  // Behaviour switches.
  bool refuse_tcxo = false;       // a later command after SetDIO3AsTcxoCtrl fails to execute
  bool absent = false;            // no chip: every answer byte is 0xFF
  bool busy_stuck = false;        // BUSY never falls
  int busy_polls_after_cmd = 2;   // BUSY reads high this many times after each command
  bool cad_activity = false;      // a channel scan detects activity
  bool cad_never_done = false;    // a channel scan never ends
  uint8_t rssi_inst_raw = 0xF0;   // -120 dBm

  // Chip state, readable by tests.
  Mode mode = STBY_RC;
  uint8_t regs[0x10000];
  uint8_t buffer[256];
  uint16_t irq = 0, irq_mask = 0, dio1_mask = 0;
  int resets = 0;
  std::vector<std::vector<uint8_t>> frames;   // every frame as sent by the driver

  // Test actions: latch IRQ bits (as the chip does, through irq_mask).
  void raiseIrq(uint16_t bits);
  // A packet arrives in RX: buffer, buffer status, packet status, RxDone.
  void deliverPacket(const std::vector<uint8_t>& data, uint8_t rssi_raw, int8_t snr_raw,
                     uint16_t extra_irq = 0);
  // The transmission in progress ends.
  void completeTx();
  // The host's pin refresh: runs the interrupt action on a DIO1 rise.
  void refreshPins();
  bool dio1() const { return (irq & dio1_mask) != 0; }

  // Opcodes of the frames sent since `from` (lone wake bytes included).
  std::vector<uint8_t> opcodes(size_t from = 0) const;
  // Frames with this opcode.
  std::vector<std::vector<uint8_t>> framesOf(uint8_t op) const;
  void clearFrames() { frames.clear(); }

  // RadioLibHal.
  void pinMode(uint32_t, uint32_t) override {}
  void digitalWrite(uint32_t pin, uint32_t value) override;
  uint32_t digitalRead(uint32_t pin) override;
  void attachInterrupt(uint32_t pin, void (*cb)(void), uint32_t mode) override;
  void detachInterrupt(uint32_t pin) override;
  void delay(unsigned long ms) override { now_us += ms * 1000; }
  void delayMicroseconds(unsigned long us) override { now_us += us; }
  unsigned long millis() override { return (unsigned long)(now_us / 1000); }
  unsigned long micros() override { return (unsigned long)now_us; }
  void yield() override { now_us += 1; }
  void spiBegin() override {}
  void spiBeginTransaction() override {}
  void spiTransfer(uint8_t* out, size_t len, uint8_t* in) override;
  void spiEndTransaction() override {}
  void spiEnd() override {}

  uint64_t now_us = 1000000;   // starts at 1 s so that 0 never means "now"
  void (*action)(void) = nullptr;

private:
  void reset();
  uint8_t status();
  void execute(const uint8_t* f, size_t len, uint8_t* answer);
  void setCmdStatus(uint8_t s) { pending_ = s; }
  void trackDio1();
  bool rise_pending_ = false;

  uint8_t pending_ = 0;    // command status to report once (3, 4, 5), 0 none
  bool tx_done_status_ = false;
  bool tcxo_set_ = false;
  bool rst_level_ = true;
  bool last_dio1_ = false;
  int busy_left_ = 0;
  uint8_t rx_len_ = 0, rx_start_ = 0, pkt_rssi_ = 0, pkt_signal_ = 0;
  int8_t pkt_snr_ = 0;
  uint8_t rx_base_ = 0, tx_base_ = 0;
  uint32_t lfsr_ = 0xACE1u;
};

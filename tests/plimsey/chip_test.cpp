// The emulated SX1262 through SPI frames only, in virtual time: status
// bytes, registers and buffer, IRQ and DIO1, BUSY, transmission timing,
// receptions from ether signals, CAD, RSSI and random numbers.
#include "sx1262_chip.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "lora_airtime.h"

namespace plim {
namespace {

using Bytes = std::vector<uint8_t>;

struct FakeHost : ChipHost {
  std::vector<std::pair<int, int>> pins;
  std::vector<brackle::RadioParams> states;
  std::vector<Bytes> frames;
  brackle::RadioParams tx_params;
  std::vector<std::pair<uint32_t, brackle::LockRefusal>> refusals;
  std::string calls;  // 'S' a radio state, 'R' a refusal, in the order they came
  void lockRefused(uint32_t tx_id, brackle::LockRefusal why) override {
    refusals.push_back({tx_id, why});
    calls += 'R';
  }
  void pinChanged(int pin, int level) override { pins.push_back({pin, level}); }
  void radioStateChanged(const brackle::RadioParams& p) override {
    states.push_back(p);
    calls += 'S';
  }
  void txStarted(const brackle::RadioParams& p, const uint8_t* payload, uint8_t len) override {
    tx_params = p;
    frames.emplace_back(payload, payload + len);
  }
  int lastLevel(int pin) const {
    for (auto it = pins.rbegin(); it != pins.rend(); ++it)
      if (it->first == pin) return it->second;
    return -1;
  }
};

class ChipTest : public ::testing::Test {
 protected:
  FakeHost host;
  Sx1262 chip{host, 42};
  uint64_t now = 1000000;

  Bytes spi(std::initializer_list<uint8_t> b) { return spi(Bytes(b)); }
  Bytes spi(const Bytes& tx) {
    Bytes rx(tx.size());
    chip.transfer(tx.data(), tx.size(), rx.data(), now);
    return rx;
  }
  uint8_t status() { return spi({0xC0, 0x00})[1]; }
  uint16_t irq() {
    Bytes r = spi({0x12, 0, 0, 0});
    return uint16_t((r[2] << 8) | r[3]);
  }
  void at(uint64_t t) {
    now = t;
    chip.advance(now);
  }
  // LoRa, SF7, 125 kHz, 4/5, 8-symbol preamble, explicit header, CRC, at
  // 868 MHz, with every IRQ enabled and `dio1` on DIO1.
  void lora(uint16_t dio1, uint8_t len = 10) {
    spi({0x8A, 0x01});
    spi({0x86, 0x36, 0x40, 0x00, 0x00});
    spi({0x8B, 7, 0x04, 1, 0});
    spi({0x8C, 0x00, 0x08, 0x00, len, 0x01, 0x00});
    spi({0x08, 0x43, 0xFF, uint8_t(dio1 >> 8), uint8_t(dio1), 0, 0, 0, 0});
    spi({0x02, 0x43, 0xFF});
  }
  void rxContinuous() { spi({0x82, 0xFF, 0xFF, 0xFF}); }
  brackle::Signal sig(brackle::SignalEvent ev, uint8_t flags, uint32_t tx_id = 7) {
    brackle::Signal s;
    s.tx_id = tx_id;
    s.event = ev;
    s.flags = flags;
    s.rssi_cdbm = -9250;
    s.snr_cdb = 725;
    s.freq_hz = 868000000;
    s.bw_hz = 125000;
    s.sf = 7;
    return s;
  }
};

TEST_F(ChipTest, StatusByteModesAndOneShotErrors) {
  EXPECT_EQ(status(), 0xA2);  // STBY_RC, nothing to report
  spi({0x80, 0x01});
  EXPECT_EQ(status(), 0xB2);  // STBY_XOSC
  spi({0xC1});
  EXPECT_EQ(status(), 0xC2);  // FS
  spi({0x80, 0x00});
  EXPECT_EQ(status(), 0xA2);
  // Unknown opcode and a short frame: processing error, shown once.
  spi({0x55, 0x00});
  EXPECT_EQ(status(), 0xA8);
  EXPECT_EQ(status(), 0xA2);
  spi({0x83, 0x00});
  EXPECT_EQ(spi({0xC0, 0x00}), (Bytes{0xA8, 0xA8}));
  EXPECT_EQ(status(), 0xA2);
  // TX before the packet type is LoRa cannot execute.
  spi({0x83, 0, 0, 0});
  EXPECT_EQ(status(), 0xAA);
  // Out-of-range settings are refused and the old ones kept.
  spi({0x8A, 0x01});
  spi({0x8B, 13, 0x04, 1, 0});
  EXPECT_EQ(status(), 0xA8);
  EXPECT_EQ(chip.params().sf, 7);
  // A lone 00 is a no-op, and the chip never answers 00 or FF.
  EXPECT_EQ(spi({0x00}), (Bytes{0xA2}));
}

TEST_F(ChipTest, RegistersAndBuffer) {
  Bytes v = spi({0x1D, 0x03, 0x20, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(std::string(v.begin() + 4, v.end()), "SX1261");
  Bytes sw = spi({0x1D, 0x07, 0x40, 0, 0, 0});
  EXPECT_EQ(sw[4], 0x14);
  EXPECT_EQ(sw[5], 0x24);
  spi({0x0D, 0x07, 0x40, 0x34, 0x44});  // auto-increment
  EXPECT_EQ(chip.params().sync_word, 0x3444);
  EXPECT_EQ(spi({0x1D, 0x08, 0xAC, 0, 0})[4], 0x94);
  spi({0x95, 0x04, 0x07, 0x00, 0x01});  // PA config resets OCP to 140 mA
  EXPECT_EQ(spi({0x1D, 0x08, 0xE7, 0, 0})[4], 0x38);
  // A register never written reads 0; a write across a 256-byte boundary reads
  // back whole; a reset clears it again.
  EXPECT_EQ(spi({0x1D, 0x05, 0x00, 0, 0})[4], 0x00);
  spi({0x0D, 0x05, 0xFF, 0xA5, 0x5A});
  EXPECT_EQ(spi({0x1D, 0x05, 0xFF, 0, 0, 0}), (Bytes{0xA2, 0xA2, 0xA2, 0xA2, 0xA5, 0x5A}));
  chip.reset(now);
  EXPECT_EQ(spi({0x1D, 0x05, 0xFF, 0, 0, 0}), (Bytes{0xA2, 0xA2, 0xA2, 0xA2, 0x00, 0x00}));
  v = spi({0x1D, 0x03, 0x20, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(std::string(v.begin() + 4, v.end()), "SX1261");

  // The buffer wraps modulo 256.
  spi({0x0E, 0xFE, 1, 2, 3, 4});
  EXPECT_EQ(spi({0x1E, 0xFE, 0, 0, 0, 0, 0}), (Bytes{0xA2, 0xA2, 0xA2, 1, 2, 3, 4}));
  EXPECT_EQ(spi({0x1E, 0x00, 0, 0, 0})[3], 3);
}

TEST_F(ChipTest, TransmissionCompletesAfterTimeOnAir) {
  lora(irq::kTxDone);
  spi({0x8F, 0x00, 0x00});
  spi({0x0E, 0x00, 'h', 'e', 'l', 'l', 'o', '-', 'e', 't', 'h', 'r'});
  host.pins.clear();
  spi({0x83, 0, 0, 0});
  EXPECT_EQ(status(), 0xE2);  // TX
  ASSERT_EQ(host.frames.size(), 1u);
  EXPECT_EQ(host.frames[0], (Bytes{'h', 'e', 'l', 'l', 'o', '-', 'e', 't', 'h', 'r'}));
  EXPECT_EQ(host.tx_params.mode, brackle::RadioMode::kTx);
  uint32_t toa = brackle::loraAirtimeUs(host.tx_params, 10);
  EXPECT_EQ(toa, 41216u);  // SF7/125 kHz, explicit header, CRC, 10 bytes, no LDRO
  uint64_t start = now;
  // BUSY is high for the STBY -> TX switch and falls on its own.
  EXPECT_EQ(chip.pin(kPinBusy), 1);
  EXPECT_EQ(chip.nextDeadline(), start + 126);
  at(start + 126);
  EXPECT_EQ(chip.pin(kPinBusy), 0);

  at(start + toa - 1);
  EXPECT_EQ(host.lastLevel(kPinDio1), -1);
  EXPECT_EQ(chip.nextDeadline(), start + toa);
  at(start + toa);
  EXPECT_EQ(host.lastLevel(kPinDio1), 1);
  EXPECT_EQ(irq(), irq::kTxDone);
  EXPECT_EQ(status(), 0xAC);  // back in STBY_RC, TX done
  spi({0x02, 0x00, 0x01});
  EXPECT_EQ(host.lastLevel(kPinDio1), 0);
  EXPECT_EQ(chip.nextDeadline(), Sx1262::kNever);  // idle: no timers at all
}

TEST_F(ChipTest, IrqMaskLatchesAndDio1MapsStatus) {
  lora(0);
  spi({0x08, 0x00, 0x01, 0x00, 0x00, 0, 0, 0, 0});  // only TxDone latches, nothing on DIO1
  spi({0x83, 0, 0, 0});
  at(now + 10000000);
  EXPECT_EQ(irq(), irq::kTxDone);
  EXPECT_EQ(chip.pin(kPinDio1), 0);
  spi({0x08, 0x00, 0x01, 0x00, 0x01, 0, 0, 0, 0});  // mapping a latched bit raises DIO1
  EXPECT_EQ(chip.pin(kPinDio1), 1);
  spi({0x02, 0x00, 0x02});  // clearing another bit changes nothing
  EXPECT_EQ(chip.pin(kPinDio1), 1);
  spi({0x02, 0x43, 0xFF});
  EXPECT_EQ(chip.pin(kPinDio1), 0);
  EXPECT_EQ(irq(), 0);
}

TEST_F(ChipTest, EveryCommandPulsesBusy) {
  spi({0x80, 0x00});
  EXPECT_EQ(host.pins, (std::vector<std::pair<int, int>>{{kPinBusy, 1}, {kPinBusy, 0}}));
  host.pins.clear();
  spi({0x89, 0x7F});  // calibrate all: 3.5 ms
  EXPECT_EQ(host.pins, (std::vector<std::pair<int, int>>{{kPinBusy, 1}}));
  at(now + 3499);
  EXPECT_EQ(chip.pin(kPinBusy), 1);
  at(now + 1);
  EXPECT_EQ(chip.pin(kPinBusy), 0);
}

TEST_F(ChipTest, ReceptionFromSignals) {
  lora(irq::kRxDone);
  rxContinuous();
  EXPECT_EQ(host.states.back().mode, brackle::RadioMode::kRx);
  const uint8_t payload[] = {0xAA, 0xBB, 0xCC};
  chip.onSignal(sig(brackle::SignalEvent::kStart, brackle::kLocked), now);
  EXPECT_EQ(irq(), irq::kPreambleDetected);
  EXPECT_EQ(chip.pin(kPinDio1), 0);  // only RxDone drives DIO1
  chip.onSignal(sig(brackle::SignalEvent::kHeader, brackle::kLocked), now + 20000);
  EXPECT_EQ(irq(), irq::kPreambleDetected | irq::kHeaderValid);
  brackle::Signal end = sig(brackle::SignalEvent::kEnd, brackle::kLocked | brackle::kOk);
  end.payload = payload;
  end.len = 3;
  chip.onSignal(end, now + 40000);
  EXPECT_EQ(chip.pin(kPinDio1), 1);
  EXPECT_EQ(irq(), irq::kPreambleDetected | irq::kHeaderValid | irq::kRxDone);
  EXPECT_EQ(status(), 0xD4);  // continuous RX goes on; data available
  Bytes bs = spi({0x13, 0, 0, 0});
  EXPECT_EQ(bs[2], 3);
  uint8_t start = bs[3];
  EXPECT_EQ(spi({0x1E, start, 0, 0, 0, 0}), (Bytes{0xD4, 0xD4, 0xD4, 0xAA, 0xBB, 0xCC}));
  Bytes ps = spi({0x14, 0, 0, 0, 0});
  EXPECT_EQ(ps[2], 185);  // -92.5 dBm in 0.5 dB steps
  EXPECT_EQ(int8_t(ps[3]), 29);  // 7.25 dB in 0.25 dB steps
  EXPECT_EQ(ps[4], 185);
  // The next packet goes after the first in the buffer.
  spi({0x02, 0x43, 0xFF});
  chip.onSignal(sig(brackle::SignalEvent::kStart, brackle::kLocked, 8), now);
  chip.onSignal(sig(brackle::SignalEvent::kHeader, brackle::kLocked, 8), now);
  end.tx_id = 8;
  chip.onSignal(end, now);
  EXPECT_EQ(spi({0x13, 0, 0, 0})[3], uint8_t(start + 3));
  Bytes stats = spi({0x10, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(stats[3], 2);  // nbRx
}

TEST_F(ChipTest, DamagedFramesGiveCrcOrHeaderErrors) {
  lora(irq::kRxDone | irq::kHeaderErr);
  rxContinuous();
  chip.onSignal(sig(brackle::SignalEvent::kStart, brackle::kLocked), now);
  chip.onSignal(sig(brackle::SignalEvent::kHeader, brackle::kLocked), now);
  chip.onSignal(sig(brackle::SignalEvent::kEnd, brackle::kLocked), now);
  EXPECT_EQ(irq() & (irq::kRxDone | irq::kCrcErr), irq::kRxDone | irq::kCrcErr);
  spi({0x02, 0x43, 0xFF});
  // Lost before the header: header error, no RxDone.
  chip.onSignal(sig(brackle::SignalEvent::kStart, brackle::kLocked, 9), now);
  chip.onSignal(sig(brackle::SignalEvent::kEnd, brackle::kLocked, 9), now);
  EXPECT_EQ(irq(), irq::kPreambleDetected | irq::kHeaderErr);
  Bytes stats = spi({0x10, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(stats[5], 1);  // nbCrcErr
  EXPECT_EQ(stats[7], 1);  // nbHdrErr
}

// The chip takes a lock only in RX on the signal's frequency, bandwidth and SF.
TEST_F(ChipTest, NoReceptionUnlessListeningOnTheSameSettings) {
  struct Case {
    const char* what;
    uint32_t freq_hz, bw_hz;
    uint8_t sf;
    int mode;  // 0 standby, 1 RX, 2 TX
    brackle::LockRefusal why;
  };
  using R = brackle::LockRefusal;
  const Case cases[] = {
      {"other frequency", 869000000, 125000, 7, 1, R::kMismatched},
      {"other bandwidth", 868000000, 250000, 7, 1, R::kMismatched},
      {"other SF", 868000000, 125000, 8, 1, R::kMismatched},
      {"standby", 868000000, 125000, 7, 0, R::kNotListening},
      {"transmitting", 868000000, 125000, 7, 2, R::kTransmitting},
  };
  uint32_t id = 100;
  for (const Case& c : cases) {
    lora(irq::kRxDone);
    if (c.mode == 1) rxContinuous();
    if (c.mode == 2) spi({0x83, 0, 0, 0});
    uint32_t refused = chip.stats().locks_refused, by_reason = chip.stats().refused[size_t(c.why)];
    brackle::Signal s = sig(brackle::SignalEvent::kStart, brackle::kLocked, ++id);
    s.freq_hz = c.freq_hz;
    s.bw_hz = c.bw_hz;
    s.sf = c.sf;
    chip.onSignal(s, now);
    s.event = brackle::SignalEvent::kEnd;
    s.flags = brackle::kLocked | brackle::kOk;
    chip.onSignal(s, now);
    EXPECT_EQ(irq() & (irq::kPreambleDetected | irq::kRxDone), 0) << c.what;
    EXPECT_EQ(chip.stats().locks_refused, refused + 1) << c.what;
    ASSERT_FALSE(host.refusals.empty()) << c.what;
    EXPECT_EQ(host.refusals.back().first, id) << c.what;
    EXPECT_EQ(host.refusals.back().second, c.why) << c.what;
    EXPECT_EQ(chip.stats().refused[size_t(c.why)], by_reason + 1) << c.what;
    spi({0x80, 0x00});
  }
}

// Signals that carry the ether's times are placed on the chip's clock from
// them, so a datagram that came late does not move the frame: the header
// ends when the ether said, before an RX timeout that falls later; a driver
// re-arming RX on the same settings keeps the frame in progress; a frame
// that began while the chip listened but came after it left RX is "late".
TEST_F(ChipTest, EtherTimesTimeTheReception) {
  auto timed = [&](brackle::SignalEvent ev, uint8_t flags, uint32_t id, uint32_t age) {
    brackle::Signal s = sig(ev, flags, id);
    s.timed = true;
    s.age_us = age;
    s.header_in_us = 12000;
    s.end_in_us = 40000;
    return s;
  };
  using E = brackle::SignalEvent;
  lora(irq::kRxDone | irq::kHeaderValid | irq::kTimeout);
  at(now + 5000);  // BUSY down
  // RX with a 20 ms timeout (1280 steps of 15.625 us); the frame starts 5
  // ms in, but its start datagram arrives 18 ms late, after the timeout was
  // due: the timer meets the lock, whose header (at 17 ms) stopped it.
  spi({0x82, 0x00, 0x05, 0x00});
  uint64_t rx_at = now;
  chip.onSignal(timed(E::kStart, brackle::kLocked, 1, 18000), rx_at + 23000, rx_at + 23000);
  now = rx_at + 23000;
  EXPECT_EQ(irq() & irq::kTimeout, 0);
  EXPECT_TRUE(irq() & irq::kHeaderValid) << "the header ended at 17 ms, before its datagram came";
  EXPECT_EQ(chip.params().mode, brackle::RadioMode::kRx);
  // The header datagram changes nothing; the end brings the frame.
  chip.onSignal(timed(E::kHeader, brackle::kLocked, 1, 0), now);
  at(rx_at + 50000);
  chip.onSignal(timed(E::kEnd, brackle::kLocked | brackle::kOk, 1, 0), now);
  EXPECT_TRUE(irq() & irq::kRxDone);
  EXPECT_EQ(chip.stats().rx_done, 1u);
  EXPECT_TRUE(host.refusals.empty());

  // Without its datagram, the header still comes on the chip's own timer.
  spi({0x02, 0x43, 0xFF});
  rxContinuous();
  at(now + 1000);  // BUSY down
  chip.onSignal(timed(E::kStart, brackle::kLocked, 2, 0), now);
  EXPECT_EQ(chip.nextDeadline(), now + 12000);
  at(now + 12000);
  EXPECT_TRUE(irq() & irq::kHeaderValid);
  // The driver re-arms RX while the frame goes on (as after reading the
  // frame before): the frame is still received.
  spi({0x02, 0x43, 0xFF});
  rxContinuous();
  chip.onSignal(timed(E::kEnd, brackle::kLocked | brackle::kOk, 2, 0), now + 28000);
  now += 28000;
  EXPECT_TRUE(irq() & irq::kRxDone);
  EXPECT_EQ(chip.stats().rx_done, 2u);

  // Left RX at `left`; a frame that started 1 ms before it, whose start
  // came after, was late; one that started after it was not listened for.
  spi({0x02, 0x43, 0xFF});
  rxContinuous();
  at(now + 1000);
  uint64_t left = now;
  spi({0x80, 0x00});
  chip.onSignal(timed(E::kStart, brackle::kLocked, 3, 3000), left + 2000);
  chip.onSignal(timed(E::kStart, brackle::kLocked, 4, 1000), left + 2000);
  ASSERT_EQ(host.refusals.size(), 2u);
  EXPECT_EQ(host.refusals[0], std::make_pair(3u, brackle::LockRefusal::kLate));
  EXPECT_EQ(host.refusals[1], std::make_pair(4u, brackle::LockRefusal::kNotListening));
  chip.onSignal(timed(E::kEnd, 0, 3, 0), left + 2000);
  chip.onSignal(timed(E::kEnd, 0, 4, 0), left + 2000);

  // A signal whose end, by the ether's times, has passed is no longer
  // heard, though its end datagram has not come.
  lora(0);
  rxContinuous();
  brackle::Signal loud = timed(E::kStart, 0, 5, 0);
  loud.rssi_cdbm = -8000;
  chip.onSignal(loud, now);
  EXPECT_EQ(spi({0x15, 0, 0})[2], 160);
  at(now + 40000);
  EXPECT_EQ(spi({0x15, 0, 0})[2], 234);
}

// A lock the chip ends before the frame's end came is told to the hub as
// dropped, after the radio state that ended it: a hub that hears the state
// first has ended the lock already, one that settled the frame as received
// (the state reached it after the end) corrects that. A lock that goes on
// (RX re-armed on the same settings) is not dropped.
TEST_F(ChipTest, DroppedLocksAreToldAfterTheState) {
  struct Case {
    const char* what;
    Bytes leave;
    bool dropped;
  };
  const Case cases[] = {
      {"standby", {0x80, 0x00}, true},
      {"TX", {0x83, 0x00, 0x00, 0x00}, true},
      {"CAD", {0xC5}, true},
      {"RX re-armed", {0x82, 0xFF, 0xFF, 0xFF}, false},
  };
  lora(irq::kRxDone);
  uint32_t id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    spi({0x80, 0x00});
    spi({0x02, 0x43, 0xFF});
    rxContinuous();
    at(now + 1000);  // BUSY down
    chip.onSignal(sig(brackle::SignalEvent::kStart, brackle::kLocked, ++id), now);
    host.calls.clear();
    host.refusals.clear();
    uint32_t rx_done = chip.stats().rx_done;
    spi(c.leave);
    EXPECT_EQ(host.calls, c.dropped ? "SR" : "");
    if (c.dropped) {
      ASSERT_EQ(host.refusals.size(), 1u);
      EXPECT_EQ(host.refusals[0], std::make_pair(id, brackle::LockRefusal::kDropped));
    }
    at(now + 100000);  // a TX or CAD ends
    chip.onSignal(sig(brackle::SignalEvent::kEnd, brackle::kLocked | brackle::kOk, id), now);
    EXPECT_EQ(chip.stats().rx_done, rx_done + (c.dropped ? 0 : 1));
    EXPECT_EQ(host.refusals.size(), c.dropped ? 1u : 0u) << "the end adds nothing";
  }
  EXPECT_EQ(chip.stats().refused[size_t(brackle::LockRefusal::kDropped)], 3u);
}

TEST_F(ChipTest, InstantaneousRssiIsNoiseFloorOrArrivingSignal) {
  lora(0);
  rxContinuous();
  EXPECT_EQ(spi({0x15, 0, 0})[2], 234);  // -117 dBm: the 125 kHz noise floor
  brackle::Signal s = sig(brackle::SignalEvent::kStart, 0);
  s.rssi_cdbm = -8000;
  chip.onSignal(s, now);
  EXPECT_EQ(spi({0x15, 0, 0})[2], 160);
  s.freq_hz = 869000000;  // another channel adds nothing
  s.tx_id = 99;
  chip.onSignal(s, now);
  EXPECT_EQ(spi({0x15, 0, 0})[2], 160);
  s.tx_id = 7;
  s.freq_hz = 868000000;
  s.event = brackle::SignalEvent::kEnd;
  chip.onSignal(s, now);
  EXPECT_EQ(spi({0x15, 0, 0})[2], 234);
}

TEST_F(ChipTest, SignalWithoutItsEndIsForgotten) {
  lora(irq::kRxDone);
  rxContinuous();
  chip.onSignal(sig(brackle::SignalEvent::kStart, brackle::kLocked), now);
  // Run the timers (BUSY, then the signal's expiry) until none is left.
  for (int i = 0; i < 4 && chip.nextDeadline() != Sx1262::kNever; i++) at(chip.nextDeadline());
  EXPECT_EQ(spi({0x15, 0, 0})[2], 234);
  EXPECT_EQ(chip.nextDeadline(), Sx1262::kNever);
  // The hub hears that the lock was dropped.
  ASSERT_EQ(host.refusals.size(), 1u);
  EXPECT_EQ(host.refusals[0], std::make_pair(7u, brackle::LockRefusal::kDropped));
  // The receiver is free again.
  spi({0x02, 0x43, 0xFF});
  chip.onSignal(sig(brackle::SignalEvent::kStart, brackle::kLocked, 8), now);
  EXPECT_EQ(irq(), irq::kPreambleDetected);
}

TEST_F(ChipTest, ChannelActivityDetection) {
  lora(irq::kCadDone | irq::kCadDetected);
  spi({0x88, 0x02, 20, 10, 0x00, 0, 0, 0});  // 4 symbols, CAD only
  uint32_t cad_us = 4 * brackle::loraSymbolUs(7, 125000);
  struct Case {
    int16_t rssi_cdbm;
    bool detected;
  };
  // Sensitivity at SF7/125 kHz is -124.5 dBm; CAD goes 3 dB lower.
  const Case cases[] = {{-9000, true}, {-12700, true}, {-12800, false}};
  uint32_t id = 1;
  for (const Case& c : cases) {
    brackle::Signal s = sig(brackle::SignalEvent::kStart, 0, ++id);
    s.rssi_cdbm = c.rssi_cdbm;
    chip.onSignal(s, now);
    spi({0xC5});
    at(now + cad_us);
    EXPECT_EQ(irq(), irq::kCadDone | (c.detected ? irq::kCadDetected : 0)) << c.rssi_cdbm;
    EXPECT_EQ(chip.pin(kPinDio1), 1);
    EXPECT_EQ(status() & 0x70, 0x20);  // back in STBY_RC
    spi({0x02, 0x43, 0xFF});
    s.event = brackle::SignalEvent::kEnd;
    chip.onSignal(s, now);
  }
  spi({0xC5});  // a free channel
  at(now + cad_us);
  EXPECT_EQ(irq(), irq::kCadDone);
}

TEST_F(ChipTest, RandomNumbersVaryInRx) {
  lora(0);
  auto bits = [&] {
    int ones = 0;
    for (int i = 0; i < 64; i++) ones += spi({0x1D, 0x08, 0x19, 0, 0})[4] & 1;
    return ones;
  };
  EXPECT_TRUE(bits() == 0 || bits() == 64);  // stale value outside RX
  rxContinuous();
  int ones = bits();
  EXPECT_GT(ones, 8);
  EXPECT_LT(ones, 56);
}

TEST_F(ChipTest, RxTimeoutAndSingleReception) {
  lora(irq::kTimeout | irq::kRxDone);
  spi({0x82, 0x00, 0x02, 0x00});  // 512 x 15.625 µs = 8 ms
  at(now + 7999);
  EXPECT_EQ(irq(), 0);
  at(now + 1);
  EXPECT_EQ(status(), 0xA6);  // shown once, in the next frame
  EXPECT_EQ(status(), 0xA2);
  EXPECT_EQ(irq(), irq::kTimeout);
  // Single mode: one packet, then standby.
  spi({0x02, 0x43, 0xFF});
  spi({0x82, 0, 0, 0});
  chip.onSignal(sig(brackle::SignalEvent::kStart, brackle::kLocked), now);
  chip.onSignal(sig(brackle::SignalEvent::kHeader, brackle::kLocked), now);
  chip.onSignal(sig(brackle::SignalEvent::kEnd, brackle::kLocked | brackle::kOk), now);
  EXPECT_EQ(status(), 0xA4);
}

TEST_F(ChipTest, SleepWakeAndRetention) {
  lora(0);
  rxContinuous();
  spi({0x84, 0x04});
  EXPECT_EQ(status(), 0xDA);  // refused outside standby: still RX, failure to execute
  spi({0x80, 0x00});
  spi({0x0D, 0x08, 0xAC, 0x96});
  spi({0x84, 0x04});  // warm sleep
  EXPECT_EQ(chip.pin(kPinBusy), 1);
  at(now + 100000);
  EXPECT_EQ(chip.pin(kPinBusy), 1);  // BUSY stays high in sleep
  EXPECT_EQ(host.states.back().mode, brackle::RadioMode::kSleep);
  spi({0x00});  // NSS wakes the chip
  EXPECT_EQ(chip.nextDeadline(), now + 340);
  at(now + 340);
  EXPECT_EQ(chip.pin(kPinBusy), 0);
  EXPECT_EQ(status(), 0xA2);
  EXPECT_EQ(chip.params().sf, 7);  // warm sleep kept the settings ...
  EXPECT_EQ(spi({0x1D, 0x08, 0xAC, 0, 0})[4], 0x94);  // ... but not the RX gain
  // With the gain register in the retention list it survives.
  spi({0x0D, 0x08, 0xAC, 0x96});
  spi({0x0D, 0x02, 0x9F, 0x01, 0x08, 0xAC});
  spi({0x84, 0x04});
  spi({0x00});
  at(now + 340);
  EXPECT_EQ(spi({0x1D, 0x08, 0xAC, 0, 0})[4], 0x96);
}

TEST_F(ChipTest, ModuleWithoutTcxoFailsOnceTheTcxoIsConfigured) {
  chip.setRefuseTcxo(true);
  spi({0x89, 0x7F});
  EXPECT_EQ(status(), 0xA2);  // fine without the TCXO command
  spi({0x97, 0x02, 0x00, 0x01, 0x40});
  EXPECT_EQ(status(), 0xA2);  // the TCXO command itself is taken
  spi({0x89, 0x7F});
  EXPECT_EQ(status(), 0xAA);  // failure to execute, once
  EXPECT_EQ(status(), 0xA2);
  Bytes err = spi({0x17, 0, 0, 0});
  EXPECT_EQ(err[3], 0x20);  // XOSC start error
  chip.reset(now);
  spi({0x89, 0x7F});
  EXPECT_EQ(status(), 0xA2);
}

TEST_F(ChipTest, SettingChangesAreReportedOnce) {
  host.states.clear();
  lora(0);
  size_t n = host.states.size();
  EXPECT_GT(n, 0u);
  spi({0x8B, 7, 0x04, 1, 0});  // the same again: nothing new
  EXPECT_EQ(host.states.size(), n);
  rxContinuous();
  ASSERT_EQ(host.states.size(), n + 1);
  const brackle::RadioParams& p = host.states.back();
  EXPECT_EQ(p.freq_hz, 868000000u);
  EXPECT_EQ(p.bw_hz, 125000u);
  EXPECT_EQ(p.sync_word, 0x1424);
  EXPECT_EQ(p.preamble_syms, 8);
}

}  // namespace
}  // namespace plim

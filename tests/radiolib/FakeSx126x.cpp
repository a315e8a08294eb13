/*
 * Simulates the chip at the level of pins and SPI frames. Each frame passes through spiTransfer(),
 * which records it, prepares an answer filled with the status byte and, unless the chip is absent
 * or asleep, lets execute() change the state and overwrite the answer's data bytes. Interrupts
 * take two steps: raiseIrq() latches bits and trackDio1() notes a rise of DIO1, but the driver's
 * callback runs only when refreshPins() is called, directly or by reading the DIO1 pin. A test
 * therefore triggers an event first and refreshes the pins afterwards.
 */
#include "FakeSx126x.h"

#include <string.h>

namespace {
constexpr uint8_t kVersion[] = "SX1261 V2D 2D02";

// Parameter count of each write command (-1: any length, 255: not a write).
int paramCount(uint8_t op) {
  switch (op) {
    case 0x84: case 0x80: case 0x9F: case 0x96: case 0x89: case 0x93: case 0x9D: case 0x8A:
    case 0xA0: return 1;
    case 0xC1: case 0xC5: return 0;
    case 0x83: case 0x82: return 3;
    case 0x98: case 0x02: case 0x8E: case 0x8F: case 0x07: return 2;
    case 0x95: case 0x97: case 0x86: case 0x8B: return 4;
    case 0x08: return 8;
    case 0x8C: return 6;
    case 0x88: return 7;
    case 0x00: return 6;
    default: return 255;
  }
}
}  // namespace

FakeSx126x::FakeSx126x() { reset(); }

// Switches, recorded frames, the reset count and the clock survive a reset, so a test can set them
// before the driver resets the chip.
void FakeSx126x::reset() {
  memset(regs, 0, sizeof(regs));
  memset(buffer, 0, sizeof(buffer));
  memcpy(regs + 0x0320, kVersion, sizeof(kVersion));
  regs[0x0740] = 0x14;
  regs[0x0741] = 0x24;
  regs[0x08AC] = 0x94;
  regs[0x08E7] = 0x18;
  regs[0x0736] = 0x0D;
  regs[0x0889] = 0x04;
  mode = STBY_RC;
  irq = irq_mask = dio1_mask = 0;
  pending_ = 0;
  tcxo_set_ = false;
  tx_done_status_ = false;
  busy_left_ = 0;
}

// Mode sits in bits 4 to 6 and command status in bits 1 to 3: STBY_RC with nothing to report is (2
// << 4) | (1 << 1) = 0x22, and 0x2C after a finished transmission. kMode is indexed by Mode and
// must keep the enum's order.
uint8_t FakeSx126x::status() {
  static const uint8_t kMode[] = {0, 2, 3, 4, 5, 6};
  uint8_t cmd = 1;
  if (pending_) cmd = pending_;
  else if (tx_done_status_) cmd = 6;
  return (uint8_t)((kMode[mode] << 4) | (cmd << 1));
}

void FakeSx126x::digitalWrite(uint32_t pin, uint32_t value) {
  if (pin != PIN_RESET) return;
  bool high = value != RADIOLIB_HAL_LOW;
  // Only a rising edge resets; the level starts high, so a first write of high does nothing.
  if (high && !rst_level_) {
    resets++;
    reset();
  }
  rst_level_ = high;
}

uint32_t FakeSx126x::digitalRead(uint32_t pin) {
  // Each read costs 1 us, so a driver polling against the fake clock reaches its timeout even when
  // BUSY is stuck.
  now_us += 1;
  if (pin == PIN_BUSY) {
    if (busy_stuck || mode == SLEEP) return RADIOLIB_HAL_HIGH;
    if (busy_left_ > 0) {
      busy_left_--;
      return RADIOLIB_HAL_HIGH;
    }
    return RADIOLIB_HAL_LOW;
  }
  if (pin == PIN_DIO1) {
    refreshPins();
    return dio1() ? RADIOLIB_HAL_HIGH : RADIOLIB_HAL_LOW;
  }
  return RADIOLIB_HAL_LOW;
}

void FakeSx126x::attachInterrupt(uint32_t pin, void (*cb)(void), uint32_t) {
  if (pin == PIN_DIO1) action = cb;
}

void FakeSx126x::detachInterrupt(uint32_t pin) {
  if (pin == PIN_DIO1) action = nullptr;
}

void FakeSx126x::trackDio1() {
  bool level = dio1();
  if (level && !last_dio1_) rise_pending_ = true;   // edge-triggered, like a real interrupt input
  last_dio1_ = level;
}

void FakeSx126x::refreshPins() {
  trackDio1();
  // A rise is used up even when no action is attached; attaching one later does not replay it.
  if (rise_pending_ && action) action();
  rise_pending_ = false;
}

void FakeSx126x::raiseIrq(uint16_t bits) {
  // Bits outside irq_mask are lost, not held back: widening the mask later does not bring them up.
  irq |= (uint16_t)(bits & irq_mask);
  trackDio1();
}

void FakeSx126x::deliverPacket(const std::vector<uint8_t>& data, uint8_t rssi_raw,
                               int8_t snr_raw, uint16_t extra_irq) {
  rx_start_ = rx_base_;
  // The 8-bit index wraps within the 256-byte buffer: 10 bytes from 250 fill 250 to 255, then 0 to
  // 3.
  for (size_t i = 0; i < data.size(); i++) buffer[(uint8_t)(rx_start_ + i)] = data[i];
  rx_len_ = (uint8_t)data.size();
  pkt_rssi_ = rssi_raw;
  pkt_snr_ = snr_raw;
  pkt_signal_ = rssi_raw;
  raiseIrq((uint16_t)(0x0002 | 0x0004 | 0x0010 | extra_irq));
}

void FakeSx126x::completeTx() {
  if (mode != TX) return;
  mode = STBY_RC;
  tx_done_status_ = true;
  raiseIrq(0x0001);
}

std::vector<uint8_t> FakeSx126x::opcodes(size_t from) const {
  std::vector<uint8_t> ops;
  // An empty frame yields 0 rather than being skipped, so positions still match those in frames.
  for (size_t i = from; i < frames.size(); i++) ops.push_back(frames[i].empty() ? 0 : frames[i][0]);
  return ops;
}

std::vector<std::vector<uint8_t>> FakeSx126x::framesOf(uint8_t op) const {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& f : frames)
    if (!f.empty() && f[0] == op && !(op == 0x00 && f.size() == 1)) out.push_back(f);
  return out;
}

void FakeSx126x::spiTransfer(uint8_t* out, size_t len, uint8_t* in) {
  // The driver may pass one buffer for both directions, so the command is copied before any answer
  // is written.
  std::vector<uint8_t> frame(out, out + len);
  frames.push_back(frame);
  uint8_t answer[512];
  memset(answer, 0, sizeof(answer));
  if (absent) {
    memset(in, 0xFF, len);
    return;
  }
  if (mode == SLEEP) {
    // A falling NSS wakes the chip; the frame itself is not executed.
    mode = STBY_RC;
    memset(in, 0, len);
    return;
  }
  // The status is taken before the command runs, so a refusal shows up in the next frame's answer,
  // not in this one.
  uint8_t st = status();
  for (size_t i = 0; i < len && i < sizeof(answer); i++) answer[i] = st;
  // Cleared before execute(), which may set a new status that has to last until the next frame.
  if (pending_) pending_ = 0;   // reported once
  execute(frame.data(), len, answer);
  memcpy(in, answer, len);
  if (!busy_stuck) busy_left_ = busy_polls_after_cmd;
}

void FakeSx126x::execute(const uint8_t* f, size_t len, uint8_t* a) {
  uint8_t op = f[0];
  const uint8_t* p = f + 1;
  size_t n = len - 1;
  auto u16 = [&](size_t i) { return (uint16_t)((p[i] << 8) | p[i + 1]); };
  switch (op) {
    case 0xC0: return;                                    // GetStatus
    case 0x1D: {                                          // ReadRegister
      if (n < 3) return setCmdStatus(4);
      uint16_t addr = u16(0);
      // Data starts at index 4, after the opcode, two address bytes and one status byte.
      for (size_t i = 4; i < len; i++) {
        uint16_t r = (uint16_t)(addr + (i - 4));
        // While receiving, this register gives a new pseudo-random byte on each read; the sequence
        // is the same in every run.
        if (r == 0x0819 && mode == RX) {
          lfsr_ = lfsr_ * 1103515245u + 12345u;
          regs[r] = (uint8_t)(lfsr_ >> 16);
        }
        a[i] = regs[r];
      }
      return;
    }
    case 0x0D: {                                          // WriteRegister
      if (n < 3) return setCmdStatus(4);
      uint16_t addr = u16(0);
      for (size_t i = 3; i < len; i++) regs[(uint16_t)(addr + (i - 3))] = f[i];
      return;
    }
    case 0x1E: {                                          // ReadBuffer
      if (n < 2) return setCmdStatus(4);
      for (size_t i = 3; i < len; i++) a[i] = buffer[(uint8_t)(p[0] + (i - 3))];
      return;
    }
    case 0x0E:                                            // WriteBuffer
      if (n < 1) return setCmdStatus(4);
      for (size_t i = 2; i < len; i++) buffer[(uint8_t)(p[0] + (i - 2))] = f[i];
      return;
    case 0x12:                                            // GetIrqStatus
      if (len >= 4) { a[2] = (uint8_t)(irq >> 8); a[3] = (uint8_t)irq; }
      return;
    case 0x13:                                            // GetRxBufferStatus
      if (len >= 4) { a[2] = rx_len_; a[3] = rx_start_; }
      return;
    case 0x14:                                            // GetPacketStatus
      if (len >= 5) { a[2] = pkt_rssi_; a[3] = (uint8_t)pkt_snr_; a[4] = pkt_signal_; }
      return;
    case 0x15:                                            // GetRssiInst
      if (len >= 3) a[2] = rssi_inst_raw;
      return;
    case 0x11:                                            // GetPacketType
      if (len >= 3) a[2] = 1;
      return;
    default: break;
  }
  int want = paramCount(op);
  if (op == 0x00 && n == 0) return;                       // lone 00: no-op
  // A wrong length or unknown opcode is refused before any state changes. Accepted commands
  // without a case below are only recorded.
  if (want == 255 || (int)n != want) return setCmdStatus(4);
  tx_done_status_ = false;
  switch (op) {
    case 0x80: mode = p[0] ? STBY_XOSC : STBY_RC; break;
    case 0x84:
      if (mode != STBY_RC && mode != STBY_XOSC) return setCmdStatus(4);
      mode = SLEEP;
      break;
    case 0x82: mode = RX; break;
    case 0x83: mode = TX; break;
    case 0xC1: mode = FS; break;
    case 0xC5:
      // The scan then never raises an interrupt; otherwise it ends at once, within this same
      // frame.
      if (cad_never_done) break;
      mode = STBY_RC;
      raiseIrq((uint16_t)(0x0080 | (cad_activity ? 0x0100 : 0)));
      break;
    case 0x97: tcxo_set_ = true; break;
    case 0x89:
    case 0x8F:
      if (op == 0x8F) { tx_base_ = p[0]; rx_base_ = p[1]; }
      if (tcxo_set_ && refuse_tcxo) return setCmdStatus(5);
      break;
    case 0x08:
      irq_mask = u16(0);
      dio1_mask = u16(2);
      // A bit latched earlier can raise DIO1 as soon as the new mask lets it through.
      trackDio1();
      break;
    case 0x02:
      irq &= (uint16_t)~u16(0);
      // Lets DIO1 fall, without which the next interrupt would make no new rise.
      trackDio1();
      break;
    // Overwrites this register, so a value the driver wrote there earlier is lost and must be
    // written again after this command.
    case 0x95: regs[0x08E7] = 0x38; break;
    default: break;
  }
}

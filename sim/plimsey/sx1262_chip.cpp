// Command handling and timers of the emulated SX1262. Frames are decoded
// with their length in hand: a short frame is a processing error, extra
// bytes are ignored, and a read answers only the bytes that were clocked.
#include "sx1262_chip.h"

#include <cmath>
#include <cstring>

#include "lora_airtime.h"
#include "lora_levels.h"

namespace plim {
namespace {

// Saturates rather than wraps at the bounds. A negative result comes back as its two's-complement
// byte: with bounds -128 and 127, -30 returns 0xE2, which the caller casts to int8_t.
uint8_t clampRaw(long v, long lo, long hi) { return uint8_t(v < lo ? lo : v > hi ? hi : v); }

// Reads three bytes, high byte first, so the caller checks the length beforehand: 00 FA 00 gives
// 64000.
uint32_t be24(const uint8_t* p) { return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2]; }

}  // namespace

// OR-ing in 1 keeps the generator's state from being zero. It must be set before the body runs,
// because powerOnDefaults() already draws random register values.
Sx1262::Sx1262(ChipHost& host, uint64_t seed) : _host(host), _rng(seed | 1) {
  powerOnDefaults();
}

// Shared by the constructor, reset() and a cold wake. It leaves _busy and _busy_until alone and
// does not call updateDio1() or reportState(), so callers with a running host must do that
// themselves.
void Sx1262::powerOnDefaults() {
  _regs.clear();
  // The bound i + 1 stops one short of the array's end, which leaves out the string's terminator.
  for (size_t i = 0; i + 1 < sizeof kVersionString; i++) _regs[uint16_t(reg::kVersion + i)] = uint8_t(kVersionString[i]);
  _regs[reg::kIqPolarity] = 0x0D;  // bit 2 set: standard IQ
  _regs[reg::kSyncWordMsb] = 0x14;
  _regs[reg::kSyncWordLsb] = 0x24;
  _regs[reg::kTxModulation] = 0x04;
  _regs[reg::kRxGain] = kRxGainPowerSaving;
  _regs[reg::kTxClamp] = 0xC8;
  _regs[reg::kOcp] = 0x18;
  _regs[reg::kAnalogLna] = 0x01;
  _regs[reg::kAnalogMixer] = 0x3F;
  for (uint16_t a = reg::kRandom0; a <= reg::kRandom3; a++) _regs[a] = nextRandom();
  std::memset(_buf, 0, sizeof _buf);
  _mode = Mode::kStbyRc;
  _cmd_status = kCmdNone;
  _oneshot = 0;
  _packet_type = 0;
  // LoRa settings before the driver programs any (our choice: 868 MHz, SF7,
  // 125 kHz, 4/5, 8 symbols, explicit header, CRC on).
  _sf = 7;
  _bw_code = 0x04;
  _cr = 1;
  _ldro = 0;
  _preamble = 8;
  _implicit = 0;
  _payload_len = 0xFF;
  _crc = 1;
  _iq_inv = 0;
  // In the chip's steps of 32 MHz / 2^25: 0x36400000 / 2^25 is 27.125, times 32 MHz gives 868 MHz.
  _frf = 0x36400000;
  _power = 14;
  _ramp = 4;
  _fallback = 0x20;
  _tx_base = _rx_base = 0;
  _irq_mask = _irq = 0;
  _dio_mask[0] = _dio_mask[1] = _dio_mask[2] = 0;
  _cad_syms = 0;
  _cad_exit = 0;
  _cad_timeout = 0;
  _stop_on_preamble = false;
  _warm_sleep = false;
  _tcxo = false;
  _device_errors = 0;
  _mode_deadline = _rx_timer = kNever;
  _mode_deadline_timeout = false;
  _rx_continuous = false;
  _cad_seen = false;
  dropLock();
  _rx_since = kNever;
  _rx_left = 0;
  _unread_intact = _unread_damaged = _cleared_intact = _hidden_intact = _any_frame = false;
  _rx_len = _rx_start = _rx_write = 0;
  _pkt_rssi_cdbm = _pkt_snr_cdb = 0;
  _nb_rx = _nb_crc = _nb_hdr = 0;
}

void Sx1262::reset(uint64_t now_us) {
  powerOnDefaults();
  // The IRQ flags and masks were just zeroed, so the pin has to be worked out again from them.
  updateDio1();
  setBusy(now_us, busy_us::kReset);
  reportState();
}

// Packs the mode into bits 4 and up and the command status into the bits from 1. A one-shot error
// takes precedence over the lasting status, and modes without a case of their own read as STBY_RC.
uint8_t Sx1262::statusByte() const {
  uint8_t mode = kModeStbyRc;
  switch (_mode) {
    case Mode::kStbyXosc: mode = kModeStbyXosc; break;
    case Mode::kFs: mode = kModeFs; break;
    case Mode::kTx: mode = kModeTx; break;
    case Mode::kRx:
    case Mode::kCad: mode = kModeRx; break;
    default: break;
  }
  uint8_t st = _oneshot ? _oneshot : _cmd_status;
  return uint8_t(kStatusBit7 | (mode << 4) | (st << 1));
}

// Runs one NSS frame: tx and rx both hold len bytes, and rx is fully written unless len is 0.
// Timers already due run first, so the command meets the mode the chip would really be in at
// now_us.
void Sx1262::transfer(const uint8_t* tx, size_t len, uint8_t* rx, uint64_t now_us) {
  if (len == 0) return;
  if (runTimers(now_us)) reportState();
  if (_mode == Mode::kSleep) {
    // The falling NSS wakes the chip; the frame itself is lost, as on a real
    // chip that is still starting its oscillator.
    bool warm = _warm_sleep;
    // A cold wake loses everything, registers and data buffer included. A warm one keeps them,
    // except that the RX gain falls back to power saving unless the driver put that register on
    // the retention list.
    if (!warm) {
      powerOnDefaults();
    } else if (!inRetention(reg::kRxGain)) {
      _regs[reg::kRxGain] = kRxGainPowerSaving;
    }
    _mode = Mode::kStbyRc;
    // BUSY has been high since SetSleep, so only its end time needs setting here.
    _busy_until = now_us + (warm ? busy_us::kWakeWarm : busy_us::kWakeCold);
    std::memset(rx, statusByte(), len);
    updateDio1();
    reportState();
    return;
  }
  // The status is taken before the command runs, so an error the command raises shows up in the
  // next frame. Read commands then overwrite the bytes that carry their answer.
  std::memset(rx, statusByte(), len);
  _oneshot = 0;  // shown once, in this frame
  if (execute(tx, len, rx, now_us)) reportState();
}

// Neither count includes the opcode. On a short frame the caller skips its work, so settings stay
// as they were and only the one-shot error is left behind.
bool Sx1262::needParams(size_t have, size_t want) {
  if (have >= want) return true;
  _oneshot = kCmdProcessingError;
  return false;
}

// A module whose TCXO does not start fails every command that needs the
// crystal oscillator once the TCXO was configured.
bool Sx1262::needOscillator() {
  // Both are needed: the module refuses, and the driver has sent SetDio3AsTcxoCtrl. The command
  // status is shown once, while the device error bit stays until ClearDeviceErrors or a return to
  // power-on defaults.
  if (!(_tcxo && _refuse_tcxo)) return true;
  _oneshot = kCmdFailure;
  _device_errors |= kDeviceErrXoscStart;
  return false;
}

// Returns true when the caller should report the state, which includes rejected commands. A break
// leads to the common tail that raises BUSY, so a failed command still costs its busy time.
bool Sx1262::execute(const uint8_t* tx, size_t len, uint8_t* rx, uint64_t now) {
  const uint8_t opcode = tx[0];
  const uint8_t* p = tx + 1;
  const size_t n = len - 1;
  uint32_t busy = busy_us::kCommand;
  switch (opcode) {
    case op::kNop:
      // Returns before setBusy(), so a bare pulse costs no busy time and changes nothing.
      if (n == 0) return false;  // lone NSS pulse
      if (n >= 6) _nb_rx = _nb_crc = _nb_hdr = 0;  // ResetStats
      break;
    case op::kGetStatus:
    case op::kGetStats:
    case op::kGetPacketType:
    case op::kGetIrqStatus:
    case op::kGetRxBufferStatus:
    case op::kGetPacketStatus:
    case op::kGetRssiInst:
    case op::kGetDeviceErrors:
    case op::kReadRegister:
    case op::kReadBuffer:
      answerRead(tx, len, rx, now);
      setBusy(now, busy);
      return false;
    case op::kSetSleep:
      if (!needParams(n, 1)) break;
      // Sleep is accepted from the two standby modes only; from RX, TX, CAD or FS the command
      // fails and the mode stays.
      if (_mode != Mode::kStbyRc && _mode != Mode::kStbyXosc) {
        _oneshot = kCmdFailure;
        break;
      }
      _warm_sleep = (p[0] & 0x04) != 0;
      setMode(Mode::kSleep, now);
      // Sleep has no end of its own: BUSY stays high until a later frame or a reset gives it a
      // finite time. Hence the early return too, since the common setBusy() below would set an
      // end.
      _busy_until = kNever;
      if (!_busy) {
        _busy = true;
        _host.pinChanged(kPinBusy, 1);
      }
      return true;
    case op::kSetStandby:
      if (!needParams(n, 1)) break;
      if (p[0] > 1) {
        _oneshot = kCmdProcessingError;
      } else if (p[0] == 0) {
        setMode(Mode::kStbyRc, now);
        _cmd_status = kCmdNone;
      } else if (needOscillator()) {
        if (_mode == Mode::kStbyRc) busy = busy_us::kStbyToXosc;
        setMode(Mode::kStbyXosc, now);
        _cmd_status = kCmdNone;
      }
      break;
    case op::kSetFs:
      if (!needOscillator()) break;
      busy = busy_us::kStbyToFs;
      setMode(Mode::kFs, now);
      _cmd_status = kCmdNone;
      break;
    case op::kSetTx:
      if (!needParams(n, 3)) break;
      if (_packet_type != 1 || _mode == Mode::kTx) {
        _oneshot = kCmdFailure;
        break;
      }
      if (!needOscillator()) break;
      // Chosen before startTx(), while _mode still tells where the chip is coming from.
      busy = _mode == Mode::kFs ? busy_us::kFsToTx : busy_us::kStbyToTx;
      startTx(be24(p), now);
      break;
    case op::kSetRx:
      if (!needParams(n, 3)) break;
      if (_packet_type != 1) {
        _oneshot = kCmdFailure;
        break;
      }
      if (!needOscillator()) break;
      busy = _mode == Mode::kFs ? busy_us::kFsToRx : busy_us::kStbyToRx;
      startRx(be24(p), now);
      break;
    case op::kSetCad:
      if (_packet_type != 1) {
        _oneshot = kCmdFailure;
        break;
      }
      if (!needOscillator()) break;
      busy = busy_us::kStbyToRx;
      startCad(now);
      break;
    case op::kStopTimerOnPreamble:
      if (needParams(n, 1)) _stop_on_preamble = p[0] != 0;
      break;
    case op::kSetRegulatorMode:
      if (needParams(n, 1) && p[0] > 1) _oneshot = kCmdProcessingError;
      break;
    case op::kCalibrate:
      if (!needParams(n, 1) || !needOscillator()) break;
      busy = p[0] == 0x7F ? busy_us::kCalibrateAll : busy_us::kCalibratePart;
      break;
    case op::kCalibrateImage:
      if (!needParams(n, 2) || !needOscillator()) break;
      busy = busy_us::kCalibrateImage;
      break;
    case op::kSetPaConfig:
      if (!needParams(n, 4)) break;
      // Overwrites whatever the driver wrote to this register earlier, so a current limit of its
      // own must be written after SetPaConfig.
      _regs[reg::kOcp] = p[2] == 0 ? kOcpAfterPaConfig : 0x18;
      break;
    case op::kSetRxTxFallbackMode:
      if (!needParams(n, 1)) break;
      if (p[0] == 0x20 || p[0] == 0x30 || p[0] == 0x40)
        _fallback = p[0];
      else
        _oneshot = kCmdProcessingError;
      break;
    case op::kWriteRegister: {
      if (!needParams(n, 2)) break;
      uint16_t addr = uint16_t((p[0] << 8) | p[1]);
      // The address wraps at 16 bits, and a frame with an address but no data writes nothing.
      for (size_t i = 2; i < n; i++) writeReg(uint16_t(addr + (i - 2)), p[i]);
      break;
    }
    case op::kWriteBuffer:
      if (!needParams(n, 1)) break;
      // The offset wraps within the 256-byte buffer: three bytes written at 0xFE land at 0xFE,
      // 0xFF and 0x00.
      for (size_t i = 1; i < n; i++) _buf[uint8_t(p[0] + (i - 1))] = p[i];
      break;
    case op::kSetDioIrqParams:
      if (!needParams(n, 8)) break;
      _irq_mask = uint16_t((p[0] << 8) | p[1]);
      _dio_mask[0] = uint16_t((p[2] << 8) | p[3]);
      _dio_mask[1] = uint16_t((p[4] << 8) | p[5]);
      _dio_mask[2] = uint16_t((p[6] << 8) | p[7]);
      // A flag already raised can become visible or hidden on the pin just by changing the masks.
      updateDio1();
      break;
    case op::kClearIrqStatus:
      if (needParams(n, 2)) clearIrq(uint16_t((p[0] << 8) | p[1]));
      break;
    case op::kSetDio2AsRfSwitchCtrl:
      if (needParams(n, 1) && p[0] > 1) _oneshot = kCmdProcessingError;
      break;
    case op::kSetDio3AsTcxoCtrl:
      if (!needParams(n, 4)) break;
      if (p[0] > 7)
        _oneshot = kCmdProcessingError;
      else if (_mode != Mode::kStbyRc)
        _oneshot = kCmdFailure;
      else
        _tcxo = true;
      break;
    case op::kSetRfFrequency:
      if (needParams(n, 4))
        _frf = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
      break;
    case op::kSetPacketType:
      if (!needParams(n, 1)) break;
      if (p[0] > 1)
        _oneshot = kCmdProcessingError;
      else
        _packet_type = p[0];
      break;
    case op::kSetTxParams:
      if (!needParams(n, 2)) break;
      // The power byte is signed: 0xF7 is -9 and 0x16 is 22, the two ends of the accepted range.
      if (int8_t(p[0]) < -9 || int8_t(p[0]) > 22 || p[1] > 7) {
        _oneshot = kCmdProcessingError;
      } else {
        _power = int8_t(p[0]);
        _ramp = p[1];
      }
      break;
    case op::kSetModulationParams:
      if (!needParams(n, 4)) break;
      if (_packet_type != 1) break;  // GFSK settings are accepted and not modelled
      // All four values are checked before any is stored, so a refused command leaves the previous
      // modulation whole.
      if (p[0] < 5 || p[0] > 12 || brackle::loraBandwidthFromCode(p[1]) == 0 || p[2] < 1 || p[2] > 4 ||
          p[3] > 1) {
        _oneshot = kCmdProcessingError;
        break;
      }
      _sf = p[0];
      _bw_code = p[1];
      _cr = p[2];
      _ldro = p[3];
      break;
    case op::kSetPacketParams:
      if (!needParams(n, 6)) break;
      // As with the modulation, these are dropped without an error unless LoRa is selected, so
      // SetPacketType has to come first.
      if (_packet_type != 1) break;
      if (p[2] > 1 || p[4] > 1 || p[5] > 1) {
        _oneshot = kCmdProcessingError;
        break;
      }
      _preamble = uint16_t((p[0] << 8) | p[1]);
      _implicit = p[2];
      _payload_len = p[3];
      _crc = p[4];
      _iq_inv = p[5];
      break;
    case op::kSetCadParams:
      if (!needParams(n, 7)) break;
      if (p[0] > 4 || p[3] > 1) {
        _oneshot = kCmdProcessingError;
        break;
      }
      _cad_syms = p[0];
      _cad_exit = p[3];
      _cad_timeout = be24(p + 4);
      break;
    case op::kSetBufferBaseAddress:
      if (!needParams(n, 2)) break;
      _tx_base = p[0];
      _rx_base = p[1];
      break;
    case op::kSetLoRaSymbNumTimeout:
      needParams(n, 1);  // single-RX symbol timeout: accepted, not modelled
      break;
    case op::kClearDeviceErrors:
      if (needParams(n, 2)) _device_errors = 0;
      break;
    default:
      _oneshot = kCmdProcessingError;
      break;
  }
  setBusy(now, busy);
  return true;
}

// Fills in the answer over the status bytes already in rx. A frame too short for its parameters
// leaves those status bytes in place.
void Sx1262::answerRead(const uint8_t* tx, size_t len, uint8_t* rx, uint64_t now) {
  // Drops answer bytes the driver did not clock: a three-byte GetIrqStatus gets the high byte
  // only.
  auto put = [&](size_t i, uint8_t v) {
    if (i < len) rx[i] = v;
  };
  switch (tx[0]) {
    case op::kReadRegister: {
      if (!needParams(len - 1, 2)) return;
      uint16_t addr = uint16_t((tx[1] << 8) | tx[2]);
      // Data starts at index 4, after the opcode, two address bytes and one dummy byte.
      for (size_t i = 4; i < len; i++) rx[i] = readReg(uint16_t(addr + (i - 4)));
      return;
    }
    case op::kReadBuffer:
      if (!needParams(len - 1, 1)) return;
      // A driver that cleared the IRQs before it read takes a damaged
      // frame for a good one: counted, so the node's count can be accounted for.
      if (_unread_damaged && !(_irq & irq::kCrcErr)) _stats.rx_damaged_read_clean++;
      // The frame was counted as unread when its flag was cleared, so this read takes that count
      // back.
      if (_cleared_intact) _stats.rx_unread--;  // its RxDone went unread, the frame did not
      if (_hidden_intact) _stats.rx_superseded--;  // read after all, once CrcErr was cleared
      if (_any_frame && !_unread_intact && !_unread_damaged && !_cleared_intact && !_hidden_intact)
        _stats.rx_read_again++;
      // Any ReadBuffer settles the pending frame, even one that clocks no data. _any_frame stays
      // set, so the next read without a new frame counts as a repeat.
      _unread_intact = _unread_damaged = _cleared_intact = _hidden_intact = false;
      for (size_t i = 3; i < len; i++) rx[i] = _buf[uint8_t(tx[1] + (i - 3))];
      return;
    case op::kGetPacketType: put(2, _packet_type); return;
    case op::kGetIrqStatus:
      put(2, uint8_t(_irq >> 8));
      put(3, uint8_t(_irq));
      return;
    case op::kGetRxBufferStatus:
      put(2, _rx_len);
      put(3, _rx_start);
      return;
    case op::kGetPacketStatus: {
      // The stored value is in hundredths of a dBm and the chip answers in steps of -0.5 dBm:
      // -9050 gives 181, that is -90.5 dBm.
      uint8_t rssi = clampRaw(std::lround(-_pkt_rssi_cdbm / 50.0), 0, 255);
      put(2, rssi);
      // Hundredths of a dB become signed quarter dB: -750 gives -30, sent as 0xE2.
      put(3, uint8_t(int8_t(clampRaw(std::lround(_pkt_snr_cdb / 25.0), -128, 127))));
      put(4, rssi);
      return;
    }
    case op::kGetRssiInst: {
      // Measured from the air at this moment over the tuned channel, independent of the last
      // packet. The byte can express 0 down to -127.5 dBm; -97.3 dBm rounds to 195.
      double dbm = _air.inBandPowerDbm(freqHz(), bwHz(), now);
      put(2, clampRaw(std::lround(-dbm * 2.0), 0, 255));
      return;
    }
    case op::kGetStats:
      put(2, uint8_t(_nb_rx >> 8));
      put(3, uint8_t(_nb_rx));
      put(4, uint8_t(_nb_crc >> 8));
      put(5, uint8_t(_nb_crc));
      put(6, uint8_t(_nb_hdr >> 8));
      put(7, uint8_t(_nb_hdr));
      return;
    case op::kGetDeviceErrors:
      put(2, uint8_t(_device_errors >> 8));
      put(3, uint8_t(_device_errors));
      return;
    default:  // GetStatus: status bytes only
      (void)now;
      return;
  }
}

}  // namespace plim

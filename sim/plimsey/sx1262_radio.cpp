// The emulated SX1262's radio side: mode changes, BUSY and DIO1, the TX,
// RX and CAD timers, and receptions driven by the hub's signals.
#include <cstring>

#include "lora_airtime.h"
#include "lora_levels.h"
#include "sx1262_chip.h"

namespace plim {

uint32_t Sx1262::freqHz() const {
  // frf = f · 2^25 / 32 MHz, rounded back to whole Hz.
  return uint32_t((uint64_t(_frf) * 32000000ull + (1ull << 24)) >> 25);
}

uint32_t Sx1262::bwHz() const { return brackle::loraBandwidthFromCode(_bw_code); }

brackle::RadioParams Sx1262::params() const {
  brackle::RadioParams p;
  switch (_mode) {
    case Mode::kSleep: p.mode = brackle::RadioMode::kSleep; break;
    case Mode::kFs: p.mode = brackle::RadioMode::kFs; break;
    case Mode::kTx: p.mode = brackle::RadioMode::kTx; break;
    case Mode::kRx: p.mode = brackle::RadioMode::kRx; break;
    case Mode::kCad: p.mode = brackle::RadioMode::kCad; break;
    default: p.mode = brackle::RadioMode::kStandby; break;
  }
  p.freq_hz = freqHz();
  p.bw_hz = bwHz();
  p.sf = _sf;
  p.cr = _cr;
  p.sync_word = uint16_t((_regs[reg::kSyncWordMsb] << 8) | _regs[reg::kSyncWordLsb]);
  p.preamble_syms = _preamble;
  p.implicit_header = _implicit;
  p.crc_on = _crc;
  p.iq_inverted = _iq_inv;
  p.ldro = _ldro;
  p.power_dbm = _power;
  p.payload_len_implicit = _payload_len;
  return p;
}

void Sx1262::reportState() {
  sendState();
  // After the state: a hub that hears it first ends the lock as abandoned
  // and only counts this; one that had settled the frame as received (the
  // state came after the frame's end there) revises it.
  if (_dropped.empty()) return;
  for (uint32_t tx_id : _dropped) refuse(tx_id, brackle::LockRefusal::kDropped);
  _dropped.clear();
}

void Sx1262::sendState() {
  // Runs after every frame and pin read, and the chip rarely changes in
  // between: the fields the report is made of are compared first, so an
  // unchanged chip costs a compare rather than an encoding.
  const RegisterSpace& regs = _regs;
  const uint8_t key[sizeof _reported_key] = {
      uint8_t(_mode), uint8_t(_frf), uint8_t(_frf >> 8), uint8_t(_frf >> 16), uint8_t(_frf >> 24), _sf, _bw_code,
      _cr, _ldro, _implicit, _payload_len, _crc, _iq_inv, uint8_t(_preamble), uint8_t(_preamble >> 8),
      uint8_t(_power), regs[reg::kSyncWordMsb], regs[reg::kSyncWordLsb]};
  if (_have_reported && std::memcmp(key, _reported_key, sizeof key) == 0) return;
  uint8_t buf[brackle::kHeaderSize + brackle::kRadioParamsSize];
  brackle::RadioParams p = params();
  if (brackle::encodeRadioState(buf, sizeof buf, 0, p) == 0) return;
  std::memcpy(_reported_key, key, sizeof key);
  const uint8_t* body = buf + brackle::kHeaderSize;
  if (_have_reported && std::memcmp(body, _reported, sizeof _reported) == 0) return;
  std::memcpy(_reported, body, sizeof _reported);
  _have_reported = true;
  _host.radioStateChanged(p);
}

void Sx1262::dropLock() {
  if (_lock.active) _dropped.push_back(_lock.tx_id);
  _lock = Lock{};
}

int Sx1262::pin(int id) const {
  if (id == kPinDio1) return _dio1;
  if (id == kPinBusy) return _busy ? 1 : 0;
  return 0;
}

void Sx1262::setBusy(uint64_t now, uint32_t us) {
  if (us == 0) {
    // Shorter than any host wait: a pulse reported within the frame.
    if (!_busy) {
      _host.pinChanged(kPinBusy, 1);
      _host.pinChanged(kPinBusy, 0);
    }
    return;
  }
  if (!_busy) {
    _busy = true;
    _busy_until = 0;
    _host.pinChanged(kPinBusy, 1);
  }
  if (now + us > _busy_until) _busy_until = now + us;
}

void Sx1262::updateDio1() {
  int level = (_irq & _dio_mask[0]) != 0;
  if (level == _dio1) return;
  _dio1 = level;
  _host.pinChanged(kPinDio1, level);
}

void Sx1262::raise(uint16_t bits) {
  _irq = uint16_t(_irq | (bits & _irq_mask));
  updateDio1();
}

void Sx1262::clearIrq(uint16_t bits) {
  // An intact frame whose RxDone goes before the driver read it is lost to it.
  if (_unread_intact && (bits & _irq & irq::kRxDone)) {
    _stats.rx_unread++;
    _unread_intact = false;
    _cleared_intact = true;  // until a read finds it after all, or the next frame takes the buffer
  }
  _irq = uint16_t(_irq & ~bits);
  updateDio1();
}

void Sx1262::setMode(Mode m, uint64_t now) {
  if (_mode != Mode::kRx && m == Mode::kRx) _rx_since = now;
  if (_mode == Mode::kRx && m != Mode::kRx) _rx_left = now;
  if (_mode == Mode::kRx || _mode == Mode::kCad) {
    dropLock();
    _rx_timer = kNever;
  }
  _mode_deadline = kNever;
  _mode_deadline_timeout = false;
  _mode = m;
}

void Sx1262::toFallback(uint64_t now) {
  if (_fallback == 0x40)
    setMode(Mode::kFs, now);
  else if (_fallback == 0x30)
    setMode(Mode::kStbyXosc, now);
  else
    setMode(Mode::kStbyRc, now);
}

void Sx1262::startTx(uint32_t timeout_steps, uint64_t now) {
  uint8_t frame[256];
  for (unsigned i = 0; i < _payload_len; i++) frame[i] = _buf[uint8_t(_tx_base + i)];
  setMode(Mode::kTx, now);
  _cmd_status = kCmdNone;
  brackle::RadioParams p = params();
  uint64_t toa = brackle::loraAirtimeUs(p, _payload_len);
  _mode_deadline = now + toa;
  if (timeout_steps != 0 && timeoutStepsToUs(timeout_steps) < toa) {
    _mode_deadline = now + timeoutStepsToUs(timeout_steps);
    _mode_deadline_timeout = true;
  }
  reportState();
  _host.txStarted(p, frame, _payload_len);
}

void Sx1262::startRx(uint32_t timeout_steps, uint64_t now) {
  // SetRx again while receiving on the same settings (a driver re-arming
  // RX after reading a frame) goes on with the frame in progress, as the
  // ether does for a station that re-announces the same RX state.
  Lock keep;
  if (_mode == Mode::kRx && _lock.active && _lock.freq_hz == freqHz() && _lock.bw_hz == bwHz() && _lock.sf == _sf) {
    keep = _lock;
    _lock = Lock{};  // kept, not dropped
  }
  setMode(Mode::kRx, now);
  _lock = keep;
  _cmd_status = kCmdNone;
  _rx_continuous = timeout_steps == kRxContinuous;
  _rx_timer = (timeout_steps != 0 && !_rx_continuous) ? now + timeoutStepsToUs(timeout_steps) : kNever;
  _rx_write = _rx_base;
}

void Sx1262::startCad(uint64_t now) {
  setMode(Mode::kCad, now);
  _cmd_status = kCmdNone;
  _cad_seen = _air.detectable(freqHz(), bwHz(), _sf, now);
  _mode_deadline = now + uint64_t(brackle::loraSymbolUs(_sf, bwHz())) * (1u << _cad_syms);
}

void Sx1262::stopRxTimer() { _rx_timer = kNever; }

void Sx1262::finishMode(uint64_t now) {
  if (_mode == Mode::kTx) {
    if (_mode_deadline_timeout) {
      raise(irq::kTimeout);
      _oneshot = kCmdTimeout;
    } else {
      raise(irq::kTxDone);
      _cmd_status = kCmdTxDone;
    }
    toFallback(now);
  } else if (_mode == Mode::kCad) {
    bool seen = _cad_seen;
    raise(uint16_t(irq::kCadDone | (seen ? irq::kCadDetected : 0)));
    if (seen && _cad_exit == 1) {
      // CAD then RX: listen for the detected packet, for the CAD timeout
      // (0 meaning a single packet).
      startRx(_cad_timeout, now);
    } else {
      setMode(Mode::kStbyRc, now);
    }
  } else {
    _mode_deadline = kNever;
  }
}

void Sx1262::advance(uint64_t now) {
  runTimers(now);
  reportState();
}

bool Sx1262::runTimers(uint64_t now) {
  _air.forgetEnded(now, lockedTx());
  bool any = false;
  // A handful of passes cover several timers falling due at once.
  for (int pass = 0; pass < 4; pass++) {
    bool fired = false;
    if (_busy && _mode != Mode::kSleep && _busy_until <= now) {
      _busy = false;
      _host.pinChanged(kPinBusy, 0);
      fired = true;
    }
    if (_mode_deadline <= now) {
      finishMode(now);
      fired = true;
    }
    // The header of a frame being received ends when the ether said, even
    // if its datagram is still on the way; before an RX timeout that falls
    // later, which it stops.
    if (_lock.active && !_lock.header && _lock.header_due <= now && _lock.header_due <= _rx_timer) {
      takeHeader();
      fired = true;
    }
    if (_rx_timer <= now) {
      _rx_timer = kNever;
      raise(irq::kTimeout);
      _oneshot = kCmdTimeout;
      toFallback(now);
      fired = true;
    }
    if (_air.nextExpiry(lockedTx()) <= now) {
      _air.expire(now);
      if (_lock.active && _air.find(_lock.tx_id) == nullptr) dropLock();
      fired = true;
    }
    if (!fired) break;
    any = true;
  }
  return any;
}

uint64_t Sx1262::nextDeadline() const {
  uint64_t t = _air.nextExpiry(lockedTx());
  if (_busy && _mode != Mode::kSleep && _busy_until < t) t = _busy_until;
  if (_mode_deadline < t) t = _mode_deadline;
  if (_rx_timer < t) t = _rx_timer;
  if (_lock.active && !_lock.header && _lock.header_due < t) t = _lock.header_due;
  return t;
}

void Sx1262::onSignal(const brackle::Signal& s, uint64_t now, uint64_t arrived) {
  if (arrived > now) arrived = now;
  // When the frame started, on this chip's clock: from the ether's times
  // when the hub sent them, else the signal's own arrival.
  uint64_t at = s.timed ? (arrived > s.age_us ? arrived - s.age_us : 0) : arrived;
  uint64_t into = s.event == brackle::SignalEvent::kStart    ? 0
                  : s.event == brackle::SignalEvent::kHeader ? s.header_in_us
                                                              : s.end_in_us;
  uint64_t start = s.timed ? (at > into ? at - into : 0) : arrived;
  // Timers due before the event run first, then the event (shown at `now`,
  // the earliest the chip can show it), then the timers due since: an RX
  // timeout that fell between the frame's start and its late datagram
  // meets a lock, as it would have on the air.
  advance(std::min(at, now));
  switch (s.event) {
    case brackle::SignalEvent::kStart: {
      // Energy that ended makes no room in a full table whether or not its end signal came.
      _air.forgetEnded(now, lockedTx());
      _air.start(s, now, start);
      // A full table may have pushed out the signal being received.
      if (_lock.active && _air.find(_lock.tx_id) == nullptr) dropLock();
      if (_mode == Mode::kCad && _air.detectable(freqHz(), bwHz(), _sf, now)) _cad_seen = true;
      if (s.flags & brackle::kLocked) takeLocked(s, start, now);
      break;
    }
    case brackle::SignalEvent::kHeader:
      if (_lock.active && _lock.tx_id == s.tx_id && !_lock.header) takeHeader();
      break;
    case brackle::SignalEvent::kEnd:
      _air.end(s.tx_id);
      if (_lock.active && _lock.tx_id == s.tx_id) endLocked(s, now);
      break;
  }
  advance(now);
}

void Sx1262::takeLocked(const brackle::Signal& s, uint64_t start_us, uint64_t now) {
  (void)now;
  using brackle::LockRefusal;
  if (_mode != Mode::kRx) {
    // Listening when the frame began, gone before its signal came: the
    // signal was late, not the chip deaf or busy.
    bool late = s.timed && _rx_since != kNever && _rx_since <= start_us && start_us < _rx_left;
    if (late) return refuse(s, LockRefusal::kLate);
    return refuse(s, _mode == Mode::kTx ? LockRefusal::kTransmitting : LockRefusal::kNotListening);
  }
  if (_packet_type != 1 || s.freq_hz != freqHz() || s.bw_hz != bwHz() || s.sf != _sf)
    return refuse(s, LockRefusal::kMismatched);
  if (_lock.active) return refuse(s, LockRefusal::kBusy);
  _lock = Lock{};
  _lock.active = true;
  _lock.tx_id = s.tx_id;
  _lock.header_due = s.timed ? start_us + s.header_in_us : kNever;
  _lock.freq_hz = s.freq_hz;
  _lock.bw_hz = s.bw_hz;
  _lock.sf = s.sf;
  raise(irq::kPreambleDetected);
  if (_stop_on_preamble) stopRxTimer();
}

void Sx1262::refuse(const brackle::Signal& s, brackle::LockRefusal why) { refuse(s.tx_id, why); }

void Sx1262::refuse(uint32_t tx_id, brackle::LockRefusal why) {
  _stats.locks_refused++;
  _stats.refused[size_t(why)]++;
  _host.lockRefused(tx_id, why);
}

void Sx1262::takeHeader() {
  _lock.header = true;
  if (!_implicit) raise(irq::kHeaderValid);
  stopRxTimer();
}

void Sx1262::endLocked(const brackle::Signal& s, uint64_t now) {
  _lock.active = false;
  bool ok = (s.flags & brackle::kOk) != 0;
  if (!ok && !_lock.header && !_implicit) {
    _nb_hdr++;
    raise(irq::kHeaderErr);
    return;
  }
  uint8_t start = _rx_write;
  for (unsigned i = 0; i < s.len; i++) _buf[uint8_t(start + i)] = s.payload[i];
  _rx_start = start;
  _rx_len = s.len;
  _rx_write = uint8_t(start + s.len);
  _pkt_rssi_cdbm = s.rssi_cdbm;
  _pkt_snr_cdb = s.snr_cdb;
  // In continuous RX the driver had not yet taken the intact frame before
  // (its RxDone is still set): it finds only this one. And an intact one
  // after a damaged one still shows the earlier CrcErr.
  if (_unread_intact) _stats.rx_superseded++;
  bool hidden = ok && (_irq & irq::kRxDone) && (_irq & irq::kCrcErr);
  _cleared_intact = false;
  _any_frame = true;
  _unread_intact = ok && !hidden;
  _unread_damaged = !ok;
  _hidden_intact = hidden;
  if (ok) {
    _nb_rx++;
    _stats.rx_done++;
    if (hidden) _stats.rx_superseded++;
    raise(irq::kRxDone);
  } else {
    // Every damaged frame is caught by the CRC: undetected errors are not modelled.
    _nb_crc++;
    raise(uint16_t(irq::kRxDone | irq::kCrcErr));
  }
  _cmd_status = kCmdDataAvailable;
  if (!_rx_continuous) toFallback(now);
}

bool Sx1262::inRetention(uint16_t addr) const {
  uint8_t count = _regs[reg::kRetentionList];
  if (count > 4) count = 4;
  for (uint8_t i = 0; i < count; i++) {
    uint16_t a = uint16_t((_regs[reg::kRetentionList + 1 + 2 * i] << 8) | _regs[reg::kRetentionList + 2 + 2 * i]);
    if (a == addr) return true;
  }
  return false;
}

uint8_t Sx1262::readReg(uint16_t addr) {
  // The random generator runs while the receiver is on.
  if (addr >= reg::kRandom0 && addr <= reg::kRandom3 && _mode == Mode::kRx) _regs[addr] = nextRandom();
  return _regs[addr];
}

void Sx1262::writeReg(uint16_t addr, uint8_t v) { _regs[addr] = v; }

uint8_t Sx1262::nextRandom() {
  // xorshift64*: the chip's wideband-noise sampler stand-in.
  _rng ^= _rng >> 12;
  _rng ^= _rng << 25;
  _rng ^= _rng >> 27;
  return uint8_t((_rng * 0x2545F4914F6CDD1Dull) >> 56);
}

}  // namespace plim

// The emulated SX1262: answers whole SPI frames as the datasheet describes,
// keeps modes, settings, registers, buffer and IRQ state, and turns ether
// signals into receptions. It has no thread and no clock of its own: the
// caller passes the time, calls advance() when nextDeadline() is due, and
// holds one lock around every call (the library's state mutex). Outputs go
// to a ChipHost, called back under that same lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "air.h"
#include "ether_wire.h"
#include "register_space.h"
#include "sx1262_regs.h"

namespace plim {

// Library pin identifiers, as plimsey.h numbers them.
constexpr int kPinDio1 = 1;
constexpr int kPinBusy = 2;

class ChipHost {
 public:
  virtual ~ChipHost() = default;
  // A library pin (1 DIO1, 2 BUSY) changed level.
  virtual void pinChanged(int pin, int level) = 0;
  // Mode or a setting changed (called only when the encoded settings differ).
  virtual void radioStateChanged(const brackle::RadioParams& p) = 0;
  // The chip went into TX with this frame.
  virtual void txStarted(const brackle::RadioParams& p, const uint8_t* payload, uint8_t len) = 0;
  // The hub sent a start as locked and the chip did not take it, or took it
  // and dropped it before the frame's end came (kDropped, told after the
  // radio state that dropped it).
  virtual void lockRefused(uint32_t tx_id, brackle::LockRefusal why) {
    (void)tx_id;
    (void)why;
  }
};

struct ChipStats {
  uint32_t locks_refused = 0;  // locked starts the chip did not take (or dropped), all reasons
  uint32_t refused[brackle::kLockRefusalCount] = {};  // by brackle::LockRefusal
  uint32_t rx_done = 0;         // frames received intact
  uint32_t rx_unread = 0;  // of those, never read: RxDone cleared first
  // Of those, lost to a newer frame that ended before the driver cleared
  // RxDone: the buffer status shows only the newer one, and a CrcErr still
  // latched from an earlier damaged frame fails the read of an intact one.
  uint32_t rx_superseded = 0;
  uint32_t rx_damaged_read_clean = 0;  // frames with a CRC error read once CrcErr was already cleared
  uint32_t rx_read_again = 0;  // reads of a frame already read, no newer one in the buffer
};

class Sx1262 {
 public:
  static constexpr uint64_t kNever = UINT64_MAX;

  Sx1262(ChipHost& host, uint64_t seed);

  // Power-on / NRESET: every setting back to its default, STBY_RC, BUSY high
  // while the chip boots.
  void reset(uint64_t now_us);
  void transfer(const uint8_t* tx, size_t len, uint8_t* rx, uint64_t now_us);
  // A signal from the hub, handled at `now_us`; it reached the station at
  // `arrived_us` (<= now_us). A signal that carries the ether's times is
  // placed on the chip's clock from them: its event happened age_us before
  // it arrived.
  void onSignal(const brackle::Signal& s, uint64_t now_us, uint64_t arrived_us);
  void onSignal(const brackle::Signal& s, uint64_t now_us) { onSignal(s, now_us, now_us); }
  // Runs every timer due at `now_us`.
  void advance(uint64_t now_us);
  uint64_t nextDeadline() const;
  int pin(int id) const;

  // Test hook: a module without a TCXO (see docs/ether-protocol.md).
  void setRefuseTcxo(bool refuse) { _refuse_tcxo = refuse; }
  brackle::RadioParams params() const;
  const ChipStats& stats() const { return _stats; }

 private:
  enum class Mode { kSleep, kStbyRc, kStbyXosc, kFs, kTx, kRx, kCad };
  struct Lock {
    bool active = false;
    uint32_t tx_id = 0;
    bool header = false;
    uint64_t header_due = kNever;  // the header's end on the chip's clock, when the start said
    uint32_t freq_hz = 0, bw_hz = 0;
    uint8_t sf = 0;
  };

  // advance() without the report: true when a timer fired. Every call that
  // changes the chip ends with a report, so when none fired there is
  // nothing new to tell.
  bool runTimers(uint64_t now);
  void powerOnDefaults();
  uint8_t statusByte() const;
  // False when the command only read: nothing the hub is told of changed.
  bool execute(const uint8_t* tx, size_t len, uint8_t* rx, uint64_t now);
  void answerRead(const uint8_t* tx, size_t len, uint8_t* rx, uint64_t now);
  bool needParams(size_t have, size_t want);
  bool needOscillator();

  void setMode(Mode m, uint64_t now);
  void toFallback(uint64_t now);
  void setBusy(uint64_t now, uint32_t us);
  void raise(uint16_t bits);
  void clearIrq(uint16_t bits);
  void updateDio1();
  void reportState();  // the state when it changed, then the locks dropped since
  void sendState();

  void startTx(uint32_t timeout_steps, uint64_t now);
  void startRx(uint32_t timeout_steps, uint64_t now);
  void startCad(uint64_t now);
  void finishMode(uint64_t now);  // the mode deadline came
  void stopRxTimer();
  void takeLocked(const brackle::Signal& s, uint64_t start_us, uint64_t now);
  void refuse(const brackle::Signal& s, brackle::LockRefusal why);
  void refuse(uint32_t tx_id, brackle::LockRefusal why);
  // Ends a lock before its end came; the hub hears of it after the state.
  void dropLock();
  void takeHeader();
  uint32_t lockedTx() const { return _lock.active ? _lock.tx_id : 0; }  // 0: no lock (tx ids start at 1)
  void endLocked(const brackle::Signal& s, uint64_t now);

  uint8_t readReg(uint16_t addr);
  void writeReg(uint16_t addr, uint8_t v);
  bool inRetention(uint16_t addr) const;
  uint8_t nextRandom();

  uint32_t freqHz() const;
  uint32_t bwHz() const;

  ChipHost& _host;
  uint64_t _rng;
  bool _refuse_tcxo = false;

  // Mode and status byte.
  Mode _mode = Mode::kStbyRc;
  uint8_t _cmd_status = kCmdNone;       // what the status byte shows between one-shot reports
  uint8_t _oneshot = 0;                 // 3, 4 or 5, shown in the next frame only
  bool _busy = false;
  uint64_t _busy_until = 0;
  int _dio1 = 0;

  // Configuration.
  RegisterSpace _regs;
  uint8_t _buf[256] = {};
  uint8_t _packet_type = 0;  // power-on GFSK, as on the real chip
  uint8_t _sf = 7, _bw_code = 0x04, _cr = 1, _ldro = 0;
  uint16_t _preamble = 8;
  uint8_t _implicit = 0, _payload_len = 0xFF, _crc = 1, _iq_inv = 0;
  uint32_t _frf = 0;
  int8_t _power = 14;
  uint8_t _ramp = 4;
  uint8_t _fallback = 0x20;
  uint8_t _tx_base = 0, _rx_base = 0;
  uint16_t _irq_mask = 0, _dio_mask[3] = {0, 0, 0}, _irq = 0;
  uint8_t _cad_syms = 0, _cad_exit = 0;
  uint32_t _cad_timeout = 0;
  bool _stop_on_preamble = false;
  bool _warm_sleep = false;
  bool _tcxo = false;  // SetDIO3AsTcxoCtrl was accepted since the last reset
  uint16_t _device_errors = 0;

  // Running operations.
  uint64_t _mode_deadline = kNever;  // TX end, TX timeout or CAD end
  bool _mode_deadline_timeout = false;
  uint64_t _rx_timer = kNever;       // RX timeout, stopped on preamble or header
  bool _rx_continuous = false;
  bool _cad_seen = false;
  Lock _lock;
  std::vector<uint32_t> _dropped;  // locks dropped since the last reportState, to tell the hub
  uint64_t _rx_since = kNever, _rx_left = 0;  // the last stretch in RX (kNever: never entered)
  bool _unread_intact = false;  // an intact frame waits in the buffer, not yet read (counts rx_unread)
  bool _unread_damaged = false;  // a frame with a CRC error waits in the buffer, not yet read
  bool _cleared_intact = false;  // the intact frame in the buffer was counted unread when its RxDone was cleared
  bool _hidden_intact = false;  // the intact frame in the buffer was counted superseded: CrcErr was latched
  bool _any_frame = false;  // a frame has been put in the buffer since the reset
  uint8_t _rx_len = 0, _rx_start = 0, _rx_write = 0;
  int16_t _pkt_rssi_cdbm = 0, _pkt_snr_cdb = 0;
  uint16_t _nb_rx = 0, _nb_crc = 0, _nb_hdr = 0;

  Air _air;
  ChipStats _stats;
  bool _have_reported = false;
  uint8_t _reported[brackle::kRadioParamsSize] = {};
  uint8_t _reported_key[18] = {};  // the fields behind the last report (reportState)

};

}  // namespace plim

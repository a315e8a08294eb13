// The library's C functions and its one thread. A process has one Station:
// the link to the hub, the emulated chip of slot 0 and a thread that waits
// in ppoll on the socket, a wake-up eventfd and the chip's next deadline, so
// an idle chip costs no wake-ups. SPI frames and resets run on the caller's
// thread. Pin changes caused by a frame are delivered before the frame
// returns; those caused by timers or the ether come from the library thread.
// Only the C functions leave the library.
#pragma GCC visibility push(default)
#include "plimsey.h"
#pragma GCC visibility pop

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "station_link.h"
#include "sx1262_chip.h"

struct plimsey {
  int slot;
};

namespace plim {
namespace {

constexpr int kClockJoinTimeoutMs = 3000;
constexpr int kClockJoinIntervalMs = 200;
// On virtual time nothing but the hub moves a station's time, so a station
// whose hub is gone would wait for ever. After hubQuietMs of silence it
// pings once per keep-alive interval; a hub that answers none of them for
// hubGoneMs is gone: the node is asked to stop (SIGTERM), and ended after
// kStopGraceMs. Both are multiples of the interval (3 and 10 of them).
int64_t hubQuietMs(uint32_t keepalive_ms) { return brackle::aliveMs(keepalive_ms); }
int64_t hubGoneMs(uint32_t keepalive_ms) { return 10 * int64_t(keepalive_ms); }
constexpr int64_t kStopGraceMs = 3000;

uint64_t nowUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

bool refuseTcxoFromEnv() {
  const char* v = std::getenv("PLIMSEY_REFUSE_TCXO");
  return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

// splitmix64's finaliser: spreads a seed mixed with a station id and a stream.
uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// The seed of one stream of a station's draws on virtual time: the run's
// seed, the station id and the stream (1 the chip, 2 the host).
uint64_t runSeed(uint64_t run, uint32_t station, uint64_t stream) {
  return mix(mix(run ^ (uint64_t(station) << 32)) ^ stream);
}

// BRACKLE_CLOCK: unset, empty or "real" for the host's clock, "virtual" for
// the hub's. Anything else is an error, named in `err`.
bool clockFromEnv(bool* is_virtual, std::string* err) {
  const char* v = std::getenv("BRACKLE_CLOCK");
  *is_virtual = v != nullptr && std::strcmp(v, "virtual") == 0;
  if (v == nullptr || *v == '\0' || *is_virtual || std::strcmp(v, "real") == 0) return true;
  *err = std::string("BRACKLE_CLOCK=") + v + " is neither real nor virtual";
  return false;
}

uint64_t freshSeed(uint32_t station) {
  uint64_t seed = 0;
  if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != ssize_t(sizeof seed))
    seed = nowUs() ^ (uint64_t(getpid()) << 32);
  return seed ^ (uint64_t(station) * 0x9E3779B97F4A7C15ull);
}

struct PinEvent {
  int pin;
  int level;
};

class Station final : public ChipHost {
 public:
  Station() {
    _wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }

  // All of open/close/openChip/closeChip run under the library's API mutex.
  int open(int node_id, const char* bind_addr, const char* ether) {
    std::string bind = bind_addr ? bind_addr : "", eth = ether ? ether : "";
    if (_open && node_id == _node_id && bind == _bind && eth == _ether) return 0;
    close();
    _error.clear();
    if (node_id < 0) {
      _error = "station number must not be negative";
      return 1;
    }
    if (_wake_fd < 0) {
      _error = "cannot create the library's wake-up event";
      return 1;
    }
    std::string err;
    bool want_virtual = false;
    brackle::ClockWelcome welcome;
    if (!clockFromEnv(&want_virtual, &err) || !_link.open(uint32_t(node_id), bind_addr, ether, &err) ||
        !_link.join(&err) ||
        (want_virtual && !_link.clockJoin(kClockJoinTimeoutMs, kClockJoinIntervalMs, &welcome, &err))) {
      _link.close();
      _error = err;
      return 1;
    }
    {
      std::lock_guard<std::mutex> g(_mu);
      _virtual = want_virtual;
      _vnow = welcome.now_us;
      _run_seed = welcome.seed;
      _epoch_s = welcome.epoch_s;
      _tick = 0;
      _report = 0;
      _hub_idle = false;
      _host = Host::kRunning;
      _wake_pending = false;
      _wake_requested = false;
      _ack_for = 0;
      _acked = false;
      _held.clear();
      _next_ping_ms = 0;
      _hub_gone_ms = 0;
    }
    _node_id = node_id;
    _bind = bind;
    _ether = eth;
    _open = true;
    _stop = false;
    {
      std::lock_guard<std::mutex> g(_mu);
      _planned_wake = Sx1262::kNever;
    }
    _thread = std::thread([this] { run(); });
    return 0;
  }

  void close() {
    if (!_open) return;
    closeChip();
    _stop = true;
    wakeThread();
    _cv.notify_all();
    if (_thread.joinable()) {
      if (_thread.get_id() == std::this_thread::get_id())
        _thread.detach();  // exit() called from inside a pin callback
      else
        _thread.join();
    }
    _link.leave();
    _link.close();
    _open = false;
  }

  bool isOpen() const { return _open; }
  const std::string& error() const { return _error; }

  // A second open of the slot starts a fresh chip with the new callback.
  void openChip(plimsey_pin_cb cb, void* user) {
    closeChip();
    std::lock_guard<std::mutex> g(_mu);
    uint32_t id = _link.station();
    _chip.reset(new Sx1262(*this, _virtual ? runSeed(_run_seed, id, 1) : freshSeed(id)));
    _chip->setRefuseTcxo(refuseTcxoFromEnv());
    _cb = cb;
    _user = user;
    _events.clear();
    // Tells the hub the chip's first state (standby, power-on settings).
    _chip->advance(chipNow());
    _events.clear();
    publishBusyLocked();
  }

  void closeChip() {
    // Holding the delivery mutex too: once this returns no callback runs.
    std::lock_guard<std::mutex> d(_deliver_mu);
    std::lock_guard<std::mutex> g(_mu);
    _chip.reset();
    _cb = nullptr;
    _user = nullptr;
    _events.clear();
    publishBusyLocked();
  }

  // The frame's pin changes reach the callback before this returns; the
  // delivery lock is taken first so that they keep their place after any
  // the library thread queued earlier.
  void transfer(const uint8_t* tx, size_t len, uint8_t* rx) {
    if (len == 0) return;
    std::lock_guard<std::mutex> d(_deliver_mu);
    std::unique_lock<std::mutex> g(_mu);
    // The caller may pass one buffer for both directions, and the chip
    // writes its answer before it reads the command: the command is copied.
    // The chip writes every answer byte, so only a missing one needs zeros.
    if (tx) {
      _frame.resize(len);
      std::memcpy(_frame.data(), tx, len);
    } else {
      _frame.assign(len, 0);
    }
    uint8_t* answer = rx;
    if (!answer) {
      _answer.resize(len);
      answer = _answer.data();
    }
    if (_chip)
      _chip->transfer(_frame.data(), len, answer, chipNow());
    else
      std::memset(answer, 0, len);
    kickLocked();
    publishBusyLocked();
    deliverLocked(g);
  }

  void reset() {
    std::lock_guard<std::mutex> d(_deliver_mu);
    std::unique_lock<std::mutex> g(_mu);
    if (!_chip) return;
    _chip->setRefuseTcxo(refuseTcxoFromEnv());
    _chip->reset(chipNow());
    kickLocked();
    publishBusyLocked();
    deliverLocked(g);
  }

  // A read sees the chip as it is at the time of the read: on the host's
  // clock its timers (BUSY falling after a command) run here too, so a
  // library thread that the scheduler keeps waiting cannot hold BUSY high
  // past the driver's timeout. The pin changes go out on the thread, which
  // is woken; the caller may be inside a callback, so none is delivered here.
  // Only a command or a reset raises BUSY, so a BUSY known to be low is
  // answered without the lock and without running timers: the driver reads
  // it before every command, and the next command runs the timers anyway.
  int pin(int id) {
    if (id == kPinBusy && !_busy_high.load(std::memory_order_acquire)) return 0;
    std::lock_guard<std::mutex> g(_mu);
    if (!_chip) return 0;
    if (!_virtual) {
      _chip->advance(nowUs());
      if (!_events.empty()) wakeThread();
      kickLocked();
    }
    publishBusyLocked();
    return _chip->pin(id);
  }

  void stats(plimsey_station_stats_t* out) {
    out->sent = _link.counters.sent;
    out->received = _link.counters.received;
    out->stranger = _link.counters.stranger;
    out->malformed = _link.counters.malformed;
    out->unexpected = _link.counters.unexpected;
    out->send_errors = _link.counters.send_errors;
    out->rejoins = _link.counters.rejoins;
    std::lock_guard<std::mutex> g(_mu);
    out->locks_refused = _chip ? _chip->stats().locks_refused : 0;
    const uint32_t* by = _chip ? _chip->stats().refused : nullptr;
    out->refused_not_listening = by ? by[size_t(brackle::LockRefusal::kNotListening)] : 0;
    out->refused_transmitting = by ? by[size_t(brackle::LockRefusal::kTransmitting)] : 0;
    out->refused_busy = by ? by[size_t(brackle::LockRefusal::kBusy)] : 0;
    out->refused_mismatched = by ? by[size_t(brackle::LockRefusal::kMismatched)] : 0;
    out->refused_late = by ? by[size_t(brackle::LockRefusal::kLate)] : 0;
    out->refused_dropped = by ? by[size_t(brackle::LockRefusal::kDropped)] : 0;
    out->rx_done = _chip ? _chip->stats().rx_done : 0;
    out->rx_unread = _chip ? _chip->stats().rx_unread : 0;
    out->rx_damaged_read_clean = _chip ? _chip->stats().rx_damaged_read_clean : 0;
    out->rx_read_again = _chip ? _chip->stats().rx_read_again : 0;
    out->rx_superseded = _chip ? _chip->stats().rx_superseded : 0;
  }

  // Virtual time. The node's host layer calls these; see plimsey.h.
  bool isVirtual() {
    std::lock_guard<std::mutex> g(_mu);
    return _virtual;
  }
  uint64_t virtualNowUs() {
    std::lock_guard<std::mutex> g(_mu);
    return _vnow;
  }
  int64_t epochS() {
    std::lock_guard<std::mutex> g(_mu);
    return _epoch_s;
  }
  uint64_t hostSeed() {
    std::lock_guard<std::mutex> g(_mu);
    return runSeed(_run_seed, _link.station(), 2);
  }

  // The main loop idles until `until_us`; a wake ends an idle wait early,
  // a sleep only ends with time (its wakes are kept for the next wait).
  void hostIdle(uint64_t until_us, bool sleep) {
    std::unique_lock<std::mutex> lk(_mu);
    if (!_virtual || until_us <= _vnow || _hub_gone_ms != 0) return;
    absorbWakeLocked();
    if (!sleep && _wake_pending) {
      _wake_pending = false;
      return;
    }
    _host = sleep ? Host::kSleeping : Host::kWaiting;
    _host_until = until_us;
    reportIdleLocked();
    _cv.wait(lk, [&] { return _host == Host::kRunning || _stop; });
    _host = Host::kRunning;
    if (!sleep) _wake_pending = false;
  }

  // Any thread, and signal handlers: only flags the wake and rouses the
  // library thread, which takes it (absorbWakeLocked).
  void hostWake() {
    _wake_requested.store(true);
    wakeThread();
  }

  // ChipHost: called by the chip with _mu held.
  void pinChanged(int pin, int level) override { _events.push_back(PinEvent{pin, level}); }

  void radioStateChanged(const brackle::RadioParams& p) override {
    _state = p;
    _has_state = true;
    uint8_t buf[brackle::kMaxDatagram];
    _link.send(buf, brackle::encodeRadioState(buf, sizeof buf, _link.station(), p));
  }

  void txStarted(const brackle::RadioParams& p, const uint8_t* payload, uint8_t len) override {
    uint8_t buf[brackle::kMaxDatagram];
    _link.send(buf, brackle::encodeTxStart(buf, sizeof buf, _link.station(), ++_tx_seq, p, payload, len));
  }

  // The hub counted this frame as locked here: tell it the chip did not.
  void lockRefused(uint32_t tx_id, brackle::LockRefusal why) override {
    uint8_t buf[brackle::kMaxDatagram];
    _link.send(buf, brackle::encodeLockRefused(buf, sizeof buf, _link.station(), tx_id, why));
  }

 private:
  void wakeThread() {
    uint64_t one = 1;
    if (write(_wake_fd, &one, sizeof one) < 0) {
      // The counter is already non-zero: the thread is being woken anyway.
    }
  }

  // A hub that took the station back knows nothing of its radio: tell it.
  void reannounce() {
    std::lock_guard<std::mutex> g(_mu);
    if (!_chip || !_has_state) return;
    uint8_t buf[brackle::kMaxDatagram];
    _link.send(buf, brackle::encodeRadioState(buf, sizeof buf, _link.station(), _state));
  }

  void publishBusyLocked() { _busy_high.store(_chip && _chip->pin(kPinBusy), std::memory_order_release); }

  // Wakes the library thread when the chip now has a deadline earlier than
  // the one the thread sleeps towards.
  void kickLocked() {
    if (!_chip) return;
    uint64_t d = _chip->nextDeadline();
    if (d < _planned_wake) {
      _planned_wake = d;
      wakeThread();
    }
  }

  // The time the chip sees: the host's clock, or the hub's on virtual time.
  uint64_t chipNow() const { return _virtual ? _vnow : nowUs(); }

  void sendClock(brackle::MsgType type, uint32_t report) {
    brackle::ClockMsg m;
    m.report = report;
    m.tick = _tick;
    uint8_t buf[brackle::kMaxDatagram];
    size_t n = 0;
    if (type == brackle::MsgType::kClockIdle) {
      m.wake_us = _host_until;
      if (_chip) m.wake_us = std::min<uint64_t>(m.wake_us, _chip->nextDeadline());
      n = brackle::encodeClockIdle(buf, sizeof buf, _link.station(), m);
    } else {
      n = brackle::encodeClockBusy(buf, sizeof buf, _link.station(), m);
    }
    _link.send(buf, n);
  }

  // Takes a wake flagged by hostWake(). When the hub counts this node idle,
  // it is told first: the main loop stays in its wait until the hub has
  // acknowledged, so nothing the node does next happens while time moves on.
  void absorbWakeLocked() {
    if (!_wake_requested.exchange(false)) return;
    _wake_pending = true;
    if (_host != Host::kWaiting) return;  // running: the hub knows; sleeping: nothing runs before its time
    if (_ack_for != 0 && !_acked) return;  // the acknowledgement of the last wake releases the loop
    // Inside a tick the hub waits for this node at the tick's time: the loop
    // may run at once. Anywhere else the hub may have moved time on (it
    // counted the node idle, or left it behind), so the loop runs only once
    // the hub's acknowledgement brought the current time.
    if (!_hub_idle && _processing) {
      _host = Host::kRunning;
      _cv.notify_all();
      return;
    }
    _hub_idle = false;
    _ack_for = ++_report;
    _acked = false;
    _busy_tries = 1;
    sendClock(brackle::MsgType::kClockBusy, _ack_for);
  }

  // An unanswered busy report is sent again every 100 ms; after 50 tries the
  // node goes on, so a hub that never answers cannot hang it.
  void retryBusyLocked() {
    if (_acked || _ack_for == 0) return;
    if (++_busy_tries > 50) {
      ackedLocked();
      return;
    }
    sendClock(brackle::MsgType::kClockBusy, _ack_for);
  }

  void ackedLocked() {
    _acked = true;
    if (_host == Host::kWaiting && _wake_pending) _host = Host::kRunning;
    _cv.notify_all();
  }

  // The node is idle when its main loop waits (with no wake pending) or
  // sleeps, no tick is being handled and every pin change was delivered;
  // then the hub is told, once, the earliest time it needs.
  void reportIdleLocked() {
    if (!_virtual || _processing || _hub_idle || !_events.empty()) return;
    absorbWakeLocked();
    if (_hub_idle) return;  // the wake just told the hub "busy"
    bool idle = (_host == Host::kWaiting && !_wake_pending) || _host == Host::kSleeping;
    if (!idle) return;
    _hub_idle = true;
    sendClock(brackle::MsgType::kClockIdle, ++_report);
  }

  // A tick: time is `now`. The chip's timers due by then run first, then the
  // signals the hub sent before the tick, in their order; then the main
  // loop wakes if its time came, and once all is quiet the node reports.
  void onTick(const brackle::ClockMsg& m) {
    {
      std::lock_guard<std::mutex> g(_mu);
      _hub_idle = false;
      _processing = true;
      _tick = m.tick;
      _vnow = std::max(_vnow, m.now_us);
      if (_chip) _chip->advance(_vnow);
      for (HeldSignal& h : _held) {
        h.s.payload = h.payload;
        if (_chip) _chip->onSignal(h.s, _vnow);
      }
      _held.clear();
    }
    for (;;) {
      deliver();
      std::lock_guard<std::mutex> g(_mu);
      if (_chip) _chip->advance(_vnow);  // a timer the delivered changes made due at once
      if (!_events.empty()) continue;
      if (_host != Host::kRunning && _vnow >= _host_until) {
        _host = Host::kRunning;
        _cv.notify_all();
      }
      absorbWakeLocked();  // a wake of this tick's own (a pin change) runs at the tick's time
      _processing = false;
      reportIdleLocked();
      return;
    }
  }

  void onClockMessage(const uint8_t* buf, size_t len) {
    brackle::ClockMsg m;
    if (brackle::decodeClockTick(buf, len, &m)) {
      onTick(m);
      return;
    }
    if (brackle::decodeClockBusyAck(buf, len, &m)) {
      std::lock_guard<std::mutex> g(_mu);
      _vnow = std::max(_vnow, m.now_us);
      if (m.report == _ack_for && !_acked) ackedLocked();
      return;
    }
    _link.counters.unexpected++;  // a repeated welcome
  }

  // Hands queued pin changes to the callback, one at a time and in order,
  // outside the state mutex so the callback may call plimsey_pin.
  void deliver() {
    std::lock_guard<std::mutex> d(_deliver_mu);
    std::unique_lock<std::mutex> g(_mu);
    deliverLocked(g);
  }

  // With _deliver_mu held and `g` holding _mu (held again on return):
  // hands over what is queued in one go. The queues swap, so no delivery
  // allocates once they have grown to their usual size.
  void deliverLocked(std::unique_lock<std::mutex>& g) {
    while (!_events.empty()) {
      _delivering.swap(_events);
      plimsey_pin_cb cb = _cb;
      void* user = _user;
      g.unlock();
      if (cb)
        for (const PinEvent& e : _delivering) cb(user, e.pin, e.level);
      _delivering.clear();
      g.lock();
    }
  }

  void run() {
    std::vector<uint8_t> storage(brackle::kMaxDatagram + 1);
    while (!_stop) {
      uint64_t deadline, now;
      {
        std::lock_guard<std::mutex> g(_mu);
        if (_virtual) {
          runVirtualLocked(storage);
          continue;
        }
        now = nowUs();
        if (_chip) _chip->advance(now);
        deadline = _chip ? _chip->nextDeadline() : Sx1262::kNever;
        _planned_wake = deadline;
      }
      deliver();
      // Pings and rejoins. They are not chip deadlines: a kick for an
      // earlier chip deadline does not need to know about them.
      int64_t link_due_ms = _link.keep(int64_t(now / 1000u));
      if (link_due_ms != INT64_MAX) {
        uint64_t link_due = uint64_t(link_due_ms) * 1000u + 999u;
        if (link_due < deadline) deadline = link_due;
      }
      timespec ts{}, *timeout = nullptr;
      if (_link.holdsDatagrams()) deadline = now;  // read ones first: only look whether more came
      if (deadline != Sx1262::kNever) {
        uint64_t wait = deadline > now ? deadline - now : 0;
        ts.tv_sec = time_t(wait / 1000000u);
        ts.tv_nsec = long(wait % 1000000u) * 1000;
        timeout = &ts;
      }
      pollfd fds[2] = {{_wake_fd, POLLIN, 0}, {_link.fd(), POLLIN, 0}};
      int nfds = _link.alone() ? 1 : 2;
      int ready = ppoll(fds, nfds, timeout, nullptr);
      if (ready <= 0 && !_link.holdsDatagrams()) continue;
      if (fds[0].revents & POLLIN) {
        uint64_t v;
        if (read(_wake_fd, &v, sizeof v) < 0) {
          // Already drained.
        }
      }
      if (nfds == 2 && ((fds[1].revents & POLLIN) || _link.holdsDatagrams())) {
        // Bounded, so a flood cannot starve the timers. One read takes
        // what waits; a short one ends the drain without another call.
        for (int i = 0; i < 64; i++) {
          brackle::Signal s;
          StationLink::Rx r = _link.receive(storage.data(), &s);
          if (r == StationLink::Rx::kNone) break;
          if (r == StationLink::Rx::kRejoined) reannounce();
          if (r != StationLink::Rx::kSignal) continue;
          {
            std::lock_guard<std::mutex> g(_mu);
            uint64_t now = nowUs(), waited = uint64_t(_link.lastWaitUs());
            if (_chip) _chip->onSignal(s, now, now > waited ? now - waited : 0);
          }
          deliver();
        }
      }
    }
  }

  // On virtual time the thread only waits for datagrams: the chip's timers
  // run when the hub's ticks say their time came. Called with _mu held (it
  // is released while waiting).
  void runVirtualLocked(std::vector<uint8_t>& storage) {
    absorbWakeLocked();
    timespec retry{0, 100 * 1000 * 1000}, watch{1, 0};
    bool awaiting_ack = _ack_for != 0 && !_acked;
    _mu.unlock();
    pollfd fds[2] = {{_wake_fd, POLLIN, 0}, {_link.fd(), POLLIN, 0}};
    timespec now_again{0, 0};
    bool held = _link.holdsDatagrams();
    int ready = ppoll(fds, 2, held ? &now_again : awaiting_ack ? &retry : &watch, nullptr);
    if (held && ready == 0) ready = 1;
    if (ready == 0 && awaiting_ack) {
      std::lock_guard<std::mutex> g(_mu);
      retryBusyLocked();
    }
    if (ready > 0) {
      if (fds[0].revents & POLLIN) {
        uint64_t v;
        if (read(_wake_fd, &v, sizeof v) < 0) {
          // Already drained.
        }
      }
      for (int i = 0; i < 64 && ((fds[1].revents & POLLIN) || held); i++) {
        brackle::Signal s;
        StationLink::Rx r = _link.receive(storage.data(), &s);
        if (r == StationLink::Rx::kNone) break;
        if (r == StationLink::Rx::kWelcome) _link.counters.unexpected++;
        if (r == StationLink::Rx::kClock) onClockMessage(storage.data(), _link.lastLength());
        if (r != StationLink::Rx::kSignal) continue;
        std::lock_guard<std::mutex> g(_mu);
        HeldSignal h;
        h.s = s;
        if (s.len) std::memcpy(h.payload, s.payload, s.len);
        _held.push_back(h);
      }
    }
    deliver();
    _mu.lock();
    reportIdleLocked();
    watchHubLocked();
  }

  void watchHubLocked() {
    int64_t now = int64_t(nowUs() / 1000u);
    if (_hub_gone_ms != 0) {
      if (now - _hub_gone_ms >= kStopGraceMs) {
        std::fprintf(stderr, "plimsey: station %d: did not stop; ending it\n", _node_id);
        _exit(1);
      }
      return;
    }
    int64_t silent = now - _link.lastHeardMs();
    const uint32_t keepalive = _link.keepaliveMs();
    if (silent >= hubGoneMs(keepalive)) {
      _hub_gone_ms = now;
      std::fprintf(stderr,
                   "plimsey: station %d: the ether hub at %s has not answered for %lld s; virtual time cannot move "
                   "without it: stopping\n",
                   _node_id, _ether.c_str(), (long long)(silent / 1000));
      std::fflush(stderr);
      // The main loop no longer waits for time; the stop runs at once.
      if (!_acked) ackedLocked();
      _host = Host::kRunning;
      _cv.notify_all();
      kill(getpid(), SIGTERM);
    } else if (silent >= hubQuietMs(keepalive) && now >= _next_ping_ms) {
      _link.ping();
      _next_ping_ms = now + keepalive;
    }
  }

  // Set by open/close under the API mutex only.
  bool _open = false;
  int _node_id = 0;
  std::string _bind, _ether, _error;
  std::thread _thread;
  std::atomic<bool> _stop{false};
  int _wake_fd = -1;

  // The socket: sends happen under _mu, receives on the library thread;
  // it is opened and closed only while the thread is not running.
  StationLink _link;

  std::mutex _mu;                   // guards the fields below
  std::unique_ptr<Sx1262> _chip;    // guarded by _mu
  std::vector<PinEvent> _events;    // guarded by _mu: pin changes not yet delivered
  plimsey_pin_cb _cb = nullptr;     // guarded by _mu
  void* _user = nullptr;            // guarded by _mu
  uint64_t _planned_wake = Sx1262::kNever;  // guarded by _mu: the deadline the thread sleeps towards
  uint32_t _tx_seq = 0;             // guarded by _mu
  brackle::RadioParams _state;      // guarded by _mu: the last radio state told to the hub
  bool _has_state = false;          // guarded by _mu
  std::vector<uint8_t> _frame, _answer;  // guarded by _mu: scratch for one SPI frame

  std::mutex _deliver_mu;  // held while a callback runs: changes reach it one at a time, in order
  std::vector<PinEvent> _delivering;  // guarded by _deliver_mu: the changes being handed over
  // The chip's BUSY as last seen under _mu. Only the caller's own commands
  // and resets raise BUSY and they set this before returning, so a false
  // here is exact; a stale true only sends the reader the long way.
  std::atomic<bool> _busy_high{false};

  // Virtual time, all guarded by _mu. _cv wakes the main loop's wait and
  // the caller waiting for the hub's acknowledgement of a wake.
  static constexpr uint64_t kNoTime = UINT64_MAX;
  enum class Host { kRunning, kWaiting, kSleeping };
  struct HeldSignal {
    brackle::Signal s;
    uint8_t payload[brackle::kMaxFrame];
  };
  std::condition_variable _cv;
  bool _virtual = false;
  uint64_t _vnow = 0;           // the hub's time as this station last heard it
  uint64_t _run_seed = 0;
  int64_t _epoch_s = 0;
  uint32_t _tick = 0;           // the last tick handled
  uint32_t _report = 0;         // the last report number used
  bool _hub_idle = false;       // the last report told the hub "idle"
  bool _processing = false;     // the thread is handling a tick
  Host _host = Host::kRunning;  // what the main loop is doing
  uint64_t _host_until = kNoTime;
  bool _wake_pending = false;   // a wake the main loop has not yet taken
  uint32_t _ack_for = 0;        // the busy report waiting for its acknowledgement (0: none yet)
  bool _acked = false;
  int _busy_tries = 0;
  std::atomic<bool> _wake_requested{false};  // set by hostWake(), also from signal handlers
  std::vector<HeldSignal> _held;  // signals waiting for their tick
  int64_t _next_ping_ms = 0;      // while the hub is quiet
  int64_t _hub_gone_ms = 0;       // when the hub was found gone (0: it is not)
};

std::mutex g_api_mu;  // serialises open and close
struct plimsey g_slot0 = {0};

// Never destroyed: the thread may outlive static destructors at exit.
Station& station() {
  static Station* s = new Station();
  return *s;
}

void closeAtExit() {
  std::lock_guard<std::mutex> g(g_api_mu);
  station().close();
}

void registerAtExit() {
  static bool done = false;
  if (!done) {
    done = true;
    std::atexit(closeAtExit);
  }
}

}  // namespace
}  // namespace plim

using plim::g_api_mu;
using plim::station;

extern "C" {

int plimsey_station_open(int node_id, const char* bind_addr, const char* ether_addr) {
  std::lock_guard<std::mutex> g(g_api_mu);
  plim::registerAtExit();
  return station().open(node_id, bind_addr, ether_addr);
}

void plimsey_station_close(void) {
  std::lock_guard<std::mutex> g(g_api_mu);
  station().close();
}

const char* plimsey_station_error(void) {
  std::lock_guard<std::mutex> g(g_api_mu);
  return station().error().c_str();
}

int plimsey_station_stats(plimsey_station_stats_t* out) {
  std::lock_guard<std::mutex> g(g_api_mu);
  if (out == nullptr || !station().isOpen()) return -1;
  station().stats(out);
  return 0;
}

int plimsey_clock_virtual(void) { return station().isVirtual() ? 1 : 0; }
uint64_t plimsey_clock_now_us(void) { return station().virtualNowUs(); }
int64_t plimsey_clock_epoch(void) { return station().epochS(); }
uint64_t plimsey_clock_seed(void) { return station().hostSeed(); }
void plimsey_clock_wait(uint64_t until_us) { station().hostIdle(until_us, false); }
void plimsey_clock_sleep(uint64_t until_us) { station().hostIdle(until_us, true); }
void plimsey_clock_wake(void) { station().hostWake(); }

plimsey_t* plimsey_open(int slot, plimsey_pin_cb cb, void* user) {
  if (slot != 0) return nullptr;
  std::lock_guard<std::mutex> g(g_api_mu);
  plim::registerAtExit();
  // Without a station the chip is a radio alone.
  if (!station().isOpen() && station().open(0, "127.0.0.1", "") != 0) return nullptr;
  station().openChip(cb, user);
  return &plim::g_slot0;
}

void plimsey_close(plimsey_t* chip) {
  if (chip != &plim::g_slot0) return;
  std::lock_guard<std::mutex> g(g_api_mu);
  station().closeChip();
}

int plimsey_pin(plimsey_t* chip, int pin) {
  if (chip != &plim::g_slot0) return 0;
  return station().pin(pin);
}

void plimsey_reset(plimsey_t* chip) {
  if (chip == &plim::g_slot0) station().reset();
}

void plimsey_transfer(plimsey_t* chip, const uint8_t* tx, size_t len, uint8_t* rx) {
  if (chip != &plim::g_slot0) {
    if (rx && len) std::memset(rx, 0, len);
    return;
  }
  station().transfer(tx, len, rx);
}

}  // extern "C"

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
#include <sys/eventfd.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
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

constexpr int kJoinTimeoutMs = 3000;
constexpr int kJoinIntervalMs = 200;

uint64_t nowUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

bool refuseTcxoFromEnv() {
  const char* v = std::getenv("PLIMSEY_REFUSE_TCXO");
  return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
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
    if (!_link.open(uint32_t(node_id), bind_addr, ether, &err) ||
        !_link.join(kJoinTimeoutMs, kJoinIntervalMs, &err)) {
      _link.close();
      _error = err;
      return 1;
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
    _chip.reset(new Sx1262(*this, freshSeed(_link.station())));
    _chip->setRefuseTcxo(refuseTcxoFromEnv());
    _cb = cb;
    _user = user;
    _events.clear();
    // Tells the hub the chip's first state (standby, power-on settings).
    _chip->advance(nowUs());
    _events.clear();
  }

  void closeChip() {
    // Holding the delivery mutex too: once this returns no callback runs.
    std::lock_guard<std::mutex> d(_deliver_mu);
    std::lock_guard<std::mutex> g(_mu);
    _chip.reset();
    _cb = nullptr;
    _user = nullptr;
    _events.clear();
  }

  void transfer(const uint8_t* tx, size_t len, uint8_t* rx) {
    if (len == 0) return;
    {
      std::lock_guard<std::mutex> g(_mu);
      // The caller may pass one buffer for both directions.
      _frame.assign(len, 0);
      if (tx) std::memcpy(_frame.data(), tx, len);
      _answer.assign(len, 0);
      if (_chip) _chip->transfer(_frame.data(), len, _answer.data(), nowUs());
      if (rx) std::memcpy(rx, _answer.data(), len);
      kickLocked();
    }
    deliver();
  }

  void reset() {
    {
      std::lock_guard<std::mutex> g(_mu);
      if (!_chip) return;
      _chip->setRefuseTcxo(refuseTcxoFromEnv());
      _chip->reset(nowUs());
      kickLocked();
    }
    deliver();
  }

  int pin(int id) {
    std::lock_guard<std::mutex> g(_mu);
    return _chip ? _chip->pin(id) : 0;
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

  // Hands queued pin changes to the callback, one at a time and in order,
  // outside the state mutex so the callback may call plimsey_pin.
  void deliver() {
    std::lock_guard<std::mutex> d(_deliver_mu);
    for (;;) {
      PinEvent e;
      plimsey_pin_cb cb;
      void* user;
      {
        std::lock_guard<std::mutex> g(_mu);
        if (_events.empty()) return;
        e = _events.front();
        _events.pop_front();
        cb = _cb;
        user = _user;
      }
      if (cb) cb(user, e.pin, e.level);
    }
  }

  void run() {
    std::vector<uint8_t> storage(brackle::kMaxDatagram + 1);
    while (!_stop) {
      uint64_t deadline, now;
      {
        std::lock_guard<std::mutex> g(_mu);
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
      if (deadline != Sx1262::kNever) {
        uint64_t wait = deadline > now ? deadline - now : 0;
        ts.tv_sec = time_t(wait / 1000000u);
        ts.tv_nsec = long(wait % 1000000u) * 1000;
        timeout = &ts;
      }
      pollfd fds[2] = {{_wake_fd, POLLIN, 0}, {_link.fd(), POLLIN, 0}};
      int nfds = _link.alone() ? 1 : 2;
      if (ppoll(fds, nfds, timeout, nullptr) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        uint64_t v;
        if (read(_wake_fd, &v, sizeof v) < 0) {
          // Already drained.
        }
      }
      if (nfds == 2 && (fds[1].revents & POLLIN)) {
        // Bounded, so a flood cannot starve the timers.
        for (int i = 0; i < 64; i++) {
          brackle::Signal s;
          StationLink::Rx r = _link.receive(storage.data(), &s);
          if (r == StationLink::Rx::kNone) break;
          if (r == StationLink::Rx::kRejoined) reannounce();
          if (r != StationLink::Rx::kSignal) continue;
          {
            std::lock_guard<std::mutex> g(_mu);
            if (_chip) _chip->onSignal(s, nowUs());
          }
          deliver();
        }
      }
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
  std::deque<PinEvent> _events;     // guarded by _mu: pin changes not yet delivered
  plimsey_pin_cb _cb = nullptr;     // guarded by _mu
  void* _user = nullptr;            // guarded by _mu
  uint64_t _planned_wake = Sx1262::kNever;  // guarded by _mu: the deadline the thread sleeps towards
  uint32_t _tx_seq = 0;             // guarded by _mu
  brackle::RadioParams _state;      // guarded by _mu: the last radio state told to the hub
  bool _has_state = false;          // guarded by _mu
  std::vector<uint8_t> _frame, _answer;  // guarded by _mu: scratch for one SPI frame

  std::mutex _deliver_mu;  // held while a callback runs: changes reach it one at a time, in order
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

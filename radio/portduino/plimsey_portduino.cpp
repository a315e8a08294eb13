#include "plimsey_portduino.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <vector>

#include "PortduinoGPIO.h"
#include "SPI.h"
#include "idle.h"
#include "plimsey.h"
#include "plimsey_clock.h"

namespace {

plimsey_t* s_chip = nullptr;
// DIO1 as the library reported it: the rising edges so far (count << 1) and
// the level (bit 0), in one word, so the pin reads both without a lock. The
// library reports from its own thread and from the caller's SPI frames.
std::atomic<uint64_t> s_dio1{0};
constexpr uint64_t kDio1Rise = 2;

// The value of an environment variable, or null when unset or empty.
const char* envValue(const char* name) {
  const char* v = getenv(name);
  return (v && *v) ? v : nullptr;
}

// A whole non-negative decimal number from the environment, at most `max`;
// unset or empty gives `def`. Anything else (a sign, blanks, letters, too
// large) ends the process with one line naming the variable: a node that
// silently ran as station 0 or on another pin would be worse.
long envNumber(const char* name, long def, long max, const char* what) {
  const char* v = envValue(name);
  if (!v) return def;
  long n = 0;
  bool ok = true;
  for (const char* p = v; *p && ok; ++p) {
    ok = *p >= '0' && *p <= '9' && n <= (max - (*p - '0')) / 10;
    if (ok) n = n * 10 + (*p - '0');
  }
  if (!ok) {
    fprintf(stderr, "[plimsey] %s=%s is not %s (a decimal number 0 to %ld)\n", name, v, what, max);
    exit(1);
  }
  return n;
}

// A pin number from the environment. The pin table has NUM_GPIOS entries;
// anything outside it is refused here rather than wrapped into another pin.
pin_size_t envPin(const char* name, long def) {
  return (pin_size_t)envNumber(name, def, NUM_GPIOS - 1, "a pin number");
}

void onPin(void* user, int pin, int level) {
  (void)user;
  // BUSY is read from the library when the driver looks (BusyPin).
  if (pin != PLIMSEY_PIN_ID_DIO1) return;
  uint64_t was = s_dio1.load(), now;
  bool rise;
  do {
    rise = level != 0 && !(was & 1);
    now = ((was & ~uint64_t(1)) + (rise ? kDio1Rise : 0)) | (level != 0 ? 1 : 0);
  } while (!s_dio1.compare_exchange_weak(was, now));
  if (rise) rnode_wake();
}

GPIOPin* s_dio1_pin = nullptr;  // the DIO1 object bound by the last init

// Runs DIO1's interrupt action for the rises so far, while that pin is still
// the one in the table (see Dio1Pin).
void serviceDio1() {
  if (s_dio1_pin && gpioPin(s_dio1_pin->getPinNum()) == s_dio1_pin && s_dio1_pin->hasInterrupt())
    s_dio1_pin->refreshInterrupt();
}

// One SPI frame per bus transfer, answered by the emulated chip. The
// library takes one buffer for both directions, a missing command as zeros
// and a missing answer as not wanted, so the bus's buffers go straight in.
class SimChip : public SPIChip {
public:
  int transfer(const uint8_t* out, uint8_t* in, size_t len, bool deassert_cs) override {
    (void)deassert_cs;
    serviceDio1();
    plimsey_transfer(s_chip, out, len, in);
    serviceDio1();  // the rises the frame itself brought (the chip's timers run first)
    return 0;
  }
};

class NssPin : public GPIOPin {
public:
  explicit NssPin(pin_size_t num) : GPIOPin(num, "NSS", true) {}
};

// The chip restarts on the trailing (rising) edge of a reset pulse.
class ResetPin : public GPIOPin {
public:
  explicit ResetPin(pin_size_t num) : GPIOPin(num, "RESET", true) {}
  void writePin(PinStatus level) override {
    bool rise = level == HIGH && level_ == LOW;
    level_ = level;
    GPIOPin::writePin(level);
    if (rise) plimsey_reset(s_chip);
  }

private:
  PinStatus level_ = HIGH;
};

// BUSY as the library sees it at the moment of the read: the read itself
// runs the chip's timers, so the level does not wait for the library's
// thread to be scheduled (on a loaded host that took longer than the
// driver's BUSY timeout, and the radio's start-up failed).
class BusyPin : public GPIOPin {
public:
  explicit BusyPin(pin_size_t num) : GPIOPin(num, "BUSY", true) {}
  PinStatus readPinHardware() override { return plimsey_pin(s_chip, PLIMSEY_PIN_ID_BUSY) ? HIGH : LOW; }
};

// Turns the counted rises into edges the host's refresh can see: a rise that
// came and went between two refreshes still shows as one low-to-high edge,
// and a new rise while the line already reads high shows as low, then high,
// within the same refresh. The interrupt action runs from the loop's refresh
// and around every SPI frame (SimChip): on a microcontroller it runs at the
// edge, so a driver that re-arms after a command forgets an edge from
// before it, and one that reads the chip has already seen the edges the
// chip's state reflects. Delivered only at the next loop pass instead, a
// TxDone from a transmission given up on reached the driver once it listened
// again, and it read the last frame a second time.
class Dio1Pin : public GPIOPin {
public:
  explicit Dio1Pin(pin_size_t num) : GPIOPin(num, "DIO1", true) {}
  void refreshInterrupt() override {
    // Two refreshes per rise at most; more rises can come meanwhile.
    for (int i = 0; i < 8; i++) {
      readPin();
      if (uint32_t(s_dio1.load() >> 1) == seen_) return;
    }
  }
  PinStatus readPinHardware() override {
    const uint64_t state = s_dio1.load();
    const uint32_t rises = uint32_t(state >> 1);
    const bool level = state & 1;
    if (rises == seen_) {
      last_ = level ? HIGH : LOW;
      return last_;
    }
    if (last_ == HIGH) {
      last_ = LOW;
      return LOW;
    }
    seen_ = rises;
    last_ = HIGH;
    return HIGH;
  }

private:
  uint32_t seen_ = 0;
  PinStatus last_ = LOW;
};

// The chip and pin objects live for the rest of the process: the bus and the
// pin table only borrow them. Kept here (never freed) so that a repeated init
// in a test cannot leave the table pointing at a destroyed object.
std::vector<std::unique_ptr<SPIChip>> s_chips;
std::vector<std::unique_ptr<GPIOPin>> s_pins;

void bindPin(GPIOPin* pin) {
  s_pins.emplace_back(pin);
  gpioBind(pin);
}

// At exit, one line with what the emulated chip counted about receptions:
// the frames it received intact, those the driver never read (RxDone was
// cleared before a read), those a newer frame took over before the driver
// looked, and the locks it refused by reason. The companion counters
// keep their bytes; this is the simulation's own account, for comparing
// with the ether's.
void printRadioAccount() {
  plimsey_station_stats_t st{};
  if (plimsey_station_stats(&st) != 0) return;
  printf("[plimsey] radio: %llu received intact, %llu never read, %llu damaged read after CrcErr was cleared, %llu read again, "
         "%llu superseded before a read; locks refused %llu: "
         "not_listening %llu, transmitting %llu, busy %llu, mismatched_settings %llu, late %llu, dropped %llu\n",
         (unsigned long long)st.rx_done, (unsigned long long)st.rx_unread,
         (unsigned long long)st.rx_damaged_read_clean, (unsigned long long)st.rx_read_again,
         (unsigned long long)st.rx_superseded,
         (unsigned long long)st.locks_refused, (unsigned long long)st.refused_not_listening,
         (unsigned long long)st.refused_transmitting, (unsigned long long)st.refused_busy,
         (unsigned long long)st.refused_mismatched, (unsigned long long)st.refused_late,
         (unsigned long long)st.refused_dropped);
  fflush(stdout);
}

}  // namespace

void native_radio_backend_init() {
  // The library takes the station as an int and refuses negative ones.
  int node_id = (int)envNumber("BRACKLE_NODE_ID", 0, INT_MAX, "a station number");
  const char* bind = envValue("BRACKLE_BIND_ADDR");
  const char* ether = envValue("BRACKLE_ETHER");
  pin_size_t nss = envPin("PLIMSEY_PIN_NSS", 1);
  pin_size_t reset = envPin("PLIMSEY_PIN_RESET", 2);
  pin_size_t busy = envPin("PLIMSEY_PIN_BUSY", 3);
  pin_size_t dio1 = envPin("PLIMSEY_PIN_DIO1", 4);

  if (plimsey_station_open(node_id, bind ? bind : "127.0.0.1", ether ? ether : "") != 0) {
    const char* shown = getenv("BRACKLE_ETHER");
    fprintf(stderr, "[plimsey] could not open the link to the ether at %s\n",
            shown ? shown : "(none)");
    // The library's reason (the hub's refusal, or no answer) on a line of its own.
    const char* why = plimsey_station_error();
    if (why && *why) fprintf(stderr, "[plimsey] %s\n", why);
    exit(1);
  }
  plimsey_clock_install();
  s_chip = plimsey_open(0, onPin, nullptr);
  if (!s_chip) {
    fprintf(stderr, "[plimsey] could not open chip slot 0\n");
    exit(1);
  }
  // Registered after the library's own exit handler, so it runs first,
  // while the station is still open.
  static bool account_registered = false;
  if (!account_registered) {
    account_registered = true;
    atexit(printRadioAccount);
  }
  // The new DIO1 pin has delivered no rise yet.
  s_dio1 = plimsey_pin(s_chip, PLIMSEY_PIN_ID_DIO1) ? 1 : 0;

  s_chips.emplace_back(new SimChip());
  SPI.setChip(s_chips.back().get());

  bindPin(new NssPin(nss));
  bindPin(new ResetPin(reset));
  bindPin(new BusyPin(busy));
  bindPin(new Dio1Pin(dio1));
  s_dio1_pin = s_pins.back().get();
}

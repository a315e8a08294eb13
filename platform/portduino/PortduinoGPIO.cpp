#include "PortduinoGPIO.h"

#include "Logging.h"

#include <array>
#include <cstdio>
#include <utility>

namespace {

// Set when an interrupt action or a binding changes: the refresh then looks
// at the whole table again instead of its list of pins with actions.
bool s_interrupts_changed = true;

}  // namespace

GPIOPin::GPIOPin(pin_size_t num, const char* name, bool silent)
    : _num(num), _name(name != nullptr ? name : ""), _silent(silent) {}

void GPIOPin::setPinMode(PinMode mode) {
  _mode = mode;
  if (!_silent) arduino::log_d("GPIO%u %s: mode %d", static_cast<unsigned>(_num), _name, mode);
}

PinStatus GPIOPin::readPinHardware() { return _status; }

void GPIOPin::writePin(PinStatus level) {
  _status = level;
  if (!_silent) arduino::log_d("GPIO%u %s: write %d", static_cast<unsigned>(_num), _name, level);
}

PinStatus GPIOPin::readPin() {
  PinStatus before = _status;
  PinStatus now = readPinHardware() != LOW ? HIGH : LOW;
  _status = now;
  if (_action != nullptr) {
    bool fire = false;
    switch (_action_mode) {
      case RISING: fire = before == LOW && now == HIGH; break;
      case FALLING: fire = before == HIGH && now == LOW; break;
      case CHANGE: fire = before != now; break;
      case HIGH: fire = now == HIGH; break;
      case LOW: fire = now == LOW; break;
    }
    if (fire) _action();
  }
  return now;
}

void GPIOPin::attachInterrupt(voidFuncPtr action, PinStatus mode) {
  _action = action;
  _action_mode = mode;
  s_interrupts_changed = true;
}

void GPIOPin::detachInterrupt() {
  _action = nullptr;
  s_interrupts_changed = true;
}

namespace {

struct PinTable {
  // The table's own unbound pins, one per number; bound objects belong to their binder.
  std::array<GPIOPin, NUM_GPIOS> unbound;
  std::array<GPIOPin*, NUM_GPIOS> entries;
  bool any_bound = false;
  static_assert(NUM_GPIOS <= 64, "with_action holds one bit a pin");
  uint64_t with_action = 0;  // bit n: entries[n] had an interrupt action when last looked at

  PinTable() : unbound(make()), entries{} { reset(); }

  static std::array<GPIOPin, NUM_GPIOS> make() {
    return makeImpl(std::make_index_sequence<NUM_GPIOS>());
  }
  template <size_t... I>
  static std::array<GPIOPin, NUM_GPIOS> makeImpl(std::index_sequence<I...>) {
    return {{GPIOPin(static_cast<pin_size_t>(I), "unbound", true)...}};
  }

  void reset() {
    for (size_t i = 0; i < NUM_GPIOS; ++i) {
      unbound[i] = GPIOPin(static_cast<pin_size_t>(i), "unbound", true);
      entries[i] = &unbound[i];
    }
    any_bound = false;
    s_interrupts_changed = true;
  }

  void findActions() {
    with_action = 0;
    for (size_t i = 0; i < NUM_GPIOS; ++i)
      if (entries[i]->hasInterrupt()) with_action |= uint64_t(1) << i;
    s_interrupts_changed = false;
  }
};

// Inlined: every digitalRead and digitalWrite passes through it.
[[gnu::always_inline]] inline PinTable& table() {
  static PinTable t;
  return t;
}

}  // namespace

bool gpioBind(GPIOPin* pin) {
  if (pin == nullptr) return false;
  if (pin->getPinNum() >= NUM_GPIOS) {
    arduino::log_e("GPIO: pin %u of %s is outside the %d-entry pin table",
                   static_cast<unsigned>(pin->getPinNum()), pin->getName(), NUM_GPIOS);
    return false;
  }
  PinTable& t = table();
  t.entries[pin->getPinNum()] = pin;
  t.any_bound = true;
  s_interrupts_changed = true;
  return true;
}

void gpioInit() { table().reset(); }

GPIOPin* gpioPin(pin_size_t num) {
  if (num >= NUM_GPIOS) return nullptr;
  return table().entries[num];
}

bool gpioIsBound(pin_size_t num) {
  if (num >= NUM_GPIOS) return false;
  PinTable& t = table();
  return t.entries[num] != &t.unbound[num];
}

int gpioBoundCount() {
  int n = 0;
  for (size_t i = 0; i < NUM_GPIOS; ++i) n += gpioIsBound(static_cast<pin_size_t>(i)) ? 1 : 0;
  return n;
}

bool gpioAnyBound() { return table().any_bound; }

// In pin order, as a scan of the whole table would; an action that changes
// the table or an interrupt makes the rest of the pass look again.
void gpioRefreshInterruptPins() {
  PinTable& t = table();
  if (s_interrupts_changed) t.findActions();
  uint64_t left = t.with_action;
  while (left != 0) {
    size_t i = static_cast<size_t>(__builtin_ctzll(left));
    left &= left - 1;
    GPIOPin* p = t.entries[i];
    if (p->hasInterrupt()) p->refreshInterrupt();
    if (s_interrupts_changed) {
      t.findActions();
      left = t.with_action & ~((uint64_t(2) << i) - 1);  // the pins after i
    }
  }
}

void pinMode(pin_size_t pin, PinMode mode) {
  if (GPIOPin* p = gpioPin(pin)) p->setPinMode(mode);
}

PinStatus digitalRead(pin_size_t pin) {
  GPIOPin* p = gpioPin(pin);
  return p != nullptr ? p->readPin() : LOW;
}

void digitalWrite(pin_size_t pin, PinStatus level) {
  if (GPIOPin* p = gpioPin(pin)) p->writePin(level != LOW ? HIGH : LOW);
}

void attachInterrupt(pin_size_t pin, voidFuncPtr action, PinStatus mode) {
  if (GPIOPin* p = gpioPin(pin)) p->attachInterrupt(action, mode);
}

void detachInterrupt(pin_size_t pin) {
  if (GPIOPin* p = gpioPin(pin)) p->detachInterrupt();
}

#include "PortduinoGPIO.h"

#include "Logging.h"

#include <array>
#include <cstdio>
#include <utility>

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
}

void GPIOPin::detachInterrupt() { _action = nullptr; }

namespace {

struct PinTable {
  // The table's own unbound pins, one per number; bound objects belong to their binder.
  std::array<GPIOPin, NUM_GPIOS> unbound;
  std::array<GPIOPin*, NUM_GPIOS> entries;
  bool any_bound = false;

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
  }
};

PinTable& table() {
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

void gpioRefreshInterruptPins() {
  PinTable& t = table();
  for (GPIOPin* p : t.entries) {
    if (p->hasInterrupt()) p->refreshInterrupt();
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

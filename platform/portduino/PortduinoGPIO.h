// The framework's 64-entry pin table and its pin objects. A GPIOPin is a named pin
// with a mode, a level and an optional interrupt action; subclasses replace
// readPinHardware/writePin to model a device line. Main thread only; a bound pin
// object must outlive its binding (the table does not own it).
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint8_t pin_size_t;
typedef void (*voidFuncPtr)(void);

enum PinStatus { LOW = 0, HIGH = 1, CHANGE = 2, FALLING = 3, RISING = 4 };
enum PinMode { INPUT = 0x0, OUTPUT = 0x1, INPUT_PULLUP = 0x2, INPUT_PULLDOWN = 0x3 };

#define NUM_GPIOS 64

class GPIOPin {
public:
  // `silent` turns off this pin's debug log of mode changes and writes.
  GPIOPin(pin_size_t num, const char* name, bool silent = false);
  virtual ~GPIOPin() = default;

  pin_size_t getPinNum() const { return _num; }
  const char* getName() const { return _name; }
  bool isSilent() const { return _silent; }

  PinMode getPinMode() const { return _mode; }
  virtual void setPinMode(PinMode mode);

  // The level the pin had at its last refresh or write.
  PinStatus getStatus() const { return _status; }

  // Reads the device line; the default reports the last recorded level.
  virtual PinStatus readPinHardware();
  // Drives the line; the default records the level.
  virtual void writePin(PinStatus level);

  // Refresh: read the device line, record it, and run the interrupt action when the
  // change matches its mode. Returns the new level.
  PinStatus readPin();
  // What the host runs for a pin with an interrupt action (each loop pass):
  // one refresh. A line that can rise more than once between two refreshes
  // replaces it so that every rise runs the action.
  virtual void refreshInterrupt() { readPin(); }

  void attachInterrupt(voidFuncPtr action, PinStatus mode);
  void detachInterrupt();
  bool hasInterrupt() const { return _action != nullptr; }

protected:
  // Records a level without touching the device (for subclasses' writePin).
  void setStatus(PinStatus level) { _status = level; }

private:
  pin_size_t _num;
  const char* _name;  // borrowed; a string literal in practice
  bool _silent;
  PinMode _mode = INPUT;
  PinStatus _status = LOW;
  voidFuncPtr _action = nullptr;
  PinStatus _action_mode = RISING;
};

// Puts `pin` into the table under its number, replacing what was there. A number of
// NUM_GPIOS or more is refused (false) and the table is left as it was.
bool gpioBind(GPIOPin* pin);

// Resets every entry to a fresh unbound pin and forgets earlier bindings.
void gpioInit();

// The pin object under `num`, or null when `num` is outside the table.
GPIOPin* gpioPin(pin_size_t num);
// True when `num` holds a bound object rather than the table's own unbound pin.
bool gpioIsBound(pin_size_t num);
// Number of entries holding bound objects.
int gpioBoundCount();
// True once any pin has been bound since the last gpioInit().
bool gpioAnyBound();

// Refreshes every pin that has an interrupt action (once per main-loop pass).
void gpioRefreshInterruptPins();

void pinMode(pin_size_t pin, PinMode mode);
// Refreshes the pin (running its interrupt action if due) and returns its level.
PinStatus digitalRead(pin_size_t pin);
void digitalWrite(pin_size_t pin, PinStatus level);
void attachInterrupt(pin_size_t pin, voidFuncPtr action, PinStatus mode);
void detachInterrupt(pin_size_t pin);

// Integer forms, for drivers that keep levels and modes in plain integers.
inline void pinMode(pin_size_t pin, int mode) { pinMode(pin, static_cast<PinMode>(mode)); }
inline void digitalWrite(pin_size_t pin, int level) {
  digitalWrite(pin, level != 0 ? HIGH : LOW);
}
inline void attachInterrupt(pin_size_t pin, voidFuncPtr action, int mode) {
  attachInterrupt(pin, action, static_cast<PinStatus>(mode));
}

inline pin_size_t digitalPinToInterrupt(pin_size_t pin) { return pin; }

// Pin actions run on the main thread from the refresh, so there is nothing to mask.
inline void noInterrupts() {}
inline void interrupts() {}

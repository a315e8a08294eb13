// A program on the framework's entry that reports what the entry did, for
// entry_test. It binds one pin with an interrupt action in portduinoSetup() and
// prints, in every loop() pass, how often the pin was refreshed; after three passes
// it exits.
#include "Arduino.h"
#include "PortduinoFS.h"

#include <cstdio>
#include <cstdlib>

namespace {

int s_refreshes = 0;
int s_actions = 0;
int s_passes = 0;

class CountingPin : public GPIOPin {
public:
  CountingPin() : GPIOPin(5, "PROBE", true) {}
  PinStatus readPinHardware() override {
    s_refreshes++;
    return (s_refreshes % 2) != 0 ? HIGH : LOW;
  }
};

CountingPin s_pin;

void onRise() { s_actions++; }

}  // namespace

void portduinoSetup() {
  printf("portduinoSetup bound=%d\n", gpioBoundCount());
  gpioBind(&s_pin);
  attachInterrupt(5, onRise, RISING);
}

void setup() {
  printf("setup root=%s refreshes=%d\n", portduinoVFS->mountpoint(), s_refreshes);
}

void loop() {
  s_passes++;
  printf("loop %d refreshes=%d actions=%d\n", s_passes, s_refreshes, s_actions);
  if (s_passes == 3) {
    fflush(stdout);
    _Exit(0);
  }
}

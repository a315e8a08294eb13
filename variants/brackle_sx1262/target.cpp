#include "target.h"

#include <sys/random.h>

#include "plimsey_portduino.h"

// Chip select 1, interrupt (DIO1) 4, reset 2, busy 3: the pins the simulated
// backend binds by default. Construction touches no hardware.
WholeFrameHal hal(SPI, SPISettings(2000000, MSBFIRST, SPI_MODE0));
CustomSX1262 radio(new Module(&hal, 1, 4, 2, 3));   // the module lives for the process
CustomSX1262Wrapper radio_driver(radio, board);

namespace {

// Key material from the operating system; retried until every byte is filled.
class GetrandomRNG : public mesh::RNG {
public:
  void random(uint8_t* dest, size_t sz) override {
    size_t got = 0;
    while (got < sz) {
      ssize_t n = getrandom(dest + got, sz - got, 0);
      if (n > 0) got += static_cast<size_t>(n);
    }
  }
};

}  // namespace

void portduinoSetup() { native_radio_backend_init(); }

bool radio_init() { return radio.std_init(nullptr); }

mesh::LocalIdentity radio_new_identity() {
  GetrandomRNG rng;
  return mesh::LocalIdentity(&rng);
}

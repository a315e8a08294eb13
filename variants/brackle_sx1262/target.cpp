#include "target.h"

#include <sys/random.h>

#include "TimeSource.h"
#include "plimsey_portduino.h"

// Chip select 1, interrupt (DIO1) 4, reset 2, busy 3: the pins the simulated
// backend binds by default. Construction touches no hardware.
WholeFrameHal hal(SPI, SPISettings(2000000, MSBFIRST, SPI_MODE0));
CustomSX1262 radio(new Module(&hal, 1, 4, 2, 3));   // the module lives for the process
CustomSX1262Wrapper radio_driver(radio, board);

namespace {

// Key material from the operating system (retried until every byte is
// filled), or from the simulation's time source, whose draws a run repeats.
class GetrandomRNG : public mesh::RNG {
public:
  void random(uint8_t* dest, size_t sz) override {
    if (TimeSource* t = portduinoTimeSource()) return t->fillEntropy(dest, sz);
    size_t got = 0;
    while (got < sz) {
      ssize_t n = getrandom(dest + got, sz - got, 0);
      if (n > 0) got += static_cast<size_t>(n);
    }
  }
};

}  // namespace

void portduinoSetup() { native_radio_backend_init(); }

const char* portduinoProgramHelp() {
  return "A Tarnwick companion radio node on the simulated ether.\n\n"
         "Environment:\n"
         "  TARNWICK_SERIAL_LISTEN  companion link on TCP ADDR:PORT (unset: stdin/stdout)\n"
         "  TARNWICK_SERIAL_PTY     companion link on a pseudo-terminal linked at PATH\n"
         "  BRACKLE_ETHER           the ether hub's ADDR:PORT (unset or empty: a radio alone)\n"
         "  BRACKLE_NODE_ID         this node's station number in the ether, 0 to 2147483647 (default 0)\n"
         "  BRACKLE_BIND_ADDR       local address of the ether link (default 127.0.0.1)\n"
         "  PLIMSEY_PIN_NSS, PLIMSEY_PIN_RESET, PLIMSEY_PIN_BUSY, PLIMSEY_PIN_DIO1\n"
         "                          GPIO numbers of the chip's pins, 0 to 63 (default 1, 2, 3, 4)\n"
         "  Numbers are whole decimals; anything else ends the node with status 1.\n"
         "  TARNWICK_SIM_FIRMWARE, BRACKLE_BOARD   shown in the start-up banner\n"
         "  TARNWICK_LOG            info (default: what it always prints) or debug: a line per packet\n"
         "                          received, forwarded, dropped (and why), queued and sent, every line timed\n\n"
         "Example:\n"
         "  TARNWICK_SERIAL_LISTEN=127.0.0.1:5001 BRACKLE_NODE_ID=1 BRACKLE_ETHER=127.0.0.1:7000 \\\n"
         "    tarnwick -d /tmp/node1";
}

bool radio_init() { return radio.std_init(nullptr); }

mesh::LocalIdentity radio_new_identity() {
  GetrandomRNG rng;
  return mesh::LocalIdentity(&rng);
}

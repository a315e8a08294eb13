#include "WholeFrameHal.h"

#include <string.h>

#include "Module.h"

void WholeFrameHal::spiTransfer(uint8_t* out, size_t len, uint8_t* in) {
  if (len == 0) return;
  if (in == nullptr) {
    // No answer wanted: send a copy so the caller's bytes stay as they were.
    // Kit frames are never longer than this; a longer one is not sent.
    uint8_t scratch[Module::MAX_FRAME];
    if (out == nullptr || len > sizeof(scratch)) return;
    memcpy(scratch, out, len);
    spi->transfer(scratch, len);
    return;
  }
  if (out != nullptr && out != in) memcpy(in, out, len);
  else if (out == nullptr) memset(in, 0, len);
  spi->transfer(in, len);   // in place: the answer replaces the command
}

void WholeFrameHal::delayMicroseconds(unsigned long us) {
  // Sub-2 us waits are shorter than one host scheduling step; skip them.
  if (us <= 1) return;
  ArduinoHal::delayMicroseconds(us);
}

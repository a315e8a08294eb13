#include "CustomSX1262Wrapper.h"

void CustomSX1262Wrapper::doResetAGC() {
  bool boosted = getRxBoostedGainMode();
  sx126xResetAGC(&chip(), boosted);
}

void CustomSX1262Wrapper::setParams(float freq, float bw, uint8_t sf, uint8_t cr) {
  // The airtime below is computed by the driver from these settings, so they
  // go first. Statuses are ignored: callers validate, and a rejected value
  // leaves the previous one.
  chip().setFrequency(freq);
  chip().setSpreadingFactor(sf);
  chip().setBandwidth(bw);
  chip().setCodingRate(cr, false);
  updatePreamble(sf);
  PacketMillis limits = calcMaxPacketMillis(sf, bw, cr, preambleLengthForSF(sf));
  chip().setPreambleMillis(limits.preambleMillis);
  chip().setMaxPayloadMillis(limits.payloadMillis);
}

// WholeFrameHal: the kit's Arduino hardware layer, changed so that each kit SPI
// transaction reaches the host's bus as one whole frame (the simulated chip
// answers frames, not bytes), and so that 0-1 us delays cost nothing.
// Main thread only; the bus must outlive the layer.
#pragma once

#include "ArduinoHal.h"

class WholeFrameHal : public ArduinoHal {
public:
  explicit WholeFrameHal(SPIClass& bus,
                         SPISettings settings = SPISettings(2000000, MSBFIRST, SPI_MODE0))
      : ArduinoHal(bus, settings) {}

  void spiTransfer(uint8_t* out, size_t len, uint8_t* in) override;
  void delayMicroseconds(unsigned long us) override;
};

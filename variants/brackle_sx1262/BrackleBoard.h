// The board of the brackle simulation build: its name and the banner lines that
// report the simulation settings found in the environment. Main thread only.
#pragma once

#include "helpers/portduino/PortduinoBoard.h"

#include <string>

class BrackleBoard : public PortduinoBoard {
public:
  const char* getManufacturerName() const override { return "brackle SX1262"; }
  // The base lines, then firmware, node and radio lines.
  void printBanner() override;
};

// The variable's value when it is set and not empty, else `fallback`.
const char* envOr(const char* name, const char* fallback);

// A minimal field extractor for the board description (not a JSON reader): the
// value after the first "key" in quotes and its colon; quoted values run to the
// next quote (no escapes), bare ones to ',', '}' or the end with trailing spaces
// removed. Empty when `text` is null, the key or colon is missing, or a quoted
// value is not closed.
std::string boardField(const char* text, const char* key);

// Time on air of a LoRa frame, by the SX126x datasheet formula, in integer
// microseconds. Shared by the emulated chip (when its own transmission ends)
// and the ether hub (when a frame ends at each receiver), so both agree to the
// microsecond. Pure functions, any thread.
#pragma once

#include <cstdint>

#include "ether_wire.h"

namespace brackle {

// The LoRa bandwidths, in Hz, with the SX126x SetModulationParams codes.
// The fractional ones are truncated: 7812, 10416, 15625, 20833, 31250, 41666.
bool loraBandwidthValid(uint32_t bw_hz);
// SX126x bandwidth code -> Hz; 0 for a reserved code.
uint32_t loraBandwidthFromCode(uint8_t code);

struct AirtimeInput {
  uint8_t sf = 7;              // 5..12
  uint32_t bw_hz = 125000;     // one of the LoRa bandwidths
  uint8_t cr = 1;              // 1..4 for 4/5..4/8 (the index, not the denominator)
  uint16_t preamble_syms = 8;
  bool explicit_header = true;
  bool crc_on = true;
  bool ldro = false;           // as programmed; nothing is inferred
};

// Symbol time in µs: (10000 << SF) / (BW in units of 100 Hz), truncated.
uint32_t loraSymbolUs(uint8_t sf, uint32_t bw_hz);

// Whole frame of `len` payload bytes. Out-of-range SF, CR or bandwidth give 0.
uint32_t loraAirtimeUs(const AirtimeInput& in, uint8_t len);
uint32_t loraAirtimeUs(const RadioParams& p, uint8_t len);

// From the first preamble symbol to the end of the 8-symbol first block
// (preamble, sync word and header): when a receiver knows the header is valid.
uint32_t loraHeaderDoneUs(const AirtimeInput& in);
uint32_t loraHeaderDoneUs(const RadioParams& p);

AirtimeInput airtimeInputOf(const RadioParams& p);

}  // namespace brackle

// Datasheet time on air, counted in quarter symbols so that the 4.25 and
// 6.25 symbol terms stay integers:
//   N = (preamble + 8)·4 + c1 + ceil(bits / div)·(4 + CR)·4,  ToA = Tsym·N / 4
//   bits = max(8·len + 16·crc − 4·SF + c2 + 20·explicit, 0)
//   c1 = 17, c2 = 8 for SF ≥ 7; c1 = 25, c2 = 0 for SF5/6; div = 4·(SF − 2·ldro)
#include "lora_airtime.h"

namespace brackle {
namespace {

const uint32_t kBandwidths[] = {7812, 15625, 31250, 62500, 125000, 250000, 500000, 10416, 20833, 41666};

bool inputValid(const AirtimeInput& in) {
  return in.sf >= 5 && in.sf <= 12 && in.cr >= 1 && in.cr <= 4 && loraBandwidthValid(in.bw_hz);
}

// Quarter symbols before the payload blocks: preamble, sync word, first block.
uint64_t headQuarters(const AirtimeInput& in) {
  return (uint64_t(in.preamble_syms) + 8) * 4 + (in.sf >= 7 ? 17 : 25);
}

}  // namespace

bool loraBandwidthValid(uint32_t bw_hz) {
  for (uint32_t b : kBandwidths)
    if (b == bw_hz) return true;
  return false;
}

uint32_t loraBandwidthFromCode(uint8_t code) {
  switch (code) {
    case 0x00: return 7812;
    case 0x08: return 10416;
    case 0x01: return 15625;
    case 0x09: return 20833;
    case 0x02: return 31250;
    case 0x0A: return 41666;
    case 0x03: return 62500;
    case 0x04: return 125000;
    case 0x05: return 250000;
    case 0x06: return 500000;
    default: return 0;
  }
}

uint32_t loraSymbolUs(uint8_t sf, uint32_t bw_hz) {
  // Rounded to 100 Hz so 62.5 kHz is exactly 625 and 7.8125 kHz is 78.
  uint32_t bw100 = (bw_hz + 50) / 100;
  if (sf > 12 || bw100 == 0) return 0;
  return (10000u << sf) / bw100;
}

uint32_t loraAirtimeUs(const AirtimeInput& in, uint8_t len) {
  if (!inputValid(in)) return 0;
  int bits = 8 * int(len) + (in.crc_on ? 16 : 0) - 4 * int(in.sf) + (in.sf >= 7 ? 8 : 0) +
             (in.explicit_header ? 20 : 0);
  if (bits < 0) bits = 0;
  int div = 4 * (int(in.sf) - (in.ldro ? 2 : 0));
  uint64_t blocks = uint64_t((bits + div - 1) / div);
  uint64_t quarters = headQuarters(in) + blocks * (4 + in.cr) * 4;
  return uint32_t(uint64_t(loraSymbolUs(in.sf, in.bw_hz)) * quarters / 4);
}

uint32_t loraHeaderDoneUs(const AirtimeInput& in) {
  if (!inputValid(in)) return 0;
  return uint32_t(uint64_t(loraSymbolUs(in.sf, in.bw_hz)) * headQuarters(in) / 4);
}

AirtimeInput airtimeInputOf(const RadioParams& p) {
  AirtimeInput in;
  in.sf = p.sf;
  in.bw_hz = p.bw_hz;
  in.cr = p.cr;
  in.preamble_syms = p.preamble_syms;
  in.explicit_header = p.implicit_header == 0;
  in.crc_on = p.crc_on != 0;
  in.ldro = p.ldro != 0;
  return in;
}

uint32_t loraAirtimeUs(const RadioParams& p, uint8_t len) {
  return loraAirtimeUs(airtimeInputOf(p), len);
}

uint32_t loraHeaderDoneUs(const RadioParams& p) { return loraHeaderDoneUs(airtimeInputOf(p)); }

}  // namespace brackle

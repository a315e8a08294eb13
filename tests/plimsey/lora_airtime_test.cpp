// Time on air and receiver levels against the worked values of the SX126x
// datasheet formula.
#include "lora_airtime.h"
#include "lora_levels.h"

#include <gtest/gtest.h>

namespace brackle {
namespace {

// One row of modem settings with the airtime expected for them in microseconds. `cr` is the index
// 1 to 4 for coding rates 4/5 to 4/8, so a coded block takes cr + 4 symbols.
struct AirCase {
  uint8_t sf;
  uint32_t bw_hz;
  uint8_t cr;
  uint16_t preamble;
  bool explicit_header, crc, ldro;
  uint8_t len;
  uint32_t us;
};

TEST(LoraAirtime, WorkedValues) {
  // First row traced: a symbol lasts 2^7 / 125000 s = 1024 us, preamble and sync word take 8 +
  // 4.25 symbols, and the payload takes 8 + ceil(24 / 20) * 5 = 18. That makes 30.25 * 1024 =
  // 30976 us.
  const AirCase cases[] = {
      {7, 125000, 1, 8, true, true, true, 1, 30976},
      {7, 125000, 1, 8, true, true, true, 10, 46336},
      {7, 125000, 1, 8, true, true, true, 50, 128256},
      {7, 125000, 1, 8, true, true, true, 255, 548096},
      {11, 250000, 4, 16, false, false, false, 5, 296960},
      {11, 250000, 4, 16, false, false, false, 200, 2590720},
      {11, 250000, 1, 16, true, true, false, 50, 641024},
      {9, 125000, 3, 8, true, true, false, 20, 226304},
      {8, 62500, 1, 16, true, true, false, 100, 648192},
      {8, 62500, 1, 32, true, true, false, 100, 713728},
      {9, 125000, 1, 8, true, true, false, 13, 164864},
      {12, 125000, 1, 8, true, true, true, 64, 2793472},
      {7, 125000, 1, 8, true, true, false, 20, 56576},
      {5, 125000, 1, 12, true, true, false, 100, 59200},
  };
  for (const AirCase& c : cases) {
    AirtimeInput in;
    in.sf = c.sf;
    in.bw_hz = c.bw_hz;
    in.cr = c.cr;
    in.preamble_syms = c.preamble;
    in.explicit_header = c.explicit_header;
    in.crc_on = c.crc;
    in.ldro = c.ldro;
    EXPECT_EQ(loraAirtimeUs(in, c.len), c.us) << "SF" << int(c.sf) << " " << c.bw_hz << " len " << int(c.len);
  }
}

TEST(LoraAirtime, SymbolAndHeaderTimes) {
  EXPECT_EQ(loraSymbolUs(8, 62500), 4096u);
  EXPECT_EQ(loraSymbolUs(7, 125000), 1024u);
  AirtimeInput in;
  in.sf = 8;
  in.bw_hz = 62500;
  in.preamble_syms = 32;
  // (32 + 8) symbols plus 4.25 of sync word: the first block ends here.
  EXPECT_EQ(loraHeaderDoneUs(in), 4096u * 40 + 4096u * 17 / 4);
  // The RadioParams overload must agree with the SF8 row above. 648192 us is 20.25 + 138 symbols,
  // which needs an explicit header and no low data rate optimisation, so the fields left unset
  // here must mean that.
  RadioParams p;
  p.sf = 8;
  p.bw_hz = 62500;
  p.cr = 1;
  p.preamble_syms = 16;
  p.crc_on = 1;
  EXPECT_EQ(loraAirtimeUs(p, 100), 648192u);
}

TEST(LoraAirtime, OutOfRangeGivesZero) {
  AirtimeInput in;
  in.sf = 13;
  EXPECT_EQ(loraAirtimeUs(in, 10), 0u);
  // Put back in range so that the next zero can come from `cr` alone.
  in.sf = 7;
  in.cr = 5;  // a denominator passed as the index
  EXPECT_EQ(loraAirtimeUs(in, 10), 0u);
  in.cr = 1;
  in.bw_hz = 100000;
  EXPECT_EQ(loraAirtimeUs(in, 10), 0u);
  EXPECT_EQ(loraBandwidthFromCode(0x07), 0u);
  EXPECT_EQ(loraBandwidthFromCode(0x03), 62500u);
}

// The floors fit -174 + 10 * log10(bandwidth) + 6 dBm, so 62500 Hz gives -120.04. Sensitivity adds
// the demodulation limit, -10 dB at SF8: -130.04, inside the 0.05 tolerance.
TEST(LoraLevels, NoiseFloorAndSensitivity) {
  EXPECT_NEAR(loraNoiseFloorDbm(62500), -120.0, 0.05);
  EXPECT_NEAR(loraNoiseFloorDbm(125000), -117.0, 0.05);
  EXPECT_NEAR(loraNoiseFloorDbm(500000), -111.0, 0.05);
  EXPECT_NEAR(loraSensitivityDbm(8, 62500), -130.0, 0.05);
  EXPECT_NEAR(loraSensitivityDbm(12, 125000), -137.0, 0.05);
  EXPECT_DOUBLE_EQ(loraDemodLimitDb(5), -2.5);
}

}  // namespace
}  // namespace brackle

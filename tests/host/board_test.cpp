/*
 * Checks the simulation board through direct calls: the boardField text extractor, the fixed
 * answers BrackleBoard gives, and envOr's fallback. Reboot ends the process it runs in, so that
 * test starts the program named by REBOOT_PROBE as a child and judges it by exit status and
 * output. The environment test changes the environment of the whole test process and removes its
 * variable at the end.
 */
#include "BrackleBoard.h"
#include "subprocess.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// A missing key, a missing colon and an unterminated quote all give the same empty string, so a
// caller cannot tell them apart. Bare values lose trailing blanks ("22  ," gives "22"), while
// quoted ones keep their inner spaces.
TEST(BoardField, ExtractsQuotedAndBareValues) {
  struct Case { const char* text; const char* key; const char* value; };
  const Case cases[] = {
      {nullptr, "chip", ""},
      {"", "chip", ""},
      {"{\"chip\":\"sx1262\"}", "chip", "sx1262"},
      {"{\"max_dbm\": 22  , \"chip\":\"x\"}", "max_dbm", "22"},
      {"{\"max_dbm\":30}", "max_dbm", "30"},
      {"{\"max_dbm\":30   ", "max_dbm", "30"},  // bare value runs to the end
      {"{\"fem_part\": \"SKY 66122 rev B\"}", "fem_part", "SKY 66122 rev B"},
      {"{\"fem_part\": \"unterminated}", "fem_part", ""},
      {"{\"fem_part\" }", "fem_part", ""},       // no colon
      {"{\"chip\":\"a\"}", "fem_part", ""},      // key missing
      {"{\"chip\":}", "chip", ""},
      {"{\"chip\":  ,\"x\":1}", "chip", ""},
      {"{\"note\":\"\\\"chip\\\"\",\"chip\":\"real\"}", "chip", "real"},  // \"chip\" is no match
      {"{\"chip\":\ttab}", "chip", "\ttab"},      // only blanks are skipped
      {"chip:1,\"chip\":2", "chip", "2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(boardField(c.text, c.key), c.value) << (c.text ? c.text : "(null)");
  }
}

TEST(BoardField, KeyInsideAnEarlierValueIsFoundThere) {
  // The extractor is not a JSON reader: the first quoted occurrence wins.
  EXPECT_EQ(boardField("{\"x\":{\"chip\":\"inner\"},\"chip\":\"outer\"}", "chip"), "inner");
  // The closing quote of the empty desc value and the quote after max_dbm together form a quoted
  // "max_dbm", so 7 is found before the real key's 9.
  EXPECT_EQ(boardField("{\"desc\":\"\"max_dbm\":7,\"max_dbm\":9}", "max_dbm"), "7");
}

TEST(Board, FixedAnswersOfTheSimulationBoard) {
  BrackleBoard b;
  mesh::MainBoard& m = b;
  EXPECT_STREQ(m.getManufacturerName(), "brackle SX1262");
  EXPECT_STREQ(PortduinoBoard().getManufacturerName(), "Portduino");
  EXPECT_EQ(m.getBattMilliVolts(), 4200);
  // NaN compares unequal even to itself, so the unknown temperature needs isnan, not EXPECT_EQ.
  EXPECT_TRUE(std::isnan(m.getMCUTemperature()));
  EXPECT_FALSE(m.setAdcMultiplier(2.0f));
  EXPECT_EQ(m.getAdcMultiplier(), 0.0f);
  EXPECT_EQ(m.getIRQGpio(), 0xFFFFFFFFu);
  EXPECT_EQ(m.getGpio(), 0u);
  EXPECT_EQ(m.getStartupReason(), 0);
  // Filled with a known word so that the later comparison shows neither refused call wrote to it.
  char buf[8] = "keep";
  EXPECT_FALSE(m.getBootloaderVersion(buf, sizeof(buf)));
  EXPECT_FALSE(m.startOTAUpdate("id", buf));
  EXPECT_STREQ(buf, "keep");
  EXPECT_FALSE(m.setLoRaFemLnaEnabled(true));
  EXPECT_FALSE(m.canControlLoRaFemLna());
  EXPECT_FALSE(m.isLoRaFemLnaEnabled());
  EXPECT_FALSE(m.setLoRaFemPaGainEnabled(true));
  EXPECT_FALSE(m.canControlLoRaFemPaGain());
  EXPECT_FALSE(m.isLoRaFemPaGainEnabled());
  EXPECT_FALSE(m.isExternalPowered());
  EXPECT_EQ(m.getBootVoltage(), 0);
  EXPECT_EQ(m.getResetReason(), 0u);
  EXPECT_EQ(m.getShutdownReason(), 0);
  for (uint32_t r : {0u, 1u, 7u, 0xFFFFFFFFu}) {
    EXPECT_STREQ(m.getResetReasonString(r), "Not available");
    // The cast keeps the low byte, so 0xFFFFFFFF is asked as 255 here.
    EXPECT_STREQ(m.getShutdownReasonString(static_cast<uint8_t>(r)), "Not available");
  }
}

TEST(Board, EnvOrTreatsEmptyAsUnset) {
  setenv("TARNWICK_TEST_ENV", "", 1);
  EXPECT_STREQ(envOr("TARNWICK_TEST_ENV", "dflt"), "dflt");
  setenv("TARNWICK_TEST_ENV", "v", 1);
  EXPECT_STREQ(envOr("TARNWICK_TEST_ENV", "dflt"), "v");
  unsetenv("TARNWICK_TEST_ENV");
  EXPECT_STREQ(envOr("TARNWICK_TEST_ENV", "dflt"), "dflt");
}

TEST(Board, RebootFlushesBufferedOutputAndExitsWithZero) {
  testproc::Child c({REBOOT_PROBE});
  EXPECT_EQ(c.waitExit(), 0);
  EXPECT_EQ(c.out, "pending stdout text");  // no exit handlers, nothing after
  EXPECT_EQ(c.err, "pending stderr text");
}

}  // namespace

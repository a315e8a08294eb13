/*
 * Drives the global SPI object with a recording chip and checks what reaches the chip and what
 * comes back in the caller's buffer. The installed chip is state shared by the tests, so the
 * fixture clears it after each one.
 */
#include "SPI.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Records each transfer and answers every byte plus one.
class RecordingChip : public SPIChip {
public:
  int transfer(const uint8_t* out, uint8_t* in, size_t len, bool deassert_cs) override {
    calls++;
    same_buffer = static_cast<const void*>(out) == static_cast<const void*>(in);
    last_deassert = deassert_cs;
    // Copied before the answers are written, because `in` may be the same memory as `out`.
    last.assign(out, out + len);
    for (size_t i = 0; i < len; ++i) in[i] = static_cast<uint8_t>(out[i] + 1);
    return 0;
  }
  void beginTransaction(uint32_t clock_hz) override { begun_at = clock_hz; }
  void endTransaction() override { ended++; }

  int calls = 0;
  bool same_buffer = false;
  // Starts as true, so reading false later proves that a transfer passed the flag.
  bool last_deassert = true;
  std::vector<uint8_t> last;
  uint32_t begun_at = 0;
  int ended = 0;
};

class Spi : public ::testing::Test {
protected:
  // The chips are locals of the test bodies and are gone by now, so the global must not keep a
  // pointer to one.
  void TearDown() override { SPI.setChip(nullptr); }
};

TEST_F(Spi, WholeBufferIsOneInPlaceChipTransfer) {
  RecordingChip chip;
  SPI.setChip(&chip);
  uint8_t buf[] = {0x80, 0x01, 0x02};
  SPI.beginTransaction(SPISettings(2000000, MSBFIRST, SPI_MODE0));
  SPI.transfer(buf, sizeof(buf));
  SPI.endTransaction();
  EXPECT_EQ(chip.calls, 1);
  EXPECT_TRUE(chip.same_buffer);
  EXPECT_FALSE(chip.last_deassert);
  EXPECT_EQ(chip.last, (std::vector<uint8_t>{0x80, 0x01, 0x02}));
  EXPECT_EQ(buf[0], 0x81);
  EXPECT_EQ(buf[2], 0x03);
  EXPECT_EQ(chip.begun_at, 2000000u);
  EXPECT_EQ(chip.ended, 1);
  // The single-byte form returns the chip's answer: 0x41 + 1 = 0x42.
  EXPECT_EQ(SPI.transfer(uint8_t{0x41}), 0x42);
}

TEST_F(Spi, BeginKeepsAnInstalledChipAndDefaultIsReplaceable) {
  RecordingChip chip;
  SPI.setChip(&chip);
  SPI.begin();
  EXPECT_EQ(SPI.getChip(), &chip);

  SPI.setChip(nullptr);
  SPI.begin();
  SPIChip* def = SPI.getChip();
  ASSERT_NE(def, nullptr);
  EXPECT_NE(def, &chip);
  uint8_t buf[] = {1, 2};
  SPI.transfer(buf, 2);
  EXPECT_EQ(buf[0], 0);  // the absent device answers zeros
  SPI.begin();
  EXPECT_EQ(SPI.getChip(), def);  // a second begin does not replace it

  SPI.setChip(&chip);  // replacing the default releases it
  EXPECT_EQ(SPI.getChip(), &chip);
}

TEST_F(Spi, NoChipMeansNoTransfer) {
  SPI.setChip(nullptr);
  uint8_t buf[] = {7};
  SPI.transfer(buf, 1);
  EXPECT_EQ(buf[0], 7);
  EXPECT_EQ(SPI.transfer(uint8_t{9}), 0);
}

}  // namespace

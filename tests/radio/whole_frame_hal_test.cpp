// WholeFrameHal: one bus transfer per kit frame, answers in place, delays.
#include <gtest/gtest.h>

#include <vector>

#include "ArduinoTime.h"
#include "SPI.h"
#include "WholeFrameHal.h"

namespace {

class RecordingChip : public SPIChip {
public:
  std::vector<std::vector<uint8_t>> frames;
  int transfer(const uint8_t* out, uint8_t* in, size_t len, bool) override {
    frames.emplace_back(out, out + len);
    for (size_t i = 0; i < len; i++) in[i] = (uint8_t)(out[i] + 1);
    return 0;
  }
};

class WholeFrameHalTest : public ::testing::Test {
protected:
  RecordingChip chip;
  WholeFrameHal hal{SPI};
  void SetUp() override { SPI.setChip(&chip); }
  void TearDown() override { SPI.setChip(nullptr); }
};

TEST_F(WholeFrameHalTest, OneFramePerTransfer) {
  uint8_t out[4] = {0x1D, 0x03, 0x20, 0x00};
  uint8_t in[4] = {0};
  hal.spiTransfer(out, sizeof(out), in);
  ASSERT_EQ(chip.frames.size(), 1u);
  EXPECT_EQ(chip.frames[0], (std::vector<uint8_t>{0x1D, 0x03, 0x20, 0x00}));
  EXPECT_EQ(std::vector<uint8_t>(in, in + 4), (std::vector<uint8_t>{0x1E, 0x04, 0x21, 0x01}));
  EXPECT_EQ(out[0], 0x1D);   // a separate output buffer is left alone

  uint8_t both[2] = {0x80, 0x00};
  hal.spiTransfer(both, sizeof(both), both);   // in place
  EXPECT_EQ(both[0], 0x81);

  hal.spiTransfer(out, sizeof(out), nullptr);  // answer not wanted: still sent, caller's bytes kept
  EXPECT_EQ(chip.frames.back(), (std::vector<uint8_t>{0x1D, 0x03, 0x20, 0x00}));
  EXPECT_EQ(out[0], 0x1D);
  EXPECT_EQ(chip.frames.size(), 3u);
}

// That 0-1 us delays return at once can only be seen as a timing, which the
// tests do not assert; the longer ones must still wait.
TEST_F(WholeFrameHalTest, LongerDelaysWait) {
  for (unsigned long us : {2ul, 2000ul}) {
    unsigned long t0 = micros();
    hal.delayMicroseconds(us);
    EXPECT_GE(micros() - t0, us);
  }
}

}  // namespace

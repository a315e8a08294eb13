// The node's SX1262 configuration (start-up, settings, packet-in-progress
// timers, gain, AGC reset) against the fake SX126x, through frames only.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CustomSX1262.h"
#include "CustomSX1262Wrapper.h"
#include "FakeBoard.h"
#include "FakeSx126x.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each member refers to the ones above it (module to chip, radio to module, driver to radio and
// board), so the declaration order is also the required construction order. Tests set the fake's
// registers, status bits and clock directly, then inspect the frames it recorded.
class CustomSx1262Test : public ::testing::Test {
protected:
  FakeSx126x chip;
  Module mod{&chip, FakeSx126x::PIN_NSS, FakeSx126x::PIN_DIO1, FakeSx126x::PIN_RESET,
             FakeSx126x::PIN_BUSY};
  CustomSX1262 radio{&mod};
  FakeBoard board;
  CustomSX1262Wrapper driver{radio, board};

  // std_init has to succeed before the adapter begins; on failure the assertion returns before
  // begin() is called.
  void start() {
    ASSERT_TRUE(radio.std_init(nullptr));
    driver.begin();
  }
  // Gives the newest frame with this opcode, or an empty one if none was sent, so a test that
  // indexes the result relies on the frame being there.
  Bytes last(uint8_t op) {
    auto f = chip.framesOf(op);
    return f.empty() ? Bytes{} : f.back();
  }
  // The fake's clock counts microseconds. Widening before the multiplication keeps long waits from
  // wrapping at 32 bits.
  void advanceMs(uint32_t ms) { chip.now_us += (uint64_t)ms * 1000; }
  // Index of the first frame at or after `from` that starts with `prefix`.
  size_t find(const Bytes& prefix, size_t from = 0) {
    // A `from` of SIZE_MAX skips the loop and returns SIZE_MAX again, so a miss carries through a
    // chain of searches.
    for (size_t i = from; i < chip.frames.size(); i++) {
      const Bytes& f = chip.frames[i];
      if (f.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), f.begin())) return i;
    }
    return SIZE_MAX;
  }
};

TEST_F(CustomSx1262Test, StdInitAppliesTheNodeDefaults) {
  start();
  EXPECT_EQ(chip.resets, 1);
  EXPECT_EQ(last(0x8B), (Bytes{0x8B, 0x08, 0x03, 0x01, 0x00}));
  EXPECT_EQ(last(0x8C)[5], 0x01);              // payload CRC on
  EXPECT_EQ(chip.regs[0x08E7], 0x38);          // 140 mA
  EXPECT_EQ(last(0x9D), (Bytes{0x9D, 0x01}));  // DIO2 drives the RF switch
  EXPECT_EQ(chip.regs[0x08AC], 0x96);
  EXPECT_EQ(chip.regs[0x029F], 1);             // and it is retained
  EXPECT_EQ(last(0x8C)[2], 32);                // the adapter's preamble for SF8
}

TEST_F(CustomSx1262Test, TcxoRefusedMeansExactlyOneRetryWithoutIt) {
  chip.refuse_tcxo = true;
  ASSERT_TRUE(radio.std_init(nullptr));
  // The second attempt starts with its own reset but sends no 0x97 frame, hence two resets and one
  // such frame.
  EXPECT_EQ(chip.resets, 2);
  EXPECT_EQ(chip.framesOf(0x97).size(), 1u);
}

TEST_F(CustomSx1262Test, MissingChipIsNotRetriedAndReportsTheStatus) {
  chip.absent = true;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(radio.std_init(nullptr));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(out == "ERROR: radio init failed: -2\n" || out == "ERROR: radio init failed: -2\r\n")
      << out;
  // A single reset shows that the retry without the TCXO is not used when the chip does not answer
  // at all.
  EXPECT_EQ(chip.resets, 1);
}

TEST_F(CustomSx1262Test, SetParamsOrderAndLimits) {
  start();
  // Searching from here keeps the start-up frames from matching.
  size_t from = chip.frames.size();
  driver.setParams(869.525f, 250.0f, 11, 7);
  size_t freq = find({0x86}, from);
  // Each setting goes out in its own frame while the others keep their old values: the start-up
  // bytes 8, 3, 1 become 11, 3, 1, then 11, 5, 1, then 11, 5, 3.
  size_t sf = find({0x8B, 11, 0x03, 0x01}, from);
  size_t bw = find({0x8B, 11, 0x05, 0x01}, from);
  size_t cr = find({0x8B, 11, 0x05, 0x03}, from);
  size_t pre = find({0x8C, 0x00, 16}, from);
  ASSERT_NE(freq, SIZE_MAX);
  // Once this one is found, the less-than chain below also proves that the frames between were
  // found, since SIZE_MAX is below nothing.
  ASSERT_NE(pre, SIZE_MAX);
  EXPECT_LT(freq, sf);
  EXPECT_LT(sf, bw);
  EXPECT_LT(bw, cr);
  EXPECT_LT(cr, pre);
  EXPECT_EQ(radio.getPreambleLength(), 16u);
  PacketMillis pm = driver.calcMaxPacketMillis(11, 250.0f, 7, 16);
  EXPECT_EQ(radio.getPreambleMillis(), pm.preambleMillis);
  EXPECT_EQ(radio.getMaxPayloadMillis(), pm.payloadMillis);

  driver.setParams(869.618f, 62.5f, 8, 5);
  // The preamble follows the spreading factor: 16 symbols at 11 above, 32 at 8 here.
  EXPECT_EQ(radio.getPreambleLength(), 32u);
  EXPECT_EQ(radio.getPreambleMillis(), 182u);
  // The value equals 1 - 100 / 256, with 100 as the second argument.
  EXPECT_FLOAT_EQ(driver.packetScore(0.0f, 100), 0.609375f);   // the chip's SF 8
  EXPECT_EQ(driver.getSpreadingFactor(), 8);
}

TEST_F(CustomSx1262Test, PreambleWithoutHeaderGoesStale) {
  start();
  chip.irq = 0x0004;
  EXPECT_TRUE(radio.isReceiving());
  // The limit is inclusive: 66 ms still counts as receiving, while at 67 ms the preamble is
  // dropped and its status bit cleared, so it cannot hold the radio busy.
  advanceMs(66);
  EXPECT_TRUE(radio.isReceiving());
  advanceMs(1);
  EXPECT_FALSE(radio.isReceiving());
  EXPECT_EQ(chip.irq, 0);
}

TEST_F(CustomSx1262Test, HeaderTimerStartsAtTheHeader) {
  start();
  chip.irq = 0x0004;
  EXPECT_TRUE(radio.isReceiving());
  advanceMs(50);
  chip.irq = 0x0014;                 // header valid (with the preamble bit): header rule
  EXPECT_TRUE(radio.isReceiving());
  // Counted from the poll that first saw the header, not from the preamble: activity holds until
  // 50 + 3934 = 3984 ms after the start and ends at 3985.
  advanceMs(3934);
  EXPECT_TRUE(radio.isReceiving());
  advanceMs(1);
  EXPECT_FALSE(radio.isReceiving());
  EXPECT_EQ(chip.irq & 0x3C, 0);
  EXPECT_FALSE(radio.isReceiving());
}

TEST_F(CustomSx1262Test, HeaderEndsOrFails) {
  start();
  chip.irq = 0x0010;
  EXPECT_TRUE(radio.isReceiving());
  chip.irq = 0;                      // packet over, status cleared
  EXPECT_FALSE(radio.isReceiving());
  // 0x0030 is 0x0010 and 0x0020 together; the error bit wins and both are cleared.
  chip.irq = 0x0030;                 // header error beside a valid header
  EXPECT_FALSE(radio.isReceiving());
  EXPECT_EQ(chip.irq, 0);
  chip.irq = 0x0002;                 // other bits alone are no activity
  EXPECT_FALSE(radio.isReceiving());
  EXPECT_EQ(chip.irq, 0x0002);
}

TEST_F(CustomSx1262Test, BoostedGainReadsBack) {
  start();
  // Only 0x96 reads back as boosted; the neighbouring 0x95 does not.
  for (auto c : {std::make_pair(0x94, false), std::make_pair(0x95, false), std::make_pair(0x96, true)}) {
    chip.regs[0x08AC] = (uint8_t)c.first;
    EXPECT_EQ(driver.getRxBoostedGainMode(), c.second) << c.first;
  }
  EXPECT_TRUE(driver.setRxBoostedGainMode(false));
  EXPECT_EQ(chip.regs[0x08AC], 0x94);
}

TEST_F(CustomSx1262Test, AgcResetSequence) {
  start();
  uint8_t buf[255];
  driver.recvRaw(buf, sizeof(buf));
  // The reset must begin in receive mode, or the later check that it left that mode would prove
  // nothing.
  ASSERT_TRUE(driver.isInRecvMode());
  size_t from = chip.frames.size();
  driver.resetAGC();
  // Each search starts at the previous hit, so finding the last frame proves that the whole
  // sequence was sent in this order.
  size_t sleep = find({0x84, 0x04}, from);
  size_t wake = find({0x00}, sleep);
  size_t stby = find({0x80, 0x00}, wake);
  size_t cal = find({0x89, 0x7F}, stby);
  size_t img = find({0x98, 0xD7, 0xDB}, cal);
  size_t rf = find({0x9D, 0x01}, img);
  size_t gain = find({0x0D, 0x08, 0xAC, 0x96}, rf);
  ASSERT_NE(gain, SIZE_MAX);
  // The search matched only a leading zero byte, so the size confirms that the wake-up frame is
  // that byte alone.
  EXPECT_EQ(chip.frames[wake].size(), 1u);
  EXPECT_EQ(chip.mode, FakeSx126x::STBY_RC);
  EXPECT_FALSE(driver.isInRecvMode());
  // resetAGC() leaves the radio in standby; the next recvRaw() call is what starts reception
  // again.
  driver.recvRaw(buf, sizeof(buf));
  EXPECT_EQ(chip.mode, FakeSx126x::RX);
}

TEST_F(CustomSx1262Test, ReceiveAndTransmitThroughTheAdapter) {
  start();
  uint8_t buf[255];
  // With no packet waiting the call returns 0, yet it still puts the chip into receive mode.
  EXPECT_EQ(driver.recvRaw(buf, sizeof(buf)), 0);
  EXPECT_EQ(last(0x08), (Bytes{0x08, 0x02, 0x76, 0x00, 0x02, 0, 0, 0, 0}));
  EXPECT_EQ(chip.mode, FakeSx126x::RX);

  // The raw values scale to the results below: 0x60 is 96, and -96 / 2 = -48 dBm; -12 / 4 = -3 dB.
  chip.deliverPacket({9, 8, 7}, 0x60, (int8_t)-12);
  chip.refreshPins();                           // the host's pin refresh runs the action
  EXPECT_EQ(driver.recvRaw(buf, sizeof(buf)), 3);
  EXPECT_EQ(buf[0], 9);
  EXPECT_FLOAT_EQ(driver.getLastRSSI(), -48.0f);
  EXPECT_FLOAT_EQ(driver.getLastSNR(), -3.0f);
  EXPECT_EQ(driver.getPacketsRecv(), 1u);

  const uint8_t frame[4] = {1, 2, 3, 4};
  ASSERT_TRUE(driver.startSendRaw(frame, 4));
  EXPECT_FALSE(driver.isSendComplete());
  // The fake finishes the send here, but the driver learns of it through the pin refresh that
  // follows.
  chip.completeTx();
  chip.refreshPins();
  EXPECT_TRUE(driver.isSendComplete());
  driver.onSendFinished();
  EXPECT_EQ(chip.mode, FakeSx126x::STBY_RC);
  EXPECT_EQ(driver.getPacketsSent(), 1u);
}

TEST_F(CustomSx1262Test, NoiseFloorFromTheChip) {
  start();
  uint8_t buf[255];
  driver.recvRaw(buf, sizeof(buf));
  chip.rssi_inst_raw = 0xE9;   // -116.5 dBm, truncated to -116
  for (int i = 0; i < 65; i++) driver.loop();
  EXPECT_EQ(driver.getNoiseFloor(), -116);
  EXPECT_EQ(driver.pollMillis(), -1);
}

}  // namespace

// The whole radio stack against the emulated chip library: adapter, SX1262
// configuration, kit, whole-frame layer and backend, a radio alone in its
// ether. Frames are recorded on their way to the bus.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <vector>

#include "ArduinoTime.h"
#include "CustomSX1262.h"
#include "CustomSX1262Wrapper.h"
#include "FakeBoard.h"
#include "PortduinoGPIO.h"
#include "WholeFrameHal.h"
#include "idle.h"
#include "plimsey_portduino.h"

namespace {

class RecordingHal : public WholeFrameHal {
public:
  RecordingHal() : WholeFrameHal(SPI) {}
  std::vector<std::vector<uint8_t>> frames;
  void spiTransfer(uint8_t* out, size_t len, uint8_t* in) override {
    frames.emplace_back(out, out + len);
    WholeFrameHal::spiTransfer(out, len, in);
  }
  size_t count(uint8_t op) const {
    size_t n = 0;
    for (const auto& f : frames)
      if (f.size() > 1 && f[0] == op) n++;
    return n;
  }
};

class PlimseyStackTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    for (const char* v : {"BRACKLE_NODE_ID", "BRACKLE_BIND_ADDR", "BRACKLE_ETHER", "PLIMSEY_PIN_NSS",
                          "PLIMSEY_PIN_RESET", "PLIMSEY_PIN_BUSY", "PLIMSEY_PIN_DIO1"})
      unsetenv(v);
    gpioInit();
    native_radio_backend_init();
  }
  void SetUp() override { unsetenv("PLIMSEY_REFUSE_TCXO"); }

  RecordingHal hal;
  Module mod{&hal, 1, 4, 2, 3};
  CustomSX1262 radio{&mod};
  FakeBoard board;
  CustomSX1262Wrapper driver{radio, board};
  uint8_t buf[255];

  // One main-loop pass as the host runs it: pin refresh, then the radio.
  template <typename Done>
  bool runUntil(Done done, unsigned long deadline_ms) {
    unsigned long start = millis();
    while (millis() - start < deadline_ms) {
      gpioRefreshInterruptPins();
      if (done()) return true;
      rnode_idle(20);
    }
    return false;
  }
};

TEST_F(PlimseyStackTest, StartsReceivesAndSamplesTheNoiseFloor) {
  ASSERT_TRUE(radio.std_init(nullptr));
  EXPECT_EQ(hal.count(0x97), 1u);   // the emulated module has its TCXO
  driver.begin();
  driver.setParams(869.618f, 62.5f, 8, 5);
  EXPECT_EQ(driver.recvRaw(buf, sizeof(buf)), 0);
  ASSERT_TRUE(driver.isInRecvMode());
  EXPECT_FALSE(driver.isReceiving());
  for (int i = 0; i < 65; i++) driver.loop();
  EXPECT_LE(driver.getNoiseFloor(), -100);
  EXPECT_GE(driver.getNoiseFloor(), -120);
  EXPECT_EQ(driver.pollMillis(), -1);
  EXPECT_TRUE(driver.getRxBoostedGainMode());
}

TEST_F(PlimseyStackTest, RefusedTcxoIsRetriedOnceWithout) {
  setenv("PLIMSEY_REFUSE_TCXO", "1", 1);
  ASSERT_TRUE(radio.std_init(nullptr));
  EXPECT_EQ(hal.count(0x97), 1u);   // first attempt only
}

TEST_F(PlimseyStackTest, TransmissionCompletesAfterItsAirtime) {
  ASSERT_TRUE(radio.std_init(nullptr));
  driver.begin();
  driver.setParams(869.618f, 500.0f, 7, 5);
  driver.recvRaw(buf, sizeof(buf));
  const uint8_t frame[20] = {1, 2, 3};
  uint32_t airtime = driver.getEstAirtimeFor(sizeof(frame));
  EXPECT_EQ(radio.getTimeOnAir(sizeof(frame)), 20288u);   // (32 + 8) * 4 + 17 + 7 * 5 * 4 quarter symbols of 256 us
  unsigned long t0 = millis();
  ASSERT_TRUE(driver.startSendRaw(frame, sizeof(frame)));
  ASSERT_TRUE(runUntil([&] { return driver.isSendComplete(); }, 5000));
  EXPECT_GE(millis() - t0, airtime);
  driver.onSendFinished();
  EXPECT_EQ(driver.getPacketsSent(), 1u);
  EXPECT_EQ(board.before_tx, 1);
  EXPECT_EQ(board.after_tx, 1);
  driver.recvRaw(buf, sizeof(buf));
  EXPECT_TRUE(driver.isInRecvMode());
}

// A stalled loop gives a send up after its airtime (the dispatcher's own
// timer) before any refresh saw TxDone; the chip's TxDone rose meanwhile.
// That edge belongs to the send given up on: the next send (seconds long at
// SF12) is not complete at once, and the receiver, listening again, does not
// take it for a frame (it would read the buffer's last one again).
TEST_F(PlimseyStackTest, TxDoneOfASendGivenUpOnIsNotTakenLater) {
  ASSERT_TRUE(radio.std_init(nullptr));
  driver.begin();
  driver.setParams(869.618f, 500.0f, 7, 5);
  driver.recvRaw(buf, sizeof(buf));
  const uint8_t frame[20] = {1, 2, 3};
  for (bool listen_after : {false, true}) {
    ASSERT_TRUE(driver.startSendRaw(frame, sizeof(frame)));
    delay(radio.getTimeOnAir(sizeof(frame)) / 1000 + 20);
    driver.onSendFinished();
    if (listen_after) {
      EXPECT_EQ(driver.recvRaw(buf, sizeof(buf)), 0);
      gpioRefreshInterruptPins();   // two loop passes
      gpioRefreshInterruptPins();
      size_t frames = hal.frames.size();
      EXPECT_EQ(driver.recvRaw(buf, sizeof(buf)), 0);
      EXPECT_EQ(hal.frames.size(), frames) << "the receiver took an interrupt";
      EXPECT_TRUE(driver.isInRecvMode());
    } else {
      driver.setParams(869.618f, 62.5f, 12, 8);
      ASSERT_TRUE(driver.startSendRaw(frame, sizeof(frame)));
      gpioRefreshInterruptPins();
      gpioRefreshInterruptPins();
      EXPECT_FALSE(driver.isSendComplete());
      driver.onSendFinished();
      driver.setParams(869.618f, 500.0f, 7, 5);
    }
  }
}

TEST_F(PlimseyStackTest, RandomSeedsVary) {
  ASSERT_TRUE(radio.std_init(nullptr));
  uint32_t a = driver.getRngSeed(), b = driver.getRngSeed(), c = driver.getRngSeed();
  EXPECT_FALSE(a == b && b == c);
  EXPECT_LT(a, 0x7FFFFFFFu);
}

TEST_F(PlimseyStackTest, AgcResetLeavesAWorkingReceiver) {
  ASSERT_TRUE(radio.std_init(nullptr));
  driver.begin();
  driver.recvRaw(buf, sizeof(buf));
  driver.resetAGC();
  EXPECT_FALSE(driver.isInRecvMode());
  EXPECT_TRUE(driver.getRxBoostedGainMode());
  driver.recvRaw(buf, sizeof(buf));
  EXPECT_TRUE(driver.isInRecvMode());
  EXPECT_FALSE(driver.isReceiving());
}

}  // namespace

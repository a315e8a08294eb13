// RadioLibWrapper's state machine, counters, noise floor, channel tests and
// airtime figures, over a scripted chip driver.
#include <gtest/gtest.h>

#include <deque>

#include "FakeBoard.h"
#include "RadioLibWrappers.h"

namespace {

// A chip driver whose answers the test chooses; counts the calls it gets.
class ScriptedPhy : public PhysicalLayer {
public:
  int16_t start_receive_result = 0, start_transmit_result = 0, read_result = 0;
  int16_t scan_result = RADIOLIB_CHANNEL_FREE;
  size_t packet_length = 0;
  uint8_t fill = 0xAB;
  RadioLibTime_t toa_255 = 1000000;
  // calls sums the operations that start, stop, scan, transmit or read; the signal, airtime and
  // setter methods leave it alone, so an unchanged total says nothing about those.
  int start_receive_calls = 0, read_calls = 0, standby_calls = 0, finish_calls = 0,
      sleep_calls = 0, scan_calls = 0, calls = 0;
  size_t last_read_len = 0, last_preamble = 0;
  int32_t last_random_bound = 0;
  void (*action)(void) = nullptr;

  // Plays the chip's interrupt by running the callback that begin() installs; action is null until
  // then, so begin() must come first.
  void fire() { action(); }

  int16_t startReceive() override { calls++; start_receive_calls++; return start_receive_result; }
  int16_t startTransmit(const uint8_t*, size_t, uint8_t) override { calls++; return start_transmit_result; }
  int16_t finishTransmit() override { calls++; finish_calls++; return 0; }
  int16_t readData(uint8_t* data, size_t len) override {
    calls++;
    read_calls++;
    last_read_len = len;
    for (size_t i = 0; i < len; i++) data[i] = fill;
    return read_result;
  }
  size_t getPacketLength(bool) override { calls++; return packet_length; }
  // The extra 999 us tells truncating from rounding: 20 bytes give 20999 us, which must come out
  // as 20 ms.
  RadioLibTime_t getTimeOnAir(size_t len) override { return len == 255 ? toa_255 : (RadioLibTime_t)len * 1000 + 999; }
  int16_t standby() override { calls++; standby_calls++; return 0; }
  int16_t sleep() override { calls++; sleep_calls++; return 0; }
  int16_t scanChannel() override { calls++; scan_calls++; return scan_result; }
  float getRSSI() override { return -42.5f; }
  float getSNR() override { return 6.25f; }
  int16_t setOutputPower(int8_t) override { return 0; }
  int16_t setPreambleLength(size_t len) override { last_preamble = len; return 0; }
  void setPacketReceivedAction(void (*func)(void)) override { action = func; }
  void clearPacketReceivedAction() override { action = nullptr; }
  using PhysicalLayer::random;

protected:
  uint8_t randomByte() override { return 0x5A; }
};

class TestWrapper : public RadioLibWrapper {
public:
  TestWrapper(ScriptedPhy& phy, FakeBoard& board) : RadioLibWrapper(phy, board) {}
  bool receiving_packet = false;
  std::deque<float> rssi;   // instantaneous readings, the last one repeats
  int agc_resets = 0;

  bool isReceivingPacket() override { return receiving_packet; }
  void setParams(float, float, uint8_t, uint8_t) override {}
  // front() on an empty deque is undefined, so rssi needs a reading before loop() can sample; the
  // last one is kept for that reason.
  float getCurrentRSSI() override {
    float v = rssi.front();
    if (rssi.size() > 1) rssi.pop_front();
    return v;
  }
  void doResetAGC() override { agc_resets++; }
  int16_t floorSamples() const { return (int16_t)_num_floor_samples; }
};

class AdapterTest : public ::testing::Test {
protected:
  // phy and board stand before radio because members are built in this order and radio is
  // constructed with references to both.
  ScriptedPhy phy;
  FakeBoard board;
  TestWrapper radio{phy, board};
  uint8_t buf[255];

  void SetUp() override {
    radio.rssi = {-110};
    radio.begin();
  }
  // recvRaw() starts reception as a side effect and returns 0 since no packet is flagged. A failed
  // ASSERT here leaves only this helper, not the calling test.
  void listen() { ASSERT_EQ(radio.recvRaw(buf, sizeof(buf)), 0); }
  // One loop() takes at most one sample, so 64 fill a batch and a 65th folds it into the floor.
  void samples(int n) {
    for (int i = 0; i < n; i++) radio.loop();
  }
};

TEST_F(AdapterTest, BeginSetsThePreambleForTheFactorAndArmsTheFlag) {
  EXPECT_EQ(phy.last_preamble, 32u);   // base factor 8
  ASSERT_NE(phy.action, nullptr);
  EXPECT_FALSE(radio.isInRecvMode());

  board.startup_reason = 1;            // a packet already waits in the chip
  phy.packet_length = 7;
  radio.begin();
  EXPECT_EQ(radio.recvRaw(buf, sizeof(buf)), 7);
}

TEST_F(AdapterTest, RecvRawWithNothingPendingMakesNoChipCall) {
  listen();
  EXPECT_EQ(phy.start_receive_calls, 1);
  int before = phy.calls;
  EXPECT_EQ(radio.recvRaw(buf, sizeof(buf)), 0);
  EXPECT_EQ(phy.calls, before);
}

TEST_F(AdapterTest, ReceivedPacketsAreReadCountedAndTruncated) {
  listen();
  phy.fire();
  // 300 exceeds the 255-byte buffer, and readData() fills whatever length it is given, so the
  // length must be cut before the read.
  phy.packet_length = 300;
  EXPECT_EQ(radio.recvRaw(buf, 255), 255);
  EXPECT_EQ(phy.last_read_len, 255u);
  EXPECT_EQ(radio.getPacketsRecv(), 1u);
  EXPECT_EQ(phy.start_receive_calls, 2);   // reception restarted in the same call
  EXPECT_TRUE(radio.isInRecvMode());

  phy.fire();
  phy.packet_length = 10;
  phy.read_result = RADIOLIB_ERR_CRC_MISMATCH;
  EXPECT_EQ(radio.recvRaw(buf, 255), 0);
  EXPECT_EQ(radio.getPacketsRecvErrors(), 1u);

  phy.fire();
  phy.packet_length = 0;                    // flag without a packet: nothing counted
  int reads = phy.read_calls;
  EXPECT_EQ(radio.recvRaw(buf, 255), 0);
  EXPECT_EQ(phy.read_calls, reads);
  EXPECT_EQ(radio.getPacketsRecv(), 1u);
  EXPECT_EQ(radio.getPacketsRecvErrors(), 1u);
  EXPECT_EQ(radio.recvRaw(buf, 255), 0);    // the flag was cleared
}

// A failed start must leave the wrapper outside receive mode, which is what makes the next
// recvRaw() try again.
TEST_F(AdapterTest, FailedStartReceiveIsRetriedOnEveryCall) {
  phy.start_receive_result = RADIOLIB_ERR_SPI_CMD_FAILED;
  radio.recvRaw(buf, 255);
  radio.recvRaw(buf, 255);
  EXPECT_EQ(phy.start_receive_calls, 2);
  EXPECT_FALSE(radio.isInRecvMode());
  phy.start_receive_result = 0;
  radio.recvRaw(buf, 255);
  EXPECT_TRUE(radio.isInRecvMode());
}

// The numbers at the right are the state: 0x10 is the interrupt flag on top of the base value.
// isInRecvMode() must disregard that flag, yet not take 3 for receiving although it shares bit 0
// with 1.
TEST_F(AdapterTest, RecvModeAcrossStates) {
  // 0: idle after begin.
  EXPECT_FALSE(radio.isInRecvMode());
  listen();                                  // 1
  EXPECT_TRUE(radio.isInRecvMode());
  phy.fire();                                // 0x11
  EXPECT_TRUE(radio.isInRecvMode());
  ASSERT_TRUE(radio.startSendRaw(buf, 10));  // 3 (0x13 once the flag was kept)
  EXPECT_FALSE(radio.isInRecvMode());
  phy.fire();                                // 0x13
  EXPECT_FALSE(radio.isInRecvMode());
  board.startup_reason = 1;
  radio.begin();                             // 0x10
  EXPECT_FALSE(radio.isInRecvMode());
}

// Follows the order of a caller: startSendRaw(), the interrupt, isSendComplete(),
// onSendFinished(), then recvRaw() to listen again.
TEST_F(AdapterTest, TransmitLifecycle) {
  listen();
  ASSERT_TRUE(radio.startSendRaw(buf, 20));
  EXPECT_EQ(board.before_tx, 1);
  EXPECT_FALSE(radio.isSendComplete());
  phy.fire();
  EXPECT_TRUE(radio.isSendComplete());
  EXPECT_EQ(radio.getPacketsSent(), 1u);
  radio.onSendFinished();
  EXPECT_EQ(phy.finish_calls, 1);
  EXPECT_EQ(board.after_tx, 1);
  radio.recvRaw(buf, 255);
  EXPECT_TRUE(radio.isInRecvMode());

  // The board is told of a transmission even when the chip refuses it, so the failure path must
  // call the after hook too, keeping both counts at 2, and put the chip in standby.
  phy.start_transmit_result = RADIOLIB_ERR_PACKET_TOO_LONG;
  int standby = phy.standby_calls;
  EXPECT_FALSE(radio.startSendRaw(buf, 20));
  EXPECT_EQ(phy.standby_calls, standby + 1);
  EXPECT_EQ(board.before_tx, 2);
  EXPECT_EQ(board.after_tx, 2);
  EXPECT_FALSE(radio.isInRecvMode());
}

// poll_after is what pollMillis() gives once the batch is done: -1 asks for no wake-up, where 0
// asks for one at once.
struct FloorCase {
  std::vector<float> readings;   // the last one repeats
  int expected_floor;
  int poll_after;
};

TEST_F(AdapterTest, NoiseFloorBatches) {
  // 63 x -100 plus -101 is -6401, and -6401 / 64 is about -100.02; rounding down would give -101.
  std::vector<float> sum6401(63, -100.0f);
  sum6401.push_back(-101.0f);
  const FloorCase cases[] = {
      {sum6401, -100, -1},   // -6401 / 64 truncates toward zero
      {{-130.0f}, -120, -1}, // raised to the minimum
      {{0.0f}, 0, -1},       // sum 0: floor and batch untouched
  };
  for (const FloorCase& c : cases) {
    // begin() must clear floor and batch: the last case expects a floor of 0 right after one that
    // ended at -120, and each needs 64 fresh samples.
    radio.begin();
    listen();
    radio.rssi.assign(c.readings.begin(), c.readings.end());
    EXPECT_EQ(radio.pollMillis(), 0);
    samples(64);
    EXPECT_EQ(radio.floorSamples(), 64);
    radio.loop();   // fold the batch in
    EXPECT_EQ(radio.getNoiseFloor(), c.expected_floor);
    EXPECT_EQ(radio.pollMillis(), c.poll_after);
  }
}

TEST_F(AdapterTest, SamplesFarAboveTheFloorAreRefused) {
  listen();
  radio.rssi = {-100};
  samples(65);
  ASSERT_EQ(radio.getNoiseFloor(), -100);
  // With the batch finished, the trigger opens a new one at 0 samples, but the floor of -100 stays
  // as the reference for judging readings.
  radio.triggerNoiseFloorCalibrate(0);
  EXPECT_EQ(radio.floorSamples(), 0);
  radio.rssi = {-86};   // 14 dB above
  radio.loop();
  radio.loop();
  EXPECT_EQ(radio.floorSamples(), 0);
  EXPECT_EQ(radio.pollMillis(), 20);
  radio.rssi = {-87};   // 13 dB above: still noise
  radio.loop();
  EXPECT_EQ(radio.floorSamples(), 1);
  EXPECT_EQ(radio.pollMillis(), 0);

  radio.receiving_packet = true;   // a packet arriving is never sampled
  radio.loop();
  EXPECT_EQ(radio.floorSamples(), 1);
  EXPECT_EQ(radio.pollMillis(), 20);
}

// A restart would leave 54 samples at the end; 10 + 54 = 64 shows the batch was kept. The poll of
// 0 asks for the loop() that folds it in.
TEST_F(AdapterTest, CalibrateTriggerDuringABatchOnlyStoresTheThreshold) {
  listen();
  samples(10);
  radio.triggerNoiseFloorCalibrate(7);
  EXPECT_EQ(radio.floorSamples(), 10);
  samples(54);
  EXPECT_EQ(radio.floorSamples(), 64);
  EXPECT_EQ(radio.pollMillis(), 0);
}

TEST_F(AdapterTest, NoSamplingOutsideReceive) {
  samples(5);
  EXPECT_EQ(radio.floorSamples(), 0);
  EXPECT_EQ(radio.pollMillis(), -1);
  listen();
  phy.fire();   // pending packet: not sampled either
  samples(5);
  EXPECT_EQ(radio.floorSamples(), 0);
}

TEST_F(AdapterTest, PacketScores) {
  // The first score is (0 + 10) / 10 x (1 - 100 / 256) = 0.609375, with -10 dB the limit at factor
  // 8. The second passes 1 and is clamped. The zeros cover an SNR below the limit or exactly on
  // it, and the factors 6 and 13.
  struct { float snr; int sf, len; float score; } cases[] = {
      {0.0f, 8, 100, 0.609375f}, {5.0f, 8, 40, 1.0f}, {-21.0f, 12, 10, 0.0f},
      {10.0f, 6, 10, 0.0f},      {-7.5f, 7, 0, 0.0f}, {10.0f, 13, 10, 0.0f},
  };
  for (auto& c : cases) EXPECT_FLOAT_EQ(RadioLibWrapper::packetScoreInt(c.snr, c.sf, c.len), c.score);
  EXPECT_FLOAT_EQ(radio.packetScore(0.0f, 0), 1.0f);   // base factor 10: (0 + 15) / 10 clamped
}

TEST_F(AdapterTest, ChannelActivity) {
  listen();
  radio.receiving_packet = false;
  EXPECT_FALSE(radio.isReceiving());   // no threshold, no CAD: the packet test alone
  radio.receiving_packet = true;
  EXPECT_TRUE(radio.isReceiving());
  radio.receiving_packet = false;

  radio.rssi = {-100};
  samples(65);
  radio.triggerNoiseFloorCalibrate(10);
  radio.rssi = {-89.5f};
  EXPECT_TRUE(radio.isReceiving());    // above floor + threshold
  radio.rssi = {-90.0f};
  EXPECT_FALSE(radio.isReceiving());   // strictly greater only

  radio.setCADEnabled(true);
  // The reading stays at -90.0, so the scan alone decides. A failed scan counts as busy, and
  // reception must be started again after each scan, whatever its result.
  for (int16_t scan : {RADIOLIB_CHANNEL_FREE, RADIOLIB_LORA_DETECTED, RADIOLIB_ERR_SPI_CMD_TIMEOUT}) {
    phy.scan_result = scan;
    int starts = phy.start_receive_calls;
    EXPECT_EQ(radio.isReceiving(), scan != RADIOLIB_CHANNEL_FREE);
    EXPECT_EQ(phy.start_receive_calls, starts + 1);   // listening again after the scan
    EXPECT_TRUE(radio.isInRecvMode());
  }
}

TEST_F(AdapterTest, AgcResetWaitsForPendingPackets) {
  listen();
  phy.fire();
  // A reset now could lose the packet still in the chip, so it is skipped while the flag is up,
  // and likewise while a packet is arriving.
  radio.resetAGC();
  EXPECT_EQ(radio.agc_resets, 0);
  phy.packet_length = 5;
  EXPECT_EQ(radio.recvRaw(buf, 255), 5);   // the pending packet is still read

  radio.receiving_packet = true;
  radio.resetAGC();
  EXPECT_EQ(radio.agc_resets, 0);
  radio.receiving_packet = false;

  radio.rssi = {-100};
  samples(65);
  radio.resetAGC();
  EXPECT_EQ(radio.agc_resets, 1);
  EXPECT_EQ(radio.getNoiseFloor(), 0);
  EXPECT_EQ(radio.floorSamples(), 0);
  EXPECT_FALSE(radio.isInRecvMode());
  radio.recvRaw(buf, 255);
  EXPECT_TRUE(radio.isInRecvMode());
}

TEST_F(AdapterTest, MaxPacketMillis) {
  phy.toa_255 = 2000000;
  // At factor 8 and 62.5 kHz a symbol lasts 256 / 62.5 = 4.096 ms; 32 + 12.25 symbols make 181248
  // us, rounded up to 182 ms. The remaining 1818752 us is stretched by 8/5 for coding rate 4/8,
  // giving 2911 ms.
  PacketMillis pm = radio.calcMaxPacketMillis(8, 62.5f, 5, 32);
  EXPECT_EQ(pm.preambleMillis, 182u);                         // 181248 us
  EXPECT_EQ(pm.payloadMillis, ((2000000u - 181248u) * 8 / 5 + 999) / 1000);
  pm = radio.calcMaxPacketMillis(8, 62.5f, 8, 32);            // already 4/8: not scaled
  EXPECT_EQ(pm.payloadMillis, (2000000u - 181248u + 999) / 1000);
  // 1000 us is shorter than the preamble alone, so 4000000 us takes its place: 3818752 us remain,
  // or 3819 ms.
  phy.toa_255 = 1000;                                         // unusable chip figure
  pm = radio.calcMaxPacketMillis(8, 62.5f, 8, 32);
  EXPECT_EQ(pm.payloadMillis, (4000000u - 181248u + 999) / 1000);
}

TEST_F(AdapterTest, SmallFigures) {
  for (uint8_t sf = 5; sf <= 12; sf++)
    EXPECT_EQ(RadioLibWrapper::preambleLengthForSF(sf), sf <= 8 ? 32 : 16) << (int)sf;
  EXPECT_EQ(radio.getEstAirtimeFor(20), 20u);                 // 20999 us truncated
  EXPECT_FLOAT_EQ(radio.getLastRSSI(), -42.5f);
  EXPECT_FLOAT_EQ(radio.getLastSNR(), 6.25f);
  EXPECT_EQ(radio.getRngSeed(), (uint32_t)(0x5A5A5A5Au % 0x7FFFFFFFu));
  radio.updatePreamble(9);
  EXPECT_EQ(phy.last_preamble, 16u);
}

}  // namespace

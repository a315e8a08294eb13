// The driver kit against a fake SX126x that sees only pins and SPI frames.
#include <gtest/gtest.h>

#include <vector>

#include "FakeSx126x.h"
#include "RadioLib.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Members are built in declaration order and each takes a pointer to the one before it, so chip
// must stay ahead of mod, and mod ahead of radio. GoogleTest makes a new fixture for each test, so
// no chip state carries over.
class Sx126xTest : public ::testing::Test {
protected:
  FakeSx126x chip;
  Module mod{&chip, FakeSx126x::PIN_NSS, FakeSx126x::PIN_DIO1, FakeSx126x::PIN_RESET,
             FakeSx126x::PIN_BUSY};
  SX1262 radio{&mod};

  // Arguments in order: MHz, kHz, spreading factor, coding rate denominator, sync word, dBm,
  // preamble symbols, TCXO volts, and false for the DC-DC regulator instead of the LDO.
  int16_t beginNodeDefaults(float tcxo = 1.8f) {
    return radio.begin(869.618f, 62.5f, 8, 5, 0x12, 22, 16, tcxo, false);
  }
  // Gives the newest frame with this opcode. When none was sent the result is empty, so a
  // whole-frame comparison fails with a readable difference.
  Bytes last(uint8_t op) {
    auto f = chip.framesOf(op);
    return f.empty() ? Bytes{} : f.back();
  }
  static bool contains(const std::vector<uint8_t>& ops, uint8_t op) {
    for (uint8_t o : ops)
      if (o == op) return true;
    return false;
  }
};

TEST_F(Sx126xTest, BeginProgramsTheRequestedSettings) {
  ASSERT_EQ(beginNodeDefaults(), RADIOLIB_ERR_NONE);
  EXPECT_EQ(chip.resets, 1);
  // The delay counts steps of 15.625 us: 0x000140 is 320 steps, which makes 5000 us.
  EXPECT_EQ(last(0x97), (Bytes{0x97, 0x02, 0x00, 0x01, 0x40}));   // 1.8 V, 5 ms
  EXPECT_EQ(last(0x8A), (Bytes{0x8A, 0x01}));                     // LoRa
  EXPECT_EQ(last(0x96), (Bytes{0x96, 0x01}));                     // DC-DC
  EXPECT_EQ(last(0x8B), (Bytes{0x8B, 0x08, 0x03, 0x01, 0x00}));   // SF8, 62.5 kHz, 4/5, no LDRO
  // Preamble 0x0010 is 16 symbols, then explicit header, the largest payload length 0xFF, CRC on
  // and standard IQ.
  EXPECT_EQ(last(0x8C), (Bytes{0x8C, 0x00, 0x10, 0x00, 0xFF, 0x01, 0x00}));
  EXPECT_EQ(last(0x98), (Bytes{0x98, 0xD7, 0xDB}));               // 863-870 MHz image band
  EXPECT_EQ(last(0x8E), (Bytes{0x8E, 22, 0x04}));
  // Sync word 0x12 is spread over two registers, one nibble in the top half of each and 4 in the
  // lower half: 0x14, then 0x24.
  EXPECT_EQ(chip.regs[0x0740], 0x14);
  EXPECT_EQ(chip.regs[0x0741], 0x24);
  EXPECT_EQ(chip.regs[0x08D8] & 0x1E, 0x1E);
  // The current limit counts in 2.5 mA steps: 0x18 is 24, so 60 mA. SetPaConfig changes this
  // register, which is why the value has to be written after it.
  EXPECT_EQ(chip.regs[0x08E7], 0x18);   // 60 mA put back after SetPaConfig
  EXPECT_EQ(chip.regs[0x0736] & 0x04, 0x04);
  EXPECT_EQ(radio.getSpreadingFactor(), 8);
  EXPECT_EQ(chip.mode, FakeSx126x::STBY_RC);
}

TEST_F(Sx126xTest, ChipWithoutTcxoFailsWithMinus707AndStartsWithoutIt) {
  chip.refuse_tcxo = true;
  EXPECT_EQ(beginNodeDefaults(1.8f), RADIOLIB_ERR_SPI_CMD_FAILED);
  // Forgetting the first attempt's frames makes the last check cover only the 0 V start, which
  // must not send the TCXO command at all.
  chip.clearFrames();
  EXPECT_EQ(beginNodeDefaults(0.0f), RADIOLIB_ERR_NONE);
  EXPECT_TRUE(chip.framesOf(0x97).empty());
}

TEST_F(Sx126xTest, StartupFailuresAreReportedAndBounded) {
  chip.absent = true;
  EXPECT_EQ(beginNodeDefaults(), RADIOLIB_ERR_CHIP_NOT_FOUND);

  FakeSx126x stuck;
  stuck.busy_stuck = true;
  Module m2(&stuck, 1, 4, 2, 3);
  SX1262 r2(&m2);
  // The limit is measured on the fake's own clock, so 5 s here is simulated time and a stuck BUSY
  // pin doesn't slow the test run.
  uint64_t t0 = stuck.now_us;
  EXPECT_EQ(r2.begin(869.618f, 62.5f, 8, 5, 0x12, 22, 16, 1.8f, false), RADIOLIB_ERR_SPI_CMD_TIMEOUT);
  EXPECT_LT(stuck.now_us - t0, 5000000u);   // fake time: every BUSY wait has a bound
}

TEST_F(Sx126xTest, RejectedCommandGivesMinus706OnTheNextFrame) {
  ASSERT_EQ(beginNodeDefaults(), RADIOLIB_ERR_NONE);
  uint8_t bad[3] = {0x80, 0x00, 0x00};   // SetStandby with one parameter too many
  // The write itself succeeds because the chip's verdict on a command only comes back with the
  // following frame. The standby after it therefore gets the error, although that standby is
  // valid.
  EXPECT_EQ(mod.SPIwriteStream(bad, 3, nullptr, 0), RADIOLIB_ERR_NONE);
  EXPECT_EQ(radio.standby(), RADIOLIB_ERR_SPI_CMD_INVALID);
  EXPECT_EQ(radio.standby(), RADIOLIB_ERR_NONE);   // reported once
}

// One row of settings with its expected time. bw is in kHz, cr is the denominator of 4/5 to 4/8,
// and us is the exact answer in microseconds.
struct ToaCase {
  uint8_t sf;
  float bw;
  uint8_t cr;
  uint16_t preamble;
  bool implicit, crc;
  int ldro;   // -1 automatic, 0/1 forced
  size_t len;
  uint32_t us;
};

// First row by hand: SF7 at 125 kHz has 1024 us symbols. The preamble takes 8 + 4.25 symbols; the
// payload takes 8 + ceil(24 / 20) * 5 = 18, dividing by 4 * (7 - 2) because LDRO is on. 30.25 *
// 1024 = 30976.
TEST_F(Sx126xTest, TimeOnAirMatchesTheWorkedValues) {
  ASSERT_EQ(beginNodeDefaults(), RADIOLIB_ERR_NONE);
  const ToaCase cases[] = {
      {7, 125, 5, 8, false, true, 1, 1, 30976},      {7, 125, 5, 8, false, true, 1, 10, 46336},
      {7, 125, 5, 8, false, true, 1, 50, 128256},    {7, 125, 5, 8, false, true, 1, 255, 548096},
      {11, 250, 8, 16, true, false, -1, 5, 296960},  {11, 250, 8, 16, true, false, -1, 200, 2590720},
      {11, 250, 5, 16, false, true, -1, 50, 641024}, {9, 125, 7, 8, false, true, -1, 20, 226304},
      {8, 62.5, 5, 16, false, true, -1, 100, 648192}, {8, 62.5, 5, 32, false, true, -1, 100, 713728},
      {9, 125, 5, 8, false, true, -1, 13, 164864},   {12, 125, 5, 8, false, true, -1, 64, 2793472},
      {7, 125, 5, 8, false, true, -1, 20, 56576},    {5, 125, 5, 12, false, true, -1, 100, 59200},
  };
  // The radio keeps its settings between rows, so each row sets all of them. The SF5 row has its
  // own formula: 12 + 6.25 preamble symbols and no extra 8 in the payload sum, giving 231.25 * 256
  // = 59200.
  for (const ToaCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "SF" << (int)c.sf << " " << c.bw << " kHz len " << c.len);
    ASSERT_EQ(radio.setSpreadingFactor(c.sf), 0);
    ASSERT_EQ(radio.setBandwidth(c.bw), 0);
    ASSERT_EQ(radio.setCodingRate(c.cr), 0);
    ASSERT_EQ(radio.setPreambleLength(c.preamble), 0);
    ASSERT_EQ(c.implicit ? radio.implicitHeader(c.len) : radio.explicitHeader(), 0);
    ASSERT_EQ(radio.setCRC(c.crc ? 2 : 0), 0);
    // Automatic rows have to call autoLDRO, since the rows before them may have forced the flag.
    ASSERT_EQ(c.ldro < 0 ? radio.autoLDRO() : radio.forceLDRO(c.ldro == 1), 0);
    EXPECT_EQ(radio.getTimeOnAir(c.len), c.us);
  }
}

TEST_F(Sx126xTest, AutomaticLdroFollowsTheSymbolTime) {
  ASSERT_EQ(beginNodeDefaults(), RADIOLIB_ERR_NONE);
  ASSERT_EQ(radio.setSpreadingFactor(12), 0);
  ASSERT_EQ(radio.setBandwidth(125), 0);
  // Byte 4 of the modulation frame is the LDRO flag, after opcode, spreading factor, bandwidth and
  // coding rate. The test never calls autoLDRO, so the change must come from the setters.
  EXPECT_EQ(last(0x8B)[4], 1);   // 32.8 ms symbols
  ASSERT_EQ(radio.setBandwidth(500), 0);
  EXPECT_EQ(last(0x8B)[4], 0);   // 8.2 ms
}

TEST_F(Sx126xTest, ReceiveThenReadThePacket) {
  ASSERT_EQ(beginNodeDefaults(), RADIOLIB_ERR_NONE);
  // The timeout 0xFFFFFF means continuous receive. The mask 0x276 lets several events be recorded,
  // but 0x002 routes only RxDone to DIO1.
  ASSERT_EQ(radio.startReceive(0xFFFFFF, 0x276, 0x002, 0), 0);
  EXPECT_EQ(last(0x08), (Bytes{0x08, 0x02, 0x76, 0x00, 0x02, 0, 0, 0, 0}));
  EXPECT_EQ(last(0x82), (Bytes{0x82, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(chip.mode, FakeSx126x::RX);

  // Raw signal values: 0x50 is 80, read as -80 / 2 = -40 dBm, and 0x20 is 32, read as 32 / 4 = 8
  // dB.
  chip.deliverPacket({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0x50, 0x20);
  EXPECT_TRUE(chip.dio1());
  EXPECT_EQ(radio.getPacketLength(true), 10u);
  // The buffer is shorter than the 10-byte packet: the read succeeds, delivers the first 4 bytes
  // and clears the interrupt flags.
  uint8_t buf[4] = {0};
  EXPECT_EQ(radio.readData(buf, sizeof(buf)), 0);
  EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(chip.irq, 0);
  EXPECT_FLOAT_EQ(radio.getRSSI(), -40.0f);
  EXPECT_FLOAT_EQ(radio.getSNR(), 8.0f);
  chip.rssi_inst_raw = 0xE9;
  EXPECT_FLOAT_EQ(radio.getRSSI(false), -116.5f);
}

TEST_F(Sx126xTest, DamagedPacketsFailTheRead) {
  ASSERT_EQ(beginNodeDefaults(), RADIOLIB_ERR_NONE);
  ASSERT_EQ(radio.startReceive(0xFFFFFF, 0x276, 0x002, 0), 0);
  uint8_t buf[16];
  chip.deliverPacket({1, 2, 3}, 0x50, 0x20, 0x0040);   // CRC error
  EXPECT_EQ(radio.readData(buf, sizeof(buf)), RADIOLIB_ERR_CRC_MISMATCH);
  // RxDone (0x0002) together with the header error (0x0020), set directly without a packet. It
  // must give the same error as a bad CRC, and a failed read must clear the flags too.
  chip.irq = 0x0022;                                   // header error, no valid header
  EXPECT_EQ(radio.readData(buf, sizeof(buf)), RADIOLIB_ERR_CRC_MISMATCH);
  EXPECT_EQ(chip.irq, 0);
}

TEST_F(Sx126xTest, TransmitSequenceAndFinish) {
  ASSERT_EQ(beginNodeDefaults(), RADIOLIB_ERR_NONE);
  // Marks the end of the begin traffic, so the order check below sees only what startTransmit
  // sent.
  size_t from = chip.frames.size();
  const uint8_t data[5] = {0xDE, 0xAD, 0xBE, 0xEF, 0x01};
  ASSERT_EQ(radio.startTransmit(data, sizeof(data), 0), 0);
  EXPECT_EQ(chip.mode, FakeSx126x::TX);
  auto ops = chip.opcodes(from);
  ASSERT_FALSE(ops.empty());
  // SetTx starts the transmission, so payload, length and interrupt routing must already be in the
  // chip.
  EXPECT_EQ(ops.back(), 0x83);   // SetTx last
  EXPECT_EQ(last(0x8C)[4], 5);   // payload length
  EXPECT_EQ(last(0x08), (Bytes{0x08, 0x02, 0x01, 0x00, 0x01, 0, 0, 0, 0}));
  EXPECT_EQ(last(0x0E), (Bytes{0x0E, 0x00, 0xDE, 0xAD, 0xBE, 0xEF, 0x01}));
  // A timeout of zero means the chip sets no limit on the transmission.
  EXPECT_EQ(last(0x83), (Bytes{0x83, 0, 0, 0}));
  chip.completeTx();
  EXPECT_TRUE(chip.dio1());
  EXPECT_EQ(radio.finishTransmit(), 0);
  EXPECT_EQ(chip.irq, 0);
  EXPECT_EQ(chip.mode, FakeSx126x::STBY_RC);

  // One byte over the limit: the payload length field is a single byte, so 255 is the largest
  // packet.
  std::vector<uint8_t> big(256, 0);
  EXPECT_EQ(radio.startTransmit(big.data(), big.size(), 0), RADIOLIB_ERR_PACKET_TOO_LONG);
}

TEST_F(Sx126xTest, ChannelScanAnswers) {
  ASSERT_EQ(beginNodeDefaults(), RADIOLIB_ERR_NONE);
  EXPECT_EQ(radio.scanChannel(), RADIOLIB_CHANNEL_FREE);
  chip.cad_activity = true;
  EXPECT_EQ(radio.scanChannel(), RADIOLIB_LORA_DETECTED);
  EXPECT_EQ(chip.irq, 0);
  // A scan that never completes must end within 2 s of fake time, and must not be taken for a free
  // channel.
  chip.cad_never_done = true;
  uint64_t t0 = chip.now_us;
  int16_t st = radio.scanChannel();
  EXPECT_NE(st, RADIOLIB_CHANNEL_FREE);
  EXPECT_LT(chip.now_us - t0, 2000000u);
}

// The change goes through standby (0x80) and the new modulation frame (0x8B), and the driver then
// has to restore receive mode by itself.
TEST_F(Sx126xTest, SettingsChangedWhileReceivingKeepTheRadioListening) {
  ASSERT_EQ(beginNodeDefaults(), RADIOLIB_ERR_NONE);
  ASSERT_EQ(radio.startReceive(), 0);
  size_t from = chip.frames.size();
  ASSERT_EQ(radio.setSpreadingFactor(9), 0);
  auto ops = chip.opcodes(from);
  EXPECT_TRUE(contains(ops, 0x80));
  EXPECT_TRUE(contains(ops, 0x8B));
  EXPECT_EQ(chip.mode, FakeSx126x::RX);
  EXPECT_EQ(last(0x8B)[1], 9);

  // A refused value must leave no trace: no new frame is sent, and the stored spreading factor
  // stays at the 9 set above.
  from = chip.frames.size();
  EXPECT_EQ(radio.setSpreadingFactor(13), RADIOLIB_ERR_INVALID_SPREADING_FACTOR);
  EXPECT_EQ(radio.setBandwidth(100.0f), RADIOLIB_ERR_INVALID_BANDWIDTH);
  EXPECT_EQ(radio.setCodingRate(9), RADIOLIB_ERR_INVALID_CODING_RATE);
  EXPECT_EQ(radio.setFrequency(100.0f), RADIOLIB_ERR_INVALID_FREQUENCY);
  EXPECT_EQ(radio.setOutputPower(23), RADIOLIB_ERR_INVALID_OUTPUT_POWER);
  EXPECT_EQ(chip.frames.size(), from);   // refused before reaching the chip
  EXPECT_EQ(radio.getSpreadingFactor(), 9);
}

TEST_F(Sx126xTest, FrequencyWordsAndImageBands) {
  ASSERT_EQ(beginNodeDefaults(), RADIOLIB_ERR_NONE);
  // The frequency word is f * 2^25 / 32 MHz, or 2^20 per MHz. 915 is 0x393, so the word is
  // 0x39300000.
  ASSERT_EQ(radio.setFrequency(915.0f), 0);
  EXPECT_EQ(last(0x86), (Bytes{0x86, 0x39, 0x30, 0x00, 0x00}));
  EXPECT_EQ(last(0x98), (Bytes{0x98, 0xE1, 0xE9}));
  ASSERT_EQ(radio.setFrequency(868.0f), 0);
  EXPECT_EQ(last(0x86), (Bytes{0x86, 0x36, 0x40, 0x00, 0x00}));
  ASSERT_EQ(radio.setFrequency(433.0f), 0);
  EXPECT_EQ(last(0x98), (Bytes{0x98, 0x6B, 0x6F}));
}

TEST_F(Sx126xTest, SleepAndWake) {
  ASSERT_EQ(beginNodeDefaults(), RADIOLIB_ERR_NONE);
  ASSERT_EQ(radio.startReceive(), 0);
  EXPECT_EQ(radio.sleep(true), 0);
  // 0x04 asks for a warm start that keeps the configuration; the later sleep(false) sends 0x00.
  EXPECT_EQ(last(0x84), (Bytes{0x84, 0x04}));
  EXPECT_EQ(chip.mode, FakeSx126x::SLEEP);
  size_t from = chip.frames.size();
  EXPECT_EQ(radio.standby(), 0);
  EXPECT_EQ(chip.frames[from], (Bytes{0x00}));   // the lone wake byte
  EXPECT_EQ(chip.mode, FakeSx126x::STBY_RC);
  EXPECT_EQ(radio.sleep(false), 0);
  EXPECT_EQ(last(0x84), (Bytes{0x84, 0x00}));
  // Any later command wakes the chip first instead of waiting on BUSY for ever.
  EXPECT_EQ(radio.setDio2AsRfSwitch(true), 0);
  EXPECT_EQ(chip.mode, FakeSx126x::STBY_RC);
}

TEST_F(Sx126xTest, BoostedGainIsRetainedOnce) {
  ASSERT_EQ(beginNodeDefaults(), RADIOLIB_ERR_NONE);
  ASSERT_EQ(radio.setRxBoostedGainMode(true, true), 0);
  // The repeated call must not add a second entry. The retention list holds its count at 0x029F
  // and then the address 0x08AC, high byte first, so the count stays 1.
  ASSERT_EQ(radio.setRxBoostedGainMode(true, true), 0);
  EXPECT_EQ(chip.regs[0x08AC], 0x96);
  EXPECT_EQ(chip.regs[0x029F], 1);
  EXPECT_EQ(chip.regs[0x02A0], 0x08);
  EXPECT_EQ(chip.regs[0x02A1], 0xAC);
  ASSERT_EQ(radio.setRxBoostedGainMode(false, false), 0);
  EXPECT_EQ(chip.regs[0x08AC], 0x94);
}

TEST_F(Sx126xTest, RandomNumbersVaryAndLeaveTheChipAsItWas) {
  ASSERT_EQ(beginNodeDefaults(), RADIOLIB_ERR_NONE);
  // Recognisable values in two registers that must read the same after the draws.
  chip.regs[0x08E2] = 0x11;
  chip.regs[0x08E5] = 0x22;
  int32_t a = radio.random(0x7FFFFFFF), b = radio.random(0x7FFFFFFF), c = radio.random(0x7FFFFFFF);
  // Two equal draws may happen by chance, so only three equal ones fail. Results lie from 0 up to
  // but not including the maximum, and a maximum of 0 gives 0.
  EXPECT_FALSE(a == b && b == c);
  for (int32_t v : {a, b, c}) {
    EXPECT_GE(v, 0);
    EXPECT_LT(v, 0x7FFFFFFF);
  }
  EXPECT_EQ(chip.mode, FakeSx126x::STBY_RC);
  EXPECT_EQ(chip.regs[0x08E2], 0x11);
  EXPECT_EQ(chip.regs[0x08E5], 0x22);
  EXPECT_EQ(radio.random(0), 0);
}

}  // namespace

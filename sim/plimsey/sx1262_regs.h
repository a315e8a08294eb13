// SX1262 SPI command set as the emulated chip answers it: opcodes, status
// fields, IRQ bits and the register addresses with a meaning. The facts come
// from the SX126x datasheet; values not listed there are our power-on choices
// and are marked as such.
#pragma once

#include <cstdint>

namespace plim {

namespace op {
constexpr uint8_t kNop = 0x00;  // a lone 00 is a no-op; with 6 parameters it is ResetStats
constexpr uint8_t kClearDeviceErrors = 0x07;
constexpr uint8_t kSetDioIrqParams = 0x08;
constexpr uint8_t kWriteRegister = 0x0D;
constexpr uint8_t kWriteBuffer = 0x0E;
constexpr uint8_t kGetStats = 0x10;
constexpr uint8_t kGetPacketType = 0x11;
constexpr uint8_t kGetIrqStatus = 0x12;
constexpr uint8_t kGetRxBufferStatus = 0x13;
constexpr uint8_t kGetPacketStatus = 0x14;
constexpr uint8_t kGetRssiInst = 0x15;
constexpr uint8_t kGetDeviceErrors = 0x17;
constexpr uint8_t kReadRegister = 0x1D;
constexpr uint8_t kReadBuffer = 0x1E;
constexpr uint8_t kClearIrqStatus = 0x02;
constexpr uint8_t kSetStandby = 0x80;
constexpr uint8_t kSetRx = 0x82;
constexpr uint8_t kSetTx = 0x83;
constexpr uint8_t kSetSleep = 0x84;
constexpr uint8_t kSetRfFrequency = 0x86;
constexpr uint8_t kSetCadParams = 0x88;
constexpr uint8_t kCalibrate = 0x89;
constexpr uint8_t kSetPacketType = 0x8A;
constexpr uint8_t kSetModulationParams = 0x8B;
constexpr uint8_t kSetPacketParams = 0x8C;
constexpr uint8_t kSetTxParams = 0x8E;
constexpr uint8_t kSetBufferBaseAddress = 0x8F;
constexpr uint8_t kSetRxTxFallbackMode = 0x93;
constexpr uint8_t kSetPaConfig = 0x95;
constexpr uint8_t kSetRegulatorMode = 0x96;
constexpr uint8_t kSetDio3AsTcxoCtrl = 0x97;
constexpr uint8_t kCalibrateImage = 0x98;
constexpr uint8_t kSetDio2AsRfSwitchCtrl = 0x9D;
constexpr uint8_t kStopTimerOnPreamble = 0x9F;
constexpr uint8_t kSetLoRaSymbNumTimeout = 0xA0;
constexpr uint8_t kGetStatus = 0xC0;
constexpr uint8_t kSetFs = 0xC1;
constexpr uint8_t kSetCad = 0xC5;
}  // namespace op

// Status byte: bit 7 reads 1 on real chips, bits 6:4 chip mode, bits 3:1
// command status, bit 0 reserved (0). 0xA2 = STBY_RC, nothing to report.
constexpr uint8_t kStatusBit7 = 0x80;
enum ChipModeCode : uint8_t { kModeStbyRc = 2, kModeStbyXosc = 3, kModeFs = 4, kModeRx = 5, kModeTx = 6 };
enum CmdStatus : uint8_t {
  kCmdNone = 1,
  kCmdDataAvailable = 2,
  kCmdTimeout = 3,
  kCmdProcessingError = 4,  // unknown opcode, wrong parameter count or value
  kCmdFailure = 5,          // could not be executed in this state
  kCmdTxDone = 6,
};

namespace irq {
constexpr uint16_t kTxDone = 0x001;
constexpr uint16_t kRxDone = 0x002;
constexpr uint16_t kPreambleDetected = 0x004;
constexpr uint16_t kSyncWordValid = 0x008;
constexpr uint16_t kHeaderValid = 0x010;
constexpr uint16_t kHeaderErr = 0x020;
constexpr uint16_t kCrcErr = 0x040;
constexpr uint16_t kCadDone = 0x080;
constexpr uint16_t kCadDetected = 0x100;
constexpr uint16_t kTimeout = 0x200;
constexpr uint16_t kAll = 0x43FF;
}  // namespace irq

constexpr uint16_t kDeviceErrXoscStart = 0x0020;

namespace reg {
constexpr uint16_t kRetentionList = 0x029F;  // count (max 4), then address pairs
constexpr uint16_t kVersion = 0x0320;        // 16 bytes of version string
constexpr uint16_t kIqPolarity = 0x0736;
constexpr uint16_t kSyncWordMsb = 0x0740;
constexpr uint16_t kSyncWordLsb = 0x0741;
constexpr uint16_t kRandom0 = 0x0819;  // 0x0819..0x081C
constexpr uint16_t kRandom3 = 0x081C;
constexpr uint16_t kTxModulation = 0x0889;
constexpr uint16_t kRxGain = 0x08AC;
constexpr uint16_t kTxClamp = 0x08D8;
constexpr uint16_t kOcp = 0x08E7;
constexpr uint16_t kAnalogLna = 0x08E2;
constexpr uint16_t kAnalogMixer = 0x08E5;
}  // namespace reg

constexpr uint8_t kRxGainPowerSaving = 0x94;
constexpr uint8_t kOcpAfterPaConfig = 0x38;  // 140 mA
// "SX1261 V2D 2D02", what real SX1262 modules report.
constexpr char kVersionString[] = "SX1261 V2D 2D02";

// SetRx / SetTx / SetCad timeouts count 15.625 µs steps (1/64 ms).
constexpr uint32_t kRxContinuous = 0xFFFFFF;
inline uint64_t timeoutStepsToUs(uint32_t steps) { return (uint64_t(steps) * 1000 + 63) / 64; }

// How long BUSY stays high, in µs (datasheet typical figures where it gives
// them; the plain-command figure is ours).
namespace busy_us {
constexpr uint32_t kCommand = 0;  // shorter than any wait: raised and lowered within the frame
constexpr uint32_t kStbyToXosc = 40;
constexpr uint32_t kStbyToFs = 50;
constexpr uint32_t kStbyToRx = 83;
constexpr uint32_t kFsToRx = 41;
constexpr uint32_t kStbyToTx = 126;
constexpr uint32_t kFsToTx = 76;
constexpr uint32_t kWakeWarm = 340;
constexpr uint32_t kWakeCold = 3500;
constexpr uint32_t kCalibrateAll = 3500;
constexpr uint32_t kCalibratePart = 1000;
constexpr uint32_t kCalibrateImage = 1000;
constexpr uint32_t kReset = 3500;
}  // namespace busy_us

}  // namespace plim

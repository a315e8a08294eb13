// SX126x SPI command set: opcodes, register addresses and field codes the kit
// sends. One command is one NSS frame: opcode, then parameters; multi-byte
// values are big-endian. Answer bytes that carry no data are status bytes.
//
//   write:        [op] [p0] [p1] ...            -> [?] [st] [st] ...
//   GetX (1 arg): [op] [00] [00] ...            -> [?] [st] [d0] [d1] ...
//   ReadRegister: [1D] [aH] [aL] [00] [00] ...  -> [?] [st] [st] [st] [d0] ...
//   ReadBuffer:   [1E] [off] [00] [00] ...      -> [?] [st] [st] [d0] ...
//
// Status byte: bits 6:4 chip mode, bits 3:1 command status.
#pragma once

#include <stdint.h>

namespace sx126x {

// Opcodes.
constexpr uint8_t CMD_NOP = 0x00;
constexpr uint8_t CMD_SET_SLEEP = 0x84;
constexpr uint8_t CMD_SET_STANDBY = 0x80;
constexpr uint8_t CMD_SET_FS = 0xC1;
constexpr uint8_t CMD_SET_TX = 0x83;
constexpr uint8_t CMD_SET_RX = 0x82;
constexpr uint8_t CMD_STOP_TIMER_ON_PREAMBLE = 0x9F;
constexpr uint8_t CMD_SET_CAD = 0xC5;
constexpr uint8_t CMD_SET_REGULATOR_MODE = 0x96;
constexpr uint8_t CMD_CALIBRATE = 0x89;
constexpr uint8_t CMD_CALIBRATE_IMAGE = 0x98;
constexpr uint8_t CMD_SET_PA_CONFIG = 0x95;
constexpr uint8_t CMD_SET_RX_TX_FALLBACK_MODE = 0x93;
constexpr uint8_t CMD_WRITE_REGISTER = 0x0D;
constexpr uint8_t CMD_READ_REGISTER = 0x1D;
constexpr uint8_t CMD_WRITE_BUFFER = 0x0E;
constexpr uint8_t CMD_READ_BUFFER = 0x1E;
constexpr uint8_t CMD_SET_DIO_IRQ_PARAMS = 0x08;
constexpr uint8_t CMD_GET_IRQ_STATUS = 0x12;
constexpr uint8_t CMD_CLEAR_IRQ_STATUS = 0x02;
constexpr uint8_t CMD_SET_DIO2_AS_RF_SWITCH_CTRL = 0x9D;
constexpr uint8_t CMD_SET_DIO3_AS_TCXO_CTRL = 0x97;
constexpr uint8_t CMD_SET_RF_FREQUENCY = 0x86;
constexpr uint8_t CMD_SET_PACKET_TYPE = 0x8A;
constexpr uint8_t CMD_GET_PACKET_TYPE = 0x11;
constexpr uint8_t CMD_SET_TX_PARAMS = 0x8E;
constexpr uint8_t CMD_SET_MODULATION_PARAMS = 0x8B;
constexpr uint8_t CMD_SET_PACKET_PARAMS = 0x8C;
constexpr uint8_t CMD_SET_CAD_PARAMS = 0x88;
constexpr uint8_t CMD_SET_BUFFER_BASE_ADDRESS = 0x8F;
constexpr uint8_t CMD_SET_LORA_SYMB_NUM_TIMEOUT = 0xA0;
constexpr uint8_t CMD_GET_STATUS = 0xC0;
constexpr uint8_t CMD_GET_RSSI_INST = 0x15;
constexpr uint8_t CMD_GET_RX_BUFFER_STATUS = 0x13;
constexpr uint8_t CMD_GET_PACKET_STATUS = 0x14;
constexpr uint8_t CMD_GET_DEVICE_ERRORS = 0x17;
constexpr uint8_t CMD_CLEAR_DEVICE_ERRORS = 0x07;
constexpr uint8_t CMD_GET_STATS = 0x10;
constexpr uint8_t CMD_RESET_STATS = 0x00;

// Registers.
constexpr uint16_t REG_RETENTION_LIST = 0x029F;     // count (max 4), then address pairs
constexpr uint16_t REG_VERSION_STRING = 0x0320;     // 16 bytes, e.g. "SX1261 V2D 2D02"
constexpr uint16_t REG_IQ_POLARITY = 0x0736;        // bit 2: 1 standard IQ, 0 inverted
constexpr uint16_t REG_LORA_SYNC_WORD_MSB = 0x0740; // then LSB at 0x0741
constexpr uint16_t REG_RANDOM_NUMBER_0 = 0x0819;    // 4 bytes; bit 0 varies in RX
constexpr uint16_t REG_TX_MODULATION = 0x0889;      // bit 2: 0 for LoRa 500 kHz, else 1
constexpr uint16_t REG_RX_GAIN = 0x08AC;
constexpr uint16_t REG_TX_CLAMP_CONFIG = 0x08D8;    // bits 4:1 set after reset
constexpr uint16_t REG_ANA_LNA = 0x08E2;
constexpr uint16_t REG_ANA_MIXER = 0x08E5;
constexpr uint16_t REG_OCP_CONFIGURATION = 0x08E7;  // 2.5 mA per step

constexpr uint8_t RX_GAIN_POWER_SAVING = 0x94;
constexpr uint8_t RX_GAIN_BOOSTED = 0x96;

// Status byte fields.
constexpr uint8_t STATUS_MODE_MASK = 0x70;
constexpr uint8_t STATUS_MODE_STBY_RC = 0x20;
constexpr uint8_t STATUS_MODE_STBY_XOSC = 0x30;
constexpr uint8_t STATUS_MODE_FS = 0x40;
constexpr uint8_t STATUS_MODE_RX = 0x50;
constexpr uint8_t STATUS_MODE_TX = 0x60;
constexpr uint8_t STATUS_CMD_MASK = 0x0E;
constexpr uint8_t STATUS_CMD_TIMEOUT = 0x06;   // 3 << 1
constexpr uint8_t STATUS_CMD_INVALID = 0x08;   // 4 << 1
constexpr uint8_t STATUS_CMD_FAILED = 0x0A;    // 5 << 1

// Parameter codes.
constexpr uint8_t STANDBY_RC = 0x00;
constexpr uint8_t STANDBY_XOSC = 0x01;
constexpr uint8_t SLEEP_WARM = 0x04;           // keep the configuration
constexpr uint8_t SLEEP_COLD = 0x00;
constexpr uint8_t PACKET_TYPE_LORA = 0x01;
constexpr uint8_t FALLBACK_STDBY_RC = 0x20;
constexpr uint8_t REGULATOR_LDO = 0x00;
constexpr uint8_t REGULATOR_DC_DC = 0x01;
constexpr uint8_t CALIBRATE_ALL = 0x7F;
constexpr uint8_t HEADER_EXPLICIT = 0x00;
constexpr uint8_t HEADER_IMPLICIT = 0x01;
constexpr uint8_t PA_RAMP_200U = 0x04;
constexpr uint32_t RX_TIMEOUT_NONE = 0x000000;  // single packet
constexpr uint32_t RX_TIMEOUT_INF = 0xFFFFFF;   // continuous
constexpr uint8_t CAD_ON_8_SYMB = 0x03;
constexpr uint8_t CAD_GOTO_STDBY = 0x00;

// Crystal reference of the frequency synthesiser.
constexpr double XTAL_FREQ_HZ = 32000000.0;

}  // namespace sx126x

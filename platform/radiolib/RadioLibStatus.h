// Status codes and interrupt-flag names of the driver kit. Every kit call that
// can fail returns one of these as an int16_t: 0 is success, negatives are
// errors, and -14/-15 are the two answers of a channel scan.
#pragma once

#include <stdint.h>

#define RADIOLIB_ERR_NONE 0
#define RADIOLIB_ERR_UNKNOWN -1
#define RADIOLIB_ERR_CHIP_NOT_FOUND -2           // status byte 0x00/0xFF or wrong version string
#define RADIOLIB_ERR_PACKET_TOO_LONG -4
#define RADIOLIB_ERR_TX_TIMEOUT -5
#define RADIOLIB_ERR_RX_TIMEOUT -6
#define RADIOLIB_ERR_CRC_MISMATCH -7              // CRC error, or header error without a valid header
#define RADIOLIB_ERR_INVALID_BANDWIDTH -8
#define RADIOLIB_ERR_INVALID_SPREADING_FACTOR -9
#define RADIOLIB_ERR_INVALID_CODING_RATE -10
#define RADIOLIB_ERR_INVALID_FREQUENCY -12
#define RADIOLIB_ERR_INVALID_OUTPUT_POWER -13
#define RADIOLIB_LORA_DETECTED -14                // channel scan: activity
#define RADIOLIB_CHANNEL_FREE -15                 // channel scan: nothing heard
#define RADIOLIB_ERR_INVALID_CURRENT_LIMIT -17
#define RADIOLIB_ERR_INVALID_PREAMBLE_LENGTH -18
#define RADIOLIB_ERR_INVALID_TCXO_VOLTAGE -19
#define RADIOLIB_ERR_INVALID_PARAMETER -20
#define RADIOLIB_ERR_SPI_CMD_TIMEOUT -705         // BUSY never fell, or the chip reported a command timeout
#define RADIOLIB_ERR_SPI_CMD_INVALID -706         // the chip rejected the command (processing error)
#define RADIOLIB_ERR_SPI_CMD_FAILED -707          // the chip could not execute the command

// Interrupt flags, given in the SX126x IRQ bit positions so that a flag word
// is also the chip's irqMask/dioMask word.
#define RADIOLIB_IRQ_TX_DONE 0x0001
#define RADIOLIB_IRQ_RX_DONE 0x0002
#define RADIOLIB_IRQ_PREAMBLE_DETECTED 0x0004
#define RADIOLIB_IRQ_SYNC_WORD_VALID 0x0008
#define RADIOLIB_IRQ_HEADER_VALID 0x0010
#define RADIOLIB_IRQ_HEADER_ERR 0x0020
#define RADIOLIB_IRQ_CRC_ERR 0x0040
#define RADIOLIB_IRQ_CAD_DONE 0x0080
#define RADIOLIB_IRQ_CAD_DETECTED 0x0100
#define RADIOLIB_IRQ_TIMEOUT 0x0200
#define RADIOLIB_IRQ_ALL 0x43FF

// Pin number meaning "not connected".
#define RADIOLIB_NC 0xFFFFFFFFu

// Time on air and other durations, microseconds.
typedef uint32_t RadioLibTime_t;

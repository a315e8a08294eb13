// A frame link over one byte stream. Frames on the stream:
//
//   +--------+---------+---------+-------------------+
//   | start  | len lo  | len hi  | payload (len)     |
//   +--------+---------+---------+-------------------+
//   start: '<' (0x3C) app -> node, '>' (0x3E) node -> app; len little-endian.
//   No checksum, escaping or trailer; payloads above 176 bytes are cut on receipt.
//   A frame in progress is abandoned when the stream's peer changes (session()).
//   A frame leaves in one stream write; at most RECV_BUDGET bytes are read per call.
//
// Main thread only; the stream must outlive the link.
#pragma once

#include "BaseSerialInterface.h"

#include <Stream.h>

class ArduinoSerialInterface : public BaseSerialInterface {
public:
  static constexpr uint8_t FRAME_START_IN = 0x3C;   // '<'
  static constexpr uint8_t FRAME_START_OUT = 0x3E;  // '>'
  static constexpr size_t RECV_BUDGET = 1024;       // stream bytes looked at per checkRecvFrame

  ArduinoSerialInterface() = default;

  void begin(Stream& serial) { _serial = &serial; }

  void enable() override;
  void disable() override { _isEnabled = false; }
  bool isEnabled() const override { return _isEnabled; }
  bool isConnected() const override { return true; }
  bool isWriteBusy() const override { return false; }
  // Neither looks at the enabled state; MultiSerialInterface honours it.
  size_t writeFrame(const uint8_t* src, size_t len) override;
  size_t checkRecvFrame(uint8_t* dest) override;
  uint32_t session() const override { return _session; }

private:
  bool _isEnabled = false;
  uint8_t _state = 0;        // 0 start, 1 len lo, 2 len hi, 3 payload
  uint16_t _frame_len = 0;   // as announced
  uint16_t rx_len = 0;       // payload bytes read so far, stored or not
  Stream* _serial = nullptr;
  uint32_t _session = 0;     // the stream's peer when the frame in progress began
  uint8_t rx_buf[MAX_FRAME_SIZE];
};

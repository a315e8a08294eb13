#include "ArduinoSerialInterface.h"

#include <cstring>

void ArduinoSerialInterface::enable() {
  _isEnabled = true;
  _state = 0;  // a partly received frame is abandoned
}

size_t ArduinoSerialInterface::writeFrame(const uint8_t* src, size_t len) {
  if (len > MAX_FRAME_SIZE || _serial == nullptr) return 0;
  // Header and payload in one write: one segment on the wire, and no other
  // output can come between them.
  uint8_t out[3 + MAX_FRAME_SIZE];
  out[0] = FRAME_START_OUT;
  out[1] = static_cast<uint8_t>(len & 0xFF);
  out[2] = static_cast<uint8_t>(len >> 8);
  if (len > 0) memcpy(&out[3], src, len);
  size_t n = _serial->write(out, 3 + len);
  return n > 3 ? n - 3 : 0;
}

size_t ArduinoSerialInterface::checkRecvFrame(uint8_t* dest) {
  if (_serial == nullptr) return 0;
  // A bounded share per call: a peer that floods the link cannot hold up the
  // rest of the main loop; what is left stays in the stream for the next call.
  for (size_t budget = RECV_BUDGET; budget > 0 && _serial->available() > 0; budget--) {
    int c = _serial->read();
    if (c < 0) break;  // read error: state kept as it is
    uint8_t b = static_cast<uint8_t>(c);
    uint32_t session = _serial->session();
    if (session != _session) {
      // A new peer: what the previous one left half sent is not a frame prefix.
      _session = session;
      _state = 0;
    }
    switch (_state) {
      case 0:
        if (b == FRAME_START_IN) _state = 1;
        break;
      case 1:
        _frame_len = b;
        _state = 2;
        break;
      case 2:
        _frame_len = static_cast<uint16_t>(_frame_len | (b << 8));
        rx_len = 0;
        _state = _frame_len != 0 ? 3 : 0;  // an empty frame is dropped
        break;
      default:
        // Bytes past MAX_FRAME_SIZE are consumed so the next frame is found.
        if (rx_len < MAX_FRAME_SIZE) rx_buf[rx_len] = b;
        rx_len++;
        if (rx_len == _frame_len) {
          if (_frame_len > MAX_FRAME_SIZE) _frame_len = MAX_FRAME_SIZE;
          memcpy(dest, rx_buf, _frame_len);
          _state = 0;
          return _frame_len;
        }
        break;
    }
  }
  return 0;
}

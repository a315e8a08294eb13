#include "SimSerialPort.h"

#include <ArduinoTime.h>

#include <cstring>

constexpr uint8_t SimConsole::MAGIC_BYTES[4];

namespace {

// Static so that no command allocates: the longest command and its terminator,
// and the reply buffer the handler writes.
char line[SimConsole::COMMAND_MAX + 1];
char reply[SimConsole::REPLY_MAX];

const char kGreeting[] = "serial: framed rpc v1\r\n";

}  // namespace

unsigned long SimConsole::nowMillis() { return millis(); }

bool SimConsole::handlerPresent() { return simConsoleCommand != nullptr; }

void SimConsole::callHandler(char* l, char* r) {
  if (simConsoleCommand != nullptr) simConsoleCommand(l, r);
}

void SimConsole::begin(unsigned long baud, uint16_t config) {
  PosixSerial::begin(baud, config);
  if (_framed || !handlerPresent()) return;
  _framed = true;
  _payload.reserve(COMMAND_MAX);  // commands then never allocate
  PosixSerial::write(reinterpret_cast<const uint8_t*>(kGreeting), sizeof(kGreeting) - 1);
}

int SimConsole::available() {
  if (!_framed) return PosixSerial::available();
  pump();
  return static_cast<int>(_pass.size());
}

int SimConsole::peek() {
  if (!_framed) return PosixSerial::peek();
  pump();
  return _pass.empty() ? -1 : _pass.front();
}

int SimConsole::read() {
  if (!_framed) return takeFromBase();
  pump();
  if (_pass.empty()) return -1;
  int b = _pass.front();
  _pass.pop_front();
  return b;
}

void SimConsole::pump() {
  // A frame that stalls is abandoned; only a half-matched magic is handed on.
  if (_state != IDLE && nowMillis() - _last_byte > STALL_MS) {
    if (_state == MAGIC) passHeld();
    _state = IDLE;
  }
  // Bounded, so a flood (or an endless command frame) costs the main loop a
  // fixed share per call; the rest waits in the base stream.
  for (size_t taken = 0; taken < PUMP_BUDGET && _pass.size() < PASS_LIMIT && PosixSerial::available() > 0;
       taken++) {
    int c = takeFromBase();
    if (c < 0) break;
    take(static_cast<uint8_t>(c));
    _last_byte = nowMillis();
  }
}

bool SimConsole::inputPending() { return !_pass.empty() || PosixSerial::inputPending(); }

int SimConsole::takeFromBase() {
  int c = PosixSerial::read();
  if (c >= 0 && PosixSerial::session() != _connection) newCompanion(PosixSerial::session());
  return c;
}

void SimConsole::newCompanion(uint32_t connection) {
  // Nothing the previous companion sent may reach the new one's frames.
  _connection = connection;
  _state = IDLE;
  _matched = 0;
  _held.clear();
  _payload.clear();
  _pass.clear();
}

void SimConsole::passHeld() {
  _pass.insert(_pass.end(), _held.begin(), _held.end());
  _held.clear();
  _matched = 0;
}

void SimConsole::take(uint8_t b) {
  switch (_state) {
    case IDLE:
      if (b == MAGIC_BYTES[0]) {
        _held.assign(1, static_cast<char>(b));
        _matched = 1;
        _state = MAGIC;
      } else {
        _pass.push_back(b);
      }
      break;
    case MAGIC:
      if (b == MAGIC_BYTES[_matched]) {
        _held.push_back(static_cast<char>(b));
        if (++_matched == sizeof(MAGIC_BYTES)) {
          _held.clear();
          _matched = 0;
          _state = ID;
        }
      } else {
        passHeld();
        _state = IDLE;
        take(b);  // a mismatching 0xF5 may start a new prefix
      }
      break;
    case ID:
      _id = b;
      _state = LEN_HI;
      break;
    case LEN_HI:
      _len = static_cast<uint16_t>(b << 8);
      _state = LEN_LO;
      break;
    case LEN_LO:
      _len = static_cast<uint16_t>(_len | b);
      _got = 0;
      _payload.clear();
      if (_len == 0) {
        run();
      } else {
        _state = PAYLOAD;
      }
      break;
    case PAYLOAD:
      if (_got < COMMAND_MAX) _payload.push_back(static_cast<char>(b));
      _got++;
      if (_got == _len) run();
      break;
  }
}

void SimConsole::run() {
  _state = IDLE;
  reply[0] = '\0';
  if (_len > COMMAND_MAX) {
    strcpy(reply, "rpc: command over 4096 bytes");
  } else {
    size_t n = _payload.size();
    while (n > 0 && (_payload[n - 1] == '\r' || _payload[n - 1] == '\n')) n--;
    memcpy(line, _payload.data(), n);
    line[n] = '\0';
    callHandler(line, reply);
  }
  reply[REPLY_MAX - 1] = '\0';
  size_t l = strlen(reply);

  uint8_t frame[4 + 3 + REPLY_MAX];
  memcpy(frame, MAGIC_BYTES, sizeof(MAGIC_BYTES));
  frame[4] = _id;
  frame[5] = static_cast<uint8_t>(l >> 8);
  frame[6] = static_cast<uint8_t>(l & 0xFF);
  memcpy(frame + 7, reply, l);
  PosixSerial::write(frame, 7 + l);
}

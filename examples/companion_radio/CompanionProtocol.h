// Codes and fixed sizes of the companion protocol as the node speaks it: command,
// response, push and error codes, and the frame lengths the handlers rely on.
// Frame layouts are drawn beside the handler that builds or reads each frame.
// Plain constants; no state.
//
// Every frame (1..176 bytes) is one link frame's payload:
//
//   +------+---------------------------------------------+
//   | code | body (little-endian integers, NUL-padded    |
//   |      | fixed text fields, unterminated free text)  |
//   +------+---------------------------------------------+
//   codes 0x00-0x7F: responses (and stored message frames); 0x80-: pushes.
//   RSP_OK = 00; RSP_ERROR = 01 <err>.
#pragma once

#include <stdint.h>

// --- commands (app -> node). Unassigned: 0, 44-49, 53 and above 65.
constexpr uint8_t CMD_HELLO = 1;
constexpr uint8_t CMD_SEND_DIRECT_TEXT = 2;
constexpr uint8_t CMD_POST_CHANNEL_TEXT = 3;
constexpr uint8_t CMD_LIST_CONTACTS = 4;
constexpr uint8_t CMD_READ_CLOCK = 5;
constexpr uint8_t CMD_WRITE_CLOCK = 6;
constexpr uint8_t CMD_ANNOUNCE_SELF = 7;
constexpr uint8_t CMD_WRITE_NODE_NAME = 8;
constexpr uint8_t CMD_WRITE_CONTACT = 9;
constexpr uint8_t CMD_FETCH_QUEUED = 10;
constexpr uint8_t CMD_WRITE_RADIO = 11;
constexpr uint8_t CMD_WRITE_TX_POWER = 12;
constexpr uint8_t CMD_FORGET_PATH = 13;
constexpr uint8_t CMD_WRITE_POSITION = 14;
constexpr uint8_t CMD_DROP_CONTACT = 15;
constexpr uint8_t CMD_BROADCAST_CARD = 16;
constexpr uint8_t CMD_EXPORT_CARD = 17;
constexpr uint8_t CMD_IMPORT_CARD = 18;
constexpr uint8_t CMD_RESTART = 19;
constexpr uint8_t CMD_READ_POWER_STORAGE = 20;
constexpr uint8_t CMD_WRITE_TIMING = 21;
constexpr uint8_t CMD_QUERY_DEVICE = 22;
constexpr uint8_t CMD_EXPORT_KEY = 23;
constexpr uint8_t CMD_IMPORT_KEY = 24;
constexpr uint8_t CMD_EMIT_RAW = 25;
constexpr uint8_t CMD_REMOTE_LOGIN = 26;
constexpr uint8_t CMD_REMOTE_STATUS = 27;
constexpr uint8_t CMD_REMOTE_CONNECTED = 28;
constexpr uint8_t CMD_REMOTE_LOGOUT = 29;
constexpr uint8_t CMD_READ_CONTACT = 30;
constexpr uint8_t CMD_READ_CHANNEL = 31;
constexpr uint8_t CMD_WRITE_CHANNEL = 32;
constexpr uint8_t CMD_SIGN_BEGIN = 33;
constexpr uint8_t CMD_SIGN_APPEND = 34;
constexpr uint8_t CMD_SIGN_COMPLETE = 35;
constexpr uint8_t CMD_TRACE_ROUTE = 36;
constexpr uint8_t CMD_WRITE_PIN = 37;
constexpr uint8_t CMD_WRITE_OPTIONS = 38;
constexpr uint8_t CMD_REQUEST_TELEMETRY = 39;
constexpr uint8_t CMD_READ_SENSOR_SETTINGS = 40;
constexpr uint8_t CMD_WRITE_SENSOR_SETTING = 41;
constexpr uint8_t CMD_READ_HEARD_PATH = 42;
constexpr uint8_t CMD_READ_TIMING = 43;
constexpr uint8_t CMD_REMOTE_REQUEST = 50;
constexpr uint8_t CMD_FACTORY_WIPE = 51;
constexpr uint8_t CMD_DISCOVER_PATH = 52;
constexpr uint8_t CMD_WRITE_TEMP_SCOPE = 54;
constexpr uint8_t CMD_EMIT_CONTROL = 55;
constexpr uint8_t CMD_READ_COUNTERS = 56;
constexpr uint8_t CMD_REMOTE_ANON = 57;
constexpr uint8_t CMD_WRITE_AUTOADD = 58;
constexpr uint8_t CMD_READ_AUTOADD = 59;
constexpr uint8_t CMD_READ_REPEAT_BANDS = 60;
constexpr uint8_t CMD_WRITE_PATH_HASH_MODE = 61;
constexpr uint8_t CMD_POST_CHANNEL_DATA = 62;
constexpr uint8_t CMD_WRITE_DEFAULT_SCOPE = 63;
constexpr uint8_t CMD_READ_DEFAULT_SCOPE = 64;
constexpr uint8_t CMD_INJECT_PACKET = 65;

// --- responses (node -> app, one per command). 7, 8, 16, 17, 27 are the
// message frames kept in the offline queue.
constexpr uint8_t RSP_OK = 0;
constexpr uint8_t RSP_ERROR = 1;
constexpr uint8_t RSP_CONTACTS_BEGIN = 2;
constexpr uint8_t RSP_CONTACT_RECORD = 3;
constexpr uint8_t RSP_CONTACTS_END = 4;
constexpr uint8_t RSP_NODE_INFO = 5;
constexpr uint8_t RSP_SENDING = 6;
constexpr uint8_t RSP_DIRECT_TEXT = 7;
constexpr uint8_t RSP_CHANNEL_TEXT = 8;
constexpr uint8_t RSP_CLOCK = 9;
constexpr uint8_t RSP_QUEUE_EMPTY = 10;
constexpr uint8_t RSP_CARD = 11;
constexpr uint8_t RSP_POWER_STORAGE = 12;
constexpr uint8_t RSP_DEVICE = 13;
constexpr uint8_t RSP_KEY = 14;
constexpr uint8_t RSP_DIRECT_TEXT_EX = 16;
constexpr uint8_t RSP_CHANNEL_TEXT_EX = 17;
constexpr uint8_t RSP_CHANNEL_RECORD = 18;
constexpr uint8_t RSP_SIGN_READY = 19;
constexpr uint8_t RSP_SIGNED = 20;
constexpr uint8_t RSP_SENSOR_SETTINGS = 21;
constexpr uint8_t RSP_HEARD_PATH = 22;
constexpr uint8_t RSP_TIMING = 23;
constexpr uint8_t RSP_COUNTERS = 24;
constexpr uint8_t RSP_AUTOADD = 25;
constexpr uint8_t RSP_REPEAT_BANDS = 26;
constexpr uint8_t RSP_CHANNEL_DATA = 27;
constexpr uint8_t RSP_DEFAULT_SCOPE = 28;

// --- pushes (node -> app, unsolicited)
constexpr uint8_t PUSH_ADVERT_HEARD = 0x80;
constexpr uint8_t PUSH_PATH_LEARNED = 0x81;
constexpr uint8_t PUSH_DELIVERED = 0x82;
constexpr uint8_t PUSH_MAIL_WAITING = 0x83;
constexpr uint8_t PUSH_RAW_RECEIVED = 0x84;
constexpr uint8_t PUSH_LOGIN_ACCEPTED = 0x85;
constexpr uint8_t PUSH_LOGIN_REFUSED = 0x86;
constexpr uint8_t PUSH_STATUS_REPLY = 0x87;
constexpr uint8_t PUSH_RADIO_LOG = 0x88;
constexpr uint8_t PUSH_TRACE_RESULT = 0x89;
constexpr uint8_t PUSH_CONTACT_CANDIDATE = 0x8A;
constexpr uint8_t PUSH_TELEMETRY_REPLY = 0x8B;
constexpr uint8_t PUSH_REQUEST_REPLY = 0x8C;
constexpr uint8_t PUSH_PATH_FOUND = 0x8D;
constexpr uint8_t PUSH_CONTROL_RECEIVED = 0x8E;
constexpr uint8_t PUSH_CONTACT_REPLACED = 0x8F;
constexpr uint8_t PUSH_TABLE_FULL = 0x90;

// --- error codes (second byte of RSP_ERROR)
constexpr uint8_t ERR_UNSUPPORTED = 1;
constexpr uint8_t ERR_NO_ENTRY = 2;
constexpr uint8_t ERR_NO_RESOURCE = 3;
constexpr uint8_t ERR_WRONG_STATE = 4;
constexpr uint8_t ERR_STORAGE = 5;
constexpr uint8_t ERR_INVALID = 6;

// --- sizes and fixed values
constexpr int CONTACT_FRAME_SIZE = 148;   // RSP_CONTACT_RECORD / PUSH_CONTACT_CANDIDATE / CMD_WRITE_CONTACT
constexpr int DEVICE_FRAME_SIZE = 82;     // RSP_DEVICE
constexpr int SENDING_FRAME_SIZE = 10;    // RSP_SENDING
constexpr int DELIVERED_FRAME_SIZE = 9;   // PUSH_DELIVERED
constexpr uint8_t FIRMWARE_PROTOCOL_LEVEL = 13;
constexpr uint8_t DEVICE_CONST_BYTE2 = 175;
constexpr int8_t MAX_TX_POWER_DBM = 22;
constexpr int8_t MIN_TX_POWER_DBM = -9;
constexpr const char* FIRMWARE_BUILD_DATE = "14 Aug 2026";
constexpr const char* FIRMWARE_VERSION = "v1.17.1";
constexpr uint8_t EXTENDED_FRAMES_VERSION = 3;  // app_target_ver from which frames 16/17 are used
constexpr uint32_t SIGN_BUFFER_SIZE = 8192;
constexpr int MAX_CHANNEL_DATA_LEN = 167;

// Little-endian field access for frames, independent of the host's byte order.
namespace le {
inline void put16(uint8_t* d, uint16_t v) { d[0] = v & 0xFF; d[1] = v >> 8; }
inline void put32(uint8_t* d, uint32_t v) {
  d[0] = v & 0xFF; d[1] = (v >> 8) & 0xFF; d[2] = (v >> 16) & 0xFF; d[3] = v >> 24;
}
inline uint16_t get16(const uint8_t* s) { return static_cast<uint16_t>(s[0] | (s[1] << 8)); }
inline uint32_t get32(const uint8_t* s) {
  return s[0] | (s[1] << 8) | (s[2] << 16) | (static_cast<uint32_t>(s[3]) << 24);
}
}  // namespace le

// Codes and frame layouts of the companion protocol, as an app sees them.
// A frame is 1..176 bytes: byte 0 is the code; integers are little-endian.
// On the byte stream each frame is preceded by a start byte ('<' to the
// node, '>' from it) and a 16-bit little-endian length.
// docs/companion-protocol.md describes every frame byte by byte.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnwick::client {

constexpr size_t kMaxFrame = 176;
constexpr uint8_t kToNode = 0x3C;    // '<'
constexpr uint8_t kFromNode = 0x3E;  // '>'
constexpr uint8_t kFirstPush = 0x80;
constexpr uint8_t kNoPath = 0xFF;    // path length byte: no path known / came direct
constexpr int kChannelSlots = 40;
constexpr size_t kContactFrame = 148;
// Version an app declares with CMD_QUERY_DEVICE; 3 selects the stored
// message frames with signal quality (codes 16, 17).
constexpr uint8_t kAppTargetVersion = 3;

enum Cmd : uint8_t {
  CMD_HELLO = 1,
  CMD_SEND_DIRECT_TEXT = 2,
  CMD_POST_CHANNEL_TEXT = 3,
  CMD_LIST_CONTACTS = 4,
  CMD_READ_CLOCK = 5,
  CMD_WRITE_CLOCK = 6,
  CMD_ANNOUNCE_SELF = 7,
  CMD_WRITE_NODE_NAME = 8,
  CMD_WRITE_CONTACT = 9,
  CMD_FETCH_QUEUED = 10,
  CMD_WRITE_RADIO = 11,
  CMD_WRITE_TX_POWER = 12,
  CMD_FORGET_PATH = 13,
  CMD_WRITE_POSITION = 14,
  CMD_DROP_CONTACT = 15,
  CMD_BROADCAST_CARD = 16,
  CMD_EXPORT_CARD = 17,
  CMD_IMPORT_CARD = 18,
  CMD_RESTART = 19,
  CMD_READ_POWER_STORAGE = 20,
  CMD_WRITE_TIMING = 21,
  CMD_QUERY_DEVICE = 22,
  CMD_EXPORT_KEY = 23,
  CMD_IMPORT_KEY = 24,
  CMD_EMIT_RAW = 25,
  CMD_REMOTE_LOGIN = 26,
  CMD_REMOTE_STATUS = 27,
  CMD_REMOTE_CONNECTED = 28,
  CMD_REMOTE_LOGOUT = 29,
  CMD_READ_CONTACT = 30,
  CMD_READ_CHANNEL = 31,
  CMD_WRITE_CHANNEL = 32,
  CMD_SIGN_BEGIN = 33,
  CMD_SIGN_APPEND = 34,
  CMD_SIGN_COMPLETE = 35,
  CMD_TRACE_ROUTE = 36,
  CMD_WRITE_PIN = 37,
  CMD_WRITE_OPTIONS = 38,
  CMD_REQUEST_TELEMETRY = 39,
  CMD_READ_SENSOR_SETTINGS = 40,
  CMD_WRITE_SENSOR_SETTING = 41,
  CMD_READ_HEARD_PATH = 42,
  CMD_READ_TIMING = 43,
  CMD_REMOTE_REQUEST = 50,
  CMD_FACTORY_WIPE = 51,
  CMD_DISCOVER_PATH = 52,
  CMD_WRITE_TEMP_SCOPE = 54,
  CMD_EMIT_CONTROL = 55,
  CMD_READ_COUNTERS = 56,
  CMD_REMOTE_ANON = 57,
  CMD_WRITE_AUTOADD = 58,
  CMD_READ_AUTOADD = 59,
  CMD_READ_REPEAT_BANDS = 60,
  CMD_WRITE_PATH_HASH_MODE = 61,
  CMD_POST_CHANNEL_DATA = 62,
  CMD_WRITE_DEFAULT_SCOPE = 63,
  CMD_READ_DEFAULT_SCOPE = 64,
  CMD_INJECT_PACKET = 65,
};

enum Rsp : uint8_t {
  RSP_OK = 0,
  RSP_ERROR = 1,
  RSP_CONTACTS_BEGIN = 2,
  RSP_CONTACT_RECORD = 3,
  RSP_CONTACTS_END = 4,
  RSP_NODE_INFO = 5,
  RSP_SENDING = 6,
  RSP_DIRECT_TEXT = 7,
  RSP_CHANNEL_TEXT = 8,
  RSP_CLOCK = 9,
  RSP_QUEUE_EMPTY = 10,
  RSP_CARD = 11,
  RSP_POWER_STORAGE = 12,
  RSP_DEVICE = 13,
  RSP_KEY = 14,
  RSP_DIRECT_TEXT_EX = 16,
  RSP_CHANNEL_TEXT_EX = 17,
  RSP_CHANNEL_RECORD = 18,
  RSP_SIGN_READY = 19,
  RSP_SIGNED = 20,
  RSP_SENSOR_SETTINGS = 21,
  RSP_HEARD_PATH = 22,
  RSP_TIMING = 23,
  RSP_COUNTERS = 24,
  RSP_AUTOADD = 25,
  RSP_REPEAT_BANDS = 26,
  RSP_CHANNEL_DATA = 27,
  RSP_DEFAULT_SCOPE = 28,
};

enum Push : uint8_t {
  PUSH_ADVERT_HEARD = 0x80,
  PUSH_PATH_LEARNED = 0x81,
  PUSH_DELIVERED = 0x82,
  PUSH_MAIL_WAITING = 0x83,
  PUSH_RAW_RECEIVED = 0x84,
  PUSH_LOGIN_ACCEPTED = 0x85,
  PUSH_LOGIN_REFUSED = 0x86,
  PUSH_STATUS_REPLY = 0x87,
  PUSH_RADIO_LOG = 0x88,
  PUSH_TRACE_RESULT = 0x89,
  PUSH_CONTACT_CANDIDATE = 0x8A,
  PUSH_TELEMETRY_REPLY = 0x8B,
  PUSH_REQUEST_REPLY = 0x8C,
  PUSH_PATH_FOUND = 0x8D,
  PUSH_CONTROL_RECEIVED = 0x8E,
  PUSH_CONTACT_REPLACED = 0x8F,
  PUSH_TABLE_FULL = 0x90,
};

enum Err : uint8_t {
  ERR_UNSUPPORTED = 1,
  ERR_NO_ENTRY = 2,
  ERR_NO_RESOURCE = 3,
  ERR_WRONG_STATE = 4,
  ERR_STORAGE = 5,
  ERR_INVALID = 6,
};

// A short human name of an error code ("no such entry").
const char* errorName(uint8_t err);
// The stable snake_case name of an error code ("no_entry"), as in JSON.
const char* errorId(uint8_t err);

}  // namespace tarnwick::client

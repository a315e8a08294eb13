// Codes and frame layouts of the companion protocol, as an app sees them.
// A frame is 1..176 bytes: byte 0 is the code; integers are little-endian.
// On the byte stream each frame is preceded by a start byte ('<' to the
// node, '>' from it) and a 16-bit little-endian length.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnwick::client {

constexpr size_t kMaxFrame = 176;
constexpr uint8_t kToNode = 0x3C;    // '<'
constexpr uint8_t kFromNode = 0x3E;  // '>'
constexpr uint8_t kFirstPush = 0x80;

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
  CMD_DROP_CONTACT = 15,
  CMD_EXPORT_CARD = 17,
  CMD_RESTART = 19,
  CMD_QUERY_DEVICE = 22,
  CMD_READ_CONTACT = 30,
  CMD_READ_COUNTERS = 56,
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
  RSP_DEVICE = 13,
  RSP_DIRECT_TEXT_EX = 16,
  RSP_CHANNEL_TEXT_EX = 17,
  RSP_COUNTERS = 24,
};

enum Push : uint8_t {
  PUSH_ADVERT_HEARD = 0x80,
  PUSH_PATH_LEARNED = 0x81,
  PUSH_DELIVERED = 0x82,
  PUSH_MAIL_WAITING = 0x83,
  PUSH_CONTACT_CANDIDATE = 0x8A,
};

enum Err : uint8_t {
  ERR_UNSUPPORTED = 1,
  ERR_NO_ENTRY = 2,
  ERR_NO_RESOURCE = 3,
  ERR_WRONG_STATE = 4,
  ERR_STORAGE = 5,
  ERR_INVALID = 6,
};

const char* errorName(uint8_t err);

}  // namespace tarnwick::client

// MyMesh command intake: the dispatcher over every command code and the
// handlers of the device, contact, messaging, channel and settings commands.
// cmd_frame holds the command with every byte past its length zeroed
// (checkSerialInterface), so a fixed field beyond a short frame reads as 0.
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "MyMesh.h"

namespace {

constexpr int KEY_OFFSET = 1;  // commands addressed by a 32-byte key carry it at bytes 1-32

// Compares only as many bytes as the word has, so anything may follow it. A frame cut short cannot
// match, because its missing letters read as 0.
bool textIs(const uint8_t* at, const char* word) { return memcmp(at, word, strlen(word)) == 0; }

// Encoded path-length byte -> number of path bytes it describes.
uint8_t pathByteLen(uint8_t path_len) {
  // The low bits count the hashes and the two size bits hold the hash size minus one. A count of 5
  // with size bits 01 gives 5 * 2 = 10 bytes.
  return (path_len & PATH_HASH_COUNT_MASK) * (((path_len >> PATH_HASH_SIZE_SHIFT) & 0x03) + 1);
}

// degrees -> int32 millionths, truncated; out-of-range values (a hand-edited
// settings file) saturate instead of overflowing.
uint32_t microDegrees(double deg) {
  // The cast truncates toward zero: 51.5 becomes 51500000, and a negative value keeps its two's
  // complement bits in the unsigned result.
  double v = deg * 1000000.0;
  // Both tests are negated so that NaN, which fails every comparison, is caught here and returns
  // INT32_MIN. Without that, NaN would reach the int32 cast, which is undefined for it.
  if (!(v > -2147483648.0)) return static_cast<uint32_t>(INT32_MIN);
  if (!(v < 2147483647.0)) return static_cast<uint32_t>(INT32_MAX);
  return static_cast<uint32_t>(static_cast<int32_t>(v));
}

}  // namespace

// The branch conditions of the command table. A code whose condition fails,
// an unassigned code, and a command this build does not serve all answer
// ERR_UNSUPPORTED alike.
void MyMesh::handleCmdFrame(size_t len) {
  // The error is written only when no handler ran. A handler that starts must send its own reply,
  // including its own errors, otherwise the app gets none.
  if (!dispatchCommand(len)) writeErrFrame(ERR_UNSUPPORTED);
}

// Returns true once a handler has been called, even if that handler answered with an error, and
// false when nothing has been written yet. The length tests here are the only ones for handlers
// that take no len, so a handler that reads a new fixed field needs its minimum raised in this
// table.
bool MyMesh::dispatchCommand(size_t len) {
  const uint8_t* f = cmd_frame;
  switch (f[0]) {
    case CMD_HELLO: if (len < 8) return false; cmdHello(); return true;
    // The text starts at byte 13, so 14 is the shortest frame that carries at least one character.
    case CMD_SEND_DIRECT_TEXT: if (len < 14) return false; cmdSendDirectText(len); return true;
    case CMD_POST_CHANNEL_TEXT: cmdPostChannelText(len); return true;
    case CMD_LIST_CONTACTS: cmdListContacts(len); return true;
    case CMD_READ_CLOCK: cmdReadClock(); return true;
    case CMD_WRITE_CLOCK: if (len < 5) return false; cmdWriteClock(); return true;
    case CMD_ANNOUNCE_SELF: cmdAnnounceSelf(len); return true;
    case CMD_WRITE_NODE_NAME: if (len < 2) return false; cmdWriteNodeName(len); return true;
    // 36 bytes reach through out_path_len at byte 35. The path, name and timestamp after it may be
    // missing and then read as 0.
    case CMD_WRITE_CONTACT: if (len < 36) return false; cmdWriteContact(len); return true;
    case CMD_FETCH_QUEUED: cmdFetchQueued(); return true;
    case CMD_WRITE_RADIO: cmdWriteRadio(len); return true;
    case CMD_WRITE_TX_POWER: cmdWriteTxPower(); return true;
    case CMD_FORGET_PATH: if (len < 33) return false; cmdForgetPath(); return true;
    case CMD_WRITE_POSITION: if (len < 9) return false; cmdWritePosition(); return true;
    case CMD_DROP_CONTACT: cmdDropContact(); return true;
    case CMD_BROADCAST_CARD: cmdBroadcastCard(); return true;
    case CMD_EXPORT_CARD: cmdExportCard(len); return true;
    case CMD_IMPORT_CARD: if (len < 99) return false; cmdImportCard(len); return true;
    // No length test is needed: a frame shorter than the word holds zeros there and fails the
    // comparison.
    case CMD_RESTART: if (!textIs(&f[1], "reboot")) return false; cmdRestart(); return true;
    case CMD_READ_POWER_STORAGE: cmdReadPowerStorage(); return true;
    case CMD_WRITE_TIMING: cmdWriteTiming(); return true;
    case CMD_QUERY_DEVICE: if (len < 2) return false; cmdQueryDevice(); return true;
    case CMD_EXPORT_KEY: cmdExportKey(); return true;
    case CMD_IMPORT_KEY: if (len < 65) return false; cmdImportKey(); return true;
    case CMD_READ_CONTACT: cmdReadContact(); return true;
    case CMD_READ_CHANNEL: if (len < 2) return false; cmdReadChannel(); return true;
    // 50 bytes are the code, slot, 32-byte name and 16-byte secret. A frame of 66 or more, long
    // enough for a 32-byte secret, is refused rather than cut to 16.
    case CMD_WRITE_CHANNEL: if (len >= 66 || len < 50) return false; cmdWriteChannel(len); return true;
    case CMD_SIGN_BEGIN: cmdSignBegin(); return true;
    case CMD_SIGN_APPEND: if (len < 2) return false; cmdSignAppend(len); return true;
    case CMD_SIGN_COMPLETE: cmdSignComplete(); return true;
    case CMD_WRITE_PIN: if (len < 5) return false; cmdWritePin(); return true;
    case CMD_WRITE_OPTIONS: cmdWriteOptions(len); return true;
    case CMD_READ_SENSOR_SETTINGS: cmdReadSensorSettings(); return true;
    case CMD_WRITE_SENSOR_SETTING: if (len < 4) return false; cmdWriteSensorSetting(len); return true;
    // One byte more than the other key commands need, because here the key starts at byte 2.
    case CMD_READ_HEARD_PATH: if (len < 34) return false; cmdReadHeardPath(); return true;
    case CMD_READ_TIMING: cmdReadTiming(); return true;
    case CMD_FACTORY_WIPE: if (!textIs(&f[1], "reset")) return false; cmdFactoryWipe(); return true;
    case CMD_WRITE_TEMP_SCOPE: if (len < 2 || f[1] > 1) return false; cmdWriteTempScope(len); return true;
    case CMD_READ_COUNTERS: if (len < 2) return false; cmdReadCounters(); return true;
    case CMD_WRITE_AUTOADD: cmdWriteAutoadd(len); return true;
    case CMD_READ_AUTOADD: cmdReadAutoadd(); return true;
    case CMD_READ_REPEAT_BANDS: cmdReadRepeatBands(); return true;
    case CMD_WRITE_PATH_HASH_MODE: if (f[1] != 0 || len < 3) return false; cmdWritePathHashMode(); return true;
    case CMD_POST_CHANNEL_DATA: cmdPostChannelData(len); return true;
    case CMD_WRITE_DEFAULT_SCOPE: cmdWriteDefaultScope(len); return true;
    case CMD_READ_DEFAULT_SCOPE: cmdReadDefaultScope(); return true;

    // Remote-node operations (MyMeshRemote.cpp)
    case CMD_EMIT_RAW: if (len < 6) return false; cmdEmitRaw(len); return true;
    case CMD_REMOTE_LOGIN: if (len < 33) return false; cmdRemoteLogin(len); return true;
    case CMD_REMOTE_STATUS: if (len < 33) return false; cmdRemoteStatus(); return true;
    case CMD_REMOTE_CONNECTED: if (len < 33) return false; cmdRemoteConnected(); return true;
    case CMD_REMOTE_LOGOUT: if (len < 33) return false; cmdRemoteLogout(); return true;
    case CMD_TRACE_ROUTE: if (len < 11) return false; cmdTraceRoute(len); return true;
    // Two forms pass: exactly 4 bytes, or 36 and more. Lengths 5 to 35 are refused, since they
    // hold only part of a key after the first 4 bytes.
    case CMD_REQUEST_TELEMETRY: if (len < 36 && len != 4) return false; cmdRequestTelemetry(len); return true;
    case CMD_REMOTE_REQUEST: if (len < 34) return false; cmdRemoteRequest(len); return true;
    case CMD_DISCOVER_PATH: if (f[1] != 0 || len < 34) return false; cmdDiscoverPath(); return true;
    case CMD_EMIT_CONTROL: if (len < 2 || f[1] < 0x80) return false; cmdEmitControl(len); return true;
    case CMD_REMOTE_ANON: if (len < 34) return false; cmdRemoteAnon(len); return true;
    case CMD_INJECT_PACKET: if (len < 4) return false; cmdInjectPacket(len); return true;

    default: return false;
  }
}

// ---------------------------------------------------------------- device

// RSP_NODE_INFO:
//   0 code 5 | 1 node type | 2 tx power | 3 max tx power | 4 public key (32) |
//   36 lat (4) | 40 lon (4) | 44 multi_acks | 45 advert_loc_policy |
//   46 telemetry modes | 47 manual_add_contacts | 48 freq kHz (4) |
//   52 bw Hz (4) | 56 sf | 57 cr | 58 node name (no terminator)
void MyMesh::cmdHello() {
  _iter_started = false;  // a running listing is abandoned without its end frame
  uint8_t* o = out_frame;
  o[0] = RSP_NODE_INFO;
  o[1] = ADV_TYPE_CHAT;
  o[2] = static_cast<uint8_t>(_prefs.tx_power_dbm);
  o[3] = MAX_TX_POWER_DBM;
  memcpy(&o[4], self_id.pub_key, PUB_KEY_SIZE);
  // The position comes from the sensor manager's current values, not from _prefs.
  le::put32(&o[36], microDegrees(_host->sensors().node_lat));
  le::put32(&o[40], microDegrees(_host->sensors().node_lon));
  o[44] = _prefs.multi_acks;
  o[45] = _prefs.advert_loc_policy;
  // Three 2-bit modes share one byte, and the masks stop an out-of-range setting from spilling
  // into its neighbour. Base 2, location 1 and environment 0 give 2 | 4 = 6.
  o[46] = (_prefs.telemetry_mode_base & 3) | ((_prefs.telemetry_mode_loc & 3) << 2) |
          ((_prefs.telemetry_mode_env & 3) << 4);
  o[47] = _prefs.manual_add_contacts;
  // Both radio values are stored as floats in units 1000 times larger than those sent: 868.5 goes
  // out as 868500 kHz, and a bandwidth of 62.5 as 62500 Hz.
  le::put32(&o[48], static_cast<uint32_t>(_prefs.freq * 1000.0f));
  le::put32(&o[52], static_cast<uint32_t>(_prefs.bw * 1000.0f));
  o[56] = _prefs.sf;
  o[57] = _prefs.cr;
  // The name is last and has no terminator, so the app finds its length from the frame length:
  // total minus 58.
  size_t n = strnlen(_prefs.node_name, sizeof(_prefs.node_name) - 1);
  memcpy(&o[58], _prefs.node_name, n);
  writeFrame(o, 58 + n);
}

// RSP_DEVICE, 82 bytes:
//   0 code 13 | 1 protocol level 13 | 2 175 | 3 channel slots 40 | 4 ble_pin (4) |
//   8 build date (12) | 20 manufacturer (40) | 60 version (20) | 80 repeat | 81 path_hash_mode
void MyMesh::cmdQueryDevice() {
  // This sets which form incoming messages take. The receive hooks compare it with
  // EXTENDED_FRAMES_VERSION when they build a frame, so messages already queued keep the form they
  // were built in.
  app_target_ver = cmd_frame[1];
  uint8_t* o = out_frame;
  // Clearing first pads the fixed-width strings and removes what the shared out_frame held before.
  // Each copy below stops one byte short of its field, so a terminator always remains.
  memset(o, 0, DEVICE_FRAME_SIZE);
  o[0] = RSP_DEVICE;
  o[1] = FIRMWARE_PROTOCOL_LEVEL;
  o[2] = DEVICE_CONST_BYTE2;
  o[3] = MAX_GROUP_CHANNELS;
  le::put32(&o[4], _prefs.ble_pin);
  memcpy(&o[8], FIRMWARE_BUILD_DATE, strnlen(FIRMWARE_BUILD_DATE, 11));
  const char* maker = _host->board().getManufacturerName();
  // A board without a manufacturer name leaves the 40-byte field all zero.
  if (maker) memcpy(&o[20], maker, strnlen(maker, 39));
  memcpy(&o[60], FIRMWARE_VERSION, strnlen(FIRMWARE_VERSION, 19));
  o[80] = _prefs.isRepeatEn() ? 1 : 0;
  o[81] = _prefs.path_hash_mode;
  writeFrame(o, DEVICE_FRAME_SIZE);
}

// ---------------------------------------------------------------- messaging

// CMD_SEND_DIRECT_TEXT: | 2 | txt_type | attempt | timestamp (4) | key prefix (6) | text |
// RSP_SENDING:          | 6 | flood | tag (4) | timeout ms (4) |
void MyMesh::cmdSendDirectText(size_t len) {
  uint8_t txt_type = cmd_frame[1];
  uint8_t attempt = cmd_frame[2];
  uint32_t msg_timestamp = le::get32(&cmd_frame[3]);
  // The text runs to the end of the frame without a terminator, and the send calls below take it
  // as a C string.
  cmd_frame[len] = 0;
  const char* text = reinterpret_cast<const char*>(&cmd_frame[13]);

  // The recipient is looked up before the text type is checked, so a frame wrong in both ways
  // answers ERR_NO_ENTRY.
  ContactInfo* recipient = findContact(&cmd_frame[7], 6);
  if (recipient == nullptr) { writeErrFrame(ERR_NO_ENTRY); return; }
  if (txt_type != TEXT_KIND_PLAIN && txt_type != TEXT_KIND_COMMAND) { writeErrFrame(ERR_UNSUPPORTED); return; }

  uint32_t expected_ack = 0, est_timeout = 0;
  int result;
  if (txt_type == TEXT_KIND_COMMAND) {
    // A command does not use the app's timestamp; it is replaced by a unique time from the node's
    // clock.
    msg_timestamp = getRTCClock()->getCurrentTimeUnique();
    result = sendCommandData(*recipient, msg_timestamp, attempt, text, est_timeout);
  } else {
    result = sendMessage(*recipient, msg_timestamp, attempt, text, expected_ack, est_timeout);
  }
  if (result == SEND_FAILED) { writeErrFrame(ERR_NO_RESOURCE); return; }

  // sendCommandData has no ack output, so for a command expected_ack stays 0: no table entry is
  // made and the app receives tag 0.
  if (expected_ack != 0) {
    // The table is a ring: once it is full, the next send overwrites the oldest entry, whether or
    // not its ack arrived. The key is copied, so the entry does not depend on the contact keeping
    // its place in the table.
    AckTableEntry& e = expected_ack_table[next_ack_idx];
    e.msg_sent = _ms_clock->getMillis();
    e.ack = expected_ack;
    memcpy(e.pub_key, recipient->id.pub_key, PUB_KEY_SIZE);
    next_ack_idx = (next_ack_idx + 1) % EXPECTED_ACK_TABLE_SIZE;
  }
  uint8_t o[SENDING_FRAME_SIZE];
  o[0] = RSP_SENDING;
  o[1] = result == SEND_FLOOD ? 1 : 0;
  le::put32(&o[2], expected_ack);
  le::put32(&o[6], est_timeout);
  writeFrame(o, sizeof(o));
}

// A slot never written reads as an all-zero key; sending with it would post in
// a channel anyone can read, so such a slot counts as missing.
bool MyMesh::getUsedChannel(int idx, ChannelDetails& ch) {
  // Callers cannot tell an invalid index from an unused slot, as both return false. cmdReadChannel
  // calls getChannel directly instead, so it can still report a slot that is not in use.
  if (!getChannel(idx, ch)) return false;
  for (uint8_t b : ch.channel.secret) {
    if (b != 0) return true;
  }
  return false;
}

// CMD_POST_CHANNEL_TEXT: | 3 | txt_type | channel_idx | timestamp (4) | text (len - 7) |
void MyMesh::cmdPostChannelText(size_t len) {
  // Shorter than the fixed fields: there is no text length to send (left open;
  // answered as a malformed argument).
  if (len < 7) { writeErrFrame(ERR_INVALID); return; }
  if (cmd_frame[1] != TEXT_KIND_PLAIN) { writeErrFrame(ERR_UNSUPPORTED); return; }
  ChannelDetails ch;
  uint32_t msg_timestamp = le::get32(&cmd_frame[3]);
  const char* text = reinterpret_cast<const char*>(&cmd_frame[7]);
  // getUsedChannel must run first because it fills ch for the send. A missing channel and a failed
  // send both answer ERR_NO_ENTRY. A 7-byte frame passes a text length of 0.
  if (getUsedChannel(cmd_frame[2], ch) &&
      sendGroupMessage(msg_timestamp, ch.channel, _prefs.node_name, text, static_cast<int>(len) - 7)) {
    writeOKFrame();
  } else {
    writeErrFrame(ERR_NO_ENTRY);
  }
}

// CMD_POST_CHANNEL_DATA: | 62 | channel_idx | path_len | path (n) | data_type (2) | payload |
void MyMesh::cmdPostChannelData(size_t len) {
  if (len <= 3) { writeErrFrame(ERR_INVALID); return; }
  uint8_t path_len = cmd_frame[2];
  if (path_len != ContactInfo::OUT_PATH_UNKNOWN && !mesh::Packet::isValidPathLen(path_len)) {
    writeErrFrame(ERR_INVALID);
    return;
  }
  // The unknown marker has no path bytes behind it and must not be decoded as a length. For other
  // values, the validity check above is what bounds n for the copy into path.
  size_t n = path_len == ContactInfo::OUT_PATH_UNKNOWN ? 0 : pathByteLen(path_len);
  ChannelDetails ch;
  if (!getUsedChannel(cmd_frame[1], ch)) { writeErrFrame(ERR_NO_ENTRY); return; }
  // A path or type reaching past the frame reads the zeroed tail of cmd_frame.
  if (3 + n + 2 > sizeof(cmd_frame)) { writeErrFrame(ERR_INVALID); return; }
  uint16_t data_type = le::get16(&cmd_frame[3 + n]);
  // Type 0 is reserved as invalid, which also catches a frame that ends before its type field,
  // because the missing bytes read as 0.
  if (data_type == 0) { writeErrFrame(ERR_INVALID); return; }
  // With a 4-byte path the type sits at byte 7 and the payload at byte 9, so a 20-byte frame
  // carries 11 payload bytes.
  size_t payload_at = 5 + n;
  // The comparison comes before the subtraction because both values are unsigned, and a short
  // frame would otherwise wrap to a huge length.
  int payload_len = len > payload_at ? static_cast<int>(len - payload_at) : 0;
  if (payload_len > MAX_CHANNEL_DATA_LEN) { writeErrFrame(ERR_INVALID); return; }
  uint8_t path[MAX_PATH_SIZE];
  memcpy(path, &cmd_frame[3], n);
  if (sendGroupData(ch.channel, path, path_len, data_type, &cmd_frame[payload_at], payload_len)) {
    writeOKFrame();
  } else {
    writeErrFrame(ERR_NO_RESOURCE);
  }
}

void MyMesh::cmdFetchQueued() {
  // Queued frames were built complete by the receive hooks, code byte included, so they go out
  // unchanged. Each command returns one frame at most; the app repeats it until RSP_QUEUE_EMPTY.
  int n = getFromOfflineQueue(out_frame);
  if (n > 0) {
    writeFrame(out_frame, n);
  } else {
    uint8_t b = RSP_QUEUE_EMPTY;
    writeFrame(&b, 1);
  }
}

// ---------------------------------------------------------------- contacts

// Contact record frame, 148 bytes:
//   0 code | 1 key (32) | 33 type | 34 flags | 35 out_path_len | 36 out_path (64) |
//   100 name (32) | 132 last_advert_timestamp (4) | 136 lat (4) | 140 lon (4) | 144 lastmod (4)
void MyMesh::writeContactRespFrame(uint8_t code, const ContactInfo& contact) {
  // Listings, single reads and the new-contact push share this layout and differ only in the code
  // byte. The record is built in out_frame, so anything the caller had there is lost.
  uint8_t* o = out_frame;
  memset(o, 0, CONTACT_FRAME_SIZE);
  o[0] = code;
  memcpy(&o[1], contact.id.pub_key, PUB_KEY_SIZE);
  o[33] = contact.type;
  o[34] = contact.flags;
  o[35] = contact.out_path_len;
  // The whole path array is sent whatever out_path_len says, which keeps the later fields at fixed
  // offsets.
  memcpy(&o[36], contact.out_path, MAX_PATH_SIZE);
  memcpy(&o[100], contact.name, strnlen(contact.name, sizeof(contact.name) - 1));
  le::put32(&o[132], contact.last_advert_timestamp);
  le::put32(&o[136], static_cast<uint32_t>(contact.gps_lat));
  le::put32(&o[140], static_cast<uint32_t>(contact.gps_lon));
  le::put32(&o[144], contact.lastmod);
  writeFrame(o, CONTACT_FRAME_SIZE);
}

// Reads the same offsets that writeContactRespFrame writes, so the app can return a record with
// only the code byte changed. Everything up to byte 135 is overwritten even when the frame is
// shorter, with the missing fields becoming 0. The caller must store last_mod in the contact
// itself.
void MyMesh::updateContactFromFrame(ContactInfo& contact, uint32_t& last_mod, const uint8_t* frame, int len) {
  memcpy(contact.id.pub_key, &frame[1], PUB_KEY_SIZE);
  contact.type = frame[33];
  contact.flags = frame[34];
  contact.out_path_len = frame[35];
  memcpy(contact.out_path, &frame[36], MAX_PATH_SIZE);
  memcpy(contact.name, &frame[100], sizeof(contact.name));
  // The table keeps names terminated; a 32-byte name loses its last byte.
  contact.name[sizeof(contact.name) - 1] = 0;
  contact.last_advert_timestamp = le::get32(&frame[132]);
  // Position and lastmod are optional tails. A 136-byte frame keeps the contact's position and the
  // caller's last_mod, a 144-byte frame replaces the position, and a 148-byte frame replaces both.
  if (len > 136) {
    contact.gps_lat = static_cast<int32_t>(le::get32(&frame[136]));
    contact.gps_lon = static_cast<int32_t>(le::get32(&frame[140]));
  }
  if (len > 144) last_mod = le::get32(&frame[144]);
  contact.shared_secret_valid = false;  // the key may have changed
}

void MyMesh::cmdListContacts(size_t len) {
  // There is one iterator and one filter, so a second listing would disturb the first. cmdHello
  // also clears the flag, which lets a reconnecting app start again.
  if (_iter_started) { writeErrFrame(ERR_WRONG_STATE); return; }
  // Without a full 4-byte time the filter is 0, which lets through each contact whose lastmod is
  // not 0.
  _iter_filter_since = len >= 5 ? le::get32(&cmd_frame[1]) : 0;
  uint8_t o[5];
  o[0] = RSP_CONTACTS_BEGIN;
  // This is the size of the whole table, not the number of records that will follow; with a
  // filter, fewer may arrive.
  le::put32(&o[1], static_cast<uint32_t>(getNumContacts()));
  writeFrame(o, sizeof(o));
  _iter = startContactsIterator();
  _iter_started = true;
  _iter_session = _serial->session();
  _most_recent_lastmod = 0;
}

// Handles one contact per call and must be called only while _iter_started is set. A contact the
// filter rejects uses up a call without sending a frame. When the iterator runs out, the end frame
// is sent and the flag cleared.
void MyMesh::contactListingStep() {
  ContactInfo c;
  if (_iter.hasNext(this, c)) {
    // The comparison is strict, so the app can pass the time from the last end frame as its next
    // filter and not get that same contact again.
    if (c.lastmod > _iter_filter_since) {
      writeContactRespFrame(RSP_CONTACT_RECORD, c);
      if (c.lastmod > _most_recent_lastmod) _most_recent_lastmod = c.lastmod;
    }
    return;
  }
  uint8_t o[5];
  o[0] = RSP_CONTACTS_END;
  // The newest lastmod among the records sent, or 0 when the filter let none through.
  le::put32(&o[1], _most_recent_lastmod);
  writeFrame(o, sizeof(o));
  _iter_started = false;
}

void MyMesh::cmdReadContact() {
  ContactInfo* c = findContact(&cmd_frame[KEY_OFFSET], PUB_KEY_SIZE);
  if (c == nullptr) { writeErrFrame(ERR_NO_ENTRY); return; }
  writeContactRespFrame(RSP_CONTACT_RECORD, *c);
}

void MyMesh::cmdWriteContact(size_t len) {
  // The current time is only the default; updateContactFromFrame replaces it when the frame
  // carries its own lastmod.
  uint32_t last_mod = getRTCClock()->getCurrentTime();
  ContactInfo* c = findContact(&cmd_frame[KEY_OFFSET], PUB_KEY_SIZE);
  if (c != nullptr) {
    // findContact returns a pointer, so this edits the existing entry in place and fields the
    // frame does not carry, such as sync_since, keep their values.
    updateContactFromFrame(*c, last_mod, cmd_frame, static_cast<int>(len));
    c->lastmod = last_mod;
    scheduleLazyContactSave();
    writeOKFrame();
    return;
  }
  // A new contact written without a position starts at 0, 0.
  ContactInfo fresh;
  updateContactFromFrame(fresh, last_mod, cmd_frame, static_cast<int>(len));
  fresh.lastmod = last_mod;
  fresh.sync_since = 0;
  // A refused contact returns before the save is scheduled, as nothing in the table has changed.
  if (!addContact(fresh)) { writeErrFrame(ERR_NO_RESOURCE); return; }
  scheduleLazyContactSave();
  writeOKFrame();
}

void MyMesh::cmdForgetPath() {
  ContactInfo* c = findContact(&cmd_frame[KEY_OFFSET], PUB_KEY_SIZE);
  if (c == nullptr) { writeErrFrame(ERR_NO_ENTRY); return; }
  // Only the length marker changes. The old path bytes stay in out_path but no longer count as a
  // route.
  c->out_path_len = ContactInfo::OUT_PATH_UNKNOWN;
  scheduleLazyContactSave();
  writeOKFrame();
}

void MyMesh::cmdDropContact() {
  ContactInfo* c = findContact(&cmd_frame[KEY_OFFSET], PUB_KEY_SIZE);
  if (c == nullptr || !removeContact(*c)) { writeErrFrame(ERR_NO_ENTRY); return; }
  // The key is taken from the command frame, not from c, because the entry c points to may no
  // longer hold this contact after removeContact.
  _store->deleteBlobByKey(&cmd_frame[KEY_OFFSET], PUB_KEY_SIZE);
  scheduleLazyContactSave();
  writeOKFrame();
}

void MyMesh::cmdBroadcastCard() {
  ContactInfo* c = findContact(&cmd_frame[KEY_OFFSET], PUB_KEY_SIZE);
  if (c == nullptr) { writeErrFrame(ERR_NO_ENTRY); return; }
  if (shareContactZeroHop(*c)) writeOKFrame();
  else writeErrFrame(ERR_NO_RESOURCE);
}

// Any non-zero policy includes the position. The result may be null, and otherwise the caller must
// send or release the packet.
mesh::Packet* MyMesh::createOwnAdvert() {
  if (_prefs.advert_loc_policy != 0) {
    return createSelfAdvert(_prefs.node_name, _host->sensors().node_lat, _host->sensors().node_lon);
  }
  return createSelfAdvert(_prefs.node_name);
}

// RSP_CARD: | 11 | advert packet in wire form |
void MyMesh::cmdExportCard(size_t len) {
  // A key needs 33 bytes with the code, so any shorter frame asks for the node's own card.
  if (len <= 32) {
    mesh::Packet* pkt = createOwnAdvert();
    if (pkt == nullptr) { writeErrFrame(ERR_NO_RESOURCE); return; }
    pkt->header |= ROUTE_FLOOD;
    uint8_t wire[MAX_TRANS_UNIT + 1];
    uint8_t n = pkt->writeTo(wire);
    // Released as soon as its bytes are in wire, ahead of the size check, so that no later return
    // leaks the packet.
    releasePacket(pkt);
    out_frame[0] = RSP_CARD;
    // The sum is computed as int, so n = 255 gives 256 and does not wrap to 0 as it would in a
    // uint8_t.
    if (1 + n > MAX_FRAME_SIZE) { writeErrFrame(ERR_NO_RESOURCE); return; }
    memcpy(&out_frame[1], wire, n);
    writeFrame(out_frame, 1 + n);
    return;
  }
  ContactInfo* c = findContact(&cmd_frame[KEY_OFFSET], PUB_KEY_SIZE);
  if (c == nullptr) { writeErrFrame(ERR_NO_ENTRY); return; }
  uint8_t blob[MAX_BLOB_LEN + 1];
  uint8_t n = exportContact(*c, blob);
  // A known contact with nothing to export gets the same answer as an unknown key.
  if (n == 0) { writeErrFrame(ERR_NO_ENTRY); return; }
  // An advert that came over a long path can exceed a frame; it cannot be sent.
  if (1 + n > MAX_FRAME_SIZE) { writeErrFrame(ERR_NO_RESOURCE); return; }
  out_frame[0] = RSP_CARD;
  memcpy(&out_frame[1], blob, n);
  writeFrame(out_frame, 1 + n);
}

void MyMesh::cmdImportCard(size_t len) {
  // Takes the bytes that follow the code in RSP_CARD. The dispatcher's minimum of 99 keeps len - 1
  // from wrapping.
  if (importContact(&cmd_frame[1], static_cast<uint8_t>(len - 1))) writeOKFrame();
  else writeErrFrame(ERR_INVALID);
}

// RSP_HEARD_PATH: | 22 | recv_timestamp (4) | path_len | path (n) |
void MyMesh::cmdReadHeardPath() {
  // updateAdvertPath fills this table and reuses the slot with the oldest time, so a node heard
  // earlier may already be gone. Only a key prefix is stored, so the rest of the requested key is
  // not compared.
  for (const AdvertPath& p : advert_paths) {
    if (p.recv_timestamp == 0) continue;  // never filled: its zero prefix names nobody
    if (memcmp(p.pubkey_prefix, &cmd_frame[2], sizeof(p.pubkey_prefix)) != 0) continue;
    uint8_t* o = out_frame;
    o[0] = RSP_HEARD_PATH;
    le::put32(&o[1], p.recv_timestamp);
    o[5] = p.path_len;
    uint8_t n = pathByteLen(p.path_len);
    // Limits the copy to the size of the stored array, whatever length the encoded byte describes.
    if (n > MAX_PATH_SIZE) n = MAX_PATH_SIZE;
    memcpy(&o[6], p.path, n);
    writeFrame(o, 6 + n);
    return;
  }
  writeErrFrame(ERR_NO_ENTRY);
}

void MyMesh::cmdWriteAutoadd(size_t len) {
  _prefs.autoadd_config = cmd_frame[1];
  // A 2-byte frame leaves the stored hop limit alone. Larger values are capped, so 200 is stored,
  // and later read back, as 64.
  if (len >= 3) _prefs.autoadd_max_hops = cmd_frame[2] > 64 ? 64 : cmd_frame[2];
  savePrefs();
  writeOKFrame();
}

void MyMesh::cmdReadAutoadd() {
  uint8_t o[3] = {RSP_AUTOADD, _prefs.autoadd_config, _prefs.autoadd_max_hops};
  writeFrame(o, sizeof(o));
}

// ---------------------------------------------------------------- channels

// RSP_CHANNEL_RECORD, 50 bytes: | 18 | slot | name (32) | secret, first 16 bytes |
void MyMesh::cmdReadChannel() {
  ChannelDetails ch;
  uint8_t idx = cmd_frame[1];
  if (!getChannel(idx, ch)) { writeErrFrame(ERR_NO_ENTRY); return; }
  uint8_t* o = out_frame;
  memset(o, 0, 50);
  o[0] = RSP_CHANNEL_RECORD;
  o[1] = idx;
  memcpy(&o[2], ch.name, strnlen(ch.name, sizeof(ch.name) - 1));
  // Only 16 bytes of the secret fit this record, matching what cmdWriteChannel accepts.
  memcpy(&o[34], ch.channel.secret, 16);
  writeFrame(o, 50);
}

void MyMesh::cmdWriteChannel(size_t len) {
  (void)len;
  uint8_t idx = cmd_frame[1];
  ChannelDetails ch;
  // A name may fill all 32 bytes with no terminator, so it goes through a buffer one byte longer
  // before being handled as a string.
  char name[33];
  memcpy(name, &cmd_frame[2], 32);
  name[32] = 0;
  StrHelper::strncpy(ch.name, name, sizeof(ch.name));
  // ch is a local and the frame supplies only 16 bytes, so the rest of the secret must be cleared
  // or stack leftovers would become part of the key.
  memset(ch.channel.secret, 0, sizeof(ch.channel.secret));
  memcpy(ch.channel.secret, &cmd_frame[34], 16);
  // The slot number is not checked in the dispatcher; setChannel rejects a bad one here, before
  // anything is saved.
  if (!setChannel(idx, ch)) { writeErrFrame(ERR_NO_ENTRY); return; }
  saveChannels();
  writeOKFrame();
}

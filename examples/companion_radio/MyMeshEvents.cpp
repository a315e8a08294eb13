// MyMesh event hooks: what the mesh and chat layers report becomes push frames
// for the app, or message frames in the offline queue announced by
// PUSH_MAIL_WAITING. Also the recently-heard table, telemetry answers to other
// nodes, and matching of responses against the pending remote operations.
// All of it runs inside the chat layer's loop pass, on the main thread.
#include <math.h>
#include <string.h>

#include "MyMesh.h"

namespace {

// SNR in dB -> the signed byte SNR x 4; RSSI in dBm -> signed byte (truncated).
uint8_t snrByte(float snr) { return static_cast<uint8_t>(static_cast<int8_t>(static_cast<int>(snr * 4.0f))); }
uint8_t rssiByte(float rssi) { return static_cast<uint8_t>(static_cast<int8_t>(static_cast<int>(rssi))); }

uint8_t pathByteLen(uint8_t path_len) {
  return (path_len & PATH_HASH_COUNT_MASK) * (((path_len >> PATH_HASH_SIZE_SHIFT) & 0x03) + 1);
}

// Path-length field of a stored message: the encoded byte when it came by
// flood, 0xFF when it came direct.
uint8_t arrivalPathLen(const mesh::Packet* pkt) {
  return pkt->isRouteFlood() ? static_cast<uint8_t>(pkt->path_len) : 0xFF;
}

constexpr uint8_t TELEMETRY_CHANNEL_SELF = 1;
constexpr uint8_t REQ_TYPE_GET_TELEMETRY = 3;

}  // namespace

// ---------------------------------------------------------------- adverts and paths

void MyMesh::onDiscoveredContact(ContactInfo& contact, bool is_new, uint8_t path_len, const uint8_t* path) {
  if (isAppConnected()) {
    if (is_new) {
      writeContactRespFrame(PUSH_CONTACT_CANDIDATE, contact);
    } else {
      uint8_t o[1 + PUB_KEY_SIZE];
      o[0] = PUSH_ADVERT_HEARD;
      memcpy(&o[1], contact.id.pub_key, PUB_KEY_SIZE);
      writeFrame(o, sizeof(o));
    }
  }
  if (path != nullptr && mesh::Packet::isValidPathLen(path_len)) updateAdvertPath(contact, path_len, path);
  if (!is_new) scheduleLazyContactSave();
}

void MyMesh::updateAdvertPath(const ContactInfo& contact, uint8_t path_len, const uint8_t* path) {
  AdvertPath* slot = nullptr;
  for (AdvertPath& p : advert_paths) {
    if (memcmp(p.pubkey_prefix, contact.id.pub_key, sizeof(p.pubkey_prefix)) == 0) { slot = &p; break; }
  }
  if (slot == nullptr) {
    slot = &advert_paths[0];
    for (AdvertPath& p : advert_paths) {
      if (p.recv_timestamp < slot->recv_timestamp) slot = &p;
    }
  }
  memcpy(slot->pubkey_prefix, contact.id.pub_key, sizeof(slot->pubkey_prefix));
  StrHelper::strzcpy(slot->name, contact.name, sizeof(slot->name));
  slot->recv_timestamp = getRTCClock()->getCurrentTime();
  slot->path_len = mesh::Packet::copyPath(slot->path, path, path_len);
}

void MyMesh::onContactPathUpdated(const ContactInfo& contact) {
  uint8_t o[1 + PUB_KEY_SIZE];
  o[0] = PUSH_PATH_LEARNED;
  memcpy(&o[1], contact.id.pub_key, PUB_KEY_SIZE);
  writeFrame(o, sizeof(o));
  scheduleLazyContactSave();
}

// PUSH_PATH_FOUND: | 0x8D | 0 | key prefix (6) | out_path_len | out_path | in_path_len | in_path |
bool MyMesh::onContactPathRecv(ContactInfo& contact, uint8_t* in_path, uint8_t in_path_len, uint8_t* out_path,
                               uint8_t out_path_len, uint8_t extra_type, uint8_t* extra, uint8_t extra_len) {
  if (extra_type == PKT_RESPONSE && extra_len >= 5 && pending_discovery != 0 &&
      le::get32(extra) == pending_discovery) {
    pending_discovery = 0;
    if (mesh::Packet::isValidPathLen(in_path_len) && mesh::Packet::isValidPathLen(out_path_len)) {
      uint8_t* o = out_frame;
      size_t n = 0;
      o[n++] = PUSH_PATH_FOUND;
      o[n++] = 0;
      memcpy(&o[n], contact.id.pub_key, 6); n += 6;
      o[n++] = out_path_len;
      memcpy(&o[n], out_path, pathByteLen(out_path_len)); n += pathByteLen(out_path_len);
      o[n++] = in_path_len;
      memcpy(&o[n], in_path, pathByteLen(in_path_len)); n += pathByteLen(in_path_len);
      writeFrame(o, n);
    }
    return false;  // a discovery never changes the stored path
  }
  return BaseChatMesh::onContactPathRecv(contact, in_path, in_path_len, out_path, out_path_len, extra_type, extra,
                                         extra_len);
}

void MyMesh::onContactsFull() {
  if (!isAppConnected()) return;
  uint8_t b = PUSH_TABLE_FULL;
  writeFrame(&b, 1);
}

void MyMesh::onContactOverwrite(const uint8_t* pub_key) {
  _store->deleteBlobByKey(pub_key, PUB_KEY_SIZE);
  if (!isAppConnected()) return;
  uint8_t o[1 + PUB_KEY_SIZE];
  o[0] = PUSH_CONTACT_REPLACED;
  memcpy(&o[1], pub_key, PUB_KEY_SIZE);
  writeFrame(o, sizeof(o));
}

// ---------------------------------------------------------------- messages

void MyMesh::queueMessageFrame(int len) {
  addToOfflineQueue(out_frame, len);
  if (isAppConnected()) {
    uint8_t b = PUSH_MAIL_WAITING;
    writeFrame(&b, 1);
  }
}

// Direct text, short form (7) / extended form (16):
//   short: 0 code | 1 key prefix (6) | 7 path_len | 8 txt_type | 9 timestamp (4) | 13 [author (4)] text
//   ext:   0 code | 1 snr x4 | 2 0 0 | 4 key prefix (6) | 10 path_len | 11 txt_type | 12 timestamp (4) |
//          16 [author (4)] text
void MyMesh::queueDirectText(const ContactInfo& from, mesh::Packet* pkt, uint8_t txt_type,
                             uint32_t sender_timestamp, const uint8_t* sender_prefix, const char* text) {
  uint8_t* o = out_frame;
  size_t n = 0;
  if (app_target_ver >= EXTENDED_FRAMES_VERSION) {
    o[n++] = RSP_DIRECT_TEXT_EX;
    o[n++] = static_cast<uint8_t>(pkt->_snr);
    o[n++] = 0;
    o[n++] = 0;
  } else {
    o[n++] = RSP_DIRECT_TEXT;
  }
  memcpy(&o[n], from.id.pub_key, 6); n += 6;
  o[n++] = arrivalPathLen(pkt);
  o[n++] = txt_type;
  le::put32(&o[n], sender_timestamp); n += 4;
  if (txt_type == TEXT_KIND_SIGNED) {
    memcpy(&o[n], sender_prefix, 4);
    n += 4;
  }
  size_t tlen = strlen(text);
  if (tlen > MAX_FRAME_SIZE - n) tlen = MAX_FRAME_SIZE - n;
  memcpy(&o[n], text, tlen);
  queueMessageFrame(static_cast<int>(n + tlen));
}

void MyMesh::onMessageRecv(const ContactInfo& from, mesh::Packet* pkt, uint32_t sender_timestamp, const char* text) {
  markConnectionActive(from);
  queueDirectText(from, pkt, TEXT_KIND_PLAIN, sender_timestamp, nullptr, text);
}

void MyMesh::onCommandDataRecv(const ContactInfo& from, mesh::Packet* pkt, uint32_t sender_timestamp,
                               const char* text) {
  markConnectionActive(from);
  queueDirectText(from, pkt, TEXT_KIND_COMMAND, sender_timestamp, nullptr, text);
}

void MyMesh::onSignedMessageRecv(const ContactInfo& from, mesh::Packet* pkt, uint32_t sender_timestamp,
                                 const uint8_t* sender_prefix, const char* text) {
  markConnectionActive(from);
  scheduleLazyContactSave();  // the chat layer moved the contact's sync_since
  queueDirectText(from, pkt, TEXT_KIND_SIGNED, sender_timestamp, sender_prefix, text);
}

// Channel text, short form (8) / extended form (17):
//   short: 0 code | 1 slot | 2 path_len | 3 txt_type 0 | 4 timestamp (4) | 8 text
//   ext:   0 code | 1 snr x4 | 2 0 0 | 4 slot | 5 path_len | 6 txt_type 0 | 7 timestamp (4) | 11 text
void MyMesh::onChannelMessageRecv(const mesh::GroupChannel& channel, mesh::Packet* pkt, uint32_t timestamp,
                                  const char* text) {
  uint8_t* o = out_frame;
  size_t n = 0;
  if (app_target_ver >= EXTENDED_FRAMES_VERSION) {
    o[n++] = RSP_CHANNEL_TEXT_EX;
    o[n++] = static_cast<uint8_t>(pkt->_snr);
    o[n++] = 0;
    o[n++] = 0;
  } else {
    o[n++] = RSP_CHANNEL_TEXT;
  }
  int idx = findChannelIdx(channel);
  o[n++] = idx < 0 ? 0xFF : static_cast<uint8_t>(idx);
  o[n++] = arrivalPathLen(pkt);
  o[n++] = TEXT_KIND_PLAIN;
  le::put32(&o[n], timestamp); n += 4;
  size_t tlen = strlen(text);
  if (tlen > MAX_FRAME_SIZE - n) tlen = MAX_FRAME_SIZE - n;
  memcpy(&o[n], text, tlen);
  queueMessageFrame(static_cast<int>(n + tlen));
}

// RSP_CHANNEL_DATA: | 27 | snr x4 | 0 0 | slot | path_len | data type (2) | n | data (n) |
void MyMesh::onChannelDataRecv(const mesh::GroupChannel& channel, mesh::Packet* pkt, uint16_t data_type,
                               const uint8_t* data, size_t data_len) {
  if (data_len > MAX_CHANNEL_DATA_LEN) return;
  uint8_t* o = out_frame;
  o[0] = RSP_CHANNEL_DATA;
  o[1] = static_cast<uint8_t>(pkt->_snr);
  o[2] = 0;
  o[3] = 0;
  int idx = findChannelIdx(channel);
  o[4] = idx < 0 ? 0xFF : static_cast<uint8_t>(idx);
  o[5] = arrivalPathLen(pkt);
  le::put16(&o[6], data_type);
  o[8] = static_cast<uint8_t>(data_len);
  memcpy(&o[9], data, data_len);
  queueMessageFrame(static_cast<int>(9 + data_len));
}

// ---------------------------------------------------------------- requests and responses

// Telemetry request (type 3) from a contact: | 3 | permissions not wanted | ...
// Reply: | sender_timestamp (4) | telemetry |
uint8_t MyMesh::onContactRequest(const ContactInfo& contact, uint32_t sender_timestamp, const uint8_t* data,
                                 uint8_t len, uint8_t* reply) {
  if (len < 1 || data[0] != REQ_TYPE_GET_TELEMETRY) return 0;
  const uint8_t modes[3] = {_prefs.telemetry_mode_base, _prefs.telemetry_mode_loc, _prefs.telemetry_mode_env};
  uint8_t perms = 0;
  for (int i = 0; i < 3; i++) {
    if (modes[i] == 2 || (modes[i] == 1 && (contact.flags & (0x02 << i)))) perms |= 1 << i;
  }
  uint8_t not_wanted = len >= 2 ? data[1] : 0;
  perms &= ~not_wanted;
  if ((perms & 0x01) == 0) return 0;

  mesh::MainBoard& board = _host->board();
  telemetry.reset();
  telemetry.addVoltage(TELEMETRY_CHANNEL_SELF, static_cast<float>(board.getBattMilliVolts()) / 1000.0f);
  _host->sensors().querySensors(perms, telemetry);
  float t = board.getMCUTemperature();
  if (!isnan(t)) telemetry.addTemperature(TELEMETRY_CHANNEL_SELF, t);

  // reply is the chat layer's 255-byte buffer; 4 + at most 180 bytes fit.
  le::put32(reply, sender_timestamp);
  memcpy(&reply[4], telemetry.getBuffer(), telemetry.getSize());
  return static_cast<uint8_t>(4 + telemetry.getSize());
}

// Response data start with the request's 4-byte tag. Tags are matched only
// while an operation is pending (non-zero), so a response carrying tag 0
// never matches an idle slot.
void MyMesh::onContactResponse(const ContactInfo& contact, const uint8_t* data, uint8_t len) {
  // The login reply's fixed fields (up to byte 12) are read from a zero-padded copy.
  uint8_t d[13] = {};
  memcpy(d, data, len < sizeof(d) ? len : sizeof(d));
  uint32_t tag = le::get32(d);
  uint32_t key_prefix = le::get32(contact.id.pub_key);
  uint8_t* o = out_frame;

  if (pending_login != 0 && pending_login == key_prefix) {
    pending_login = 0;
    if (d[4] == 'O' && d[5] == 'K') {
      o[0] = PUSH_LOGIN_ACCEPTED;
      o[1] = 0;
      memcpy(&o[2], contact.id.pub_key, 6);
      writeFrame(o, 8);
    } else if (d[4] == 0) {
      uint16_t keep_alive_secs = static_cast<uint16_t>(d[5]) * 16;
      if (keep_alive_secs > 0) startConnection(contact, keep_alive_secs);
      o[0] = PUSH_LOGIN_ACCEPTED;
      o[1] = d[6];
      memcpy(&o[2], contact.id.pub_key, 6);
      le::put32(&o[8], tag);
      o[12] = d[7];
      o[13] = d[12];
      writeFrame(o, 14);
    } else {
      o[0] = PUSH_LOGIN_REFUSED;
      o[1] = 0;
      memcpy(&o[2], contact.id.pub_key, 6);
      writeFrame(o, 8);
    }
    return;
  }
  if (len <= 4) return;
  size_t body = len - 4;
  if (pending_status != 0 && pending_status == key_prefix) {
    pending_status = 0;
    if (8 + body > MAX_FRAME_SIZE) return;  // cannot reach the app; never built past out_frame
    o[0] = PUSH_STATUS_REPLY;
    o[1] = 0;
    memcpy(&o[2], contact.id.pub_key, 6);
    memcpy(&o[8], &data[4], body);
    writeFrame(o, 8 + body);
  } else if (pending_telemetry != 0 && tag == pending_telemetry) {
    pending_telemetry = 0;
    if (8 + body > MAX_FRAME_SIZE) return;
    o[0] = PUSH_TELEMETRY_REPLY;
    o[1] = 0;
    memcpy(&o[2], contact.id.pub_key, 6);
    memcpy(&o[8], &data[4], body);
    writeFrame(o, 8 + body);
  } else if (pending_req != 0 && tag == pending_req) {
    pending_req = 0;
    if (6 + body > MAX_FRAME_SIZE) return;
    o[0] = PUSH_REQUEST_REPLY;
    o[1] = 0;
    le::put32(&o[2], tag);
    memcpy(&o[6], &data[4], body);
    writeFrame(o, 6 + body);
  }
}

// ---------------------------------------------------------------- raw traffic

// PUSH_RADIO_LOG: | 0x88 | snr x4 | rssi | raw frame |
void MyMesh::logRxRaw(float snr, float rssi, const uint8_t* raw, int len) {
  if (!isAppConnected() || len < 0 || len > MAX_FRAME_SIZE - 3) return;
  uint8_t* o = out_frame;
  o[0] = PUSH_RADIO_LOG;
  o[1] = snrByte(snr);
  o[2] = rssiByte(rssi);
  memcpy(&o[3], raw, len);
  writeFrame(o, 3 + len);
}

// PUSH_RAW_RECEIVED: | 0x84 | snr x4 | rssi | 0xFF | payload |
void MyMesh::onRawDataRecv(mesh::Packet* packet) {
  if (packet->payload_len + 4u > sizeof(out_frame) || !isAppConnected()) return;
  uint8_t* o = out_frame;
  o[0] = PUSH_RAW_RECEIVED;
  o[1] = snrByte(_radio->getLastSNR());
  o[2] = rssiByte(_radio->getLastRSSI());
  o[3] = 0xFF;
  memcpy(&o[4], packet->payload, packet->payload_len);
  writeFrame(o, 4 + packet->payload_len);
}

// PUSH_CONTROL_RECEIVED: | 0x8E | snr x4 | rssi | path_len | payload |
void MyMesh::onControlDataRecv(mesh::Packet* packet) {
  if (packet->payload_len + 4u > sizeof(out_frame) || !isAppConnected()) return;
  uint8_t* o = out_frame;
  o[0] = PUSH_CONTROL_RECEIVED;
  o[1] = snrByte(_radio->getLastSNR());
  o[2] = rssiByte(_radio->getLastRSSI());
  o[3] = static_cast<uint8_t>(packet->path_len);
  memcpy(&o[4], packet->payload, packet->payload_len);
  writeFrame(o, 4 + packet->payload_len);
}

// PUSH_TRACE_RESULT: | 0x89 | 0 | path_len | flags | tag (4) | auth (4) |
//                    hashes (path_len) | snr per hop (hops) | own snr |
void MyMesh::onTraceRecv(mesh::Packet* packet, uint32_t tag, uint32_t auth_code, uint8_t flags,
                         const uint8_t* path_snrs, const uint8_t* path_hashes, uint8_t path_len) {
  uint8_t path_sz = flags & 3;
  size_t hops = path_len >> path_sz;
  size_t total = 13 + path_len + hops;
  if (total > sizeof(out_frame) || !isAppConnected()) return;
  uint8_t* o = out_frame;
  o[0] = PUSH_TRACE_RESULT;
  o[1] = 0;
  o[2] = path_len;
  o[3] = flags;
  le::put32(&o[4], tag);
  le::put32(&o[8], auth_code);
  memcpy(&o[12], path_hashes, path_len);
  memcpy(&o[12 + path_len], path_snrs, hops);
  o[12 + path_len + hops] = static_cast<uint8_t>(packet->_snr);
  writeFrame(o, total);
}

// BaseChatMesh: requests, logins and keep-alive connections to remote nodes.
#include "helpers/BaseChatMesh.h"

#include <stdio.h>
#include <string.h>

#include "helpers/ChatWire.h"

using namespace chat_wire;

// ---------------------------------------------------------------- requests and logins

// Login plaintext:   | tag (4) | sync_since (4, server nodes only) | password (<= 15) |
// Typed request:     | tag (4) | type (1) | 0 0 0 0 | random (4) |        = 13 bytes
// Request with data: | tag (4) | data (<= 168) |
// Anonymous request: | tag (4) | data |
int BaseChatMesh::sendLogin(const ContactInfo& recipient, const char* password, uint32_t& est_timeout) {
  // Sized for the longest form, 4 + 4 + 15 = 23 bytes. Password "hello" gives 13 bytes to a room
  // and 9 to other contact types, since the layout shifts when sync_since is left out.
  uint8_t plain[4 + 4 + MAX_LOGIN_PASSWORD];
  // Stays local, unlike in the request methods, so the caller gets no tag to match a login reply
  // against.
  uint32_t tag = getRTCClock()->getCurrentTimeUnique();
  putLE32(plain, tag);
  size_t len = 4;
  if (recipient.type == ADV_TYPE_ROOM) {
    putLE32(&plain[len], recipient.sync_since);
    len += 4;
  }
  // A null password counts as empty, and one longer than 15 bytes is cut without an error. Neither
  // a terminator nor a length byte is added.
  size_t pw_len = password ? strnlen(password, MAX_LOGIN_PASSWORD) : 0;
  if (pw_len > 0) memcpy(&plain[len], password, pw_len);
  len += pw_len;
  // Takes self_id as the sender, which the createDatagram calls in sendRequest do not pass.
  mesh::Packet* pkt = createAnonDatagram(PKT_ANON_REQUEST, self_id, recipient.id, recipient.getSharedSecret(self_id),
                                         plain, len);
  return sendRequestPacket(recipient, pkt, est_timeout);
}

int BaseChatMesh::sendAnonReq(const ContactInfo& recipient, const uint8_t* data, uint8_t len, uint32_t& tag,
                              uint32_t& est_timeout) {
  // Holds the largest uint8_t len, 255, after the tag, so the copy needs no bounds check.
  uint8_t plain[4 + 255];
  tag = getRTCClock()->getCurrentTimeUnique();
  putLE32(plain, tag);
  // Null data sends the bare tag whatever len says, so uninitialised stack bytes stay out of the
  // packet.
  if (len > 0 && data) memcpy(&plain[4], data, len);
  else len = 0;
  mesh::Packet* pkt = createAnonDatagram(PKT_ANON_REQUEST, self_id, recipient.id, recipient.getSharedSecret(self_id),
                                         plain, 4 + len);
  return sendRequestPacket(recipient, pkt, est_timeout);
}

int BaseChatMesh::sendRequest(const ContactInfo& recipient, const uint8_t* req_data, uint8_t data_len,
                              uint32_t& tag, uint32_t& est_timeout) {
  // Must precede the copy: data_len can reach 255 while the buffer has room for 168. On this
  // return tag and est_timeout are left unwritten.
  if (data_len > MAX_REQUEST_DATA_LEN) return SEND_FAILED;
  uint8_t plain[4 + MAX_REQUEST_DATA_LEN];
  tag = getRTCClock()->getCurrentTimeUnique();
  putLE32(plain, tag);
  if (data_len > 0 && req_data) memcpy(&plain[4], req_data, data_len);
  else data_len = 0;
  mesh::Packet* pkt = createDatagram(PKT_REQUEST, recipient.id, recipient.getSharedSecret(self_id), plain,
                                     4 + data_len);
  return sendRequestPacket(recipient, pkt, est_timeout);
}

int BaseChatMesh::sendRequest(const ContactInfo& recipient, uint8_t req_type, uint32_t& tag,
                              uint32_t& est_timeout) {
  uint8_t plain[13];
  tag = getRTCClock()->getCurrentTimeUnique();
  putLE32(plain, tag);
  plain[4] = req_type;
  memset(&plain[5], 0, 4);
  // Makes the plaintext of two requests of the same type differ by more than their tags.
  getRNG()->random(&plain[9], 4);
  mesh::Packet* pkt = createDatagram(PKT_REQUEST, recipient.id, recipient.getSharedSecret(self_id), plain,
                                     sizeof(plain));
  return sendRequestPacket(recipient, pkt, est_timeout);
}

// ---------------------------------------------------------------- connections

bool BaseChatMesh::startConnection(const ContactInfo& contact, uint16_t keep_alive_secs) {
  ConnectionInfo* found = nullptr;
  // The scan goes on past free entries because a live one for this server may sit further down,
  // and stopping early would give the server two. With slots 3 and 9 free and the server live in
  // 12, slot 12 is reused; without a live entry, slot 9 is taken.
  for (auto& c : connections) {
    if (c.keep_alive_millis == 0) {
      found = &c;  // a later free entry replaces an earlier one
    } else if (c.server_id.matches(contact.id)) {
      found = &c;
      break;
    }
  }
  if (found == nullptr) return false;
  found->server_id = contact.id;
  // The longest interval, 65535 s, becomes 65,535,000 ms, which also fits the 32-bit int that
  // futureMillis is given.
  found->keep_alive_millis = static_cast<uint32_t>(keep_alive_secs) * 1000;
  found->next_ping = futureMillis(static_cast<int>(found->keep_alive_millis));
  found->expected_ack = 0;
  found->last_activity = nowSecs();
  return true;
}

void BaseChatMesh::stopConnection(const uint8_t* pub_key) {
  for (auto& c : connections) {
    if (c.server_id.matches(pub_key)) {
      c.keep_alive_millis = 0;
      c.next_ping = 0;
      c.expected_ack = 0;
      c.last_activity = 0;
      return;
    }
  }
}

bool BaseChatMesh::hasConnectionTo(const uint8_t* pub_key) {
  for (auto& c : connections) {
    // The keep-alive test is needed because stopConnection leaves server_id in the freed entry.
    if (c.keep_alive_millis > 0 && c.server_id.matches(pub_key)) return true;
  }
  return false;
}

void BaseChatMesh::markConnectionActive(const ContactInfo& contact) {
  for (auto& c : connections) {
    if (c.keep_alive_millis > 0 && c.server_id.matches(contact.id)) {
      c.last_activity = nowSecs();
      // Activity pushes the next ping a full interval out; expected_ack is kept, so an outstanding
      // ack can still match.
      c.next_ping = futureMillis(static_cast<int>(c.keep_alive_millis));
      return;
    }
  }
}

ContactInfo* BaseChatMesh::checkConnectionsAck(const uint8_t* data) {
  // Reads four bytes, so the caller must supply at least that many.
  uint32_t ack = getLE32(data);
  for (auto& c : connections) {
    if (c.keep_alive_millis > 0 && c.expected_ack == ack) {
      c.expected_ack = 0;
      c.last_activity = nowSecs();
      c.next_ping = futureMillis(static_cast<int>(c.keep_alive_millis));
      // Compares the full key, so a contact sharing only a prefix is not returned. The entry is
      // already refreshed here, whatever the lookup finds.
      return lookupContactByPubKey(c.server_id.pub_key, PUB_KEY_SIZE);
    }
  }
  return nullptr;
}

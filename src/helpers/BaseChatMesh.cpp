/*
 * Keeps the contact table and runs the one-to-one chat protocol on top of mesh::Mesh. Adverts
 * create or refresh contacts; texts, commands and requests travel by a contact's known path or by
 * flood, and incoming ones are answered with acks, responses or return paths. searchPeersByHash()
 * fills matching_peer_indexes, and the peer callbacks take a position in that list, so the search
 * must come first. temp_buf is scratch space shared by advert storage, sharing and request
 * replies. loop() drives the single send timer and the one pending import.
 */
#include "helpers/BaseChatMesh.h"

#include <stdio.h>
#include <string.h>

#include "helpers/ChatWire.h"

using namespace chat_wire;
// Hands out copies, so changes to dest do not reach the table. The position is a plain slot index:
// if a regular contact before it is removed between two calls, the later ones move down and one is
// passed over.
bool ContactsIterator::hasNext(const BaseChatMesh* mesh, ContactInfo& dest) {
  if (next_idx >= mesh->getTotalContactSlots()) return false;
  dest = mesh->contacts[next_idx++];
  return true;
}

// num_contacts starts behind the transient area, so the first regular contact is appended after
// those slots.
BaseChatMesh::BaseChatMesh(mesh::Radio& radio, mesh::MillisecondClock& ms, mesh::RNG& rng,
                           mesh::RTCClock& rtc, mesh::PacketManager& mgr, mesh::MeshTables& tables)
    : mesh::Mesh(radio, ms, rng, rtc, mgr, tables), num_contacts(NUM_TRANSIENT_CONTACTS),
      _pendingLoopback(nullptr), num_channels(0), txt_send_timeout(0) {
  memset(matching_peer_indexes, 0, sizeof(matching_peer_indexes));
  memset(temp_buf, 0, sizeof(temp_buf));
  for (auto& ch : channels) ch = ChannelDetails();
  for (auto& c : connections) c = ConnectionInfo();
  resetContacts();
}

uint32_t BaseChatMesh::nowSecs() {
  return getRTCClock()->getCurrentTime();
}

// ---------------------------------------------------------------- contacts

void BaseChatMesh::resetContacts() {
  // Only the transient slots are wiped. Regular entries fall out of use because num_contacts drops
  // below them, and later allocations write over them.
  for (int i = 0; i < NUM_TRANSIENT_CONTACTS; i++) contacts[i] = ContactInfo();
  num_contacts = NUM_TRANSIENT_CONTACTS;
}

// Picks a slot but does not fill it; the caller must do so at once, because an appended slot
// already counts in num_contacts. A transient request reuses the type-none slot with the lowest
// lastmod and gets null when there is none. A regular request appends and, once the table is full,
// may evict the unprotected contact with the lowest lastmod.
ContactInfo* BaseChatMesh::allocateContactSlot(bool transient) {
  if (transient) {
    ContactInfo* best = nullptr;
    for (int i = 0; i < NUM_TRANSIENT_CONTACTS; i++) {
      ContactInfo& c = contacts[i];
      if (c.type != ADV_TYPE_NONE) continue;
      if (best == nullptr || c.lastmod < best->lastmod) best = &c;  // lowest slot wins ties
    }
    return best;
  }
  if (num_contacts < MAX_CONTACT_SLOTS) return &contacts[num_contacts++];
  if (!shouldOverwriteWhenFull()) return nullptr;
  ContactInfo* oldest = nullptr;
  for (int i = NUM_TRANSIENT_CONTACTS; i < num_contacts; i++) {
    ContactInfo& c = contacts[i];
    if (c.flags & ContactInfo::FLAG_PROTECTED) continue;
    if (oldest == nullptr || c.lastmod < oldest->lastmod) oldest = &c;
  }
  if (oldest == nullptr) return nullptr;
  // Called before the slot is reused, while the evicted contact's key is still in it.
  onContactOverwrite(oldest->id.pub_key);
  return oldest;
}

bool BaseChatMesh::addContact(const ContactInfo& contact) {
  // The type alone decides the area: a contact of type none goes to a transient slot, any other
  // type to a regular one.
  ContactInfo* slot = allocateContactSlot(contact.type == ADV_TYPE_NONE);
  if (slot == nullptr) return false;
  *slot = contact;
  // The copy may bring along a cached secret; its flag is cleared so that the cache is not taken
  // over from the caller.
  slot->shared_secret_valid = false;
  return true;
}

// Removal from a transient slot (0-7) wipes that slot in place and moves
// nothing: slots 0-7 are a fixed area, so regular contacts never shift into
// it and num_contacts never drops below 8. A wiped slot has type 0 and
// lastmod 0, so it is the first choice of the next transient allocation.
// Removal from a regular slot moves every later slot down by one.
bool BaseChatMesh::removeContact(ContactInfo& contact) {
  // Matches by identity, not by address, so the argument may be a copy. If it refers to a regular
  // table slot, it names the following contact once the slots have shifted.
  int idx = -1;
  for (int i = 0; i < num_contacts; i++) {
    if (contacts[i].id.matches(contact.id)) { idx = i; break; }
  }
  if (idx < 0) return false;
  if (idx < NUM_TRANSIENT_CONTACTS) {
    contacts[idx] = ContactInfo();
    return true;
  }
  num_contacts--;
  // The count is already reduced, so i + 1 reaches the last old entry and nothing beyond it.
  for (int i = idx; i < num_contacts; i++) contacts[i] = contacts[i + 1];
  return true;
}

ContactInfo* BaseChatMesh::lookupContactByPubKey(const uint8_t* pub_key, int prefix_len) {
  if (pub_key == nullptr || prefix_len < 0) return nullptr;
  if (prefix_len > PUB_KEY_SIZE) prefix_len = PUB_KEY_SIZE;
  // The lowest matching slot wins, transient ones included. A short prefix may fit several
  // contacts, and a prefix_len of 0 matches the first slot.
  for (int i = 0; i < num_contacts; i++) {
    if (memcmp(contacts[i].id.pub_key, pub_key, prefix_len) == 0) return &contacts[i];
  }
  return nullptr;
}

bool BaseChatMesh::getContactByIdx(uint32_t idx, ContactInfo& dest) {
  // The index counts raw slots, so the first values address the transient area; the iterator below
  // skips it.
  if (idx >= static_cast<uint32_t>(num_contacts)) return false;
  dest = contacts[idx];
  return true;
}

ContactsIterator BaseChatMesh::startContactsIterator() {
  ContactsIterator it;
  it.next_idx = NUM_TRANSIENT_CONTACTS;
  return it;
}

// Slots with an all-zero key (empty transient slots, wiped placeholders) are
// skipped: that key yields the all-zero shared secret, which anyone can seal
// with, and the empty slots would otherwise fill the candidate list for hash
// 0x00 ahead of any real contact.
int BaseChatMesh::searchPeersByHash(const uint8_t* hash) {
  static const mesh::Identity empty_id;
  int n = 0;
  // Stores table indexes, not pointers, and stops at MAX_SEARCH_RESULTS. Several contacts can
  // share a hash, so the caller tries them by their position n in this list.
  for (int i = 0; i < num_contacts && n < MAX_SEARCH_RESULTS; i++) {
    if (contacts[i].id.isHashMatch(hash) && !contacts[i].id.matches(empty_id)) matching_peer_indexes[n++] = i;
  }
  return n;
}

// Turns a position from the latest search into a contact. Each search overwrites the list from the
// front, so a position must not be kept across searches. The stored index is tested again because
// the table may have changed since.
ContactInfo* BaseChatMesh::contactForCandidate(int sender_idx) {
  if (sender_idx < 0 || sender_idx >= MAX_SEARCH_RESULTS) return nullptr;
  int i = matching_peer_indexes[sender_idx];
  return isInUseSlot(i) ? &contacts[i] : nullptr;
}

void BaseChatMesh::getPeerSharedSecret(uint8_t* dest_secret, int peer_idx) {
  ContactInfo* c = contactForCandidate(peer_idx);
  if (c) memcpy(dest_secret, c->getSharedSecret(self_id), SHARED_SECRET_SIZE);
}

void BaseChatMesh::bootstrapRTCfromContacts() {
  uint32_t latest = 0;
  for (int i = 0; i < num_contacts; i++) {
    if (contacts[i].lastmod > latest) latest = contacts[i].lastmod;
  }
  // One past the newest lastmod, so times taken from now on are later than the stored ones. With
  // no lastmod at all the clock is left alone.
  if (latest != 0) getRTCClock()->setCurrentTime(latest + 1);
}

uint8_t BaseChatMesh::exportContact(const ContactInfo& contact, uint8_t* dest_buf) {
  int n = getBlobByKey(contact.id.pub_key, PUB_KEY_SIZE, dest_buf);
  // A missing blob and a negative result both come back as length 0.
  return n > 0 ? static_cast<uint8_t>(n) : 0;
}

bool BaseChatMesh::importContact(const uint8_t* src_buf, uint8_t len) {
  // One import at a time: a second one before the loop pass would otherwise
  // lose the pending packet from the pool.
  if (_pendingLoopback != nullptr || src_buf == nullptr) return false;
  mesh::Packet* pkt = obtainNewPacket();
  if (pkt == nullptr) return false;
  if (!pkt->readFrom(src_buf, len) || pkt->getPayloadType() != PKT_ADVERT) {
    releasePacket(pkt);
    return false;
  }
  pkt->header |= ROUTE_FLOOD;  // bit 0: scoped flood -> flood, direct -> direct scoped
  getTables()->clear(pkt);     // so the receive path does not drop it as a duplicate
  // Only queued here: loop() feeds it to the receive path. True therefore means the bytes parsed
  // as an advert, not that a contact was added.
  _pendingLoopback = pkt;
  return true;
}

// A stored advert that no longer parses is refused rather than sent: the
// packet goes back to the pool and false is returned.
bool BaseChatMesh::shareContactZeroHop(const ContactInfo& contact) {
  int len = getBlobByKey(contact.id.pub_key, PUB_KEY_SIZE, temp_buf);
  if (len <= 0) return false;
  // Keeps the length within one transmission unit before it is narrowed to uint8_t.
  if (len > MAX_TRANS_UNIT) len = MAX_TRANS_UNIT;
  mesh::Packet* pkt = obtainNewPacket();
  if (pkt == nullptr) return false;
  if (!pkt->readFrom(temp_buf, static_cast<uint8_t>(len))) {
    releasePacket(pkt);
    return false;
  }
  uint16_t codes[2] = {0, 0};
  sendZeroHop(pkt, codes, 0);
  return true;
}

// ---------------------------------------------------------------- adverts

mesh::Packet* BaseChatMesh::createSelfAdvert(const char* name) {
  uint8_t app_data[MAX_ADVERT_DATA_SIZE];
  uint8_t len = AdvertDataBuilder(ADV_TYPE_CHAT, name).encodeTo(app_data);
  return createAdvert(self_id, app_data, len);
}

mesh::Packet* BaseChatMesh::createSelfAdvert(const char* name, double lat, double lon) {
  uint8_t app_data[MAX_ADVERT_DATA_SIZE];
  uint8_t len = AdvertDataBuilder(ADV_TYPE_CHAT, name, lat, lon).encodeTo(app_data);
  return createAdvert(self_id, app_data, len);
}

void BaseChatMesh::populateContactFromAdvert(ContactInfo& ci, const mesh::Identity& id,
                                             const AdvertDataParser& parser, uint32_t timestamp) {
  // Starts from a blank record, so nothing of an evicted contact, such as its path or flags,
  // survives in a reused slot.
  ci = ContactInfo();
  ci.id = id;
  ci.out_path_len = ContactInfo::OUT_PATH_UNKNOWN;
  StrHelper::strncpy(ci.name, parser.getName(), sizeof(ci.name));
  ci.type = parser.getType();
  if (parser.hasLatLon()) {
    ci.gps_lat = parser.getIntLat();
    ci.gps_lon = parser.getIntLon();
  }
  ci.last_advert_timestamp = timestamp;
  ci.lastmod = nowSecs();
}

void BaseChatMesh::onAdvertRecv(mesh::Packet* packet, const mesh::Identity& id, uint32_t timestamp,
                                const uint8_t* app_data, size_t app_data_len) {
  // Clamped before the narrowing cast; a length of 257 would otherwise turn into 1.
  if (app_data_len > MAX_ADVERT_DATA_SIZE) app_data_len = MAX_ADVERT_DATA_SIZE;
  AdvertDataParser parser(app_data, static_cast<uint8_t>(app_data_len));
  if (!parser.isValid() || !parser.hasName()) return;

  ContactInfo* from = nullptr;
  for (int i = 0; i < num_contacts; i++) {
    if (contacts[i].id.matches(id)) { from = &contacts[i]; break; }
  }
  // The advert's timestamp is compared with the previous one from the same node, so an equal value
  // is dropped too: after 1000, another 1000 is ignored and 1001 is accepted.
  if (from && timestamp <= from->last_advert_timestamp) return;  // replay or older

  // The stored advert is the wire form of the packet as a plain flood. The
  // transport codes of a scoped packet are left out: keeping them under a
  // ROUTE_FLOOD header would make the stored bytes unparseable.
  int blob_len = 0;
  temp_buf[blob_len++] = (packet->header & ~ROUTE_MASK_BITS) | ROUTE_FLOOD;
  // Header, path length, path, payload: the order must be the one Packet::readFrom() parses, since
  // shareContactZeroHop() reads the stored blob back through it.
  temp_buf[blob_len++] = static_cast<uint8_t>(packet->path_len);
  blob_len += mesh::Packet::writePath(&temp_buf[blob_len], packet->path, static_cast<uint8_t>(packet->path_len));
  memcpy(&temp_buf[blob_len], packet->payload, packet->payload_len);
  blob_len += packet->payload_len;

  if (from && from->type == ADV_TYPE_NONE) {
    *from = ContactInfo();  // placeholder: wiped, stays in use, node handled as new
    from = nullptr;
  }
  const uint8_t rx_path_len = static_cast<uint8_t>(packet->path_len);
  if (from == nullptr) {
    ContactInfo* slot = nullptr;
    bool add = shouldAutoAddContactType(parser.getType());
    if (add) {
      uint8_t max_hops = getAutoAddMaxHops();
      // With a limit of 3, an advert with 2 path hashes is added and one with 3 is not. A limit of
      // 0 means no limit.
      if (max_hops > 0 && packet->getPathHashCount() >= max_hops) add = false;
    }
    if (add) slot = allocateContactSlot(false);
    if (slot == nullptr) {
      // The node is still reported, through a temporary that dies on return, so the callback must
      // not keep a reference to it. onContactsFull() follows only when adding was wanted and no
      // slot was found.
      ContactInfo temp;
      populateContactFromAdvert(temp, id, parser, timestamp);
      onDiscoveredContact(temp, true, rx_path_len, packet->path);
      if (add) onContactsFull();
      return;
    }
    populateContactFromAdvert(*slot, id, parser, timestamp);
    slot->sync_since = 0;
    slot->shared_secret_valid = false;
    from = slot;
  }

  // Reached only when the node has a slot, so adverts of nodes that were not added are not stored.
  // temp_buf must still hold the wire form built above; nothing in between may use it.
  putBlobByKey(id.pub_key, PUB_KEY_SIZE, temp_buf, blob_len);

  // For a known contact this is the refresh: name, type and times are replaced, while the route,
  // flags and sync_since stay. An advert without a position keeps the last known one.
  StrHelper::strncpy(from->name, parser.getName(), sizeof(from->name));
  from->type = parser.getType();
  if (parser.hasLatLon()) {
    from->gps_lat = parser.getIntLat();
    from->gps_lon = parser.getIntLon();
  }
  from->last_advert_timestamp = timestamp;
  from->lastmod = nowSecs();
  onDiscoveredContact(*from, false, rx_path_len, packet->path);
}

// ---------------------------------------------------------------- direct messages

void BaseChatMesh::sendFloodScoped(const ContactInfo& recipient, mesh::Packet* pkt, uint32_t delay_millis) {
  (void)recipient;
  // The recipient plays no part in the choice here. Floods to a contact in this code go through
  // this overload, so their scope can be changed in one place.
  sendFlood(pkt, delay_millis, 1);
}

void BaseChatMesh::sendFloodScoped(const mesh::GroupChannel& channel, mesh::Packet* pkt, uint32_t delay_millis) {
  (void)channel;
  sendFlood(pkt, delay_millis, 1);
}

void BaseChatMesh::calcTextAck(uint8_t* ack4, const uint8_t* plaintext, size_t len, const uint8_t* pub_key) {
  // Both ends must hash the same bytes with the same key. For a plain text that is the sender's
  // key: its own when composing, from.id's when receiving.
  mesh::Utils::sha256(ack4, 4, plaintext, static_cast<int>(len), pub_key, PUB_KEY_SIZE);
}

mesh::Packet* BaseChatMesh::composeMsgPacket(const ContactInfo& recipient, uint32_t timestamp, uint8_t attempt,
                                             const char* text, uint32_t& expected_ack) {
  if (text == nullptr) return nullptr;
  size_t n = strnlen(text, MAX_TEXT_LEN + 1);
  // Looking one byte past the limit tells a text that just fits from one that is too long. The
  // latter is refused, not cut.
  if (n > MAX_TEXT_LEN) return nullptr;
  // Later attempts need two more bytes, for the terminator and the attempt number.
  if (attempt > 3 && n > MAX_TEXT_LEN - 2) return nullptr;

  uint8_t plain[TXT_HEADER_LEN + MAX_TEXT_LEN + 2];
  putLE32(plain, timestamp);
  // Only two bits hold the attempt: attempt 5 is stored as 1, and the full number follows the text
  // further down.
  plain[4] = (attempt & 3) | (TEXT_KIND_PLAIN << 2);
  memcpy(&plain[TXT_HEADER_LEN], text, n);
  size_t len = TXT_HEADER_LEN + n;

  uint8_t ack[4];
  // Computed before the trailer is added, because the receiver hashes only up to the end of the
  // text. Attempts 1 and 5 of the same text and timestamp therefore expect the same ack.
  calcTextAck(ack, plain, len, self_id.pub_key);
  // Read as little-endian; onAckRecv() turns the number back into the same four bytes.
  expected_ack = getLE32(ack);

  if (attempt > 3) {
    plain[len++] = 0;
    plain[len++] = attempt;
  }
  return createDatagram(PKT_TEXT, recipient.id, recipient.getSharedSecret(self_id), plain, len);
}

// Makes the same routing choice as sendRequestPacket(), but with a delay and no timeout estimate.
// pkt must not be null.
void BaseChatMesh::sendToContact(const ContactInfo& recipient, mesh::Packet* pkt, uint32_t delay_millis) {
  if (recipient.out_path_len == ContactInfo::OUT_PATH_UNKNOWN) {
    sendFloodScoped(recipient, pkt, delay_millis);
  } else {
    sendDirect(pkt, recipient.out_path, recipient.out_path_len, delay_millis);
  }
}

// Common tail of every send to a contact: route by the known path and
// estimate how long to wait for an answer.
int BaseChatMesh::sendRequestPacket(const ContactInfo& recipient, mesh::Packet* pkt, uint32_t& est_timeout) {
  if (pkt == nullptr) return SEND_FAILED;
  // Measured before the send, which hands the packet over.
  uint32_t t = _radio->getEstAirtimeFor(pkt->getRawLength());
  if (recipient.out_path_len == ContactInfo::OUT_PATH_UNKNOWN) {
    sendFloodScoped(recipient, pkt, 0);
    est_timeout = calcFloodTimeoutMillisFor(t);
    return SEND_FLOOD;
  }
  sendDirect(pkt, recipient.out_path, recipient.out_path_len, 0);
  est_timeout = calcDirectTimeoutMillisFor(t, recipient.out_path_len);
  return SEND_DIRECT;
}

int BaseChatMesh::sendMessage(const ContactInfo& recipient, uint32_t timestamp, uint8_t attempt, const char* text,
                              uint32_t& expected_ack, uint32_t& est_timeout) {
  mesh::Packet* pkt = composeMsgPacket(recipient, timestamp, attempt, text, expected_ack);
  if (pkt == nullptr) return SEND_FAILED;
  int rc = sendRequestPacket(recipient, pkt, est_timeout);
  // There is one timer for all sends: a new message replaces the deadline of the one before it.
  txt_send_timeout = futureMillis(static_cast<int>(est_timeout));
  return rc;
}

// Has no expected_ack output, because the receiving side in onPeerDataRecv() sends no ack for a
// command, at most a return path. The attempt travels only as its low two bits, so the buffer has
// no room for a trailer.
int BaseChatMesh::sendCommandData(const ContactInfo& recipient, uint32_t timestamp, uint8_t attempt,
                                  const char* text, uint32_t& est_timeout) {
  if (text == nullptr) return SEND_FAILED;
  size_t n = strnlen(text, MAX_TEXT_LEN + 1);
  if (n > MAX_TEXT_LEN) return SEND_FAILED;
  uint8_t plain[TXT_HEADER_LEN + MAX_TEXT_LEN];
  putLE32(plain, timestamp);
  plain[4] = (attempt & 3) | (TEXT_KIND_COMMAND << 2);
  memcpy(&plain[TXT_HEADER_LEN], text, n);
  mesh::Packet* pkt = createDatagram(PKT_TEXT, recipient.id, recipient.getSharedSecret(self_id), plain,
                                     TXT_HEADER_LEN + n);
  if (pkt == nullptr) return SEND_FAILED;
  int rc = sendRequestPacket(recipient, pkt, est_timeout);
  txt_send_timeout = futureMillis(static_cast<int>(est_timeout));
  return rc;
}

void BaseChatMesh::sendAckTo(const ContactInfo& dest, const uint8_t* ack_hash, uint8_t ack_len) {
  // Without a path a single ack is flooded; the extra copy is used only on direct routes.
  if (dest.out_path_len == ContactInfo::OUT_PATH_UNKNOWN) {
    mesh::Packet* ack = createAck(ack_hash, ack_len);
    if (ack) sendFloodScoped(dest, ack, ACK_DELAY_MS);
    return;
  }
  // The moment the plain ack leaves: ACK_DELAY_MS on its own, or SECOND_ACK_DELAY_MS when the
  // extra copy takes the first place.
  uint32_t d = ACK_DELAY_MS;
  if (getExtraAckTransmitCount() > 0) {
    // One extra copy whatever the setting: it announces the one that follows.
    mesh::Packet* multi = createMultiAck(ack_hash, ack_len, 1);
    if (multi) sendDirect(multi, dest.out_path, dest.out_path_len, d);
    d = SECOND_ACK_DELAY_MS;
  }
  mesh::Packet* ack = createAck(ack_hash, ack_len);
  if (ack) sendDirect(ack, dest.out_path, dest.out_path_len, d);
}

// Handles a decrypted payload from a contact found by searchPeersByHash(). If the packet came by
// flood, the answer is wrapped in a path return carrying the route it took, so the sender learns
// that route along with the ack or response. If it came directly, the answer is sent as a packet
// of its own.
void BaseChatMesh::onPeerDataRecv(mesh::Packet* packet, uint8_t type, int sender_idx, const uint8_t* secret,
                                  uint8_t* data, size_t len) {
  ContactInfo* fromp = contactForCandidate(sender_idx);
  if (fromp == nullptr) return;
  ContactInfo& from = *fromp;

  if (type == PKT_TEXT && len >= TXT_HEADER_LEN + 1) {
    uint32_t timestamp = getLE32(data);
    uint8_t kind = data[4] >> 2;
    data[len] = 0;  // the mesh layer's buffer holds one byte more than len

    if (kind == TEXT_KIND_PLAIN) {
      from.lastmod = nowSecs();
      const char* text = reinterpret_cast<const char*>(&data[TXT_HEADER_LEN]);
      onMessageRecv(from, packet, timestamp, text);

      // Stops at the first NUL, which leaves padding and the attempt trailer out of the hash. For
      // "hi" the hash covers 5 + 2 = 7 bytes, and the attempt number is looked for at position 8.
      size_t n = strlen(text);
      uint8_t ack[6];
      calcTextAck(ack, data, TXT_HEADER_LEN + n, from.id.pub_key);
      size_t attempt_pos = TXT_HEADER_LEN + n + 1;  // byte after the text's terminator
      ack[4] = attempt_pos < len ? data[attempt_pos] : 0;
      // The first four bytes identify the message. The random last byte lets acks for repeated
      // copies differ, where they would otherwise be identical.
      getRNG()->random(&ack[5], 1);
      if (packet->isRouteFlood()) {
        mesh::Packet* rpath = createPathReturn(from.id, secret, packet->path, static_cast<uint8_t>(packet->path_len),
                                               PKT_ACK, ack, sizeof(ack));
        if (rpath) sendFloodScoped(from, rpath, ACK_DELAY_MS);
      } else {
        sendAckTo(from, ack, sizeof(ack));
      }
    } else if (kind == TEXT_KIND_COMMAND) {
      onCommandDataRecv(from, packet, timestamp, reinterpret_cast<const char*>(&data[TXT_HEADER_LEN]));
      // A command gets no ack, but a flooded one still returns the route, with no extra content.
      if (packet->isRouteFlood()) {
        mesh::Packet* rpath = createPathReturn(from.id, secret, packet->path, static_cast<uint8_t>(packet->path_len),
                                               0, nullptr, 0);
        if (rpath) sendFloodScoped(from, rpath, 0);
      }
    } else if (kind == TEXT_KIND_SIGNED && len >= TXT_HEADER_LEN + SIGNED_PREFIX_LEN) {
      // (A signed text too short for its author prefix is dropped.)
      if (timestamp > from.sync_since) from.sync_since = timestamp;
      from.lastmod = nowSecs();
      const uint8_t* prefix = &data[TXT_HEADER_LEN];
      const char* text = reinterpret_cast<const char*>(&data[TXT_HEADER_LEN + SIGNED_PREFIX_LEN]);
      onSignedMessageRecv(from, packet, timestamp, prefix, text);

      size_t n = strlen(text);
      uint8_t ack[4];
      // Unlike a plain text, the hash takes this node's own key and also covers the author prefix.
      // The ack is four bytes, without attempt or random byte.
      calcTextAck(ack, data, TXT_HEADER_LEN + SIGNED_PREFIX_LEN + n, self_id.pub_key);
      if (packet->isRouteFlood()) {
        mesh::Packet* rpath = createPathReturn(from.id, secret, packet->path, static_cast<uint8_t>(packet->path_len),
                                               PKT_ACK, ack, sizeof(ack));
        if (rpath) sendFloodScoped(from, rpath, ACK_DELAY_MS);
      } else {
        sendAckTo(from, ack, sizeof(ack));
      }
    }
  } else if (type == PKT_REQUEST && len >= 5) {
    uint32_t timestamp = getLE32(data);
    // The handler receives what follows the timestamp and writes its reply to temp_buf. A result
    // of 0 means no answer, and nothing may reuse the buffer until the reply packet is built.
    uint8_t r = onContactRequest(from, timestamp, &data[4], static_cast<uint8_t>(len - 4), temp_buf);
    if (r > 0) {
      if (packet->isRouteFlood()) {
        mesh::Packet* rpath = createPathReturn(from.id, secret, packet->path, static_cast<uint8_t>(packet->path_len),
                                               PKT_RESPONSE, temp_buf, r);
        if (rpath) sendFloodScoped(from, rpath, RESPONSE_DELAY_MS);
      } else {
        mesh::Packet* reply = createDatagram(PKT_RESPONSE, from.id, secret, temp_buf, r);
        if (reply) sendToContact(from, reply, RESPONSE_DELAY_MS);
      }
    }
  } else if (type == PKT_RESPONSE && len >= 1) {
    onContactResponse(from, data, static_cast<uint8_t>(len));
    // A flooded response although a path to the contact is known suggests that the contact has no
    // route back, so it is sent the one this packet took.
    if (packet->isRouteFlood() && from.out_path_len != ContactInfo::OUT_PATH_UNKNOWN) {
      handleReturnPathRetry(from, packet->path, static_cast<uint8_t>(packet->path_len));
    }
  }
}

bool BaseChatMesh::onPeerPathRecv(mesh::Packet* packet, int sender_idx, const uint8_t* secret, uint8_t* path,
                                  uint8_t path_len, uint8_t extra_type, uint8_t* extra, uint8_t extra_len) {
  (void)secret;
  ContactInfo* c = contactForCandidate(sender_idx);
  if (c == nullptr) return false;
  // Two routes are passed on: packet->path is the one this packet travelled, path is the one the
  // contact reports for reaching it.
  return onContactPathRecv(*c, packet->path, static_cast<uint8_t>(packet->path_len), path, path_len, extra_type,
                           extra, extra_len);
}

bool BaseChatMesh::onContactPathRecv(ContactInfo& contact, uint8_t* in_path, uint8_t in_path_len,
                                     uint8_t* out_path, uint8_t out_path_len, uint8_t extra_type, uint8_t* extra,
                                     uint8_t extra_len) {
  (void)in_path; (void)in_path_len;
  // The mesh layer only passes valid lengths; anything else would leave a
  // path that every later direct send is refused on.
  if (!mesh::Packet::isValidPathLen(out_path_len)) return false;
  // From here on sends to this contact go direct instead of by flood.
  contact.out_path_len = mesh::Packet::copyPath(contact.out_path, out_path, out_path_len);
  contact.lastmod = nowSecs();
  onContactPathUpdated(contact);

  // Unpacks what the other side put into createPathReturn(). It runs after the route is stored, so
  // a response handler that sends again already uses the new path.
  if (extra_type == PKT_ACK && extra_len >= 4) {
    if (processAck(extra) != nullptr) txt_send_timeout = 0;
  } else if (extra_type == PKT_RESPONSE && extra_len > 0) {
    onContactResponse(contact, extra, extra_len);
  }
  return true;
}

void BaseChatMesh::onAckRecv(mesh::Packet* packet, uint32_t ack_crc) {
  uint8_t ack[4];
  putLE32(ack, ack_crc);  // the four bytes as they travelled
  ContactInfo* from = processAck(ack);
  // An ack that matches nothing awaited here leaves both the timer and the packet untouched.
  if (from == nullptr) return;
  txt_send_timeout = 0;
  // How it arrived is read before the mark, which rewrites the header.
  bool came_by_flood = packet->isRouteFlood();
  packet->markDoNotRetransmit();
  // Same case as a flooded response: the contact is sent the route its ack came by.
  if (came_by_flood && from->out_path_len != ContactInfo::OUT_PATH_UNKNOWN) {
    handleReturnPathRetry(*from, packet->path, static_cast<uint8_t>(packet->path_len));
  }
}

void BaseChatMesh::handleReturnPathRetry(const ContactInfo& contact, const uint8_t* path, uint8_t path_len) {
  // Carries only the route, with no extra content, and goes out over the path already known for
  // the contact.
  mesh::Packet* rpath = createPathReturn(contact.id, contact.getSharedSecret(self_id), path, path_len, 0, nullptr, 0);
  if (rpath) sendDirect(rpath, contact.out_path, contact.out_path_len, PATH_RETRY_DELAY_MS);
}

void BaseChatMesh::loop() {
  mesh::Mesh::loop();
  // Zero means that nothing is awaited; a matching ack sets it, so the timeout callback does not
  // run for an answered message.
  if (txt_send_timeout && millisHasNowPassed(txt_send_timeout)) {
    onSendTimeout();
    txt_send_timeout = 0;
  }
  if (_pendingLoopback) {
    mesh::Packet* pkt = _pendingLoopback;
    // Cleared before the packet is processed, so a callback running inside onRecvPacket() can
    // already queue the next import.
    _pendingLoopback = nullptr;
    onRecvPacket(pkt);  // its verdict is not used: the packet goes back to the pool
    releasePacket(pkt);
  }
}

// BaseChatMesh: the chat layer on top of mesh::Mesh. Owns the contacts table
// (8 transient + 350 regular slots), the 40 group channels and the 16
// keep-alive connections; learns contacts from adverts, exchanges sealed texts
// with acknowledgements and learned paths, and sends logins and requests.
// The companion service derives from it and supplies the abstract hooks. All
// storage is inside the object; nothing is allocated after construction.
// Main-loop thread only. Split by purpose: BaseChatMesh.cpp (contacts, adverts,
// direct messages), BaseChatRequests.cpp (requests, logins, connections),
// BaseChatChannels.cpp (channels).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <Mesh.h>

#include "helpers/AdvertDataHelpers.h"
#include "helpers/ChannelDetails.h"
#include "helpers/ContactInfo.h"
#include "helpers/TxtDataHelpers.h"

#define MAX_CONTACTS            350   // regular slots
#define NUM_TRANSIENT_CONTACTS    8   // slots 0-7: placeholders of type 0
#define MAX_CONTACT_SLOTS       (MAX_CONTACTS + NUM_TRANSIENT_CONTACTS)
#define MAX_SEARCH_RESULTS        8   // candidate senders tried per datagram
#define MAX_GROUP_CHANNELS       40
#define MAX_CONNECTIONS          16
#define MAX_TEXT_LEN            160   // text bytes in a direct or group text
#define MAX_GROUP_DATA_LEN      165
#define MAX_REQUEST_DATA_LEN    168
#define MAX_LOGIN_PASSWORD       15

// Results of the send operations.
#define SEND_FAILED  0
#define SEND_FLOOD   1
#define SEND_DIRECT  2

// One server this node is logged into. keep_alive_millis 0 marks a free entry.
struct ConnectionInfo {
  mesh::Identity server_id;
  unsigned long next_ping = 0;      // dispatcher-clock ms when next due
  uint32_t last_activity = 0;       // wall-clock seconds of the last sign of life
  uint32_t keep_alive_millis = 0;
  uint32_t expected_ack = 0;        // ack value that refreshes the entry
};

class BaseChatMesh;

// Walks the regular contacts (slots 8 ...) in slot order.
class ContactsIterator {
public:
  int next_idx = 0;
  bool hasNext(const BaseChatMesh* mesh, ContactInfo& dest);
};

class BaseChatMesh : public mesh::Mesh {
public:
  BaseChatMesh(mesh::Radio& radio, mesh::MillisecondClock& ms, mesh::RNG& rng, mesh::RTCClock& rtc,
               mesh::PacketManager& mgr, mesh::MeshTables& tables);

  void loop();

  // --- contacts table
  void resetContacts();
  int getNumContacts() const { return num_contacts - NUM_TRANSIENT_CONTACTS; }
  int getTotalContactSlots() const { return num_contacts; }
  ContactInfo* allocateContactSlot(bool transient);
  bool addContact(const ContactInfo& contact);
  bool removeContact(ContactInfo& contact);
  ContactInfo* lookupContactByPubKey(const uint8_t* pub_key, int prefix_len);
  bool getContactByIdx(uint32_t idx, ContactInfo& dest);
  ContactsIterator startContactsIterator();
  void bootstrapRTCfromContacts();
  uint8_t exportContact(const ContactInfo& contact, uint8_t* dest_buf);  // dest_buf: 255 bytes
  bool importContact(const uint8_t* src_buf, uint8_t len);
  bool shareContactZeroHop(const ContactInfo& contact);

  // --- adverts
  mesh::Packet* createSelfAdvert(const char* name);
  mesh::Packet* createSelfAdvert(const char* name, double lat, double lon);

  // --- direct messages
  mesh::Packet* composeMsgPacket(const ContactInfo& recipient, uint32_t timestamp, uint8_t attempt,
                                 const char* text, uint32_t& expected_ack);
  int sendMessage(const ContactInfo& recipient, uint32_t timestamp, uint8_t attempt, const char* text,
                  uint32_t& expected_ack, uint32_t& est_timeout);
  int sendCommandData(const ContactInfo& recipient, uint32_t timestamp, uint8_t attempt, const char* text,
                      uint32_t& est_timeout);
  void sendAckTo(const ContactInfo& dest, const uint8_t* ack_hash, uint8_t ack_len);

  // --- requests and logins
  int sendLogin(const ContactInfo& recipient, const char* password, uint32_t& est_timeout);
  int sendAnonReq(const ContactInfo& recipient, const uint8_t* data, uint8_t len, uint32_t& tag,
                  uint32_t& est_timeout);
  int sendRequest(const ContactInfo& recipient, const uint8_t* req_data, uint8_t data_len, uint32_t& tag,
                  uint32_t& est_timeout);
  int sendRequest(const ContactInfo& recipient, uint8_t req_type, uint32_t& tag, uint32_t& est_timeout);

  // --- keep-alive connections
  bool startConnection(const ContactInfo& contact, uint16_t keep_alive_secs);
  void stopConnection(const uint8_t* pub_key);
  bool hasConnectionTo(const uint8_t* pub_key);
  void markConnectionActive(const ContactInfo& contact);
  ContactInfo* checkConnectionsAck(const uint8_t* data);

  // --- group channels
  ChannelDetails* addChannel(const char* name, const char* psk_base64);
  bool getChannel(int idx, ChannelDetails& dest);
  bool setChannel(int idx, const ChannelDetails& src);
  int findChannelIdx(const mesh::GroupChannel& ch);
  bool sendGroupMessage(uint32_t timestamp, mesh::GroupChannel& channel, const char* sender_name,
                        const char* text, int text_len);
  bool sendGroupData(mesh::GroupChannel& channel, uint8_t* path, uint8_t path_len, uint16_t data_type,
                     const uint8_t* data, int data_len);

protected:
  // --- mesh-layer hooks
  int searchPeersByHash(const uint8_t* hash) override;
  void getPeerSharedSecret(uint8_t* dest_secret, int peer_idx) override;
  void onPeerDataRecv(mesh::Packet* packet, uint8_t type, int sender_idx, const uint8_t* secret,
                      uint8_t* data, size_t len) override;
  bool onPeerPathRecv(mesh::Packet* packet, int sender_idx, const uint8_t* secret, uint8_t* path,
                      uint8_t path_len, uint8_t extra_type, uint8_t* extra, uint8_t extra_len) override;
  void onAdvertRecv(mesh::Packet* packet, const mesh::Identity& id, uint32_t timestamp,
                    const uint8_t* app_data, size_t app_data_len) override;
  int searchChannelsByHash(const uint8_t* hash, mesh::GroupChannel* dest, int max_matches) override;
  void onGroupDataRecv(mesh::Packet* packet, uint8_t type, const mesh::GroupChannel& channel, uint8_t* data,
                       size_t len) override;
  void onAckRecv(mesh::Packet* packet, uint32_t ack_crc) override;

  // --- chat-layer hooks, in slot order
  virtual bool isAutoAddEnabled() const { return true; }
  virtual bool shouldAutoAddContactType(uint8_t type) const { (void)type; return true; }
  virtual void onContactsFull() {}
  virtual bool shouldOverwriteWhenFull() const { return false; }
  virtual uint8_t getAutoAddMaxHops() const { return 0; }  // 0 = no limit
  virtual void onContactOverwrite(const uint8_t* pub_key) { (void)pub_key; }
  virtual void onDiscoveredContact(ContactInfo& contact, bool is_new, uint8_t path_len, const uint8_t* path) = 0;

  virtual ContactInfo* processAck(const uint8_t* data) = 0;
  virtual void onContactPathUpdated(const ContactInfo& contact) = 0;
  virtual bool onContactPathRecv(ContactInfo& contact, uint8_t* in_path, uint8_t in_path_len, uint8_t* out_path,
                                 uint8_t out_path_len, uint8_t extra_type, uint8_t* extra, uint8_t extra_len);
  virtual void onMessageRecv(const ContactInfo& from, mesh::Packet* pkt, uint32_t sender_timestamp,
                             const char* text) = 0;
  virtual void onCommandDataRecv(const ContactInfo& from, mesh::Packet* pkt, uint32_t sender_timestamp,
                                 const char* text) = 0;
  virtual void onSignedMessageRecv(const ContactInfo& from, mesh::Packet* pkt, uint32_t sender_timestamp,
                                   const uint8_t* sender_prefix, const char* text) = 0;
  virtual uint32_t calcFloodTimeoutMillisFor(uint32_t pkt_airtime_millis) const = 0;
  virtual uint32_t calcDirectTimeoutMillisFor(uint32_t pkt_airtime_millis, uint8_t path_len) const = 0;
  virtual void onSendTimeout() = 0;

  virtual void onChannelMessageRecv(const mesh::GroupChannel& channel, mesh::Packet* pkt, uint32_t timestamp,
                                    const char* text) = 0;
  virtual void onChannelDataRecv(const mesh::GroupChannel& channel, mesh::Packet* pkt, uint16_t data_type,
                                 const uint8_t* data, size_t data_len) {
    (void)channel; (void)pkt; (void)data_type; (void)data; (void)data_len;
  }

  virtual uint8_t onContactRequest(const ContactInfo& contact, uint32_t sender_timestamp, const uint8_t* data,
                                   uint8_t len, uint8_t* reply) = 0;
  virtual void onContactResponse(const ContactInfo& contact, const uint8_t* data, uint8_t len) = 0;
  virtual void handleReturnPathRetry(const ContactInfo& contact, const uint8_t* path, uint8_t path_len);
  virtual void sendFloodScoped(const ContactInfo& recipient, mesh::Packet* pkt, uint32_t delay_millis);
  virtual void sendFloodScoped(const mesh::GroupChannel& channel, mesh::Packet* pkt, uint32_t delay_millis);

  virtual int getBlobByKey(const uint8_t* key, int key_len, uint8_t* dest_buf) {
    (void)key; (void)key_len; (void)dest_buf; return 0;
  }
  virtual bool putBlobByKey(const uint8_t* key, int key_len, const uint8_t* src_buf, int len) {
    (void)key; (void)key_len; (void)src_buf; (void)len; return false;
  }

  void populateContactFromAdvert(ContactInfo& ci, const mesh::Identity& id, const AdvertDataParser& parser,
                                 uint32_t timestamp);

  // --- state (see the header comment: fixed storage, main thread only)
  ContactInfo contacts[MAX_CONTACT_SLOTS];
  int num_contacts;                                 // slots 0 .. num_contacts-1 in use; >= 8
  int matching_peer_indexes[MAX_SEARCH_RESULTS];    // slots found by the last searchPeersByHash
  uint8_t temp_buf[MAX_TRANS_UNIT];                 // scratch: stored adverts, replies
  mesh::Packet* _pendingLoopback;                   // imported advert for the next loop pass
  ChannelDetails channels[MAX_GROUP_CHANNELS];
  int num_channels;                                 // slots filled by addChannel
  unsigned long txt_send_timeout;                   // deadline of the last text send; 0 = none
  ConnectionInfo connections[MAX_CONNECTIONS];

private:
  friend class ContactsIterator;

  bool isInUseSlot(int i) const { return i >= 0 && i < num_contacts; }
  ContactInfo* contactForCandidate(int sender_idx);
  int sendRequestPacket(const ContactInfo& recipient, mesh::Packet* pkt, uint32_t& est_timeout);
  void sendToContact(const ContactInfo& recipient, mesh::Packet* pkt, uint32_t delay_millis);
  void calcTextAck(uint8_t* ack4, const uint8_t* plaintext, size_t len, const uint8_t* pub_key);
  uint32_t nowSecs();
};

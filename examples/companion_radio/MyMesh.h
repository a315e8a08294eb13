// MyMesh: the companion service. Serves one companion app over the framed link
// (commands in, one response each, pushes for mesh events), keeps the offline
// queue of received messages, the table of awaited acknowledgements and the
// recently-heard table, and gives the mesh layers the node's policy answers.
// One object, the global the_mesh, driven by setup()/loop() on the main-loop
// thread; it takes no locks. Radio, RNG, clock, tables, store and host are
// borrowed and must outlive it.
//
// Split by purpose: MyMesh.cpp (lifecycle, policy, queue and ack table),
// MyMeshCommands.cpp (dispatch; device, messaging, contact and channel
// commands), MyMeshSettings.cpp (settings and maintenance commands),
// MyMeshEvents.cpp (hooks that turn mesh events into pushes and stored frames),
// MyMeshRemote.cpp (remote-node operations and packets sent on the app's behalf).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <CayenneLPP.h>
#include <Dispatcher.h>
#include <helpers/BaseChatMesh.h>
#include <helpers/BaseSerialInterface.h>
#include <helpers/SimpleMeshTables.h>
#include <helpers/TransportKeyStore.h>

#include "CompanionProtocol.h"
#include "DataStore.h"
#include "NodeHost.h"
#include "NodePrefs.h"

class AbstractUITask;

// One band in which repeating may be switched on, kHz.
struct FreqRange {
  uint32_t lower_freq, upper_freq;
};

// One entry of the recently-heard table.
struct AdvertPath {
  uint8_t pubkey_prefix[7];
  uint8_t path_len;          // encoded path-length byte of the advert's path
  char name[32];
  uint32_t recv_timestamp;   // wall-clock seconds; 0 = never filled
  uint8_t path[MAX_PATH_SIZE];
};

class MyMesh : public BaseChatMesh, public DataStoreHost {
public:
  static constexpr int OFFLINE_QUEUE_SIZE = 16;
  static constexpr int EXPECTED_ACK_TABLE_SIZE = 8;
  static constexpr int ADVERT_PATH_TABLE_SIZE = 16;
  static constexpr int PACKET_POOL_SIZE = 16;
  static constexpr unsigned long LAZY_CONTACTS_WRITE_DELAY = 5000;
  // A pending contacts save is deferred by each new change, but never past
  // this long after the first unsaved one, so steady traffic cannot starve it.
  static constexpr unsigned long LAZY_CONTACTS_MAX_DEFER = 30000;
  static constexpr uint8_t TELEMETRY_CAPACITY = 180;
  // Bands in which repeating may be switched on.
  static constexpr int NUM_REPEAT_BANDS = 1;
  static const FreqRange repeat_freq_ranges[NUM_REPEAT_BANDS];

  // One stored message frame.
  struct Frame {
    uint8_t len;
    uint8_t buf[MAX_FRAME_SIZE];
    bool isChannelMsg() const;
  };

  // One awaited acknowledgement. The recipient is kept by public key, not as a
  // pointer into the contact table: removals shift the table's records, so a
  // pointer could name another contact by the time the acknowledgement comes.
  struct AckTableEntry {
    unsigned long msg_sent;   // dispatcher-clock ms when handed to the mesh
    uint32_t ack;             // 0 once it has arrived
    uint8_t pub_key[PUB_KEY_SIZE];
  };

  // The node program's form: creates its own millisecond clock and 16-packet
  // pool (kept for the life of the process).
  MyMesh(mesh::Radio& radio, mesh::RNG& rng, mesh::RTCClock& rtc, SimpleMeshTables& tables,
         DataStore& store, AbstractUITask* ui, NodeHost& host);
  // With a given clock and pool (tests run nodes in simulated time).
  MyMesh(mesh::Radio& radio, mesh::MillisecondClock& ms, mesh::PacketManager& pool, mesh::RNG& rng,
         mesh::RTCClock& rtc, SimpleMeshTables& tables, DataStore& store, NodeHost& host);

  ~MyMesh() override;

  void begin(bool has_display);
  void startInterface(BaseSerialInterface& serial);
  void loop();

  void handleCmdFrame(size_t len);
  void checkSerialInterface();

  void savePrefs();
  void saveContacts();
  void saveChannels();
  bool isValidClientRepeatFreq(uint32_t freq_khz) const;

  // Offline queue of received message frames: oldest first, in memory only.
  void addToOfflineQueue(const uint8_t* frame, int len);
  int getFromOfflineQueue(uint8_t* frame);
  int getOfflineQueueLen() const { return offline_queue_len; }

  void sendFloodScoped(const TransportKey& scope, mesh::Packet* pkt, uint32_t delay_millis);

  NodePrefs* getNodePrefs() { return &_prefs; }
  uint8_t getAppTargetVer() const { return app_target_ver; }
  bool isContactListing() const { return _iter_started; }
  bool isContactsSavePending() const { return dirty_contacts_expiry != 0; }
  const AdvertPath& getAdvertPath(int i) const { return advert_paths[i]; }
  static bool isStoredContact(const ContactInfo& c) { return c.type != ADV_TYPE_NONE; }

  // DataStoreHost
  bool onContactLoaded(const ContactInfo& contact) override;
  bool getContactForSave(uint32_t idx, ContactInfo& contact) override;
  bool onChannelLoaded(uint8_t idx, const ChannelDetails& channel) override;
  bool getChannelForSave(uint8_t idx, ChannelDetails& channel) override;

protected:
  // --- dispatcher policy
  void logRxRaw(float snr, float rssi, const uint8_t* raw, int len) override;
  // packet trace of TARNWICK_LOG=debug (MyMeshPacketLog.cpp)
  void logRx(mesh::Packet* packet, int len, float score) override;
  void logTx(mesh::Packet* packet, int len) override;
  void logTxFail(mesh::Packet* packet, int len) override;
  void logDrop(const mesh::Packet* packet, uint8_t header, const char* reason) override;
  void logForward(const mesh::Packet* packet, uint8_t priority, uint32_t delay_millis) override;
  void logQueued(const mesh::Packet* packet, uint8_t priority, uint32_t delay_millis) override;
  float getAirtimeBudgetFactor() const override;
  int calcRxDelay(float score, uint32_t air_time) const override;
  int getInterferenceThreshold() const override { return 0; }
  bool getCADEnabled() const override { return false; }
  // --- routing policy
  bool filterRecvFloodPacket(mesh::Packet* packet) override { (void)packet; return false; }
  bool allowPacketForward(const mesh::Packet* packet) override;
  uint32_t getRetransmitDelay(const mesh::Packet* packet) override;
  uint32_t getDirectRetransmitDelay(const mesh::Packet* packet) override;
  uint8_t getExtraAckTransmitCount() override;
  void onTraceRecv(mesh::Packet* packet, uint32_t tag, uint32_t auth_code, uint8_t flags,
                   const uint8_t* path_snrs, const uint8_t* path_hashes, uint8_t path_len) override;
  void onControlDataRecv(mesh::Packet* packet) override;
  void onRawDataRecv(mesh::Packet* packet) override;
  // --- chat-layer hooks
  bool isAutoAddEnabled() const override;
  bool shouldAutoAddContactType(uint8_t type) const override;
  void onContactsFull() override;
  bool shouldOverwriteWhenFull() const override;
  uint8_t getAutoAddMaxHops() const override;
  void onContactOverwrite(const uint8_t* pub_key) override;
  void onDiscoveredContact(ContactInfo& contact, bool is_new, uint8_t path_len, const uint8_t* path) override;
  ContactInfo* processAck(const uint8_t* data) override;
  void onContactPathUpdated(const ContactInfo& contact) override;
  bool onContactPathRecv(ContactInfo& contact, uint8_t* in_path, uint8_t in_path_len, uint8_t* out_path,
                         uint8_t out_path_len, uint8_t extra_type, uint8_t* extra, uint8_t extra_len) override;
  void onMessageRecv(const ContactInfo& from, mesh::Packet* pkt, uint32_t sender_timestamp,
                     const char* text) override;
  void onCommandDataRecv(const ContactInfo& from, mesh::Packet* pkt, uint32_t sender_timestamp,
                         const char* text) override;
  void onSignedMessageRecv(const ContactInfo& from, mesh::Packet* pkt, uint32_t sender_timestamp,
                           const uint8_t* sender_prefix, const char* text) override;
  uint32_t calcFloodTimeoutMillisFor(uint32_t pkt_airtime_millis) const override;
  uint32_t calcDirectTimeoutMillisFor(uint32_t pkt_airtime_millis, uint8_t path_len) const override;
  void onSendTimeout() override {}
  void onChannelMessageRecv(const mesh::GroupChannel& channel, mesh::Packet* pkt, uint32_t timestamp,
                            const char* text) override;
  void onChannelDataRecv(const mesh::GroupChannel& channel, mesh::Packet* pkt, uint16_t data_type,
                         const uint8_t* data, size_t data_len) override;
  uint8_t onContactRequest(const ContactInfo& contact, uint32_t sender_timestamp, const uint8_t* data,
                           uint8_t len, uint8_t* reply) override;
  void onContactResponse(const ContactInfo& contact, const uint8_t* data, uint8_t len) override;
  void sendFloodScoped(const ContactInfo& recipient, mesh::Packet* pkt, uint32_t delay_millis) override;
  void sendFloodScoped(const mesh::GroupChannel& channel, mesh::Packet* pkt, uint32_t delay_millis) override;
  int getBlobByKey(const uint8_t* key, int key_len, uint8_t* dest_buf) override;
  bool putBlobByKey(const uint8_t* key, int key_len, const uint8_t* src_buf, int len) override;

private:
  // lookupContactByPubKey without the unused transient slots, whose all-zero
  // keys would otherwise match a zero key or prefix.
  ContactInfo* findContact(const uint8_t* key, int prefix_len);
  bool getUsedChannel(int idx, ChannelDetails& ch);

  // --- frame output
  void writeFrame(const uint8_t* src, size_t len);
  void writeOKFrame();
  void writeErrFrame(uint8_t err);
  bool isAppConnected() const;
  void writeContactRespFrame(uint8_t code, const ContactInfo& contact);
  void updateContactFromFrame(ContactInfo& contact, uint32_t& last_mod, const uint8_t* frame, int len);
  void scheduleLazyContactSave();
  void contactListingStep();
  void queueMessageFrame(int len);
  void queueDirectText(const ContactInfo& from, mesh::Packet* pkt, uint8_t txt_type, uint32_t sender_timestamp,
                       const uint8_t* sender_prefix, const char* text);
  void updateAdvertPath(const ContactInfo& contact, uint8_t path_len, const uint8_t* path);
  uint32_t retransmitDelay(const mesh::Packet* packet, float factor);
  void clampPrefs();
  void applyRadioPrefs();
  void sendSelfAdvert(const uint8_t* frame, size_t len);
  mesh::Packet* createOwnAdvert();

  // --- command handlers (MyMeshCommands.cpp)
  bool dispatchCommand(size_t len);
  void cmdHello();
  void cmdQueryDevice();
  void cmdSendDirectText(size_t len);
  void cmdPostChannelText(size_t len);
  void cmdPostChannelData(size_t len);
  void cmdListContacts(size_t len);
  void cmdFetchQueued();
  void cmdAnnounceSelf(size_t len);
  void cmdReadClock();
  void cmdWriteClock();
  void cmdWriteNodeName(size_t len);
  void cmdReadContact();
  void cmdWriteContact(size_t len);
  void cmdForgetPath();
  void cmdDropContact();
  void cmdBroadcastCard();
  void cmdExportCard(size_t len);
  void cmdImportCard(size_t len);
  void cmdReadHeardPath();
  void cmdWriteAutoadd(size_t len);
  void cmdReadAutoadd();
  void cmdWritePosition();
  void cmdWriteRadio(size_t len);
  void cmdReadRepeatBands();
  void cmdWriteTxPower();
  void cmdWriteTiming();
  void cmdReadTiming();
  void cmdWriteOptions(size_t len);
  void cmdWritePathHashMode();
  void cmdWritePin();
  void cmdWriteTempScope(size_t len);
  void cmdWriteDefaultScope(size_t len);
  void cmdReadDefaultScope();
  void cmdRestart();
  void cmdFactoryWipe();
  void cmdReadPowerStorage();
  void cmdReadCounters();
  void cmdReadSensorSettings();
  void cmdWriteSensorSetting(size_t len);
  void cmdExportKey();
  void cmdImportKey();
  void cmdSignBegin();
  void cmdSignAppend(size_t len);
  void cmdSignComplete();
  void cmdReadChannel();
  void cmdWriteChannel(size_t len);

  // --- remote-node operations (MyMeshRemote.cpp)
  void clearPendingReqs();
  void writeSendingFrame(int result, uint32_t tag, uint32_t est_timeout);
  void cmdEmitRaw(size_t len);
  void cmdRemoteLogin(size_t len);
  void cmdRemoteStatus();
  void cmdRemoteConnected();
  void cmdRemoteLogout();
  void cmdTraceRoute(size_t len);
  void cmdRequestTelemetry(size_t len);
  void cmdOwnTelemetry();
  void cmdRemoteRequest(size_t len);
  void cmdDiscoverPath();
  void cmdEmitControl(size_t len);
  void cmdRemoteAnon(size_t len);
  void cmdInjectPacket(size_t len);

  NodeHost* _host;
  mesh::MillisecondClock* _ms_clock;

  // --- fields of the protocol, in the order the protocol lists them
  DataStore* _store;
  NodePrefs _prefs;
  uint32_t pending_login, pending_status, pending_telemetry, pending_discovery, pending_req;  // 0 = none
  BaseSerialInterface* _serial;
  ContactsIterator _iter;
  uint32_t _iter_filter_since;
  uint32_t _most_recent_lastmod;
  bool _iter_started;
  uint32_t _iter_session;      // the link's peer the running listing is for
  bool send_unscoped;
  uint8_t app_target_ver;
  uint8_t* sign_data;          // heap, SIGN_BUFFER_SIZE bytes while open
  uint32_t sign_data_len;
  unsigned long dirty_contacts_expiry;  // dispatcher ms; 0 = no save pending
  unsigned long dirty_contacts_limit;   // dispatcher ms: latest time for the pending save
  TransportKey send_scope;     // all-zero = none
  uint8_t cmd_frame[MAX_FRAME_SIZE + 1];
  uint8_t out_frame[MAX_FRAME_SIZE + 1];
  CayenneLPP telemetry{TELEMETRY_CAPACITY};  // telemetry builder: own readings and answers to peers
  int offline_queue_len;
  Frame offline_queue[OFFLINE_QUEUE_SIZE];
  AckTableEntry expected_ack_table[EXPECTED_ACK_TABLE_SIZE];
  int next_ack_idx;
  AdvertPath advert_paths[ADVERT_PATH_TABLE_SIZE];
};

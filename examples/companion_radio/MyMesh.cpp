// MyMesh lifecycle, mesh policy, flood scoping, persistence hooks, the offline
// queue and the acknowledgement table. Commands live in MyMeshCommands.cpp,
// event hooks in MyMeshEvents.cpp.
#include "MyMesh.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <helpers/ArduinoHelpers.h>
#include <helpers/StaticPoolPacketManager.h>

namespace {

// The default group channel every node starts with in slot 0.
constexpr const char* PUBLIC_CHANNEL_NAME = "Public";
constexpr const char* PUBLIC_CHANNEL_PSK = "Qm7vTfL2xWk9RdZ4pHc3Bg==";

constexpr int MAX_IDENTITY_RETRIES = 10;

template <typename T>
T clampTo(T v, T lo, T hi) {
  return v < lo ? lo : (v > hi ? hi : v);
}

bool contactSaveFilter(const ContactInfo& c) { return MyMesh::isStoredContact(c); }

}  // namespace

// The node program's clock and pool live as long as the process, like the node.
MyMesh::MyMesh(mesh::Radio& radio, mesh::RNG& rng, mesh::RTCClock& rtc, SimpleMeshTables& tables,
               DataStore& store, AbstractUITask* ui, NodeHost& host)
    : MyMesh(radio, *new ArduinoMillis(), *new StaticPoolPacketManager(PACKET_POOL_SIZE), rng, rtc, tables, store,
             host) {
  (void)ui;  // this build has no user-interface task
}

MyMesh::MyMesh(mesh::Radio& radio, mesh::MillisecondClock& ms, mesh::PacketManager& pool, mesh::RNG& rng,
               mesh::RTCClock& rtc, SimpleMeshTables& tables, DataStore& store, NodeHost& host)
    : BaseChatMesh(radio, ms, rng, rtc, pool, tables),
      _host(&host),
      _ms_clock(&ms),
      _store(&store),
      pending_login(0), pending_status(0), pending_telemetry(0), pending_discovery(0), pending_req(0),
      _serial(nullptr),
      _iter_filter_since(0),
      _most_recent_lastmod(0),
      _iter_started(false),
      _iter_session(0),
      send_unscoped(false),
      app_target_ver(0),
      sign_data(nullptr),
      sign_data_len(0),
      dirty_contacts_expiry(0),
      dirty_contacts_limit(0),
      offline_queue_len(0),
      next_ack_idx(0) {
  _prefs.airtime_factor = 1.0f;
  StrHelper::strzcpy(_prefs.node_name, "NONAME", sizeof(_prefs.node_name));
  _prefs.freq = 869.618f;
  _prefs.sf = 8;
  _prefs.bw = 62.5f;
  _prefs.cr = 5;
  _prefs.tx_power_dbm = 22;
  _prefs.gps_enabled = 0;
  _prefs.gps_interval = 0;
  _prefs.radio_fem_rxgain = 1;
  _prefs.radio_fem_txgain = 0;
  _prefs.setRepeatEn(false);
  _prefs.rx_boosted_gain = 1;

  _iter.next_idx = 0;
  memset(&send_scope, 0, sizeof(send_scope));
  memset(cmd_frame, 0, sizeof(cmd_frame));
  memset(out_frame, 0, sizeof(out_frame));
  memset(offline_queue, 0, sizeof(offline_queue));
  memset(expected_ack_table, 0, sizeof(expected_ack_table));
  memset(advert_paths, 0, sizeof(advert_paths));
}

MyMesh::~MyMesh() { free(sign_data); }

// ---------------------------------------------------------------- lifecycle

void MyMesh::begin(bool has_display) {
  (void)has_display;
  BaseChatMesh::begin();

  if (!_store->loadMainIdentity(self_id)) {
    self_id = _host->newIdentity();
    // 0x00 and 0xFF as the first key byte read as "no hash" in some path
    // encodings; draw again a bounded number of times.
    for (int i = 0; i < MAX_IDENTITY_RETRIES && (self_id.pub_key[0] == 0x00 || self_id.pub_key[0] == 0xFF); i++) {
      self_id = _host->newIdentity();
    }
    _store->saveMainIdentity(self_id);
  }

  char hex[9];
  mesh::Utils::toHex(hex, self_id.pub_key, 4);
  StrHelper::strzcpy(_prefs.node_name, hex, sizeof(_prefs.node_name));

  bool converted = _store->loadPrefs(_prefs);
  clampPrefs();
  // The older binary file holds values the text form cannot (a latitude of
  // 1e10 prints as "ovf"): the converted file gets the clamped settings, so
  // the next start reads what this one uses.
  if (converted) _store->savePrefs(_prefs);
  _host->sensors().node_lat = _prefs.node_lat;
  _host->sensors().node_lon = _prefs.node_lon;

  resetContacts();
  _store->loadContacts(this);
  // The wall clock is only moved forward: on this host it follows the host's
  // clock, and setting it back to the newest contact change would stamp our
  // adverts older than those peers already hold (they would drop them).
  uint32_t newest = 0;
  ContactInfo c;
  for (uint32_t i = 0; getContactByIdx(i, c); i++) {
    if (c.lastmod > newest) newest = c.lastmod;
  }
  if (newest != 0 && newest >= getRTCClock()->getCurrentTime()) bootstrapRTCfromContacts();

  addChannel(PUBLIC_CHANNEL_NAME, PUBLIC_CHANNEL_PSK);
  _store->loadChannels(this);

  applyRadioPrefs();
}

void MyMesh::clampPrefs() {
  _prefs.rx_delay_base = clampTo(_prefs.rx_delay_base, 0.0f, 20.0f);
  _prefs.airtime_factor = clampTo(_prefs.airtime_factor, 0.0f, 9.0f);
  _prefs.freq = clampTo(_prefs.freq, 150.0f, 2500.0f);
  _prefs.bw = clampTo(_prefs.bw, 7.8f, 500.0f);
  _prefs.sf = clampTo<uint8_t>(_prefs.sf, 5, 12);
  _prefs.cr = clampTo<uint8_t>(_prefs.cr, 5, 8);
  _prefs.tx_power_dbm = clampTo<int8_t>(_prefs.tx_power_dbm, MIN_TX_POWER_DBM, MAX_TX_POWER_DBM);
  _prefs.gps_enabled = _prefs.gps_enabled ? 1 : 0;
  if (_prefs.gps_interval > 86400) _prefs.gps_interval = 86400;
  // The ranges the setting commands accept: a damaged file must not leave a
  // value no command could have stored (a hash mode above 2 stops all floods).
  _prefs.path_hash_mode = clampTo<uint8_t>(_prefs.path_hash_mode, 0, 2);
  _prefs.telemetry_mode_base = clampTo<uint8_t>(_prefs.telemetry_mode_base, 0, 3);
  _prefs.telemetry_mode_loc = clampTo<uint8_t>(_prefs.telemetry_mode_loc, 0, 3);
  _prefs.telemetry_mode_env = clampTo<uint8_t>(_prefs.telemetry_mode_env, 0, 3);
  _prefs.autoadd_max_hops = clampTo<uint8_t>(_prefs.autoadd_max_hops, 0, 64);
  if (_prefs.ble_pin != 0 && (_prefs.ble_pin < 100000 || _prefs.ble_pin > 999999)) _prefs.ble_pin = 0;
  _prefs.node_lat = isnan(_prefs.node_lat) ? 0.0 : clampTo(_prefs.node_lat, -90.0, 90.0);
  _prefs.node_lon = isnan(_prefs.node_lon) ? 0.0 : clampTo(_prefs.node_lon, -180.0, 180.0);
  // NaN settings (a hand-edited file) would survive every comparison above.
  if (isnan(_prefs.rx_delay_base)) _prefs.rx_delay_base = 0.0f;
  if (isnan(_prefs.airtime_factor)) _prefs.airtime_factor = 1.0f;
  if (isnan(_prefs.freq)) _prefs.freq = 869.618f;
  if (isnan(_prefs.bw)) _prefs.bw = 62.5f;
}

void MyMesh::applyRadioPrefs() {
  _host->setRadioParams(_prefs.freq, _prefs.bw, _prefs.sf, _prefs.cr);
  _host->setTxPower(_prefs.tx_power_dbm);
  _host->setRxBoostedGainMode(_prefs.rx_boosted_gain != 0);
  _host->board().setLoRaFemLnaEnabled(_prefs.radio_fem_rxgain != 0);
  _host->board().setLoRaFemPaGainEnabled(_prefs.radio_fem_txgain != 0);
}

void MyMesh::startInterface(BaseSerialInterface& serial) {
  _serial = &serial;
  serial.enable();
}

void MyMesh::loop() {
  BaseChatMesh::loop();
  checkSerialInterface();
  if (dirty_contacts_expiry != 0 && millisHasNowPassed(dirty_contacts_expiry)) {
    saveContacts();
    dirty_contacts_expiry = 0;
  }
}

void MyMesh::checkSerialInterface() {
  if (_serial == nullptr) return;
  size_t len = _serial->checkRecvFrame(cmd_frame);
  // A listing is for the app that asked: when another app has taken the link,
  // the rest of it is not sent.
  if (_iter_started && _serial->session() != _iter_session) _iter_started = false;
  if (len > 0) {
    if (len > MAX_FRAME_SIZE) len = MAX_FRAME_SIZE;
    // Fixed fields past the frame's end read as zero, never as bytes of an
    // earlier command.
    memset(&cmd_frame[len], 0, sizeof(cmd_frame) - len);
    handleCmdFrame(len);
    // More frames may already wait in the link: their bytes came with the
    // same wake, so run the next pass at once instead of idling.
    futureMillis(0);
    return;
  }
  if (_iter_started && !_serial->isWriteBusy()) {
    contactListingStep();
    if (_iter_started) futureMillis(0);  // the next record goes out in the next pass
  }
}

void MyMesh::scheduleLazyContactSave() {
  if (dirty_contacts_expiry == 0) dirty_contacts_limit = futureMillis(LAZY_CONTACTS_MAX_DEFER);
  unsigned long due = futureMillis(LAZY_CONTACTS_WRITE_DELAY);
  if ((int64_t)(due - dirty_contacts_limit) > 0) due = dirty_contacts_limit;
  dirty_contacts_expiry = due;
}

ContactInfo* MyMesh::findContact(const uint8_t* key, int prefix_len) {
  static const uint8_t zero_key[PUB_KEY_SIZE] = {};
  if (key == nullptr || prefix_len < 0) return nullptr;
  if (prefix_len > PUB_KEY_SIZE) prefix_len = PUB_KEY_SIZE;
  for (int i = 0; i < num_contacts; i++) {
    ContactInfo& c = contacts[i];
    if (c.type == ADV_TYPE_NONE && memcmp(c.id.pub_key, zero_key, PUB_KEY_SIZE) == 0) continue;
    if (memcmp(c.id.pub_key, key, prefix_len) == 0) return &c;
  }
  return nullptr;
}

// ---------------------------------------------------------------- persistence

void MyMesh::savePrefs() {
  _prefs.node_lat = _host->sensors().node_lat;
  _prefs.node_lon = _host->sensors().node_lon;
  _store->savePrefs(_prefs);
}

void MyMesh::saveContacts() { _store->saveContacts(this, contactSaveFilter); }

void MyMesh::saveChannels() { _store->saveChannels(this); }

bool MyMesh::onContactLoaded(const ContactInfo& contact) { return addContact(contact); }

bool MyMesh::getContactForSave(uint32_t idx, ContactInfo& contact) { return getContactByIdx(idx, contact); }

bool MyMesh::onChannelLoaded(uint8_t idx, const ChannelDetails& channel) { return setChannel(idx, channel); }

bool MyMesh::getChannelForSave(uint8_t idx, ChannelDetails& channel) { return getChannel(idx, channel); }

int MyMesh::getBlobByKey(const uint8_t* key, int key_len, uint8_t* dest_buf) {
  return _store->getBlobByKey(key, key_len, dest_buf);
}

bool MyMesh::putBlobByKey(const uint8_t* key, int key_len, const uint8_t* src_buf, int len) {
  if (len < 0 || len > MAX_BLOB_LEN) return false;
  // Stored adverts are written off the main loop: the radio path must not
  // wait for the disk.
  return _store->queueBlob(key, key_len, src_buf, static_cast<uint8_t>(len));
}

// ---------------------------------------------------------------- policy

const FreqRange MyMesh::repeat_freq_ranges[NUM_REPEAT_BANDS] = {{150000, 2500000}};

bool MyMesh::isValidClientRepeatFreq(uint32_t freq_khz) const {
  for (const FreqRange& r : repeat_freq_ranges) {
    if (r.lower_freq <= freq_khz && freq_khz <= r.upper_freq) return true;
  }
  return false;
}

float MyMesh::getAirtimeBudgetFactor() const { return _prefs.airtime_factor; }

int MyMesh::calcRxDelay(float score, uint32_t air_time) const {
  if (_prefs.rx_delay_base <= 0.0f) return 0;
  float p = powf(_prefs.rx_delay_base, 0.85f - score);
  return static_cast<int>((static_cast<double>(p) - 1.0) * air_time);
}

bool MyMesh::allowPacketForward(const mesh::Packet* packet) {
  (void)packet;
  return _prefs.isRepeatEn();
}

uint32_t MyMesh::retransmitDelay(const mesh::Packet* packet, float factor) {
  uint32_t t = _radio->getEstAirtimeFor(packet->getPathByteLen() + packet->payload_len + 2);
  uint32_t d = static_cast<uint32_t>(t * factor);
  return getRNG()->nextInt(0, 5 * d + 1);
}

uint32_t MyMesh::getRetransmitDelay(const mesh::Packet* packet) { return retransmitDelay(packet, 0.5f); }

uint32_t MyMesh::getDirectRetransmitDelay(const mesh::Packet* packet) { return retransmitDelay(packet, 0.2f); }

uint8_t MyMesh::getExtraAckTransmitCount() { return _prefs.multi_acks; }

uint32_t MyMesh::calcFloodTimeoutMillisFor(uint32_t pkt_airtime_millis) const {
  return static_cast<uint32_t>(500.0f + 16.0f * static_cast<float>(pkt_airtime_millis));
}

uint32_t MyMesh::calcDirectTimeoutMillisFor(uint32_t pkt_airtime_millis, uint8_t path_len) const {
  uint8_t hops = path_len & PATH_HASH_COUNT_MASK;
  return static_cast<uint32_t>(500.0f + (6.0f * static_cast<float>(pkt_airtime_millis) + 250.0f) * (hops + 1));
}

bool MyMesh::isAutoAddEnabled() const { return (_prefs.manual_add_contacts & 1) == 0; }

bool MyMesh::shouldAutoAddContactType(uint8_t type) const {
  if ((_prefs.manual_add_contacts & 1) == 0) return true;
  if (type < 1 || type > 4) return false;
  return (_prefs.autoadd_config & (1 << type)) != 0;
}

bool MyMesh::shouldOverwriteWhenFull() const { return (_prefs.autoadd_config & 0x01) != 0; }

uint8_t MyMesh::getAutoAddMaxHops() const { return _prefs.autoadd_max_hops; }

// ---------------------------------------------------------------- flood scoping

void MyMesh::sendFloodScoped(const TransportKey& scope, mesh::Packet* pkt, uint32_t delay_millis) {
  uint8_t hash_size = _prefs.path_hash_mode + 1;
  if (scope.isNull()) {
    sendFlood(pkt, delay_millis, hash_size);
    return;
  }
  uint16_t codes[2] = {scope.calcTransportCode(pkt), 0};
  sendFlood(pkt, codes, delay_millis, hash_size);
}

void MyMesh::sendFloodScoped(const ContactInfo& recipient, mesh::Packet* pkt, uint32_t delay_millis) {
  (void)recipient;
  if (send_unscoped) {
    sendFlood(pkt, delay_millis, _prefs.path_hash_mode + 1);
    return;
  }
  TransportKey scope = send_scope;
  if (scope.isNull()) memcpy(scope.key, _prefs.default_scope_key, sizeof(scope.key));
  sendFloodScoped(scope, pkt, delay_millis);
}

void MyMesh::sendFloodScoped(const mesh::GroupChannel& channel, mesh::Packet* pkt, uint32_t delay_millis) {
  (void)channel;
  if (send_unscoped) {
    sendFlood(pkt, delay_millis, _prefs.path_hash_mode + 1);
    return;
  }
  TransportKey scope = send_scope;
  if (scope.isNull()) memcpy(scope.key, _prefs.default_scope_key, sizeof(scope.key));
  sendFloodScoped(scope, pkt, delay_millis);
}

// ---------------------------------------------------------------- offline queue

bool MyMesh::Frame::isChannelMsg() const {
  return buf[0] == RSP_CHANNEL_TEXT || buf[0] == RSP_CHANNEL_TEXT_EX || buf[0] == RSP_CHANNEL_DATA;
}

void MyMesh::addToOfflineQueue(const uint8_t* frame, int len) {
  if (frame == nullptr || len <= 0) return;
  if (len > MAX_FRAME_SIZE) len = MAX_FRAME_SIZE;
  if (offline_queue_len >= OFFLINE_QUEUE_SIZE) {
    // Full: the oldest channel frame gives way; direct messages never do.
    int victim = -1;
    for (int i = 0; i < offline_queue_len; i++) {
      if (offline_queue[i].isChannelMsg()) { victim = i; break; }
    }
    if (victim < 0) return;
    for (int i = victim; i < offline_queue_len - 1; i++) offline_queue[i] = offline_queue[i + 1];
    offline_queue_len--;
  }
  Frame& f = offline_queue[offline_queue_len++];
  f.len = static_cast<uint8_t>(len);
  memcpy(f.buf, frame, len);
}

int MyMesh::getFromOfflineQueue(uint8_t* frame) {
  if (offline_queue_len == 0) return 0;
  int len = offline_queue[0].len;
  memcpy(frame, offline_queue[0].buf, len);
  for (int i = 0; i < offline_queue_len - 1; i++) offline_queue[i] = offline_queue[i + 1];
  offline_queue_len--;
  return len;
}

// ---------------------------------------------------------------- acknowledgements

// PUSH_DELIVERED, 9 bytes: | 0x82 | ack (4, as received) | trip_time ms (4) |
ContactInfo* MyMesh::processAck(const uint8_t* data) {
  uint32_t ack = le::get32(data);
  // An entry whose acknowledgement already came holds 0 and matches nothing.
  for (AckTableEntry& e : expected_ack_table) {
    if (e.ack == 0 || e.ack != ack) continue;
    uint8_t frame[DELIVERED_FRAME_SIZE];
    frame[0] = PUSH_DELIVERED;
    memcpy(&frame[1], data, 4);
    uint32_t trip_time = static_cast<uint32_t>(_ms_clock->getMillis() - e.msg_sent);
    le::put32(&frame[5], trip_time);
    writeFrame(frame, sizeof(frame));
    e.ack = 0;
    // Null when the recipient was removed meanwhile: then nobody is credited.
    return findContact(e.pub_key, PUB_KEY_SIZE);
  }
  return checkConnectionsAck(data);
}

// ---------------------------------------------------------------- frame output

bool MyMesh::isAppConnected() const { return _serial != nullptr && _serial->isConnected(); }

void MyMesh::writeFrame(const uint8_t* src, size_t len) {
  if (_serial != nullptr) _serial->writeFrame(src, len);
}

void MyMesh::writeOKFrame() {
  uint8_t b = RSP_OK;
  writeFrame(&b, 1);
}

void MyMesh::writeErrFrame(uint8_t err) {
  uint8_t b[2] = {RSP_ERROR, err};
  writeFrame(b, 2);
}

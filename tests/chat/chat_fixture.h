// Test fixture of the chat layer: a BaseChatMesh subclass that records every
// hook call, fake clocks, a deterministic random source, a capturing radio
// and a small frame relay that connects nodes by an adjacency list. Nothing
// here allocates once constructed (records are fixed arrays), so the same
// fixture serves the allocation test. Single-threaded.
#pragma once

#include <stdint.h>
#include <string.h>

#include <vector>

#include <Mesh.h>
#include <helpers/BaseChatMesh.h>
#include <helpers/SimpleMeshTables.h>
#include <helpers/StaticPoolPacketManager.h>

namespace chat_test {

// Builds chat nodes that run on simulated time and radio. A ChatNode joins clocks, random source,
// radio, packet pool and a TestChat, and Relay carries frames between nodes. In each step every
// node's loop runs and its frames collect in its FakeRadio; Relay then copies them into the
// receive rings of the nodes in range, which read them from the next step on. TestChat's hooks
// take their answers from public settings and copy their arguments into arrays for the tests to
// inspect.
struct FakeMillis : mesh::MillisecondClock {
  uint64_t now = 1000;
  uint64_t getMillis() override { return now; }
};

struct FakeRTC : mesh::RTCClock {
  // Does not advance with the millisecond clock; it changes only when it is set, so timestamps can
  // be compared exactly.
  uint32_t t = 1700000000;
  uint32_t getCurrentTime() override { return t; }
  void setCurrentTime(uint32_t v) override { t = v; }
};

// xorshift32: reproducible "random" bytes.
struct SeqRNG : mesh::RNG {
  uint32_t s;
  // A zero state would stay zero through every shift and xor, so seed 0 is replaced by 1.
  explicit SeqRNG(uint32_t seed) : s(seed ? seed : 1) {}
  void random(uint8_t* dest, size_t sz) override {
    for (size_t i = 0; i < sz; i++) {
      s ^= s << 13; s ^= s >> 17; s ^= s << 5;
      // Every output byte takes a full generator step and keeps only the low 8 bits.
      dest[i] = static_cast<uint8_t>(s);
    }
  }
};

struct Frame {
  uint8_t bytes[MAX_TRANS_UNIT];
  int len = 0;
  uint64_t at = 0;  // dispatcher time it was started
};

// A radio whose transmissions complete at once and whose receptions come from
// a fixed ring. Airtime is a simple function of the length.
class FakeRadio : public mesh::Radio {
public:
  static constexpr int RING = 64;
  FakeMillis* clock = nullptr;
  Frame rx[RING];
  int rx_head = 0, rx_count = 0;
  Frame tx[RING];
  // Also the next free index in tx; Relay::step sets it back to 0 once the frames are handed on.
  int tx_count = 0;      // frames sent since the last takeSent()
  int tx_total = 0;

  // A frame arriving at a full ring is dropped silently. len must not exceed MAX_TRANS_UNIT, the
  // size of a slot.
  void inject(const uint8_t* bytes, int len) {
    if (rx_count == RING) return;
    // The next free slot follows the waiting frames and wraps around: with head 62 and 3 waiting,
    // (62 + 3) % 64 is slot 1.
    Frame& f = rx[(rx_head + rx_count) % RING];
    memcpy(f.bytes, bytes, len);
    f.len = len;
    rx_count++;
  }
  // Hands out the oldest frame, or returns 0 when none waits. A frame longer than sz is cut, and
  // the rest is lost because its slot is already released.
  int recvRaw(uint8_t* bytes, int sz) override {
    if (rx_count == 0) return 0;
    Frame& f = rx[rx_head];
    rx_head = (rx_head + 1) % RING;
    rx_count--;
    int n = f.len < sz ? f.len : sz;
    memcpy(bytes, f.bytes, n);
    return n;
  }
  // Timeouts build on this value: a 50-byte frame is estimated at 70 ms.
  uint32_t getEstAirtimeFor(int len) override { return 20 + static_cast<uint32_t>(len); }
  float packetScore(float, int) override { return 1.0f; }  // never delays a reception
  // Reports success even when tx is full; such a frame is counted in tx_total but not kept, so
  // Relay cannot deliver it.
  bool startSendRaw(const uint8_t* bytes, int len) override {
    if (tx_count < RING) {
      Frame& f = tx[tx_count++];
      memcpy(f.bytes, bytes, len);
      f.len = len;
      f.at = clock ? clock->now : 0;
    }
    tx_total++;
    return true;
  }
  bool isSendComplete() override { return true; }
  void onSendFinished() override {}
  bool isInRecvMode() override { return true; }
};

// Fixed-size record of a hook call carrying a text.
struct TextEvent {
  uint8_t from_key[32];
  uint32_t timestamp;
  // Filled for signed messages only; record leaves zeros for the other kinds.
  uint8_t prefix[4];
  char text[200];
  uint8_t route_type;
};

// Holds a copy of the contact, so later changes to the table do not alter what was reported.
struct Discovery {
  ContactInfo contact;
  bool is_new;
  uint8_t path_len;
};

struct Blob {
  uint8_t key[32];
  uint8_t data[MAX_TRANS_UNIT];
  int len;
};

// Each event array has its own counter, and only entries below it are valid. Once an array is
// full, further events are dropped without an error, so a test that expects many must stay within
// the array's size.
class TestChat : public BaseChatMesh {
public:
  TestChat(mesh::Radio& radio, mesh::MillisecondClock& ms, mesh::RNG& rng, mesh::RTCClock& rtc,
           mesh::PacketManager& mgr, mesh::MeshTables& tables)
      : BaseChatMesh(radio, ms, rng, rtc, mgr, tables) {}

  // Settings the tests turn.
  bool repeat = false;
  bool overwrite_when_full = false;
  // Passed on by getAutoAddMaxHops; the advert tests show 0 as no limit and 2 as admitting one hop
  // but not two.
  uint8_t max_hops = 0;
  uint8_t extra_acks = 0;
  uint8_t refused_type = 0xFF;
  uint8_t reply[64];
  // 0 leaves requests unanswered. Otherwise it is the number of bytes used from reply, at most 64.
  uint8_t reply_len = 0;
  bool blobs_enabled = true;

  // Pending acknowledgements the subclass waits for (processAck).
  static constexpr int MAX_PENDING = 8;
  uint32_t pending_acks[MAX_PENDING];
  uint8_t pending_keys[MAX_PENDING][32];
  int num_pending = 0;
  // Stores the key and not a pointer, because a table slot may be cleared or reused before the
  // acknowledgement arrives. At most MAX_PENDING entries may wait at a time.
  void expectAck(uint32_t ack, const ContactInfo& c) {
    pending_acks[num_pending] = ack;
    memcpy(pending_keys[num_pending], c.id.pub_key, 32);
    num_pending++;
  }

  // Records.
  static constexpr int MAX_EVENTS = 64;
  Discovery discoveries[MAX_EVENTS]; int num_discoveries = 0;
  TextEvent messages[MAX_EVENTS]; int num_messages = 0;
  TextEvent commands[MAX_EVENTS]; int num_commands = 0;
  TextEvent signed_msgs[MAX_EVENTS]; int num_signed = 0;
  TextEvent channel_msgs[MAX_EVENTS]; int num_channel_msgs = 0;
  struct { uint16_t type; uint8_t data[200]; size_t len; } channel_data[8]; int num_channel_data = 0;
  struct { uint32_t ts; uint8_t data[200]; uint8_t len; } requests[8]; int num_requests = 0;
  struct { uint8_t data[200]; uint8_t len; } responses[8]; int num_responses = 0;
  uint32_t processed_acks[MAX_EVENTS]; int num_processed_acks = 0;
  int matched_acks = 0;
  int path_updates = 0;
  int contacts_full = 0;
  uint8_t overwritten[8][32]; int num_overwritten = 0;
  int send_timeouts = 0;
  int return_path_retries = 0;
  int flood_scoped_sends = 0;
  Blob blobs[16]; int num_blobs = 0;
  int paths_received = 0;
  uint8_t last_path_extra_type = 0;
  uint8_t last_path_extra[64];
  uint8_t last_path_extra_len = 0;

  // Exposed state.
  using BaseChatMesh::contacts;
  using BaseChatMesh::num_contacts;
  using BaseChatMesh::matching_peer_indexes;
  using BaseChatMesh::channels;
  using BaseChatMesh::num_channels;
  using BaseChatMesh::txt_send_timeout;
  using BaseChatMesh::connections;
  using BaseChatMesh::_pendingLoopback;
  using BaseChatMesh::searchPeersByHash;
  using BaseChatMesh::getPeerSharedSecret;
  using BaseChatMesh::onAdvertRecv;
  using BaseChatMesh::onPeerDataRecv;
  using BaseChatMesh::onPeerPathRecv;
  using BaseChatMesh::onGroupDataRecv;
  using BaseChatMesh::searchChannelsByHash;
  using BaseChatMesh::onAckRecv;
  using BaseChatMesh::handleReturnPathRetry;
  using BaseChatMesh::populateContactFromAdvert;
  using BaseChatMesh::getBlobByKey;
  using BaseChatMesh::putBlobByKey;

  // Returns the stored entry itself, so putBlobByKey can overwrite it in place; null when the key
  // is unknown.
  Blob* findBlob(const uint8_t* key) {
    for (int i = 0; i < num_blobs; i++) {
      if (memcmp(blobs[i].key, key, 32) == 0) return &blobs[i];
    }
    return nullptr;
  }

protected:
  bool allowPacketForward(const mesh::Packet*) override { return repeat; }
  // Without a random wait, a repeater forwards quickly and at a repeatable time.
  uint32_t getRetransmitDelay(const mesh::Packet*) override { return 0; }
  uint8_t getExtraAckTransmitCount() override { return extra_acks; }

  bool shouldAutoAddContactType(uint8_t type) const override { return type != refused_type; }
  void onContactsFull() override { contacts_full++; }
  bool shouldOverwriteWhenFull() const override { return overwrite_when_full; }
  uint8_t getAutoAddMaxHops() const override { return max_hops; }
  void onContactOverwrite(const uint8_t* pub_key) override {
    if (num_overwritten < 8) memcpy(overwritten[num_overwritten++], pub_key, 32);
  }
  void onDiscoveredContact(ContactInfo& contact, bool is_new, uint8_t path_len, const uint8_t*) override {
    if (num_discoveries < MAX_EVENTS) discoveries[num_discoveries++] = {contact, is_new, path_len};
  }
  // Logs every acknowledgement, matched or not, then looks for it among the pending ones. A match
  // is used up, so a second copy of the same acknowledgement finds nothing here.
  ContactInfo* processAck(const uint8_t* data) override {
    // Reads the value low byte first, so 44 33 22 11 gives 0x11223344. The cast keeps a top byte
    // of 0x80 or more from being shifted into the sign bit of an int.
    uint32_t v = data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<uint32_t>(data[3]) << 24);
    if (num_processed_acks < MAX_EVENTS) processed_acks[num_processed_acks++] = v;
    for (int i = 0; i < num_pending; i++) {
      if (pending_acks[i] == v) {
        // Null if the contact has been removed meanwhile; the acknowledgement still counts as
        // matched.
        ContactInfo* c = lookupContactByPubKey(pending_keys[i], 32);
        // Fills the gap with the last entry. The key array must move in the same way, since both
        // share one index.
        pending_acks[i] = pending_acks[--num_pending];
        memcpy(pending_keys[i], pending_keys[num_pending], 32);
        matched_acks++;
        return c;
      }
    }
    // Not one of the expected texts, so the base class may still recognise it as belonging to a
    // connection.
    return checkConnectionsAck(data);
  }
  void onContactPathUpdated(const ContactInfo&) override { path_updates++; }
  bool onContactPathRecv(ContactInfo& c, uint8_t* in_path, uint8_t in_len, uint8_t* out_path, uint8_t out_len,
                         uint8_t extra_type, uint8_t* extra, uint8_t extra_len) override {
    paths_received++;
    last_path_extra_type = extra_type;
    // Keeps at most 64 bytes, and the recorded length is cut along with them.
    last_path_extra_len = extra_len < sizeof(last_path_extra) ? extra_len : sizeof(last_path_extra);
    memcpy(last_path_extra, extra, last_path_extra_len);
    return BaseChatMesh::onContactPathRecv(c, in_path, in_len, out_path, out_len, extra_type, extra, extra_len);
  }
  // Shared by the text hooks; n is the counter of the list passed in and is advanced here.
  static void record(TextEvent* list, int& n, const ContactInfo& from, mesh::Packet* pkt, uint32_t ts,
                     const uint8_t* prefix, const char* text) {
    if (n >= MAX_EVENTS) return;
    TextEvent& e = list[n++];
    memcpy(e.from_key, from.id.pub_key, 32);
    e.timestamp = ts;
    memset(e.prefix, 0, 4);
    if (prefix) memcpy(e.prefix, prefix, 4);
    strncpy(e.text, text, sizeof(e.text) - 1);
    // strncpy writes no terminator when the text fills the space, so the last byte is set by hand;
    // up to 199 characters are kept.
    e.text[sizeof(e.text) - 1] = 0;
    e.route_type = pkt->getRouteType();
  }
  void onMessageRecv(const ContactInfo& from, mesh::Packet* pkt, uint32_t ts, const char* text) override {
    record(messages, num_messages, from, pkt, ts, nullptr, text);
  }
  void onCommandDataRecv(const ContactInfo& from, mesh::Packet* pkt, uint32_t ts, const char* text) override {
    record(commands, num_commands, from, pkt, ts, nullptr, text);
  }
  void onSignedMessageRecv(const ContactInfo& from, mesh::Packet* pkt, uint32_t ts, const uint8_t* prefix,
                           const char* text) override {
    record(signed_msgs, num_signed, from, pkt, ts, prefix, text);
  }
  // For an airtime of 70 ms this gives 500 + 16 * 70 = 1620 ms.
  uint32_t calcFloodTimeoutMillisFor(uint32_t airtime) const override { return 500 + 16 * airtime; }
  uint32_t calcDirectTimeoutMillisFor(uint32_t airtime, uint8_t path_len) const override {
    // Only the low 6 bits of the length byte count as hops. With airtime 70 and 2 hops: 300 + (420
    // + 250) * 3 = 2310 ms.
    return 300 + ((airtime * 6 + 250) * ((path_len & 63) + 1));
  }
  void onSendTimeout() override { send_timeouts++; }
  void onChannelMessageRecv(const mesh::GroupChannel&, mesh::Packet* pkt, uint32_t ts, const char* text) override {
    // A channel text carries its sender only as a name within the text, so a blank contact stands
    // in for from_key.
    ContactInfo none;
    record(channel_msgs, num_channel_msgs, none, pkt, ts, nullptr, text);
  }
  void onChannelDataRecv(const mesh::GroupChannel&, mesh::Packet*, uint16_t type, const uint8_t* data,
                         size_t len) override {
    if (num_channel_data >= 8) return;
    auto& d = channel_data[num_channel_data++];
    d.type = type;
    // Keeps the length as reported, even where the copy below stops at 200 bytes.
    d.len = len;
    memcpy(d.data, data, len < sizeof(d.data) ? len : sizeof(d.data));
  }
  uint8_t onContactRequest(const ContactInfo&, uint32_t ts, const uint8_t* data, uint8_t len,
                           uint8_t* out) override {
    if (num_requests < 8) {
      auto& r = requests[num_requests++];
      r.ts = ts;
      r.len = len;
      memcpy(r.data, data, len < sizeof(r.data) ? len : sizeof(r.data));
    }
    // The request has been recorded by now; returning 0 means no answer is sent.
    if (reply_len == 0) return 0;
    // Like a real server, the answer starts with the request's tag.
    out[0] = ts & 0xFF; out[1] = (ts >> 8) & 0xFF; out[2] = (ts >> 16) & 0xFF; out[3] = ts >> 24;
    memcpy(out + 4, reply, reply_len);
    return static_cast<uint8_t>(4 + reply_len);
  }
  void onContactResponse(const ContactInfo&, const uint8_t* data, uint8_t len) override {
    if (num_responses >= 8) return;
    auto& r = responses[num_responses++];
    r.len = len;
    memcpy(r.data, data, len < sizeof(r.data) ? len : sizeof(r.data));
  }
  void handleReturnPathRetry(const ContactInfo& c, const uint8_t* path, uint8_t path_len) override {
    return_path_retries++;
    BaseChatMesh::handleReturnPathRetry(c, path, path_len);
  }
  // Counts the call and leaves the sending to the base class. Both overloads share one counter, so
  // contact and channel floods are not told apart.
  void sendFloodScoped(const ContactInfo& c, mesh::Packet* pkt, uint32_t delay) override {
    flood_scoped_sends++;
    BaseChatMesh::sendFloodScoped(c, pkt, delay);
  }
  void sendFloodScoped(const mesh::GroupChannel& ch, mesh::Packet* pkt, uint32_t delay) override {
    flood_scoped_sends++;
    BaseChatMesh::sendFloodScoped(ch, pkt, delay);
  }
  // Returns the number of bytes copied, 0 if there is no blob. dest must have room for
  // MAX_TRANS_UNIT bytes.
  int getBlobByKey(const uint8_t* key, int key_len, uint8_t* dest) override {
    if (key_len != 32) return 0;
    Blob* b = findBlob(key);
    if (!b) return 0;
    memcpy(dest, b->data, b->len);
    return b->len;
  }
  // One blob per key: a newer one replaces the old one in place. A false return stores nothing,
  // which is how blobs_enabled simulates a failed write.
  bool putBlobByKey(const uint8_t* key, int key_len, const uint8_t* src, int len) override {
    if (!blobs_enabled || key_len != 32 || len > MAX_TRANS_UNIT) return false;
    Blob* b = findBlob(key);
    if (!b) {
      b = &blobs[num_blobs < 16 ? num_blobs++ : 15];  // full: the last entry is reused
      memcpy(b->key, key, 32);
    }
    memcpy(b->data, src, len);
    b->len = len;
    return true;
  }
};

// One node: its clocks, radio, pool, seen table and chat mesh.
struct ChatNode {
  // Not owned; the clock must outlive the node.
  FakeMillis* ms;
  FakeRTC rtc;
  SeqRNG rng;
  FakeRadio radio;
  StaticPoolPacketManager pool{16};
  SimpleMeshTables tables;
  // Declared last because its constructor receives references to the members above, which are
  // built in declaration order.
  TestChat mesh;

  ChatNode(FakeMillis& clock, uint32_t seed)
      : ms(&clock), rng(seed), mesh(radio, clock, rng, rtc, pool, tables) {
    radio.clock = &clock;
    // A generator of its own, so the identity depends on the seed alone and not on numbers the
    // mesh draws from rng. Seed 1 gives 7932 here.
    SeqRNG key_rng(seed * 7919u + 13u);
    do {
      // key_rng has moved on with every draw, so a rejected key is followed by a different one.
      mesh.self_id = mesh::LocalIdentity(&key_rng);
      // Reserved prefixes 0x00 and 0xFF are avoided, as key import does.
    } while (mesh.self_id.pub_key[0] == 0x00 || mesh.self_id.pub_key[0] == 0xFF);
    // Called last, once the identity and the radio's clock are in place.
    mesh.begin();
  }

  // A contact record for another node, as an advert would have made it.
  ContactInfo contactFor(const ChatNode& other, const char* name, uint8_t type = ADV_TYPE_CHAT) const {
    ContactInfo c;
    c.id = other.mesh.self_id;
    StrHelper::strncpy(c.name, name, sizeof(c.name));
    c.type = type;
    // No route is known yet, so the contact starts out like one just learned from an advert.
    c.out_path_len = ContactInfo::OUT_PATH_UNKNOWN;
    c.lastmod = rtc.t;
    return c;
  }

  int freePackets() const { return pool.getFreeCount(); }
};

// Nodes joined by who-hears-whom. run() advances the shared clock in 1 ms
// steps, runs every node's loop and hands every frame a node sent to the
// nodes that hear it (in the same step; airtime is not modelled here).
class Relay {
public:
  // Nodes must be constructed with this very clock, because step() advances no other.
  FakeMillis clock;
  // Not owned. The position in this vector is the node number used by link, hears and log_sender.
  std::vector<ChatNode*> nodes;
  std::vector<std::vector<int>> hears;  // hears[i]: nodes that receive i's frames
  std::vector<Frame> log;               // every frame sent, in order (for inspection)
  std::vector<int> log_sender;

  // Both vectors grow together, so every node has its list of listeners; add the nodes before
  // linking them.
  void add(ChatNode* n) { nodes.push_back(n); hears.emplace_back(); }
  // Joins both directions; a one-way link needs a direct entry in hears.
  void link(int a, int b) { hears[a].push_back(b); hears[b].push_back(a); }

  void step() {
    // All loops run before any frame is delivered, so a frame is never received in the step that
    // sent it, whatever the order of the nodes.
    for (auto* n : nodes) n->mesh.loop();
    for (size_t i = 0; i < nodes.size(); i++) {
      FakeRadio& r = nodes[i]->radio;
      for (int k = 0; k < r.tx_count; k++) {
        log.push_back(r.tx[k]);
        log_sender.push_back(static_cast<int>(i));
        for (int j : hears[i]) nodes[j]->radio.inject(r.tx[k].bytes, r.tx[k].len);
      }
      // Without this, the same frames would be delivered again in the next step.
      r.tx_count = 0;
    }
    clock.now++;
  }
  void run(uint64_t ms) {
    for (uint64_t i = 0; i < ms; i++) step();
  }
  // Runs until pred() holds or the deadline passes; true when it held.
  template <typename Pred>
  bool runUntil(uint64_t max_ms, Pred pred) {
    // The condition is tested before each step and once more after the last, so an event in the
    // final step still counts; max_ms 0 tests it without stepping.
    for (uint64_t i = 0; i < max_ms; i++) {
      if (pred()) return true;
      step();
    }
    return pred();
  }
};

// Drops the two route bits and keeps the next four: a header of 0x15 gives type 5.
inline uint8_t payloadTypeOf(const Frame& f) { return (f.bytes[0] >> 2) & 0x0F; }

inline bool parseFrame(const Frame& f, mesh::Packet& pkt) {
  return pkt.readFrom(f.bytes, static_cast<uint8_t>(f.len));
}

}  // namespace chat_test

#pragma once
// mesh::Mesh: the routing layer over the dispatcher. Decides for every received
// packet whether it is for this node, opens or verifies it, hands it up through
// the on...Recv hooks, and forwards floods and direct packets; also builds every
// packet the node originates and sends it by flood, direct or zero-hop.
// Main thread only; the radio, clocks, RNG, pool and table passed to the
// constructor must outlive it. Receive and forward processing never allocate.

#include <stddef.h>
#include <stdint.h>

#include <type_traits>

#include "Dispatcher.h"
#include "Identity.h"
#include "MeshTables.h"
#include "Packet.h"
#include "Tarnwick.h"
#include "Utils.h"

namespace mesh {

class Mesh : public Dispatcher {
  RTCClock* _rtc;
  RNG* _rng;
  MeshTables* _tables;

public:
  LocalIdentity self_id;   // all zero until the node loads or creates its key pair

  RNG* getRNG() const { return _rng; }
  RTCClock* getRTCClock() const { return _rtc; }
  MeshTables* getTables() const { return _tables; }

  // --- Builders: a pool packet with header and payload filled (route type 0),
  // or null when an argument does not fit or the pool is empty.
  Packet* createAdvert(const LocalIdentity& id, const uint8_t* app_data, size_t app_data_len);
  Packet* createDatagram(uint8_t type, const Identity& dest, const uint8_t* secret,
                         const uint8_t* data, size_t data_len);
  Packet* createAnonDatagram(uint8_t type, const LocalIdentity& sender, const Identity& dest,
                             const uint8_t* secret, const uint8_t* data, size_t data_len);
  Packet* createGroupDatagram(uint8_t type, const GroupChannel& channel, const uint8_t* data,
                              size_t data_len);
  Packet* createPathReturn(const uint8_t* dest_hash, const uint8_t* secret, const uint8_t* path,
                           uint8_t path_len, uint8_t extra_type, const uint8_t* extra,
                           size_t extra_len);
  Packet* createPathReturn(const Identity& dest, const uint8_t* secret, const uint8_t* path,
                           uint8_t path_len, uint8_t extra_type, const uint8_t* extra,
                           size_t extra_len);
  Packet* createAck(const uint8_t* ack, uint8_t len);
  Packet* createMultiAck(const uint8_t* ack, uint8_t len, uint8_t remaining);
  Packet* createTrace(uint32_t tag, uint32_t auth_code, uint8_t flags);
  Packet* createRawData(const uint8_t* data, size_t len);
  Packet* createControlData(const uint8_t* data, size_t len);

  template <typename T>
  using IfCodes = typename std::enable_if<std::is_same<typename std::remove_const<T>::type, uint16_t>::value>::type;

  // --- Send operations: each takes ownership of the packet, records it as seen
  // and queues it. A packet they refuse goes straight back to the pool.
  // path_hash_size 1-3; a trace or another size is refused.
  void sendFlood(Packet* packet, uint32_t delay_millis = 0, uint8_t path_hash_size = 1);
  // Scoped flood carrying transport_codes[0] and [1]. A template only so that a
  // literal 0 delay (sendFlood(pkt, 0, 2)) never reads as a null code pointer.
  template <typename Codes, typename = IfCodes<Codes>>
  void sendFlood(Packet* packet, Codes* transport_codes, uint32_t delay_millis = 0,
                 uint8_t path_hash_size = 1) {
    sendFloodWithCodes(packet, transport_codes, delay_millis, path_hash_size);
  }
  // path_len is an encoded path-length byte, except for a trace, where it is the
  // byte length of the hop list appended to the payload. A trace whose hop list
  // does not fit the payload is refused.
  void sendDirect(Packet* packet, const uint8_t* path, uint8_t path_len, uint32_t delay_millis = 0);
  void sendZeroHop(Packet* packet, uint32_t delay_millis = 0);
  template <typename Codes, typename = IfCodes<Codes>>
  void sendZeroHop(Packet* packet, Codes* transport_codes, uint32_t delay_millis = 0) {
    sendZeroHopWithCodes(packet, transport_codes, delay_millis);
  }

protected:
  Mesh(Radio& radio, MillisecondClock& ms, RNG& rng, RTCClock& rtc, PacketManager& mgr,
       MeshTables& tables);

  DispatcherAction onRecvPacket(Packet* pkt) override;
  uint32_t getCADFailRetryDelay() const override;   // 120, 240 or 360 ms

  // Forwarding policy (the node's settings decide).
  virtual bool filterRecvFloodPacket(Packet* packet) { (void)packet; return false; }
  virtual bool allowPacketForward(const Packet* packet) { (void)packet; return false; }
  virtual uint32_t getRetransmitDelay(const Packet* packet);
  virtual uint32_t getDirectRetransmitDelay(const Packet* packet) { (void)packet; return 0; }
  virtual uint8_t getExtraAckTransmitCount() { return 0; }

  // Peers: candidates with a 1-byte hash, tried in index order.
  virtual int searchPeersByHash(const uint8_t* hash) { (void)hash; return 0; }
  virtual void getPeerSharedSecret(uint8_t* dest_secret, int peer_idx) { (void)dest_secret; (void)peer_idx; }
  virtual void onPeerDataRecv(Packet* packet, uint8_t type, int sender_idx, const uint8_t* secret,
                              uint8_t* data, size_t len) {
    (void)packet; (void)type; (void)sender_idx; (void)secret; (void)data; (void)len;
  }
  virtual void onTraceRecv(Packet* packet, uint32_t tag, uint32_t auth_code, uint8_t flags,
                           const uint8_t* path_snrs, const uint8_t* path_hashes, uint8_t path_len) {
    (void)packet; (void)tag; (void)auth_code; (void)flags; (void)path_snrs; (void)path_hashes; (void)path_len;
  }
  // True when the returned path was accepted; only then is a flooded one answered.
  virtual bool onPeerPathRecv(Packet* packet, int sender_idx, const uint8_t* secret, uint8_t* path,
                              uint8_t path_len, uint8_t extra_type, uint8_t* extra, uint8_t extra_len) {
    (void)packet; (void)sender_idx; (void)secret; (void)path; (void)path_len; (void)extra_type; (void)extra; (void)extra_len;
    return false;
  }
  virtual void onAdvertRecv(Packet* packet, const Identity& id, uint32_t timestamp,
                            const uint8_t* app_data, size_t app_data_len) {
    (void)packet; (void)id; (void)timestamp; (void)app_data; (void)app_data_len;
  }
  virtual void onAnonDataRecv(Packet* packet, const uint8_t* secret, const Identity& sender,
                              uint8_t* data, size_t len) {
    (void)packet; (void)secret; (void)sender; (void)data; (void)len;
  }
  virtual void onPathRecv(Packet* packet, Identity& sender, uint8_t* path, uint8_t path_len,
                          uint8_t extra_type, uint8_t* extra, uint8_t extra_len) {
    (void)packet; (void)sender; (void)path; (void)path_len; (void)extra_type; (void)extra; (void)extra_len;
  }
  virtual void onControlDataRecv(Packet* packet) { (void)packet; }
  virtual void onRawDataRecv(Packet* packet) { (void)packet; }
  // Copies up to max_matches channels with the hash into channels; returns their number.
  virtual int searchChannelsByHash(const uint8_t* hash, GroupChannel* channels, int max_matches) {
    (void)hash; (void)channels; (void)max_matches;
    return 0;
  }
  virtual void onGroupDataRecv(Packet* packet, uint8_t type, const GroupChannel& channel,
                               uint8_t* data, size_t len) {
    (void)packet; (void)type; (void)channel; (void)data; (void)len;
  }
  virtual void onAckRecv(Packet* packet, uint32_t ack_crc) { (void)packet; (void)ack_crc; }

  // Flood forwarding: append this node's hash and re-send, or release.
  DispatcherAction routeRecvPacket(Packet* packet);
  void removeSelfFromPath(Packet* pkt);
  // Relays a direct acknowledgement (this node already removed from its path).
  void routeDirectRecvAcks(Packet* packet, uint32_t delay_millis);
  DispatcherAction forwardMultipartDirect(Packet* pkt);

private:
  void sendFloodWithCodes(Packet* packet, const uint16_t* transport_codes, uint32_t delay_millis,
                          uint8_t path_hash_size);
  void sendZeroHopWithCodes(Packet* packet, const uint16_t* transport_codes, uint32_t delay_millis);
  DispatcherAction onDirectTrace(Packet* pkt);
  DispatcherAction onPeerDatagram(Packet* pkt, uint8_t type);
  DispatcherAction onAnonDatagram(Packet* pkt);
  DispatcherAction onGroupDatagram(Packet* pkt, uint8_t type);
  DispatcherAction onAdvert(Packet* pkt);
  // Handles a peer datagram opened with candidate sender_idx; false when the
  // plaintext turns out unreadable (a returned path that does not parse).
  bool handlePeerPlaintext(Packet* pkt, uint8_t type, int sender_idx, const uint8_t* secret,
                           uint8_t* data, int len);
  void sendAckCopy(Packet* ack, const Packet* along, uint32_t delay_millis);
  static void unwrapMultipart(Packet& scratch, const Packet* pkt);
  static uint8_t floodPriority(uint8_t payload_type);
};

}  // namespace mesh

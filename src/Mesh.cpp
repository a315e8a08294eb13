/*
 * Routes mesh packets: decides what a received packet means for this node, forwards it or not, and
 * builds and sends the node's own packets. The dispatcher hands a received packet to onRecvPacket,
 * which serves direct routes first and then sorts the rest by payload type; its handlers open
 * sealed data, call the hooks and mostly end in routeRecvPacket, whose verdict the dispatcher
 * carries out. The create functions take a packet from the pool and leave the route bits at 0, so
 * one of the send functions must follow to set route and path. Receive and send paths share the
 * seen table, which is how a node drops repeats and the echoes of its own packets.
 */
#include "Mesh.h"

#include <string.h>

namespace mesh {

// Payload envelopes built and read here (1-byte hashes are public-key prefixes):
//
//   peer datagram   | dest hash | src hash | sealed data ...            (REQUEST, RESPONSE, TEXT, PATH)
//   anon datagram   | dest hash | sender pub key (32) | sealed data ... (ANON_REQUEST)
//   group datagram  | channel hash | sealed data ...                    (GROUP_TEXT, GROUP_DATA)
//   advert          | pub key (32) | timestamp (4, LE) | signature (64) | app data (0-32)
//   ack             | ack bytes (normally 4, first 4 read as LE uint32)
//   multipart       | remaining << 4 | inner type | inner payload ...
//   trace           | tag (4, LE) | auth code (4, LE) | flags | hop list ...
//   path record     | path-length byte | path bytes | extra type | extra ...   (sealed inside PATH)
static const int DGRAM_DATA_OFS = 2;
static const int ANON_DATA_OFS = 1 + PUB_KEY_SIZE;
static const int GROUP_DATA_OFS = 1;
static const int ADVERT_TS_OFS = PUB_KEY_SIZE;
static const int ADVERT_SIG_OFS = ADVERT_TS_OFS + 4;
static const int ADVERT_APP_OFS = ADVERT_SIG_OFS + SIGNATURE_SIZE;   // 100
static const int MAX_ADVERT_DATA = 32;
static const int TRACE_HOPS_OFS = 9;
// Size limits of the builders: data_len + extra must not exceed the payload.
// They are fixed by the protocol (peers expect the same limits), not derived
// from the exact sealed length: at most 167, 136 and 168 data bytes.
static const size_t DGRAM_LIMIT_EXTRA = 17;
static const size_t ANON_LIMIT_EXTRA = 48;
static const size_t GROUP_LIMIT_EXTRA = 16;
static const int PATH_RETURN_LIMIT = 166;   // path bytes + extra + 5 must not exceed this
static const int MAX_TRACE_SNRS = 64;
static const uint32_t ACK_RELAY_SPACING = 300;   // ms between relayed acknowledgement copies
static const uint32_t PATH_RETURN_DELAY = 500;

// Assembled byte by byte, so neither alignment nor the byte order of the host matters: 78 56 34 12
// reads as 0x12345678.
static uint32_t readLE32(const uint8_t* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static void writeLE32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}

// Replaces the route bits and keeps payload type and version. The route value is not masked, so it
// must lie within PH_ROUTE_MASK.
static void setRouteType(Packet* p, uint8_t route) {
  p->header = (uint8_t)((p->header & ~PH_ROUTE_MASK) | route);
}

static uint8_t makeHeader(uint8_t payload_type) {
  return (uint8_t)(payload_type << PH_TYPE_SHIFT);   // route type 0, version 0
}

Mesh::Mesh(Radio& radio, MillisecondClock& ms, RNG& rng, RTCClock& rtc, PacketManager& mgr,
           MeshTables& tables)
    : Dispatcher(radio, ms, mgr), _rtc(&rtc), _rng(&rng), _tables(&tables) {}

// Random steps of 120 ms keep nodes that found the channel busy together from retrying in
// lockstep.
uint32_t Mesh::getCADFailRetryDelay() const {
  return _rng->nextInt(1, 4) * 120;
}

// The delay is a random number of slots, each 52 % of the packet's estimated airtime, so
// neighbours that heard the same flood spread their repeats. With 400 ms on air a slot is 208 ms,
// and a draw of 2 waits 416 ms.
uint32_t Mesh::getRetransmitDelay(const Packet* packet) {
  uint32_t t = (_radio->getEstAirtimeFor(packet->getRawLength()) * 52 / 100);
  return _rng->nextInt(0, 5) * t;
}

// ---------------------------------------------------------------- receive

DispatcherAction Mesh::onRecvPacket(Packet* pkt) {
  // Taken once: a hook may mark the packet (header 0xFF), which would read as PKT_RAW.
  const uint8_t type = pkt->getPayloadType();

  // Traces must be taken out first: their path holds one SNR byte per hop and path_len is a plain
  // count, so the path-hash tests further down would misread them.
  if (pkt->isRouteDirect() && type == PKT_TRACE) {
    return onDirectTrace(pkt);
  }

  // Control data with the top bit of its first byte set is for direct neighbours only. It has to
  // be caught before the relay block below, which would otherwise forward a copy that still has a
  // path.
  if (pkt->isRouteDirect() && type == PKT_CONTROL && pkt->payload_len > 0 && (pkt->payload[0] & 0x80) != 0) {
    if (pkt->getPathHashCount() == 0) {
      onControlDataRecv(pkt);
    }
    return release("zero-hop control");   // never forwarded
  }

  // Hops remain, so this node is at most a relay. Every way through this block returns, which
  // means the switch below sees direct packets only once their path is empty.
  if (pkt->isRouteDirect() && pkt->getPathHashCount() > 0) {
    // This runs before the seen check, so onAckRecv can be called again for further copies of the
    // same ack.
    if (type == PKT_ACK && pkt->payload_len >= 4) {
      // Every node a direct ack passes may be the one waiting for it.
      onAckRecv(pkt, readLE32(pkt->payload));
    }
    // The first path entry names the next hop. A packet refused here is not marked as seen,
    // because a node may overhear it one hop early and must still accept it when its own hash has
    // moved to the front.
    if (!self_id.isHashMatch(pkt->path, pkt->getPathHashSize())) {
      return release("not the next hop");
    }
    if (!allowPacketForward(pkt)) {
      return release("not forwarding");
    }
    if (type == PKT_MULTIPART) {
      return forwardMultipartDirect(pkt);
    }
    // An ack is not forwarded itself. Own hash is removed from the path first, since
    // routeDirectRecvAcks copies that path into the new acks it queues; the received packet then
    // goes back to the pool.
    if (type == PKT_ACK) {
      bool seen = _tables->wasSeen(pkt);
      if (!seen) {
        _tables->markSeen(pkt);
        removeSelfFromPath(pkt);
        routeDirectRecvAcks(pkt, 0);
      }
      return release(seen ? "seen" : "relayed as new copies");
    }
    if (pkt->isMarkedDoNotRetransmit()) {
      return release("for this node");
    }
    if (_tables->wasSeen(pkt)) {
      return release("seen");
    }
    _tables->markSeen(pkt);
    removeSelfFromPath(pkt);
    // Priority 0 puts relayed direct packets ahead of forwarded floods, whose priority is at least
    // 1.
    return ACTION_RETRANSMIT_DELAYED(0, getDirectRetransmitDelay(pkt));
  }

  // A filtered flood is dropped before the switch, so it reaches no hook and leaves no entry in
  // the seen table.
  if (pkt->isRouteFlood() && filterRecvFloodPacket(pkt)) {
    return release("filtered");
  }

  switch (type) {
    case PKT_ACK:
      if (pkt->payload_len >= 4 && !_tables->wasSeen(pkt)) {
        _tables->markSeen(pkt);
        onAckRecv(pkt, readLE32(pkt->payload));
        // A flooded ack travels on from here unless onAckRecv marked the packet; a direct one has
        // reached the end of its path.
        return routeRecvPacket(pkt);
      }
      return release(pkt->payload_len < 4 ? "too short" : "seen");

    case PKT_REQUEST:
    case PKT_RESPONSE:
    case PKT_TEXT:
    case PKT_PATH:
      return onPeerDatagram(pkt, type);

    case PKT_ANON_REQUEST:
      return onAnonDatagram(pkt);

    case PKT_GROUP_TEXT:
    case PKT_GROUP_DATA:
      return onGroupDatagram(pkt, type);

    case PKT_ADVERT:
      return onAdvert(pkt);

    case PKT_MULTIPART:
      // More than 4 bytes means the wrapper byte plus the 4 ack bytes that readLE32 needs. The
      // seen test uses the unwrapped copy, because the wrapper byte differs between copies of one
      // ack by its remaining count.
      if (pkt->payload_len > 4 && (pkt->payload[0] & 0x0F) == PKT_ACK) {
        Packet scratch;
        unwrapMultipart(scratch, pkt);
        if (!_tables->wasSeen(&scratch)) {
          _tables->markSeen(&scratch);
          onAckRecv(&scratch, readLE32(scratch.payload));
        }
      }
      return ACTION_RELEASE;

    case PKT_RAW:
      // Raw data is delivered only from a direct route whose path is used up; a flooded raw packet
      // is ignored.
      if (pkt->isRouteDirect() && !_tables->wasSeen(pkt)) {
        _tables->markSeen(pkt);
        onRawDataRecv(pkt);
      }
      return ACTION_RELEASE;

    default:   // flood traces, unqualified control data, unused types 12-14
      return release("not handled");
  }
}

// Moves a trace one hop along the list in its payload, where path_len says how many entries are
// done. With flags & 3 = 1 entries are 2 bytes; a payload of 17 holds 8 list bytes, and path_len 3
// points at offset 6, the last entry. Once that hop has added its reading, path_len 4 gives offset
// 8 and the trace is complete.
DispatcherAction Mesh::onDirectTrace(Packet* pkt) {
  if (pkt->path_len >= MAX_TRACE_SNRS || pkt->payload_len < TRACE_HOPS_OFS) {
    return release("bad trace");
  }
  uint32_t tag = readLE32(&pkt->payload[0]);
  uint32_t auth_code = readLE32(&pkt->payload[4]);
  uint8_t flags = pkt->payload[8];
  const uint8_t* hops = &pkt->payload[TRACE_HOPS_OFS];
  // Entries are 1, 2, 4 or 8 bytes long, unlike the 1 to 3 byte hashes of ordinary paths.
  int entry_len = 1 << (flags & 3);
  int len = pkt->payload_len - TRACE_HOPS_OFS;
  int offset = pkt->path_len * entry_len;   // path_len counts the hops already passed

  // With the list used up there is no addressee left: a node that hears the trace now reports it,
  // without a hash or seen check.
  if (offset >= len) {
    onTraceRecv(pkt, tag, auth_code, flags, pkt->path, hops, (uint8_t)len);
    return release("trace ends here");
  }
  // A hop entry cut short by the end of the payload names no node: it never
  // matches. A trace that already holds 63 readings cannot record another in
  // its path-length byte, and the next hop could not tell where it stands: it
  // ends here.
  if (offset + entry_len > len || pkt->path_len + 1 >= MAX_TRACE_SNRS) {
    return release("bad trace");
  }
  if (!self_id.isHashMatch(&hops[offset], (uint8_t)entry_len)) {
    return release("not the next hop");
  }
  if (!allowPacketForward(pkt)) {
    return release("not forwarding");
  }
  if (_tables->wasSeen(pkt)) {
    return release("seen");
  }
  _tables->markSeen(pkt);
  // The reading lands at the index of the hop entry just matched, so path[i] belongs to list entry
  // i.
  pkt->path[pkt->path_len] = (uint8_t)pkt->_snr;
  pkt->path_len++;
  // Priority 5 places traces behind other direct traffic and behind floods that have travelled
  // fewer hops.
  return ACTION_RETRANSMIT_DELAYED(5, getDirectRetransmitDelay(pkt));
}

// Handles the four sealed peer types. One-byte hashes collide, so a matching destination hash is
// only a hint: the packet counts as ours when a candidate's key passes the MAC, and otherwise
// floods on for its real addressee.
DispatcherAction Mesh::onPeerDatagram(Packet* pkt, uint8_t type) {
  if (pkt->payload_len <= 4) {
    return release("too short");
  }
  if (_tables->wasSeen(pkt)) {
    return release("seen");
  }
  _tables->markSeen(pkt);

  if (self_id.isHashMatch(&pkt->payload[0])) {
    // The index i refers to the matches of this search for getPeerSharedSecret and the receive
    // hooks alike, so the result must stay unchanged until the loop ends.
    int n = searchPeersByHash(&pkt->payload[1]);
    if (n == 0) noteRelease("no contact");
    uint8_t secret[SHARED_SECRET_SIZE];
    uint8_t data[MAX_PACKET_PAYLOAD];
    bool opened = false;
    for (int i = 0; i < n; i++) {
      getPeerSharedSecret(secret, i);
      int len = Utils::MACThenDecrypt(secret, data, &pkt->payload[DGRAM_DATA_OFS],
                                      pkt->payload_len - DGRAM_DATA_OFS);
      if (len > 0) {
        // The first key whose MAC fits is the sender's, readable or not.
        opened = handlePeerPlaintext(pkt, type, i, secret, data, len);
        // Noted before the "bad MAC" below; since the first reason is kept, a refused path record
        // is not logged as a MAC failure.
        if (!opened) noteRelease("bad path");
        break;
      }
    }
    if (opened) {
      // Marking overwrites the header, so it has to wait until handlePeerPlaintext is done: that
      // method still tests whether the packet came as a flood.
      pkt->markDoNotRetransmit();
    } else if (n > 0) {
      noteRelease("bad MAC");
    }
  }
  return routeRecvPacket(pkt);   // for others, or unopened: flood on
}

// Passes opened data to the matching hook. False means a malformed path record, in which case no
// hook has run and the caller lets the packet flood on.
bool Mesh::handlePeerPlaintext(Packet* pkt, uint8_t type, int sender_idx, const uint8_t* secret,
                               uint8_t* data, int len) {
  if (type != PKT_PATH) {
    onPeerDataRecv(pkt, type, sender_idx, secret, data, (size_t)len);
    return true;
  }
  // Returned path: | path-length byte | path bytes | extra type | extra ... |
  // A path that (with its extra-type byte) runs past the decrypted bytes is
  // refused like an invalid path-length byte, so nothing past them is read.
  uint8_t path_len = data[0];
  if (!Packet::isValidPathLen(path_len)) {
    return false;
  }
  // The byte packs a hop count and the hash size minus one. A count of 5 with size bits 1 gives 10
  // path bytes and extra_ofs 12, so at least 12 decrypted bytes are needed; with exactly 12 the
  // extra part is empty.
  int path_bytes = (path_len & PATH_HASH_COUNT_MASK) * ((path_len >> PATH_HASH_SIZE_SHIFT) + 1);
  int extra_ofs = 1 + path_bytes + 1;
  if (extra_ofs > len) {
    return false;
  }
  uint8_t* path = &data[1];
  // Only the low 4 bits are the type, so the 0xFF that createPathReturn writes for "no extra"
  // arrives here as 15.
  uint8_t extra_type = data[1 + path_bytes] & 0x0F;
  uint8_t* extra = &data[extra_ofs];
  uint8_t extra_len = (uint8_t)(len - extra_ofs);

  // The hook returns true to ask for a path in return. That is sent only for a flood, because only
  // then does pkt->path record a travelled route; own hash is not in it yet, as routeRecvPacket
  // appends it later.
  if (onPeerPathRecv(pkt, sender_idx, secret, path, path_len, extra_type, extra, extra_len) &&
      pkt->isRouteFlood()) {
    // Tell the sender the route by which its flood reached us.
    Packet* rpath = createPathReturn(&pkt->payload[1], secret, pkt->path, (uint8_t)pkt->path_len, 0,
                                     nullptr, 0);
    // Null when the pool is empty or the record would be too long; the sender then simply gets no
    // path back.
    if (rpath) {
      sendDirect(rpath, path, path_len, PATH_RETURN_DELAY);
    }
  }
  return true;
}

// The sender's full public key is in the packet, so no contact lookup is needed. The key agreement
// runs only for a new packet with a matching destination hash, which spares the work on everything
// else.
DispatcherAction Mesh::onAnonDatagram(Packet* pkt) {
  if (pkt->payload_len <= ANON_DATA_OFS + 2) {
    return release("too short");
  }
  if (_tables->wasSeen(pkt)) {
    return release("seen");
  }
  _tables->markSeen(pkt);
  if (self_id.isHashMatch(&pkt->payload[0])) {
    Identity sender(&pkt->payload[1]);
    uint8_t secret[SHARED_SECRET_SIZE];
    uint8_t data[MAX_PACKET_PAYLOAD];
    self_id.calcSharedSecret(secret, sender);
    int len = Utils::MACThenDecrypt(secret, data, &pkt->payload[ANON_DATA_OFS],
                                    pkt->payload_len - ANON_DATA_OFS);
    if (len > 0) {
      onAnonDataRecv(pkt, secret, sender, data, (size_t)len);
      pkt->markDoNotRetransmit();
    } else {
      noteRelease("bad MAC");
    }
  }
  return routeRecvPacket(pkt);
}

DispatcherAction Mesh::onGroupDatagram(Packet* pkt, uint8_t type) {
  if (pkt->payload_len <= 3) {
    return release("too short");
  }
  if (_tables->wasSeen(pkt)) {
    return release("seen");
  }
  _tables->markSeen(pkt);

  // Several channels can share a one-byte hash; up to four are tried until one MAC fits.
  const int max_channels = 4;
  GroupChannel channels[max_channels];
  int n = searchChannelsByHash(&pkt->payload[0], channels, max_channels);
  // Guards the array should the search report more matches than it was given room for.
  if (n > max_channels) n = max_channels;
  uint8_t data[MAX_PACKET_PAYLOAD];
  bool opened = false;
  for (int i = 0; i < n && !opened; i++) {
    int len = Utils::MACThenDecrypt(channels[i].secret, data, &pkt->payload[GROUP_DATA_OFS],
                                    pkt->payload_len - GROUP_DATA_OFS);
    if (len > 0) {
      onGroupDataRecv(pkt, type, channels[i], data, (size_t)len);
      opened = true;
    }
  }
  // Used only if the packet ends up released; being noted first, it takes precedence over the
  // reason routeRecvPacket gives.
  if (!opened) noteRelease(n == 0 ? "no channel" : "bad MAC");
  return routeRecvPacket(pkt);   // group traffic floods on, read or not
}

// Accepts an advert only if its signature verifies under the key it carries. The seen check comes
// before the verification, so repeated copies do not cost another signature check.
DispatcherAction Mesh::onAdvert(Packet* pkt) {
  if (pkt->payload_len < ADVERT_APP_OFS) {
    return release("too short");
  }
  if (self_id.matches(pkt->payload)) {
    return release("own advert");   // heard back, not recorded
  }
  if (_tables->wasSeen(pkt)) {
    return release("seen");
  }
  _tables->markSeen(pkt);

  size_t app_data_len = pkt->payload_len - ADVERT_APP_OFS;
  // Longer app data is cut for both verification and hook: a payload of 140 bytes has 40 after the
  // signature, of which 32 are used.
  if (app_data_len > (size_t)MAX_ADVERT_DATA) app_data_len = MAX_ADVERT_DATA;

  // Signed message: pub key | timestamp | app data (at most 32 bytes).
  uint8_t message[ADVERT_SIG_OFS + MAX_ADVERT_DATA];
  // The signature sits between timestamp and app data but is not signed itself, so the two parts
  // around it are joined. createAdvert must build exactly the same layout.
  memcpy(message, pkt->payload, ADVERT_SIG_OFS);
  memcpy(&message[ADVERT_SIG_OFS], &pkt->payload[ADVERT_APP_OFS], app_data_len);

  Identity id(pkt->payload);
  if (!id.verify(&pkt->payload[ADVERT_SIG_OFS], message, (int)(ADVERT_SIG_OFS + app_data_len))) {
    return release("bad signature");   // stays recorded as seen
  }
  uint32_t timestamp = readLE32(&pkt->payload[ADVERT_TS_OFS]);
  onAdvertRecv(pkt, id, timestamp, &pkt->payload[ADVERT_APP_OFS], app_data_len);
  return routeRecvPacket(pkt);
}

// ---------------------------------------------------------------- forward

DispatcherAction Mesh::routeRecvPacket(Packet* packet) {
  // Last step for most received packets: a flood gets own hash appended and is sent again,
  // anything else is released. With 2 hops of 2-byte hashes, own hash goes to path[4..5], the
  // count becomes 3 and so does the priority. Both limits are tested before the write, as the
  // count must fit its bits and the hash must fit the array.
  int n = packet->getPathHashCount();
  int sz = packet->getPathHashSize();
  if (packet->isRouteFlood() && !packet->isMarkedDoNotRetransmit() && n + 1 <= PATH_HASH_COUNT_MASK &&
      (n + 1) * sz <= MAX_PATH_SIZE && allowPacketForward(packet)) {
    self_id.copyHashTo(&packet->path[n * sz], (uint8_t)sz);
    packet->setPathHashCount((uint8_t)(n + 1));
    // Fewer hops travelled means sent first.
    return ACTION_RETRANSMIT_DELAYED((uint8_t)(n + 1), getRetransmitDelay(packet));
  }
  if (packet->isMarkedDoNotRetransmit()) return release("for this node");   // reads as direct
  if (!packet->isRouteFlood()) return release("end of its path");
  if (n + 1 > PATH_HASH_COUNT_MASK || (n + 1) * sz > MAX_PATH_SIZE) return release("path full");
  return release("not forwarding");
}

// Drops the first path entry without checking whose it is, so callers must have matched it. With 3
// hops of 2 bytes the last 4 bytes move to the front; the ranges can overlap, hence memmove.
void Mesh::removeSelfFromPath(Packet* pkt) {
  int n = pkt->getPathHashCount();
  if (n == 0) return;
  int sz = pkt->getPathHashSize();
  memmove(pkt->path, &pkt->path[sz], (size_t)((n - 1) * sz));
  pkt->setPathHashCount((uint8_t)(n - 1));
}

// Hands the ack to the send queue, which then owns it. The path is copied as it stands, so own
// hash must already be off it.
void Mesh::sendAckCopy(Packet* ack, const Packet* along, uint32_t delay_millis) {
  ack->path_len = Packet::copyPath(ack->path, along->path, (uint8_t)along->path_len);
  setRouteType(ack, ROUTE_DIRECT);
  sendPacket(ack, 0, delay_millis);
}

// Queues the multipart copies and then the plain ack. With 2 extra copies and a direct delay of 0,
// copies announcing 2 and 1 go out at 300 and 600 ms, and the plain ack is also due at 600. An
// empty pool costs only the copy concerned.
void Mesh::routeDirectRecvAcks(Packet* packet, uint32_t delay_millis) {
  if (packet->isMarkedDoNotRetransmit()) return;

  // Copies sent first announce how many more follow.
  uint8_t extra = getExtraAckTransmitCount();
  while (extra > 0) {
    delay_millis += getDirectRetransmitDelay(packet) + ACK_RELAY_SPACING;
    Packet* a = createMultiAck(packet->payload, (uint8_t)packet->payload_len, extra);
    if (a) sendAckCopy(a, packet, delay_millis);
    extra--;
  }
  Packet* a = createAck(packet->payload, (uint8_t)packet->payload_len);
  if (a) sendAckCopy(a, packet, delay_millis);
}

// Needs a payload of at least one byte, which callers ensure. The outer header is kept, so the
// scratch packet still reads as multipart and callers must know from the wrapper byte that it
// holds an ack.
void Mesh::unwrapMultipart(Packet& scratch, const Packet* pkt) {
  scratch.header = pkt->header;
  scratch.path_len = Packet::copyPath(scratch.path, pkt->path, (uint8_t)pkt->path_len);
  scratch.transport_codes[0] = pkt->transport_codes[0];
  scratch.transport_codes[1] = pkt->transport_codes[1];
  scratch._snr = pkt->_snr;
  scratch.payload_len = pkt->payload_len - 1;
  memcpy(scratch.payload, &pkt->payload[1], scratch.payload_len);
}

DispatcherAction Mesh::forwardMultipartDirect(Packet* pkt) {
  if (pkt->payload_len > 4 && (pkt->payload[0] & 0x0F) == PKT_ACK) {
    uint8_t remaining = pkt->payload[0] >> 4;
    Packet scratch;
    unwrapMultipart(scratch, pkt);
    if (!_tables->wasSeen(&scratch)) {
      _tables->markSeen(&scratch);
      removeSelfFromPath(&scratch);
      // Waits out the copies still to come before relaying: with 2 remaining the base delay is 3 *
      // 300 = 900 ms.
      routeDirectRecvAcks(&scratch, ((uint32_t)remaining + 1) * ACK_RELAY_SPACING);
    }
  }
  return ACTION_RELEASE;
}

// ---------------------------------------------------------------- builders

Packet* Mesh::createAdvert(const LocalIdentity& id, const uint8_t* app_data, size_t app_data_len) {
  if (app_data_len > (size_t)MAX_ADVERT_DATA) return nullptr;
  Packet* pkt = obtainNewPacket();
  if (!pkt) return nullptr;

  pkt->header = makeHeader(PKT_ADVERT);
  memcpy(pkt->payload, id.pub_key, PUB_KEY_SIZE);
  // The timestamp must be in place before the signed message is copied from the payload, since the
  // signature covers it.
  writeLE32(&pkt->payload[ADVERT_TS_OFS], getRTCClock()->getCurrentTime());
  if (app_data_len > 0) memcpy(&pkt->payload[ADVERT_APP_OFS], app_data, app_data_len);

  uint8_t message[ADVERT_SIG_OFS + MAX_ADVERT_DATA];
  memcpy(message, pkt->payload, ADVERT_SIG_OFS);
  if (app_data_len > 0) memcpy(&message[ADVERT_SIG_OFS], app_data, app_data_len);
  id.sign(&pkt->payload[ADVERT_SIG_OFS], message, (int)(ADVERT_SIG_OFS + app_data_len));

  pkt->payload_len = (uint16_t)(ADVERT_APP_OFS + app_data_len);
  return pkt;
}

// Like the other builders, returns null for bad arguments or an empty pool. The caller owns the
// packet until it passes it to a send function or releases it.
Packet* Mesh::createDatagram(uint8_t type, const Identity& dest, const uint8_t* secret,
                             const uint8_t* data, size_t data_len) {
  if (type != PKT_REQUEST && type != PKT_RESPONSE && type != PKT_TEXT) return nullptr;
  if (data_len + DGRAM_LIMIT_EXTRA > MAX_PACKET_PAYLOAD) return nullptr;
  Packet* pkt = obtainNewPacket();
  if (!pkt) return nullptr;

  pkt->header = makeHeader(type);
  dest.copyHashTo(&pkt->payload[0]);
  self_id.copyHashTo(&pkt->payload[1]);
  int sealed = Utils::encryptThenMAC(secret, &pkt->payload[DGRAM_DATA_OFS], data, (int)data_len);
  pkt->payload_len = (uint16_t)(DGRAM_DATA_OFS + sealed);
  return pkt;
}

// The sender identity is a parameter because the key written into the packet need not be this
// node's own; the secret must belong to that same key pair.
Packet* Mesh::createAnonDatagram(uint8_t type, const LocalIdentity& sender, const Identity& dest,
                                 const uint8_t* secret, const uint8_t* data, size_t data_len) {
  if (type != PKT_ANON_REQUEST) return nullptr;
  if (data_len + ANON_LIMIT_EXTRA > MAX_PACKET_PAYLOAD) return nullptr;
  Packet* pkt = obtainNewPacket();
  if (!pkt) return nullptr;

  pkt->header = makeHeader(type);
  dest.copyHashTo(&pkt->payload[0]);
  memcpy(&pkt->payload[1], sender.pub_key, PUB_KEY_SIZE);
  int sealed = Utils::encryptThenMAC(secret, &pkt->payload[ANON_DATA_OFS], data, (int)data_len);
  pkt->payload_len = (uint16_t)(ANON_DATA_OFS + sealed);
  return pkt;
}

Packet* Mesh::createGroupDatagram(uint8_t type, const GroupChannel& channel, const uint8_t* data,
                                  size_t data_len) {
  if (type != PKT_GROUP_TEXT && type != PKT_GROUP_DATA) return nullptr;
  if (data_len + GROUP_LIMIT_EXTRA > MAX_PACKET_PAYLOAD) return nullptr;
  Packet* pkt = obtainNewPacket();
  if (!pkt) return nullptr;

  pkt->header = makeHeader(type);
  pkt->payload[0] = channel.hash[0];
  int sealed = Utils::encryptThenMAC(channel.secret, &pkt->payload[GROUP_DATA_OFS], data, (int)data_len);
  pkt->payload_len = (uint16_t)(GROUP_DATA_OFS + sealed);
  return pkt;
}

Packet* Mesh::createPathReturn(const uint8_t* dest_hash, const uint8_t* secret, const uint8_t* path,
                               uint8_t path_len, uint8_t extra_type, const uint8_t* extra,
                               size_t extra_len) {
  // An invalid path-length byte would only be refused by the receiver; refuse it here.
  if (!Packet::isValidPathLen(path_len)) return nullptr;
  size_t path_bytes = (size_t)(path_len & PATH_HASH_COUNT_MASK) * ((path_len >> PATH_HASH_SIZE_SHIFT) + 1);
  // Counts the path as bytes, not hops: 20 hops of 3 bytes take 60 and leave room for 101 bytes of
  // extra.
  if (path_bytes + extra_len + 5 > (size_t)PATH_RETURN_LIMIT) return nullptr;
  Packet* pkt = obtainNewPacket();
  if (!pkt) return nullptr;

  pkt->header = makeHeader(PKT_PATH);
  pkt->payload[0] = dest_hash[0];
  self_id.copyHashTo(&pkt->payload[1]);

  uint8_t record[PATH_RETURN_LIMIT];
  size_t i = 0;
  record[i++] = path_len;
  if (path_bytes > 0) memcpy(&record[i], path, path_bytes);
  i += path_bytes;
  // Without extra data the extra_type argument is ignored.
  if (extra_len > 0) {
    record[i++] = extra_type;
    memcpy(&record[i], extra, extra_len);
    i += extra_len;
  } else {
    record[i++] = 0xFF;   // no extra: 4 random bytes make every path return unique
    _rng->random(&record[i], 4);
    i += 4;
  }
  int sealed = Utils::encryptThenMAC(secret, &pkt->payload[DGRAM_DATA_OFS], record, (int)i);
  pkt->payload_len = (uint16_t)(DGRAM_DATA_OFS + sealed);
  return pkt;
}

Packet* Mesh::createPathReturn(const Identity& dest, const uint8_t* secret, const uint8_t* path,
                               uint8_t path_len, uint8_t extra_type, const uint8_t* extra,
                               size_t extra_len) {
  // Works because a one-byte node hash is the first byte of the public key.
  return createPathReturn(dest.pub_key, secret, path, path_len, extra_type, extra, extra_len);
}

// Any length that fits is accepted, but receivers act only on acks of 4 bytes or more.
Packet* Mesh::createAck(const uint8_t* ack, uint8_t len) {
  if (len > MAX_PACKET_PAYLOAD) return nullptr;
  Packet* pkt = obtainNewPacket();
  if (!pkt) return nullptr;
  pkt->header = makeHeader(PKT_ACK);
  if (len > 0) memcpy(pkt->payload, ack, len);
  pkt->payload_len = len;
  return pkt;
}

Packet* Mesh::createMultiAck(const uint8_t* ack, uint8_t len, uint8_t remaining) {
  if ((size_t)len + 1 > MAX_PACKET_PAYLOAD) return nullptr;
  Packet* pkt = obtainNewPacket();
  if (!pkt) return nullptr;
  pkt->header = makeHeader(PKT_MULTIPART);
  // The count has 4 bits; larger values are cut to them rather than spilling into the type.
  pkt->payload[0] = (uint8_t)(((remaining & 0x0F) << 4) | PKT_ACK);
  if (len > 0) memcpy(&pkt->payload[1], ack, len);
  pkt->payload_len = (uint16_t)(len + 1);
  return pkt;
}

// Holds just the 9 fixed bytes. The hop list is added by sendDirect, and sendFlood refuses traces.
Packet* Mesh::createTrace(uint32_t tag, uint32_t auth_code, uint8_t flags) {
  Packet* pkt = obtainNewPacket();
  if (!pkt) return nullptr;
  pkt->header = makeHeader(PKT_TRACE);
  writeLE32(&pkt->payload[0], tag);
  writeLE32(&pkt->payload[4], auth_code);
  pkt->payload[8] = flags;
  pkt->payload_len = TRACE_HOPS_OFS;
  return pkt;
}

Packet* Mesh::createRawData(const uint8_t* data, size_t len) {
  if (len > MAX_PACKET_PAYLOAD) return nullptr;
  Packet* pkt = obtainNewPacket();
  if (!pkt) return nullptr;
  pkt->header = makeHeader(PKT_RAW);
  if (len > 0) memcpy(pkt->payload, data, len);
  pkt->payload_len = (uint16_t)len;
  return pkt;
}

// The first data byte decides the treatment on arrival: receivers pass it to onControlDataRecv
// only if its top bit is set and the path is empty.
Packet* Mesh::createControlData(const uint8_t* data, size_t len) {
  if (len > MAX_PACKET_PAYLOAD) return nullptr;
  Packet* pkt = obtainNewPacket();
  if (!pkt) return nullptr;
  pkt->header = makeHeader(PKT_CONTROL);
  if (len > 0) memcpy(pkt->payload, data, len);
  pkt->payload_len = (uint16_t)len;
  return pkt;
}

// ---------------------------------------------------------------- send

uint8_t Mesh::floodPriority(uint8_t payload_type) {
  // Lower numbers go first, so ordinary floods precede returned paths, and adverts come last.
  // Relayed floods use their hop count instead.
  if (payload_type == PKT_PATH) return 2;
  if (payload_type == PKT_ADVERT) return 3;
  return 1;
}

// Takes ownership even when it refuses. A trace cannot be flooded because its path bytes are SNR
// readings, while a flood collects hashes there.
void Mesh::sendFlood(Packet* packet, uint32_t delay_millis, uint8_t path_hash_size) {
  if (packet->getPayloadType() == PKT_TRACE || path_hash_size < 1 || path_hash_size > 3) {
    releasePacket(packet);   // refused: straight back to the pool
    return;
  }
  setRouteType(packet, ROUTE_FLOOD);
  packet->setPathHashSizeAndCount(path_hash_size, 0);
  // Neighbours will repeat this flood; recording it now makes this node drop those echoes.
  _tables->markSeen(packet);
  sendPacket(packet, floodPriority(packet->getPayloadType()), delay_millis);
}

void Mesh::sendFloodWithCodes(Packet* packet, const uint16_t* transport_codes, uint32_t delay_millis,
                              uint8_t path_hash_size) {
  if (packet->getPayloadType() == PKT_TRACE || path_hash_size < 1 || path_hash_size > 3) {
    releasePacket(packet);
    return;
  }
  // Same steps as sendFlood, but with the scoped route type and its two codes, which are read from
  // the caller's array of at least two entries.
  setRouteType(packet, ROUTE_FLOOD_SCOPED);
  packet->transport_codes[0] = transport_codes[0];
  packet->transport_codes[1] = transport_codes[1];
  packet->setPathHashSizeAndCount(path_hash_size, 0);
  _tables->markSeen(packet);
  sendPacket(packet, floodPriority(packet->getPayloadType()), delay_millis);
}

// The meaning of path_len depends on the packet: for a trace it is the byte length of the hop
// list, otherwise the encoded path-length byte with hash size and count.
void Mesh::sendDirect(Packet* packet, const uint8_t* path, uint8_t path_len, uint32_t delay_millis) {
  setRouteType(packet, ROUTE_DIRECT);
  uint8_t pri;
  if (packet->getPayloadType() == PKT_TRACE) {
    // The hop list travels in the payload; the path collects one SNR byte per hop.
    if ((size_t)packet->payload_len + path_len > MAX_PACKET_PAYLOAD) {
      releasePacket(packet);
      return;
    }
    if (path_len > 0) memcpy(&packet->payload[packet->payload_len], path, path_len);
    packet->payload_len += path_len;
    packet->path_len = 0;
    pri = 5;
  } else {
    packet->path_len = Packet::copyPath(packet->path, path, path_len);
    // Returned paths yield to acks and data, which go out at priority 0.
    pri = packet->getPayloadType() == PKT_PATH ? 1 : 0;
  }
  _tables->markSeen(packet);
  sendPacket(packet, pri, delay_millis);
}

// An empty direct path means that nodes in radio range handle the packet and none forwards it,
// since routeRecvPacket repeats only floods.
void Mesh::sendZeroHop(Packet* packet, uint32_t delay_millis) {
  setRouteType(packet, ROUTE_DIRECT);
  packet->path_len = 0;
  _tables->markSeen(packet);
  sendPacket(packet, 0, delay_millis);
}

void Mesh::sendZeroHopWithCodes(Packet* packet, const uint16_t* transport_codes, uint32_t delay_millis) {
  setRouteType(packet, ROUTE_DIRECT_SCOPED);
  packet->transport_codes[0] = transport_codes[0];
  packet->transport_codes[1] = transport_codes[1];
  packet->path_len = 0;
  _tables->markSeen(packet);
  sendPacket(packet, 0, delay_millis);
}

}  // namespace mesh

// MyMesh remote-node operations: logins, status, telemetry and free-form
// requests to other nodes, path discovery, traces, and raw, control or whole
// packets sent on the app's behalf. Each command hands its request to the chat
// or mesh layer and answers at once; the remote answer comes later as a push
// (MyMeshEvents.cpp), recognised by the one pending tag kept per kind of
// operation. Main-loop thread only.
#include <math.h>
#include <string.h>

#include "MyMesh.h"

namespace {

// Request types the companion service sends and serves.
constexpr uint8_t REQ_TYPE_GET_STATUS = 1;
constexpr uint8_t REQ_TYPE_GET_TELEMETRY = 3;

// The permission bits a discovery does not want in the answer: all but basic
// telemetry, which keeps the answer (and so the returned path) small.
constexpr uint8_t DISCOVERY_NOT_WANTED = 0xFE;
constexpr size_t DISCOVERY_REQ_LEN = 9;

constexpr uint8_t TELEMETRY_CHANNEL_SELF = 1;
constexpr int KEY_PREFIX_LEN = 6;  // key prefix in the telemetry push

// Data of a request or anonymous request starts after code and key.
constexpr size_t REQ_DATA_OFFSET = 1 + PUB_KEY_SIZE;

// Trace command fields: | 36 | tag (4) | auth (4) | flags | path |
constexpr size_t TRACE_PATH_OFFSET = 10;
constexpr size_t TRACE_HEADER_LEN = 9;  // tag, auth, flags: the trace payload before its hop list
constexpr size_t MAX_TRACE_HOPS = 64;

// Raw-data command: | 25 | path_len (signed) | path | payload (>= 4) |
constexpr size_t RAW_MIN_PAYLOAD = 4;

}  // namespace

// At most one remote operation is awaited: starting one forgets the others.
void MyMesh::clearPendingReqs() {
  pending_login = pending_status = pending_telemetry = pending_discovery = pending_req = 0;
}

// RSP_SENDING: | 6 | flood (1 when SEND_FLOOD) | tag (4) | timeout ms (4) |
void MyMesh::writeSendingFrame(int result, uint32_t tag, uint32_t est_timeout) {
  uint8_t o[SENDING_FRAME_SIZE];
  o[0] = RSP_SENDING;
  o[1] = result == SEND_FLOOD ? 1 : 0;
  le::put32(&o[2], tag);
  le::put32(&o[6], est_timeout);
  writeFrame(o, sizeof(o));
}

// ---------------------------------------------------------------- logins and requests

// CMD_REMOTE_LOGIN: | 26 | key (32) | password (len - 33, terminated in place) |
// The pending tag is the target's 4-byte key prefix: a login reply is matched
// by who sent it.
void MyMesh::cmdRemoteLogin(size_t len) {
  ContactInfo* c = findContact(&cmd_frame[1], PUB_KEY_SIZE);
  if (c == nullptr) { writeErrFrame(ERR_NO_ENTRY); return; }
  cmd_frame[len] = 0;
  const char* password = reinterpret_cast<const char*>(&cmd_frame[REQ_DATA_OFFSET]);
  uint32_t est_timeout = 0;
  int result = sendLogin(*c, password, est_timeout);
  if (result == SEND_FAILED) { writeErrFrame(ERR_NO_RESOURCE); return; }
  clearPendingReqs();
  pending_login = le::get32(c->id.pub_key);
  writeSendingFrame(result, pending_login, est_timeout);
}

// CMD_REMOTE_STATUS: | 27 | key (32) |
void MyMesh::cmdRemoteStatus() {
  ContactInfo* c = findContact(&cmd_frame[1], PUB_KEY_SIZE);
  if (c == nullptr) { writeErrFrame(ERR_NO_ENTRY); return; }
  uint32_t tag = 0, est_timeout = 0;
  int result = sendRequest(*c, REQ_TYPE_GET_STATUS, tag, est_timeout);
  if (result == SEND_FAILED) { writeErrFrame(ERR_NO_RESOURCE); return; }
  clearPendingReqs();
  pending_status = le::get32(c->id.pub_key);
  writeSendingFrame(result, tag, est_timeout);
}

// CMD_REQUEST_TELEMETRY, remote form: | 39 | 3 bytes not read | key (32) |
// own form (exactly 4 bytes):          | 39 | 3 bytes not read |
void MyMesh::cmdRequestTelemetry(size_t len) {
  if (len == 4) { cmdOwnTelemetry(); return; }
  ContactInfo* c = findContact(&cmd_frame[4], PUB_KEY_SIZE);
  if (c == nullptr) { writeErrFrame(ERR_NO_ENTRY); return; }
  uint32_t tag = 0, est_timeout = 0;
  int result = sendRequest(*c, REQ_TYPE_GET_TELEMETRY, tag, est_timeout);
  if (result == SEND_FAILED) { writeErrFrame(ERR_NO_RESOURCE); return; }
  clearPendingReqs();
  pending_telemetry = tag;
  writeSendingFrame(result, tag, est_timeout);
}

// Own telemetry, answered at once in the telemetry push's layout:
//   | 0x8B | 0 | own key prefix (6) | telemetry |
void MyMesh::cmdOwnTelemetry() {
  mesh::MainBoard& board = _host->board();
  telemetry.reset();
  telemetry.addVoltage(TELEMETRY_CHANNEL_SELF, static_cast<float>(board.getBattMilliVolts()) / 1000.0f);
  float t = board.getMCUTemperature();
  if (!isnan(t)) telemetry.addTemperature(TELEMETRY_CHANNEL_SELF, t);
  _host->sensors().querySensors(0xFF, telemetry);

  size_t n = 2 + KEY_PREFIX_LEN + telemetry.getSize();
  // Telemetry may grow past what a frame holds (its capacity is 180 bytes);
  // cutting it would leave a broken field, so such a reading is refused.
  if (n > MAX_FRAME_SIZE) { writeErrFrame(ERR_NO_RESOURCE); return; }
  uint8_t* o = out_frame;
  o[0] = PUSH_TELEMETRY_REPLY;
  o[1] = 0;
  memcpy(&o[2], self_id.pub_key, KEY_PREFIX_LEN);
  memcpy(&o[2 + KEY_PREFIX_LEN], telemetry.getBuffer(), telemetry.getSize());
  writeFrame(o, n);
}

// CMD_REMOTE_REQUEST: | 50 | key (32) | request data (len - 33) |
void MyMesh::cmdRemoteRequest(size_t len) {
  ContactInfo* c = findContact(&cmd_frame[1], PUB_KEY_SIZE);
  if (c == nullptr) { writeErrFrame(ERR_NO_ENTRY); return; }
  uint32_t tag = 0, est_timeout = 0;
  int result = sendRequest(*c, &cmd_frame[REQ_DATA_OFFSET], static_cast<uint8_t>(len - REQ_DATA_OFFSET), tag,
                           est_timeout);
  if (result == SEND_FAILED) { writeErrFrame(ERR_NO_RESOURCE); return; }
  clearPendingReqs();
  pending_req = tag;
  writeSendingFrame(result, tag, est_timeout);
}

// CMD_REMOTE_ANON: | 57 | key (32) | request data (len - 33) |
// A node not in the table is addressed through a placeholder record: type 0,
// so it lives in a transient slot, is never listed and never saved. Its empty
// known path sends the request to the direct neighbours.
void MyMesh::cmdRemoteAnon(size_t len) {
  ContactInfo placeholder;
  ContactInfo* c = findContact(&cmd_frame[1], PUB_KEY_SIZE);
  if (c == nullptr) {
    memcpy(placeholder.id.pub_key, &cmd_frame[1], PUB_KEY_SIZE);
    placeholder.out_path_len = 0;
    placeholder.type = ADV_TYPE_NONE;
    placeholder.lastmod = getRTCClock()->getCurrentTime();
    if (!addContact(placeholder)) { writeErrFrame(ERR_NO_RESOURCE); return; }
    // The stored copy, so its shared secret is computed once; an all-zero key
    // is stored but never found again, and is sent with the local record.
    c = findContact(&cmd_frame[1], PUB_KEY_SIZE);
    if (c == nullptr) c = &placeholder;
  }
  uint32_t tag = 0, est_timeout = 0;
  int result = sendAnonReq(*c, &cmd_frame[REQ_DATA_OFFSET], static_cast<uint8_t>(len - REQ_DATA_OFFSET), tag,
                           est_timeout);
  if (result == SEND_FAILED) { writeErrFrame(ERR_NO_RESOURCE); return; }
  clearPendingReqs();
  pending_req = tag;
  writeSendingFrame(result, tag, est_timeout);
}

// CMD_DISCOVER_PATH: | 52 | 0 | key (32) |
// A basic-telemetry request sent by flood whatever path is known: the answer
// comes back inside a returned path, which carries the route both ways.
// Request data: | 3 | not wanted 0xFE | 0 0 0 | random (4) |
void MyMesh::cmdDiscoverPath() {
  ContactInfo* c = findContact(&cmd_frame[2], PUB_KEY_SIZE);
  if (c == nullptr) { writeErrFrame(ERR_NO_ENTRY); return; }
  uint8_t req[DISCOVERY_REQ_LEN] = {REQ_TYPE_GET_TELEMETRY, DISCOVERY_NOT_WANTED, 0, 0, 0};
  getRNG()->random(&req[5], 4);
  uint8_t saved_path_len = c->out_path_len;
  c->out_path_len = ContactInfo::OUT_PATH_UNKNOWN;
  uint32_t tag = 0, est_timeout = 0;
  int result = sendRequest(*c, req, sizeof(req), tag, est_timeout);
  c->out_path_len = saved_path_len;
  if (result == SEND_FAILED) { writeErrFrame(ERR_NO_RESOURCE); return; }
  clearPendingReqs();
  pending_discovery = tag;
  writeSendingFrame(result, tag, est_timeout);
}

// ---------------------------------------------------------------- connections

// CMD_REMOTE_CONNECTED: | 28 | key (32) |
void MyMesh::cmdRemoteConnected() {
  if (hasConnectionTo(&cmd_frame[1])) writeOKFrame();
  else writeErrFrame(ERR_NO_ENTRY);
}

// CMD_REMOTE_LOGOUT: | 29 | key (32) |  always RSP_OK
void MyMesh::cmdRemoteLogout() {
  stopConnection(&cmd_frame[1]);
  writeOKFrame();
}

// ---------------------------------------------------------------- packets on the app's behalf

// CMD_TRACE_ROUTE: | 36 | tag (4) | auth (4) | flags | path (len - 10) |
// flags bits 0-1: each hop hash is 2^path_sz bytes. The app matches the
// returning trace by its own tag, so no pending tag is set.
void MyMesh::cmdTraceRoute(size_t len) {
  uint32_t tag = le::get32(&cmd_frame[1]);
  uint32_t auth = le::get32(&cmd_frame[5]);
  uint8_t flags = cmd_frame[9];
  uint8_t path_sz = flags & 0x03;
  size_t path_len = len - TRACE_PATH_OFFSET;
  size_t hops = path_len >> path_sz;
  if ((path_len & ((1u << path_sz) - 1)) != 0 || hops > MAX_TRACE_HOPS) {
    writeErrFrame(ERR_INVALID);
    return;
  }
  mesh::Packet* pkt = createTrace(tag, auth, flags);
  if (pkt == nullptr) { writeErrFrame(ERR_NO_RESOURCE); return; }
  // The hop list always fits the payload (9 + at most 166 bytes), so
  // sendDirect queues the trace with a payload of 9 + path_len bytes and an
  // empty path (path-length byte 0). The airtime is taken for that length
  // rather than read back from a packet the dispatcher now owns.
  int air_len = static_cast<int>(TRACE_HEADER_LEN + path_len) + 0 + 2;
  sendDirect(pkt, &cmd_frame[TRACE_PATH_OFFSET], static_cast<uint8_t>(path_len), 0);
  uint32_t t = _radio->getEstAirtimeFor(air_len);
  // The timeout policy reads an encoded path length, whose hop count stops
  // at 63; the last hop of a 64-hop trace is added here.
  uint8_t counted = hops > PATH_HASH_COUNT_MASK ? PATH_HASH_COUNT_MASK : static_cast<uint8_t>(hops);
  uint32_t est_timeout = calcDirectTimeoutMillisFor(t, counted);
  if (hops > PATH_HASH_COUNT_MASK) est_timeout += static_cast<uint32_t>(6.0f * static_cast<float>(t) + 250.0f);
  writeSendingFrame(SEND_DIRECT, tag, est_timeout);
}

// CMD_EMIT_RAW: | 25 | path_len (signed) | path | payload (>= 4 bytes) |
// The path is a list of 1-byte hops. A count of 64 or more has no encoded
// path-length byte that means the same (the byte would read as larger hashes),
// so it is refused like a negative count rather than sent along another path.
void MyMesh::cmdEmitRaw(size_t len) {
  int8_t path_len = static_cast<int8_t>(cmd_frame[1]);
  if (path_len < 0 || path_len > PATH_HASH_COUNT_MASK || len < 2 + static_cast<size_t>(path_len) + RAW_MIN_PAYLOAD) {
    writeErrFrame(ERR_UNSUPPORTED);
    return;
  }
  size_t payload_at = 2 + path_len;
  mesh::Packet* pkt = createRawData(&cmd_frame[payload_at], len - payload_at);
  if (pkt == nullptr) { writeErrFrame(ERR_NO_RESOURCE); return; }
  sendDirect(pkt, &cmd_frame[2], static_cast<uint8_t>(path_len), 0);
  writeOKFrame();
}

// CMD_EMIT_CONTROL: | 55 | control payload (len - 1; first byte >= 0x80) |
// Sent zero-hop: it reaches the direct neighbours only.
void MyMesh::cmdEmitControl(size_t len) {
  mesh::Packet* pkt = createControlData(&cmd_frame[1], len - 1);
  if (pkt == nullptr) { writeErrFrame(ERR_NO_RESOURCE); return; }
  sendZeroHop(pkt, 0);
  writeOKFrame();
}

// CMD_INJECT_PACKET: | 65 | priority | packet in wire form (len - 2) |
// Queued exactly as given: not recorded as seen, not changed.
void MyMesh::cmdInjectPacket(size_t len) {
  uint8_t priority = cmd_frame[1];
  mesh::Packet* pkt = obtainNewPacket();
  if (pkt == nullptr) { writeErrFrame(ERR_NO_RESOURCE); return; }
  if (!tryParsePacket(pkt, &cmd_frame[2], static_cast<int>(len - 2))) {
    releasePacket(pkt);
    writeErrFrame(ERR_INVALID);
    return;
  }
  sendPacket(pkt, priority, 0);
  writeOKFrame();
}

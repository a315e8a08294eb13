/*
 * Translates between byte frames and plain structs, and runs the exchange with a node over a Link
 * whose incoming stream mixes answers with pushes. Decoders check the code and length before
 * reading fields, which lets u32 index a frame without a bounds test; encoders put the command
 * code in byte 0. Client::command and listContacts set pushes aside in _pushes while looking for
 * their answer, and waitPush searches that queue before it reads the link, so a push that arrives
 * early can still be claimed later.
 */
#include "client.h"

#include "frames.h"

#include <chrono>
#include <cstdio>
#include <cstring>

namespace tarnwick::client {

namespace {

// Little-endian: bytes 78 56 34 12 give 0x12345678. The top byte is cast first because it would
// otherwise be promoted to int, where 0x80 or more shifted left by 24 does not fit.
uint32_t u32(const Frame& f, size_t at) {
  return f[at] | (f[at + 1] << 8) | (f[at + 2] << 16) | (static_cast<uint32_t>(f[at + 3]) << 24);
}

void putU32(Frame& f, uint32_t v) {
  for (int i = 0; i < 4; i++) f.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A NUL-padded text field.
std::string text(const Frame& f, size_t at, size_t width) {
  size_t n = 0;
  while (n < width && at + n < f.size() && f[at + n] != 0) n++;
  return std::string(reinterpret_cast<const char*>(f.data() + at), n);
}

// A steady clock is not moved when the system time is set, so deadlines built on it keep their
// length.
int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

const char* errorName(uint8_t err) {
  switch (err) {
    case ERR_UNSUPPORTED: return "unsupported";
    case ERR_NO_ENTRY: return "no such entry";
    case ERR_NO_RESOURCE: return "no resource";
    case ERR_WRONG_STATE: return "wrong state";
    case ERR_STORAGE: return "storage failed";
    case ERR_INVALID: return "invalid argument";
    default: return "unknown error";
  }
}

bool decodeNodeInfo(const Frame& f, NodeInfo* o) {
  if (f.size() < 58 || f[0] != RSP_NODE_INFO) return false;
  o->node_type = f[1];
  o->tx_power_dbm = f[2];
  o->max_tx_power = f[3];
  std::memcpy(o->pub_key.data(), &f[4], 32);
  o->lat = static_cast<int32_t>(u32(f, 36));
  o->lon = static_cast<int32_t>(u32(f, 40));
  o->multi_acks = f[44];
  o->advert_loc_policy = f[45];
  o->telemetry_modes = f[46];
  o->manual_add_contacts = f[47];
  o->freq_khz = u32(f, 48);
  o->bw_hz = u32(f, 52);
  o->sf = f[56];
  o->cr = f[57];
  // The name has no length field or terminator; it is whatever follows byte 57, so a 63-byte frame
  // carries 5 characters.
  o->name.assign(reinterpret_cast<const char*>(&f[58]), f.size() - 58);
  return true;
}

bool decodeDeviceInfo(const Frame& f, DeviceInfo* o) {
  if (f.size() != 82 || f[0] != RSP_DEVICE) return false;
  o->protocol_level = f[1];
  o->channels = f[3];
  o->ble_pin = u32(f, 4);
  o->build_date = text(f, 8, 12);
  o->manufacturer = text(f, 20, 40);
  o->version = text(f, 60, 20);
  o->repeat = f[80] != 0;
  o->path_hash_mode = f[81];
  return true;
}

bool decodeSending(const Frame& f, Sending* o) {
  if (f.size() != 10 || f[0] != RSP_SENDING) return false;
  o->flood = f[1] == 1;
  o->tag = u32(f, 2);
  o->timeout_ms = u32(f, 6);
  return true;
}

bool decodeContact(const Frame& f, Contact* o) {
  // Both codes share one 148-byte layout, the same one writeContactCmd produces, so a change of
  // offsets here has to be made there too.
  if (f.size() != 148 || (f[0] != RSP_CONTACT_RECORD && f[0] != PUSH_CONTACT_CANDIDATE)) return false;
  std::memcpy(o->pub_key.data(), &f[1], 32);
  o->type = f[33];
  o->flags = f[34];
  o->out_path_len = f[35];
  std::memcpy(o->out_path.data(), &f[36], 64);
  o->name = text(f, 100, 32);
  o->last_advert_timestamp = u32(f, 132);
  o->lat = static_cast<int32_t>(u32(f, 136));
  o->lon = static_cast<int32_t>(u32(f, 140));
  o->lastmod = u32(f, 144);
  return true;
}

bool decodeDelivered(const Frame& f, Delivered* o) {
  if (f.size() != 9 || f[0] != PUSH_DELIVERED) return false;
  o->ack = u32(f, 1);
  o->trip_ms = u32(f, 5);
  return true;
}

bool decodeDirectText(const Frame& f, DirectText* o) {
  size_t base;
  if (f.size() >= 13 && f[0] == RSP_DIRECT_TEXT) {
    base = 1;
    o->snr_x4 = 0;
  } else if (f.size() >= 16 && f[0] == RSP_DIRECT_TEXT_EX) {
    base = 4;
    o->snr_x4 = static_cast<int8_t>(f[1]);
  } else {
    return false;
  }
  std::memcpy(o->sender_prefix.data(), &f[base], 6);
  o->path_len = f[base + 6];
  o->txt_type = f[base + 7];
  o->timestamp = u32(f, base + 8);
  // Type 2 has 4 more bytes before the text, so it starts at 17 instead of 13 in the short form,
  // and at 20 instead of 16 in the extended one. A 15-byte short frame of type 2 passes the first
  // length test but fails the next one, with the other fields of *o already written.
  size_t at = base + 12 + (o->txt_type == 2 ? 4 : 0);
  if (at > f.size()) return false;
  o->text.assign(reinterpret_cast<const char*>(f.data() + at), f.size() - at);
  return true;
}

Frame helloCmd(const std::string& app_name) {
  Frame f = {CMD_HELLO, 0, 0, 0, 0, 0, 0, 0};
  f.insert(f.end(), app_name.begin(), app_name.end());
  if (f.size() > kMaxFrame) f.resize(kMaxFrame);
  return f;
}

Frame queryDeviceCmd(uint8_t app_version) { return {CMD_QUERY_DEVICE, app_version}; }

Frame announceSelfCmd(bool flood) { return {CMD_ANNOUNCE_SELF, static_cast<uint8_t>(flood ? 1 : 0)}; }

Frame listContactsCmd(uint32_t since) {
  Frame f = {CMD_LIST_CONTACTS};
  // Zero sends the bare code, which asks for the full list; other values make a 5-byte frame.
  if (since) putU32(f, since);
  return f;
}

Frame sendDirectTextCmd(const uint8_t* key_prefix6, const std::string& msg, uint32_t timestamp, uint8_t attempt,
                        uint8_t txt_type) {
  Frame f = {CMD_SEND_DIRECT_TEXT, txt_type, attempt};
  putU32(f, timestamp);
  f.insert(f.end(), key_prefix6, key_prefix6 + 6);
  f.insert(f.end(), msg.begin(), msg.end());
  // The header takes 13 bytes, so at most kMaxFrame - 13 bytes of the message are sent.
  if (f.size() > kMaxFrame) f.resize(kMaxFrame);
  return f;
}

Frame fetchQueuedCmd() { return {CMD_FETCH_QUEUED}; }

std::string hex(const uint8_t* data, size_t len) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < len; i++) {
    s.push_back(digits[data[i] >> 4]);
    s.push_back(digits[data[i] & 15]);
  }
  return s;
}

bool isPush(const Frame& f) { return !f.empty() && f[0] >= kFirstPush; }

std::string describe(const Frame& f) { return renderFrame(decodeFrame(f)); }

bool Client::command(const Frame& cmd, Frame* response, int timeout_ms) {
  if (!_link->send(cmd)) return false;
  int64_t deadline = nowMs() + timeout_ms;
  Frame f;
  for (;;) {
    int64_t left = deadline - nowMs();
    if (left <= 0 || !_link->receive(&f, static_cast<int>(left))) return false;
    // Answers are matched by order alone: the first frame that is not a push is taken, so finish
    // one command before sending the next.
    if (!isPush(f)) {
      *response = std::move(f);
      return true;
    }
    _pushes.push_back(std::move(f));
  }
}

bool Client::waitPush(uint8_t code, Frame* push, int timeout_ms) {
  int64_t deadline = nowMs() + timeout_ms;
  for (;;) {
    // The oldest match wins. Because this search precedes the deadline check, a timeout of 0 still
    // finds a push that is already queued.
    for (auto it = _pushes.begin(); it != _pushes.end(); ++it) {
      if ((*it)[0] == code) {
        *push = std::move(*it);
        _pushes.erase(it);
        return true;
      }
    }
    Frame f;
    int64_t left = deadline - nowMs();
    if (left <= 0 || !_link->receive(&f, static_cast<int>(left))) return false;
    // Empty frames are dropped since the search above reads byte 0 of whatever is queued.
    if (!f.empty()) _pushes.push_back(std::move(f));
  }
}

bool Client::listContacts(std::deque<Contact>* out, int timeout_ms, uint32_t since) {
  Frame f;
  if (!command(listContactsCmd(since), &f, timeout_ms) || f[0] != RSP_CONTACTS_BEGIN) return false;
  // The time allowance starts afresh after the first answer, so with 5000 ms the whole call can
  // take about 10 seconds.
  int64_t deadline = nowMs() + timeout_ms;
  for (;;) {
    int64_t left = deadline - nowMs();
    if (left <= 0 || !_link->receive(&f, static_cast<int>(left))) return false;
    if (isPush(f)) {
      _pushes.push_back(f);
      continue;
    }
    if (f[0] == RSP_CONTACTS_END) return true;
    Contact c;
    // A record that does not decode is skipped and the listing goes on. Contacts are appended to
    // *out, which is not cleared first and keeps its partial content after a timeout.
    if (decodeContact(f, &c)) out->push_back(c);
  }
}

}  // namespace tarnwick::client

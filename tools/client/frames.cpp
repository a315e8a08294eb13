/*
 * Turns one raw frame from a node into an ordered JSON object. decodeFrame picks a case by the
 * first byte, checks the frame length for that case, and only then reads fields at fixed offsets
 * through a Reader that borrows the frame. Paths, mesh packets, counters and telemetry nested in a
 * frame go through their own decoders, whose results are placed in the same object. A frame too
 * short for its case becomes a "malformed" object with its bytes in hex, and an unrecognised code
 * becomes "unknown", also with its bytes. Nothing is kept between calls, so the result depends
 * only on the frame and the name book passed in.
 */
#include "frames.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace tarnwick::client {

namespace {

// Bounded reads over one frame; every accessor checks `ok()` first.
struct Reader {
  // Held by reference, so the frame has to outlive the Reader.
  const Frame& f;
  // The fixed-offset readers below (u16, u32, i32, i8, hexAt) index the frame directly, so the
  // caller must first prove the length, with this or with `need` in decodeFrame. For an 11-byte
  // frame has(2, 9) holds, since 2 + 9 = 11, and has(2, 10) does not.
  bool has(size_t at, size_t n) const { return at + n <= f.size(); }
  // Multi-byte numbers in frames are little-endian: bytes 2C 01 read as 0x012C, which is 300.
  uint16_t u16(size_t at) const { return static_cast<uint16_t>(f[at] | (f[at + 1] << 8)); }
  uint32_t u32(size_t at) const {
    // The top byte is widened to unsigned before the shift; as a plain int, a byte of 0x80 or more
    // would be shifted into the sign bit.
    return f[at] | (f[at + 1] << 8) | (f[at + 2] << 16) | (static_cast<uint32_t>(f[at + 3]) << 24);
  }
  int32_t i32(size_t at) const { return static_cast<int32_t>(u32(at)); }
  int8_t i8(size_t at) const { return static_cast<int8_t>(f[at]); }
  std::string hexAt(size_t at, size_t n) const { return hex(f.data() + at, n); }
  // A start at or past the end gives an empty string, so a variable tail may be missing without a
  // length check of its own.
  std::string hexFrom(size_t at) const { return at < f.size() ? hex(f.data() + at, f.size() - at) : ""; }
  std::string textFrom(size_t at) const {
    return at < f.size() ? std::string(reinterpret_cast<const char*>(f.data() + at), f.size() - at) : "";
  }
  // A NUL-padded text field.
  std::string field(size_t at, size_t width) const {
    // Stops at the first NUL, at the full width or at the end of the frame, whichever comes first,
    // so a name that fills its field needs no terminator. `at` itself must not lie beyond the end
    // of the frame.
    size_t n = 0;
    while (n < width && at + n < f.size() && f[at + n] != 0) n++;
    return std::string(reinterpret_cast<const char*>(f.data() + at), n);
  }
};

// Gives null both without a name book and when the book answers with an empty name, so a reader of
// the JSON has one case for "not known". `len` is the number of key bytes at hand: 4, 6 or the
// full 32, depending on the frame.
Json nameOrNull(const NameBook* names, const uint8_t* prefix, size_t len) {
  if (!names) return nullptr;
  std::string n = names->nameOf(prefix, len);
  return n.empty() ? Json(nullptr) : Json(n);
}

// The radio value comes in quarter decibels as a signed byte: -26 means -6.5 dB.
double snr(int8_t x4) { return x4 / 4.0; }

const char* contactKind(uint8_t type) {
  switch (type) {
    case 0: return "none";
    case 1: return "chat";
    case 2: return "repeater";
    case 3: return "room";
    case 4: return "sensor";
    default: return "other";
  }
}

const char* textType(uint8_t t) {
  switch (t) {
    case 0: return "plain";
    case 1: return "command";
    case 2: return "signed";
    default: return "other";
  }
}

// A received packet's path length byte: 0xFF when it came direct.
void putRoute(Json& j, uint8_t path_len) {
  // 0xFF has to be tested before the mask, which would otherwise turn it into 63 hops.
  if (path_len == kNoPath) {
    j["route"] = "direct";
    j["hops"] = nullptr;
  } else {
    j["route"] = "flood";
    // Only the low six bits count hops; the top two hold the hash size, as in decodePath. 0x42 is
    // therefore 2 hops, not 66.
    j["hops"] = path_len & 0x3F;
  }
}

// Reads up to byte 147 without checks, so the caller must have tested the frame against
// kContactFrame. The name comes from the record itself, which is why the name book goes unused.
Json contactJson(const Reader& r, const NameBook*) {
  Json j;
  j["key"] = r.hexAt(1, 32);
  j["name"] = r.field(100, 32);
  j["kind"] = contactKind(r.f[33]);
  j["node_type"] = r.f[33];
  j["flags"] = r.f[34];
  // The path field is always 64 bytes wide, while the length byte can announce up to 63 hashes of
  // 4 bytes. The limit of 64 keeps decodePath from running on into the name at byte 100.
  j["path"] = decodePath(r.f[35], r.f.data() + 36, 64);
  j["last_advert"] = r.u32(132);
  // Coordinates are signed millionths of a degree: 52500000 becomes 52.5.
  j["lat"] = r.i32(136) / 1e6;
  j["lon"] = r.i32(140) / 1e6;
  j["lastmod"] = r.u32(144);
  return j;
}

Json malformed(const Frame& f, const char* type) {
  Json j;
  j["type"] = "malformed";
  j["of"] = type;
  j["bytes"] = hex(f.data(), f.size());
  return j;
}

// Byte 1 selects the layout of what follows. The caller guarantees only the first two bytes, so
// each layout checks its own size, and a known set that is too short falls through to the raw
// "data" branch just like an unknown set.
Json decodeCounters(const Reader& r) {
  Json j;
  uint8_t set = r.f[1];
  j["set"] = set;
  if (set == 0 && r.has(2, 9)) {
    j["battery_mv"] = r.u16(2);
    j["uptime_secs"] = r.u32(4);
    j["err_flags"] = r.u16(8);
    j["queue_len"] = r.f[10];
  } else if (set == 1 && r.has(2, 12)) {
    j["noise_floor_dbm"] = static_cast<int16_t>(r.u16(2));
    j["last_rssi_dbm"] = r.i8(4);
    j["last_snr_db"] = snr(r.i8(5));
    j["tx_air_secs"] = r.u32(6);
    j["rx_air_secs"] = r.u32(10);
  } else if (set == 2 && r.has(2, 28)) {
    const char* names[] = {"recv", "sent", "sent_flood", "sent_direct", "recv_flood", "recv_direct", "recv_errors"};
    // Seven consecutive 32-bit counters in the order of `names`: "recv" at byte 2, "sent" at byte
    // 6, up to "recv_errors" at byte 26. Reordering the names would silently relabel the numbers.
    for (int i = 0; i < 7; i++) j[names[i]] = r.u32(2 + 4 * i);
  } else {
    j["data"] = r.hexFrom(2);
  }
  return j;
}

}  // namespace

// These ids go out in the JSON "error" field beside the number and the message, so changing a
// string changes what consumers of the JSON match on.
const char* errorId(uint8_t err) {
  switch (err) {
    case ERR_UNSUPPORTED: return "unsupported";
    case ERR_NO_ENTRY: return "no_entry";
    case ERR_NO_RESOURCE: return "no_resource";
    case ERR_WRONG_STATE: return "wrong_state";
    case ERR_STORAGE: return "storage";
    case ERR_INVALID: return "invalid";
    default: return "unknown";
  }
}

const char* frameCodeName(uint8_t code) {
  switch (code) {
    case RSP_OK: return "RSP_OK";
    case RSP_ERROR: return "RSP_ERROR";
    case RSP_CONTACTS_BEGIN: return "RSP_CONTACTS_BEGIN";
    case RSP_CONTACT_RECORD: return "RSP_CONTACT_RECORD";
    case RSP_CONTACTS_END: return "RSP_CONTACTS_END";
    case RSP_NODE_INFO: return "RSP_NODE_INFO";
    case RSP_SENDING: return "RSP_SENDING";
    case RSP_DIRECT_TEXT: return "RSP_DIRECT_TEXT";
    case RSP_CHANNEL_TEXT: return "RSP_CHANNEL_TEXT";
    case RSP_CLOCK: return "RSP_CLOCK";
    case RSP_QUEUE_EMPTY: return "RSP_QUEUE_EMPTY";
    case RSP_CARD: return "RSP_CARD";
    case RSP_POWER_STORAGE: return "RSP_POWER_STORAGE";
    case RSP_DEVICE: return "RSP_DEVICE";
    case RSP_KEY: return "RSP_KEY";
    case RSP_DIRECT_TEXT_EX: return "RSP_DIRECT_TEXT_EX";
    case RSP_CHANNEL_TEXT_EX: return "RSP_CHANNEL_TEXT_EX";
    case RSP_CHANNEL_RECORD: return "RSP_CHANNEL_RECORD";
    case RSP_SIGN_READY: return "RSP_SIGN_READY";
    case RSP_SIGNED: return "RSP_SIGNED";
    case RSP_SENSOR_SETTINGS: return "RSP_SENSOR_SETTINGS";
    case RSP_HEARD_PATH: return "RSP_HEARD_PATH";
    case RSP_TIMING: return "RSP_TIMING";
    case RSP_COUNTERS: return "RSP_COUNTERS";
    case RSP_AUTOADD: return "RSP_AUTOADD";
    case RSP_REPEAT_BANDS: return "RSP_REPEAT_BANDS";
    case RSP_CHANNEL_DATA: return "RSP_CHANNEL_DATA";
    case RSP_DEFAULT_SCOPE: return "RSP_DEFAULT_SCOPE";
    case PUSH_ADVERT_HEARD: return "PUSH_ADVERT_HEARD";
    case PUSH_PATH_LEARNED: return "PUSH_PATH_LEARNED";
    case PUSH_DELIVERED: return "PUSH_DELIVERED";
    case PUSH_MAIL_WAITING: return "PUSH_MAIL_WAITING";
    case PUSH_RAW_RECEIVED: return "PUSH_RAW_RECEIVED";
    case PUSH_LOGIN_ACCEPTED: return "PUSH_LOGIN_ACCEPTED";
    case PUSH_LOGIN_REFUSED: return "PUSH_LOGIN_REFUSED";
    case PUSH_STATUS_REPLY: return "PUSH_STATUS_REPLY";
    case PUSH_RADIO_LOG: return "PUSH_RADIO_LOG";
    case PUSH_TRACE_RESULT: return "PUSH_TRACE_RESULT";
    case PUSH_CONTACT_CANDIDATE: return "PUSH_CONTACT_CANDIDATE";
    case PUSH_TELEMETRY_REPLY: return "PUSH_TELEMETRY_REPLY";
    case PUSH_REQUEST_REPLY: return "PUSH_REQUEST_REPLY";
    case PUSH_PATH_FOUND: return "PUSH_PATH_FOUND";
    case PUSH_CONTROL_RECEIVED: return "PUSH_CONTROL_RECEIVED";
    case PUSH_CONTACT_REPLACED: return "PUSH_CONTACT_REPLACED";
    case PUSH_TABLE_FULL: return "PUSH_TABLE_FULL";
    // An empty string rather than a null pointer, so the result can be used as text without a
    // test.
    default: return "";
  }
}

std::string formatTime(uint32_t seconds) {
  std::time_t t = seconds;
  std::tm tm{};
  // The UTC conversion writes into a local `tm`, so concurrent calls do not share a buffer as they
  // would with gmtime.
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

// The length byte packs two values: the low six bits count hops and the top two hold the hash size
// minus one. 0x42 means 2 hops of 2 bytes each, so 4 path bytes follow.
Json decodePath(uint8_t path_len, const uint8_t* bytes, size_t available) {
  if (path_len == kNoPath) return nullptr;
  size_t count = path_len & 0x3F, size = (path_len >> 6) + 1;
  Json j;
  j["hops"] = count;
  j["hash_size"] = size;
  Json hashes = Json::array();
  // Only hashes that lie wholly within `available` are listed, while "hops" keeps the announced
  // count. With 0x42 and 3 bytes available, "hops" is 2 but "hashes" has one entry.
  for (size_t i = 0; i < count && (i + 1) * size <= available; i++) hashes.push_back(hex(bytes + i * size, size));
  j["hashes"] = hashes;
  return j;
}

Json decodePacket(const uint8_t* p, size_t len) {
  static const char* routes[] = {"flood_scoped", "flood", "direct", "direct_scoped"};
  static const char* types[] = {"request", "response", "text",      "ack",       "advert",  "group_text",
                                "group_data", "anon_request", "path", "trace", "multipart", "control",
                                "type_12", "type_13", "type_14", "raw"};
  Json j;
  if (len < 2) return Json{{"valid", false}};
  // The header byte holds the route in bits 0-1 and the payload type in bits 2-5. 0x11 gives route
  // 1, "flood", and type 4, "advert". The masks keep both values inside the two name tables.
  uint8_t route = p[0] & 3, type = (p[0] >> 2) & 15;
  // The two scoped routes, 0 and 3, carry four more bytes between the header and the path length
  // byte; they are skipped here and do not appear in the result.
  size_t at = 1 + (route == 0 || route == 3 ? 4 : 0);
  if (at >= len) return Json{{"valid", false}};
  uint8_t path_len = p[at++];
  size_t path_bytes = (path_len & 0x3F) * ((path_len >> 6) + 1);
  // A top-bits value of 3 (4-byte hashes) is refused in a packet, although decodePath itself would
  // accept it. This also rules out 0xFF, so the "path" of a valid packet is never null. The sum is
  // checked before `at` moves past the path, which keeps the subtraction for "payload_len" from
  // wrapping.
  if ((path_len >> 6) == 3 || at + path_bytes > len) return Json{{"valid", false}};
  j["valid"] = true;
  j["route"] = routes[route];
  j["payload_type"] = types[type];
  j["path"] = decodePath(path_len, p + at, path_bytes);
  at += path_bytes;
  j["payload_len"] = len - at;
  // Advert payload: key (32), timestamp (4), signature (64), app data: flags, [lat, lon], [word], [word], name.
  if (type == 4 && len - at >= 101) {
    const uint8_t* a = p + at;
    j["key"] = hex(a, 32);
    j["timestamp"] = a[32] | a[33] << 8 | a[34] << 16 | static_cast<uint32_t>(a[35]) << 24;
    uint8_t flags = a[100];
    // The optional parts are present only when their flag is set, so the name's start depends on
    // them. Flags 0x91 mean node type 1, a position and a name: the name starts at 101 + 8 = 109
    // and runs to the end of the payload.
    size_t off = 101 + (flags & 0x10 ? 8 : 0) + (flags & 0x20 ? 2 : 0) + (flags & 0x40 ? 2 : 0);
    j["node_type"] = flags & 15;
    // The test also protects `len - at - off` from wrapping when the flags announce more optional
    // bytes than the payload has. If they are equal, the name is present but empty.
    if ((flags & 0x80) && off <= len - at)
      j["name"] = std::string(reinterpret_cast<const char*>(a + off), len - at - off);
  }
  return j;
}

// Walks records of channel byte, type byte and value, where the type alone determines the value's
// length. Bytes 01 67 00 EB are channel 1, type 103, raw 235, which gives a temperature of 23.5 C.
// Readings gathered before a stop are still returned.
Json decodeTelemetry(const uint8_t* d, size_t len) {
  struct Kind {
    uint8_t type;
    const char* name;
    size_t size;
    // A divisor, not a factor: humidity has 2, so a raw 101 is 50.5 %.
    double scale;
    bool is_signed;
    const char* unit;
  };
  static const Kind kinds[] = {
      {0, "digital_input", 1, 1, false, ""},   {1, "digital_output", 1, 1, false, ""},
      {2, "analog_input", 2, 100, true, ""},   {3, "analog_output", 2, 100, true, ""},
      {101, "illuminance", 2, 1, false, "lx"}, {102, "presence", 1, 1, false, ""},
      {103, "temperature", 2, 10, true, "C"},  {104, "humidity", 1, 2, false, "%"},
      {115, "pressure", 2, 10, false, "hPa"},  {116, "voltage", 2, 100, false, "V"},
      {117, "current", 2, 1000, false, "A"},   {128, "power", 2, 1, false, "W"},
  };
  Json out = Json::array();
  size_t at = 0;
  while (at + 2 <= len) {
    uint8_t channel = d[at], type = d[at + 1];
    const Kind* k = nullptr;
    for (const auto& c : kinds)
      if (c.type == type) k = &c;
    // Position is handled outside the table because it yields three numbers instead of one. 11 is
    // the two leading bytes plus three 3-byte values. A truncated position finds no table entry
    // either, and so ends the loop below.
    if (type == 136 && at + 11 <= len) {  // GPS: 3-byte lat, lon (1e-4 deg), alt (0.01 m), signed big-endian
      auto s24 = [&](size_t p) {
        int32_t v = d[p] << 16 | d[p + 1] << 8 | d[p + 2];
        // Extends the sign of a 24-bit number by hand: 0xFFFFFF is 16777215, and subtracting
        // 16777216 gives -1.
        return (v & 0x800000) ? v - 0x1000000 : v;
      };
      Json r;
      r["channel"] = channel;
      r["kind"] = "gps";
      r["lat"] = s24(at + 2) / 1e4;
      r["lon"] = s24(at + 5) / 1e4;
      r["alt_m"] = s24(at + 8) / 100.0;
      out.push_back(r);
      at += 11;
      continue;
    }
    // Without a known size there is no way to find the next record, so an unknown type ends the
    // walk, as does a value cut off by the end of the data.
    if (!k || at + 2 + k->size > len) break;
    // CayenneLPP values are big-endian.
    uint32_t raw = 0;
    for (size_t i = 0; i < k->size; i++) raw = raw << 8 | d[at + 2 + i];
    double v = raw;
    // `raw` is assembled unsigned, so negative values need the 16-bit reinterpretation: 0xFFF6
    // becomes -10, a temperature of -1.0 C. The signed kinds in the table are all two bytes wide.
    if (k->is_signed && k->size == 2) v = static_cast<int16_t>(raw);
    Json r;
    r["channel"] = channel;
    r["kind"] = k->name;
    r["value"] = v / k->scale;
    r["unit"] = k->unit;
    out.push_back(r);
    at += 2 + k->size;
  }
  return out;
}

Json decodeFrame(const Frame& f, const NameBook* names) {
  Json j;
  if (f.empty()) {
    j["type"] = "malformed";
    j["of"] = "empty";
    j["bytes"] = "";
    return j;
  }
  Reader r{f};
  uint8_t code = f[0];
  // On a short frame this replaces the whole of `j` with the malformed object and yields false, so
  // a case can simply return `j`. Each case calls it before reading the bytes it covers; where a
  // length is itself in the frame, a first call covers that byte and a second call covers what it
  // announces.
  auto need = [&](size_t n, const char* type) { return f.size() >= n ? true : (j = malformed(f, type), false); };
  switch (code) {
    case RSP_OK:
      j["type"] = "ok";
      return j;
    case RSP_ERROR:
      if (!need(2, "error")) return j;
      j["type"] = "error";
      j["error"] = errorId(f[1]);
      j["error_code"] = f[1];
      j["message"] = errorName(f[1]);
      return j;
    case RSP_CONTACTS_BEGIN:
      if (!need(5, "contacts_begin")) return j;
      j["type"] = "contacts_begin";
      j["count"] = r.u32(1);
      return j;
    case RSP_CONTACT_RECORD:
    case PUSH_CONTACT_CANDIDATE: {
      const char* t = code == RSP_CONTACT_RECORD ? "contact" : "contact_candidate";
      if (!need(kContactFrame, t)) return j;
      j["type"] = t;
      // Merges the fields into `j` after "type" is set, which keeps "type" first in the ordered
      // object.
      j.update(contactJson(r, names));
      return j;
    }
    case RSP_CONTACTS_END:
      if (!need(5, "contacts_end")) return j;
      j["type"] = "contacts_end";
      j["lastmod"] = r.u32(1);
      return j;
    case RSP_NODE_INFO: {
      if (!need(58, "node_info")) return j;
      j["type"] = "node_info";
      // The name has no length of its own: it is whatever follows the 58 fixed bytes, and is empty
      // when nothing does.
      j["name"] = r.textFrom(58);
      j["key"] = r.hexAt(4, 32);
      j["node_type"] = f[1];
      j["tx_power_dbm"] = r.i8(2);
      j["max_tx_power_dbm"] = r.i8(3);
      j["lat"] = r.i32(36) / 1e6;
      j["lon"] = r.i32(40) / 1e6;
      j["multi_acks"] = f[44];
      j["advert_loc_policy"] = f[45];
      // Three two-bit modes share one byte, lowest first: 0x1B gives base 3, loc 2 and env 1.
      j["telemetry_modes"] = {{"base", f[46] & 3}, {"loc", (f[46] >> 2) & 3}, {"env", (f[46] >> 4) & 3}};
      j["manual_add_contacts"] = f[47];
      j["freq_khz"] = r.u32(48);
      j["bw_hz"] = r.u32(52);
      j["sf"] = f[56];
      j["cr"] = f[57];
      return j;
    }
    case RSP_SENDING:
      if (!need(10, "sending")) return j;
      j["type"] = "sending";
      j["route"] = f[1] == 1 ? "flood" : "direct";
      j["tag"] = r.u32(2);
      j["timeout_ms"] = r.u32(6);
      return j;
    case RSP_DIRECT_TEXT:
    case RSP_DIRECT_TEXT_EX: {
      bool ex = code == RSP_DIRECT_TEXT_EX;
      // The extended form puts three bytes after the code, the first being the signal-to-noise
      // ratio, and the rest has the same layout in both forms. Offsets are counted from `base` so
      // that one body serves both; the plain form reports a null "snr_db".
      size_t base = ex ? 4 : 1;
      if (!need(base + 12, "direct_text")) return j;
      uint8_t tt = f[base + 7];
      // Type 2 puts a 4-byte author prefix between the timestamp and the text. In the extended
      // form the text then starts at 4 + 12 + 4 = 20. The length is checked again because the text
      // type could only be read after the first check.
      size_t text_at = base + 12 + (tt == 2 ? 4 : 0);
      if (!need(text_at, "direct_text")) return j;
      j["type"] = "direct_text";
      j["key_prefix"] = r.hexAt(base, 6);
      j["name"] = nameOrNull(names, f.data() + base, 6);
      putRoute(j, f[base + 6]);
      j["snr_db"] = ex ? Json(snr(r.i8(1))) : Json(nullptr);
      j["text_type"] = textType(tt);
      j["timestamp"] = r.u32(base + 8);
      if (tt == 2) {
        j["author_prefix"] = r.hexAt(base + 12, 4);
        j["author"] = nameOrNull(names, f.data() + base + 12, 4);
      }
      j["text"] = r.textFrom(text_at);
      return j;
    }
    case RSP_CHANNEL_TEXT:
    case RSP_CHANNEL_TEXT_EX: {
      bool ex = code == RSP_CHANNEL_TEXT_EX;
      size_t base = ex ? 4 : 1;
      if (!need(base + 7, "channel_text")) return j;
      j["type"] = "channel_text";
      j["channel"] = f[base] == kNoPath ? Json(nullptr) : Json(f[base]);
      putRoute(j, f[base + 1]);
      j["snr_db"] = ex ? Json(snr(r.i8(1))) : Json(nullptr);
      j["timestamp"] = r.u32(base + 3);
      // Nodes put "sender: " before the message; texts without it keep a null sender.
      std::string text = r.textFrom(base + 7);
      // Splits at the first ": ", so "ann: note: hi" gives the sender "ann" and the text "note:
      // hi".
      size_t colon = text.find(": ");
      j["sender"] = colon == std::string::npos ? Json(nullptr) : Json(text.substr(0, colon));
      j["text"] = colon == std::string::npos ? text : text.substr(colon + 2);
      return j;
    }
    case RSP_CHANNEL_DATA: {
      if (!need(9, "channel_data")) return j;
      size_t n = f[8];
      // The data length is a byte of the frame, so it is checked before use; bytes beyond the
      // announced length are ignored.
      if (!need(9 + n, "channel_data")) return j;
      j["type"] = "channel_data";
      j["channel"] = f[4] == kNoPath ? Json(nullptr) : Json(f[4]);
      putRoute(j, f[5]);
      j["snr_db"] = snr(r.i8(1));
      j["data_type"] = r.u16(6);
      j["data"] = r.hexAt(9, n);
      return j;
    }
    case RSP_CLOCK:
      if (!need(5, "clock")) return j;
      j["type"] = "clock";
      j["timestamp"] = r.u32(1);
      return j;
    case RSP_QUEUE_EMPTY:
      j["type"] = "queue_empty";
      return j;
    case RSP_CARD:
      j["type"] = "card";
      j["card"] = r.hexFrom(1);
      // A frame that holds nothing but its code passes a length of 0 here, giving an empty "card"
      // and an "advert" of {"valid": false} rather than a malformed frame.
      j["advert"] = decodePacket(f.data() + 1, f.size() - 1);
      return j;
    case RSP_POWER_STORAGE:
      if (!need(11, "power_storage")) return j;
      j["type"] = "power_storage";
      j["battery_mv"] = r.u16(1);
      j["storage_used_kb"] = r.u32(3);
      j["storage_total_kb"] = r.u32(7);
      return j;
    case RSP_DEVICE:
      if (!need(82, "device")) return j;
      j["type"] = "device";
      j["firmware_version"] = r.field(60, 20);
      j["firmware_build_date"] = r.field(8, 12);
      j["manufacturer"] = r.field(20, 40);
      j["protocol_level"] = f[1];
      j["channels"] = f[3];
      j["ble_pin"] = r.u32(4);
      j["repeat"] = f[80] != 0;
      j["path_hash_mode"] = f[81];
      return j;
    case RSP_KEY:
      if (!need(65, "key")) return j;
      j["type"] = "key";
      j["private_key"] = r.hexAt(1, 64);
      return j;
    case RSP_CHANNEL_RECORD:
      if (!need(50, "channel")) return j;
      j["type"] = "channel";
      j["channel"] = f[1];
      j["name"] = r.field(2, 32);
      j["secret"] = r.hexAt(34, 16);
      return j;
    case RSP_SIGN_READY:
      if (!need(6, "sign_ready")) return j;
      j["type"] = "sign_ready";
      j["max_bytes"] = r.u32(2);
      return j;
    case RSP_SIGNED:
      if (!need(65, "signature")) return j;
      j["type"] = "signature";
      j["signature"] = r.hexAt(1, 64);
      return j;
    case RSP_SENSOR_SETTINGS: {
      j["type"] = "sensor_settings";
      Json s = Json::object();
      std::string text = r.textFrom(1);
      size_t at = 0;
      // Parses "name:value,name:value". Only the first colon of an entry separates, so "t:12:30"
      // maps "t" to "12:30". An entry without a colon becomes a key with an empty value, a
      // repeated name keeps its last value, and a trailing comma adds nothing.
      while (at < text.size()) {
        size_t comma = text.find(',', at);
        std::string entry = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        size_t colon = entry.find(':');
        s[entry.substr(0, colon)] = colon == std::string::npos ? "" : entry.substr(colon + 1);
        if (comma == std::string::npos) break;
        at = comma + 1;
      }
      j["settings"] = s;
      return j;
    }
    case RSP_HEARD_PATH:
      if (!need(6, "heard_path")) return j;
      j["type"] = "heard_path";
      j["timestamp"] = r.u32(1);
      j["path"] = decodePath(f[5], f.data() + 6, f.size() - 6);
      return j;
    case RSP_TIMING:
      if (!need(9, "timing")) return j;
      j["type"] = "timing";
      // Both values arrive as thousandths: 1500 is reported as 1.5.
      j["rx_delay_base"] = r.u32(1) / 1000.0;
      j["airtime_factor"] = r.u32(5) / 1000.0;
      return j;
    case RSP_COUNTERS:
      if (!need(2, "counters")) return j;
      j["type"] = "counters";
      j.update(decodeCounters(r));
      return j;
    case RSP_AUTOADD: {
      if (!need(3, "autoadd")) return j;
      j["type"] = "autoadd";
      j["config"] = f[1];
      j["overwrite_oldest"] = (f[1] & 1) != 0;
      Json kinds = Json::array();
      // Bit 0 is the overwrite flag and bits 1 to 4 line up with the contact types of contactKind.
      // A config of 0x07 means overwrite, plus "chat" and "repeater".
      for (int t = 1; t <= 4; t++)
        if (f[1] & (1 << t)) kinds.push_back(contactKind(static_cast<uint8_t>(t)));
      j["kinds"] = kinds;
      j["max_hops"] = f[2];
      return j;
    }
    case RSP_REPEAT_BANDS: {
      j["type"] = "repeat_bands";
      Json bands = Json::array();
      // Each band takes 8 bytes; an incomplete one at the end is left out.
      for (size_t at = 1; r.has(at, 8); at += 8) bands.push_back({{"lower_khz", r.u32(at)}, {"upper_khz", r.u32(at + 4)}});
      j["bands"] = bands;
      return j;
    }
    case RSP_DEFAULT_SCOPE:
      j["type"] = "default_scope";
      // 48 is the code byte, a 31-byte name and a 16-byte key. A shorter frame is an accepted
      // answer here and gives null for both fields.
      j["name"] = f.size() >= 48 ? Json(r.field(1, 31)) : Json(nullptr);
      j["key"] = f.size() >= 48 ? Json(r.hexAt(32, 16)) : Json(nullptr);
      return j;
    case PUSH_ADVERT_HEARD:
    case PUSH_PATH_LEARNED:
    case PUSH_CONTACT_REPLACED: {
      const char* t = code == PUSH_ADVERT_HEARD ? "advert_heard"
                      : code == PUSH_PATH_LEARNED ? "path_learned"
                                                  : "contact_replaced";
      if (!need(33, t)) return j;
      j["type"] = t;
      j["key"] = r.hexAt(1, 32);
      j["name"] = nameOrNull(names, f.data() + 1, 32);
      return j;
    }
    case PUSH_DELIVERED:
      if (!need(9, "delivered")) return j;
      j["type"] = "delivered";
      j["ack"] = r.u32(1);
      j["trip_ms"] = r.u32(5);
      return j;
    case PUSH_MAIL_WAITING:
      j["type"] = "mail_waiting";
      return j;
    case PUSH_TABLE_FULL:
      j["type"] = "table_full";
      return j;
    case PUSH_RAW_RECEIVED:
      if (!need(4, "raw_received")) return j;
      j["type"] = "raw_received";
      j["snr_db"] = snr(r.i8(1));
      j["rssi_dbm"] = r.i8(2);
      j["payload"] = r.hexFrom(4);
      return j;
    case PUSH_CONTROL_RECEIVED:
      if (!need(4, "control_received")) return j;
      j["type"] = "control_received";
      j["snr_db"] = snr(r.i8(1));
      j["rssi_dbm"] = r.i8(2);
      j["path_len"] = f[3];
      j["payload"] = r.hexFrom(4);
      return j;
    case PUSH_RADIO_LOG:
      if (!need(3, "radio_log")) return j;
      j["type"] = "radio_log";
      j["snr_db"] = snr(r.i8(1));
      j["rssi_dbm"] = r.i8(2);
      // The raw bytes go out beside the decoded form, so a packet that decodePacket rejects can
      // still be examined.
      j["packet"] = r.hexFrom(3);
      j["decoded"] = decodePacket(f.data() + 3, f.size() - 3);
      return j;
    case PUSH_LOGIN_ACCEPTED:
      if (!need(8, "login_accepted")) return j;
      j["type"] = "login_accepted";
      j["key_prefix"] = r.hexAt(2, 6);
      j["name"] = nameOrNull(names, f.data() + 2, 6);
      // The long form carries bytes the responding node defines; passed on as they came.
      j["flags"] = f[1];
      // From 12 bytes on, the frame is the long form with a tag at 8 and free bytes after it.
      // Anything shorter is read as the short form, with a null tag and an empty "extra".
      j["tag"] = f.size() >= 12 ? Json(r.u32(8)) : Json(nullptr);
      j["extra"] = f.size() >= 12 ? r.hexFrom(12) : "";
      return j;
    case PUSH_LOGIN_REFUSED:
      if (!need(8, "login_refused")) return j;
      j["type"] = "login_refused";
      j["key_prefix"] = r.hexAt(2, 6);
      j["name"] = nameOrNull(names, f.data() + 2, 6);
      return j;
    case PUSH_STATUS_REPLY:
    case PUSH_TELEMETRY_REPLY: {
      const char* t = code == PUSH_STATUS_REPLY ? "status_reply" : "telemetry_reply";
      if (!need(8, t)) return j;
      j["type"] = t;
      j["key_prefix"] = r.hexAt(2, 6);
      j["name"] = nameOrNull(names, f.data() + 2, 6);
      if (code == PUSH_TELEMETRY_REPLY) j["readings"] = decodeTelemetry(f.data() + 8, f.size() - 8);
      // Kept for telemetry too, because decodeTelemetry stops at the first type it does not know
      // and the remainder is found only here.
      j["data"] = r.hexFrom(8);
      return j;
    }
    case PUSH_REQUEST_REPLY:
      if (!need(6, "request_reply")) return j;
      j["type"] = "request_reply";
      j["tag"] = r.u32(2);
      j["data"] = r.hexFrom(6);
      return j;
    case PUSH_TRACE_RESULT: {
      if (!need(12, "trace_result")) return j;
      // Here the hash size is a power of two, 1, 2, 4 or 8, unlike in a path length byte. With
      // f[2] = 4 and flags of 1, hashes are 2 bytes wide and there are 2 hops.
      size_t plen = f[2], sz = size_t(1) << (f[3] & 3), hops = plen / sz;
      // After the hashes come one ratio byte per hop and one final byte, reported as the top-level
      // "snr_db". In the example above that requires 12 + 4 + 2 + 1 = 19 bytes.
      if (!need(12 + plen + hops + 1, "trace_result")) return j;
      j["type"] = "trace_result";
      j["tag"] = r.u32(4);
      j["auth"] = r.u32(8);
      j["flags"] = f[3];
      j["hash_size"] = sz;
      Json hs = Json::array();
      for (size_t i = 0; i < hops; i++)
        hs.push_back({{"hash", r.hexAt(12 + i * sz, sz)}, {"snr_db", snr(r.i8(12 + plen + i))}});
      j["hops"] = hs;
      j["snr_db"] = snr(r.i8(12 + plen + hops));
      return j;
    }
    case PUSH_PATH_FOUND: {
      if (!need(9, "path_found")) return j;
      uint8_t out_len = f[8];
      // The second path's position depends on the size of the first. With a length byte of 0x42
      // the outgoing path fills bytes 9 to 12, the incoming length byte is at 13 and its hashes
      // start at 14.
      size_t out_bytes = (out_len & 0x3F) * ((out_len >> 6) + 1);
      if (!need(9 + out_bytes + 1, "path_found")) return j;
      uint8_t in_len = f[9 + out_bytes];
      size_t in_at = 10 + out_bytes;
      j["type"] = "path_found";
      j["key_prefix"] = r.hexAt(2, 6);
      j["name"] = nameOrNull(names, f.data() + 2, 6);
      j["out_path"] = decodePath(out_len, f.data() + 9, out_bytes);
      j["in_path"] = decodePath(in_len, f.data() + in_at, f.size() - in_at);
      return j;
    }
    default:
      j["type"] = "unknown";
      j["code"] = code;
      j["bytes"] = hex(f.data(), f.size());
      return j;
  }
}

}  // namespace tarnwick::client

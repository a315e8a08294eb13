/*
 * Builds command frames as byte vectors, ready to pass to Client::command; nothing here sends or
 * waits. A frame is the command code followed by its arguments at fixed offsets, with integers
 * little-endian and a variable-length part last, where the end of the frame marks its end. Some
 * pairs of commands share a code and differ just in length or in a selector byte, so adding or
 * dropping a byte can change what is asked. Free texts pass through cut, while cards, keys and
 * binary payloads are returned at full length.
 */
#include "commands.h"

#include <cstring>

namespace tarnwick::client {

namespace {

void putU32(Frame& f, uint32_t v) {
  for (int i = 0; i < 4; i++) f.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void putBytes(Frame& f, const uint8_t* p, size_t n) { f.insert(f.end(), p, p + n); }

// A fixed-width, NUL-padded text field; the text is cut to width - 1 so a NUL always ends it.
void putField(Frame& f, const std::string& s, size_t width) {
  // With width 32, "bob" is followed by 29 zeros and a 40-character name keeps its first 31. The
  // size test comes before s[i], so short strings are not read past their end.
  for (size_t i = 0; i < width; i++) f.push_back(i + 1 < width && i < s.size() ? static_cast<uint8_t>(s[i]) : 0);
}

// The common 33-byte start: the code, then the key in bytes 1 to 32. Callers append their own
// arguments from byte 33.
Frame withKey(uint8_t code, const PubKey& key) {
  Frame f = {code};
  putBytes(f, key.data(), 32);
  return f;
}

// Trims from the end, so the variable text must already be the last thing in the frame; a field
// placed after it would be lost first.
Frame cut(Frame f) {
  if (f.size() > kMaxFrame) f.resize(kMaxFrame);
  return f;
}

}  // namespace

Frame readContactCmd(const PubKey& key) { return withKey(CMD_READ_CONTACT, key); }

// Field order mirrors decodeContact, so a decoded contact can be edited and written back. The
// sizes add up to 1 + 32 + 3 + 64 + 32 + 16 = 148, the length that decoder insists on.
Frame writeContactCmd(const Contact& c) {
  Frame f = withKey(CMD_WRITE_CONTACT, c.pub_key);
  f.push_back(c.type);
  f.push_back(c.flags);
  f.push_back(c.out_path_len);
  putBytes(f, c.out_path.data(), 64);
  putField(f, c.name, 32);
  putU32(f, c.last_advert_timestamp);
  // The cast keeps the bit pattern of negative coordinates: -1 travels as FF FF FF FF and
  // decodeContact casts it back.
  putU32(f, static_cast<uint32_t>(c.lat));
  putU32(f, static_cast<uint32_t>(c.lon));
  putU32(f, c.lastmod);
  return f;
}

Frame forgetPathCmd(const PubKey& key) { return withKey(CMD_FORGET_PATH, key); }
Frame dropContactCmd(const PubKey& key) { return withKey(CMD_DROP_CONTACT, key); }
Frame broadcastCardCmd(const PubKey& key) { return withKey(CMD_BROADCAST_CARD, key); }
// Without a key this is a single byte; the overload below sends 33 bytes under the same code.
Frame exportCardCmd() { return {CMD_EXPORT_CARD}; }
Frame exportCardCmd(const PubKey& key) { return withKey(CMD_EXPORT_CARD, key); }

Frame importCardCmd(const Bytes& card) {
  Frame f = {CMD_IMPORT_CARD};
  f.insert(f.end(), card.begin(), card.end());
  return f;
}

Frame readHeardPathCmd(const PubKey& key) {
  // A zero byte sits between code and key, so withKey does not fit here: the key starts at byte 2.
  Frame f = {CMD_READ_HEARD_PATH, 0};
  putBytes(f, key.data(), 32);
  return f;
}

Frame writeAutoaddCmd(uint8_t config, uint8_t max_hops) { return {CMD_WRITE_AUTOADD, config, max_hops}; }
Frame readAutoaddCmd() { return {CMD_READ_AUTOADD}; }

Frame postChannelTextCmd(uint8_t channel, uint32_t timestamp, const std::string& text) {
  Frame f = {CMD_POST_CHANNEL_TEXT, 0, channel};
  putU32(f, timestamp);
  f.insert(f.end(), text.begin(), text.end());
  return cut(f);
}

Frame postChannelDataCmd(uint8_t channel, uint16_t data_type, const Bytes& payload) {
  // The type goes low byte first, 0x1234 as 34 12, and the payload starts at byte 5. kNoPath fills
  // the place of a path length.
  Frame f = {CMD_POST_CHANNEL_DATA, channel, kNoPath, static_cast<uint8_t>(data_type),
             static_cast<uint8_t>(data_type >> 8)};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

Frame readChannelCmd(uint8_t channel) { return {CMD_READ_CHANNEL, channel}; }

Frame writeChannelCmd(uint8_t channel, const std::string& name, const uint8_t secret16[16]) {
  Frame f = {CMD_WRITE_CHANNEL, channel};
  putField(f, name, 32);
  putBytes(f, secret16, 16);
  return f;
}

Frame readClockCmd() { return {CMD_READ_CLOCK}; }

Frame writeClockCmd(uint32_t seconds) {
  Frame f = {CMD_WRITE_CLOCK};
  putU32(f, seconds);
  return f;
}

Frame writeNodeNameCmd(const std::string& name) {
  Frame f = {CMD_WRITE_NODE_NAME};
  f.insert(f.end(), name.begin(), name.end());
  return cut(f);
}

Frame writePositionCmd(int32_t lat_e6, int32_t lon_e6) {
  Frame f = {CMD_WRITE_POSITION};
  putU32(f, static_cast<uint32_t>(lat_e6));
  putU32(f, static_cast<uint32_t>(lon_e6));
  return f;
}

Frame writeRadioCmd(uint32_t freq_khz, uint32_t bw_hz, uint8_t sf, uint8_t cr, bool repeat) {
  Frame f = {CMD_WRITE_RADIO};
  putU32(f, freq_khz);
  putU32(f, bw_hz);
  f.push_back(sf);
  f.push_back(cr);
  f.push_back(repeat ? 1 : 0);
  return f;
}

// Negative levels travel in two's complement, so -5 becomes 0xFB.
Frame writeTxPowerCmd(int8_t dbm) { return {CMD_WRITE_TX_POWER, static_cast<uint8_t>(dbm)}; }

// Both values arrive already multiplied by 1000, so a factor of 1.5 is passed as 1500.
Frame writeTimingCmd(uint32_t rx_delay_base_x1000, uint32_t airtime_factor_x1000) {
  Frame f = {CMD_WRITE_TIMING};
  putU32(f, rx_delay_base_x1000);
  putU32(f, airtime_factor_x1000);
  return f;
}

Frame readTimingCmd() { return {CMD_READ_TIMING}; }

Frame writeOptionsCmd(uint8_t manual_add, uint8_t telemetry_modes, uint8_t advert_loc_policy, uint8_t multi_acks) {
  // All four options travel together, so to change one, pass the current values of the others.
  // decodeNodeInfo reads the same four in the opposite order, from multi_acks at byte 44 to
  // manual_add_contacts at 47.
  return {CMD_WRITE_OPTIONS, manual_add, telemetry_modes, advert_loc_policy, multi_acks};
}

Frame writePinCmd(uint32_t pin) {
  Frame f = {CMD_WRITE_PIN};
  putU32(f, pin);
  return f;
}

Frame writePathHashModeCmd(uint8_t mode) { return {CMD_WRITE_PATH_HASH_MODE, 0, mode}; }
Frame readRepeatBandsCmd() { return {CMD_READ_REPEAT_BANDS}; }

Frame writeTempScopeCmd(const uint8_t key16[16]) {
  Frame f = {CMD_WRITE_TEMP_SCOPE, 0};
  // The selector byte 0 covers two cases told apart by length: 18 bytes with a key, 2 without.
  // writeTempUnscopedCmd uses selector 1.
  if (key16) putBytes(f, key16, 16);
  return f;
}

Frame writeTempUnscopedCmd() { return {CMD_WRITE_TEMP_SCOPE, 1}; }

Frame writeDefaultScopeCmd(const std::string& name, const uint8_t key16[16]) {
  Frame f = {CMD_WRITE_DEFAULT_SCOPE};
  // This field is 31 wide, not 32 as for channels, so 30 characters of the name fit and the key
  // starts at byte 32. Unlike in writeTempScopeCmd, key16 must not be null.
  putField(f, name, 31);
  putBytes(f, key16, 16);
  return f;
}

// The bare code clears the scope, where writeDefaultScopeCmd sends 48 bytes under the same code.
Frame clearDefaultScopeCmd() { return {CMD_WRITE_DEFAULT_SCOPE}; }
Frame readDefaultScopeCmd() { return {CMD_READ_DEFAULT_SCOPE}; }
Frame readPowerStorageCmd() { return {CMD_READ_POWER_STORAGE}; }
Frame readCountersCmd(uint8_t set) { return {CMD_READ_COUNTERS, set}; }
Frame readSensorSettingsCmd() { return {CMD_READ_SENSOR_SETTINGS}; }

Frame writeSensorSettingCmd(const std::string& name, const std::string& value) {
  Frame f = {CMD_WRITE_SENSOR_SETTING};
  // "gps" and "1" become "gps:1". The colon is the sole separator and nothing is escaped.
  std::string body = name + ":" + value;
  f.insert(f.end(), body.begin(), body.end());
  return cut(f);
}

// The letters follow the code without a NUL, 7 bytes in all; the wipe below carries a different
// word and has 6.
Frame restartCmd() { return {CMD_RESTART, 'r', 'e', 'b', 'o', 'o', 't'}; }
Frame factoryWipeCmd() { return {CMD_FACTORY_WIPE, 'r', 'e', 's', 'e', 't'}; }
Frame exportKeyCmd() { return {CMD_EXPORT_KEY}; }

Frame importKeyCmd(const Bytes& private_key64) {
  Frame f = {CMD_IMPORT_KEY};
  f.insert(f.end(), private_key64.begin(), private_key64.end());
  return f;
}

Frame signBeginCmd() { return {CMD_SIGN_BEGIN}; }

Frame signAppendCmd(const uint8_t* data, size_t len) {
  Frame f = {CMD_SIGN_APPEND};
  putBytes(f, data, len);
  // Data beyond kMaxFrame - 1 bytes is dropped here, so longer input has to be split over several
  // calls.
  return cut(f);
}

Frame signCompleteCmd() { return {CMD_SIGN_COMPLETE}; }

Frame remoteLoginCmd(const PubKey& key, const std::string& password) {
  Frame f = withKey(CMD_REMOTE_LOGIN, key);
  // The password runs to the end of the frame with no length byte; an empty one leaves just the 33
  // bytes of withKey.
  f.insert(f.end(), password.begin(), password.end());
  return cut(f);
}

Frame remoteStatusCmd(const PubKey& key) { return withKey(CMD_REMOTE_STATUS, key); }
Frame remoteConnectedCmd(const PubKey& key) { return withKey(CMD_REMOTE_CONNECTED, key); }
Frame remoteLogoutCmd(const PubKey& key) { return withKey(CMD_REMOTE_LOGOUT, key); }

Frame requestTelemetryCmd(const PubKey& key) {
  Frame f = {CMD_REQUEST_TELEMETRY, 0, 0, 0};
  putBytes(f, key.data(), 32);
  return f;
}

// The same 4-byte start as requestTelemetryCmd but with no key after it, so the length, 4 against
// 36, selects the node's own readings.
Frame requestOwnTelemetryCmd() { return {CMD_REQUEST_TELEMETRY, 0, 0, 0}; }

Frame remoteRequestCmd(const PubKey& key, const Bytes& data) {
  Frame f = withKey(CMD_REMOTE_REQUEST, key);
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

Frame remoteAnonCmd(const PubKey& key, const Bytes& data) {
  Frame f = withKey(CMD_REMOTE_ANON, key);
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

Frame discoverPathCmd(const PubKey& key) {
  Frame f = {CMD_DISCOVER_PATH, 0};
  putBytes(f, key.data(), 32);
  return f;
}

Frame traceRouteCmd(uint32_t tag, uint32_t auth, uint8_t flags, const Bytes& path) {
  Frame f = {CMD_TRACE_ROUTE};
  putU32(f, tag);
  putU32(f, auth);
  f.push_back(flags);
  // Tag, auth and flags fill bytes 1 to 9, so the path starts at byte 10 and runs to the end.
  f.insert(f.end(), path.begin(), path.end());
  return f;
}

Frame emitRawCmd(const Bytes& path, const Bytes& payload) {
  // The length byte is what separates path from payload, so the path may hold at most 255 bytes.
  Frame f = {CMD_EMIT_RAW, static_cast<uint8_t>(path.size())};
  f.insert(f.end(), path.begin(), path.end());
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

Frame emitControlCmd(const Bytes& payload) {
  Frame f = {CMD_EMIT_CONTROL};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

Frame injectPacketCmd(uint8_t priority, const Bytes& packet) {
  Frame f = {CMD_INJECT_PACKET, priority};
  f.insert(f.end(), packet.begin(), packet.end());
  return f;
}

}  // namespace tarnwick::client

// MyMesh settings and maintenance commands: clock, self advert, name and
// position, radio and timing settings, options, scopes, restart and wipe,
// power and counters, sensor settings, key export/import and signing.
// Each validates every field before changing anything, then saves and replies.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <Arduino.h>

#include "MyMesh.h"

namespace {

// float -> uint32 without the undefined conversion of negative or huge values.
uint32_t toU32(float v) {
  // The negated test also catches NaN, for which every comparison is false, so NaN gives 0 just as
  // zero and negative values do.
  if (!(v > 0.0f)) return 0;
  // As a float this constant rounds to 4294967296, so anything from 2^32 up saturates; the largest
  // float below it, 4294967040, still converts exactly.
  if (v >= 4294967295.0f) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(v);
}

}  // namespace

void MyMesh::cmdReadClock() {
  uint8_t o[5];
  o[0] = RSP_CLOCK;
  le::put32(&o[1], getRTCClock()->getCurrentTime());
  writeFrame(o, sizeof(o));
}

void MyMesh::cmdWriteClock() {
  uint32_t t = le::get32(&cmd_frame[1]);
  // The clock can be set forward or to the same second, never back; an earlier time is refused and
  // the running clock is left as it was.
  if (t < getRTCClock()->getCurrentTime()) { writeErrFrame(ERR_INVALID); return; }
  getRTCClock()->setCurrentTime(t);
  writeOKFrame();
}

void MyMesh::cmdAnnounceSelf(size_t len) {
  mesh::Packet* pkt = createOwnAdvert();
  if (pkt == nullptr) { writeErrFrame(ERR_NO_RESOURCE); return; }
  // Only an explicit 1 floods the advert. A bare one-byte command, or any other value, goes to the
  // direct neighbours; the length test keeps a byte that was not sent from being read as the
  // choice.
  if (len >= 2 && cmd_frame[1] == 1) {
    // The self advert follows the stored default scope only.
    TransportKey scope;
    memcpy(scope.key, _prefs.default_scope_key, sizeof(scope.key));
    sendFloodScoped(scope, pkt, 0);
  } else {
    sendZeroHop(pkt, 0);
  }
  writeOKFrame();
}

void MyMesh::cmdWriteNodeName(size_t len) {
  size_t n = len - 1;
  // A longer name is cut to leave room for the terminator, and the reply is still OK. A command
  // with no name bytes stores an empty name.
  if (n > sizeof(_prefs.node_name) - 1) n = sizeof(_prefs.node_name) - 1;
  // Clearing the whole field first supplies the terminating NUL and removes the tail of a longer
  // earlier name.
  memset(_prefs.node_name, 0, sizeof(_prefs.node_name));
  memcpy(_prefs.node_name, &cmd_frame[1], n);
  savePrefs();
  writeOKFrame();
}

void MyMesh::cmdWritePosition() {
  int32_t lat = static_cast<int32_t>(le::get32(&cmd_frame[1]));
  int32_t lon = static_cast<int32_t>(le::get32(&cmd_frame[5]));
  // Both values are signed degrees times 1,000,000, with the limits themselves allowed: 51500000
  // is 51.5 degrees.
  if (lat < -90000000 || lat > 90000000 || lon < -180000000 || lon > 180000000) {
    writeErrFrame(ERR_INVALID);
    return;
  }
  // The position is set in the sensor manager rather than in _prefs, so it has to be in place
  // before savePrefs runs. The double divisor keeps the six decimals that an integer division
  // would drop.
  _host->sensors().node_lat = lat / 1000000.0;
  _host->sensors().node_lon = lon / 1000000.0;
  savePrefs();
  writeOKFrame();
}

// CMD_WRITE_RADIO: | 11 | freq kHz (4) | bw Hz (4) | sf | cr | repeat (optional) |
void MyMesh::cmdWriteRadio(size_t len) {
  uint32_t freq = le::get32(&cmd_frame[1]);
  uint32_t bw = le::get32(&cmd_frame[5]);
  uint8_t sf = cmd_frame[9];
  uint8_t cr = cmd_frame[10];
  // A command without the last byte counts as repeat 0, so it switches repeating off rather than
  // keeping the stored choice.
  uint8_t repeat = len >= 12 ? cmd_frame[11] : 0;
  // The frequency needs the extra band check only when repeating is asked for. All fields are
  // tested together before the first one is stored, so a refused command leaves the old settings
  // whole.
  if ((repeat != 0 && !isValidClientRepeatFreq(freq)) || freq < 150000 || freq > 2500000 || sf < 5 || sf > 12 ||
      cr < 5 || cr > 8 || bw < 7000 || bw > 500000) {
    writeErrFrame(ERR_INVALID);
    return;
  }
  _prefs.sf = sf;
  _prefs.cr = cr;
  // The stored units differ from the command's: frequency goes from kHz to MHz (869525 becomes
  // 869.525) and bandwidth from Hz to kHz (62500 becomes 62.5).
  _prefs.freq = static_cast<float>(freq) / 1000.0f;
  _prefs.bw = static_cast<float>(bw) / 1000.0f;
  _prefs.setRepeatEn(repeat != 0);
  savePrefs();
  _host->setRadioParams(_prefs.freq, _prefs.bw, _prefs.sf, _prefs.cr);
  writeOKFrame();
}

// RSP_REPEAT_BANDS: | 26 | (lower kHz (4), upper kHz (4)) per band |
void MyMesh::cmdReadRepeatBands() {
  uint8_t* o = out_frame;
  size_t n = 0;
  o[n++] = RSP_REPEAT_BANDS;
  for (const FreqRange& r : repeat_freq_ranges) {
    // Each band takes 8 bytes, so the list ends at the last whole band that fits and never carries
    // half a pair.
    if (n + 8 > MAX_FRAME_SIZE) break;
    le::put32(&o[n], r.lower_freq);
    le::put32(&o[n + 4], r.upper_freq);
    n += 8;
  }
  writeFrame(o, n);
}

void MyMesh::cmdWriteTxPower() {
  // The byte is signed: 0xF7 is read as -9 dBm.
  int8_t dbm = static_cast<int8_t>(cmd_frame[1]);
  if (dbm < MIN_TX_POWER_DBM || dbm > MAX_TX_POWER_DBM) { writeErrFrame(ERR_INVALID); return; }
  _prefs.tx_power_dbm = dbm;
  savePrefs();
  _host->setTxPower(dbm);
  writeOKFrame();
}

void MyMesh::cmdWriteTiming() {
  // Not range-checked here: start-up clamps both.
  _prefs.rx_delay_base = static_cast<float>(le::get32(&cmd_frame[1])) / 1000.0f;
  _prefs.airtime_factor = static_cast<float>(le::get32(&cmd_frame[5])) / 1000.0f;
  savePrefs();
  writeOKFrame();
}

// RSP_TIMING: | 23 | rx_delay_base x 1000 (4) | airtime_factor x 1000 (4) |
void MyMesh::cmdReadTiming() {
  uint8_t o[9];
  o[0] = RSP_TIMING;
  // Reverses the scaling of cmdWriteTiming, so a stored 1.5 goes out as 1500; toU32 drops any
  // remaining fraction.
  le::put32(&o[1], toU32(_prefs.rx_delay_base * 1000.0f));
  le::put32(&o[5], toU32(_prefs.airtime_factor * 1000.0f));
  writeFrame(o, sizeof(o));
}

void MyMesh::cmdWriteOptions(size_t len) {
  _prefs.manual_add_contacts = cmd_frame[1];
  // The later bytes are optional, and a shorter command leaves the settings it does not reach
  // unchanged.
  if (len >= 3) {
    // Three 2-bit modes share this byte and the top two bits are ignored: 0x1B gives base 3,
    // location 2 and environment 1.
    _prefs.telemetry_mode_base = cmd_frame[2] & 3;
    _prefs.telemetry_mode_loc = (cmd_frame[2] >> 2) & 3;
    _prefs.telemetry_mode_env = (cmd_frame[2] >> 4) & 3;
  }
  if (len >= 4) _prefs.advert_loc_policy = cmd_frame[3];
  if (len >= 5) _prefs.multi_acks = cmd_frame[4];
  savePrefs();
  writeOKFrame();
}

void MyMesh::cmdWritePathHashMode() {
  if (cmd_frame[2] > 2) { writeErrFrame(ERR_INVALID); return; }
  _prefs.path_hash_mode = cmd_frame[2];
  savePrefs();
  writeOKFrame();
}

void MyMesh::cmdWritePin() {
  uint32_t pin = le::get32(&cmd_frame[1]);
  // A pin is either 0 or exactly six digits with no leading zero, 100000 to 999999.
  if (pin != 0 && (pin < 100000 || pin > 999999)) { writeErrFrame(ERR_INVALID); return; }
  _prefs.ble_pin = pin;
  savePrefs();
  writeOKFrame();
}

// Sets the scope held in memory only: nothing here goes to _prefs, unlike cmdWriteDefaultScope.
void MyMesh::cmdWriteTempScope(size_t len) {
  if (cmd_frame[1] == 0) {
    // 18 bytes are the command, the selector and a 16-byte key. A shorter command clears the key,
    // and either form ends unscoped sending.
    if (len >= 18) memcpy(send_scope.key, &cmd_frame[2], sizeof(send_scope.key));
    else memset(send_scope.key, 0, sizeof(send_scope.key));
    send_unscoped = false;
  } else {
    // The key in send_scope is left as it is; only the flag changes.
    send_unscoped = true;
  }
  writeOKFrame();
}

// CMD_WRITE_DEFAULT_SCOPE: | 63 | name (31, NUL-terminated inside) | key (16) |
void MyMesh::cmdWriteDefaultScope(size_t len) {
  // 48 is 1 + 31 + 16, the full command. Anything shorter is taken as a request to clear the
  // default scope, not as an error.
  if (len < 48) {
    memset(_prefs.default_scope_name, 0, sizeof(_prefs.default_scope_name));
    memset(_prefs.default_scope_key, 0, sizeof(_prefs.default_scope_key));
    savePrefs();
    writeOKFrame();
    return;
  }
  const char* name = reinterpret_cast<const char*>(&cmd_frame[1]);
  // The search stops at the field's 31 bytes, so a name with no NUL inside gives n = 31 and is
  // refused, as is an empty one; 1 to 30 bytes pass.
  size_t n = strnlen(name, SCOPE_NAME_SIZE);
  if (n < 1 || n > SCOPE_NAME_SIZE - 1) { writeErrFrame(ERR_INVALID); return; }
  memset(_prefs.default_scope_name, 0, sizeof(_prefs.default_scope_name));
  memcpy(_prefs.default_scope_name, name, n);
  memcpy(_prefs.default_scope_key, &cmd_frame[32], SCOPE_KEY_SIZE);
  savePrefs();
  writeOKFrame();
}

// RSP_DEFAULT_SCOPE: | 28 | name (31) | key (16) |, or the single byte 28.
void MyMesh::cmdReadDefaultScope() {
  uint8_t* o = out_frame;
  o[0] = RSP_DEFAULT_SCOPE;
  // An empty name marks that no default scope is set, which is the state the short form of
  // cmdWriteDefaultScope leaves.
  if (_prefs.default_scope_name[0] == 0) { writeFrame(o, 1); return; }
  memcpy(&o[1], _prefs.default_scope_name, SCOPE_NAME_SIZE);
  memcpy(&o[32], _prefs.default_scope_key, SCOPE_KEY_SIZE);
  writeFrame(o, 48);
}

void MyMesh::cmdRestart() {
  // A non-zero expiry means a contact save is still pending; it must be written before the reboot
  // or those changes are lost.
  if (dirty_contacts_expiry != 0) {
    saveContacts();
    dirty_contacts_expiry = 0;
  }
  _store->flushBlobs();
  _host->board().reboot();
}

// A failed format re-enables the link and reports ERR_STORAGE, so the app is
// not left facing a node that silently stopped serving it.
void MyMesh::cmdFactoryWipe() {
  _serial->disable();
  // Success gets no reply, because the link is already disabled and the node restarts.
  if (_store->formatFileSystem()) {
    delay(1000);
    _host->board().reboot();
    return;
  }
  _serial->enable();
  writeErrFrame(ERR_STORAGE);
}

// RSP_POWER_STORAGE: | 12 | battery mV (2) | used KB (4) | total KB (4) |
void MyMesh::cmdReadPowerStorage() {
  uint8_t o[11];
  o[0] = RSP_POWER_STORAGE;
  le::put16(&o[1], _host->board().getBattMilliVolts());
  le::put32(&o[3], _store->getStorageUsedKb());
  le::put32(&o[7], _store->getStorageTotalKb());
  writeFrame(o, sizeof(o));
}

// RSP_COUNTERS: | 24 | set | fields of the set |
void MyMesh::cmdReadCounters() {
  uint8_t* o = out_frame;
  uint8_t set = cmd_frame[1];
  o[0] = RSP_COUNTERS;
  o[1] = set;
  size_t n = 2;
  if (set == 0) {
    le::put16(&o[n], _host->board().getBattMilliVolts()); n += 2;
    le::put32(&o[n], static_cast<uint32_t>(_ms_clock->getMillis() / 1000)); n += 4;
    le::put16(&o[n], _err_flags); n += 2;
    o[n++] = static_cast<uint8_t>(_mgr->getOutboundTotal());
  } else if (set == 1) {
    // The casts keep the sign in two's complement: a noise floor of -120 is sent as 0xFF88.
    le::put16(&o[n], static_cast<uint16_t>(static_cast<int16_t>(_radio->getNoiseFloor()))); n += 2;
    o[n++] = static_cast<uint8_t>(static_cast<int8_t>(_radio->getLastRSSI()));
    // SNR travels in quarter-dB steps: -7.25 becomes -29, sent as 0xE3.
    o[n++] = static_cast<uint8_t>(static_cast<int8_t>(_radio->getLastSNR() * 4.0f));
    le::put32(&o[n], static_cast<uint32_t>(getTotalAirTime() / 1000)); n += 4;
    le::put32(&o[n], static_cast<uint32_t>(getReceiveAirTime() / 1000)); n += 4;
  } else if (set == 2) {
    // The order of this array is the order on the wire; with the two leading bytes the frame is 30
    // bytes long.
    const uint32_t v[7] = {_host->getPacketsRecv(), _host->getPacketsSent(), getNumSentFlood(),
                           getNumSentDirect(),     getNumRecvFlood(),      getNumRecvDirect(),
                           _host->getPacketsRecvErrors()};
    for (uint32_t x : v) { le::put32(&o[n], x); n += 4; }
  } else {
    writeErrFrame(ERR_INVALID);
    return;
  }
  writeFrame(o, n);
}

// RSP_SENSOR_SETTINGS: | 21 | "name:value" entries separated by commas |
void MyMesh::cmdReadSensorSettings() {
  SensorManager& s = _host->sensors();
  uint8_t* o = out_frame;
  size_t n = 0;
  o[n++] = RSP_SENSOR_SETTINGS;
  // n - 1 is the text written so far, without the response code. No further entry is started once
  // it exceeds 139 bytes.
  for (int i = 0; i < s.getNumSettings() && n - 1 <= 139; i++) {
    const char* name = s.getSettingName(i);
    const char* value = s.getSettingValue(i);
    if (name == nullptr || value == nullptr) continue;
    // Counts the separator, name, colon and value before anything is copied: "gps" with value "1"
    // needs 6 bytes when i is above 0.
    size_t need = (i > 0 ? 1 : 0) + strlen(name) + 1 + strlen(value);
    if (n + need > MAX_FRAME_SIZE) break;  // never past the frame
    if (i > 0) o[n++] = ',';
    memcpy(&o[n], name, strlen(name)); n += strlen(name);
    o[n++] = ':';
    memcpy(&o[n], value, strlen(value)); n += strlen(value);
  }
  writeFrame(o, n);
}

void MyMesh::cmdWriteSensorSetting(size_t len) {
  // Ends the value as a C string for the calls below; the buffer must have room for one byte past
  // len.
  cmd_frame[len] = 0;
  char* name = reinterpret_cast<char*>(&cmd_frame[1]);
  // The split is at the first colon, so "a:b:c" sets "a" to "b:c".
  char* colon = strchr(name, ':');
  if (colon == nullptr) { writeErrFrame(ERR_INVALID); return; }
  *colon = 0;
  if (_host->sensors().setSettingValue(name, colon + 1)) writeOKFrame();
  else writeErrFrame(ERR_INVALID);
}

// RSP_KEY: | 14 | private key (64) |
void MyMesh::cmdExportKey() {
  uint8_t o[1 + PRV_KEY_SIZE];
  o[0] = RSP_KEY;
  self_id.writeTo(&o[1], PRV_KEY_SIZE);
  writeFrame(o, sizeof(o));
}

void MyMesh::cmdImportKey() {
  if (!mesh::LocalIdentity::validatePrivateKey(&cmd_frame[1])) { writeErrFrame(ERR_INVALID); return; }
  mesh::LocalIdentity id;
  id.readFrom(&cmd_frame[1], PRV_KEY_SIZE);
  // The key is stored before it is taken into use, so a failed save leaves the node running on its
  // old identity.
  if (!_store->saveMainIdentity(id)) { writeErrFrame(ERR_STORAGE); return; }
  self_id = id;
  writeOKFrame();
  // Cached shared secrets belong to the old key: rebuild the table from file,
  // after writing a pending save so that recent changes are not lost.
  if (dirty_contacts_expiry != 0) {
    saveContacts();
    dirty_contacts_expiry = 0;
  }
  // The table is emptied only after the pending save above, since the reload brings back just what
  // the file holds.
  resetContacts();
  _store->loadContacts(this);
}

// RSP_SIGN_READY: | 19 | 0 | limit (4) |
void MyMesh::cmdSignBegin() {
  uint8_t o[6];
  o[0] = RSP_SIGN_READY;
  o[1] = 0;
  le::put32(&o[2], SIGN_BUFFER_SIZE);
  writeFrame(o, sizeof(o));
  // Beginning again discards any data collected so far; with no earlier buffer the pointer is null
  // and free does nothing.
  free(sign_data);
  sign_data = static_cast<uint8_t*>(malloc(SIGN_BUFFER_SIZE));
  sign_data_len = 0;
}

void MyMesh::cmdSignAppend(size_t len) {
  // A null buffer means there is no open signing session: none was begun, the last one was
  // completed, or its allocation failed.
  if (sign_data == nullptr) { writeErrFrame(ERR_WRONG_STATE); return; }
  uint32_t n = static_cast<uint32_t>(len - 1);
  // The limit is on the running total, and filling the buffer exactly is allowed. A refused piece
  // leaves the collected bytes intact, so the session can still be completed.
  if (sign_data_len + n > SIGN_BUFFER_SIZE) { writeErrFrame(ERR_NO_RESOURCE); return; }
  memcpy(&sign_data[sign_data_len], &cmd_frame[1], n);
  sign_data_len += n;
  writeOKFrame();
}

// RSP_SIGNED: | 20 | signature (64) |
void MyMesh::cmdSignComplete() {
  if (sign_data == nullptr) { writeErrFrame(ERR_WRONG_STATE); return; }
  uint8_t o[1 + SIGNATURE_SIZE];
  o[0] = RSP_SIGNED;
  self_id.sign(&o[1], sign_data, static_cast<int>(sign_data_len));
  free(sign_data);
  // Closes the session: further append or complete commands get ERR_WRONG_STATE until cmdSignBegin
  // allocates a new buffer.
  sign_data = nullptr;
  sign_data_len = 0;
  writeFrame(o, sizeof(o));
}

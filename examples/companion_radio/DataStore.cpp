#include "DataStore.h"

#include <stdio.h>
#include <string.h>

#include <Logging.h>

namespace {

const char* const CONTACTS_FILE = "/contacts3";
const char* const CHANNELS_FILE = "/channels2";
const char* const PREFS_FILE = "/prefs.json";
const char* const OLD_PREFS_FILE = "/new_prefs";

void putU32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}

uint32_t getU32(const uint8_t* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// Reads exactly n bytes; a short read means the record is incomplete.
bool readAll(fs::File& f, uint8_t* dest, size_t n) { return f.read(dest, n) == n; }

}  // namespace

DataStore::DataStore(PortduinoMeshFS& fs, mesh::RTCClock& clock)
    : _fs(&fs), _fsExtra(nullptr), _clock(&clock), identity_store(fs, "/identity"), _blobs(fs) {}

void DataStore::begin() {
  if (_blobs.running()) return;  // started already: its temporaries are live
  // Temporaries are only left by a save that a crash interrupted; the target
  // beside each still holds its previous content.
  int n = _fs->removeTemporaries();
  if (n > 0) arduino::log_i("DataStore: removed %d unfinished save(s)", n);
  _fs->mkdir("/bl");
  _blobs.start();
}

bool DataStore::loadMainIdentity(mesh::LocalIdentity& identity) {
  const char* why = "";
  IdentityStore::LoadResult r = identity_store.loadChecked("_main", identity, &why);
  if (r == IdentityStore::DAMAGED) {
    // The caller makes a new identity next; the damaged one is kept beside it.
    char aside[96];
    if (identity_store.setAside("_main", aside, sizeof(aside))) {
      arduino::log_w("DataStore: identity file is damaged (%s); moved to %s, making a new identity", why, aside);
    } else {
      arduino::log_w("DataStore: identity file is damaged (%s) and cannot be moved aside; making a new identity",
                     why);
    }
  }
  return r == IdentityStore::LOADED;
}

bool DataStore::saveMainIdentity(const mesh::LocalIdentity& identity) {
  return identity_store.save("_main", identity);
}

// ---- records ----

void DataStore::encodeContact(const ContactInfo& c, uint8_t* rec) {
  memcpy(rec + 0, c.id.pub_key, 32);
  memcpy(rec + 32, c.name, 32);
  rec[64] = c.type;
  rec[65] = c.flags;
  rec[66] = 0;
  putU32(rec + 67, c.sync_since);
  rec[71] = c.out_path_len;
  putU32(rec + 72, c.last_advert_timestamp);
  memcpy(rec + 76, c.out_path, 64);
  putU32(rec + 140, c.lastmod);
  putU32(rec + 144, (uint32_t)c.gps_lat);
  putU32(rec + 148, (uint32_t)c.gps_lon);
}

void DataStore::decodeContact(const uint8_t* rec, ContactInfo& c) {
  c = ContactInfo();  // cached secret cleared: computed afresh on first use
  memcpy(c.id.pub_key, rec + 0, 32);
  memcpy(c.name, rec + 32, 32);
  // The name field is taken whole; a record without a terminator must not
  // make later string reads run past the field.
  c.name[sizeof(c.name) - 1] = '\0';
  c.type = rec[64];
  c.flags = rec[65];
  c.sync_since = getU32(rec + 67);
  c.out_path_len = rec[71];
  c.last_advert_timestamp = getU32(rec + 72);
  memcpy(c.out_path, rec + 76, 64);
  c.lastmod = getU32(rec + 140);
  c.gps_lat = (int32_t)getU32(rec + 144);
  c.gps_lon = (int32_t)getU32(rec + 148);
}

void DataStore::encodeChannel(const ChannelDetails& ch, uint8_t* rec) {
  memset(rec, 0, 4);
  memcpy(rec + 4, ch.name, 32);
  memcpy(rec + 36, ch.channel.secret, 32);
}

void DataStore::decodeChannel(const uint8_t* rec, ChannelDetails& ch) {
  ch = ChannelDetails();
  memcpy(ch.name, rec + 4, 32);
  ch.name[sizeof(ch.name) - 1] = '\0';
  memcpy(ch.channel.secret, rec + 36, 32);
  // The hash is not stored; the host recomputes it from the key.
}

// ---- contacts and channels ----

void DataStore::loadContacts(DataStoreHost* host) {
  fs::File f = openRead(_getContactsChannelsFS(), CONTACTS_FILE);
  if (!f) return;
  uint8_t rec[CONTACT_RECORD_SIZE];
  ContactInfo c;
  // A trailing partial record is ignored.
  while (readAll(f, rec, sizeof(rec))) {
    decodeContact(rec, c);
    if (!host->onContactLoaded(c)) break;
  }
  f.close();
}

bool DataStore::saveContacts(DataStoreHost* host, bool (*filter)(const ContactInfo&)) {
  ReplaceFile out(*_getContactsChannelsFS(), CONTACTS_FILE);
  if (!out) return false;
  uint8_t rec[CONTACT_RECORD_SIZE];
  ContactInfo c;
  bool ok = true;
  for (uint32_t idx = 0; ok && host->getContactForSave(idx, c); idx++) {
    if (filter != nullptr && !filter(c)) continue;
    encodeContact(c, rec);
    ok = out.file().write(rec, sizeof(rec)) == sizeof(rec);
  }
  return out.commit(ok);
}

void DataStore::loadChannels(DataStoreHost* host) {
  fs::File f = openRead(_getContactsChannelsFS(), CHANNELS_FILE);
  if (!f) return;
  uint8_t rec[CHANNEL_RECORD_SIZE];
  ChannelDetails ch;
  // uint8 indexes: a file of more than 256 records stops at the last index.
  for (unsigned index = 0; index <= 0xFF && readAll(f, rec, sizeof(rec)); index++) {
    decodeChannel(rec, ch);
    if (!host->onChannelLoaded((uint8_t)index, ch)) break;
  }
  f.close();
}

bool DataStore::saveChannels(DataStoreHost* host) {
  ReplaceFile out(*_getContactsChannelsFS(), CHANNELS_FILE);
  if (!out) return false;
  uint8_t rec[CHANNEL_RECORD_SIZE];
  ChannelDetails ch;
  bool ok = true;
  for (unsigned index = 0; ok && index <= 0xFF && host->getChannelForSave((uint8_t)index, ch); index++) {
    encodeChannel(ch, rec);
    ok = out.file().write(rec, sizeof(rec)) == sizeof(rec);
  }
  return out.commit(ok);
}

// ---- blobs ----

bool DataStore::blobPath(char* dest, size_t size, const uint8_t* key, int key_len) {
  if (key == nullptr || key_len <= 0) return false;  // "/bl/" alone is the directory
  int n = key_len < BLOB_KEY_BYTES ? key_len : BLOB_KEY_BYTES;
  if (size < 4 + 2 * (size_t)n + 1) return false;
  memcpy(dest, "/bl/", 4);
  mesh::Utils::toHex(dest + 4, key, (size_t)n);
  return true;
}

uint8_t DataStore::getBlobByKey(const uint8_t* key, int key_len, uint8_t* dest_buf) {
  char path[24];
  if (!blobPath(path, sizeof(path), key, key_len)) return 0;
  int queued = _blobs.lookup(path, dest_buf);
  if (queued >= 0) return (uint8_t)queued;
  if (!_fs->exists(path)) return 0;
  fs::File f = _fs->open(path, FILE_READ, false);
  if (!f) return 0;
  size_t n = f.read(dest_buf, MAX_BLOB_LEN);
  f.close();
  return (uint8_t)n;
}

bool DataStore::putBlobByKey(const uint8_t* key, int key_len, const uint8_t* src_buf, uint8_t len) {
  char path[24];
  if (!blobPath(path, sizeof(path), key, key_len)) return false;
  _blobs.flush();  // a queued older version must not land after this one
  ReplaceFile out(*_fs, path);
  if (!out) return false;
  bool ok = len == 0 || out.file().write(src_buf, len) == len;
  return out.commit(ok);
}

bool DataStore::queueBlob(const uint8_t* key, int key_len, const uint8_t* src_buf, uint8_t len) {
  if (!_blobs.running()) return putBlobByKey(key, key_len, src_buf, len);
  char path[24];
  if (!blobPath(path, sizeof(path), key, key_len)) return false;
  _blobs.put(path, src_buf, len);
  return true;
}

bool DataStore::deleteBlobByKey(const uint8_t* key, int key_len) {
  char path[24];
  if (!blobPath(path, sizeof(path), key, key_len)) return true;
  // A queued write of this blob (one being written stays queued until it is
  // on disk) must land before the removal, not after it.
  uint8_t scratch[MAX_BLOB_LEN];
  if (_blobs.lookup(path, scratch) >= 0) _blobs.flush();
  _fs->remove(path);
  return true;
}

void DataStore::flushBlobs() { _blobs.flush(); }

// ---- files ----

fs::File DataStore::openRead(const char* filename) { return openRead(_fs, filename); }

fs::File DataStore::openRead(PortduinoMeshFS* fs, const char* filename) { return fs->open(filename, FILE_READ, false); }

bool DataStore::removeFile(const char* filename) { return removeFile(_fs, filename); }

bool DataStore::removeFile(PortduinoMeshFS* fs, const char* filename) { return fs->remove(filename); }

bool DataStore::formatFileSystem() {
  _blobs.flush();  // nothing may be written into the root after it is wiped
  return _fs->format();
}

// ---- preferences ----

bool DataStore::loadPrefs(NodePrefs& prefs) {
  if (_fs->exists(PREFS_FILE)) {
    fs::File f = openRead(PREFS_FILE);
    if (f) {
      prefs.loadSerial(f);  // whatever was read stays; the rest keeps its value
      f.close();
    }
  } else if (_fs->exists(OLD_PREFS_FILE)) {
    loadPrefsInt(OLD_PREFS_FILE, prefs);
    savePrefs(prefs);  // from now on "/prefs.json" is read; the old file stays
    return true;
  }
  return false;
}

bool DataStore::savePrefs(NodePrefs& prefs) {
  ReplaceFile out(*_fs, PREFS_FILE);
  if (!out) return false;
  return out.commit(prefs.saveSerial(out.file()));
}

void DataStore::loadPrefsInt(const char* filename, NodePrefs& prefs) {
  fs::File f = openRead(filename);
  if (!f) return;
  // Fields in file order; a short file leaves the remaining fields as they
  // were (each read lands only when complete, so no field is half-filled).
  // Multi-byte values are little-endian, as on this host.
  uint8_t scratch[4];
  auto rd = [&f](void* dest, size_t n) {
    uint8_t tmp[32];
    if (f.read(tmp, n) == n) memcpy(dest, tmp, n);
  };
  rd(&prefs.airtime_factor, 4);
  rd(prefs.node_name, 32);
  rd(scratch, 4);
  rd(&prefs.node_lat, 8);
  rd(&prefs.node_lon, 8);
  rd(&prefs.freq, 4);
  rd(&prefs.sf, 1);
  rd(&prefs.cr, 1);
  rd(&prefs._client_repeat, 1);
  rd(&prefs.manual_add_contacts, 1);
  rd(&prefs.bw, 4);
  rd(&prefs.tx_power_dbm, 1);
  rd(&prefs.telemetry_mode_base, 1);
  rd(&prefs.telemetry_mode_loc, 1);
  rd(&prefs.telemetry_mode_env, 1);
  rd(&prefs.rx_delay_base, 4);
  rd(&prefs.advert_loc_policy, 1);
  rd(&prefs.multi_acks, 1);
  rd(&prefs.path_hash_mode, 1);
  rd(scratch, 1);
  rd(&prefs.ble_pin, 4);
  rd(&prefs.buzzer_quiet, 1);
  rd(&prefs.gps_enabled, 1);
  rd(&prefs.gps_interval, 4);
  rd(&prefs.autoadd_config, 1);
  rd(&prefs.autoadd_max_hops, 1);
  rd(&prefs.rx_boosted_gain, 1);
  rd(prefs.default_scope_name, 31);
  rd(prefs.default_scope_key, 16);
  // Names from the old file are not trusted to carry their terminator.
  prefs.node_name[sizeof(prefs.node_name) - 1] = '\0';
  prefs.default_scope_name[sizeof(prefs.default_scope_name) - 1] = '\0';
  prefs.setRepeatEn(prefs._client_repeat != 0);
  f.close();
}

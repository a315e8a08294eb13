// DataStore: the node's files below its file-system root (identity,
// preferences, contacts, channels, blobs) and their byte layouts. Loaded
// records go to, and saved records come from, a DataStoreHost. Main-loop
// thread only; no file stays open between calls. The file system and clock
// outlive the store.
#pragma once

#include <stdint.h>

#include <Identity.h>
#include <Tarnwick.h>
#include <helpers/ChannelDetails.h>
#include <helpers/ContactInfo.h>
#include <helpers/IdentityStore.h>
#include <helpers/portduino/PortduinoMeshFS.h>

#include "BlobWriter.h"
#include "NodePrefs.h"

// Contact record of "/contacts3", 152 bytes, little-endian, packed:
//   0 id(32) | 32 name(32) | 64 type | 65 flags | 66 reserved(0) |
//   67 sync_since(4) | 71 out_path_len | 72 last_advert_timestamp(4) |
//   76 out_path(64) | 140 lastmod(4) | 144 gps_lat(4) | 148 gps_lon(4)
#define CONTACT_RECORD_SIZE 152
// Channel record of "/channels2", 68 bytes, record n is channel n:
//   0 reserved(4, zeros) | 4 name(32) | 36 secret(32)
#define CHANNEL_RECORD_SIZE 68
#define MAX_BLOB_LEN 255
#define BLOB_KEY_BYTES 8  // blob file name: "/bl/" + hex of the key's first 8 bytes
// Older binary preferences "/new_prefs", 140 bytes, read once and converted:
//   0 airtime_factor(f4) | 4 node_name(32) | 36 unused(4) | 40 lat(f8) |
//   48 lon(f8) | 56 freq(f4) | 60 sf | 61 cr | 62 client_repeat |
//   63 manual_add | 64 bw(f4) | 68 tx_power | 69 tel_base | 70 tel_loc |
//   71 tel_env | 72 rx_delay(f4) | 76 adv_loc | 77 multi_acks |
//   78 hash_mode | 79 unused | 80 ble_pin(4) | 84 buzzer_quiet |
//   85 gps_enabled | 86 gps_interval(4) | 90 autoadd_config |
//   91 autoadd_max_hops | 92 rx_boosted_gain | 93 scope_name(31) |
//   124 scope_key(16)
#define OLD_PREFS_SIZE 140

class DataStoreHost {
public:
  // A contact record was read; false stops loading (table full).
  virtual bool onContactLoaded(const ContactInfo& contact) = 0;
  // Fill `contact` with the record at position idx; false ends saving.
  virtual bool getContactForSave(uint32_t idx, ContactInfo& contact) = 0;
  virtual bool onChannelLoaded(uint8_t channel_idx, const ChannelDetails& ch) = 0;
  virtual bool getChannelForSave(uint8_t channel_idx, ChannelDetails& ch) = 0;

protected:
  ~DataStoreHost() = default;  // hosts are never deleted through this interface
};

// Every save writes a temporary file beside its target and renames it over
// the target once it is complete on disk (ReplaceFile), so a crash or a full
// disk mid-save leaves the previous file in place. Save results report that.
class DataStore {
public:
  DataStore(PortduinoMeshFS& fs, mesh::RTCClock& clock);

  // Removes temporaries of interrupted saves, makes "/bl" and starts the
  // blob writer's thread. Called once the file system's root is set.
  void begin();

  bool loadMainIdentity(mesh::LocalIdentity& identity);
  bool saveMainIdentity(const mesh::LocalIdentity& identity);

  // True when the settings came from the older binary file, which this call
  // converted to the text file.
  bool loadPrefs(NodePrefs& prefs);
  bool savePrefs(NodePrefs& prefs);
  void loadPrefsInt(const char* filename, NodePrefs& prefs);

  void loadContacts(DataStoreHost* host);
  // Writes the host's contacts in order, skipping those `filter` refuses.
  // False when the file could not be replaced (the old one stays).
  bool saveContacts(DataStoreHost* host, bool (*filter)(const ContactInfo&));
  void loadChannels(DataStoreHost* host);
  bool saveChannels(DataStoreHost* host);

  // dest_buf holds MAX_BLOB_LEN bytes; 0 when absent (or empty). A blob
  // still queued for writing is read from the queue.
  uint8_t getBlobByKey(const uint8_t* key, int key_len, uint8_t* dest_buf);
  // Written before returning; the result tells whether it is on disk.
  bool putBlobByKey(const uint8_t* key, int key_len, const uint8_t* src_buf, uint8_t len);
  // Handed to the writer thread (written at once when there is none); false
  // only for an unusable key. For the adverts heard on the radio path.
  bool queueBlob(const uint8_t* key, int key_len, const uint8_t* src_buf, uint8_t len);
  // Removed before returning, after any queued write of the same blob.
  bool deleteBlobByKey(const uint8_t* key, int key_len);
  // Returns once every queued blob change is on disk (before a restart).
  void flushBlobs();

  fs::File openRead(const char* filename);
  fs::File openRead(PortduinoMeshFS* fs, const char* filename);
  bool removeFile(const char* filename);
  bool removeFile(PortduinoMeshFS* fs, const char* filename);
  bool formatFileSystem();
  uint32_t getStorageUsedKb() const { return 0; }
  uint32_t getStorageTotalKb() const { return 0; }
  PortduinoMeshFS* getSecondaryFS() const { return _fsExtra; }

  // The codec of one contact and one channel record (exposed for tests).
  static void encodeContact(const ContactInfo& c, uint8_t* rec);
  static void decodeContact(const uint8_t* rec, ContactInfo& c);
  static void encodeChannel(const ChannelDetails& ch, uint8_t* rec);
  static void decodeChannel(const uint8_t* rec, ChannelDetails& ch);
  // "/bl/" + upper-case hex of min(key_len, 8) key bytes; false for key_len <= 0.
  static bool blobPath(char* dest, size_t size, const uint8_t* key, int key_len);

private:
  PortduinoMeshFS* _getContactsChannelsFS() const { return _fsExtra ? _fsExtra : _fs; }

  PortduinoMeshFS* _fs;
  PortduinoMeshFS* _fsExtra;
  mesh::RTCClock* _clock;
  IdentityStore identity_store;
  BlobWriter _blobs;  // last member: its thread ends before the rest goes
};

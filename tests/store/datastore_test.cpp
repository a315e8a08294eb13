// Data store files byte for byte: identity, contacts, channels, blobs.
#include <gtest/gtest.h>

#include "store_fixture.h"

using namespace store_test;

namespace {

// Drives a data store on a temporary root directory and checks the exact bytes it leaves there.
// Tests work in both directions: they save through the store and read the raw file through root,
// or plant raw bytes with root and load them through the store. SetUp starts the file system
// before the store, whose begin() already works on files. The store is built from fs and clock, so
// it has to stay declared after them.
struct DataStoreTest : ::testing::Test {
  TempRoot root;
  PortduinoMeshFS fs;
  FakeClock clock;
  DataStore store{fs, clock};
  void SetUp() override {
    ASSERT_TRUE(fs.begin());
    store.begin();
  }
};

// Filter handed to saveContacts: a contact is written only when this returns true, so those of
// type 0 are left out.
bool keepTyped(const ContactInfo& c) { return c.type != 0; }

// Compares the full 32 name bytes and 64 path bytes, including whatever follows the terminator or
// the used part of the path, so a round trip has to keep those bytes too.
bool sameRecord(const ContactInfo& a, const ContactInfo& b) {
  return a.id.matches(b.id) && memcmp(a.name, b.name, 32) == 0 && a.type == b.type && a.flags == b.flags &&
         a.out_path_len == b.out_path_len && memcmp(a.out_path, b.out_path, 64) == 0 &&
         a.last_advert_timestamp == b.last_advert_timestamp && a.lastmod == b.lastmod && a.gps_lat == b.gps_lat &&
         a.gps_lon == b.gps_lon && a.sync_since == b.sync_since;
}

TEST_F(DataStoreTest, BeginMakesBlobDirectory) {
  struct stat st;
  ASSERT_EQ(0, stat(root.host("/bl").c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(DataStoreTest, IdentityFileIsPublicThenPrivateOwnerOnly) {
  // A fixed byte pattern instead of random data makes the generated key pair the same in every
  // run.
  struct R : mesh::RNG {
    void random(uint8_t* d, size_t n) override {
      for (size_t i = 0; i < n; i++) d[i] = (uint8_t)(i * 13 + 5);
    }
  } rng;
  mesh::LocalIdentity id(&rng);
  ASSERT_TRUE(store.saveMainIdentity(id));
  std::string file = root.read("/identity/_main.id");
  ASSERT_EQ(96u, file.size());
  EXPECT_EQ(0, memcmp(file.data(), id.pub_key, 32));
  EXPECT_EQ(0, memcmp(file.data() + 32, id.prv_key, 64));
  EXPECT_EQ(0600, root.mode("/identity/_main.id"));

  mesh::LocalIdentity back;
  ASSERT_TRUE(store.loadMainIdentity(back));
  EXPECT_EQ(0, memcmp(&back, &id, sizeof(id)));

  // Damaged files (short, or a pair that does not belong together) are
  // refused and moved aside, so the caller's new identity cannot overwrite them.
  std::string mismatched = file;
  // Flips one bit in the last byte of the public key, which fills bytes 0 to 31. The length stays
  // 96, so only a check of the pair itself can refuse this file.
  mismatched[31] ^= 1;
  for (const std::string& bad : {file.substr(0, 95), mismatched}) {
    root.write("/identity/_main.id", bad);
    mesh::LocalIdentity untouched;
    EXPECT_FALSE(store.loadMainIdentity(untouched));
    // The OR is zero only if both first bytes are zero: a refused load leaves the caller's
    // identity unfilled.
    EXPECT_EQ(0, untouched.pub_key[0] | untouched.prv_key[0]);
    EXPECT_FALSE(root.exists("/identity/_main.id"));
    EXPECT_EQ(bad, root.read("/identity/_main.id.bad"));
  }
  mesh::LocalIdentity absent;
  EXPECT_FALSE(store.loadMainIdentity(absent));
  // The second damaged file replaced the first under the .bad name, and a load that finds no file
  // leaves it there.
  EXPECT_EQ(mismatched, root.read("/identity/_main.id.bad"));
}

TEST_F(DataStoreTest, StartRemovesTemporariesOfInterruptedSaves) {
  root.write("/contacts3", "old");
  root.write("/contacts3.tmp", "half");
  ::mkdir(root.host("/identity").c_str(), 0700);
  root.write("/identity/_main.id.tmp", "half");
  ::mkdir(root.host("/bl").c_str(), 0700);
  root.write("/bl/00112233AABBCCDD.tmp", "half");
  root.write("/bl/00112233AABBCCDD", "kept");
  // The fixture's store ran begin() before these files were planted, so a second store is started
  // to meet them.
  DataStore starting{fs, clock};
  starting.begin();
  EXPECT_FALSE(root.exists("/contacts3.tmp"));
  EXPECT_FALSE(root.exists("/identity/_main.id.tmp"));
  EXPECT_FALSE(root.exists("/bl/00112233AABBCCDD.tmp"));
  EXPECT_EQ("old", root.read("/contacts3"));
  EXPECT_EQ("kept", root.read("/bl/00112233AABBCCDD"));
}

TEST_F(DataStoreTest, ContactRecordLayout) {
  ContactInfo c = makeContact(7);
  c.out_path_len = 0x42;
  c.gps_lat = -1;
  c.sync_since = 0x04030201;
  uint8_t rec[CONTACT_RECORD_SIZE];
  // The 0xEE fill shows which bytes the encoder sets: the reserved byte 66 must come out as 0, not
  // merely be skipped.
  memset(rec, 0xEE, sizeof(rec));
  DataStore::encodeContact(c, rec);
  EXPECT_EQ(0, memcmp(rec, c.id.pub_key, 32));
  EXPECT_EQ(0, memcmp(rec + 32, c.name, 32));
  EXPECT_EQ(c.type, rec[64]);
  EXPECT_EQ(c.flags, rec[65]);
  EXPECT_EQ(0, rec[66]);
  // Numbers are stored low byte first: 0x04030201 puts 0x01 at offset 67 and 0x04 at offset 70.
  EXPECT_EQ(0x01, rec[67]);
  EXPECT_EQ(0x04, rec[70]);
  EXPECT_EQ(0x42, rec[71]);
  EXPECT_EQ((uint8_t)c.last_advert_timestamp, rec[72]);
  EXPECT_EQ(0, memcmp(rec + 76, c.out_path, 64));
  EXPECT_EQ((uint8_t)c.lastmod, rec[140]);
  EXPECT_EQ(0xFF, rec[144]);
  EXPECT_EQ(0xFF, rec[147]);
  EXPECT_EQ((uint8_t)(c.gps_lon >> 24), rec[151]);

  rec[66] = 0x99;  // reserved byte ignored on reading
  ContactInfo back;
  DataStore::decodeContact(rec, back);
  EXPECT_TRUE(sameRecord(c, back));
  EXPECT_FALSE(back.shared_secret_valid);
}

TEST_F(DataStoreTest, ContactsRoundTripAndPartialRecordsIgnored) {
  TableHost host;
  for (int i = 0; i < 3; i++) host.contacts.push_back(makeContact(i));
  host.contacts[1].type = 0;  // placeholder: not written
  ASSERT_TRUE(store.saveContacts(&host, keepTyped));
  std::string file = root.read("/contacts3");
  ASSERT_EQ(2u * CONTACT_RECORD_SIZE, file.size());
  EXPECT_EQ(0600, root.mode("/contacts3"));

  TableHost loaded;
  store.loadContacts(&loaded);
  ASSERT_EQ(2u, loaded.contacts.size());
  EXPECT_TRUE(sameRecord(host.contacts[0], loaded.contacts[0]));
  // Contact 1 was filtered out, so contact 2 moves up to the second place; records carry no index.
  EXPECT_TRUE(sameRecord(host.contacts[2], loaded.contacts[1]));

  // 304 bytes: two; 400 bytes: still two.
  root.write("/contacts3", file + std::string(96, 'z'));
  TableHost partial;
  store.loadContacts(&partial);
  EXPECT_EQ(2u, partial.contacts.size());

  // A full table stops loading.
  TableHost small;
  small.contact_capacity = 1;
  store.loadContacts(&small);
  EXPECT_EQ(1u, small.contacts.size());

  // A stored name without a terminator is cut, not read past.
  std::string unterminated = file.substr(0, CONTACT_RECORD_SIZE);
  // The name field is bytes 32 to 63. With all 32 set to 'N', loading keeps 31 characters and
  // gives up the last for the terminator.
  for (int i = 32; i < 64; i++) unterminated[i] = 'N';
  root.write("/contacts3", unterminated);
  TableHost named;
  store.loadContacts(&named);
  ASSERT_EQ(1u, named.contacts.size());
  EXPECT_EQ(std::string(31, 'N'), named.contacts[0].name);

  ASSERT_EQ(0, unlink(root.host("/contacts3").c_str()));
  TableHost none;
  store.loadContacts(&none);
  EXPECT_TRUE(none.contacts.empty());
}

TEST_F(DataStoreTest, ChannelRecordsByIndex) {
  TableHost host;
  for (int i = 0; i < 40; i++) host.channels.push_back(ChannelDetails());
  host.channels[0] = makeChannel(0);
  host.channels[5] = makeChannel(5);
  ASSERT_TRUE(store.saveChannels(&host));
  std::string file = root.read("/channels2");
  // Unused channels are written too: 40 records of 68 bytes make 2720, and a channel's index is
  // its record's position.
  ASSERT_EQ(2720u, file.size());
  const char* r5 = file.data() + 5 * CHANNEL_RECORD_SIZE;
  EXPECT_EQ(std::string(4, '\0'), std::string(r5, 4));
  EXPECT_STREQ("chan-5", r5 + 4);
  // Within a record, 4 reserved bytes come first, then 32 of name, then the secret at offset 36.
  EXPECT_EQ(0, memcmp(r5 + 36, host.channels[5].channel.secret, 32));

  // Three records, the reserved bytes ignored.
  std::string three = file.substr(0, 3 * CHANNEL_RECORD_SIZE);
  // Sets the first reserved byte of record 1; the 5 bytes appended below are less than a record
  // and must not yield a fourth channel.
  three[1 * CHANNEL_RECORD_SIZE] = 'x';
  root.write("/channels2", three + "short");
  TableHost loaded;
  store.loadChannels(&loaded);
  ASSERT_EQ(3u, loaded.channels.size());
  EXPECT_EQ((std::vector<uint8_t>{0, 1, 2}), loaded.channel_idx);
  EXPECT_STREQ("chan-0", loaded.channels[0].name);
  EXPECT_EQ(0, memcmp(loaded.channels[0].channel.secret, host.channels[0].channel.secret, 32));
}

TEST_F(DataStoreTest, BlobNamesAndLimits) {
  uint8_t key[32];
  for (int i = 0; i < 32; i++) key[i] = (uint8_t)(i + 1);
  char path[24];
  // The name is the first 8 key bytes in hex, so keys that share them share a file. A shorter key
  // gives a shorter name, and an empty one is refused.
  ASSERT_TRUE(DataStore::blobPath(path, sizeof(path), key, 32));
  EXPECT_STREQ("/bl/0102030405060708", path);
  ASSERT_TRUE(DataStore::blobPath(path, sizeof(path), key, 4));
  EXPECT_STREQ("/bl/01020304", path);
  EXPECT_FALSE(DataStore::blobPath(path, sizeof(path), key, 0));

  const uint8_t data[] = {9, 8, 7};
  ASSERT_TRUE(store.putBlobByKey(key, 32, data, 3));
  EXPECT_EQ(std::string("\x09\x08\x07"), root.read("/bl/0102030405060708"));
  uint8_t buf[MAX_BLOB_LEN];
  EXPECT_EQ(3, store.getBlobByKey(key, 32, buf));
  EXPECT_EQ(0, memcmp(buf, data, 3));

  root.write("/bl/0102030405060708", std::string(300, 'b'));
  uint8_t big[MAX_BLOB_LEN + 1];
  big[MAX_BLOB_LEN] = 0x5A;
  // The 300-byte file is cut to 255 bytes, and the 0x5A marker just past MAX_BLOB_LEN proves that
  // nothing was written beyond the limit.
  EXPECT_EQ(255, store.getBlobByKey(key, 32, big));
  EXPECT_EQ(0x5A, big[MAX_BLOB_LEN]);

  ASSERT_TRUE(store.putBlobByKey(key, 4, data, 0));
  EXPECT_TRUE(root.exists("/bl/01020304"));
  // An empty blob and an absent one both read as length 0, so the file's existence is checked
  // separately above.
  EXPECT_EQ(0, store.getBlobByKey(key, 4, buf));

  EXPECT_TRUE(store.deleteBlobByKey(key, 32));
  EXPECT_FALSE(root.exists("/bl/0102030405060708"));
  EXPECT_TRUE(store.deleteBlobByKey(key, 32));  // absent: still true
  EXPECT_EQ(0, store.getBlobByKey(key, 32, buf));
}

TEST_F(DataStoreTest, FileHelpers) {
  root.write("/some", "abc");
  fs::File f = store.openRead("/some");
  ASSERT_TRUE((bool)f);
  f.close();
  EXPECT_TRUE(store.removeFile("/some"));
  // Unlike deleteBlobByKey, removing a file that is already gone reports false.
  EXPECT_FALSE(store.removeFile("/some"));
  EXPECT_EQ(nullptr, store.getSecondaryFS());
  EXPECT_EQ(0u, store.getStorageUsedKb());
  EXPECT_EQ(0u, store.getStorageTotalKb());
  // Puts a file in the blob directory so that the wipe has to remove a directory that is not
  // empty.
  root.write("/bl/01", "x");
  EXPECT_TRUE(store.formatFileSystem());
  EXPECT_FALSE(root.exists("/bl"));
}

}  // namespace

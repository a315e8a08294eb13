// Contacts table: slot policy, removal, lookups, peer search and the secret
// cache, clock bootstrap, and export/import/zero-hop sharing of stored adverts.
#include <gtest/gtest.h>

#include "chat_fixture.h"
#include "chat_helpers.h"

using namespace chat_test;

namespace {

class ContactsTableTest : public ::testing::Test {
protected:
  FakeMillis clock;
  ChatNode node{clock, 11};
  TestChat& mesh = node.mesh;

  void fillRegular(int n, uint32_t base_lastmod = 1000) {
    for (int i = 0; i < n; i++) {
      ASSERT_TRUE(mesh.addContact(syntheticContact(0x10, i, base_lastmod + i)));
    }
  }
  void TearDown() override { EXPECT_EQ(node.freePackets(), 16); }
};

TEST_F(ContactsTableTest, EmptyTable) {
  EXPECT_EQ(mesh.getTotalContactSlots(), 8);
  EXPECT_EQ(mesh.getNumContacts(), 0);
  ContactInfo c;
  auto it = mesh.startContactsIterator();
  EXPECT_FALSE(it.hasNext(&mesh, c));
  EXPECT_EQ(mesh.lookupContactByPubKey(syntheticContact(1, 1, 0).id.pub_key, 32), nullptr);
}

TEST_F(ContactsTableTest, RegularContactsKeepOrderAndFullTableRefuses) {
  fillRegular(MAX_CONTACTS);
  EXPECT_EQ(mesh.getNumContacts(), 350);
  EXPECT_EQ(mesh.getTotalContactSlots(), 358);

  ContactInfo extra = syntheticContact(0x20, 999, 1);
  EXPECT_EQ(mesh.allocateContactSlot(false), nullptr);
  EXPECT_FALSE(mesh.addContact(extra));
  EXPECT_EQ(mesh.getNumContacts(), 350);
  EXPECT_EQ(mesh.num_overwritten, 0);

  // The iterator visits the regular slots in order of addition.
  ContactInfo c;
  auto it = mesh.startContactsIterator();
  int n = 0;
  while (it.hasNext(&mesh, c)) {
    EXPECT_EQ(c.lastmod, 1000u + n);
    n++;
  }
  EXPECT_EQ(n, 350);
}

TEST_F(ContactsTableTest, FullTableOverwritesOldestUnprotected) {
  fillRegular(MAX_CONTACTS);
  mesh.overwrite_when_full = true;
  // Slot 8 is the oldest but protected; slots 20 and 30 tie for the next oldest.
  mesh.contacts[8].lastmod = 1;
  mesh.contacts[8].flags = ContactInfo::FLAG_PROTECTED;
  mesh.contacts[20].lastmod = 5;
  mesh.contacts[30].lastmod = 5;

  ContactInfo* slot = mesh.allocateContactSlot(false);
  ASSERT_EQ(slot, &mesh.contacts[20]);
  ASSERT_EQ(mesh.num_overwritten, 1);
  EXPECT_EQ(memcmp(mesh.overwritten[0], mesh.contacts[20].id.pub_key, 32), 0);  // told before reuse
  EXPECT_EQ(mesh.getTotalContactSlots(), 358);

  ContactInfo fresh = syntheticContact(0x30, 7, 9999);
  fresh.shared_secret_valid = true;
  ASSERT_TRUE(mesh.addContact(fresh));  // slot 20 was only handed out, so it is chosen again
  EXPECT_EQ(mesh.num_overwritten, 2);
  EXPECT_TRUE(mesh.contacts[20].id.matches(fresh.id));
  EXPECT_FALSE(mesh.contacts[20].shared_secret_valid);
  EXPECT_EQ(mesh.getNumContacts(), 350);
  // The next one takes the other slot of the tie.
  ASSERT_TRUE(mesh.addContact(syntheticContact(0x30, 8, 9999)));
  EXPECT_EQ(mesh.contacts[30].lastmod, 9999u);
}

TEST_F(ContactsTableTest, EveryContactProtectedRefusesOverwrite) {
  fillRegular(MAX_CONTACTS);
  mesh.overwrite_when_full = true;
  for (int i = 8; i < mesh.num_contacts; i++) mesh.contacts[i].flags |= ContactInfo::FLAG_PROTECTED;
  EXPECT_EQ(mesh.allocateContactSlot(false), nullptr);
  EXPECT_FALSE(mesh.addContact(syntheticContact(0x20, 1, 1)));
  EXPECT_EQ(mesh.num_overwritten, 0);
}

TEST_F(ContactsTableTest, TransientSlotPolicy) {
  // All eight empty: slot 0.
  EXPECT_EQ(mesh.allocateContactSlot(true), &mesh.contacts[0]);

  // All eight placeholders: the one changed longest ago, lowest slot on ties.
  for (int i = 0; i < 8; i++) {
    ASSERT_TRUE(mesh.addContact(syntheticContact(0x40, i, 500 - (i == 3 || i == 6 ? 400 : 0), ADV_TYPE_NONE)));
  }
  EXPECT_EQ(mesh.getTotalContactSlots(), 8);   // placeholders take no regular slot
  EXPECT_EQ(mesh.getNumContacts(), 0);
  EXPECT_EQ(mesh.allocateContactSlot(true), &mesh.contacts[3]);

  // Placeholders are found by key and by the peer search, but not iterated.
  EXPECT_EQ(mesh.lookupContactByPubKey(mesh.contacts[5].id.pub_key, 32), &mesh.contacts[5]);
  uint8_t hash = 0x40;
  EXPECT_EQ(mesh.searchPeersByHash(&hash), 8);
  ContactInfo c;
  auto it = mesh.startContactsIterator();
  EXPECT_FALSE(it.hasNext(&mesh, c));
  // getContactByIdx takes raw slot numbers, transient slots included.
  ASSERT_TRUE(mesh.getContactByIdx(5, c));
  EXPECT_TRUE(c.id.matches(mesh.contacts[5].id));
  EXPECT_FALSE(mesh.getContactByIdx(8, c));

  // With every transient slot holding a non-zero type, no placeholder fits.
  for (int i = 0; i < 8; i++) mesh.contacts[i].type = ADV_TYPE_CHAT;
  EXPECT_EQ(mesh.allocateContactSlot(true), nullptr);
  EXPECT_FALSE(mesh.addContact(syntheticContact(0x41, 1, 1, ADV_TYPE_NONE)));
}

TEST_F(ContactsTableTest, DuplicateKeysStoreTwoRecordsAndLookupFindsTheLower) {
  ContactInfo a = syntheticContact(0x10, 1, 100);
  ContactInfo b = a;
  b.lastmod = 200;
  b.shared_secret_valid = true;
  ASSERT_TRUE(mesh.addContact(a));
  ASSERT_TRUE(mesh.addContact(b));
  EXPECT_EQ(mesh.getNumContacts(), 2);
  EXPECT_EQ(mesh.lookupContactByPubKey(a.id.pub_key, 32), &mesh.contacts[8]);
  EXPECT_FALSE(mesh.contacts[9].shared_secret_valid);  // every copy into a slot clears the cache flag
}

TEST_F(ContactsTableTest, LookupByPrefixMatchesOnlyThatManyBytes) {
  ContactInfo a = syntheticContact(0x10, 1, 100);
  ContactInfo b = a;
  b.id.pub_key[6] ^= 0xFF;   // same first six bytes
  b.id.pub_key[31] = 0x77;
  ASSERT_TRUE(mesh.addContact(a));
  ASSERT_TRUE(mesh.addContact(b));
  EXPECT_EQ(mesh.lookupContactByPubKey(b.id.pub_key, 6), &mesh.contacts[8]);
  EXPECT_EQ(mesh.lookupContactByPubKey(b.id.pub_key, 32), &mesh.contacts[9]);
  uint8_t other[32] = {0x11};
  EXPECT_EQ(mesh.lookupContactByPubKey(other, 6), nullptr);
}

TEST_F(ContactsTableTest, RemovingARegularContactMovesLaterSlotsDown) {
  fillRegular(3);
  ContactInfo first = mesh.contacts[8];
  ContactInfo third = mesh.contacts[10];
  ASSERT_TRUE(mesh.removeContact(first));
  EXPECT_EQ(mesh.getNumContacts(), 2);
  EXPECT_EQ(mesh.contacts[8].lastmod, 1001u);
  EXPECT_TRUE(mesh.contacts[9].id.matches(third.id));
  EXPECT_EQ(mesh.lookupContactByPubKey(first.id.pub_key, 32), nullptr);
  EXPECT_FALSE(mesh.removeContact(first));
}

TEST_F(ContactsTableTest, RemovingAPlaceholderWipesItsTransientSlotInPlace) {
  for (int i = 0; i < 8; i++) ASSERT_TRUE(mesh.addContact(syntheticContact(0x40, i, 100 + i, ADV_TYPE_NONE)));
  fillRegular(2);
  ContactInfo victim = mesh.contacts[5];
  ASSERT_TRUE(mesh.removeContact(victim));

  // Nothing moved: regular contacts stay above slot 7 and the count holds.
  EXPECT_EQ(mesh.getTotalContactSlots(), 10);
  EXPECT_EQ(mesh.getNumContacts(), 2);
  EXPECT_EQ(mesh.contacts[8].lastmod, 1000u);
  EXPECT_EQ(mesh.contacts[6].lastmod, 106u);
  EXPECT_EQ(mesh.lookupContactByPubKey(victim.id.pub_key, 32), nullptr);
  // The wiped slot is the next transient choice.
  EXPECT_EQ(mesh.allocateContactSlot(true), &mesh.contacts[5]);

  // Removing every placeholder never drops the table below its 8 fixed slots.
  for (int i = 0; i < 8; i++) {
    ContactInfo c = syntheticContact(0x40, i, 0, ADV_TYPE_NONE);
    mesh.removeContact(c);
  }
  EXPECT_EQ(mesh.getTotalContactSlots(), 10);
  EXPECT_EQ(mesh.getNumContacts(), 2);
}

TEST_F(ContactsTableTest, PeerSearchStopsAtEightCandidates) {
  for (int i = 0; i < 10; i++) ASSERT_TRUE(mesh.addContact(syntheticContact(0x33, i, 1)));
  ASSERT_TRUE(mesh.addContact(syntheticContact(0x34, 99, 1)));
  uint8_t hash = 0x33;
  ASSERT_EQ(mesh.searchPeersByHash(&hash), 8);
  for (int i = 0; i < 8; i++) EXPECT_EQ(mesh.matching_peer_indexes[i], 8 + i);
  hash = 0x34;
  ASSERT_EQ(mesh.searchPeersByHash(&hash), 1);
  EXPECT_EQ(mesh.matching_peer_indexes[0], 18);
  hash = 0x35;
  EXPECT_EQ(mesh.searchPeersByHash(&hash), 0);
}

// Empty slots (all-zero key: never-used or wiped transient and regular slots)
// are no peers. Their "shared secret" is the all-zero value X25519 gives for
// that key, so a stranger could seal datagrams with it under source hash 0x00
// and have them taken as coming from a contact.
TEST_F(ContactsTableTest, EmptySlotsAreNeverSenderCandidates) {
  uint8_t hash = 0x00;
  EXPECT_EQ(mesh.searchPeersByHash(&hash), 0);  // the eight empty transient slots

  // A real contact whose key happens to start with 0x00 is still found.
  SeqRNG key_rng(77);
  ContactInfo zero_hash;
  do {
    zero_hash.id = mesh::LocalIdentity(&key_rng);
  } while (zero_hash.id.pub_key[0] != 0x00);
  zero_hash.type = ADV_TYPE_CHAT;
  zero_hash.out_path_len = ContactInfo::OUT_PATH_UNKNOWN;
  ASSERT_TRUE(mesh.addContact(zero_hash));
  ASSERT_EQ(mesh.searchPeersByHash(&hash), 1);
  EXPECT_EQ(mesh.matching_peer_indexes[0], 8);

  // A text sealed with the all-zero secret and source hash 0x00 is dropped.
  ChatNode stranger(clock, 13);
  uint8_t zero_secret[32] = {};
  uint8_t plain[16] = {1, 0, 0, 0, 0, 'h', 'i'};
  mesh::Packet* p = stranger.mesh.createDatagram(PKT_TEXT, mesh.self_id, zero_secret, plain, 7);
  ASSERT_NE(p, nullptr);
  p->payload[1] = 0x00;  // the source hash of an empty slot
  stranger.mesh.sendFlood(p);
  runNode(stranger, 5);
  ASSERT_EQ(stranger.radio.tx_count, 1);
  node.radio.tx_count = 0;
  deliver(node, std::vector<uint8_t>(stranger.radio.tx[0].bytes,
                                     stranger.radio.tx[0].bytes + stranger.radio.tx[0].len), 400);
  EXPECT_EQ(mesh.num_messages, 0);
  EXPECT_EQ(node.radio.tx_count, 0);  // no acknowledgement either
  EXPECT_EQ(stranger.freePackets(), 16);
}

TEST_F(ContactsTableTest, SharedSecretIsComputedOnceAndOutOfRangeCandidatesAreIgnored) {
  ChatNode peer(clock, 12);
  ASSERT_TRUE(mesh.addContact(node.contactFor(peer, "peer")));
  uint8_t expected[32];
  mesh.self_id.calcSharedSecret(expected, peer.mesh.self_id);

  uint8_t hash = peer.mesh.self_id.pub_key[0];
  ASSERT_EQ(mesh.searchPeersByHash(&hash), 1);
  uint8_t secret[32] = {};
  mesh.getPeerSharedSecret(secret, 0);
  EXPECT_EQ(memcmp(secret, expected, 32), 0);
  EXPECT_TRUE(mesh.contacts[8].shared_secret_valid);

  // The cache is used from now on: a planted value comes back unchanged.
  mesh.contacts[8].shared_secret[0] ^= 0xFF;
  mesh.getPeerSharedSecret(secret, 0);
  EXPECT_EQ(secret[0], static_cast<uint8_t>(expected[0] ^ 0xFF));

  uint8_t untouched[32];
  memset(untouched, 0xCC, sizeof(untouched));
  mesh.getPeerSharedSecret(untouched, 8);        // beyond the candidate list
  mesh.getPeerSharedSecret(untouched, -1);
  mesh.matching_peer_indexes[1] = 9;             // a slot that is not in use
  mesh.getPeerSharedSecret(untouched, 1);
  for (uint8_t b : untouched) EXPECT_EQ(b, 0xCC);
}

TEST_F(ContactsTableTest, BootstrapClockFromNewestContact) {
  fillRegular(3, 0);
  for (int i = 8; i < 11; i++) mesh.contacts[i].lastmod = 0;
  node.rtc.t = 42;
  mesh.bootstrapRTCfromContacts();
  EXPECT_EQ(node.rtc.t, 42u);
  mesh.contacts[9].lastmod = 1000;
  mesh.contacts[2].lastmod = 900;  // transient slots count too (slot 2 is in use)
  mesh.bootstrapRTCfromContacts();
  EXPECT_EQ(node.rtc.t, 1001u);
}

// ---- stored adverts

class StoredAdvertTest : public ContactsTableTest {
protected:
  ChatNode peer{clock, 21};

  ContactInfo* learnPeer(const char* name = "Peer") {
    deliver(node, advertFrame(peer, name, 2));
    return mesh.lookupContactByPubKey(peer.mesh.self_id.pub_key, 32);
  }
  void TearDown() override {
    ContactsTableTest::TearDown();
    EXPECT_EQ(peer.freePackets(), 16);
  }
};

TEST_F(StoredAdvertTest, ExportReturnsTheStoredAdvertAsAPlainFlood) {
  ContactInfo* c = learnPeer();
  ASSERT_NE(c, nullptr);
  uint8_t buf[MAX_TRANS_UNIT];
  uint8_t len = mesh.exportContact(*c, buf);
  ASSERT_GT(len, 100);
  mesh::Packet p;
  ASSERT_TRUE(p.readFrom(buf, len));
  EXPECT_EQ(p.getRouteType(), ROUTE_FLOOD);
  EXPECT_EQ(p.getPayloadType(), PKT_ADVERT);
  EXPECT_EQ(p.getPathHashCount(), 2);  // the path it was received with
  EXPECT_EQ(memcmp(p.payload, peer.mesh.self_id.pub_key, 32), 0);

  ContactInfo stranger = syntheticContact(0x10, 5, 1);
  EXPECT_EQ(mesh.exportContact(stranger, buf), 0);
}

TEST_F(StoredAdvertTest, ImportRefusesNonAdvertsAndQueuesAdverts) {
  // A text datagram is refused and nothing is left pending.
  const uint8_t not_advert[] = {(PKT_TEXT << 2) | ROUTE_FLOOD, 0x00, 1, 2, 3, 4, 5};
  EXPECT_FALSE(mesh.importContact(not_advert, sizeof(not_advert)));
  const uint8_t garbage[] = {(PKT_ADVERT << 2) | ROUTE_FLOOD, 0xC0, 1};
  EXPECT_FALSE(mesh.importContact(garbage, sizeof(garbage)));
  EXPECT_EQ(mesh._pendingLoopback, nullptr);
  EXPECT_EQ(node.freePackets(), 16);

  // A valid advert of a known node with a newer timestamp updates it on the next pass.
  ContactInfo* c = learnPeer("Old");
  ASSERT_NE(c, nullptr);
  peer.rtc.t += 10;
  std::vector<uint8_t> newer = advertFrame(peer, "New");
  ASSERT_TRUE(mesh.importContact(newer.data(), static_cast<uint8_t>(newer.size())));
  EXPECT_FALSE(mesh.importContact(newer.data(), static_cast<uint8_t>(newer.size())));  // one at a time
  EXPECT_STREQ(c->name, "Old");
  runNode(node, 1);
  EXPECT_EQ(mesh._pendingLoopback, nullptr);
  EXPECT_STREQ(c->name, "New");
  EXPECT_EQ(c->last_advert_timestamp, peer.rtc.t);
}

TEST_F(StoredAdvertTest, ImportOfAnAlreadySeenAdvertIsProcessedAgain) {
  // The advert was heard (and so recorded as seen); the import clears that record.
  std::vector<uint8_t> frame = advertFrame(peer, "Peer");
  deliver(node, frame);
  ContactInfo* c = mesh.lookupContactByPubKey(peer.mesh.self_id.pub_key, 32);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(mesh.removeContact(*c));
  ASSERT_TRUE(mesh.importContact(frame.data(), static_cast<uint8_t>(frame.size())));
  runNode(node, 1);
  EXPECT_NE(mesh.lookupContactByPubKey(peer.mesh.self_id.pub_key, 32), nullptr);
}

TEST_F(StoredAdvertTest, ShareZeroHopSendsTheStoredAdvertToNeighbours) {
  ContactInfo* c = learnPeer();
  ASSERT_NE(c, nullptr);
  node.radio.tx_count = 0;
  ASSERT_TRUE(mesh.shareContactZeroHop(*c));
  runNode(node, 5);
  ASSERT_EQ(node.radio.tx_count, 1);
  mesh::Packet p;
  ASSERT_TRUE(parseFrame(node.radio.tx[0], p));
  EXPECT_EQ(p.getRouteType(), ROUTE_DIRECT_SCOPED);
  EXPECT_EQ(p.transport_codes[0], 0);
  EXPECT_EQ(p.transport_codes[1], 0);
  EXPECT_EQ(p.getPathHashCount(), 0);
  EXPECT_EQ(p.getPayloadType(), PKT_ADVERT);
}

TEST_F(StoredAdvertTest, ShareZeroHopRefusesMissingOrUnparseableAdverts) {
  ContactInfo stranger = syntheticContact(0x10, 5, 1);
  EXPECT_FALSE(mesh.shareContactZeroHop(stranger));

  ContactInfo* c = learnPeer();
  ASSERT_NE(c, nullptr);
  Blob* b = mesh.findBlob(c->id.pub_key);
  ASSERT_NE(b, nullptr);
  b->data[1] = 0xC5;  // path-length byte with the reserved size code
  node.radio.tx_count = 0;
  EXPECT_FALSE(mesh.shareContactZeroHop(*c));
  runNode(node, 5);
  EXPECT_EQ(node.radio.tx_count, 0);
}

}  // namespace

// Contact discovery from received adverts: add, update, replay, auto-add
// hooks, hop limit, full table, placeholders and the stored advert blob.
#include <gtest/gtest.h>

#include "chat_fixture.h"
#include "chat_helpers.h"

using namespace chat_test;

namespace {

// Feeds signed adverts from one node, peer, into another and checks the contact table, discovery
// records and blob store that result. Frames are built with peer's identity and clock, handed to
// node, and judged through mesh, which is node's TestChat. Both nodes share one millisecond clock
// but keep separate RTCs, so a test makes an advert older or newer by moving peer.rtc.t. After
// every test TearDown wants both packet pools back at 16 free packets, so a packet kept on a
// rejected path fails the test too.
class AdvertRecvTest : public ::testing::Test {
protected:
  // Declared before the nodes because each ChatNode keeps a pointer to it; it must be built first
  // and destroyed last.
  FakeMillis clock;
  ChatNode node{clock, 31};
  ChatNode peer{clock, 32};
  TestChat& mesh = node.mesh;

  ContactInfo* peerContact() { return mesh.lookupContactByPubKey(peer.mesh.self_id.pub_key, 32); }

  // A signed advert of `peer` with an arbitrary app-data block, as a flood.
  std::vector<uint8_t> rawAdvert(const std::vector<uint8_t>& app_data) {
    mesh::Packet* p = peer.mesh.createAdvert(peer.mesh.self_id, app_data.data(), app_data.size());
    EXPECT_NE(p, nullptr);
    // The packet never goes through a send call, so the route bits are set by hand; the mask
    // leaves the other header bits as createAdvert made them.
    p->header = (p->header & ~PH_ROUTE_MASK) | ROUTE_FLOOD;
    uint8_t buf[MAX_TRANS_UNIT];
    uint8_t len = p->writeTo(buf);
    // The packet was taken from peer's pool and never queued, so nothing else would return it, and
    // TearDown would count 15 instead of 16.
    peer.mesh.releasePacket(p);
    return std::vector<uint8_t>(buf, buf + len);
  }

  void TearDown() override {
    EXPECT_EQ(node.freePackets(), 16);
    EXPECT_EQ(peer.freePackets(), 16);
  }
};

TEST_F(AdvertRecvTest, NewNodeIsStoredWithItsAdvertAndReported) {
  // Set far from the sender's 1700000000, so that lastmod (receiver time) and
  // last_advert_timestamp (sender time) cannot be mistaken for each other.
  node.rtc.t = 5000;
  deliver(node, advertFrame(peer, "Alice", 3, false, true, 51.5, -0.125));
  ContactInfo* c = peerContact();
  ASSERT_NE(c, nullptr);
  // The pointer difference is the slot index. The first contact learned from an advert goes to
  // slot 8; a placeholder added by hand lands in slot 0, as a later test shows.
  EXPECT_EQ(c - mesh.contacts, 8);
  EXPECT_STREQ(c->name, "Alice");
  EXPECT_EQ(c->type, ADV_TYPE_CHAT);
  // Positions are kept as integers in millionths of a degree: 51.5 becomes 51500000 and -0.125
  // becomes -125000.
  EXPECT_EQ(c->gps_lat, 51500000);
  EXPECT_EQ(c->gps_lon, -125000);
  // The advert travelled 3 hops, yet that path is not adopted as the way back; the outgoing path
  // stays unset.
  EXPECT_EQ(c->out_path_len, 0xFF);
  EXPECT_EQ(c->last_advert_timestamp, peer.rtc.t);
  EXPECT_EQ(c->lastmod, 5000u);
  EXPECT_EQ(c->sync_since, 0u);
  EXPECT_FALSE(c->shared_secret_valid);

  ASSERT_EQ(mesh.num_discoveries, 1);
  // False here means the contact was stored. The flag is true when an advert is reported without
  // being added, as the refused type, hop limit and full table tests show.
  EXPECT_FALSE(mesh.discoveries[0].is_new);
  EXPECT_EQ(mesh.discoveries[0].path_len, 3);
  EXPECT_TRUE(mesh.discoveries[0].contact.id.matches(peer.mesh.self_id));

  Blob* b = mesh.findBlob(peer.mesh.self_id.pub_key);
  ASSERT_NE(b, nullptr);
  // The blob is the frame itself: byte 0 is the header and byte 1 the path length, here 3.
  EXPECT_EQ(b->data[0] & PH_ROUTE_MASK, ROUTE_FLOOD);
  EXPECT_EQ(b->data[1], 3);
}

TEST_F(AdvertRecvTest, ReplaysAndOlderAdvertsAreIgnoredNewerOnesUpdate) {
  deliver(node, advertFrame(peer, "First", 0, false, true, 1.0, 2.0));
  ContactInfo* c = peerContact();
  ASSERT_NE(c, nullptr);
  // State an advert never touches.
  c->out_path_len = 1;
  c->out_path[0] = 0x42;
  c->flags = 1;
  c->sync_since = 77;

  // Same timestamp, different content: ignored without a callback.
  deliver(node, advertFrame(peer, "Same"));
  // Goes 5 seconds behind the stored timestamp, so this advert is older rather than equal.
  peer.rtc.t -= 5;
  deliver(node, advertFrame(peer, "Older"));
  EXPECT_STREQ(c->name, "First");
  EXPECT_EQ(mesh.num_discoveries, 1);

  // After -5 and +100 the sender is 95 seconds past the stored timestamp, which makes the next
  // advert newer. The receiver's clock moves as well, so a refreshed lastmod can be told from the
  // old one.
  peer.rtc.t += 100;
  node.rtc.t += 50;
  deliver(node, advertFrame(peer, "Second"));  // no position this time
  EXPECT_STREQ(c->name, "Second");
  EXPECT_EQ(c->gps_lat, 1000000);             // kept
  EXPECT_EQ(c->last_advert_timestamp, peer.rtc.t);
  EXPECT_EQ(c->lastmod, node.rtc.t);
  EXPECT_EQ(c->out_path_len, 1);
  EXPECT_EQ(c->out_path[0], 0x42);
  EXPECT_EQ(c->flags, 1);
  EXPECT_EQ(c->sync_since, 77u);
  ASSERT_EQ(mesh.num_discoveries, 2);
  EXPECT_FALSE(mesh.discoveries[1].is_new);
  EXPECT_EQ(mesh.getNumContacts(), 1);

  // The blob now holds the newer advert.
  uint8_t buf[MAX_TRANS_UNIT];
  uint8_t len = mesh.exportContact(*c, buf);
  // With no path bytes the payload starts at offset 2, after header and path length, and the app
  // data follows the first 100 payload bytes. That leaves len - 102 bytes to parse; an advert with
  // hops would need a larger offset.
  AdvertDataParser parser(&buf[2 + 100], static_cast<uint8_t>(len - 102));
  EXPECT_STREQ(parser.getName(), "Second");
}

TEST_F(AdvertRecvTest, MalformedOrNamelessAppDataIsIgnored) {
  // 0x91 includes 0x10 for a position and 0x80 for a name. A position takes 8 bytes, but only 4
  // follow the flags.
  deliver(node, rawAdvert({0x91, 1, 2, 3, 4}));       // position announced, 5 bytes
  // Each advert gets a fresh timestamp, so it is turned down for its content and not for its age.
  peer.rtc.t++;
  deliver(node, rawAdvert({0x01, 'n', 'o'}));          // name bit clear
  peer.rtc.t++;
  deliver(node, rawAdvert({0x91, 1, 2, 3, 4, 5, 6, 7, 8}));  // name bit set, no name bytes
  EXPECT_EQ(mesh.num_discoveries, 0);
  EXPECT_EQ(mesh.getNumContacts(), 0);
  EXPECT_EQ(mesh.num_blobs, 0);
}

TEST_F(AdvertRecvTest, RefusedTypeIsOnlyReported) {
  mesh.refused_type = ADV_TYPE_CHAT;
  deliver(node, advertFrame(peer, "Nope", 1));
  EXPECT_EQ(mesh.getNumContacts(), 0);
  EXPECT_EQ(mesh.num_blobs, 0);
  // Refusing a type is not the same as running out of room, so onContactsFull must stay silent.
  EXPECT_EQ(mesh.contacts_full, 0);
  ASSERT_EQ(mesh.num_discoveries, 1);
  EXPECT_TRUE(mesh.discoveries[0].is_new);
  EXPECT_STREQ(mesh.discoveries[0].contact.name, "Nope");
  EXPECT_EQ(mesh.discoveries[0].contact.out_path_len, 0xFF);
  EXPECT_EQ(mesh.discoveries[0].path_len, 1);
}

TEST_F(AdvertRecvTest, HopLimitAdmitsOnlyShorterRoutes) {
  // The limit is exclusive: with 2, a one-hop advert is stored and a two-hop advert is only
  // reported. The default 0 sets no limit, since the first test stores an advert with 3 hops.
  mesh.max_hops = 2;
  ChatNode far(clock, 33);
  deliver(node, advertFrame(peer, "Near", 1));
  deliver(node, advertFrame(far, "Far", 2));
  EXPECT_NE(peerContact(), nullptr);
  EXPECT_EQ(mesh.lookupContactByPubKey(far.mesh.self_id.pub_key, 32), nullptr);
  ASSERT_EQ(mesh.num_discoveries, 2);
  EXPECT_FALSE(mesh.discoveries[0].is_new);
  EXPECT_TRUE(mesh.discoveries[1].is_new);
  // This node is local to the test, so TearDown does not check its pool.
  EXPECT_EQ(far.freePackets(), 16);
}

TEST_F(AdvertRecvTest, FullTableReportsAndOptionallyOverwrites) {
  // The last argument grows with i, so the contact in slot 8 is the oldest and the one the
  // overwrite below has to choose.
  for (int i = 0; i < MAX_CONTACTS; i++) ASSERT_TRUE(mesh.addContact(syntheticContact(0x10, i, 100 + i)));
  deliver(node, advertFrame(peer, "Late"));
  EXPECT_EQ(peerContact(), nullptr);
  EXPECT_EQ(mesh.contacts_full, 1);
  ASSERT_EQ(mesh.num_discoveries, 1);
  EXPECT_TRUE(mesh.discoveries[0].is_new);
  EXPECT_EQ(mesh.num_blobs, 0);

  mesh.overwrite_when_full = true;
  peer.rtc.t++;
  // Must be a copy: the next advert reuses this slot, and the old key is still needed for the
  // comparison.
  ContactInfo oldest = mesh.contacts[8];
  deliver(node, advertFrame(peer, "Later"));
  ContactInfo* c = peerContact();
  ASSERT_EQ(c, &mesh.contacts[8]);
  ASSERT_EQ(mesh.num_overwritten, 1);
  EXPECT_EQ(memcmp(mesh.overwritten[0], oldest.id.pub_key, 32), 0);
  // Still 1 from the first advert: a successful overwrite does not report a full table.
  EXPECT_EQ(mesh.contacts_full, 1);
  EXPECT_STREQ(c->name, "Later");
}

TEST_F(AdvertRecvTest, PlaceholderIsReplacedByARealAdvert) {
  ContactInfo ph;
  ph.id = peer.mesh.self_id;
  ph.type = ADV_TYPE_NONE;
  // A set path of zero hops, so the 0xFF expected later proves that the real contact does not
  // inherit it.
  ph.out_path_len = 0;
  ph.lastmod = 10;
  ASSERT_TRUE(mesh.addContact(ph));
  ASSERT_EQ(peerContact(), &mesh.contacts[0]);

  deliver(node, advertFrame(peer, "Real"));
  ContactInfo* c = peerContact();
  ASSERT_EQ(c, &mesh.contacts[8]);
  EXPECT_EQ(c->out_path_len, 0xFF);
  EXPECT_EQ(mesh.contacts[0].type, 0);
  EXPECT_TRUE(mesh.contacts[0].id.matches(mesh::Identity()));  // wiped to zeros
  // Only the real contact counts. The placeholder's slot 0 lies outside the count, unlike the
  // cleared slot 8 in the next test.
  EXPECT_EQ(mesh.getNumContacts(), 1);
  ASSERT_EQ(mesh.num_discoveries, 1);
  EXPECT_FALSE(mesh.discoveries[0].is_new);
}

TEST_F(AdvertRecvTest, TypeZeroNodeIsStoredAgainInAFurtherSlot) {
  AdvertDataBuilder b(ADV_TYPE_NONE, "Zero");
  uint8_t app[MAX_ADVERT_DATA_SIZE];
  uint8_t n = b.encodeTo(app);
  deliver(node, rawAdvert(std::vector<uint8_t>(app, app + n)));
  ASSERT_EQ(peerContact(), &mesh.contacts[8]);
  EXPECT_EQ(mesh.contacts[8].type, 0);

  peer.rtc.t++;
  deliver(node, rawAdvert(std::vector<uint8_t>(app, app + n)));
  // The second advert does not update slot 8 in place; it clears that slot and stores the node in
  // slot 9. The cleared slot still counts, hence 2.
  EXPECT_EQ(mesh.getNumContacts(), 2);
  EXPECT_TRUE(mesh.contacts[8].id.matches(mesh::Identity()));  // cleared, still in use
  EXPECT_EQ(peerContact(), &mesh.contacts[9]);
}

TEST_F(AdvertRecvTest, ScopedFloodAdvertIsStoredInParseableForm) {
  std::vector<uint8_t> frame = advertFrame(peer, "Scoped", 1);
  // Re-frame as a scoped flood: header route 0 and two transport codes.
  std::vector<uint8_t> scoped;
  scoped.push_back(frame[0] & ~PH_ROUTE_MASK);
  scoped.insert(scoped.end(), {0x34, 0x12, 0x00, 0x00});
  // The result is the header, 4 bytes of transport codes, then the path length, path and payload
  // of the original frame.
  scoped.insert(scoped.end(), frame.begin() + 1, frame.end());
  deliver(node, scoped);
  ContactInfo* c = peerContact();
  ASSERT_NE(c, nullptr);
  uint8_t buf[MAX_TRANS_UNIT];
  uint8_t len = mesh.exportContact(*c, buf);
  mesh::Packet p;
  ASSERT_TRUE(p.readFrom(buf, len));
  // The stored copy has become a plain flood: its route bits are rewritten and the codes dropped,
  // while the one-hop path and the payload survive.
  EXPECT_EQ(p.getRouteType(), ROUTE_FLOOD);
  EXPECT_EQ(p.getPathHashCount(), 1);
  EXPECT_EQ(memcmp(p.payload, peer.mesh.self_id.pub_key, 32), 0);
}

TEST_F(AdvertRecvTest, FailedBlobWriteLeavesContactWithoutStoredAdvert) {
  // Makes putBlobByKey return false. The contact is still added, but export and zero-hop sharing
  // both need the stored advert and so report failure.
  mesh.blobs_enabled = false;
  deliver(node, advertFrame(peer, "NoBlob"));
  ContactInfo* c = peerContact();
  ASSERT_NE(c, nullptr);
  uint8_t buf[MAX_TRANS_UNIT];
  EXPECT_EQ(mesh.exportContact(*c, buf), 0);
  EXPECT_FALSE(mesh.shareContactZeroHop(*c));
}

TEST_F(AdvertRecvTest, SelfAdvertAppData) {
  mesh::Packet* p = mesh.createSelfAdvert("Me", 37.5, -122.25);
  ASSERT_NE(p, nullptr);
  // 11 is 1 flag byte, 8 position bytes and 2 letters; the name has no terminator. Without a
  // position, below, it is 1 + 2 = 3.
  ASSERT_EQ(p->payload_len, 100 + 11);  // flags, position, "Me"
  EXPECT_EQ(p->payload[100], 0x91);
  mesh.releasePacket(p);
  p = mesh.createSelfAdvert("Me");
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->payload_len, 100 + 3);   // flags, "Me"
  EXPECT_EQ(p->payload[100], 0x81);
  mesh.releasePacket(p);
}

}  // namespace

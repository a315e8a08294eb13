// Contact commands, the contact listing one step per pass, and the pushes and
// recently-heard entries that adverts produce.
#include <string.h>

#include <gtest/gtest.h>

#include "companion_fixture.h"

namespace companion_test {
namespace {

// Drives one in-memory node through command frames and checks the answers, listing frames and
// pushes it writes to its serial link. Each test gets a fresh net, node and seeded random source;
// record() builds contact frames and reply() sends a frame and returns its answer. A listing moves
// on only as the net is stepped, so tests alternate step() with take(), which empties the output
// for the next check. Advert tests call onDiscoveredContact directly, so no second node or radio
// traffic is needed.
class ContactsTest : public ::testing::Test {
protected:
  CompanionNet net;
  // Initialised from net, so it must stay declared after it.
  Node& node = net.add(4);
  tarnwick_test::SeededRNG rng{91};

  Bytes reply(const Bytes& cmd) {
    return net.reply(node, cmd);
  }
  // Builds a write command with the position at byte 136 and lastmod at 144. A len of 136
  // therefore cuts off both, while the default 148 keeps them.
  static Bytes record(const mesh::LocalIdentity& id, const char* name, uint32_t lastmod, size_t len = 148,
                      int32_t lat = 0) {
    Bytes rec(CONTACT_FRAME_SIZE, 0);
    rec[0] = CMD_WRITE_CONTACT;
    memcpy(&rec[1], id.pub_key, 32);
    rec[33] = ADV_TYPE_CHAT;
    // The value this byte also reads back as after CMD_FORGET_PATH, so the contact starts with no
    // path.
    rec[35] = 0xFF;
    memcpy(&rec[100], name, strlen(name));
    Bytes l = u32le(uint32_t(lat));
    memcpy(&rec[136], l.data(), 4);
    Bytes m = u32le(lastmod);
    memcpy(&rec[144], m.data(), 4);
    // Cutting comes last, so the fixed offsets above stay inside the full-size buffer whatever len
    // is.
    rec.resize(len);
    return rec;
  }
  // Passes without commands until the listing ends; the frames it wrote.
  std::vector<Bytes> runListing(int max_passes = 20) {
    std::vector<Bytes> frames;
    // The pass limit makes a listing that never ends show up as wrong frames instead of hanging
    // the test.
    for (int i = 0; i < max_passes && node.mesh.isContactListing(); i++) {
      net.step();
      for (Bytes& f : node.serial.take()) frames.push_back(f);
    }
    return frames;
  }
};

TEST_F(ContactsTest, EmptyTableListsBeginThenEndInTheNextPass) {
  EXPECT_EQ(reply({CMD_LIST_CONTACTS}), (Bytes{RSP_CONTACTS_BEGIN, 0, 0, 0, 0}));
  net.step();
  EXPECT_EQ(node.serial.take(), std::vector<Bytes>{(Bytes{RSP_CONTACTS_END, 0, 0, 0, 0})});
  EXPECT_FALSE(node.mesh.isContactListing());
}

TEST_F(ContactsTest, ListingFiltersBySinceTimeOneContactPerPass) {
  mesh::LocalIdentity a(&rng), b(&rng), c(&rng);
  ASSERT_EQ(reply(record(a, "a", 999)), Bytes{RSP_OK});
  ASSERT_EQ(reply(record(b, "b", 1000)), Bytes{RSP_OK});
  ASSERT_EQ(reply(record(c, "c", 1001)), Bytes{RSP_OK});

  // The begin frame counts the whole table, 3, not the one contact that passes the filter.
  EXPECT_EQ(reply(cat({{CMD_LIST_CONTACTS}, u32le(1000)})), (Bytes{RSP_CONTACTS_BEGIN, 3, 0, 0, 0}));
  // Passes: a skipped, b skipped, c listed, end.
  std::vector<Bytes> frames;
  for (int pass = 0; pass < 4; pass++) {
    net.step();
    std::vector<Bytes> got = node.serial.take();
    // Skipped contacts use up a pass without writing. Since 1000 is not listed for a since time of
    // 1000, the comparison is strictly newer.
    EXPECT_EQ(got.size(), pass < 2 ? 0u : 1u) << pass;
    for (Bytes& f : got) frames.push_back(f);
  }
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].size(), 148u);
  EXPECT_EQ(frames[0][0], RSP_CONTACT_RECORD);
  EXPECT_EQ(0, memcmp(&frames[0][1], c.pub_key, 32));
  // The end frame carries the lastmod of the contact listed, 1001; the listing below, which sends
  // no record, ends with 0.
  EXPECT_EQ(frames[1], cat({{RSP_CONTACTS_END}, u32le(1001)}));

  EXPECT_EQ(reply(cat({{CMD_LIST_CONTACTS}, u32le(5000)})), (Bytes{RSP_CONTACTS_BEGIN, 3, 0, 0, 0}));
  std::vector<Bytes> none = runListing();
  EXPECT_EQ(none, std::vector<Bytes>{(Bytes{RSP_CONTACTS_END, 0, 0, 0, 0})});
}

TEST_F(ContactsTest, CommandsDuringAListingComeFirstAndHelloAbandonsIt) {
  mesh::LocalIdentity a(&rng);
  ASSERT_EQ(reply(record(a, "a", 10)), Bytes{RSP_OK});
  EXPECT_EQ(reply({CMD_LIST_CONTACTS})[0], RSP_CONTACTS_BEGIN);
  EXPECT_EQ(reply({CMD_LIST_CONTACTS}), (Bytes{RSP_ERROR, ERR_WRONG_STATE}));  // served instead of a step
  EXPECT_EQ(reply({CMD_READ_CLOCK})[0], RSP_CLOCK);
  // All eight bytes hold the command code; the first selects the command and the other seven only
  // fill the frame.
  EXPECT_EQ(reply(Bytes(8, CMD_HELLO))[0], RSP_NODE_INFO);
  EXPECT_FALSE(node.mesh.isContactListing());
  // One contact and the end frame would need two passes, so five would show a listing that was
  // still alive.
  net.run(5);
  EXPECT_TRUE(node.serial.take().empty());  // no record, no end frame
}

TEST_F(ContactsTest, ListingWaitsWhileTheLinkIsBusy) {
  mesh::LocalIdentity a(&rng);
  ASSERT_EQ(reply(record(a, "a", 10)), Bytes{RSP_OK});
  reply({CMD_LIST_CONTACTS});
  node.serial.write_busy = true;
  net.run(5);
  EXPECT_TRUE(node.serial.take().empty());
  node.serial.write_busy = false;
  // The record and the end frame both still arrive, so the busy passes did not use up a listing
  // step.
  EXPECT_EQ(runListing().size(), 2u);
}

TEST_F(ContactsTest, WriteContactKeepsPositionOfShortRecordsAndTakesLastmodOfFullOnes) {
  mesh::LocalIdentity a(&rng);
  ASSERT_EQ(reply(record(a, "a", 500, 148, 1234567)), Bytes{RSP_OK});
  // Taken before the short write, whose stored lastmod must equal this clock value.
  uint32_t now = node.root.rtc.getCurrentTime();
  // At 136 bytes the frame stops just before the position, so neither 42 nor 777 is sent. The name
  // changes, the position stays 1234567 and lastmod comes from the node's clock.
  ASSERT_EQ(reply(record(a, "a2", 777, 136, 42)), Bytes{RSP_OK});
  Bytes rec = reply(cat({{CMD_READ_CONTACT}, key(a.pub_key)}));
  ASSERT_EQ(rec.size(), 148u);
  EXPECT_EQ(getU32(rec, 136), 1234567u);
  EXPECT_EQ(getU32(rec, 144), now);
  EXPECT_STREQ(reinterpret_cast<const char*>(&rec[100]), "a2");

  ASSERT_EQ(reply(record(a, "a3", 777, 148, 42)), Bytes{RSP_OK});
  rec = reply(cat({{CMD_READ_CONTACT}, key(a.pub_key)}));
  EXPECT_EQ(getU32(rec, 136), 42u);
  EXPECT_EQ(getU32(rec, 144), 777u);
}

TEST_F(ContactsTest, UnterminatedNameIsCutTo31Bytes) {
  mesh::LocalIdentity a(&rng);
  Bytes rec = record(a, "", 1);
  // Fills the whole 32-byte name field, leaving no terminator inside it.
  memset(&rec[100], 'n', 32);
  ASSERT_EQ(reply(rec), Bytes{RSP_OK});
  Bytes got = reply(cat({{CMD_READ_CONTACT}, key(a.pub_key)}));
  // Comparing with an explicit length of 32 includes the terminator, which must take the place of
  // the last 'n'.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&got[100]), 32), std::string(31, 'n') + '\0');
}

TEST_F(ContactsTest, ForgetPathDropAndExport) {
  mesh::LocalIdentity a(&rng);
  Bytes rec = record(a, "a", 1);
  // Gives the contact a one-byte path, so that forgetting it has something to change.
  rec[35] = 1;
  rec[36] = 0x5A;
  ASSERT_EQ(reply(rec), Bytes{RSP_OK});
  EXPECT_EQ(reply(cat({{CMD_FORGET_PATH}, key(a.pub_key)})), Bytes{RSP_OK});
  EXPECT_EQ(reply(cat({{CMD_READ_CONTACT}, key(a.pub_key)}))[35], 0xFF);
  EXPECT_TRUE(node.mesh.isContactsSavePending());

  // Own card: an advert with route type flood.
  Bytes card = reply({CMD_EXPORT_CARD});
  ASSERT_GT(card.size(), 2u);
  EXPECT_EQ(card[0], RSP_CARD);
  // After the answer code comes the packet header: the route type is in the low two bits and the
  // payload type in the next four.
  EXPECT_EQ(card[1] & 0x03, ROUTE_FLOOD);
  EXPECT_EQ((card[1] >> 2) & 0x0F, PKT_ADVERT);
  EXPECT_EQ(net.allPoolsWhole(), true);

  // No stored advert for a contact written by the app.
  EXPECT_EQ(reply(cat({{CMD_EXPORT_CARD}, key(a.pub_key)})), (Bytes{RSP_ERROR, ERR_NO_ENTRY}));
  EXPECT_EQ(reply(cat({{CMD_DROP_CONTACT}, key(a.pub_key)})), Bytes{RSP_OK});
  // The second drop fails because the first one really removed the contact.
  EXPECT_EQ(reply(cat({{CMD_DROP_CONTACT}, key(a.pub_key)})), (Bytes{RSP_ERROR, ERR_NO_ENTRY}));
}

TEST_F(ContactsTest, AdvertOfKnownContactPushesItsKeyAndSchedulesTheSave) {
  mesh::LocalIdentity a(&rng);
  ASSERT_EQ(reply(record(a, "a", 1)), Bytes{RSP_OK});
  net.run(6000);  // the write's own lazy save
  // Without a settled state here, the pending save checked below could come from the write instead
  // of the advert.
  ASSERT_FALSE(node.mesh.isContactsSavePending());
  node.serial.take();

  ContactInfo* c = node.mesh.lookupContactByPubKey(a.pub_key, 32);
  uint8_t path[2] = {0x11, 0x22};
  // The false flag selects the known-contact case; with true the same hook pushes a candidate
  // record.
  node.mesh.onDiscoveredContact(*c, false, 2, path);
  EXPECT_EQ(node.serial.take(), std::vector<Bytes>{cat({{PUSH_ADVERT_HEARD}, key(a.pub_key)})});
  EXPECT_TRUE(node.mesh.isContactsSavePending());

  const AdvertPath* heard = nullptr;
  for (int i = 0; i < MyMesh::ADVERT_PATH_TABLE_SIZE; i++) {
    // Heard entries hold just the first 7 key bytes, so the search compares no more than that.
    if (memcmp(node.mesh.getAdvertPath(i).pubkey_prefix, a.pub_key, 7) == 0) heard = &node.mesh.getAdvertPath(i);
  }
  ASSERT_NE(heard, nullptr);
  EXPECT_EQ(heard->path_len, 2);
  Bytes q = cat({{CMD_READ_HEARD_PATH, 0}, key(a.pub_key, 7), Bytes(25, 0xEE)});  // only 7 bytes compared
  EXPECT_EQ(reply(q), cat({{RSP_HEARD_PATH}, u32le(node.root.rtc.getCurrentTime()), {2, 0x11, 0x22}}));
}

// A change every 2 s keeps moving the 5 s deadline; the save still happens
// within 30 s of the first unsaved change, then the cap starts afresh.
TEST_F(ContactsTest, SteadyChangesCannotDeferTheSaveBeyondItsCap) {
  mesh::LocalIdentity a(&rng);
  ASSERT_EQ(reply(record(a, "a", 1)), Bytes{RSP_OK});
  // Starts at 0 because the write above is already unsaved when the loop begins.
  uint64_t first_change = 0;
  std::vector<uint64_t> saved_after;  // ms since the first unsaved change
  // 70 s leaves room for two saves of at most 30 s each and the gap of up to 2 s before the next
  // change.
  for (uint64_t t = 0; t < 70000; t++) {
    if (t % 2000 == 0) {
      // Read before sending, so a new period is timed only from a change that finds nothing
      // unsaved.
      bool was_pending = node.mesh.isContactsSavePending();
      node.send(cat({{CMD_FORGET_PATH}, key(a.pub_key)}));
      if (!was_pending) first_change = t;
    }
    bool pending = node.mesh.isContactsSavePending();
    net.step();
    node.serial.take();
    // A flag that was set before the step and is clear after it marks a save made in that step.
    if (pending && !node.mesh.isContactsSavePending()) saved_after.push_back(t - first_change);
  }
  ASSERT_GE(saved_after.size(), 2u);
  // The 2 ms of slack allow for time being counted in whole passes.
  for (uint64_t ms : saved_after) EXPECT_LE(ms, MyMesh::LAZY_CONTACTS_MAX_DEFER + 2);
}

TEST_F(ContactsTest, CandidatePushCarriesTheRecordAndSchedulesNothing) {
  mesh::LocalIdentity a(&rng);
  ContactInfo temp;
  temp.id = a;
  StrHelper::strncpy(temp.name, "cand", sizeof(temp.name));
  temp.type = ADV_TYPE_REPEATER;
  temp.out_path_len = 0xFF;
  temp.lastmod = 55;
  // A path length of 0 goes with the null path, so there are no path bytes to read.
  node.mesh.onDiscoveredContact(temp, true, 0, nullptr);
  std::vector<Bytes> got = node.serial.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), 148u);
  EXPECT_EQ(got[0][0], PUSH_CONTACT_CANDIDATE);
  EXPECT_EQ(got[0][33], ADV_TYPE_REPEATER);
  EXPECT_EQ(getU32(got[0], 144), 55u);
  EXPECT_FALSE(node.mesh.isContactsSavePending());

  node.serial.connected = false;  // both pushes need a connected app
  node.mesh.onDiscoveredContact(temp, true, 0, nullptr);
  EXPECT_TRUE(node.serial.take().empty());
}

TEST_F(ContactsTest, SeventeenthAdvertiserReplacesTheOldestHeardEntry) {
  std::vector<mesh::LocalIdentity> ids;
  uint8_t path[1] = {0x01};
  for (int i = 0; i < 17; i++) {
    ids.emplace_back(&rng);
    ContactInfo c;
    c.id = ids.back();
    c.type = ADV_TYPE_CHAT;
    // Distinct times 2000 to 2016 make the first advertiser the oldest when the seventeenth
    // arrives.
    node.root.rtc.setCurrentTime(2000 + i);
    node.mesh.onDiscoveredContact(c, true, 1, path);
    if (i == 3) {  // a repeated advertiser keeps its own entry
      // Later than any other time used here, so entry 3 cannot be the one replaced.
      node.root.rtc.setCurrentTime(3000);
      node.mesh.onDiscoveredContact(c, true, 1, path);
    }
  }
  int found_first = 0, found_last = 0;
  // Stays 0 if the entry is missing, so the check for 3000 also proves that it is still in the
  // table.
  uint32_t entry3 = 0;
  for (int i = 0; i < MyMesh::ADVERT_PATH_TABLE_SIZE; i++) {
    const AdvertPath& p = node.mesh.getAdvertPath(i);
    if (memcmp(p.pubkey_prefix, ids[0].pub_key, 7) == 0) found_first++;
    if (memcmp(p.pubkey_prefix, ids[16].pub_key, 7) == 0) found_last++;
    if (memcmp(p.pubkey_prefix, ids[3].pub_key, 7) == 0) entry3 = p.recv_timestamp;
  }
  EXPECT_EQ(found_first, 0);
  EXPECT_EQ(found_last, 1);
  EXPECT_EQ(entry3, 3000u);
}

}  // namespace
}  // namespace companion_test

// Seen-packet table: ring of 160 packet hashes, duplicate counters, clear.

#include <gtest/gtest.h>
#include <string.h>

#include "helpers/SimpleMeshTables.h"

using mesh::Packet;

namespace {

// The number is spread over two payload bytes because the tests count past 255; with a single
// byte, 0 and 256 would hash alike and pass for the same packet.
Packet numbered(int n, uint8_t route = ROUTE_FLOOD, uint8_t type = PKT_GROUP_TEXT) {
  Packet p;
  p.header = (uint8_t)(route | (type << 2));
  p.path_len = 0;
  p.payload[0] = (uint8_t)n;
  p.payload[1] = (uint8_t)(n >> 8);
  p.payload_len = 2;
  return p;
}

}  // namespace

TEST(SimpleMeshTablesTest, RememberedForExactly159FurtherRecords) {
  SimpleMeshTables t;
  Packet first = numbered(0);
  EXPECT_FALSE(t.wasSeen(&first));
  t.markSeen(&first);
  // The first record and these 159 fill all 160 slots. The next mark wraps round and overwrites
  // the oldest, which is the first.
  for (int i = 1; i <= 159; i++) {
    Packet p = numbered(i);
    t.markSeen(&p);
  }
  EXPECT_TRUE(t.wasSeen(&first));
  Packet p160 = numbered(160);
  t.markSeen(&p160);
  EXPECT_FALSE(t.wasSeen(&first));
  Packet p1 = numbered(1);
  EXPECT_TRUE(t.wasSeen(&p1));   // the next oldest is still there
}

TEST(SimpleMeshTablesTest, ClearForgetsFirstRecordOnly) {
  SimpleMeshTables t;
  Packet a = numbered(1), b = numbered(2);
  t.markSeen(&a);
  t.clear(&b);   // never recorded: nothing changes
  EXPECT_TRUE(t.wasSeen(&a));
  t.clear(&a);
  EXPECT_FALSE(t.wasSeen(&a));

  // markSeen() does not look for an existing entry, so marking twice takes two slots. clear()
  // removes one match per call, and the packet stays known until the second call.
  t.markSeen(&b);
  t.markSeen(&b);   // two slots
  t.clear(&b);
  EXPECT_TRUE(t.wasSeen(&b));
  t.clear(&b);
  EXPECT_FALSE(t.wasSeen(&b));
}

TEST(SimpleMeshTablesTest, FloodOverAnotherRouteIsADuplicate) {
  SimpleMeshTables t;
  Packet via_a = numbered(7, ROUTE_FLOOD);
  via_a.path_len = 1;
  via_a.path[0] = 0xA1;
  Packet via_b = numbered(7, ROUTE_FLOOD_SCOPED);
  via_b.path_len = 2;
  via_b.path[0] = 0xB1;
  via_b.path[1] = 0xB2;
  via_b.transport_codes[0] = 1;
  via_b.transport_codes[1] = 2;

  t.markSeen(&via_a);
  // wasSeen() is more than a query: a hit also raises a duplicate counter, chosen by the route of
  // the packet asked about and not by that of the recorded one. A miss, as with the unseen packet
  // below, leaves the counters alone.
  EXPECT_TRUE(t.wasSeen(&via_b));
  EXPECT_EQ(t.getNumFloodDups(), 1u);
  EXPECT_EQ(t.getNumDirectDups(), 0u);

  Packet direct = numbered(7, ROUTE_DIRECT);
  EXPECT_TRUE(t.wasSeen(&direct));   // same payload type and payload: same packet
  EXPECT_EQ(t.getNumDirectDups(), 1u);

  Packet unseen = numbered(8, ROUTE_DIRECT);
  EXPECT_FALSE(t.wasSeen(&unseen));
  EXPECT_EQ(t.getNumDirectDups(), 1u);
}

TEST(SimpleMeshTablesTest, TracesWithDifferentHopCountsAreDistinct) {
  SimpleMeshTables t;
  Packet t1 = numbered(3, ROUTE_DIRECT, PKT_TRACE);
  t1.path_len = 1;
  // The copy differs in path_len alone, which is part of the hash for traces; for other types the
  // two would match.
  Packet t2 = t1;
  t2.path_len = 2;
  t.markSeen(&t1);
  EXPECT_TRUE(t.wasSeen(&t1));
  EXPECT_FALSE(t.wasSeen(&t2));
}

TEST(SimpleMeshTablesTest, WrapsRingMoreThanOnce) {
  SimpleMeshTables t;
  // Marks 487 packets numbered 0 to 486, three full turns of the ring plus 7.
  for (int i = 0; i < 3 * MAX_PACKET_HASHES + 7; i++) {
    Packet p = numbered(i);
    t.markSeen(&p);
  }
  int last = 3 * MAX_PACKET_HASHES + 6;
  // The newest 160 records, 327 to 486, must all be present, and 326 is the first one lost.
  // Walking down from the newest covers both sides of the point where the ring wraps.
  for (int i = last; i > last - MAX_PACKET_HASHES; i--) {
    Packet p = numbered(i);
    ASSERT_TRUE(t.wasSeen(&p)) << i;
  }
  Packet gone = numbered(last - MAX_PACKET_HASHES);
  EXPECT_FALSE(t.wasSeen(&gone));
}

// Packet queue ordering and timing, and the static pool's free list. Every
// test that takes packets from a pool ends with the pool whole again.

#include <gtest/gtest.h>

#include "helpers/StaticPoolPacketManager.h"

using mesh::Packet;

namespace {

const uint32_t WRAP_16 = 0xFFFFFFF0u;   // 2^32 - 16

class PacketQueueTest : public ::testing::Test {
protected:
  // The queue stores pointers to these packets, so they have to outlive their entries. There are
  // as many packets as queue places, which lets a test fill the queue exactly.
  Packet pk[8];
  PacketQueue q{8};
};

}  // namespace

TEST_F(PacketQueueTest, GetPicksSmallestPriorityFirstAddedAmongEquals) {
  // Priorities 3, 1, 1 with equal times: the lower number wins, and between the two equal ones the
  // order of adding decides.
  ASSERT_TRUE(q.add(&pk[0], 3, 100));
  ASSERT_TRUE(q.add(&pk[1], 1, 100));
  ASSERT_TRUE(q.add(&pk[2], 1, 100));
  EXPECT_EQ(q.get(100), &pk[1]);
  EXPECT_EQ(q.get(100), &pk[2]);
  EXPECT_EQ(q.get(100), &pk[0]);
  EXPECT_EQ(q.get(100), nullptr);
  EXPECT_EQ(q.count(), 0);
}

TEST_F(PacketQueueTest, FutureEntryWaitsForItsTime) {
  ASSERT_TRUE(q.add(&pk[0], 0, 1010));
  uint32_t at = 0;
  EXPECT_EQ(q.get(1000), nullptr);
  EXPECT_EQ(q.countBefore(1000), 0);
  EXPECT_TRUE(q.earliestAfter(1000, false, at));
  EXPECT_EQ(at, 1010u);

  at = 77;
  EXPECT_EQ(q.countBefore(1010), 1);   // due exactly at its time
  EXPECT_FALSE(q.earliestAfter(1010, false, at));
  EXPECT_EQ(at, 77u);                  // untouched when nothing qualifies
  // The flag decides whether an entry due exactly now counts: with false, 1010 is not after 1010;
  // with true it is.
  EXPECT_TRUE(q.earliestAfter(1010, true, at));
  EXPECT_EQ(at, 1010u);
  EXPECT_EQ(q.get(1010), &pk[0]);
}

TEST_F(PacketQueueTest, DueEntryIsChosenOverBetterPriorityNotYetDue) {
  // Time decides first which entries may be taken, and priority ranks just those. At 1500 the
  // entry with priority 0 is not yet due, so priority 9 goes out.
  ASSERT_TRUE(q.add(&pk[0], 0, 2000));
  ASSERT_TRUE(q.add(&pk[1], 9, 1000));
  EXPECT_EQ(q.get(1500), &pk[1]);
  EXPECT_EQ(q.get(1500), nullptr);
  EXPECT_EQ(q.get(2000), &pk[0]);
}

TEST_F(PacketQueueTest, TimesCompareAcrossTheWrap) {
  // In 32-bit arithmetic 5 - (2^32 - 16) is 21, so the numerically smaller time lies ahead. A
  // plain less-than comparison would release this entry at once.
  ASSERT_TRUE(q.add(&pk[0], 0, 5));
  EXPECT_EQ(q.countBefore(WRAP_16), 0);       // 5 is 21 ms in the future
  EXPECT_EQ(q.get(WRAP_16), nullptr);
  uint32_t at = 0;
  EXPECT_TRUE(q.earliestAfter(WRAP_16, false, at));
  EXPECT_EQ(at, 5u);

  ASSERT_TRUE(q.add(&pk[1], 0, WRAP_16));
  EXPECT_EQ(q.countBefore(5), 2);             // 2^32 - 16 is past at 5
  // Both entries are due with equal priority, so the first added comes out first although its time
  // is the later one. How long an entry has been due plays no part.
  EXPECT_EQ(q.get(5), &pk[0]);
  EXPECT_EQ(q.get(5), &pk[1]);
}

TEST_F(PacketQueueTest, EarliestAfterTakesEarliestAcrossWrapFirstAmongEquals) {
  // Seen from WRAP_16, time 30 is 46 ms ahead and WRAP_16 + 8 only 8 ms, so the numerically larger
  // value has to be returned.
  ASSERT_TRUE(q.add(&pk[0], 0, 30));
  ASSERT_TRUE(q.add(&pk[1], 0, WRAP_16 + 8));  // earlier than 30, before the wrap
  ASSERT_TRUE(q.add(&pk[2], 0, WRAP_16 + 8));
  uint32_t at = 0;
  ASSERT_TRUE(q.earliestAfter(WRAP_16, false, at));
  EXPECT_EQ(at, WRAP_16 + 8);
}

TEST_F(PacketQueueTest, CountBeforeAllOnes) {
  // All ones means "count everything" and is not taken as a time. Compared as a time, 10 would be
  // 11 ms in the future and left out.
  ASSERT_TRUE(q.add(&pk[0], 0, 10));
  ASSERT_TRUE(q.add(&pk[1], 0, 0x7FFFFFFF));
  ASSERT_TRUE(q.add(&pk[2], 0, 0xFFFFFFFE));
  EXPECT_EQ(q.countBefore(0xFFFFFFFF), 3);
}

TEST_F(PacketQueueTest, Priority255IsNeverSelected) {
  // The entry is due and is counted, yet get() passes over it, so it keeps its place until it is
  // removed by index.
  ASSERT_TRUE(q.add(&pk[0], 255, 0));
  EXPECT_EQ(q.get(100), nullptr);
  EXPECT_EQ(q.count(), 1);
  EXPECT_EQ(q.countBefore(100), 1);
}

TEST_F(PacketQueueTest, FullQueueRefusesAndRemoveKeepsOrder) {
  for (int i = 0; i < 8; i++) ASSERT_TRUE(q.add(&pk[i], 0, 0));
  Packet extra;
  EXPECT_FALSE(q.add(&extra, 0, 0));
  EXPECT_EQ(q.count(), 8);

  EXPECT_EQ(q.removeByIdx(8), nullptr);
  EXPECT_EQ(q.removeByIdx(-1), nullptr);
  EXPECT_EQ(q.count(), 8);
  // Removal closes the gap: later entries move down one place and keep their order, so the packet
  // from index 3 is now at index 2. Indexes held from before a removal are therefore stale.
  EXPECT_EQ(q.removeByIdx(2), &pk[2]);
  EXPECT_EQ(q.itemAt(2), &pk[3]);
  EXPECT_EQ(q.itemAt(6), &pk[7]);
  EXPECT_EQ(q.count(), 7);
}

TEST(PacketQueue, NegativeCapacityRefusesEverything) {
  // A negative capacity behaves like an empty queue of size 0, and get() on it returns null.
  PacketQueue q(-3);
  Packet p;
  EXPECT_FALSE(q.add(&p, 0, 0));
  EXPECT_EQ(q.get(0), nullptr);
}

TEST(StaticPoolTest, ExhaustionAndFifoFreeList) {
  StaticPoolPacketManager mgr(16);
  EXPECT_EQ(mgr.getFreeCount(), 16);
  Packet* got[16];
  for (int i = 0; i < 16; i++) {
    got[i] = mgr.allocNew();
    ASSERT_NE(got[i], nullptr);
    // Compares each packet with those handed out before, so no packet can be given to two holders.
    for (int j = 0; j < i; j++) ASSERT_NE(got[i], got[j]);
  }
  EXPECT_EQ(mgr.allocNew(), nullptr);
  // With the free list empty, the packet just returned is the only one available, so allocNew()
  // must hand back the same pointer.
  mgr.free(got[5]);
  EXPECT_EQ(mgr.allocNew(), got[5]);
  for (int i = 0; i < 16; i++) mgr.free(got[i]);
  EXPECT_EQ(mgr.getFreeCount(), 16);
}

TEST(StaticPoolTest, PacketsComeOutInitialised) {
  StaticPoolPacketManager mgr(4);
  Packet* p = mgr.allocNew();
  EXPECT_EQ(p->header, 0);
  EXPECT_EQ(p->path_len, 0);
  EXPECT_EQ(p->payload_len, 0);
  mgr.free(p);
  EXPECT_EQ(mgr.getFreeCount(), 4);
}

TEST(StaticPoolTest, OutboundAndInboundQueues) {
  StaticPoolPacketManager mgr(16);
  Packet* a = mgr.allocNew();
  Packet* b = mgr.allocNew();
  Packet* c = mgr.allocNew();
  mgr.queueOutbound(a, 2, 100);
  mgr.queueOutbound(b, 1, 500);
  EXPECT_EQ(mgr.getOutboundTotal(), 2);
  EXPECT_EQ(mgr.getOutboundCount(100), 1);
  EXPECT_EQ(mgr.getOutboundCount(0xFFFFFFFF), 2);
  EXPECT_EQ(mgr.getOutboundByIdx(1), b);
  EXPECT_EQ(mgr.getOutboundByIdx(2), nullptr);   // out of range: null, no read past the queue

  uint32_t at = 0;
  // The packet due at 100 is not after 100, so the answer is the other one's time, 500.
  EXPECT_TRUE(mgr.getNextOutboundAfter(100, at));
  EXPECT_EQ(at, 500u);
  EXPECT_EQ(mgr.getNextOutbound(100), a);
  // Taking the first packet moved the second to index 0. Removal by index ignores the due time, so
  // it comes out although 500 was not reached.
  EXPECT_EQ(mgr.removeOutboundByIdx(0), b);
  EXPECT_EQ(mgr.removeOutboundByIdx(0), nullptr);

  at = 0;
  EXPECT_FALSE(mgr.getNextInboundAt(at));
  mgr.queueInbound(c, 900);
  EXPECT_TRUE(mgr.getNextInboundAt(at));
  EXPECT_EQ(at, 900u);
  EXPECT_EQ(mgr.getNextInbound(899), nullptr);
  EXPECT_EQ(mgr.getNextInbound(900), c);

  // A packet taken from a queue does not return to the pool by itself; whoever took it has to free
  // it.
  mgr.free(a);
  mgr.free(b);
  mgr.free(c);
  EXPECT_EQ(mgr.getFreeCount(), 16);
}

TEST(StaticPoolTest, Priority255IsQueuedAs254SoItIsSent) {
  StaticPoolPacketManager mgr(4);
  Packet* a = mgr.allocNew();
  Packet* b = mgr.allocNew();
  // The plain queue never selects priority 255, so a packet queued with it would hold its pool
  // slot for good. The manager lowers it to 254, the last priority that is still served.
  mgr.queueOutbound(a, 255, 0);
  mgr.queueOutbound(b, 254, 0);
  EXPECT_EQ(mgr.getNextOutbound(0), a);   // same priority now: first queued first
  EXPECT_EQ(mgr.getNextOutbound(0), b);
  mgr.free(a);
  mgr.free(b);
  EXPECT_EQ(mgr.getFreeCount(), 4);
}

TEST(StaticPoolTest, FreeOnFullFreeListIsIgnored) {
  StaticPoolPacketManager mgr(2);
  Packet stray;
  // The free list already holds both pool packets, so the stray one finds no room. The two
  // allocations below confirm that it did not replace a pool packet either.
  mgr.free(&stray);
  mgr.free(nullptr);
  EXPECT_EQ(mgr.getFreeCount(), 2);
  Packet* a = mgr.allocNew();
  Packet* b = mgr.allocNew();
  EXPECT_NE(a, &stray);
  EXPECT_NE(b, &stray);
  mgr.free(a);
  mgr.free(b);
  EXPECT_EQ(mgr.getFreeCount(), 2);
}

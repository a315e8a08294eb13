// Shows that packet parsing, serialising and hashing, the seen table and whole
// dispatcher passes (receive, delay, verdict, transmit, idle computation) never
// touch the heap. This binary replaces the global operator new family and, via
// the linker's --wrap, malloc/calloc/realloc of every statically linked object
// (the core library included); allocations are counted while a scope is armed.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

#include "core_fakes.h"
#include "helpers/SimpleMeshTables.h"

namespace {
// Counting is gated by this flag so that what gtest allocates between tests stays out of the
// figures.
std::atomic<bool> g_armed{false};
std::atomic<long> g_allocs{0};
// Relaxed ordering is enough here: the counter is a plain tally and no other data is published
// through it.
inline void noteAlloc() {
  if (g_armed.load(std::memory_order_relaxed)) g_allocs.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" {
// With --wrap, the linker sends references to malloc to __wrap_malloc and resolves __real_malloc
// to the allocator's own function. The wrappers must call the __real_ names, since a plain malloc
// here would lead back into the wrapper.
void* __real_malloc(size_t);
void* __real_calloc(size_t, size_t);
void* __real_realloc(void*, size_t);
void* __wrap_malloc(size_t n) {
  noteAlloc();
  return __real_malloc(n);
}
void* __wrap_calloc(size_t n, size_t m) {
  noteAlloc();
  return __real_calloc(n, m);
}
void* __wrap_realloc(void* p, size_t n) {
  noteAlloc();
  return __real_realloc(p, n);
}
}

// Takes its block from __real_malloc rather than malloc, so one new counts as one allocation
// instead of two. A size of 0 is raised to 1 because operator new has to return a non-null
// pointer, while malloc(0) may return null.
static void* countedNew(size_t n) {
  noteAlloc();
  void* p = __real_malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new(size_t n) { return countedNew(n); }
void* operator new[](size_t n) { return countedNew(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  noteAlloc();
  return __real_malloc(n ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  noteAlloc();
  return __real_malloc(n ? n : 1);
}
// Blocks from the replaced operators come straight from the C allocator, so free() is the matching
// release for them. Frees are not counted.
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }

namespace {

// Counts allocations between construction and stop().
struct AllocScope {
  long start;
  // The running total is sampled instead of reset, so stop() reports a difference: a total of 7 at
  // the start and 9 at the end gives 2.
  AllocScope() : start(g_allocs.load()) { g_armed = true; }
  long stop() {
    g_armed = false;
    return g_allocs.load() - start;
  }
  // Disarms even when stop() was not reached, for instance after an early return from the test
  // body.
  ~AllocScope() { g_armed = false; }
};

}  // namespace

TEST(NoAllocTest, CounterSeesAllocations) {
  AllocScope s;
  // The volatile pointers keep the compiler from removing the unused malloc and new. Without this
  // check, a zero in the other tests could simply mean that the hooks were not linked in.
  void* volatile p = malloc(16);
  int* volatile q = new int(3);
  long n = s.stop();
  free(p);
  delete q;
  EXPECT_GE(n, 2);
}

TEST(NoAllocTest, PacketParseSerialiseHash) {
  // Scoped flood advert: header 0x10, codes 0x1234 and 0xABCD, then path byte 0x42 for two hashes
  // of 2 bytes, and 5 payload bytes. That is 1 + 4 + 1 + 4 + 5 = 15 bytes.
  const uint8_t f[] = {0x10, 0x34, 0x12, 0xCD, 0xAB, 0x42, 0xC3, 0xD4, 0xE5, 0xF6, 1, 2, 3, 4, 5};
  mesh::Packet p;
  uint8_t out[256], hash[MAX_HASH_SIZE];
  // Results are kept in locals and checked once the scope is stopped, because a failing assertion
  // builds its message on the heap.
  bool ok;
  int len;
  {
    AllocScope s;
    ok = p.readFrom(f, sizeof(f));
    len = p.writeTo(out);
    p.calculatePacketHash(hash);
    // The second hash runs as a trace, which takes the path length into the digest as well and so
    // covers the other branch.
    p.header = ROUTE_DIRECT | (PKT_TRACE << 2);
    p.calculatePacketHash(hash);
    EXPECT_EQ(s.stop(), 0);
  }
  EXPECT_TRUE(ok);
  EXPECT_EQ(len, (int)sizeof(f));
}

TEST(NoAllocTest, SeenTable) {
  SimpleMeshTables t;
  mesh::Packet p;
  p.header = ROUTE_FLOOD | (PKT_ADVERT << 2);
  p.payload_len = MAX_PACKET_PAYLOAD;
  memset(p.payload, 0x5A, sizeof(p.payload));
  bool seen_before, seen_after;
  {
    AllocScope s;
    seen_before = t.wasSeen(&p);
    // 200 records overrun the 160 slots, so overwriting old entries is counted too. The last
    // payload marked starts with 199, which is what the final wasSeen() looks up.
    for (int i = 0; i < 200; i++) {
      p.payload[0] = (uint8_t)i;
      t.markSeen(&p);
    }
    seen_after = t.wasSeen(&p);
    t.clear(&p);
    EXPECT_EQ(s.stop(), 0);
  }
  EXPECT_FALSE(seen_before);
  EXPECT_TRUE(seen_after);
}

TEST(NoAllocTest, DispatcherPasses) {
  FakeClock clock;
  FakeRadio radio(clock);
  StaticPoolPacketManager pool(16);   // the pool itself is allocated once, here
  TestDispatcher d(radio, clock, pool);
  d.begin();
  clock.now += 1;
  radio.tx_duration = 40;
  radio.score = 0.2f;   // floods are held in the receive-delay queue for a while

  const uint8_t flood[] = {ROUTE_FLOOD | (PKT_GROUP_TEXT << 2), 0x02, 0xA1, 0xB2, 9, 8, 7};
  const uint8_t direct[] = {ROUTE_DIRECT | (PKT_TEXT << 2), 0x01, 0xA1, 1, 2, 3};
  const uint8_t bad[] = {0x49, 0x00, 1};
  int sent = 0, passes = 0;
  long allocs;
  {
    AllocScope s;
    for (int round = 0; round < 20; round++) {
      // Even rounds release the received packets and odd rounds send them on, so both ways a
      // packet can leave the dispatcher are exercised.
      d.verdict = (round % 2) ? d.retransmitAction(2, 100) : ACTION_RELEASE;
      radio.pushFrame(flood, sizeof(flood));
      radio.pushFrame(direct, sizeof(direct));
      radio.pushFrame(bad, sizeof(bad));
      mesh::Packet* p = d.obtainNewPacket();
      if (p) {
        p->header = ROUTE_FLOOD | (PKT_ACK << 2);
        p->payload_len = 4;
        memset(p->payload, round, 4);
        d.sendPacket(p, 1, 50);
      }
      for (int k = 0; k < 50; k++, passes++) {
        d.loop();
        uint64_t wait = d.millisUntilDue(5000);
        // Time jumps by the wait the dispatcher reports, or by 1 when it reports 0, so the fake
        // clock moves on in each pass.
        clock.now += wait ? wait : 1;
      }
    }
    // Drains while still counting, so late transmissions and the return of packets to the pool are
    // covered. The free count of 16 also rules out packets still held in a queue.
    runUntil(d, clock, clock.now + 120000, [&] {
      return d.outbound == nullptr && pool.getOutboundTotal() == 0 && pool.getFreeCount() == 16;
    });
    allocs = s.stop();
  }
  sent = radio.n_started;
  EXPECT_EQ(allocs, 0);
  EXPECT_GT(passes, 0);
  EXPECT_GT(sent, 20);                 // acks plus retransmitted verdicts went out
  EXPECT_GT(d.getNumRecvFlood(), 0u);
  EXPECT_GT(d.getNumRecvDirect(), 0u);
  EXPECT_EQ(pool.getFreeCount(), 16);
}

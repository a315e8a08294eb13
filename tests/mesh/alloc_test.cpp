// Receive processing and forwarding do not allocate: a node receives, opens,
// verifies and forwards one packet of every kind through its dispatcher while
// every heap allocation of the process is counted. Own program, because it
// replaces the global allocation functions.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <new>

#include "mesh_fixture.h"

namespace {
long g_allocs = 0;
bool g_counting = false;
[[maybe_unused]] void noteAlloc() {
  if (g_counting) g_allocs++;
}
}  // namespace

// Under AddressSanitizer the sanitizer owns the allocation functions: nothing
// is counted there, and the run only checks the memory accesses.
#if defined(__SANITIZE_ADDRESS__)
#define COUNTING_ALLOCS 0
#else
#define COUNTING_ALLOCS 1
#endif

#if COUNTING_ALLOCS
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* malloc(size_t n) {
  noteAlloc();
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t sz) {
  noteAlloc();
  return __libc_calloc(n, sz);
}
extern "C" void* realloc(void* p, size_t n) {
  noteAlloc();
  return __libc_realloc(p, n);
}

// The replaced operator new takes its memory from malloc, so free is its match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n) {
  noteAlloc();
  void* p = ::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { ::free(p); }
void operator delete[](void* p) noexcept { ::free(p); }
void operator delete(void* p, size_t) noexcept { ::free(p); }
void operator delete[](void* p, size_t) noexcept { ::free(p); }
#endif

using namespace mesh_test;
using mesh::Packet;

namespace {

// Radio with a one-frame inbox whose transmissions end at once; no heap use.
class SinkRadio : public mesh::Radio {
public:
  uint8_t inbox[MAX_TRANS_UNIT];
  int inbox_len = 0;
  int sent = 0;
  uint8_t last[MAX_TRANS_UNIT];
  int recvRaw(uint8_t* bytes, int sz) override {
    int n = inbox_len <= sz ? inbox_len : 0;
    memcpy(bytes, inbox, (size_t)n);
    inbox_len = 0;
    return n;
  }
  uint32_t getEstAirtimeFor(int len) override { return 20 + (uint32_t)len / 4; }
  float packetScore(float, int) override { return 1.0f; }
  bool startSendRaw(const uint8_t* bytes, int len) override {
    memcpy(last, bytes, (size_t)len);
    sent++;
    return true;
  }
  bool isSendComplete() override { return true; }
  void onSendFinished() override {}
  bool isInRecvMode() override { return true; }
  float getLastSNR() override { return 7.25f; }
};

struct Frame {
  uint8_t bytes[MAX_TRANS_UNIT];
  int len;
};

class NoAlloc : public ::testing::Test {
protected:
  tarnwick_test::FakeMillis clock;
  SinkRadio radio_a, radio_b;
  TestMesh a{radio_a, clock, 1};
  TestMesh b{radio_b, clock, 2};
  mesh::LocalIdentity x;   // a node beyond b
  uint8_t secret[SHARED_SECRET_SIZE];
  mesh::GroupChannel ch;

  void SetUp() override {
    mesh::LocalIdentity ids[3];
    makeDistinctIdentities(ids, 3, 8);
    a.self_id = ids[0];
    b.self_id = ids[1];
    x = ids[2];
    a.self_id.calcSharedSecret(secret, b.self_id);
    uint8_t decoy[PUB_KEY_SIZE] = {a.self_id.pub_key[0]};
    uint8_t wrong[SHARED_SECRET_SIZE] = {1};
    b.addPeer(decoy, wrong);
    b.addPeer(a.self_id);
    ch.hash[0] = 0x61;
    memset(ch.secret, 0x17, sizeof ch.secret);
    b.channels[b.num_channels++] = ch;
    b.repeat = true;
    b.extra_acks = 1;
    a.begin();
    b.begin();
  }

  // The packet a just queued, in wire form.
  Frame take() {
    Frame f;
    Packet* p = a.pool().removeOutboundByIdx(a.pool().getOutboundTotal() - 1);
    f.len = p->writeTo(f.bytes);
    a.releasePacket(p);
    a.pool().num_queued = 0;
    return f;
  }
  // One packet of every kind b handles; `variant` makes each round's packets new.
  int buildFrames(Frame* out, uint8_t variant) {
    int n = 0;
    uint8_t data[40];
    memset(data, variant, sizeof data);
    uint8_t via[2] = {b.self_id.pub_key[0], x.pub_key[0]};

    a.sendFlood(a.createDatagram(PKT_TEXT, b.self_id, secret, data, 30));
    out[n++] = take();
    a.sendFlood(a.createGroupDatagram(PKT_GROUP_TEXT, ch, data, 25));
    out[n++] = take();
    mesh::GroupChannel unknown = ch;
    unknown.hash[0] = 0x62;
    a.sendFlood(a.createGroupDatagram(PKT_GROUP_DATA, unknown, data, 25));
    out[n++] = take();
    a.rtc().setCurrentTime(1700000000u + variant);
    a.sendFlood(a.createAdvert(a.self_id, data, 20));
    out[n++] = take();
    a.sendFlood(a.createAnonDatagram(PKT_ANON_REQUEST, a.self_id, b.self_id, secret, data, 20));
    out[n++] = take();
    a.sendDirect(a.createDatagram(PKT_REQUEST, x, secret, data, 20), via, 2);
    out[n++] = take();
    a.sendDirect(a.createAck(data, 4), via, 2);
    out[n++] = take();
    a.sendDirect(a.createMultiAck(&data[4], 4, 1), via, 2);
    out[n++] = take();
    a.sendDirect(a.createTrace(variant, 2, 0), via, 2);
    out[n++] = take();
    a.sendFlood(a.createPathReturn(b.self_id, secret, via, 2, 0, nullptr, 0));
    out[n++] = take();
    return n;
  }
  // Hands b the frames one by one and lets it finish everything they cause.
  void feed(const Frame* frames, int n) {
    for (int i = 0; i < n; i++) {
      memcpy(radio_b.inbox, frames[i].bytes, (size_t)frames[i].len);
      radio_b.inbox_len = frames[i].len;
      for (int t = 0; t < 3000; t += 5) {
        b.loop();
        clock.advance(5);
      }
    }
  }
};

TEST(AllocCounter, CountsHeapUse) {
  if (!COUNTING_ALLOCS) GTEST_SKIP() << "allocations are not counted under AddressSanitizer";
  g_allocs = 0;
  g_counting = true;
  int* volatile i = new int(1);   // volatile: the pair may not be optimised away
  delete i;
  long after_new = g_allocs;
  void* volatile m = malloc(8);
  free(m);
  g_counting = false;
  EXPECT_GE(after_new, 1);
  EXPECT_GT(g_allocs, after_new);
}

TEST_F(NoAlloc, ReceiveAndForwardEveryKindOfPacket) {
  Frame warm[16], frames[16];
  int n = buildFrames(warm, 1);
  buildFrames(frames, 2);
  feed(warm, n);   // first use of the crypto contexts may set them up

  int sent_before = radio_b.sent;
  g_allocs = 0;
  g_counting = true;
  feed(frames, n);
  g_counting = false;

  if (COUNTING_ALLOCS) {
    EXPECT_EQ(g_allocs, 0);
  }
  EXPECT_EQ(b.peer_data.count, 2);
  EXPECT_EQ(b.group.count, 2);
  EXPECT_EQ(b.advert.count, 2);
  EXPECT_EQ(b.anon.count, 2);
  EXPECT_EQ(b.path_recv.count, 2);
  // Forwarded: 2 group floods, advert, direct request, ack (multipart + plain),
  // unwrapped multipart ack (multipart + plain), trace; answered: path return.
  EXPECT_EQ(radio_b.sent - sent_before, 10);
  EXPECT_TRUE(b.quiet());
  EXPECT_EQ(b.freeCount(), NodeKit::POOL_SIZE);
  EXPECT_EQ(a.freeCount(), NodeKit::POOL_SIZE);
}

}  // namespace

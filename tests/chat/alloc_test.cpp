// The chat layer allocates nothing once constructed: adverts, texts with
// acknowledgements and path learning, channel traffic, requests, imports and
// table changes all run with a counting global operator new that must not
// move. (The fixture's radio, relay and records are fixed-size or reserved.)
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <new>

#include "chat_fixture.h"

namespace {
// Counts calls to the replaced global operator new while three nodes go through the chat layer's
// operations, with a and c reaching each other only through the repeater b. Whatever may allocate
// is built first; the counter is then read before and after the traffic, and the difference must
// be zero. Results inside that span go into plain variables and are asserted after the second
// reading, which keeps gtest's own work out of the count.
std::atomic<long> g_allocs{0};
}

// The replacements pair malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n) {
  g_allocs++;
  // A zero-size request must still yield a non-null pointer, while malloc(0) may return null and
  // would look like exhausted memory.
  void* p = malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
// Forwards to the single-object form, so an array allocation is counted once and not twice.
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  g_allocs++;
  return malloc(n ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return operator new(n, std::nothrow); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { free(p); }

using namespace chat_test;

namespace {

TEST(ChatAllocTest, NoHeapAllocationAfterConstruction) {
  Relay relay;
  // Relay::step appends every sent frame to both logs; without the reserve, their growth would be
  // counted against the chat layer.
  relay.log.reserve(8192);
  relay.log_sender.reserve(8192);
  ChatNode a(relay.clock, 1), b(relay.clock, 2), c(relay.clock, 3);
  relay.add(&a); relay.add(&b); relay.add(&c);
  relay.link(0, 1);
  relay.link(1, 2);
  // a and c are not linked, so nothing passes between them unless b forwards it.
  b.mesh.repeat = true;
  // A non-zero length makes c answer requests, here with the 4-byte tag plus these 4 bytes.
  c.mesh.reply_len = 4;
  memcpy(c.mesh.reply, "stat", 4);
  ChannelDetails* cha = a.mesh.addChannel("Public", "Qm7vTfL2xWk9RdZ4pHc3Bg==");
  ASSERT_NE(cha, nullptr);
  ASSERT_NE(c.mesh.addChannel("Public", "Qm7vTfL2xWk9RdZ4pHc3Bg=="), nullptr);
  relay.run(10);

  // Read after the first 10 steps, so that setup and the nodes' first loops are not counted.
  const long before = g_allocs.load();

  // Discovery by flooded adverts across the repeater.
  a.mesh.sendFlood(a.mesh.createSelfAdvert("Alice", 1.5, 2.5));
  c.mesh.sendFlood(c.mesh.createSelfAdvert("Carol"));
  relay.run(200);
  ContactInfo* c_at_a = a.mesh.lookupContactByPubKey(c.mesh.self_id.pub_key, 32);
  ContactInfo* a_at_c = c.mesh.lookupContactByPubKey(a.mesh.self_id.pub_key, 32);
  // Kept as a flag instead of an assertion, and it guards every use of the two contact pointers
  // below.
  bool learned = c_at_a != nullptr && a_at_c != nullptr;

  // Texts: first by flood, then direct along the learned path.
  uint32_t ack = 0, est = 0;
  int r1 = SEND_FAILED, r2 = SEND_FAILED, r3 = SEND_FAILED, r4 = SEND_FAILED, r5 = SEND_FAILED;
  if (learned) {
    r1 = a.mesh.sendMessage(*c_at_a, 100, 0, "hello there", ack, est);
    // Has to be registered before the relay runs, or processAck would find no match when the
    // acknowledgement arrives.
    a.mesh.expectAck(ack, *c_at_a);
    relay.run(1500);
    r2 = a.mesh.sendMessage(*c_at_a, 101, 5, "and again", ack, est);
    a.mesh.expectAck(ack, *c_at_a);
    relay.run(1500);
    r3 = a.mesh.sendCommandData(*c_at_a, 102, 0, "cmd", est);
    uint32_t tag = 0;
    r4 = a.mesh.sendRequest(*c_at_a, 1, tag, est);
    r5 = a.mesh.sendLogin(*c_at_a, "secret", est);
    relay.run(1500);
    a.mesh.startConnection(*c_at_a, 60);
    a.mesh.markConnectionActive(*c_at_a);
  }
  bool group_ok = a.mesh.sendGroupMessage(200, cha->channel, "Alice", "to all", 6);
  relay.run(500);

  // Table operations and stored adverts.
  uint8_t card[MAX_TRANS_UNIT];
  uint8_t card_len = learned ? a.mesh.exportContact(*c_at_a, card) : 0;
  bool imported = card_len > 0 && b.mesh.importContact(card, card_len);
  relay.run(5);
  bool shared = learned && a.mesh.shareContactZeroHop(*c_at_a);
  relay.run(50);
  ContactInfo copy;
  // Slot 8 holds the first contact learned from an advert. The contact is removed through a copy,
  // after its last use.
  bool removed = learned && a.mesh.getContactByIdx(8, copy) && a.mesh.removeContact(copy);
  // Gives queued packets and running timeouts time to finish, so that all three pools can be full
  // again below.
  relay.run(4000);

  const long during = g_allocs.load() - before;

  EXPECT_EQ(during, 0);
  ASSERT_TRUE(learned);
  EXPECT_EQ(r1, SEND_FLOOD);
  EXPECT_EQ(r2, SEND_DIRECT);
  EXPECT_NE(r3, SEND_FAILED);
  EXPECT_NE(r4, SEND_FAILED);
  EXPECT_NE(r5, SEND_FAILED);
  // Only the two texts were registered with expectAck; the command, request and login do not add
  // to this.
  EXPECT_EQ(a.mesh.matched_acks, 2);
  EXPECT_EQ(c.mesh.num_messages, 2);
  EXPECT_EQ(c.mesh.num_requests, 1);
  EXPECT_GE(a.mesh.num_responses, 1);
  EXPECT_TRUE(group_ok);
  EXPECT_EQ(c.mesh.num_channel_msgs, 1);
  EXPECT_TRUE(imported);
  EXPECT_NE(b.mesh.lookupContactByPubKey(c.mesh.self_id.pub_key, 32), nullptr);
  EXPECT_TRUE(shared);
  EXPECT_TRUE(removed);
  EXPECT_EQ(a.freePackets(), 16);
  EXPECT_EQ(b.freePackets(), 16);
  EXPECT_EQ(c.freePackets(), 16);
}

}  // namespace

// Direct messages: composing, acknowledgement values, delivery and
// acknowledgement across a repeater, path learning, command and signed texts,
// multi-acks and the send timeout.
#include <gtest/gtest.h>

#include <string>

#include "chat_net.h"

using namespace chat_test;

namespace {

// Recomputes the expected acknowledgement from the plaintext with SHA-256, so tests need not trust
// the value the mesh reports. The key is the sender's public key for plain texts but the
// recipient's for signed ones. Pass the unpadded length, because cipher padding is not part of the
// hash.
uint32_t ackOf(const uint8_t* plain, size_t len, const uint8_t* key) {
  uint8_t h[4];
  mesh::Utils::sha256(h, 4, plain, static_cast<int>(len), key, PUB_KEY_SIZE);
  // The first four hash bytes are read lowest byte first. The last one is widened before the shift
  // because a byte of 0x80 or more shifted by 24 would not fit a signed int.
  return h[0] | (h[1] << 8) | (h[2] << 16) | (static_cast<uint32_t>(h[3]) << 24);
}

// Only serialises the packet. The caller still owns it and must release or send it, or the pool
// check in TearDown fails.
std::vector<uint8_t> wire(const mesh::Packet* p) {
  uint8_t buf[MAX_TRANS_UNIT];
  uint8_t n = p->writeTo(buf);
  return std::vector<uint8_t>(buf, buf + n);
}

// Two nodes that hear each other and know each other, no paths yet.
class PairTest : public ::testing::Test {
protected:
  // The net must be declared before the references, since members are initialised in declaration
  // order. A becomes radio 0 and C radio 1, the numbers that connect(), cut() and sent() take
  // below.
  ChatNet net;
  NetNode& A = net.add(101);
  NetNode& C = net.add(103);

  void SetUp() override {
    net.medium.connect(0, 1, 10.0f);
    ASSERT_TRUE(A.mesh.addContact(A.contactFor(C, "C")));
    ASSERT_TRUE(C.mesh.addContact(C.contactFor(A, "A")));
  }
  // Any packet a test composes must be released or sent by now, as a single one still held leaves
  // its node's pool short.
  void TearDown() override {
    net.run(4000);  // let every queued reply go out
    EXPECT_TRUE(net.allPoolsWhole());
  }
  // Looks the contact up on every call, since removing a contact moves later slots and would leave
  // a kept reference on the wrong record. The contact must exist, because the result is
  // dereferenced unchecked.
  ContactInfo& cOfA() { return *A.contactOf(C); }
  ContactInfo& aOfC() { return *C.contactOf(A); }
};

// The plaintext is a 4-byte timestamp, a byte with the attempt's low two bits, then the text.
// Attempts of 4 and above append a zero byte and the full attempt number, so their text limit
// drops from 160 to 158 characters: 5 + 158 + 2 gives the same 165 bytes as 5 + 160.
TEST_F(PairTest, ComposeLayoutsAndLimits) {
  uint8_t plain[192];
  uint32_t ack = 0;
  std::string t160(160, 't'), t158(158, 'u'), t161(161, 'v');

  mesh::Packet* p = A.mesh.composeMsgPacket(cOfA(), 0x01020304, 3, t160.c_str(), ack);
  ASSERT_NE(p, nullptr);
  // 5 + 160 = 165 bytes, rounded up to eleven 16-byte cipher blocks, is 176.
  ASSERT_EQ(openDatagram(wire(p), C.mesh.self_id, A.mesh.self_id, plain), 176);  // 165 bytes, padded
  // The timestamp travels lowest byte first, so 0x01020304 starts with 0x04 and ends with 0x01.
  EXPECT_EQ(plain[0], 0x04);
  EXPECT_EQ(plain[3], 0x01);
  EXPECT_EQ(plain[4], 0x03);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&plain[5]), 160), t160);
  EXPECT_EQ(plain[165], 0);
  EXPECT_EQ(ack, ackOf(plain, 165, A.mesh.self_id.pub_key));
  A.mesh.releasePacket(p);

  // The text would fit on attempt 3, but the two extra bytes of attempt 4 would make 167. A
  // refusal returns null, so there is nothing to release.
  EXPECT_EQ(A.mesh.composeMsgPacket(cOfA(), 1, 4, t160.c_str(), ack), nullptr);
  EXPECT_EQ(A.mesh.composeMsgPacket(cOfA(), 1, 0, t161.c_str(), ack), nullptr);

  p = A.mesh.composeMsgPacket(cOfA(), 1, 4, t158.c_str(), ack);
  ASSERT_NE(p, nullptr);
  ASSERT_GT(openDatagram(wire(p), C.mesh.self_id, A.mesh.self_id, plain), 0);
  EXPECT_EQ(plain[4], 0x00);   // 4 & 3
  // The text fills bytes 5 to 162, which puts the separator at 163 and the attempt number at 164.
  EXPECT_EQ(plain[163], 0x00);
  EXPECT_EQ(plain[164], 0x04);
  A.mesh.releasePacket(p);

  p = A.mesh.composeMsgPacket(cOfA(), 1, 6, "hi", ack);
  ASSERT_NE(p, nullptr);
  ASSERT_GT(openDatagram(wire(p), C.mesh.self_id, A.mesh.self_id, plain), 0);
  // 6 & 3 is 2. "hi" takes bytes 5 and 6, so the separator and the full attempt number follow at 7
  // and 8.
  EXPECT_EQ(plain[4], 0x02);
  EXPECT_EQ(plain[7], 0x00);
  EXPECT_EQ(plain[8], 0x06);
  A.mesh.releasePacket(p);

  // A refused text leaves the send deadline alone.
  uint32_t est = 0;
  EXPECT_EQ(A.mesh.sendMessage(cOfA(), 1, 0, t161.c_str(), ack, est), SEND_FAILED);
  EXPECT_EQ(A.mesh.sendMessage(cOfA(), 1, 5, t160.c_str(), ack, est), SEND_FAILED);
  EXPECT_EQ(A.mesh.sendCommandData(cOfA(), 1, 0, t161.c_str(), est), SEND_FAILED);
  EXPECT_EQ(A.mesh.txt_send_timeout, 0u);
}

// Attempts 1 and 5 share the low bits 01, while 2 has 10. Attempt 5 also carries the appended
// attempt byte, so equal values show that the hash stops at the end of the text. Retries four
// apart therefore cannot be told apart by the acknowledgement value alone.
TEST_F(PairTest, AckValueDependsOnTheAttemptsLowBitsOnly) {
  uint32_t a1, a2, a5;
  for (auto pr : {std::make_pair(1, &a1), std::make_pair(2, &a2), std::make_pair(5, &a5)}) {
    mesh::Packet* p = A.mesh.composeMsgPacket(cOfA(), 777, static_cast<uint8_t>(pr.first), "same", *pr.second);
    ASSERT_NE(p, nullptr);
    A.mesh.releasePacket(p);
  }
  EXPECT_EQ(a1, a5);
  EXPECT_NE(a1, a2);
}

TEST_F(PairTest, FloodedTextIsAcknowledgedInAPathReturnWithTheAttemptByte) {
  uint32_t ack = 0, est = 0;
  ASSERT_EQ(A.mesh.sendMessage(cOfA(), 5000, 5, "retry", ack, est), SEND_FLOOD);
  // Registering after the send is early enough, because nothing is delivered until the net is
  // stepped.
  A.mesh.expectAck(ack, cOfA());
  ASSERT_TRUE(net.runUntil(3000, [&] { return A.mesh.matched_acks == 1; }));
  ASSERT_EQ(C.mesh.num_messages, 1);
  EXPECT_STREQ(C.mesh.messages[0].text, "retry");
  EXPECT_EQ(C.mesh.messages[0].timestamp, 5000u);
  // The contact is stamped with C's own clock, not with the sender's timestamp of 5000.
  EXPECT_EQ(aOfC().lastmod, C.kit.rtc.getCurrentTime());

  EXPECT_EQ(A.mesh.last_path_extra_type, PKT_ACK);
  ASSERT_GE(A.mesh.last_path_extra_len, 6);
  uint8_t expect[4] = {uint8_t(ack), uint8_t(ack >> 8), uint8_t(ack >> 16), uint8_t(ack >> 24)};
  EXPECT_EQ(memcmp(A.mesh.last_path_extra, expect, 4), 0);
  EXPECT_EQ(A.mesh.last_path_extra[4], 5);      // the full attempt number
  EXPECT_EQ(A.mesh.txt_send_timeout, 0u);
  EXPECT_EQ(cOfA().out_path_len, 0);            // direct neighbours: an empty path
  EXPECT_EQ(A.mesh.path_updates, 1);

  // The path return went out 200 ms after the text arrived, by flood.
  auto texts = net.sent(0, PKT_TEXT);
  auto paths = net.sent(1, PKT_PATH);
  ASSERT_EQ(texts.size(), 1u);
  ASSERT_GE(paths.size(), 1u);
  EXPECT_EQ(paths[0]->bytes[0] & PH_ROUTE_MASK, ROUTE_FLOOD);
  EXPECT_GE(paths[0]->start, texts[0]->end + 200);
  EXPECT_LE(paths[0]->start, texts[0]->end + 205);

  // Attempts below 4 carry no attempt byte: the acknowledgement has 0 there.
  ASSERT_EQ(A.mesh.sendMessage(cOfA(), 5001, 2, "again", ack, est), SEND_DIRECT);
  A.mesh.expectAck(ack, cOfA());
  ASSERT_TRUE(net.runUntil(3000, [&] { return A.mesh.matched_acks == 2; }));
}

TEST_F(PairTest, CommandTextIsNotAcknowledged) {
  uint32_t est = 0;
  uint32_t before = aOfC().lastmod;
  // Moves C's clock far from the contact's lastmod of 1, so that a wrongly applied update would
  // show in the comparison below.
  C.kit.rtc.setCurrentTime(1800000000u);
  ASSERT_EQ(A.mesh.sendCommandData(cOfA(), 42, 1, "reboot", est), SEND_FLOOD);
  uint64_t deadline = A.mesh.txt_send_timeout;
  EXPECT_NE(deadline, 0u);
  ASSERT_TRUE(net.runUntil(3000, [&] { return C.mesh.num_commands == 1; }));
  EXPECT_STREQ(C.mesh.commands[0].text, "reboot");
  EXPECT_EQ(aOfC().lastmod, before);
  net.run(1000);
  EXPECT_EQ(C.mesh.num_messages, 0);
  EXPECT_TRUE(net.sent(1, PKT_ACK).empty());
  // The flooded command is answered with a bare path return (no ack inside).
  ASSERT_EQ(A.mesh.paths_received, 1);
  EXPECT_NE(A.mesh.last_path_extra_type, PKT_ACK);
  EXPECT_EQ(A.mesh.num_processed_acks, 0);
  // With no acknowledgement to clear it, the command's send timer has to run out. The predicate is
  // tested before the first step, so a timeout that already fired during the earlier waits also
  // passes.
  ASSERT_TRUE(net.runUntil(est + 100, [&] { return A.mesh.send_timeouts > 0; }));
  EXPECT_EQ(A.mesh.send_timeouts, 1);
}

// The texts are built by hand: timestamp, kind byte, four author bytes, then the text from byte 9.
// No acknowledgement is registered with expectAck, so the test counts processed acks instead of
// matched ones.
TEST_F(PairTest, SignedTextUpdatesSyncSinceAndIsAcknowledged) {
  const uint8_t author[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  auto sendSigned = [&](uint32_t ts, const char* text) {
    uint8_t plain[64];
    plain[0] = ts & 0xFF; plain[1] = (ts >> 8) & 0xFF; plain[2] = (ts >> 16) & 0xFF; plain[3] = ts >> 24;
    // The kind sits above the two attempt bits, which stay 0 here.
    plain[4] = TEXT_KIND_SIGNED << 2;
    memcpy(&plain[5], author, 4);
    size_t n = strlen(text);
    memcpy(&plain[9], text, n);
    mesh::Packet* p = A.mesh.createDatagram(PKT_TEXT, C.mesh.self_id, cOfA().getSharedSecret(A.mesh.self_id), plain,
                                            9 + n);
    // A fatal ASSERT returns void and so cannot be used in a lambda that returns a value.
    EXPECT_NE(p, nullptr);
    A.mesh.sendFlood(p);
    // Hashed with the recipient's key, unlike a plain text, and without a terminator after the
    // text.
    return ackOf(plain, 9 + n, C.mesh.self_id.pub_key);
  };
  aOfC().sync_since = 1000;
  uint32_t ack1 = sendSigned(2000, "room news");
  ASSERT_TRUE(net.runUntil(3000, [&] { return A.mesh.num_processed_acks == 1; }));
  ASSERT_EQ(C.mesh.num_signed, 1);
  EXPECT_STREQ(C.mesh.signed_msgs[0].text, "room news");
  EXPECT_EQ(memcmp(C.mesh.signed_msgs[0].prefix, author, 4), 0);
  EXPECT_EQ(aOfC().sync_since, 2000u);
  EXPECT_EQ(A.mesh.processed_acks[0], ack1);

  // 1500 is older than the stored 2000: the text is still delivered and acknowledged, but
  // sync_since must not move back.
  uint32_t ack2 = sendSigned(1500, "older");
  ASSERT_TRUE(net.runUntil(3000, [&] { return A.mesh.num_processed_acks == 2; }));
  EXPECT_EQ(C.mesh.num_signed, 2);
  EXPECT_EQ(aOfC().sync_since, 2000u);
  EXPECT_EQ(A.mesh.processed_acks[1], ack2);
}

TEST_F(PairTest, MultiAckSendsExactlyOneExtraCopy) {
  cOfA().out_path_len = 0;  // neighbours: direct with an empty path
  aOfC().out_path_len = 0;
  C.mesh.extra_acks = 2;
  uint32_t ack = 0, est = 0;
  ASSERT_EQ(A.mesh.sendMessage(cOfA(), 9, 0, "direct", ack, est), SEND_DIRECT);
  A.mesh.expectAck(ack, cOfA());
  // Runs for a fixed time instead of stopping at the first match, so that both copies are on the
  // air before they are counted.
  net.run(1500);
  auto multi = net.sent(1, PKT_MULTIPART);
  auto acks = net.sent(1, PKT_ACK);
  auto texts = net.sent(0, PKT_TEXT);
  ASSERT_EQ(multi.size(), 1u);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_GE(multi[0]->start, texts[0]->end + 200);
  EXPECT_LE(multi[0]->start, texts[0]->end + 202);
  EXPECT_EQ(acks[0]->start - multi[0]->start, 300u);
  // With an empty path the payload starts at byte 2, after the header and path-length bytes. The
  // high nibble holds the number of copies still to come and the low nibble the wrapped type.
  EXPECT_EQ(multi[0]->bytes[2], (1 << 4) | PKT_ACK);  // one more follows
  // Two copies arrive, but the acknowledgement may match only once.
  EXPECT_EQ(A.mesh.matched_acks, 1);
  EXPECT_EQ(A.mesh.txt_send_timeout, 0u);
}

// Only A gets a path here, so C has no route back and must flood its answer. Because the text
// itself came direct, that answer is a plain acknowledgement and not a path return.
TEST_F(PairTest, DirectTextWithoutStoredPathIsAckedByFlood) {
  cOfA().out_path_len = 0;
  uint32_t ack = 0, est = 0;
  ASSERT_EQ(A.mesh.sendMessage(cOfA(), 9, 0, "direct", ack, est), SEND_DIRECT);
  A.mesh.expectAck(ack, cOfA());
  ASSERT_TRUE(net.runUntil(2000, [&] { return A.mesh.matched_acks == 1; }));
  auto acks = net.sent(1, PKT_ACK);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0]->bytes[0] & PH_ROUTE_MASK, ROUTE_FLOOD);
  EXPECT_TRUE(net.sent(1, PKT_PATH).empty());
}

TEST_F(PairTest, SendTimeoutFiresOnceWithoutAcknowledgement) {
  net.medium.cut(0, 1);
  uint32_t ack = 0, est = 0;
  ASSERT_EQ(A.mesh.sendMessage(cOfA(), 9, 0, "lost", ack, est), SEND_FLOOD);
  // Stops 5 ms short of the estimate, then the next 20 ms carry the clock past it. The later run
  // of twice the estimate shows that the timer does not rearm itself.
  net.run(est - 5);
  EXPECT_EQ(A.mesh.send_timeouts, 0);
  net.run(20);
  EXPECT_EQ(A.mesh.send_timeouts, 1);
  EXPECT_EQ(A.mesh.txt_send_timeout, 0u);
  net.run(est * 2);
  EXPECT_EQ(A.mesh.send_timeouts, 1);
}

TEST_F(PairTest, AckHandlingMarksOnlyRecognisedAcks) {
  uint32_t ack = 0, est = 0;
  // With the link cut, C never hears the text, so the only acknowledgements A handles are the ones
  // passed in by hand below.
  net.medium.cut(0, 1);
  ASSERT_EQ(A.mesh.sendMessage(cOfA(), 9, 0, "x", ack, est), SEND_FLOOD);
  A.mesh.expectAck(ack, cOfA());
  unsigned long deadline = A.mesh.txt_send_timeout;

  mesh::Packet pkt;
  pkt.header = (PKT_ACK << 2) | ROUTE_FLOOD;
  pkt.payload_len = 4;
  // One flipped bit makes the value unknown. An unchanged header means the packet was not marked
  // and may still be repeated, and the send timer keeps running.
  A.mesh.onAckRecv(&pkt, ack ^ 1);
  EXPECT_EQ(pkt.header, (PKT_ACK << 2) | ROUTE_FLOOD);
  EXPECT_EQ(A.mesh.txt_send_timeout, deadline);

  // Recognised, by flood, while a path is known: marked, timer cleared, path retried.
  cOfA().out_path_len = 0;
  // Gives the acknowledgement a one-hop route through 0x77, which must reappear in the path return
  // that A sends.
  pkt.setPathHashSizeAndCount(1, 1);
  pkt.path[0] = 0x77;
  A.mesh.onAckRecv(&pkt, ack);
  EXPECT_TRUE(pkt.isMarkedDoNotRetransmit());
  EXPECT_EQ(A.mesh.txt_send_timeout, 0u);
  EXPECT_EQ(A.mesh.return_path_retries, 1);
  net.run(3500);
  // The medium lists what a node transmitted even if nobody could hear it, so the cut link does
  // not hide the path return.
  auto paths = net.sent(0, PKT_PATH);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0]->bytes[0] & PH_ROUTE_MASK, ROUTE_DIRECT);
  uint8_t plain[64];
  ASSERT_GT(openDatagram(paths[0]->bytes, C.mesh.self_id, A.mesh.self_id, plain), 0);
  EXPECT_EQ(plain[0], 1);      // the route the acknowledgement took
  EXPECT_EQ(plain[1], 0x77);
}

TEST_F(PairTest, ShortOrUnknownTextsAreIgnored) {
  uint8_t hash = A.mesh.self_id.pub_key[0];
  // The search fills the candidate list that the index arguments below refer to, so it has to come
  // before getPeerSharedSecret and onPeerDataRecv.
  ASSERT_EQ(C.mesh.searchPeersByHash(&hash), 1);
  uint8_t secret[32];
  C.mesh.getPeerSharedSecret(secret, 0);
  mesh::Packet pkt;
  pkt.header = (PKT_TEXT << 2) | ROUTE_DIRECT;
  uint8_t data[32] = {1, 0, 0, 0, 0, 'a'};
  // Five bytes are only the timestamp and kind byte, with no text after them.
  C.mesh.onPeerDataRecv(&pkt, PKT_TEXT, 0, secret, data, 5);
  EXPECT_EQ(C.mesh.num_messages, 0);
  data[4] = 3 << 2;  // an unknown kind
  C.mesh.onPeerDataRecv(&pkt, PKT_TEXT, 0, secret, data, 6);
  EXPECT_EQ(C.mesh.num_messages + C.mesh.num_commands + C.mesh.num_signed, 0);
  data[4] = 0;
  C.mesh.onPeerDataRecv(&pkt, PKT_TEXT, 9, secret, data, 6);  // beyond the candidate list
  C.mesh.matching_peer_indexes[1] = 50;                          // a slot not in use
  C.mesh.onPeerDataRecv(&pkt, PKT_TEXT, 1, secret, data, 6);
  EXPECT_EQ(C.mesh.num_messages, 0);
  // The same bytes with a valid index are delivered, which shows that the two calls before were
  // refused for their index and not for their content.
  C.mesh.onPeerDataRecv(&pkt, PKT_TEXT, 0, secret, data, 6);
  ASSERT_EQ(C.mesh.num_messages, 1);
  EXPECT_STREQ(C.mesh.messages[0].text, "a");
}

TEST_F(PairTest, OnlyTheFirstEightCandidatesAreTried) {
  // Eight earlier contacts share A's hash byte, so A itself is the ninth
  // candidate at C and its text cannot be opened there.
  ContactInfo a_copy = aOfC();
  ASSERT_TRUE(C.mesh.removeContact(a_copy));
  for (uint32_t i = 0; i < 8; i++) {
    ContactInfo decoy;
    decoy.id = A.mesh.self_id;
    // Changing only the last key byte keeps the shared hash byte. The XOR values 1 to 8 are never
    // 0, so each decoy key differs from A's and from the others.
    decoy.id.pub_key[31] ^= static_cast<uint8_t>(i + 1);
    decoy.type = ADV_TYPE_CHAT;
    decoy.out_path_len = 0xFF;
    ASSERT_TRUE(C.mesh.addContact(decoy));
  }
  ASSERT_TRUE(C.mesh.addContact(a_copy));
  uint32_t ack = 0, est = 0;
  ASSERT_EQ(A.mesh.sendMessage(cOfA(), 1, 0, "ninth", ack, est), SEND_FLOOD);
  net.run(1000);
  EXPECT_EQ(C.mesh.num_messages, 0);

  // With one decoy gone, A is the eighth candidate and gets through.
  ContactInfo first = C.mesh.contacts[8];
  ASSERT_TRUE(C.mesh.removeContact(first));
  ASSERT_EQ(A.mesh.sendMessage(cOfA(), 2, 0, "eighth", ack, est), SEND_FLOOD);
  ASSERT_TRUE(net.runUntil(1000, [&] { return C.mesh.num_messages == 1; }));
  EXPECT_STREQ(C.mesh.messages[0].text, "eighth");
}

// No search has run and index 8 lies past the eight possible candidates, so the path must be
// refused before it reaches the chat layer's callback.
TEST_F(PairTest, ReturnedPathFromUnknownCandidateIsRefused) {
  mesh::Packet pkt;
  pkt.header = (PKT_PATH << 2) | ROUTE_FLOOD;
  uint8_t path[1] = {0x11};
  uint8_t secret[32] = {};
  EXPECT_FALSE(A.mesh.onPeerPathRecv(&pkt, 8, secret, path, 1, PKT_ACK, path, 1));
  EXPECT_EQ(A.mesh.paths_received, 0);
}

// A — B — C with B repeating: first text by flood, then direct along the
// learned path.
//
//   A --text(flood)--> B --(flood, path [B])--> C
//   C --path return [B] + ack (flood)--> B --> A      A learns [B], ack matched
//   A --path return [B] (direct, 500 ms)--> B --> C    C learns [B]
//   A --text(direct [B])--> B --> C --ack(direct [B])--> B --> A
TEST(ThreeNodeTest, FirstTextFloodsThenPathIsLearnedAndUsed) {
  ChatNet net;
  NetNode& A = net.add(201);
  NetNode& B = net.add(202);
  NetNode& C = net.add(203);
  net.medium.line(0, 3, 10.0f);
  B.mesh.repeat = true;
  ASSERT_TRUE(A.mesh.addContact(A.contactFor(C, "C")));
  ASSERT_TRUE(C.mesh.addContact(C.contactFor(A, "A")));
  const uint8_t b_hash = B.mesh.self_id.pub_key[0];

  uint32_t ack = 0, est = 0;
  ASSERT_EQ(A.mesh.sendMessage(*A.contactOf(C), 100, 0, "hello", ack, est), SEND_FLOOD);
  A.mesh.expectAck(ack, *A.contactOf(C));
  ASSERT_TRUE(net.runUntil(5000, [&] { return A.mesh.matched_acks == 1; }));
  ASSERT_EQ(C.mesh.num_messages, 1);
  EXPECT_STREQ(C.mesh.messages[0].text, "hello");
  EXPECT_EQ(C.mesh.messages[0].route_type, ROUTE_FLOOD);
  EXPECT_EQ(A.mesh.txt_send_timeout, 0u);
  ContactInfo* c_at_a = A.contactOf(C);
  ASSERT_EQ(c_at_a->out_path_len, 1);
  EXPECT_EQ(c_at_a->out_path[0], b_hash);
  EXPECT_TRUE(net.sent(2, PKT_ACK).empty());  // the ack rode inside the path return

  // C learns its path later than A, from the path return A sends after getting C's, so this needs
  // a wait of its own.
  ASSERT_TRUE(net.runUntil(3000, [&] { return C.contactOf(A)->out_path_len == 1; }));
  EXPECT_EQ(C.contactOf(A)->out_path[0], b_hash);

  // Counted before the second text, so that the check at the end can show that a direct text
  // triggers no further path return.
  size_t c_paths = net.sent(2, PKT_PATH).size();
  ASSERT_EQ(A.mesh.sendMessage(*A.contactOf(C), 101, 0, "again", ack, est), SEND_DIRECT);
  A.mesh.expectAck(ack, *A.contactOf(C));
  ASSERT_TRUE(net.runUntil(5000, [&] { return A.mesh.matched_acks == 2; }));
  ASSERT_EQ(C.mesh.num_messages, 2);
  EXPECT_EQ(C.mesh.messages[1].route_type, ROUTE_DIRECT);
  auto acks = net.sent(2, PKT_ACK);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0]->bytes[0] & PH_ROUTE_MASK, ROUTE_DIRECT);
  EXPECT_EQ(acks[0]->bytes[1], 1);           // one hop to go: B
  EXPECT_EQ(acks[0]->bytes[2], b_hash);
  EXPECT_EQ(net.sent(2, PKT_PATH).size(), c_paths);

  // Long enough for a leftover send timer to fire or a repeated copy to be delivered twice, and
  // for queued packets to return to their pools.
  net.run(6000);
  EXPECT_EQ(A.mesh.send_timeouts, 0);
  EXPECT_EQ(C.mesh.num_messages, 2);
  EXPECT_TRUE(net.allPoolsWhole());
}

}  // namespace

// Hooks that answer or report other nodes' traffic: telemetry requests,
// responses against pending tags, signed texts, raw frames and traces; and
// the settings commands whose answers carry stored values.
#include <math.h>
#include <string.h>

#include <gtest/gtest.h>

#include "companion_fixture.h"

namespace companion_test {
namespace {

// Checks how a node reports events and settings as frames to its app. The telemetry test joins two
// nodes over the medium and counts what the second one transmits; the others use a single node,
// calling its hooks with hand-made packets or sending it commands. A hook's result shows up either
// as a push that take() returns at once or as a queued message that CMD_FETCH_QUEUED must collect.
Bytes commandReply(CompanionNet& net, Node& n, const Bytes& cmd) {
  return net.reply(n, cmd);
}

// Reads the payload type from bits 2 to 5 of the first byte. The count covers everything in the
// medium's log, so each test needs its own net or a cleared log.
int countSent(const CompanionNet& net, int from, uint8_t payload_type) {
  int n = 0;
  for (const auto& t : net.medium.transmissions()) {
    if (t.from == from && ((t.bytes[0] >> 2) & 0x0F) == payload_type) n++;
  }
  return n;
}

struct TelemetryCase {
  const char* what;
  uint8_t telemetry_modes;  // byte 2 of CMD_WRITE_OPTIONS
  // Sent as the second byte of the request; bit 0 declines the basic readings.
  uint8_t not_wanted;
  bool answered;
};

TEST(EventsTest, TelemetryRequestsAreAnsweredOnlyWithBasicPermission) {
  // The basic mode sits in the low two bits, so 0x08 leaves it at 0 and gives permission for
  // location alone, which is not enough for an answer.
  const TelemetryCase cases[] = {
      {"mode 0", 0x00, 0x00, false},
      {"mode 1, contact without flag", 0x01, 0x00, false},
      {"mode 2", 0x02, 0x00, true},
      {"mode 2, basic not wanted", 0x02, 0x01, false},
      {"location only", 0x08, 0x00, false},
  };
  for (const TelemetryCase& c : cases) {
    // A new net per case keeps contacts, options and the transmission log from carrying over.
    CompanionNet net;
    Node& a = net.add(61);
    Node& b = net.add(62);
    net.medium.connect(0, 1, 8.0f);
    ASSERT_EQ(commandReply(net, b, {CMD_WRITE_OPTIONS, 0, c.telemetry_modes}), Bytes{RSP_OK});
    // Both nodes announce themselves so that each holds the other as a contact before the request.
    commandReply(net, a, {CMD_ANNOUNCE_SELF});
    commandReply(net, b, {CMD_ANNOUNCE_SELF});
    net.run(1000);
    ContactInfo* b_at_a = a.mesh.lookupContactByPubKey(b.pubKey(), 32);
    ASSERT_NE(b_at_a, nullptr) << c.what;

    uint8_t req[2] = {3, c.not_wanted};
    uint32_t tag = 0, timeout = 0;
    // Calls the mesh layer directly instead of using an app command, so A records no pending
    // request that the answer could match.
    ASSERT_NE(a.mesh.sendRequest(*b_at_a, req, sizeof(req), tag, timeout), SEND_FAILED);
    net.run(2000);
    // An answer may travel as a response packet or inside a returned path, so either type counts.
    EXPECT_EQ(countSent(net, 1, PKT_RESPONSE) + countSent(net, 1, PKT_PATH) > 0, c.answered) << c.what;
    // Nothing was pending at A, so whatever came back is not pushed.
    for (const Bytes& f : a.serial.out) EXPECT_NE(f[0], PUSH_TELEMETRY_REPLY) << c.what;
    EXPECT_TRUE(net.runUntil(20000, [&] { return net.allPoolsWhole(); })) << c.what;
  }
}

TEST(EventsTest, ResponsesWithTagZeroMatchNoIdleOperation) {
  CompanionNet net;
  Node& n = net.add(63);
  ContactInfo peer;
  tarnwick_test::SeededRNG rng(8);
  peer.id = mesh::LocalIdentity(&rng);
  // The first four bytes are the tag, here zero. It must not match an operation that is merely
  // idle.
  uint8_t data[12] = {0, 0, 0, 0, 'O', 'K', 1, 2, 3, 4, 5, 6};
  n.mesh.onContactResponse(peer, data, sizeof(data));
  uint8_t login_like[2] = {0, 0};  // shorter than the login reply's fields
  n.mesh.onContactResponse(peer, login_like, sizeof(login_like));
  EXPECT_TRUE(n.serial.take().empty());
}

TEST(EventsTest, SignedTextCarriesTheAuthorPrefixBeforeTheText) {
  CompanionNet net;
  Node& n = net.add(64);
  ContactInfo room;
  tarnwick_test::SeededRNG rng(9);
  room.id = mesh::LocalIdentity(&rng);
  mesh::Packet pkt;
  pkt.header = ROUTE_DIRECT | (PKT_TEXT << PH_TYPE_SHIFT);
  pkt._snr = -6;
  const uint8_t author[4] = {0xA1, 0xA2, 0xA3, 0xA4};
  n.mesh.onSignedMessageRecv(room, &pkt, 1234, author, "yo");
  // The text itself waits in the queue; the app is only told that there is mail.
  EXPECT_EQ(n.serial.take(), std::vector<Bytes>{Bytes{PUSH_MAIL_WAITING}});
  EXPECT_TRUE(n.mesh.isContactsSavePending());
  Bytes f = commandReply(net, n, {CMD_FETCH_QUEUED});
  // 0xFF stands where the path length goes, because the packet came by direct route. The four
  // author bytes follow the timestamp, ahead of the text.
  EXPECT_EQ(f, cat({{RSP_DIRECT_TEXT}, key(room.id.pub_key, 6), {0xFF, TEXT_KIND_SIGNED}, u32le(1234),
                    {0xA1, 0xA2, 0xA3, 0xA4}, text("yo")}));
}

TEST(EventsTest, LongTextsAreCutToTheFrame) {
  CompanionNet net;
  Node& n = net.add(65);
  ContactInfo peer;
  tarnwick_test::SeededRNG rng(10);
  peer.id = mesh::LocalIdentity(&rng);
  mesh::Packet pkt;
  pkt.header = ROUTE_FLOOD | (PKT_TEXT << PH_TYPE_SHIFT);
  pkt.path_len = 2;
  std::string t(200, 'z');
  n.mesh.onMessageRecv(peer, &pkt, 1, t.c_str());
  Bytes f = commandReply(net, n, {CMD_FETCH_QUEUED});
  // The short form has 13 bytes before the text (code, 6 key bytes, path length, kind, 4 time
  // bytes), so 163 of the 200 characters fit in 176.
  ASSERT_EQ(f.size(), 176u);
  EXPECT_EQ(f[7], 2);
}

TEST(EventsTest, RadioLogPushFitsAFrameOrIsNotWritten) {
  CompanionNet net;
  Node& n = net.add(66);
  Bytes raw(174, 0x42);
  n.mesh.logRxRaw(5.25f, -97.6f, raw.data(), 173);
  // With three leading bytes, 173 raw bytes make exactly 176, while 174 would make 177 and write
  // nothing.
  n.mesh.logRxRaw(5.25f, -97.6f, raw.data(), 174);
  std::vector<Bytes> got = n.serial.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), 176u);
  // The signal-to-noise ratio is sent in quarter dB, 5.25 x 4 = 21, and -97.6 is cut towards zero
  // to -97 instead of rounded to -98.
  EXPECT_EQ(Bytes(got[0].begin(), got[0].begin() + 3), (Bytes{PUSH_RADIO_LOG, 21, uint8_t(-97)}));
}

TEST(EventsTest, TraceResultLayout) {
  CompanionNet net;
  Node& n = net.add(67);
  mesh::Packet pkt;
  pkt._snr = 12;
  const uint8_t hashes[2] = {0xAA, 0xBB};
  const uint8_t snrs[2] = {4, 8};
  n.mesh.onTraceRecv(&pkt, 0x01020304, 0x0A0B0C0D, 0, snrs, hashes, 2);
  // The hashes precede the SNR values in the frame, though the hook takes them the other way
  // round. The last byte, 12, is the packet's own SNR.
  EXPECT_EQ(n.serial.take(), std::vector<Bytes>{cat({{PUSH_TRACE_RESULT, 0, 2, 0}, u32le(0x01020304),
                                                      u32le(0x0A0B0C0D), {0xAA, 0xBB, 4, 8, 12}})});
}

TEST(EventsTest, SettingsReadBackAndKeysRoundTrip) {
  CompanionNet net;
  Node& n = net.add(68);
  ASSERT_EQ(commandReply(net, n, cat({{CMD_WRITE_TIMING}, u32le(1500), u32le(2250)})), Bytes{RSP_OK});
  EXPECT_EQ(commandReply(net, n, {CMD_READ_TIMING}), cat({{RSP_TIMING}, u32le(1500), u32le(2250)}));
  EXPECT_EQ(commandReply(net, n, {CMD_READ_POWER_STORAGE}), (Bytes{RSP_POWER_STORAGE, 0x04, 0x10, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(commandReply(net, n, {CMD_READ_COUNTERS, 0}).size(), 11u);
  EXPECT_EQ(commandReply(net, n, {CMD_READ_COUNTERS, 1}).size(), 14u);
  Bytes c2 = commandReply(net, n, {CMD_READ_COUNTERS, 2});
  // Two leading bytes and seven 4-byte counters make 30, which puts the first counter at byte 2
  // and the last at 26.
  ASSERT_EQ(c2.size(), 30u);
  EXPECT_EQ(getU32(c2, 2), 11u);
  EXPECT_EQ(getU32(c2, 26), 13u);

  ASSERT_EQ(commandReply(net, n, {CMD_WRITE_OPTIONS, 1, 0x36, 2, 3}), Bytes{RSP_OK});
  Bytes info = commandReply(net, n, cat({{CMD_HELLO}, Bytes(7, 0)}));
  // The four option bytes come back in reverse order from how they were written.
  EXPECT_EQ(Bytes(info.begin() + 44, info.begin() + 48), (Bytes{3, 2, 0x36, 1}));

  Bytes exported = commandReply(net, n, {CMD_EXPORT_KEY});
  // One code byte and the 64-byte private key.
  ASSERT_EQ(exported.size(), 65u);
  tarnwick_test::SeededRNG rng(11);
  mesh::LocalIdentity other(&rng);
  uint8_t prv[64];
  other.writeTo(prv, sizeof(prv));
  ASSERT_EQ(commandReply(net, n, cat({{CMD_IMPORT_KEY}, Bytes(prv, prv + 64)})), Bytes{RSP_OK});
  // Only the private key was sent, so a match shows that the node worked out the public key from
  // it.
  EXPECT_EQ(key(n.pubKey()), key(other.pub_key));
  // The same seed is used again, so the imported key can only come from storage.
  Node& r = net.restart(0, 68);
  EXPECT_EQ(key(r.pubKey()), key(other.pub_key));
}

TEST(EventsTest, ImportKeyKeepsAContactAddedJustBefore) {
  CompanionNet net;
  Node& n = net.add(69);
  tarnwick_test::SeededRNG rng(12);
  mesh::LocalIdentity peer(&rng), other(&rng);
  Bytes rec(CONTACT_FRAME_SIZE, 0);
  rec[0] = CMD_WRITE_CONTACT;
  memcpy(&rec[1], peer.pub_key, 32);
  rec[33] = ADV_TYPE_CHAT;
  rec[35] = 0xFF;
  ASSERT_EQ(commandReply(net, n, rec), Bytes{RSP_OK});  // only scheduled for saving
  uint8_t prv[64];
  other.writeTo(prv, sizeof(prv));
  // Sent at once, well within the 5 s save delay, so the contact is still unsaved when the
  // identity changes.
  ASSERT_EQ(commandReply(net, n, cat({{CMD_IMPORT_KEY}, Bytes(prv, prv + 64)})), Bytes{RSP_OK});
  EXPECT_EQ(commandReply(net, n, cat({{CMD_READ_CONTACT}, key(peer.pub_key)}))[0], RSP_CONTACT_RECORD);
}

TEST(EventsTest, OutOfRangeStoredPositionSaturatesInNodeInfo) {
  CompanionNet net;
  Node& n = net.add(70);
  // Set straight in the sensors, past the range limits applied to commands and stored settings. A
  // value too large for the 32-bit field gives INT32_MAX, and NaN gives INT32_MIN.
  n.host.fake_sensors.node_lat = 5000.0;
  n.host.fake_sensors.node_lon = NAN;
  Bytes info = commandReply(net, n, cat({{CMD_HELLO}, Bytes(7, 0)}));
  EXPECT_EQ(getU32(info, 36), uint32_t(INT32_MAX));
  EXPECT_EQ(getU32(info, 40), uint32_t(INT32_MIN));
  // An unfilled recently-heard entry does not answer the zero key.
  EXPECT_EQ(commandReply(net, n, cat({{CMD_READ_HEARD_PATH}, Bytes(33, 0)})), (Bytes{RSP_ERROR, ERR_NO_ENTRY}));
}

}  // namespace
}  // namespace companion_test

// Command dispatch table, the app-start and device frames byte for byte, the
// zeroed command tail, and the node's policy answers.
#include <string.h>

#include <gtest/gtest.h>

#include "companion_fixture.h"

namespace companion_test {
namespace {

// Drives one companion node through its serial command interface and compares each answer with the
// exact bytes the app would receive. A test builds a frame with cat, u32le and text, and reply()
// hands it to the node and returns the single answer, after which some tests also look into the
// node's preferences or the fake host to see what was stored. The fixture is rebuilt for each
// test, but within a test the node keeps its state, so the order of commands matters. The last
// test skips the command path and calls the mesh's policy methods directly.
class ProtocolTest : public ::testing::Test {
protected:
  CompanionNet net;
  // Must stay below net: members are initialised in declaration order, and this reference is
  // obtained from net.
  Node& node = net.add(1);

  // Sends one command and returns the single frame answering it.
  Bytes reply(const Bytes& cmd) {
    return net.reply(node, cmd);
  }
  static Bytes zeros(size_t n) { return Bytes(n, 0); }
};

struct DispatchCase {
  const char* what;
  Bytes frame;
  Bytes expect_prefix;
  bool whole = true;  // the answer is exactly expect_prefix
};

// All cases run in order against one node, so accepted commands affect later rows. The read of a
// never stored default scope has to come before the rows that write it.
TEST_F(ProtocolTest, DispatchTableAnswersByCodeAndBranchCondition) {
  const Bytes unsupported = {RSP_ERROR, ERR_UNSUPPORTED};
  // Byte counts in the labels include the command code: cat({{2}, zeros(12)}) is the 13-byte
  // direct text. Power is a signed byte, so 0xF6 is -10 and 0xF7 is -9. Read clock is the one row
  // with whole set to false, because the time after its code is not fixed.
  const DispatchCase cases[] = {
      {"code 0", {0}, unsupported},
      {"unassigned 44", {44}, unsupported},
      {"unassigned 53", {53, 0}, unsupported},
      {"above 65", {66}, unsupported},
      {"push range", {0x80}, unsupported},
      {"hello with 7 bytes", {1, 0, 0, 0, 0, 0, 0}, unsupported},
      {"query device without version", {22}, unsupported},
      {"direct text with 13 bytes", cat({{2}, zeros(12)}), unsupported},
      {"write contact with 35 bytes", cat({{9}, zeros(34)}), unsupported},
      {"import card with 98 bytes", cat({{18}, zeros(97)}), unsupported},
      {"import key with 64 bytes", cat({{24}, zeros(63)}), unsupported},
      {"restart with wrong word", cat({{19}, text("reboox")}), unsupported},
      {"wipe with wrong word", cat({{51}, text("resex")}), unsupported},
      {"write channel with 66 bytes", cat({{32}, zeros(65)}), unsupported},
      {"write channel with 49 bytes", cat({{32}, zeros(48)}), unsupported},
      {"path hash mode sub-code 1", {61, 1, 0}, unsupported},
      {"temp scope form 2", {54, 2}, unsupported},
      {"remote login with 32 bytes", cat({{26}, zeros(31)}), unsupported},
      {"trace route with 10 bytes", cat({{36}, zeros(9)}), unsupported},
      {"read clock", {5}, {RSP_CLOCK}, false},
      {"fetch from empty queue", {10}, {RSP_QUEUE_EMPTY}},
      {"list contacts of an empty table", {4}, {RSP_CONTACTS_BEGIN, 0, 0, 0, 0}},
      {"counters set 3", {56, 3}, {RSP_ERROR, ERR_INVALID}},
      {"read auto-add", {59}, {RSP_AUTOADD, 0, 0}},
      {"default scope never stored", {64}, {RSP_DEFAULT_SCOPE}},
      {"repeat bands", {60}, {RSP_REPEAT_BANDS, 0xF0, 0x49, 0x02, 0x00, 0xA0, 0x25, 0x26, 0x00}},
      {"forget path of unknown key", cat({{13}, Bytes(32, 0x77)}), {RSP_ERROR, ERR_NO_ENTRY}},
      // An all-zero key names no contact, although unused table slots hold one.
      {"read contact of the zero key", cat({{30}, zeros(32)}), {RSP_ERROR, ERR_NO_ENTRY}},
      {"text to the zero prefix", cat({{2, 0}, zeros(11), text("x")}), {RSP_ERROR, ERR_NO_ENTRY}},
      {"drop the zero key", cat({{15}, zeros(32)}), {RSP_ERROR, ERR_NO_ENTRY}},
      {"text of type 2 to unknown key", cat({{2, 2}, zeros(11), text("x")}), {RSP_ERROR, ERR_NO_ENTRY}},
      {"tx power -10", {12, 0xF6}, {RSP_ERROR, ERR_INVALID}},
      {"tx power -9", {12, 0xF7}, {RSP_OK}},
      {"tx power 23", {12, 23}, {RSP_ERROR, ERR_INVALID}},
      {"clock backwards", cat({{6}, u32le(1000)}), {RSP_ERROR, ERR_INVALID}},
      {"sensor settings", {40}, {RSP_SENSOR_SETTINGS}},
      {"sensor setting refused", cat({{41}, text("a:b")}), {RSP_ERROR, ERR_INVALID}},
      {"channel text of type 1", cat({{3, 1, 0}, zeros(4), text("x")}), {RSP_ERROR, ERR_UNSUPPORTED}},
      {"channel text to empty slot", cat({{3, 0, 7}, zeros(4), text("x")}), {RSP_ERROR, ERR_NO_ENTRY}},
      {"channel data with 3 bytes", {62, 0, 0xFF}, {RSP_ERROR, ERR_INVALID}},
      {"channel data bad path length", {62, 0, 0xC0, 1, 0}, {RSP_ERROR, ERR_INVALID}},
      {"channel data type 0", {62, 0, 0xFF, 0, 0, 1}, {RSP_ERROR, ERR_INVALID}},
      {"pin below six digits", cat({{37}, u32le(99999)}), {RSP_ERROR, ERR_INVALID}},
      {"pin 0", cat({{37}, u32le(0)}), {RSP_OK}},
      {"path hash mode 3", {61, 0, 3}, {RSP_ERROR, ERR_INVALID}},
      {"default scope with 47 bytes clears", cat({{63}, zeros(46)}), {RSP_OK}},
      {"default scope with empty name", cat({{63}, zeros(47)}), {RSP_ERROR, ERR_INVALID}},
      {"sign append without buffer", {34, 1}, {RSP_ERROR, ERR_WRONG_STATE}},
      {"sign complete without buffer", {35}, {RSP_ERROR, ERR_WRONG_STATE}},
      {"read channel 40", {31, 40}, {RSP_ERROR, ERR_NO_ENTRY}},
  };
  for (const DispatchCase& c : cases) {
    Bytes got = reply(c.frame);
    // Fatal on purpose: with a shorter answer the iterator range below would run past the end of
    // got.
    ASSERT_GE(got.size(), c.expect_prefix.size()) << c.what;
    EXPECT_EQ(Bytes(got.begin(), got.begin() + c.expect_prefix.size()), c.expect_prefix) << c.what;
    if (c.whole) {
      EXPECT_EQ(got.size(), c.expect_prefix.size()) << c.what;
    }
  }
}

TEST_F(ProtocolTest, HelloAnswersNodeInfoByteForByte) {
  // Degrees travel as signed millionths, so 52.5 becomes 52500000 and -1.25 becomes -1250000,
  // whose two's complement bits the uint32_t cast passes to u32le.
  node.host.fake_sensors.node_lat = 52.5;
  node.host.fake_sensors.node_lon = -1.25;
  Bytes got = reply(cat({{CMD_HELLO}, zeros(7), text("app")}));

  // Four key bytes give eight hex digits plus the terminator. A node that was never named reports
  // these digits as its name.
  char name[9];
  mesh::Utils::toHex(name, node.pubKey(), 4);
  Bytes expect = cat({{RSP_NODE_INFO, 1, 22, 22}, key(node.pubKey()), u32le(52500000), u32le(uint32_t(-1250000)),
                      {0, 0, 0, 0}, u32le(869618), u32le(62500), {8, 5}, text(name)});
  EXPECT_EQ(got, expect);
  // 4 leading bytes, 32 of key, 4 each for latitude, longitude, the zero group, frequency and
  // bandwidth, 2 for {8, 5} and 8 of name: 4 + 32 + 20 + 2 + 8 = 66.
  EXPECT_EQ(got.size(), 66u);
}

TEST_F(ProtocolTest, QueryDeviceAnswers82BytesAndStoresTheAppVersion) {
  Bytes got = reply({CMD_QUERY_DEVICE, 3});
  // Starting from zeros also checks the padding: the texts are copied without terminators, so the
  // bytes after each one, such as 19 after the date and 67 to 81 after the version, must be zero
  // in the answer.
  Bytes expect(82, 0);
  expect[0] = RSP_DEVICE;
  expect[1] = 13;
  expect[2] = 175;
  expect[3] = 40;
  memcpy(&expect[8], "14 Aug 2026", 11);
  memcpy(&expect[20], "test board", 10);
  memcpy(&expect[60], "v1.17.1", 7);
  EXPECT_EQ(got, expect);
  EXPECT_EQ(node.mesh.getAppTargetVer(), 3);
}

TEST_F(ProtocolTest, ShortFrameAfterLongOneSeesZerosNotTheEarlierBytes) {
  // A 148-byte contact record leaves a key at bytes 1-32 of the command buffer.
  tarnwick_test::SeededRNG rng(5);
  mesh::LocalIdentity peer(&rng);
  Bytes rec(CONTACT_FRAME_SIZE, 0);
  rec[0] = CMD_WRITE_CONTACT;
  memcpy(&rec[1], peer.pub_key, 32);
  rec[33] = ADV_TYPE_CHAT;
  rec[35] = 0xFF;
  memcpy(&rec[100], "peer", 4);
  ASSERT_EQ(reply(rec), Bytes{RSP_OK});
  // Proves that the contact can be found, without which the last check would pass for the wrong
  // reason. This frame also puts the same key at bytes 1-32 again, right before the one-byte
  // command.
  ASSERT_EQ(reply(cat({{CMD_READ_CONTACT}, key(peer.pub_key)}))[0], RSP_CONTACT_RECORD);

  // CMD_READ_CONTACT with no key must not find the contact of the earlier frame.
  EXPECT_EQ(reply({CMD_READ_CONTACT}), (Bytes{RSP_ERROR, ERR_NO_ENTRY}));
}

// Both commands are waiting before the first step, so a node that served everything it had in one
// pass would return two frames at the first take().
TEST_F(ProtocolTest, OneCommandPerPassInArrivalOrder) {
  node.send({CMD_READ_CLOCK});
  node.send({CMD_FETCH_QUEUED});
  net.step();
  std::vector<Bytes> first = node.serial.take();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0][0], RSP_CLOCK);
  net.step();
  std::vector<Bytes> second = node.serial.take();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0], Bytes{RSP_QUEUE_EMPTY});
}

// The frames of one wake are all served before the loop idles again; a quiet
// link lets it sleep.
TEST_F(ProtocolTest, LoopDoesNotIdleWhileCommandsOrAListingAreUnderWay) {
  net.step();
  node.mesh.millisUntilDue(5000);
  node.send({CMD_READ_CLOCK});
  net.step();
  // Still zero although the only command has been answered: the node asks for one more pass, and
  // only after that pass finds nothing may it sleep.
  EXPECT_EQ(node.mesh.millisUntilDue(5000), 0u);
  net.step();
  EXPECT_GT(node.mesh.millisUntilDue(5000), 0u);

  node.send({CMD_LIST_CONTACTS});
  net.step();
  EXPECT_EQ(node.mesh.millisUntilDue(5000), 0u);  // begin frame sent, end frame still due
  net.step();
  node.mesh.millisUntilDue(5000);
  // Nothing has been taken since the test began, so the clock answer and the begin frame are in
  // the list too; the end frame is the last one.
  EXPECT_EQ(node.serial.take().back(), (Bytes{RSP_CONTACTS_END, 0, 0, 0, 0}));
  net.step();
  EXPECT_GT(node.mesh.millisUntilDue(5000), 0u);
}

TEST_F(ProtocolTest, SettingsCommandsValidateBeforeChanging) {
  // Each of these four frames has one bad field and is otherwise acceptable: frequency, bandwidth,
  // spreading factor 13, then coding rate 4. The spreading factor read afterwards is still 8, so a
  // refused frame has stored nothing.
  EXPECT_EQ(reply(cat({{CMD_WRITE_RADIO}, u32le(149999), u32le(125000), {9, 5}})), (Bytes{RSP_ERROR, ERR_INVALID}));
  EXPECT_EQ(reply(cat({{CMD_WRITE_RADIO}, u32le(915000), u32le(6999), {9, 5}})), (Bytes{RSP_ERROR, ERR_INVALID}));
  EXPECT_EQ(reply(cat({{CMD_WRITE_RADIO}, u32le(915000), u32le(125000), {13, 5}})), (Bytes{RSP_ERROR, ERR_INVALID}));
  EXPECT_EQ(reply(cat({{CMD_WRITE_RADIO}, u32le(915000), u32le(125000), {9, 4}})), (Bytes{RSP_ERROR, ERR_INVALID}));
  EXPECT_EQ(node.mesh.getNodePrefs()->sf, 8);

  // The frequency is sent in thousandths of the host's unit, so 2500000 arrives as 2500.0. The
  // optional byte after the coding rate switches repeating on.
  EXPECT_EQ(reply(cat({{CMD_WRITE_RADIO}, u32le(2500000), u32le(500000), {12, 8, 1}})), Bytes{RSP_OK});
  EXPECT_EQ(node.host.sf, 12);
  EXPECT_FLOAT_EQ(node.host.freq, 2500.0f);
  EXPECT_TRUE(node.mesh.getNodePrefs()->isRepeatEn());

  Bytes long_name = cat({{CMD_WRITE_NODE_NAME}, text("0123456789012345678901234567890123456789")});
  EXPECT_EQ(reply(long_name), Bytes{RSP_OK});
  // 40 characters are accepted but cut to 31, not refused.
  EXPECT_STREQ(node.mesh.getNodePrefs()->node_name, "0123456789012345678901234567890");

  // The limit itself is valid: 90000000 is exactly 90 degrees. One millionth more is refused, and
  // the stored latitude stays at 90.0.
  EXPECT_EQ(reply(cat({{CMD_WRITE_POSITION}, u32le(90000000), u32le(0)})), Bytes{RSP_OK});
  EXPECT_EQ(reply(cat({{CMD_WRITE_POSITION}, u32le(90000001), u32le(0)})), (Bytes{RSP_ERROR, ERR_INVALID}));
  EXPECT_DOUBLE_EQ(node.host.fake_sensors.node_lat, 90.0);

  // An excessive second value is lowered to 64 and still answered with RSP_OK, unlike the range
  // errors above.
  EXPECT_EQ(reply({CMD_WRITE_AUTOADD, 0x05, 200}), Bytes{RSP_OK});
  EXPECT_EQ(reply({CMD_READ_AUTOADD}), (Bytes{RSP_AUTOADD, 0x05, 64}));

  uint32_t now = node.root.rtc.getCurrentTime();
  // Setting the clock to the time it already shows is allowed; only a step backwards is refused.
  EXPECT_EQ(reply(cat({{CMD_WRITE_CLOCK}, u32le(now)})), Bytes{RSP_OK});
  EXPECT_EQ(reply(cat({{CMD_WRITE_CLOCK}, u32le(now - 1)})), (Bytes{RSP_ERROR, ERR_INVALID}));
}

TEST_F(ProtocolTest, SigningCollectsUpToTheLimitAndSignsWithTheNodeKey) {
  // The limit is sent low byte first: 0x00, 0x20, 0, 0 is 0x2000, or 8192 bytes, which the loop
  // below fills with 64 chunks of 128.
  EXPECT_EQ(reply({CMD_SIGN_BEGIN}), (Bytes{RSP_SIGN_READY, 0, 0x00, 0x20, 0, 0}));
  Bytes chunk = cat({{CMD_SIGN_APPEND}, Bytes(128, 0xAB)});
  for (int i = 0; i < 64; i++) ASSERT_EQ(reply(chunk), Bytes{RSP_OK}) << i;  // 8192 bytes
  // One byte over the limit is refused without spoiling the collected data: the signature below
  // still verifies over exactly 8192 bytes.
  EXPECT_EQ(reply({CMD_SIGN_APPEND, 1}), (Bytes{RSP_ERROR, ERR_NO_RESOURCE}));
  Bytes sig = reply({CMD_SIGN_COMPLETE});
  ASSERT_EQ(sig.size(), 65u);
  Bytes msg(8192, 0xAB);
  EXPECT_TRUE(node.mesh.self_id.verify(&sig[1], msg.data(), (int)msg.size()));
  // Completing ends the signing session, so a second attempt has no buffer to sign.
  EXPECT_EQ(reply({CMD_SIGN_COMPLETE}), (Bytes{RSP_ERROR, ERR_WRONG_STATE}));
}

TEST_F(ProtocolTest, PolicyAnswers) {
  ProbeMesh& m = node.mesh;
  // 500 + 16 x 100 = 2100 for a flood. A direct send allows (6 x 100 + 250) for each hop plus one:
  // 500 + 850 x 3 = 3050 for two hops. 0x42 gives the same result because its low six bits hold
  // the hop count and the upper bits only the hash size.
  EXPECT_EQ(m.calcFloodTimeoutMillisFor(100), 2100u);
  EXPECT_EQ(m.calcDirectTimeoutMillisFor(100, 2), 3050u);
  EXPECT_EQ(m.calcDirectTimeoutMillisFor(100, 0x42), 3050u);
  EXPECT_EQ(m.calcRxDelay(0.1f, 500), 0);

  NodePrefs* p = m.getNodePrefs();
  // At 0 every type tried is added, whatever autoadd_config holds. At 1 the config bits decide:
  // 0x04 admits type 2 alone, while 0x01 is not a type but the permission to overwrite when the
  // table is full.
  p->manual_add_contacts = 0;
  for (uint8_t t = 0; t < 6; t++) EXPECT_TRUE(m.shouldAutoAddContactType(t)) << int(t);
  p->manual_add_contacts = 1;
  p->autoadd_config = 0x04;
  for (uint8_t t = 0; t < 6; t++) EXPECT_EQ(m.shouldAutoAddContactType(t), t == 2) << int(t);
  EXPECT_FALSE(m.shouldOverwriteWhenFull());
  p->autoadd_config = 0x01;
  EXPECT_TRUE(m.shouldOverwriteWhenFull());
}

}  // namespace
}  // namespace companion_test

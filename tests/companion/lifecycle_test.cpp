// Start-up (identity, default name, settings and their clamping, default
// channel, radio), the lazy contacts save, restarts, and flood scoping.
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iterator>

#include <gtest/gtest.h>

#include "companion_fixture.h"

namespace companion_test {
namespace {

// Follows a node through start, storage and restart by editing or inspecting the files under its
// root directory and then reading back its settings, keys, contacts and channels. net.restart()
// builds a new node over the same files, so earlier references to the node are dead and anything
// needed later is copied first. Different seeds across a restart show whether an identity was
// loaded or newly made. The scope tests instead parse the packet that the node put on the medium.
bool fileExists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

// Leaves position and lastmod at zero. The name needs no terminator of its own, because the buffer
// is already zeroed.
Bytes contactRecord(const mesh::LocalIdentity& id, const char* name) {
  Bytes rec(CONTACT_FRAME_SIZE, 0);
  rec[0] = CMD_WRITE_CONTACT;
  memcpy(&rec[1], id.pub_key, 32);
  rec[33] = ADV_TYPE_CHAT;
  rec[35] = 0xFF;
  memcpy(&rec[100], name, strlen(name));
  return rec;
}

Bytes replyOf(CompanionNet& net, Node& n, const Bytes& cmd) {
  return net.reply(n, cmd);
}

TEST(LifecycleTest, FirstStartCreatesIdentityNameChannelAndRadioDefaults) {
  CompanionNet net;
  Node& n = net.add(10);
  EXPECT_TRUE(fileExists(n.root.file("/identity/_main.id")));
  EXPECT_NE(n.pubKey()[0], 0x00);
  EXPECT_NE(n.pubKey()[0], 0xFF);
  char hex[9];
  mesh::Utils::toHex(hex, n.pubKey(), 4);
  // The default name is the first four key bytes in hex, eight characters.
  EXPECT_STREQ(n.mesh.getNodePrefs()->node_name, hex);
  // Read from the host side, so these are the values handed to the radio and not just the stored
  // settings.
  EXPECT_FLOAT_EQ(n.host.freq, 869.618f);
  EXPECT_FLOAT_EQ(n.host.bw, 62.5f);
  EXPECT_EQ(n.host.sf, 8);
  EXPECT_EQ(n.host.cr, 5);
  EXPECT_EQ(n.host.tx_power, 22);

  Bytes ch = replyOf(net, n, {CMD_READ_CHANNEL, 0});
  // Code, slot, 32 name bytes and 16 key bytes make 50; the name starts at byte 2 and the key at
  // 34.
  ASSERT_EQ(ch.size(), 50u);
  EXPECT_STREQ(reinterpret_cast<const char*>(&ch[2]), "Public");
  uint8_t psk[16];
  ASSERT_EQ(channel_key::decodeBase64("Qm7vTfL2xWk9RdZ4pHc3Bg==", psk, sizeof(psk)), 16u);
  EXPECT_EQ(0, memcmp(&ch[34], psk, 16));
}

TEST(LifecycleTest, StoredSettingsOutOfRangeAreClampedAtStart) {
  CompanionNet net;
  Node& n = net.add(11);
  {
    // The enclosing block closes the stream, so the text is on disk before the restart reads it.
    std::ofstream prefs(n.root.file("/prefs.json"));
    prefs << "{name:\"kept\",radio:{sf:4,tx:30,bw:7.0,freq:100,cr:9,af:12,rxdelay:25}}";
  }
  Node& r = net.restart(0, 11);
  NodePrefs* p = r.mesh.getNodePrefs();
  EXPECT_STREQ(p->node_name, "kept");
  // Each number moves to the nearest limit: 4 rises to 5 here, and a transmit power of 30 falls to
  // 22 below.
  EXPECT_EQ(p->sf, 5);
  EXPECT_EQ(p->tx_power_dbm, 22);
  EXPECT_FLOAT_EQ(p->bw, 7.8f);
  EXPECT_FLOAT_EQ(p->freq, 150.0f);
  EXPECT_EQ(p->cr, 8);
  EXPECT_FLOAT_EQ(p->airtime_factor, 9.0f);
  EXPECT_FLOAT_EQ(p->rx_delay_base, 20.0f);
  // The radio must be set up from the clamped values, so clamping has to come before radio setup.
  EXPECT_EQ(r.host.sf, 5);
  EXPECT_FLOAT_EQ(r.host.bw, 7.8f);
}

// Values no setting command accepts; a hash mode above 2 would stop every flood.
TEST(LifecycleTest, DamagedSettingsAreClampedToWhatTheCommandsAccept) {
  CompanionNet net;
  Node& n = net.add(14);
  {
    std::ofstream prefs(n.root.file("/prefs.json"));
    prefs << "{lat:123.5,lon:-200,radio:{hash_mode:97},comp:{auto_max:200,pin:42,tel_base:9,tel_loc:2}}";
  }
  Node& r = net.restart(0, 14);
  NodePrefs* p = r.mesh.getNodePrefs();
  EXPECT_EQ(p->path_hash_mode, 2);
  EXPECT_EQ(p->autoadd_max_hops, 64);
  // Unlike the numbers around it, a bad pin is not moved to a limit but reset to 0.
  EXPECT_EQ(p->ble_pin, 0u);
  EXPECT_EQ(p->telemetry_mode_base, 3);
  // Already in range at 2, so it shows that valid values pass through unchanged.
  EXPECT_EQ(p->telemetry_mode_loc, 2);
  EXPECT_DOUBLE_EQ(p->node_lat, 90.0);
  EXPECT_DOUBLE_EQ(p->node_lon, -180.0);
  // The sensors hold their own copy of the position, which must receive the clamped value too.
  EXPECT_DOUBLE_EQ(r.host.sensors().node_lat, 90.0);
}

// The older binary settings file is converted to the text file at the first
// start; what is converted is what the node uses, so a second start (which
// reads the text) has the same settings, even from values out of range.
TEST(LifecycleTest, ConvertedOldSettingsAreTheClampedOnes) {
  CompanionNet net;
  Node& n = net.add(17);
  {
    std::string old(OLD_PREFS_SIZE, '\0');
    // One value far out of range and one valid, to tell clamping from overwriting.
    double lat = 1e10, lon = -151.25;
    memcpy(&old[40], &lat, 8);
    memcpy(&old[48], &lon, 8);
    old[60] = 40;  // sf
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // restart.
    std::ofstream(n.root.file("/new_prefs"), std::ios::binary) << old;
    ::remove(n.root.file("/prefs.json").c_str());
  }
  Node& first = net.restart(0, 17);
  EXPECT_DOUBLE_EQ(first.mesh.getNodePrefs()->node_lat, 90.0);
  EXPECT_EQ(first.mesh.getNodePrefs()->sf, 12);
  // This start reads the converted text; had the unclamped values been written there, they would
  // have to be clamped again.
  Node& second = net.restart(0, 17);
  EXPECT_DOUBLE_EQ(second.mesh.getNodePrefs()->node_lat, 90.0);
  EXPECT_DOUBLE_EQ(second.mesh.getNodePrefs()->node_lon, -151.25);
  EXPECT_EQ(second.mesh.getNodePrefs()->sf, 12);
}

// A short identity file and one whose public key is not its private key's:
// each is moved aside and replaced by a new, consistent identity.
TEST(LifecycleTest, DamagedIdentityIsMovedAsideAndReplaced) {
  struct Case {
    const char* what;
    // Edits the stored bytes in place, so the same string later serves as the expected content of
    // the moved file.
    std::function<void(std::string&)> damage;
  };
  const Case cases[] = {
      {"short", [](std::string& f) { f.resize(95); }},
      {"mismatched pair", [](std::string& f) { f[5] ^= 0x40; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompanionNet net;
    Node& n = net.add(15);
    // Copied, because the node behind n does not outlive the restart.
    Bytes old_key = key(n.pubKey());
    const std::string path = n.root.file("/identity/_main.id");
    std::string bytes;
    {
      std::ifstream in(path, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // A 32-byte public key and a 64-byte private key. Cutting to 95 leaves the file one byte
    // short, while flipping a bit keeps its length but breaks the pair.
    ASSERT_EQ(bytes.size(), 96u);
    c.damage(bytes);
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << bytes;
    }
    Node& r = net.restart(0, 25);  // another seed: another new key
    EXPECT_NE(key(r.pubKey()), old_key);
    std::string aside;
    {
      std::ifstream in(path + ".bad", std::ios::binary);
      aside.assign(std::istreambuf_iterator<char>(in), {});
    }
    // The damaged file must survive byte for byte under the new name.
    EXPECT_EQ(aside, bytes);
    mesh::LocalIdentity check;
    // Reads just the private key, so the public key is worked out afresh and can be compared with
    // the node's.
    check.readFrom(r.mesh.self_id.prv_key, PRV_KEY_SIZE);
    EXPECT_EQ(key(check.pub_key), key(r.pubKey()));
    // The new identity is the stored one from now on.
    Bytes new_key = key(r.pubKey());
    Node& again = net.restart(0, 16);  // r is gone from here on
    EXPECT_EQ(key(again.pubKey()), new_key);
  }
}

TEST(LifecycleTest, BurstOfContactChangesIsWrittenOnce5sAfterTheLast) {
  CompanionNet net;
  Node& n = net.add(12);
  tarnwick_test::SeededRNG rng(3);
  mesh::LocalIdentity a(&rng), b(&rng);
  const std::string file = n.root.file("/contacts3");

  ASSERT_EQ(replyOf(net, n, contactRecord(a, "a")), Bytes{RSP_OK});
  // Shorter than the 5 s delay, so the first change is still unsaved when the second one restarts
  // the wait.
  net.run(3000);
  ASSERT_EQ(replyOf(net, n, contactRecord(b, "b")), Bytes{RSP_OK});
  net.run(4900);
  EXPECT_FALSE(fileExists(file));  // 7.9 s after the first change, 4.9 s after the second
  // Brings the time since the second change to 5.1 s, just past the delay.
  net.run(200);
  EXPECT_TRUE(fileExists(file));
  EXPECT_FALSE(n.mesh.isContactsSavePending());
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // Both contacts are in the file, so the one late save covered the whole burst.
  EXPECT_EQ(st.st_size, 2 * CONTACT_RECORD_SIZE);
}

TEST(LifecycleTest, RestartKeepsIdentityAndSavedContacts) {
  CompanionNet net;
  Node& n = net.add(13);
  Bytes old_key = key(n.pubKey());
  tarnwick_test::SeededRNG rng(4);
  mesh::LocalIdentity a(&rng);
  ASSERT_EQ(replyOf(net, n, contactRecord(a, "a")), Bytes{RSP_OK});
  // Lets the delayed save run; until then the contact is not in the file that the restart reads.
  net.run(5100);

  Node& r = net.restart(0, 99);  // another seed: a new key would differ
  EXPECT_EQ(key(r.pubKey()), old_key);
  Bytes rec = replyOf(net, r, cat({{CMD_READ_CONTACT}, key(a.pub_key)}));
  ASSERT_EQ(rec.size(), 148u);
  EXPECT_STREQ(reinterpret_cast<const char*>(&rec[100]), "a");
}

TEST(LifecycleTest, RestartCommandWritesThePendingSaveFirst) {
  CompanionNet net;
  Node& n = net.add(14);
  tarnwick_test::SeededRNG rng(5);
  mesh::LocalIdentity a(&rng);
  ASSERT_EQ(replyOf(net, n, contactRecord(a, "a")), Bytes{RSP_OK});
  n.send(cat({{CMD_RESTART}, text("reboot")}));
  // A single pass is far too short for the delayed save, so the file checked below must come from
  // the restart command itself.
  net.step();
  // The fake board only counts reboots, so the node can still be examined afterwards.
  EXPECT_EQ(n.host.fake_board.reboots, 1);
  EXPECT_TRUE(n.serial.take().empty());
  EXPECT_TRUE(fileExists(n.root.file("/contacts3")));
}

TEST(LifecycleTest, ChannelWriteIsSavedAtOnceAndSurvivesRestart) {
  CompanionNet net;
  Node& n = net.add(15);
  // Slot 39 is the highest accepted; 40 is refused below.
  Bytes w = cat({{CMD_WRITE_CHANNEL, 39}, Bytes(32, 0), Bytes(16, 0x42)});
  memcpy(&w[2], "team", 4);
  ASSERT_EQ(replyOf(net, n, w), Bytes{RSP_OK});
  Bytes w40 = w;
  w40[1] = 40;
  EXPECT_EQ(replyOf(net, n, w40), (Bytes{RSP_ERROR, ERR_NO_ENTRY}));
  // Follows the write without running the net any further, so a delayed save would lose the
  // channel.
  Node& r = net.restart(0, 15);
  Bytes ch = replyOf(net, r, {CMD_READ_CHANNEL, 39});
  EXPECT_STREQ(reinterpret_cast<const char*>(&ch[2]), "team");
  EXPECT_EQ(ch[34], 0x42);
}

// Floods to a contact: the scope decides the route type and transport codes.
class ScopeTest : public ::testing::Test {
protected:
  CompanionNet net;
  Node& n = net.add(16);
  tarnwick_test::SeededRNG rng{6};
  // Takes its key from rng, which must therefore be declared first.
  mesh::LocalIdentity peer{&rng};

  // The contact is stored without a path, so texts to it go out by flood and the scope gets to
  // decide the route type.
  void SetUp() override { ASSERT_EQ(replyOf(net, n, contactRecord(peer, "p")), Bytes{RSP_OK}); }
  // Sends one text and parses the last packet in the log. If nothing is sent within 2 s the test
  // is marked failed and a default packet is returned.
  mesh::Packet lastTextSent() {
    // Must come before sending, or the wait below could be met by an older transmission.
    net.medium.clearLog();
    EXPECT_EQ(replyOf(net, n, sendTextCmd(peer.pub_key, "hi"))[0], RSP_SENDING);
    net.runUntil(2000, [&] { return !net.medium.transmissions().empty(); });
    mesh::Packet p;
    EXPECT_FALSE(net.medium.transmissions().empty());
    // A failed EXPECT does not leave the function, and back() on an empty log would be undefined.
    if (!net.medium.transmissions().empty()) {
      const auto& t = net.medium.transmissions().back();
      p.readFrom(t.bytes.data(), static_cast<uint8_t>(t.bytes.size()));
    }
    return p;
  }
};

TEST_F(ScopeTest, DefaultScopeKeyGivesItsCodeAndASecondZero) {
  // A 31-byte name field followed by a 16-byte key; with the code byte that is 48, the length of
  // the read answer too.
  Bytes scope = cat({{CMD_WRITE_DEFAULT_SCOPE}, Bytes(31, 0), Bytes(16, 0x33)});
  memcpy(&scope[1], "#region", 7);
  ASSERT_EQ(replyOf(net, n, scope), Bytes{RSP_OK});
  mesh::Packet p = lastTextSent();
  EXPECT_EQ(p.getRouteType(), ROUTE_FLOOD_SCOPED);
  TransportKey k;
  memset(k.key, 0x33, sizeof(k.key));
  // The code depends on the packet as well as the key, so it is calculated over the packet that
  // was sent.
  EXPECT_EQ(p.transport_codes[0], k.calcTransportCode(&p));
  EXPECT_EQ(p.transport_codes[1], 0);

  Bytes rd = replyOf(net, n, {CMD_READ_DEFAULT_SCOPE});
  ASSERT_EQ(rd.size(), 48u);
  EXPECT_STREQ(reinterpret_cast<const char*>(&rd[1]), "#region");
}

TEST_F(ScopeTest, UnscopedSendingIgnoresTheDefaultKey) {
  Bytes scope = cat({{CMD_WRITE_DEFAULT_SCOPE}, Bytes(31, 0), Bytes(16, 0x33)});
  memcpy(&scope[1], "#region", 7);
  ASSERT_EQ(replyOf(net, n, scope), Bytes{RSP_OK});
  // A 1 here turns scoping off and needs no key, while a 0 is followed by a temporary key. The
  // default stays stored but is not used.
  ASSERT_EQ(replyOf(net, n, {CMD_WRITE_TEMP_SCOPE, 1}), Bytes{RSP_OK});
  EXPECT_EQ(lastTextSent().getRouteType(), ROUTE_FLOOD);
}

TEST_F(ScopeTest, TemporaryScopeWinsOverTheDefault) {
  Bytes scope = cat({{CMD_WRITE_DEFAULT_SCOPE}, Bytes(31, 0), Bytes(16, 0x33)});
  memcpy(&scope[1], "#region", 7);
  ASSERT_EQ(replyOf(net, n, scope), Bytes{RSP_OK});
  ASSERT_EQ(replyOf(net, n, cat({{CMD_WRITE_TEMP_SCOPE, 0}, Bytes(16, 0x44)})), Bytes{RSP_OK});
  mesh::Packet p = lastTextSent();
  TransportKey k;
  memset(k.key, 0x44, sizeof(k.key));
  EXPECT_EQ(p.getRouteType(), ROUTE_FLOOD_SCOPED);
  // Calculated with the 0x44 key, so a packet scoped with the default 0x33 key would not match.
  EXPECT_EQ(p.transport_codes[0], k.calcTransportCode(&p));
}

}  // namespace
}  // namespace companion_test

// The preferences text: exact written form, the reader's grammar, value
// widths, and conversion of the older binary file.
#include <gtest/gtest.h>

#include <cmath>

#include "store_fixture.h"

using namespace store_test;

namespace {

// The reader consumes `in` from `pos`, while everything written collects in `out`. write_limit
// caps the total size of `out`, not the size of one write.
class TextStream : public Stream {
public:
  std::string in, out;
  size_t pos = 0;
  size_t write_limit = SIZE_MAX;
  explicit TextStream(std::string text = "") : in(std::move(text)) {}
  size_t write(uint8_t b) override { return write(&b, 1); }
  size_t write(const uint8_t* b, size_t n) override {
    // With a limit of 10 and 8 bytes already stored, a 5-byte write stores 2 and returns 2. Later
    // writes return 0.
    if (out.size() + n > write_limit) n = write_limit - out.size();
    out.append((const char*)b, n);
    return n;
  }
  int available() override { return (int)(in.size() - pos); }
  // The cast keeps bytes from 0x80 up positive, so that 0xFF is not mistaken for the -1 that marks
  // the end.
  int read() override { return pos < in.size() ? (uint8_t)in[pos++] : -1; }
  int peek() override { return pos < in.size() ? (uint8_t)in[pos] : -1; }
};

// The adjacent literals join into one line without blanks or a line end. Radio fractions have four
// decimals, but a zero rxdelay, lat or lon is a bare 0.
const char* kDefaultLine =
    "{name:\"8A3F12CE\",lat:0,lon:0,radio:{freq:869.6180,bw:62.5000,sf:8,cr:5,rxgain:1,tx:22,af:1.0000,"
    "rxdelay:0,hash_mode:0,multi_ack:0},gps:{en:0,int:0,adv_loc:0},repeat:{disable:1},comp:{auto_max:0,"
    "defs_nm:\"\",defs_key:\"00000000000000000000000000000000\",pin:0,buzz_q:0,vibe_q:0,auto_add:0,"
    "man_add:0,tel_base:0,tel_loc:0,tel_env:0}}";

// A failed save is reported as a test failure, but whatever text was written is still returned.
std::string save(NodePrefs& p) {
  TextStream s;
  EXPECT_TRUE(p.saveSerial(s));
  return s.out;
}

// p is not reset first, so fields that the text does not name keep their values. A false result
// can still leave p changed, because members are applied as they are read.
bool load(NodePrefs& p, const std::string& text) {
  TextStream s(text);
  return p.loadSerial(s);
}

TEST(PrefsText, DefaultsWriteTheExactLine) {
  NodePrefs p;
  strcpy(p.node_name, "8A3F12CE");
  EXPECT_EQ(kDefaultLine, save(p));
}

TEST(PrefsText, RoundTripOfEveryField) {
  NodePrefs p;
  // Holds the four characters that the writer escapes: quote, newline, carriage return and
  // backslash.
  strcpy(p.node_name, "quote\" nl\n cr\r bs\\ end");
  p.node_lat = -33.865143;
  p.node_lon = 151.2099;
  p.freq = 915.25f;
  p.bw = 250;
  p.sf = 12;
  p.cr = 8;
  p.rx_boosted_gain = 0;
  p.tx_power_dbm = -9;
  p.airtime_factor = 2.5f;
  p.rx_delay_base = -0.5f;
  p.path_hash_mode = 2;
  p.multi_acks = 1;
  p.gps_enabled = 1;
  // Above 2147483647, so going through a signed 32-bit value would corrupt it.
  p.gps_interval = 4000000000u;
  p.advert_loc_policy = 1;
  // The text stores the opposite sense: repeating enabled is written as disable:0.
  p.setRepeatEn(true);
  p.autoadd_max_hops = 3;
  strcpy(p.default_scope_name, "#scope");
  for (int i = 0; i < 16; i++) p.default_scope_key[i] = (uint8_t)(0xA0 + i);
  p.ble_pin = 123456;
  p.buzzer_quiet = 1;
  p.vibe_quiet = 1;
  p.autoadd_config = 0x1E;
  p.manual_add_contacts = 1;
  p.telemetry_mode_base = 2;
  p.telemetry_mode_loc = 1;
  p.telemetry_mode_env = 3;
  std::string text = save(p);
  EXPECT_NE(text.find("name:\"quote\\\" nl\\n cr\\r bs\\\\ end\""), std::string::npos) << text;
  EXPECT_NE(text.find("rxdelay:-0.5000"), std::string::npos);
  EXPECT_NE(text.find("defs_key:\"A0A1A2A3A4A5A6A7A8A9AAABACADAEAF\""), std::string::npos);

  NodePrefs q;
  ASSERT_TRUE(load(q, text));
  // Comparing the two texts covers every written field at once. The direct comparisons below also
  // catch a value that the writer itself got wrong.
  EXPECT_EQ(text, save(q));
  EXPECT_STREQ(p.node_name, q.node_name);
  EXPECT_TRUE(q.isRepeatEn());
  EXPECT_EQ(4000000000u, q.gps_interval);
  EXPECT_EQ(-9, q.tx_power_dbm);
  // Coordinates are written with six decimals, so the value read back matches only to about that
  // precision.
  EXPECT_NEAR(-33.865143, q.node_lat, 1e-6);
}

TEST(PrefsText, NumberForms) {
  NodePrefs p;
  p.airtime_factor = 0.1f;
  p.rx_delay_base = -0.5f;
  p.node_lat = 0;
  p.node_lon = 1.0 / 3;
  std::string t = save(p);
  EXPECT_NE(t.find("af:0.1000"), std::string::npos) << t;
  EXPECT_NE(t.find("rxdelay:-0.5000"), std::string::npos);
  EXPECT_NE(t.find("lat:0,"), std::string::npos);
  EXPECT_NE(t.find("lon:0.333333,"), std::string::npos);
}

// A copy must work on its own fields. If b still referred to a's, save(b) would print 11, and if c
// referred to b's, the load into c would turn b.sf into 7.
TEST(PrefsText, CopiedRecordDescribesItself) {
  NodePrefs a;
  a.sf = 11;
  NodePrefs b = a;
  b.sf = 9;
  NodePrefs c;
  c = b;
  EXPECT_NE(save(b).find("sf:9,"), std::string::npos);
  EXPECT_NE(save(c).find("sf:9,"), std::string::npos);
  EXPECT_NE(save(a).find("sf:11,"), std::string::npos);
  ASSERT_TRUE(load(c, "{radio:{sf:7}}"));
  EXPECT_EQ(7, c.sf);
  EXPECT_EQ(9, b.sf);
}

struct GrammarCase {
  const char* text;
  bool ok;
  const char* name_after;  // node_name afterwards ("-" = untouched)
};

TEST(PrefsReader, GrammarTable) {
  const GrammarCase cases[] = {
      {"{name:\"x\"}", true, "x"},
      {"{ name: \"x\" }", true, "x"},
      {"\n\t{name:\"x\"}\r\n", true, "x"},
      {"{name:\"x\",}", false, "x"},         // comma without member; value before it stays
      {"{}", false, "-"},                    // empty object
      {"{name :\"x\"}", false, "-"},         // blank after key
      {"{na me:\"x\"}", false, "-"},         // blank inside key
      {"{name:\"x\"", false, "x"},           // input ends inside the object
      {"", false, "-"},
      {"name:\"x\"", false, "-"},            // no object
      {"{name:\"a\\/b\"}", true, "a/b"},      // escaped slash
      {"{name:\"a\\tb\"}", false, "-"},       // unknown escape
      {"{name:\"x\"}{lat:1}", false, "x"},   // a second object
      {"{unknown:5,name:\"y\"}", true, "y"}, // unknown keys ignored
      {"{lat:1E5}", false, "-"},             // upper case in an unquoted value
      {"{lat:1e5}", true, "-"},
      {"{lat:\"unterminated}", false, "-"},
      {"{radio:{sf:9}name:\"z\"}", true, "z"},  // member straight after a closing brace
      {"{radio:{sf:9} }", true, "-"},
      {"{radio:{sf:9}},", false, "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    NodePrefs p;
    // The marker is set before each load, so a case that expects "-" proves that the name was
    // never assigned, even when the load fails.
    strcpy(p.node_name, "-");
    EXPECT_EQ(c.ok, load(p, c.text));
    EXPECT_STREQ(c.name_after, p.node_name);
  }
}

TEST(PrefsReader, PartialApplicationKeepsOtherValues) {
  NodePrefs p;
  p.cr = 7;
  ASSERT_TRUE(load(p, "{radio:{sf:12}}"));
  EXPECT_EQ(12, p.sf);
  EXPECT_EQ(7, p.cr);
  NodePrefs defaults;
  // Once the two fields known to differ are put back, equal texts show that the load changed
  // nothing else.
  p.sf = defaults.sf;
  p.cr = defaults.cr;
  EXPECT_EQ(save(defaults), save(p));

  // Values before an error stay, later ones do not come.
  NodePrefs q;
  // The upper-case E in bw stops the reader: sf and cr before it are applied, while tx after it
  // keeps its default of 22.
  EXPECT_FALSE(load(q, "{radio:{sf:10,cr:6,bw:1E2,tx:5}}"));
  EXPECT_EQ(10, q.sf);
  EXPECT_EQ(6, q.cr);
  EXPECT_EQ(22, q.tx_power_dbm);
}

TEST(PrefsReader, KeysAndValuesMatchTheirLevel) {
  NodePrefs p;
  // sf at the top level is not radio.sf; radio as a scalar is ignored.
  EXPECT_TRUE(load(p, "{sf:3,radio:5,disable:0}"));
  EXPECT_EQ(8, p.sf);
  // Repeating is off by default, and the top-level disable:0 must not switch it on; only the
  // member inside repeat does.
  EXPECT_FALSE(p.isRepeatEn());
  EXPECT_TRUE(load(p, "{repeat:{disable:0}}"));
  EXPECT_TRUE(p.isRepeatEn());
  // A key reused at a different depth does not leak into the nested object.
  EXPECT_TRUE(load(p, "{radio:{sf:9},radio:10}"));
  // The later scalar radio:10 is accepted but ignored, so the 9 from the nested object stays.
  EXPECT_EQ(9, p.sf);
}

// The reader's limits, 15 characters for a key and 127 for a value, are separate from the field
// sizes. Exceeding a reader limit fails the load, while text too long only for its field is cut
// and the load succeeds.
TEST(PrefsReader, LengthLimits) {
  NodePrefs p;
  EXPECT_TRUE(load(p, "{abcdefghijklmno:1}"));   // 15-char key
  EXPECT_FALSE(load(p, "{abcdefghijklmnop:1}")); // 16-char key
  std::string v127(127, '1'), v128(128, '1');
  EXPECT_TRUE(load(p, "{gps:{int:" + v127 + "}}"));
  EXPECT_FALSE(load(p, "{gps:{int:" + v128 + "}}"));
  EXPECT_TRUE(load(p, "{name:\"" + std::string(127, 'n') + "\"}"));
  EXPECT_EQ(std::string(31, 'n'), p.node_name);  // cut to the field
  EXPECT_FALSE(load(p, "{name:\"" + std::string(128, 'n') + "\"}"));
  EXPECT_TRUE(load(p, "{comp:{defs_nm:\"" + std::string(40, 's') + "\"}}"));
  // This field holds 30 characters, one fewer than the node name.
  EXPECT_EQ(std::string(30, 's'), p.default_scope_name);
}

TEST(PrefsReader, NestingDepth) {
  // Builds `levels` objects inside each other: nested(3) gives {a:{a:{a:1}}}. The key is unknown
  // to the reader, so only the depth decides the result.
  auto nested = [](int levels) {
    std::string s;
    for (int i = 1; i < levels; i++) s += "{a:";
    s += "{a:1}";
    for (int i = 1; i < levels; i++) s += "}";
    return s;
  };
  NodePrefs p;
  EXPECT_TRUE(load(p, nested(7)));
  EXPECT_FALSE(load(p, nested(8)));
}

TEST(PrefsReader, ValueWidthsAndConversions) {
  // Each row gives all three results, so the defaults 8, 22 and 0 also show that the fields not
  // named were left alone. Narrowing keeps the low bits: 300 - 256 = 44 for the unsigned byte, 200
  // - 256 = -56 for the signed one, and 4294967296 leaves 0 in 32 bits.
  const struct {
    const char* text;
    int sf, tx;
    uint32_t pin;
  } cases[] = {
      {"{radio:{sf:300}}", 44, 22, 0},
      {"{radio:{sf:-1}}", 255, 22, 0},
      {"{radio:{tx:200}}", 8, -56, 0},
      {"{radio:{sf:12x}}", 12, 22, 0},  // conversion stops at the first non-digit
      {"{comp:{pin:4294967295}}", 8, 22, 4294967295u},
      {"{comp:{pin:4294967296}}", 8, 22, 0},
      {"{comp:{pin:99999999999999999999999}}", 8, 22, 0xFFFFFFFFu},  // saturates, no overflow
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    NodePrefs p;
    EXPECT_TRUE(load(p, c.text));
    EXPECT_EQ(c.sf, p.sf);
    EXPECT_EQ(c.tx, p.tx_power_dbm);
    EXPECT_EQ(c.pin, p.ble_pin);
  }
  NodePrefs f;
  // Signs, fractions and nan are all accepted as unquoted values; nan passes because its letters
  // are lower case.
  EXPECT_TRUE(load(f, "{radio:{freq:433.5,bw:-7.25},lat:nan}"));
  EXPECT_FLOAT_EQ(433.5f, f.freq);
  EXPECT_FLOAT_EQ(-7.25f, f.bw);
  EXPECT_TRUE(std::isnan(f.node_lat));
}

TEST(PrefsReader, HexFieldOfWrongLengthIsZeroed) {
  NodePrefs p;
  const std::string good = "00112233445566778899aabbccddeeff";
  // Lower-case digits are accepted although the writer produces upper case.
  ASSERT_TRUE(load(p, "{comp:{defs_key:\"" + good + "\"}}"));
  EXPECT_EQ(0xFF, p.default_scope_key[15]);
  EXPECT_EQ(0xAA, p.default_scope_key[10]);
  // One digit short: the key loaded before is cleared completely instead of being partly
  // overwritten, and the load still counts as successful.
  ASSERT_TRUE(load(p, "{comp:{defs_key:\"" + good.substr(0, 31) + "\"}}"));
  for (uint8_t b : p.default_scope_key) EXPECT_EQ(0, b);
}

TEST(PrefsWriter, ShortWriteIsFailure) {
  NodePrefs p;
  strcpy(p.node_name, "8A3F12CE");
  // The limits cut the text at its start, in the middle and just before its final brace. The last
  // shows that even one missing byte must make the save fail.
  for (size_t limit : {(size_t)0, (size_t)10, strlen(kDefaultLine) - 1}) {
    TextStream s;
    s.write_limit = limit;
    EXPECT_FALSE(p.saveSerial(s)) << limit;
  }
}

// ---- files ----

struct PrefsFileTest : ::testing::Test {
  TempRoot root;
  PortduinoMeshFS fs;
  FakeClock clock;
  DataStore store{fs, clock};
  void SetUp() override {
    ASSERT_TRUE(fs.begin());
    store.begin();
  }
};

TEST_F(PrefsFileTest, SaveAndLoad) {
  NodePrefs p;
  strcpy(p.node_name, "8A3F12CE");
  ASSERT_TRUE(store.savePrefs(p));
  EXPECT_EQ(kDefaultLine, root.read("/prefs.json"));
  EXPECT_EQ(0600, root.mode("/prefs.json"));
  // The name has no closing quote, so reading fails there, after sf has already been applied.
  root.write("/prefs.json", "{radio:{sf:11},name:\"bad");
  NodePrefs q;
  store.loadPrefs(q);
  EXPECT_EQ(11, q.sf);  // applied before the malformed part
  // A failed load leaves the default name in place, not a fragment of the malformed one.
  EXPECT_STREQ("NONAME", q.node_name);
}

// Builds the older file byte by byte, with numbers in the host's byte order. memcpy is needed
// because some offsets, such as 86 for a 4-byte number, are unaligned. Bytes that are not set stay
// zero, and `len` cuts the result to imitate a shorter file.
std::string oldPrefsFile(uint8_t client_repeat, size_t len = OLD_PREFS_SIZE) {
  std::string b(OLD_PREFS_SIZE, '\0');
  auto put = [&b](size_t off, const void* v, size_t n) { memcpy(&b[off], v, n); };
  float af = 2.0f, freq = 910.5f, bw = 125.0f, rxd = 1.5f;
  double lat = 51.5, lon = -0.125;
  uint32_t pin = 654321, gint = 77;
  put(0, &af, 4);
  // Copied without a terminator; the zero bytes that follow in the buffer end the string. The same
  // holds for the scope name at 93.
  put(4, "oldnode", 7);
  put(40, &lat, 8);
  put(48, &lon, 8);
  put(56, &freq, 4);
  b[60] = 10;
  b[61] = 6;
  b[62] = (char)client_repeat;
  b[63] = 1;
  put(64, &bw, 4);
  b[68] = 17;
  b[69] = 1;
  b[70] = 2;
  b[71] = 3;
  put(72, &rxd, 4);
  b[76] = 1;
  b[77] = 2;
  b[78] = 1;
  put(80, &pin, 4);
  b[84] = 1;
  b[85] = 1;
  put(86, &gint, 4);
  b[90] = 0x0E;
  b[91] = 4;
  b[92] = 0;
  put(93, "oldscope", 8);
  // Counts from 1 to 16, so a key read from a shifted offset shows up in the check of its last
  // byte.
  for (int i = 0; i < 16; i++) b[124 + i] = (char)(i + 1);
  return b.substr(0, len);
}

// The first load reads the binary file and also writes /prefs.json, leaving the old file in place.
// Every later load must then use the text.
TEST_F(PrefsFileTest, OldBinaryFileIsConvertedOnce) {
  root.write("/new_prefs", oldPrefsFile(1));
  NodePrefs p;
  store.loadPrefs(p);
  EXPECT_TRUE(p.isRepeatEn());
  EXPECT_STREQ("oldnode", p.node_name);
  EXPECT_FLOAT_EQ(2.0f, p.airtime_factor);
  // 51.5 and -0.125 have exact binary forms, so no tolerance is needed.
  EXPECT_DOUBLE_EQ(51.5, p.node_lat);
  EXPECT_DOUBLE_EQ(-0.125, p.node_lon);
  EXPECT_FLOAT_EQ(910.5f, p.freq);
  EXPECT_EQ(10, p.sf);
  EXPECT_EQ(6, p.cr);
  EXPECT_EQ(1, p.manual_add_contacts);
  EXPECT_FLOAT_EQ(125.0f, p.bw);
  EXPECT_EQ(17, p.tx_power_dbm);
  EXPECT_EQ(3, p.telemetry_mode_env);
  EXPECT_FLOAT_EQ(1.5f, p.rx_delay_base);
  EXPECT_EQ(2, p.multi_acks);
  EXPECT_EQ(1, p.path_hash_mode);
  EXPECT_EQ(654321u, p.ble_pin);
  EXPECT_EQ(77u, p.gps_interval);
  EXPECT_EQ(0x0E, p.autoadd_config);
  EXPECT_EQ(4, p.autoadd_max_hops);
  EXPECT_EQ(0, p.rx_boosted_gain);
  EXPECT_STREQ("oldscope", p.default_scope_name);
  EXPECT_EQ(16, p.default_scope_key[15]);
  EXPECT_EQ(0, p.vibe_quiet);

  ASSERT_TRUE(root.exists("/prefs.json"));
  EXPECT_TRUE(root.exists("/new_prefs"));
  std::string converted = root.read("/prefs.json");
  EXPECT_NE(converted.find("repeat:{disable:0}"), std::string::npos) << converted;

  // From now on the text file wins.
  root.write("/new_prefs", oldPrefsFile(0));
  NodePrefs again;
  store.loadPrefs(again);
  EXPECT_TRUE(again.isRepeatEn());
}

TEST_F(PrefsFileTest, ShortOldFileKeepsRemainingFields) {
  // 61 bytes are offsets 0 to 60, and sf sits at 60. cr at 61 is the first field missing, so the 7
  // set beforehand must survive.
  root.write("/new_prefs", oldPrefsFile(0, 61));  // up to and including sf
  NodePrefs p;
  p.cr = 7;
  // Reads the binary format directly, without going through loadPrefs() and its choice between the
  // two files.
  store.loadPrefsInt("/new_prefs", p);
  EXPECT_EQ(10, p.sf);
  EXPECT_EQ(7, p.cr);
  EXPECT_FALSE(p.isRepeatEn());
}

}  // namespace

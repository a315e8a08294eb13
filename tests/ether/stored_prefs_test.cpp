// The kept-settings check: the node's preferences text read back, and the
// differences against a plan named the way the warning prints them.
#include <gtest/gtest.h>

#include "stored_prefs.h"

namespace {

using brackle::NodePlan;

TEST(StoredPrefs, ReadsTheNodesOwnText) {
  std::map<std::string, std::string> m;
  ASSERT_TRUE(brackle::readPrefsText(
      "{name:\"a \\\"b\\\"\",lat:51.5,radio:{freq:869.5250,bw:250.0000,sf:7,tx:14},repeat:{disable:0}}", &m));
  EXPECT_EQ(m["name"], "a \"b\"");
  EXPECT_EQ(m["radio.sf"], "7");
  EXPECT_EQ(m["repeat.disable"], "0");
  for (const char* bad : {"", "{name:\"x\"", "{radio:{sf:7}", "name:1", "{:1}"})
    EXPECT_FALSE(brackle::readPrefsText(bad, &m)) << bad;
}

TEST(StoredPrefs, NamesEachDifferenceWithBothValues) {
  std::map<std::string, std::string> m;
  ASSERT_TRUE(brackle::readPrefsText("{name:\"old\",radio:{freq:869.5250,bw:125.0000,sf:7},repeat:{disable:1}}", &m));
  NodePlan p;
  p.name = "new";
  p.radio.freq_mhz = 869.525;  // same value, stored with four decimals
  p.radio.sf = 9;
  p.radio.cr = 5;  // not stored: the node's default applies
  p.repeat = true;
  auto d = brackle::prefsDifferences(m, p);
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d[0], "name \"old\" (topology \"new\")");
  EXPECT_EQ(d[1], "radio.sf 7 (topology 9)");
  EXPECT_EQ(d[2], "radio.cr node default (topology 5)");
  EXPECT_EQ(d[3], "repeat off (topology on)");
  p.name = "old";
  p.radio = {};
  p.repeat = false;
  EXPECT_TRUE(brackle::prefsDifferences(m, p).empty());
}

}  // namespace

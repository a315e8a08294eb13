// Starts the node program itself and checks what it prints at start-up.
#include "subprocess.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace {

using testproc::Child;
using testproc::TempDir;

// Marks a variable to be removed from the child's environment. An empty string could not do this,
// because it is a value that a test may want to pass.
const char* const kUnset = "\x01";

// The simulation variables removed, so the banner shows its defaults.
std::map<std::string, std::string> cleanEnv() {
  return {{"TARNWICK_SIM_FIRMWARE", kUnset}, {"BRACKLE_NODE_ID", kUnset},
          {"BRACKLE_BIND_ADDR", kUnset},     {"BRACKLE_ETHER", kUnset},
          {"BRACKLE_BOARD", kUnset},         {"TARNWICK_SERIAL_LISTEN", kUnset}};
}

// Returns only lines ended by a newline: "a\nb" gives just "a". A last line that has not fully
// arrived is therefore never compared.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    out.push_back(text.substr(pos, nl - pos));
  }
  return out;
}

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// Once this text appears, the lines printed before it are complete, but the radio line itself may
// still be partial. The version line comes after it, so a test that needs either one waits for a
// later text.
const char* const kLastBannerLine = "radio: ";

TEST(NodeStart, EmptyRootPrintsTheBannerInOrderWithDefaults) {
  TempDir tmp;
  std::string root = tmp.path + "/root";
  ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
  Child node({NODE_PROGRAM, "-d", root}, cleanEnv());
  // Waits for the end of the version line, newline included, so that lines() returns all ten
  // banner lines.
  ASSERT_TRUE(node.waitForOutput("(14 Aug 2026)\n")) << node.out << node.err;
  std::vector<std::string> l = lines(node.out);
  // Has to stop the test when it fails, because the fixed indices below would read past the
  // vector.
  ASSERT_GE(l.size(), 10u) << node.out;
  EXPECT_EQ(l[0], "Portduino is starting, VFS root at " + root);
  EXPECT_TRUE(startsWith(l[1], "Tarnwick: ")) << l[1];
  EXPECT_GT(l[1].size(), std::string("Tarnwick: ").size());
  EXPECT_TRUE(startsWith(l[2], "commit: ")) << l[2];
  // built: YYYY-MM-DD HH:MM:SS UTC
  ASSERT_TRUE(startsWith(l[3], "built: ")) << l[3];
  std::string built = l[3].substr(7);
  // 10 characters of date, a space, 8 of time and 4 of " UTC" make 23. Asserted first so that the
  // positions checked below exist.
  ASSERT_EQ(built.size(), 23u) << built;
  EXPECT_EQ(built[4], '-');
  EXPECT_EQ(built[7], '-');
  EXPECT_EQ(built[10], ' ');
  EXPECT_EQ(built[13], ':');
  EXPECT_EQ(built.substr(19), " UTC");
  EXPECT_EQ(l[4], "board: brackle SX1262");
  EXPECT_EQ(l[5], "filesystem: " + root);
  EXPECT_EQ(l[6], "firmware: (unpackaged)");
  EXPECT_EQ(l[7], "node: ? at ?, ether ?");
  EXPECT_EQ(l[8], "radio: sx1262, max ? dBm at the connector, front end none");
  // The product version (as --version prints it) and the one companion apps see, each named.
  EXPECT_TRUE(startsWith(l[9], "version: 0.")) << l[9];
  EXPECT_NE(l[9].find(" (commit "), std::string::npos) << l[9];
  EXPECT_NE(l[9].find("; firmware version reported to apps: v1.17.1 (14 Aug 2026)"), std::string::npos) << l[9];
  EXPECT_TRUE(node.err.empty()) << node.err;
}

TEST(NodeStart, BannerReportsTheSimulationSettings) {
  TempDir tmp;
  auto env = cleanEnv();
  env["TARNWICK_SIM_FIRMWARE"] = "fw-1.2";
  env["BRACKLE_NODE_ID"] = "7";
  env["BRACKLE_BIND_ADDR"] = "127.0.0.7";
  env["BRACKLE_ETHER"] = "";  // empty reads as unset
  // The empty chip falls back to sx1262 in the radio line, and the blanks after 22 must not show
  // up in it.
  env["BRACKLE_BOARD"] = "{\"chip\":\"\",\"max_dbm\": 22   ,\"fem_part\":\"SKY 66122 rev B\"}";
  // The long form of -d, with a root directory that the test has not created.
  Child node({NODE_PROGRAM, "--fsdir", tmp.path + "/r"}, env);
  ASSERT_TRUE(node.waitForOutput("front end SKY 66122 rev B\n")) << node.out << node.err;
  std::vector<std::string> l = lines(node.out);
  // The wait ended at the radio line, the ninth, so the version line may not have arrived yet and
  // is not required.
  ASSERT_GE(l.size(), 9u);
  EXPECT_EQ(l[6], "firmware: fw-1.2");
  EXPECT_EQ(l[7], "node: 7 at 127.0.0.7, ether ?");
  EXPECT_EQ(l[8], "radio: sx1262, max 22 dBm at the connector, front end SKY 66122 rev B");
}

TEST(NodeStart, EraseEmptiesTheRootButKeepsIt) {
  TempDir tmp;
  std::string root = tmp.path + "/root";
  ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((root + "/identity").c_str(), 0700), 0);
  std::ofstream(root + "/identity/_main.id") << "old identity";
  std::ofstream(root + "/prefs.json") << "{}";

  Child node({NODE_PROGRAM, "-e", "-d", root}, cleanEnv());
  // The banner comes after the erase message, so the root is inspected only once erasing has begun
  // and start-up has moved on.
  ASSERT_TRUE(node.waitForOutput(kLastBannerLine)) << node.out << node.err;
  std::vector<std::string> l = lines(node.out);
  ASSERT_GE(l.size(), 2u);
  EXPECT_EQ(l[0], "Portduino is starting, VFS root at " + root);
  EXPECT_EQ(l[1], "Erasing virtual Filesystem!");
  struct stat st;
  EXPECT_EQ(stat(root.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_NE(stat((root + "/prefs.json").c_str(), &st), 0);
  // The old identity is gone; whatever the node has written since is new.
  std::ifstream id(root + "/identity/_main.id");
  // A missing file reads as empty content, so the check passes whether or not a new identity has
  // been written. The extra parentheses keep this from being parsed as a function declaration.
  std::string content((std::istreambuf_iterator<char>(id)), std::istreambuf_iterator<char>());
  EXPECT_NE(content, "old identity");
}

TEST(NodeStart, KeepsRunningAfterStartUp) {
  TempDir tmp;
  Child node({NODE_PROGRAM, "-d", tmp.path + "/r"}, cleanEnv());
  ASSERT_TRUE(node.waitForOutput(kLastBannerLine)) << node.out << node.err;
  // Here -1 means that the child had not exited when the wait ran out.
  EXPECT_EQ(node.waitExit(300), -1);  // still in its loop
}

}  // namespace

namespace {

TEST(NodeStart, BadCompanionListenValueEndsWithStatusOne) {
  TempDir tmp;
  auto env = cleanEnv();
  env["TARNWICK_SERIAL_LISTEN"] = "nonsense";
  Child node({NODE_PROGRAM, "-d", tmp.path + "/r"}, env);
  EXPECT_EQ(node.waitExit(), 1);
  std::vector<std::string> l = lines(node.out);
  // Exactly two lines, the Portduino start line and the refusal: the node ends before printing any
  // of the banner.
  ASSERT_EQ(l.size(), 2u) << node.out;
  EXPECT_EQ(l[1], "serial: TARNWICK_SERIAL_LISTEN=nonsense is not addr:port");
}

TEST(NodeStart, ListenerModeAnnouncesItselfBeforeTheBanner) {
  TempDir tmp;
  auto env = cleanEnv();
  // Port 0 lets the system pick a free port, so the test cannot clash with one in use. The
  // announcement repeats the configured value, not the port picked.
  env["TARNWICK_SERIAL_LISTEN"] = "127.0.0.1:0";
  Child node({NODE_PROGRAM, "-d", tmp.path + "/r"}, env);
  ASSERT_TRUE(node.waitForOutput(kLastBannerLine)) << node.out << node.err;
  std::vector<std::string> l = lines(node.out);
  ASSERT_GE(l.size(), 3u);
  EXPECT_EQ(l[1], "serial: listening on 127.0.0.1:0");
  EXPECT_TRUE(startsWith(l[2], "Tarnwick: "));
}

}  // namespace

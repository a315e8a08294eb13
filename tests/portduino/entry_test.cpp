/*
 * Runs the probe program as a child process with various command lines and judges the entry by
 * exit status, output and what is left on disk. Each test works in a temporary directory of its
 * own, so roots can be created, erased or refused without touching real data. The child's output
 * is examined after waitExit(), when the probe has ended and its text is complete.
 */
#include "subprocess.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace {

using testproc::Child;
using testproc::TempDir;

// Follows symbolic links, as stat() does. `mode` receives the permission bits alone and is left as
// it was when the path is no directory.
bool isDir(const std::string& p, mode_t* mode = nullptr) {
  struct stat st;
  if (stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (mode != nullptr) *mode = st.st_mode & 0777;
  return true;
}

// Uses lstat(), so a symbolic link counts as existing even when its target is gone. The erase test
// needs this to tell a removed link from a dangling one.
bool exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

void touch(const std::string& p) { std::ofstream(p) << "x"; }

TEST(Entry, HooksRunInOrderWithPinRefreshBeforeEveryPass) {
  TempDir tmp;
  // Neither `node` nor `root` exists yet, so the entry has to create both levels.
  std::string root = tmp.path + "/node/root";
  Child c({ENTRY_PROBE, "-d", root});
  ASSERT_EQ(c.waitExit(), 0) << c.out << c.err;
  // One refresh of the interrupt pin before each pass; it toggles every read, so
  // the action runs on passes 1 and 3.
  EXPECT_EQ(c.out,
            "Portduino is starting, VFS root at " + root + "\n"
            "portduinoSetup bound=0\n"
            "setup root=" + root + " refreshes=0\n"
            "loop 1 refreshes=1 actions=1\n"
            "loop 2 refreshes=2 actions=1\n"
            "loop 3 refreshes=3 actions=2\n");
  mode_t mode = 0;
  ASSERT_TRUE(isDir(root, &mode));
  EXPECT_EQ(mode, 0700u);
}

// The tree holds what a recursive delete has to handle: a plain file, a directory nested two deep
// with a file in it, and a link to a file outside the root.
TEST(Entry, EraseEmptiesAnExistingRootButKeepsIt) {
  TempDir tmp;
  std::string root = tmp.path + "/root";
  std::string outside = tmp.path + "/outside";
  ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((root + "/bl").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((root + "/bl/deep").c_str(), 0700), 0);
  touch(root + "/prefs.json");
  touch(root + "/bl/deep/blob");
  touch(outside);
  ASSERT_EQ(symlink(outside.c_str(), (root + "/link").c_str()), 0);

  Child c({ENTRY_PROBE, "--fsdir", root, "--erase"});
  ASSERT_EQ(c.waitExit(), 0) << c.err;
  // Position 0 means the output starts with these two lines, so the erase is announced before
  // portduinoSetup() prints.
  EXPECT_EQ(c.out.find("Portduino is starting, VFS root at " + root + "\n"
                       "Erasing virtual Filesystem!\n"),
            0u)
      << c.out;
  EXPECT_TRUE(isDir(root));
  EXPECT_FALSE(exists(root + "/prefs.json"));
  EXPECT_FALSE(exists(root + "/bl"));
  EXPECT_FALSE(exists(root + "/link"));
  EXPECT_TRUE(exists(outside));  // a link is removed, never followed
}

// With a root that did not exist there is nothing to erase, so the option is accepted without the
// message and the directory is still created.
TEST(Entry, EraseOfANewRootSaysNothing) {
  TempDir tmp;
  std::string root = tmp.path + "/fresh";
  Child c({ENTRY_PROBE, "-e", "-d", root});
  ASSERT_EQ(c.waitExit(), 0);
  EXPECT_EQ(c.out.find("Erasing"), std::string::npos);
  EXPECT_TRUE(isDir(root));
}

TEST(Entry, DefaultRootIsBelowHome) {
  TempDir tmp;
  // HOME points into the temporary directory, which keeps the default root away from the real home
  // of whoever runs the test.
  Child c({ENTRY_PROBE}, {{"HOME", tmp.path}});
  ASSERT_EQ(c.waitExit(), 0) << c.err;
  std::string root = tmp.path + "/.portduino/default";
  EXPECT_EQ(c.out.find("Portduino is starting, VFS root at " + root + "\n"), 0u) << c.out;
  mode_t mode = 0;
  ASSERT_TRUE(isDir(tmp.path + "/.portduino", &mode));
  EXPECT_EQ(mode, 0700u);
  EXPECT_TRUE(isDir(root));
}

TEST(Entry, HelpVersionAndUsageErrors) {
  {
    Child c({ENTRY_PROBE, "--help"});
    EXPECT_EQ(c.waitExit(), 0);
    EXPECT_NE(c.out.find("Erase virtual filesystem before use"), std::string::npos) << c.out;
    EXPECT_NE(c.out.find("The directory to use as the virtual filesystem"), std::string::npos);
    EXPECT_NE(c.out.find("--fsdir"), std::string::npos);
  }
  {
    Child c({ENTRY_PROBE, "--version"});
    EXPECT_EQ(c.waitExit(), 0);
    EXPECT_FALSE(c.out.empty());
    EXPECT_EQ(c.out.find("Portduino is starting"), std::string::npos);
  }
  // An unknown option, an option without its value and a stray argument must each end the program
  // before the start line is printed.
  for (auto args : std::vector<std::vector<std::string>>{{ENTRY_PROBE, "--bogus"},
                                                         {ENTRY_PROBE, "-d"},
                                                         {ENTRY_PROBE, "extra"}}) {
    Child c(args);
    int st = c.waitExit();
    EXPECT_NE(st, 0);
    // An exit status lies between 0 and 255, so -1 cannot be one and must not pass as a usage
    // error.
    EXPECT_NE(st, -1);
    EXPECT_EQ(c.out.find("Portduino is starting"), std::string::npos);
  }
}

TEST(Entry, UnusableRootEndsWithStatusOne) {
  TempDir tmp;
  std::string file = tmp.path + "/plain";
  touch(file);
  Child c({ENTRY_PROBE, "-d", file});
  EXPECT_EQ(c.waitExit(), 1);
  EXPECT_NE(c.err.find("Portduino: cannot use " + file + " as VFS root"), std::string::npos)
      << c.err;
  EXPECT_EQ(c.out.find("setup"), std::string::npos);
}

}  // namespace

// The node's file system: root, parent directories on write, format, modes,
// and replacing a file whole.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <Logging.h>

#include "store_fixture.h"

using namespace store_test;

namespace {

// Members are built in declaration order, so the directory is mounted before SetUp() runs
// fs.begin(), and fs is destroyed before the directory is removed.
struct MeshFSTest : ::testing::Test {
  TempRoot root;
  PortduinoMeshFS fs;
  void SetUp() override { ASSERT_TRUE(fs.begin()); }
};

// A plain TEST, because the fixture's TempRoot would mount a directory. After a failed begin(),
// root() must be null and both format() and a creating open() must report failure.
TEST(MeshFSBegin, WithoutMountPointLogsAndFails) {
  portduinoVFS->mountpoint(nullptr);
  PortduinoMeshFS fs;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(fs.begin());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("MeshFS: Portduino has mounted no file system"), std::string::npos) << out;
  EXPECT_EQ(nullptr, fs.root());
  EXPECT_FALSE(fs.format());
  EXPECT_FALSE((bool)fs.open("/x", "w", true));
}

TEST_F(MeshFSTest, RootIsTheFrameworkMountPoint) {
  EXPECT_EQ(root.dir(), std::string(fs.root()));
  // The instance keeps its own copy once begun.
  portduinoVFS->mountpoint("/nonexistent-elsewhere");
  EXPECT_EQ(root.dir(), std::string(fs.root()));
  portduinoVFS->mountpoint(root.dir().c_str());
}

TEST_F(MeshFSTest, WriteOpenCreatesParentsTopDown) {
  fs::File f = fs.open("/bl/0102030405060708", "w", true);
  ASSERT_TRUE((bool)f);
  f.close();
  EXPECT_TRUE(root.exists("/bl/0102030405060708"));

  // Two directories are missing here, so /a has to exist before /a/b can be made; the open above
  // needed only one.
  f = fs.open("/a/b/c.bin", "w", true);
  ASSERT_TRUE((bool)f);
  f.write((const uint8_t*)"x", 1);
  f.close();
  EXPECT_EQ("x", root.read("/a/b/c.bin"));
  struct stat st;
  ASSERT_EQ(0, stat(root.host("/a/b").c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// Parents appear only when the mode writes and create is true; either one alone leaves the tree
// untouched. A path without a leading slash is refused even with both.
TEST_F(MeshFSTest, ReadOpenNeverCreates) {
  EXPECT_FALSE((bool)fs.open("/d1/d2/file", "r", true));
  EXPECT_FALSE(root.exists("/d1"));
  EXPECT_FALSE((bool)fs.open("/d3/file", "w", false));  // no create: no parents
  EXPECT_FALSE(root.exists("/d3"));
  EXPECT_FALSE((bool)fs.open("relative", "w", true));
}

TEST_F(MeshFSTest, NewFilesAreOwnerOnly) {
  fs::File f = fs.open("/identity/_main.id", "w", true);
  ASSERT_TRUE((bool)f);
  f.close();
  EXPECT_EQ(0600, root.mode("/identity/_main.id"));
}

TEST_F(MeshFSTest, FormatEmptiesButKeepsRoot) {
  EXPECT_TRUE(fs.format());  // empty root
  fs.open("/a/b/c", "w", true).close();
  fs.open("/bl/01", "w", true).close();
  fs.open("/top", "w", true).close();
  EXPECT_TRUE(fs.format());
  // An empty relative path resolves to the mounted directory itself.
  EXPECT_TRUE(root.exists(""));
  EXPECT_FALSE(root.exists("/a"));
  EXPECT_FALSE(root.exists("/bl"));
  EXPECT_FALSE(root.exists("/top"));
}

// Makes `host_path` unremovable: a read-only parent for ordinary users, the
// immutable attribute for root. False when neither works here.
bool pin(const std::string& host_path, const std::string& parent, bool on) {
  // Removing an entry needs write permission on its directory, which 0500 takes away while still
  // allowing listing. Root bypasses permission bits, hence the attribute below.
  if (geteuid() != 0) return chmod(parent.c_str(), on ? 0500 : 0700) == 0;
  int fd = ::open(host_path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  // Only the immutable bit changes; the other attributes read above are written back. If reading
  // them failed, the write is skipped.
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

TEST_F(MeshFSTest, FormatStopsAndLogsWhenAnEntryCannotBeRemoved) {
  fs.open("/locked/inner", "w", true).close();
  std::string inner = root.host("/locked/inner");
  if (!pin(inner, root.host("/locked"), true)) GTEST_SKIP() << "cannot make a file unremovable here";
  testing::internal::CaptureStdout();
  bool formatted = fs.format();
  std::string out = testing::internal::GetCapturedStdout();
  // Lifted before TempRoot's destructor runs, which could not delete the file while it is pinned.
  pin(inner, root.host("/locked"), false);
  EXPECT_FALSE(formatted);
  EXPECT_NE(out.find("MeshFS: cannot remove " + inner), std::string::npos) << out;
  EXPECT_TRUE(root.exists("/locked/inner"));
}

// Covers three endings: commit(), commit(false) and destruction without a commit. Only the first
// may change the target, and after none of them may the .tmp file remain.
TEST_F(MeshFSTest, ReplaceFileCommitsWholeOrNothing) {
  root.write("/target", "old");
  {
    ReplaceFile r(fs, "/target");
    ASSERT_TRUE((bool)r);
    r.file().write((const uint8_t*)"new!", 4);
    EXPECT_EQ("old", root.read("/target"));  // not visible before commit
    EXPECT_TRUE(r.commit());
  }
  EXPECT_EQ("new!", root.read("/target"));
  // The old file was made by a plain host write with the process's default mode, so 0600 shows
  // that the target took over the new file's mode.
  EXPECT_EQ(0600, root.mode("/target"));
  EXPECT_FALSE(root.exists("/target.tmp"));

  {
    ReplaceFile r(fs, "/target");
    r.file().write((const uint8_t*)"partial", 7);
    EXPECT_FALSE(r.commit(false));
  }
  {
    ReplaceFile r(fs, "/target");
    r.file().write((const uint8_t*)"dropped", 7);
  }  // destroyed without commit
  EXPECT_EQ("new!", root.read("/target"));
  EXPECT_FALSE(root.exists("/target.tmp"));
}

}  // namespace

/*
 * Exercises the file system classes against a real directory on the host. Each Vfs test gets its
 * own temporary directory, mounted in a VFSImpl that an FS wraps, so a path such as "/prefs.json"
 * lands below that directory. Results are checked through FS and, in places, by asking the host
 * directly.
 */
#include "PortduinoFS.h"
#include "VFS.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class Vfs : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array rather than a
    // pointer to a literal.
    char tmpl[] = "/tmp/tarnwick-vfs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    impl = std::make_shared<fs::VFSImpl>();
    impl->mountpoint(root.c_str());
    fsys.reset(new fs::FS(impl));
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + root + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  bool hostExists(const std::string& rel) {
    struct stat st;
    return stat((root + rel).c_str(), &st) == 0;
  }

  std::string root;
  std::shared_ptr<fs::VFSImpl> impl;
  std::unique_ptr<fs::FS> fsys;
};

TEST_F(Vfs, WriteThenReadBackBelowTheMountPoint) {
  File f = fsys->open("/prefs.json", FILE_WRITE);
  ASSERT_TRUE(f);
  const uint8_t data[] = {'{', 'a', ':', '1', '}'};
  EXPECT_EQ(f.write(data, sizeof(data)), sizeof(data));
  f.close();
  EXPECT_FALSE(f);
  EXPECT_TRUE(hostExists("/prefs.json"));
  EXPECT_TRUE(fsys->exists("/prefs.json"));

  File r = fsys->open("/prefs.json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r.size(), 5u);
  EXPECT_EQ(r.available(), 5);
  EXPECT_EQ(r.peek(), '{');
  EXPECT_EQ(r.read(), '{');
  // peek() consumed nothing and read() took one byte, so 4 of the 5 remain for this larger buffer.
  uint8_t buf[16];
  EXPECT_EQ(r.read(buf, sizeof(buf)), 4u);  // short read at the end, no wait
  EXPECT_EQ(r.read(), -1);
  EXPECT_EQ(r.available(), 0);
  EXPECT_STREQ(r.name(), "prefs.json");
}

TEST_F(Vfs, RefusedPathsGiveInvalidHandles) {
  // A path must start with a slash and must not climb above the mount point: "/a/../../b" goes
  // down one level and up two.
  for (const char* p : {"prefs.json", "", "/../escape", "/a/../../b", "/.."}) {
    File f = fsys->open(p, FILE_WRITE);
    EXPECT_FALSE(f) << p;
    EXPECT_FALSE(fsys->exists(p)) << p;
  }
  EXPECT_FALSE(fsys->open("/missing").operator bool());
  EXPECT_FALSE(fsys->open("/no/such/dir/file", FILE_WRITE).operator bool());
  // ".." inside a name is an ordinary name.
  EXPECT_TRUE(fsys->open("/a..b", FILE_WRITE).operator bool());

  fs::FS unmounted(std::make_shared<fs::VFSImpl>());
  EXPECT_FALSE(unmounted.open("/x", FILE_WRITE).operator bool());
}

TEST_F(Vfs, DirectoriesAndRemoval) {
  EXPECT_TRUE(fsys->mkdir("/bl"));
  EXPECT_FALSE(fsys->mkdir("/bl"));
  File d = fsys->open("/bl");
  EXPECT_TRUE(d.isDirectory());
  uint8_t b;
  EXPECT_EQ(d.read(&b, 1), 0u);
  d.close();
  File f = fsys->open("/bl/0011", FILE_WRITE);
  ASSERT_TRUE(f);
  f.close();
  EXPECT_TRUE(fsys->rename("/bl/0011", "/bl/0022"));
  EXPECT_TRUE(fsys->remove("/bl/0022"));
  EXPECT_FALSE(fsys->remove("/bl/0022"));
  EXPECT_TRUE(fsys->rmdir("/bl"));
  EXPECT_FALSE(hostExists("/bl"));
}

TEST_F(Vfs, ReadAfterWriteOnOneHandle) {
  File f = fsys->open("/x", "w+");
  ASSERT_TRUE(f);
  f.print("hello");
  EXPECT_TRUE(f.seek(0));
  EXPECT_EQ(f.read(), 'h');
  // Reading 'h' left the position at 1, so this write replaces the 'e'.
  f.write(uint8_t{'E'});
  f.seek(0);
  // Zero-filled, so the five bytes read are already terminated for the string comparison.
  char buf[8] = {};
  EXPECT_EQ(f.readBytes(buf, 5), 5u);
  EXPECT_STREQ(buf, "hEllo");
}

TEST(PortduinoFs, UnmountedUntilTheEntryChoosesARoot) {
  EXPECT_EQ(portduinoVFS->mountpoint(), nullptr);
  EXPECT_FALSE(PortduinoFS.exists("/anything"));
}

}  // namespace

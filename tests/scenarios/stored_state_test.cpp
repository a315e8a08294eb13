// A real node process on a damaged root, and one whose contacts change
// without pause. Each node is a radio alone (no hub), driven over TCP.
//   Damaged root: an identity file whose public key is not its private
//   key's, and a hash mode no command accepts. The node moves the identity
//   aside with a console line, makes and stores a new one, and clamps the mode.
//   Steady changes: the app writes a new contact every 0.5 s. Each change
//   defers the lazy contacts save by 5 s, but the file must still be written
//   within 30 s of the first change, while the changes go on.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>

#include "mesh_harness.h"

namespace {

using namespace tarnwick::client;
using scenario::kEventMs;

constexpr uint8_t kCmdWriteContact = 9;
constexpr size_t kContactFrameSize = 148;

Frame contactFrame(int n) {
  Frame f(kContactFrameSize, 0);
  f[0] = kCmdWriteContact;
  for (int i = 0; i < 32; i++) f[1 + i] = static_cast<uint8_t>(n * 13 + i + 1);
  f[33] = 1;     // a chat node
  f[35] = 0xFF;  // no path yet
  std::snprintf(reinterpret_cast<char*>(&f[100]), 32, "peer-%d", n);
  f[144] = static_cast<uint8_t>(n + 1);  // lastmod
  return f;
}

class StoredState : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure() && node) std::fprintf(stderr, "---- node log:\n%s\n", node->process().log().c_str());
  }
  bool startNode(std::string* err) {
    node = std::make_unique<scenario::Node>("store", 1, root, dir.file("node.log"));
    return node->start(TARNWICK_BIN, "", err);
  }

  scenario::TempDir dir;
  std::string root = dir.file("root");
  std::unique_ptr<scenario::Node> node;
};

TEST_F(StoredState, DamagedIdentityIsMovedAsideAndDamagedSettingsAreClamped) {
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((root + "/identity").c_str(), 0700), 0);
  // 96 bytes of the right size whose halves do not belong together.
  std::string damaged(96, '\0');
  for (int i = 0; i < 96; i++) damaged[i] = static_cast<char>(i * 37 + 5);
  ASSERT_TRUE(scenario::writeFile(root + "/identity/_main.id", damaged));
  ASSERT_TRUE(scenario::writeFile(root + "/prefs.json", "{name:\"dmg\",radio:{hash_mode:97}}"));

  std::string err, line;
  ASSERT_TRUE(startNode(&err)) << err;
  EXPECT_TRUE(node->process().waitForLine("DataStore: identity file is damaged", &line, kEventMs));
  EXPECT_NE(line.find("_main.id.bad"), std::string::npos) << line;
  std::vector<uint8_t> aside;
  ASSERT_TRUE(scenario::readFile(root + "/identity/_main.id.bad", &aside));
  EXPECT_EQ(std::string(aside.begin(), aside.end()), damaged);
  // The node speaks with a new key, the one now stored.
  EXPECT_EQ(node->key(), node->identityKey());
  EXPECT_NE(0, std::memcmp(node->key().data(), damaged.data(), 32));

  Frame f;
  DeviceInfo dev;
  ASSERT_TRUE(node->client().command(queryDeviceCmd(3), &f, kEventMs));
  ASSERT_TRUE(decodeDeviceInfo(f, &dev)) << describe(f);
  EXPECT_EQ(dev.path_hash_mode, 2);

  // The new identity is kept: the next start neither complains nor changes key.
  PubKey first = node->key();
  node->stop();
  ASSERT_TRUE(startNode(&err)) << err;
  EXPECT_EQ(node->key(), first);
  EXPECT_EQ(node->process().log().find("identity file is damaged"), node->process().log().rfind("identity file is damaged"));
}

TEST_F(StoredState, SteadyContactChangesCannotStarveTheLazySave) {
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  std::string err;
  ASSERT_TRUE(startNode(&err)) << err;
  const std::string file = root + "/contacts3";
  long long first = scenario::monotonicMs();
  bool saved = false;
  // With the cap the file appears about 30 s after the first change; without
  // it, never while the changes go on. The deadline only bounds a failure.
  for (int n = 0; !saved && scenario::monotonicMs() - first < 60000; n++) {
    Frame f;
    ASSERT_TRUE(node->client().command(contactFrame(n), &f, kEventMs));
    ASSERT_EQ(f, Frame{0}) << describe(f);
    long long next = scenario::monotonicMs() + 500;
    while (!saved && scenario::monotonicMs() < next) {
      struct stat st;
      saved = ::stat(file.c_str(), &st) == 0 && st.st_size > 0;
      if (!saved) ::usleep(20000);
    }
  }
  EXPECT_TRUE(saved) << "no contacts file after 60 s of steady changes";
}

}  // namespace

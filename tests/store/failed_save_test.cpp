// A save that fails halfway (short write or failed flush to disk) leaves the
// previous file byte for byte and reports failure.
#include <gtest/gtest.h>

#include "store_fixture.h"

using namespace store_test;

namespace {

struct FailedSaveTest : ::testing::Test {
  TempRoot root;
  std::shared_ptr<FailingVFS> vfs = std::make_shared<FailingVFS>();
  PortduinoMeshFS fs{vfs};
  FakeClock clock;
  DataStore store{fs, clock};
  TableHost host;
  NodePrefs prefs;
  mesh::LocalIdentity id;
  uint8_t blob_key[32] = {0xB1, 0xB2, 0xB3};
  uint8_t blob[200];

  void SetUp() override {
    ASSERT_TRUE(fs.begin());
    store.begin();
    for (int i = 0; i < 10; i++) host.contacts.push_back(makeContact(i));
    for (int i = 0; i < 40; i++) host.channels.push_back(makeChannel(i));
    for (int i = 0; i < 96; i++) (i < 64 ? id.prv_key[i] : id.pub_key[i - 64]) = (uint8_t)i;
    memset(blob, 0x3C, sizeof(blob));
  }

  // Every kind of save, with a description of its target file.
  struct Save {
    const char* path;
    std::function<bool()> run;
  };
  std::vector<Save> saves() {
    return {
        {"/identity/_main.id", [this] { return store.saveMainIdentity(id); }},
        {"/contacts3", [this] { return store.saveContacts(&host, nullptr); }},
        {"/channels2", [this] { return store.saveChannels(&host); }},
        {"/prefs.json", [this] { return store.savePrefs(prefs); }},
        {"/bl/B1B2B30000000000", [this] { return store.putBlobByKey(blob_key, 32, blob, sizeof(blob)); }},
    };
  }

  void mutate() {
    for (auto& c : host.contacts) c.lastmod++;
    for (auto& ch : host.channels) ch.name[0]++;
    id.prv_key[0]++;
    prefs.sf++;
    blob[0]++;
  }
};

TEST_F(FailedSaveTest, HalfwayWriteFailureKeepsOldFile) {
  auto list = saves();
  for (auto& s : list) {
    SCOPED_TRACE(s.path);
    vfs->write_budget = -1;
    ASSERT_TRUE(s.run());
    std::string old = root.read(s.path);
    ASSERT_GT(old.size(), 2u);

    mutate();
    vfs->write_budget = (long)old.size() / 2;
    EXPECT_FALSE(s.run());
    EXPECT_EQ(old, root.read(s.path));
    EXPECT_FALSE(root.exists(std::string(s.path) + ".tmp"));

    vfs->write_budget = -1;
    vfs->fail_sync = true;  // data written but not on disk: no rename either
    EXPECT_FALSE(s.run());
    EXPECT_EQ(old, root.read(s.path));
    vfs->fail_sync = false;

    ASSERT_TRUE(s.run());
    EXPECT_NE(old, root.read(s.path));
  }
}

TEST_F(FailedSaveTest, UnwritableTargetReportsFailure) {
  // "/contacts3.tmp" cannot be created where a directory of that name sits.
  ASSERT_EQ(0, mkdir(root.host("/contacts3.tmp").c_str(), 0700));
  ASSERT_EQ(0, mkdir(root.host("/contacts3.tmp/x").c_str(), 0700));
  root.write("/contacts3", "keep");
  EXPECT_FALSE(store.saveContacts(&host, nullptr));
  EXPECT_EQ("keep", root.read("/contacts3"));
}

}  // namespace

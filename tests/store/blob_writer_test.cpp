// Blobs queued for the writer thread: readable at once, on disk byte for byte
// as a direct save writes them, newest version wins, removals and a wipe come
// after queued writes, and nothing queued is lost when the store goes away.
#include <gtest/gtest.h>

#include <dirent.h>
#include <time.h>

#include <chrono>
#include <memory>

#include "store_fixture.h"

using namespace store_test;

namespace {

struct BlobWriterTest : ::testing::Test {
  TempRoot root;
  PortduinoMeshFS fs;
  FakeClock clock;
  std::unique_ptr<DataStore> store;
  void SetUp() override {
    ASSERT_TRUE(fs.begin());
    store.reset(new DataStore(fs, clock));
    store->begin();
  }
  static void keyOf(int n, uint8_t* key) {
    for (int i = 0; i < 32; i++) key[i] = (uint8_t)(n * 7 + i);
    key[1] = (uint8_t)(n >> 8);  // distinct first bytes, so distinct files
  }
  static std::string pathOf(int n) {
    uint8_t key[32];
    keyOf(n, key);
    char p[24];
    DataStore::blobPath(p, sizeof(p), key, 32);
    return p;
  }
  static std::string content(int n, int version) { return std::string((size_t)(10 + n % 200), (char)(n + version)); }
  void queue(int n, int version) {
    uint8_t key[32];
    keyOf(n, key);
    std::string c = content(n, version);
    ASSERT_TRUE(store->queueBlob(key, 32, (const uint8_t*)c.data(), (uint8_t)c.size()));
  }
  // Threads of this process; the writer's is the only one these tests start.
  static int threads() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
      while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
      closedir(d);
    }
    return n;
  }
  // The writer's thread ends just after its last write lands: waits for it.
  static bool threadsBecome(int want) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (threads() != want) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      usleep(1000);
    }
    return true;
  }
  std::string readBack(int n) {
    uint8_t key[32], buf[MAX_BLOB_LEN];
    keyOf(n, key);
    return std::string((const char*)buf, store->getBlobByKey(key, 32, buf));
  }
};

TEST_F(BlobWriterTest, QueuedBlobsReadAtOnceAndLandAsADirectSaveWritesThem) {
  for (int n = 0; n < 40; n++) {
    queue(n, 0);
    EXPECT_EQ(content(n, 0), readBack(n));
  }
  store->flushBlobs();
  for (int n = 0; n < 40; n++) {
    EXPECT_EQ(content(n, 0), root.read(pathOf(n)));
    EXPECT_EQ(0600, root.mode(pathOf(n)));
    EXPECT_FALSE(root.exists(pathOf(n) + ".tmp"));
  }
  // The same bytes as the synchronous save of the same blob.
  uint8_t key[32];
  keyOf(3, key);
  std::string c = content(3, 0);
  ASSERT_TRUE(store->putBlobByKey(key, 32, (const uint8_t*)c.data(), (uint8_t)c.size()));
  EXPECT_EQ(c, root.read(pathOf(3)));
}

TEST_F(BlobWriterTest, NewestVersionWinsAndRemovalsComeAfterQueuedWrites) {
  for (int version = 0; version < 20; version++) queue(1, version);
  EXPECT_EQ(content(1, 19), readBack(1));
  queue(2, 0);
  uint8_t key[32];
  keyOf(2, key);
  EXPECT_TRUE(store->deleteBlobByKey(key, 32));
  EXPECT_FALSE(root.exists(pathOf(2)));
  EXPECT_EQ("", readBack(2));
  // A direct save after a queued one is not overwritten by it.
  queue(4, 0);
  keyOf(4, key);
  std::string direct = content(4, 9);
  ASSERT_TRUE(store->putBlobByKey(key, 32, (const uint8_t*)direct.data(), (uint8_t)direct.size()));
  store->flushBlobs();
  EXPECT_EQ(content(1, 19), root.read(pathOf(1)));
  EXPECT_FALSE(root.exists(pathOf(2)));
  EXPECT_EQ(direct, root.read(pathOf(4)));
}

TEST_F(BlobWriterTest, NothingQueuedIsLostWhenTheStoreEndsOrTheRootIsWiped) {
  for (int n = 0; n < 300; n++) queue(n, 1);  // more than the queue holds: put waits
  store.reset();
  for (int n = 0; n < 300; n++) EXPECT_EQ(content(n, 1), root.read(pathOf(n))) << n;

  store.reset(new DataStore(fs, clock));
  store->begin();
  for (int n = 0; n < 50; n++) queue(n, 2);
  ASSERT_TRUE(store->formatFileSystem());
  EXPECT_FALSE(root.exists("/bl"));  // no queued write came back after the wipe
}

TEST_F(BlobWriterTest, TheThreadRunsOnlyWhileThereIsWork) {
  store.reset();
  const int idle = threads();
  store.reset(new DataStore(fs, clock));
  store->begin();
  EXPECT_EQ(threads(), idle) << "a store with nothing to write holds no thread";
  for (int round = 1; round <= 3; round++) {
    for (int n = 0; n < 20; n++) queue(n, round);
    store->flushBlobs();
    for (int n = 0; n < 20; n++) EXPECT_EQ(content(n, round), root.read(pathOf(n))) << round << " " << n;
    EXPECT_TRUE(threadsBecome(idle)) << "round " << round << ": " << threads() << " threads, " << idle << " when idle";
  }
}

}  // namespace

// A child process saves every file in a loop, alternating between two
// versions; it is killed at random moments. Afterwards every file must be
// exactly one of the two versions, never short or mixed.
#include <sys/prctl.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <random>
#include <thread>

#include "store_fixture.h"

using namespace store_test;

namespace {

struct Version {
  TableHost host;
  NodePrefs prefs;
  mesh::LocalIdentity id;
  uint8_t blob[255];
};

Version makeVersion(int v) {
  Version out;
  for (int i = 0; i < 350; i++) {
    ContactInfo c = makeContact(i);
    c.lastmod = (uint32_t)(v * 100000 + i);
    out.host.contacts.push_back(c);
  }
  for (int i = 0; i < 40; i++) {
    ChannelDetails ch = makeChannel(i);
    ch.name[0] = (char)('A' + v);
    out.host.channels.push_back(ch);
  }
  snprintf(out.prefs.node_name, sizeof(out.prefs.node_name), "version-%d", v);
  for (int i = 0; i < 64; i++) out.id.prv_key[i] = (uint8_t)(v + i);
  for (int i = 0; i < 32; i++) out.id.pub_key[i] = (uint8_t)(v * 3 + i);
  memset(out.blob, 0x40 + v, sizeof(out.blob));
  return out;
}

const uint8_t kBlobKey[32] = {0xAB, 0xCD};

void saveAll(DataStore& store, Version& v) {
  store.saveContacts(&v.host, nullptr);
  store.saveChannels(&v.host);
  store.savePrefs(v.prefs);
  store.saveMainIdentity(v.id);
  store.putBlobByKey(kBlobKey, 32, v.blob, sizeof(v.blob));
}

const char* const kFiles[] = {"/contacts3", "/channels2", "/prefs.json", "/identity/_main.id", "/bl/ABCD000000000000"};

TEST(KillDuringSave, EveryFileIsOldOrNew) {
  TempRoot root;
  PortduinoMeshFS fs;
  ASSERT_TRUE(fs.begin());
  FakeClock clock;
  DataStore store(fs, clock);
  store.begin();
  Version a = makeVersion(0), b = makeVersion(1);

  // Reference bytes of both versions.
  std::vector<std::string> va, vb;
  saveAll(store, b);
  for (const char* f : kFiles) vb.push_back(root.read(f));
  saveAll(store, a);
  for (const char* f : kFiles) va.push_back(root.read(f));
  for (size_t i = 0; i < va.size(); i++) ASSERT_NE(va[i], vb[i]) << kFiles[i];

  std::mt19937 rng(12345);
  int rounds = 25;
  for (int round = 0; round < rounds; round++) {
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // the saver loops for ever: never outlive the test
      close(ready[0]);
      bool signalled = false;
      for (int n = 0;; n++) {
        saveAll(store, n % 2 ? a : b);
        if (!signalled) {
          signalled = write(ready[1], "r", 1) == 1;
        }
      }
    }
    close(ready[1]);
    // Wait (bounded) until the child is saving, then kill it a random
    // moment later: anywhere inside one or a few save cycles.
    struct pollfd p = {ready[0], POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 10000));
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    close(ready[0]);

    for (size_t i = 0; i < va.size(); i++) {
      std::string now = root.read(kFiles[i]);
      EXPECT_TRUE(now == va[i] || now == vb[i])
          << kFiles[i] << " round " << round << ": " << now.size() << " bytes, neither version";
    }
  }
}

}  // namespace

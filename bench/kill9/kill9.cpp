// kill9: a real node is killed with SIGKILL at random moments while it saves,
// again and again on one root. Between two lives every stored file must load
// in full, and every change the node acknowledged as saved at once (a channel,
// a setting, a key import) must be there after the restart; a change in
// flight at the kill may be there or not. Imported contact cards keep the
// blob writer and the lazy contacts save busy at the same time.
//
//   kill9 [--rounds N] [--seed S] [--max-delay-ms MS] [--node PATH]
//
// Prints one summary line (and a line per violation) and exits 0 when nothing
// was lost or damaged, 1 otherwise, 2 on a usage or start-up error.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "DataStore.h"
#include "Packet.h"
#include "client.h"
#include "helpers/AdvertDataHelpers.h"
#include "mesh_harness.h"

namespace {

using tarnwick::client::Frame;

// Companion codes this program sends (the node's protocol).
constexpr uint8_t CMD_WRITE_NODE_NAME = 8, CMD_IMPORT_CARD = 18, CMD_IMPORT_KEY = 24,
                  CMD_READ_CHANNEL = 31, CMD_WRITE_CHANNEL = 32;
constexpr uint8_t RSP_OK = 0, RSP_CHANNEL_RECORD = 18;
constexpr int kChannels = 4;  // slots 1..4 are written; slot 0 is the default channel

class SplitMix : public mesh::RNG {
public:
  explicit SplitMix(uint64_t s) : _s(s) {}
  void random(uint8_t* d, size_t n) override {
    for (size_t i = 0; i < n; i++) d[i] = (uint8_t)(next() >> 24);
  }
  uint64_t next() {
    uint64_t z = (_s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

private:
  uint64_t _s;
};

// What the node has acknowledged, and what was sent but not yet answered.
template <typename T>
struct Tracked {
  bool known = false;  // an acknowledged value exists
  T acked{};
  bool in_flight = false;
  T sent{};
  void send(const T& v) {
    sent = v;
    in_flight = true;
  }
  void ack() {
    acked = sent;
    known = true;
    in_flight = false;
  }
  // After a restart: the stored value must be the acknowledged one, or the
  // one in flight at the kill; it is the acknowledged value from then on.
  bool check(const T& now) {
    bool ok = !known || now == acked || (in_flight && now == sent);
    known = true;
    acked = now;
    in_flight = false;
    return ok;
  }
};

struct Expect {
  Tracked<std::string> name;
  Tracked<std::array<uint8_t, 16>> channel[kChannels + 1];
  Tracked<tarnwick::client::PubKey> key;
};

// A signed advert of `id` as a contact card (the wire form of a flood advert).
Frame cardOf(const mesh::LocalIdentity& id, uint32_t timestamp, const char* name) {
  uint8_t app[MAX_ADVERT_DATA_SIZE];
  uint8_t app_len = AdvertDataBuilder(ADV_TYPE_CHAT, name).encodeTo(app);
  uint8_t msg[36 + MAX_ADVERT_DATA_SIZE];
  memcpy(msg, id.pub_key, 32);
  for (int i = 0; i < 4; i++) msg[32 + i] = (uint8_t)(timestamp >> (8 * i));
  memcpy(msg + 36, app, app_len);
  uint8_t sig[64];
  id.sign(sig, msg, 36 + app_len);
  Frame f = {CMD_IMPORT_CARD, (uint8_t)((PKT_ADVERT << PH_TYPE_SHIFT) | ROUTE_FLOOD), 0};
  f.insert(f.end(), msg, msg + 36);
  f.insert(f.end(), sig, sig + 64);
  f.insert(f.end(), app, app + app_len);
  return f;
}

std::string readAll(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return std::string();
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

struct CountingHost : DataStoreHost {
  int contacts = 0, channels = 0;
  bool onContactLoaded(const ContactInfo&) override { return ++contacts < 1000; }
  bool getContactForSave(uint32_t, ContactInfo&) override { return false; }
  bool onChannelLoaded(uint8_t, const ChannelDetails&) override { return ++channels < 256; }
  bool getChannelForSave(uint8_t, ChannelDetails&) override { return false; }
};

// Every stored file of `root` loads in full, read as the node reads it.
// Temporaries may be left (the next start removes them); nothing else may be damaged.
void checkFiles(const std::string& root, std::vector<std::string>* faults) {
  auto vfs = std::make_shared<fs::VFSImpl>();
  vfs->mountpoint(root.c_str());
  PortduinoMeshFS fs(vfs);
  IdentityStore ids(fs, "/identity");
  mesh::LocalIdentity id;
  const char* why = "";
  if (exists(root + "/identity/_main.id") && ids.loadChecked("_main", id, &why) != IdentityStore::LOADED)
    faults->push_back(std::string("identity: ") + why);
  if (exists(root + "/identity/_main.id.bad")) faults->push_back("identity: a damaged file was moved aside");
  std::string prefs = readAll(root + "/prefs.json");
  if (!prefs.empty()) {
    NodePrefs p;
    fs::File f = fs.open("/prefs.json", FILE_READ, false);
    if (!f || !p.loadSerial(f)) faults->push_back("prefs.json does not parse: " + prefs);
  }
  size_t contacts = readAll(root + "/contacts3").size(), channels = readAll(root + "/channels2").size();
  if (contacts % CONTACT_RECORD_SIZE != 0) faults->push_back("contacts3: " + std::to_string(contacts) + " bytes");
  if (channels != 0 && channels != 40 * CHANNEL_RECORD_SIZE)
    faults->push_back("channels2: " + std::to_string(channels) + " bytes");
  DIR* d = opendir((root + "/bl").c_str());
  for (dirent* e; d != nullptr && (e = readdir(d)) != nullptr;) {
    std::string n = e->d_name;
    if (n == "." || n == ".." || (n.size() > 4 && n.compare(n.size() - 4, 4, ".tmp") == 0)) continue;
    std::string blob = readAll(root + "/bl/" + n);
    mesh::Packet pkt;
    if (blob.empty() || blob.size() > MAX_BLOB_LEN || !pkt.readFrom((const uint8_t*)blob.data(), (uint8_t)blob.size()))
      faults->push_back("blob " + n + " does not parse (" + std::to_string(blob.size()) + " bytes)");
  }
  if (d != nullptr) closedir(d);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 1000, max_delay_ms = 40;
  uint64_t seed = 1;
  std::string node_bin = TARNWICK_BIN;
  CLI::App app{"kill9: kills a saving node with SIGKILL at random moments and checks what it kept", "kill9"};
  app.add_option("--rounds", rounds, "lives of the node, each ended by SIGKILL")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_option("--seed", seed, "seed of the kill moments and the values written")->capture_default_str();
  app.add_option("--max-delay-ms", max_delay_ms, "a kill comes 0..MS after the first save of a life")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_option("--node", node_bin, "the node program")->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }

  // Commands go to a node that may have just been killed: a write to its
  // closed socket must fail, not end this program.
  signal(SIGPIPE, SIG_IGN);
  scenario::TempDir dir;
  std::string root = dir.file("root");
  mkdir(root.c_str(), 0700);
  SplitMix rng(seed);
  std::vector<mesh::LocalIdentity> keys, peers;
  for (int i = 0; i < 8; i++) {
    mesh::LocalIdentity k(&rng);
    if (mesh::LocalIdentity::validatePrivateKey(k.prv_key)) keys.push_back(k);
  }
  for (int i = 0; i < 40; i++) peers.emplace_back(&rng);

  Expect expect;
  std::vector<std::string> violations;
  long long started = scenario::monotonicMs();
  int acked_saves = 0, killed_in_flight = 0;
  uint32_t card_time = 1700000000u;

  for (int round = 0; round < rounds; round++) {
    std::vector<std::string> faults;
    checkFiles(root, &faults);

    scenario::Node node("kill9", 1, root, dir.file("node.log"));
    std::string err;
    if (!node.start(node_bin, "", &err)) {
      std::fprintf(stderr, "kill9: round %d: the node did not start: %s\n", round, err.c_str());
      return 2;
    }
    tarnwick::client::Client& c = node.client();
    Frame f;
    tarnwick::client::NodeInfo info;
    if (!c.command(tarnwick::client::helloCmd("kill9"), &f, scenario::kEventMs) ||
        !tarnwick::client::decodeNodeInfo(f, &info)) {
      std::fprintf(stderr, "kill9: round %d: no node info\n", round);
      return 2;
    }
    if (!expect.name.check(info.name)) faults.push_back("name \"" + info.name + "\" is neither acknowledged value");
    if (!expect.key.check(info.pub_key)) faults.push_back("the imported key was lost");
    for (int ch = 1; ch <= kChannels; ch++) {
      if (!c.command({CMD_READ_CHANNEL, (uint8_t)ch}, &f, scenario::kEventMs) || f.size() < 50 ||
          f[0] != RSP_CHANNEL_RECORD) {
        faults.push_back("channel " + std::to_string(ch) + " cannot be read");
        continue;
      }
      std::array<uint8_t, 16> secret;
      memcpy(secret.data(), &f[34], 16);
      if (!expect.channel[ch].check(secret)) faults.push_back("channel " + std::to_string(ch) + " lost its key");
    }
    for (const std::string& x : faults) violations.push_back("round " + std::to_string(round) + ": " + x);
    if (round == 0) {
      // A stored name from the start: until one is saved the name follows the key.
      Frame name = {CMD_WRITE_NODE_NAME, 'k', '9'};
      if (!c.command(name, &f, scenario::kEventMs) || f != Frame{RSP_OK}) {
        std::fprintf(stderr, "kill9: the first name was not saved\n");
        return 2;
      }
      expect.name.send("k9");
      expect.name.ack();
    }

    // Saves back to back until the kill; the killer fires a random moment
    // after the first command went out.
    pid_t pid = node.process().pid();
    int delay_us = (int)(rng.next() % ((uint64_t)max_delay_ms * 1000));
    std::atomic<bool> go{false};
    std::thread killer([&] {
      while (!go.load()) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
      ::kill(pid, SIGKILL);
    });
    go = true;
    for (int step = 0;; step++) {
      int what = (int)(rng.next() % 4);
      Frame cmd;
      if (what == 0) {
        std::string name = "n" + std::to_string(round) + "-" + std::to_string(step);
        cmd = {CMD_WRITE_NODE_NAME};
        cmd.insert(cmd.end(), name.begin(), name.end());
        expect.name.send(name);
      } else if (what == 1) {
        int ch = 1 + (int)(rng.next() % kChannels);
        std::array<uint8_t, 16> secret;
        rng.random(secret.data(), secret.size());
        cmd = {CMD_WRITE_CHANNEL, (uint8_t)ch};
        std::string name = "c" + std::to_string(ch);
        name.resize(32, '\0');
        cmd.insert(cmd.end(), name.begin(), name.end());
        cmd.insert(cmd.end(), secret.begin(), secret.end());
        expect.channel[ch].send(secret);
      } else if (what == 2) {
        const mesh::LocalIdentity& k = keys[rng.next() % keys.size()];
        cmd = {CMD_IMPORT_KEY};
        cmd.insert(cmd.end(), k.prv_key, k.prv_key + 64);
        tarnwick::client::PubKey pub;
        memcpy(pub.data(), k.pub_key, 32);
        expect.key.send(pub);
      } else {
        cmd = cardOf(peers[rng.next() % peers.size()], ++card_time, "peer");
      }
      if (!c.command(cmd, &f, scenario::kEventMs)) break;  // killed meanwhile
      if (f.empty() || f[0] != RSP_OK) {
        violations.push_back("round " + std::to_string(round) + ": command " + std::to_string(cmd[0]) +
                             " refused: " + tarnwick::client::describe(f));
        break;
      }
      if (what == 0) expect.name.ack();
      if (what == 1) {
        for (auto& ch : expect.channel)
          if (ch.in_flight) ch.ack();
      }
      if (what == 2) expect.key.ack();
      if (what != 3) acked_saves++;
    }
    killer.join();
    bool any_in_flight = expect.name.in_flight || expect.key.in_flight;
    for (auto& ch : expect.channel) any_in_flight = any_in_flight || ch.in_flight;
    if (any_in_flight) killed_in_flight++;
    node.disconnect();
    int st = node.process().waitExit(scenario::kEventMs);
    if (st != 128 + SIGKILL) {
      std::fprintf(stderr, "kill9: round %d: the node ended with %d, not by the kill\n", round, st);
      return 2;
    }
  }
  std::vector<std::string> last;
  checkFiles(root, &last);
  for (const std::string& x : last) violations.push_back("after the last round: " + x);

  for (const std::string& v : violations) std::printf("kill9: %s\n", v.c_str());
  double secs = (scenario::monotonicMs() - started) / 1000.0;
  std::printf(
      "kill9: %d kills, %d with a save in flight, %d acknowledged saves, %zu violations, %.1f s (seed %llu)\n",
      rounds, killed_in_flight, acked_saves, violations.size(), secs, (unsigned long long)seed);
  return violations.empty() ? 0 : 1;
}

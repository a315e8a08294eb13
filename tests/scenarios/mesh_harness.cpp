/*
 * Starts the hub and the nodes as child processes, waits until they are usable and drives the
 * nodes through companion clients. The hub comes first: the address read from its log is what each
 * node's program gets in its environment. A node becomes usable in two steps, a launch on a fresh
 * port and a connection whose key is checked against the node's identity file, repeated together
 * when the port was lost. The advert helpers then work on the connected clients and on the pushes
 * each client keeps, so they need nodes that have started.
 */
#include "mesh_harness.h"

#include <arpa/inet.h>
#include <ftw.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace scenario {

using tarnwick::client::Client;
using tarnwick::client::Frame;
using tarnwick::client::Link;
using tarnwick::client::PubKey;

namespace {

// A failed removal returns non-zero, which makes nftw stop the walk there.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tarnwick-scenario-XXXXXX";
  // mkdtemp writes the final name over the X's, so it needs a writable buffer with its own
  // terminating zero.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  if (::mkdtemp(buf.data())) _path = buf.data();
}

TempDir::~TempDir() {
  // FTW_DEPTH visits a directory after its contents, since remove() fails on one that is not
  // empty; FTW_PHYS removes a symbolic link itself and does not follow it. SCENARIO_KEEP_FILES
  // keeps the directory whatever its value, even an empty one.
  if (!_path.empty() && !std::getenv("SCENARIO_KEEP_FILES"))
    ::nftw(_path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// When the file cannot be opened, `out` stays as it was; callers here pass an empty vector and so
// read "missing" as "empty".
bool readFile(const std::string& path, std::vector<uint8_t>* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Binds port 0 so that the kernel picks a free port, reads the number back and releases it.
// Returns 0 when a step fails.
uint16_t freeTcpPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// An empty topology leaves _topology empty, and launch() then omits the --topology option. The
// members set here are what restart() reuses.
bool EtherHub::start(const std::string& hub_bin, const std::string& dir, const std::string& topology_json,
                     uint64_t seed, std::string* err) {
  _bin = hub_bin;
  _dir = dir;
  _seed = seed;
  _topology.clear();
  if (!topology_json.empty()) {
    _topology = dir + "/topology.json";
    if (!writeFile(_topology, topology_json)) {
      *err = "cannot write " + _topology;
      return false;
    }
  }
  _events = dir + "/ether-events.jsonl";
  return launch("127.0.0.1:0", err);
}

// _address holds the real port found by the last launch, not port 0, so nodes that still send to
// it reach the new hub.
bool EtherHub::restart(std::string* err) {
  _proc.stop(5000);
  return launch(_address, err);
}

namespace {

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

}  // namespace

bool EtherHub::launch(const std::string& listen, std::string* err) {
  const std::string prefix = "brackle-ether: listening on ";
  // The log is appended to: a restarted hub's line is the newest one.
  size_t before = countOf(_proc.log(), prefix);
  std::vector<std::string> argv = {_bin, "--listen", listen, "--seed", std::to_string(_seed), "--events", _events};
  if (!_topology.empty()) argv.insert(argv.end(), {"--topology", _topology});
  argv.insert(argv.end(), _extra_args.begin(), _extra_args.end());
  if (!_proc.start(argv, {}, _dir + "/ether.log", err)) return false;
  long long deadline = monotonicMs() + kEventMs;
  for (;;) {
    // Waits for one more "listening on" line than before the start. On a first restart `before` is
    // 1, so the old line alone does not count, and rfind takes the new one. The newline must be
    // there too: a half-written line could give a port cut short.
    std::string log = _proc.log();
    size_t at = log.rfind(prefix);
    size_t end = at == std::string::npos ? at : log.find('\n', at);
    if (countOf(log, prefix) > before && end != std::string::npos) {
      _address = log.substr(at + prefix.size(), end - at - prefix.size());
      return true;
    }
    // Checked after the log, so a hub that dies early ends the wait at once and not after
    // kEventMs.
    if (!_proc.running() || monotonicMs() >= deadline) break;
    ::usleep(10000);
  }
  *err = "the hub did not start listening; its log:\n" + _proc.log();
  return false;
}

// `repeat` is turned round, as the setting is a disable flag: true gives disable:0. The name is
// inserted as it is, so it must hold no double quote.
std::string fastPrefs(const std::string& name, bool repeat, double lat, double lon) {
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "{name:\"%s\",lat:%.6f,lon:%.6f,radio:{freq:869.5250,bw:500.0000,sf:7,cr:5,tx:22},"
                "repeat:{disable:%d}}",
                name.c_str(), lat, lon, repeat ? 0 : 1);
  return buf;
}

std::string EtherHub::events() const {
  std::vector<uint8_t> b;
  readFile(_events, &b);
  return std::string(b.begin(), b.end());
}

// Reads the whole file again every 10 ms. A timeout returns text just like success does, so the
// caller must still check what it got.
std::string EtherHub::eventsWhen(const std::function<bool(const std::string&)>& ready) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEventMs);
  std::string text = events();
  while (!ready(text) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    text = events();
  }
  return text;
}

bool Node::writePrefs(const std::string& text) const { return writeFile(_root + "/prefs.json", text); }

PubKey Node::identityKey() const {
  PubKey k{};
  std::vector<uint8_t> id;
  if (readFile(_root + "/identity/_main.id", &id) && id.size() >= 32) std::memcpy(k.data(), id.data(), 32);
  return k;
}

// Takes a new port at each call, which is what makes a retry useful, and leaves waiting for the
// listener to connect().
bool Node::launch(const std::string& node_bin, const std::string& ether, std::string* err) {
  _client.reset();
  _port = freeTcpPort();
  std::vector<std::string> env = {
      "TARNWICK_SERIAL_LISTEN=" + companionAddress(),
      "BRACKLE_NODE_ID=" + std::to_string(_id),
      "BRACKLE_BIND_ADDR=127.0.0.1",
      "BRACKLE_ETHER=" + ether,
      "TARNWICK_SIM_FIRMWARE=scenario",
      "BRACKLE_BOARD",
      "PLIMSEY_REFUSE_TCXO",
  };
  env.insert(env.end(), _extra_env.begin(), _extra_env.end());
  return _proc.start({node_bin, "-d", _root}, env, _log, err);
}

Node::Connected Node::connect(std::string* err) {
  long long deadline = monotonicMs() + kEventMs;
  std::unique_ptr<Link> link;
  std::string why;
  // Short attempts, because the program needs time to open its listener and may exit meanwhile.
  while (!link && _proc.running() && monotonicMs() < deadline)
    link = Link::connectTcp(companionAddress(), 200, &why);
  if (!link) {
    if (!_proc.running() && _proc.log().find("cannot listen") != std::string::npos) return Connected::kRetry;
    *err = _name + ": no companion connection (" + why + "); its log:\n" + _proc.log();
    _proc.kill();
    return Connected::kFailed;
  }
  _client = std::make_unique<Client>(std::move(link));
  Frame f;
  tarnwick::client::NodeInfo info;
  if (!_client->command(tarnwick::client::helloCmd("scenario"), &f, kEventMs) ||
      !tarnwick::client::decodeNodeInfo(f, &info)) {
    // With the program gone, whatever accepted the connection may be another process on that port,
    // so this is a retry and not a failure.
    if (!_proc.running()) return Connected::kRetry;
    *err = _name + ": no RSP_NODE_INFO to CMD_HELLO (got " + (f.empty() ? "nothing" : tarnwick::client::describe(f)) +
           "); its log:\n" + _proc.log();
    return Connected::kFailed;
  }
  if (!_proc.running() || info.pub_key != identityKey()) return Connected::kRetry;  // another node's listener
  _key = info.pub_key;
  return Connected::kYes;
}

// Only kRetry leads to another attempt; a failed launch or kFailed ends the loop with the message
// already in `err`.
bool Node::start(const std::string& node_bin, const std::string& ether, std::string* err) {
  // A port taken between freeTcpPort and the node's bind ends the node
  // ("cannot listen"), or worse, lets us reach another test's node; both are
  // caught by connect() and retried on a new port.
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (!launch(node_bin, ether, err)) return false;
    Connected c = connect(err);
    if (c == Connected::kYes) return true;
    if (c == Connected::kFailed) return false;
  }
  *err = _name + ": could not get a companion port; its log:\n" + _proc.log();
  return false;
}

int Node::stop() {
  _client.reset();
  return _proc.stop(5000);
}

// Skips the hello and the key check, relying on the port start() verified. Pushes kept by the old
// client are lost, and after a failure there is no client, so client() must not be used.
bool Node::reconnect(std::string* err) {
  _client.reset();
  auto link = Link::connectTcp(companionAddress(), kEventMs, err);
  if (!link) return false;
  _client = std::make_unique<Client>(std::move(link));
  return true;
}

// A received frame is appended to the kept pushes and found by the next scan, so one search serves
// old and new ones. The matching push is removed and can satisfy one wait only. Its size is 33:
// the code byte and 32 key bytes.
bool waitKeyPush(Client& c, uint8_t code, const PubKey& key, int timeout_ms) {
  long long deadline = monotonicMs() + timeout_ms;
  for (;;) {
    auto& kept = c.pushes();
    for (auto it = kept.begin(); it != kept.end(); ++it)
      if (it->size() == 33 && (*it)[0] == code && std::memcmp(it->data() + 1, key.data(), 32) == 0) {
        kept.erase(it);
        return true;
      }
    // Tested after the scan, so a push already kept is found even with a timeout of 0.
    long long left = deadline - monotonicMs();
    Frame f;
    if (left <= 0 || !c.link().receive(&f, static_cast<int>(left))) return false;
    if (!f.empty()) kept.push_back(std::move(f));
  }
}

// Sends one advert per round and then waits for the hearers still missing, which share the round's
// end. With no hearers it returns true without sending.
bool advertiseUntilHeard(Client& from, const PubKey& from_key, const std::vector<Client*>& hearers, int timeout_ms,
                         std::string* err) {
  // Long enough that a heard advert's push nearly always arrives within its
  // round; a late one only costs one more advert.
  constexpr int kRoundMs = 5000;
  long long deadline = monotonicMs() + timeout_ms;
  std::vector<size_t> missing;
  for (size_t i = 0; i < hearers.size(); ++i) missing.push_back(i);
  while (!missing.empty()) {
    long long left = deadline - monotonicMs();
    if (left <= 0) break;
    Frame reply;
    if (!from.command(tarnwick::client::announceSelfCmd(true), &reply, static_cast<int>(left)) ||
        reply != Frame{tarnwick::client::RSP_OK}) {
      *err = "the advert command was not accepted";
      return false;
    }
    long long round_end = std::min(deadline, monotonicMs() + kRoundMs);
    for (auto it = missing.begin(); it != missing.end();) {
      // Once the round is over, later hearers still get 1 ms each, enough to pick up a push that
      // is already waiting: 40 ms past the end gives max(1, -40) = 1.
      long long wait = std::max(1LL, round_end - monotonicMs());
      if (waitKeyPush(*hearers[*it], tarnwick::client::PUSH_ADVERT_HEARD, from_key, static_cast<int>(wait)))
        it = missing.erase(it);
      else
        ++it;
    }
  }
  if (missing.empty()) return true;
  *err = "hearer " + std::to_string(missing.front()) + " never got PUSH_ADVERT_HEARD";
  return false;
}

bool advertiseUntilHeard(Node& from, const std::vector<Node*>& hearers, int timeout_ms, std::string* err) {
  std::vector<Client*> clients;
  for (Node* h : hearers) clients.push_back(&h->client());
  if (advertiseUntilHeard(from.client(), from.key(), clients, timeout_ms, err)) return true;
  size_t i = 0;
  // Reads the index back from the other overload's message, so the "hearer N" wording must stay
  // the same in both. An error of another form gets the sender's name in front.
  if (std::sscanf(err->c_str(), "hearer %zu", &i) == 1 && i < hearers.size())
    *err = hearers[i]->name() + " never got PUSH_ADVERT_HEARD for " + from.name();
  else
    *err = from.name() + ": " + *err;
  return false;
}

}  // namespace scenario

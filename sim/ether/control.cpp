/*
 * Serves a line-based command protocol on a Unix socket and answers in JSON. open() claims the
 * path; after that the owner polls the array built by fds() and passes it back to service(), which
 * collects bytes per client, cuts out complete lines, gives each to the run callback and queues
 * the reply. runControlCommand() splits a line into words, checks them, and reads or changes the
 * link table and medium through its context. No client socket blocks, so reply bytes that a slow
 * client does not take wait in its own buffer for POLLOUT.
 */
#include "control.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace brackle {

namespace {

// Compared with what remains after complete lines are cut out, so it bounds an unfinished line,
// not a batch of short commands.
constexpr size_t kMaxLine = 4096;
constexpr size_t kMaxClients = 16;
// A reply waits for its reader up to this much (the counters of 65,536
// stations are about 25 MB); a client that lets more pile up is dropped.
constexpr size_t kMaxPending = 64u << 20;

using nlohmann::json;

std::string errorReply(const std::string& msg) { return json{{"ok", false}, {"error", msg}}.dump(); }

bool parseId(const std::string& s, uint32_t* out) {
  // Ten digits are enough for 4294967295 and cannot overflow the 64-bit parse; the range check
  // below then refuses 4294967296 to 9999999999.
  if (s.empty() || s.size() > 10) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  unsigned long long v = std::strtoull(s.c_str(), nullptr, 10);
  if (v > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool parseNumber(const std::string& s, double* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  // The end check refuses trailing text such as "3dB", errno an out-of-range value, and isfinite
  // the "inf" and "nan" that strtod accepts.
  if (*end != 0 || errno != 0 || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

const char* kUsage =
    "commands: link A B loss DB [oneway] | link A B cut [oneway] | link A B restore [oneway] | "
    "move ID X Y | position ID | counters | clock | help";

// Checks every word and both stations before the first change, so an error reply means that no
// link was touched.
std::string linkCommand(const std::vector<std::string>& w, const ControlContext& ctx) {
  // link A B loss DB [oneway] | link A B cut|restore [oneway]
  uint32_t a = 0, b = 0;
  if (w.size() < 4) return errorReply("usage: link A B loss DB|cut|restore [oneway]");
  if (!parseId(w[1], &a) || !parseId(w[2], &b)) return errorReply("link: station ids are decimal numbers");
  if (a == b) return errorReply("link: a station has no link to itself");
  // Index of the first word after the action and its value: 4 for cut and restore, 5 for loss.
  // "link 1 2 loss 30 oneway" has six words, so w[5] is the optional last one. At least this many
  // words are present by then, so any other count means that w[next] exists and can be quoted.
  size_t next = 4;
  double db = 0;
  if (w[3] == "loss") {
    if (w.size() < 5 || !parseNumber(w[4], &db) || db < 0 || db > 1000)
      return errorReply("link: loss needs a value in dB, 0..1000");
    next = 5;
  } else if (w[3] != "cut" && w[3] != "restore") {
    return errorReply("link: \"" + w[3] + "\" is not loss, cut or restore");
  }
  bool oneway = false;
  if (w.size() == next + 1 && w[next] == "oneway")
    oneway = true;
  else if (w.size() != next)
    return errorReply("link: unexpected \"" + w[next] + "\" (only \"oneway\" may follow)");
  for (uint32_t id : {a, b})
    if (!ctx.links->knows(id)) return errorReply("link: station " + std::to_string(id) + " is not in the topology");
  auto apply = [&](uint32_t from, uint32_t to) {
    if (w[3] == "loss") return ctx.links->setLoss(from, to, db);
    if (w[3] == "cut") return ctx.links->cut(from, to);
    return ctx.links->restore(from, to);
  };
  // One call covers one direction, so the form without "oneway" needs a second with the ends
  // swapped.
  apply(a, b);
  if (!oneway) apply(b, a);
  return json{{"ok", true}}.dump();
}

}  // namespace

json countersJson(const ControlContext& ctx) {
  json stations = json::array();
  for (uint32_t id : ctx.medium->stations()) {
    auto c = ctx.medium->counters(id);
    json s = {{"id", id}, {"sent", c->sent}, {"airtime_us", c->airtime_us}, {"received", c->received}};
    // A fraction, not a percentage: 36 s on air in an hour gives 0.01. The test avoids dividing by
    // zero when no time has passed.
    s["airtime_share"] = ctx.elapsed_us > 0 ? double(c->airtime_us) / double(ctx.elapsed_us) : 0.0;
    // Losses become keys of the station object itself, starting from index 1; lock refusals get a
    // nested object and start from 0.
    for (size_t k = 1; k < kOutcomeCount; ++k) s[outcomeName(static_cast<Outcome>(k))] = c->lost[k];
    json refused = json::object();
    for (size_t k = 0; k < kLockRefusalCount; ++k)
      refused[lockRefusalName(static_cast<LockRefusal>(k))] = c->locks_refused[k];
    s["locks_refused"] = refused;
    stations.push_back(s);
  }
  // Calling an empty std::function throws, so a context without this callback reports an empty
  // object.
  return {{"elapsed_us", ctx.elapsed_us}, {"stations", stations}, {"dropped", ctx.dropped ? ctx.dropped() : json::object()}};
}

std::string runControlCommand(const std::string& line, const ControlContext& ctx) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string t; in >> t;) w.push_back(t);
  if (w.empty()) return errorReply("empty command; " + std::string(kUsage));
  if (w[0] == "help") return json{{"ok", true}, {"help", kUsage}}.dump();
  if (w[0] == "counters") {
    if (w.size() != 1) return errorReply("counters takes no arguments");
    return json{{"ok", true}, {"counters", countersJson(ctx)}}.dump();
  }
  if (w[0] == "clock") {
    if (w.size() != 1) return errorReply("clock takes no arguments");
    if (!ctx.clock) return errorReply("clock: the ether runs in real time");
    return json{{"ok", true}, {"clock", ctx.clock()}}.dump();
  }
  if (w[0] == "link") return linkCommand(w, ctx);
  if (w[0] == "move" || w[0] == "position") {
    uint32_t id = 0;
    double x = 0, y = 0;
    bool is_move = w[0] == "move";
    // The word count is tested first, so w[1] is read only when present, and w[2] and w[3] only
    // for a four-word move.
    if (w.size() != (is_move ? 4u : 2u) || !parseId(w[1], &id) ||
        (is_move && (!parseNumber(w[2], &x) || !parseNumber(w[3], &y))))
      return errorReply(is_move ? "usage: move ID X Y (metres)" : "usage: position ID");
    if (!ctx.links->knows(id)) return errorReply(w[0] + ": station " + std::to_string(id) + " is not in the topology");
    if (!ctx.links->distanceModel())
      return errorReply(w[0] + ": this ether has no positions (open ether, or the topology lists links)");
    if (is_move) ctx.links->move(id, x, y);
    // Both commands read the position back, so the reply to a move shows what the table now holds.
    ctx.links->position(id, &x, &y);
    return json{{"ok", true}, {"id", id}, {"x", x}, {"y", y}}.dump();
  }
  return errorReply("unknown command \"" + w[0] + "\"; " + kUsage);
}

ControlServer::~ControlServer() {
  for (auto& c : _clients) ::close(c.fd);
  if (_listen_fd >= 0) {
    ::close(_listen_fd);
    ::unlink(_path.c_str());
  }
}

bool ControlServer::open(const std::string& path, std::string* err) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The path must leave room for the terminating zero that a{} already supplies: with Linux's
  // 108-byte sun_path, 107 bytes fit.
  if (path.empty() || path.size() >= sizeof a.sun_path) {
    *err = "--control: the path must be 1 to " + std::to_string(sizeof a.sun_path - 1) + " bytes";
    return false;
  }
  std::memcpy(a.sun_path, path.c_str(), path.size());
  struct stat st;
  // lstat does not follow a symbolic link, so a link at this path is refused as not being a
  // socket.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *err = "--control: " + path + " exists and is not a socket";
      return false;
    }
    // A connection succeeds only if some process still listens there. A file left by a dead
    // process refuses it and must be removed, because bind() fails on a path that exists.
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool live = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (probe >= 0) ::close(probe);
    if (live) {
      *err = "--control: " + path + " is in use by a running hub";
      return false;
    }
    ::unlink(path.c_str());
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *err = std::string("--control: ") + std::strerror(errno);
    return false;
  }
  // Only the owner may connect: the socket changes what the ether does.
  mode_t old = umask(0077);
  // bind() creates the file under the current umask. The mask belongs to the whole process, so it
  // is put back straight after this call, before any error handling.
  int rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  umask(old);
  if (rc != 0 || listen(fd, 8) != 0) {
    *err = "--control: cannot listen on " + path + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  // Set only after bind and listen succeed, so after a failed open() the destructor does not
  // unlink a path that this object never owned.
  _listen_fd = fd;
  _path = path;
  return true;
}

// The listener must stay first, since service() takes ready[0] to be it. POLLOUT is requested only
// while reply bytes wait; an idle socket is nearly always writable and would make poll return at
// once, over and over.
void ControlServer::fds(std::vector<pollfd>* out) const {
  if (_listen_fd < 0) return;
  out->push_back({_listen_fd, POLLIN, 0});
  for (const auto& c : _clients) out->push_back({c.fd, static_cast<short>(c.out.empty() ? POLLIN : POLLIN | POLLOUT), 0});
}

// Sends until the buffer is empty or the socket is full. A full socket still counts as success
// while at most kMaxPending bytes remain, and the next POLLOUT continues from there.
bool ControlServer::flush(Client& c) {
  while (!c.out.empty()) {
    ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      c.out.erase(0, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && c.out.size() <= kMaxPending;
    }
  }
  return true;
}

// Moves later clients down one place and invalidates references into _clients, so the caller must
// not touch its Client afterwards.
void ControlServer::drop(size_t i) {
  ::close(_clients[i].fd);
  _clients.erase(_clients.begin() + static_cast<long>(i));
}

void ControlServer::service(const pollfd* ready, size_t n, const std::function<std::string(const std::string&)>& run) {
  if (_listen_fd < 0 || n == 0) return;
  // Clients first, by fd (drop() shifts indices), then new connections.
  for (size_t k = 1; k < n; ++k) {
    if (!(ready[k].revents & (POLLIN | POLLOUT | POLLHUP | POLLERR))) continue;
    size_t i = 0;
    while (i < _clients.size() && _clients[i].fd != ready[k].fd) ++i;
    if (i == _clients.size()) continue;
    if ((ready[k].revents & POLLOUT) && !flush(_clients[i])) {
      drop(i);
      continue;
    }
    // Hangups and errors also go through recv(), which hands over bytes still waiting before it
    // reports the end.
    if (!(ready[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buf[1024];
    // One read per client and call keeps a busy client from holding up the rest; poll reports any
    // remaining bytes again.
    ssize_t got = recv(_clients[i].fd, buf, sizeof buf, MSG_DONTWAIT);
    if (got <= 0) {
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      drop(i);
      continue;
    }
    Client& c = _clients[i];
    c.in.append(buf, static_cast<size_t>(got));
    bool bad = false;
    // A read may end mid-line: "clock\r\nhel" runs "clock" and keeps "hel" for the next read.
    for (size_t nl; !bad && (nl = c.in.find('\n')) != std::string::npos;) {
      std::string line = c.in.substr(0, nl);
      c.in.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // A long reply (the counters of a large mesh) may not fit the
      // socket's buffer: the rest leaves as the client reads.
      c.out += run(line) + "\n";
      bad = !flush(c);
    }
    if (!bad && c.in.size() > kMaxLine) {
      // Sent directly instead of queued, because the client is dropped right after and its buffer
      // goes with it.
      std::string reply = errorReply("line longer than " + std::to_string(kMaxLine) + " bytes") + "\n";
      send(c.fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      bad = true;
    }
    if (bad) drop(i);
  }
  // Accepting comes last, since new clients have no entry in ready. The loop runs until accept4
  // fails, normally because the backlog is empty.
  if (ready[0].revents & POLLIN) {
    for (;;) {
      int fd = accept4(_listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) break;
      // Surplus connections are accepted and closed; left in the backlog, they would keep the
      // listener readable and poll waking.
      if (_clients.size() >= kMaxClients) {
        ::close(fd);
        continue;
      }
      _clients.push_back({fd, "", ""});
    }
  }
}

}  // namespace brackle

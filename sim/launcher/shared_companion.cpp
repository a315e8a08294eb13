/*
 * Lets TCP clients and callers inside the launcher share one companion connection per node.
 * Commands from both join the link's queue and go out one at a time, so a frame that is not a push
 * is taken as the answer to the command in flight, while pushes go to every client and sink. One
 * thread runs an epoll loop for all links; other threads hand it work under a mutex and wake it
 * through an eventfd. Node connections open on demand, and idle ones are closed when descriptors
 * run short. SharedLinks::stop() joins the thread before it closes the links.
 */
#include "shared_companion.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "process.h"

namespace brackle {

namespace {

// Payload bytes only; the start byte and the two length bytes come on top.
constexpr size_t kMaxFrame = 176;
constexpr uint8_t kToNode = '<', kFromNode = '>';
constexpr uint8_t kFirstPush = 0x80;
constexpr uint8_t kListContacts = 4, kContactsBegin = 2, kContactRecord = 3;
constexpr int kAnswerTimeoutMs = 10000;
constexpr int kConnectRetryMs = 500;   // the node is not listening (yet)
constexpr int kReconnectMs = 200;      // the node closed the link (stopped, restarted)
constexpr int kAcceptPauseMs = 1000;   // out of descriptors: clients wait in the backlog
constexpr int kWarnEveryMs = 10000;
constexpr size_t kMaxClientBacklog = 1 << 20;  // a client that reads nothing is dropped

// Takes complete frames with start byte `start` off `buf`; bytes outside
// frames (and impossible lengths) are skipped.
void takeFrames(std::vector<uint8_t>* buf, uint8_t start, const std::function<void(const CompanionFrame&)>& each) {
  // A frame is the start byte, a length with its low byte first, then the payload: start, 2, 0 and
  // two bytes make 5 bytes in all. After an impossible length only the start byte is skipped, so a
  // real frame just behind it is still found. An incomplete frame stays in the buffer for the next
  // read. `each` gets a payload of at least one byte and must not change `buf`, which is still
  // being walked.
  size_t i = 0;
  while (i < buf->size()) {
    if ((*buf)[i] != start) {
      i++;
      continue;
    }
    if (buf->size() - i < 3) break;
    size_t len = (*buf)[i + 1] | ((*buf)[i + 2] << 8);
    if (len == 0 || len > kMaxFrame) {
      i++;
      continue;
    }
    if (buf->size() - i < 3 + len) break;
    each(CompanionFrame(buf->begin() + i + 3, buf->begin() + i + 3 + len));
    i += 3 + len;
  }
  buf->erase(buf->begin(), buf->begin() + i);
}

void appendFramed(std::vector<uint8_t>* out, uint8_t start, const CompanionFrame& f) {
  out->push_back(start);
  out->push_back(static_cast<uint8_t>(f.size()));
  out->push_back(static_cast<uint8_t>(f.size() >> 8));
  out->insert(out->end(), f.begin(), f.end());
}

// Sends what the socket takes now; false when the connection is broken.
bool sendSome(int fd, std::vector<uint8_t>* out) {
  size_t off = 0;
  bool ok = true;
  while (off < out->size()) {
    // MSG_NOSIGNAL turns a peer that has gone into an error here instead of a SIGPIPE for the
    // whole launcher. A full socket is no failure: the unsent rest stays in `out` until EPOLLOUT.
    ssize_t n = ::send(fd, out->data() + off, out->size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      ok = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      break;
    }
  }
  out->erase(out->begin(), out->begin() + off);
  return ok;
}

int descriptorLimit() {
  rlimit r{};
  // An unlimited or huge limit becomes INT_MAX, so it can be compared with descriptor numbers.
  if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur > INT_MAX) return INT_MAX;
  return static_cast<int>(r.rlim_cur);
}

}  // namespace

// Where a thread in command() waits for its answer. It is held by shared_ptr because the caller
// may time out and leave while the queue or the command in flight still refers to it.
struct SharedCompanion::Waiter {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<CompanionFrame> frames;
  bool done = false, failed = false;
  bool abandoned = false;  // the caller stopped waiting: do not send it any more
  std::string err;
};

// What an epoll event is about. Clients and node connections live until the
// end of the batch they were closed in, so a later event of the same batch
// finds them closed (fd -1) rather than freed.
struct SharedCompanion::Watch {
  enum Kind { kWake, kListen, kNode, kClient } kind;
  SharedCompanion* link = nullptr;
  Client* client = nullptr;
  NodeConn* node = nullptr;
};

struct SharedCompanion::Client {
  // Queued commands name their client by this id, not by pointer, so they cannot reach a freed
  // one; 0 there means no client.
  uint64_t id = 0;
  int fd = -1;
  Watch watch{Watch::kClient};
  bool writing = false;  // EPOLLOUT is asked for
  std::vector<uint8_t> in, out;
};

struct SharedCompanion::NodeConn {
  int fd = -1;
  Watch watch{Watch::kNode};
  // True until epoll reports the outcome of the non-blocking connect; nothing is sent before that.
  bool connecting = true;
  bool writing = false;
  std::vector<uint8_t> in, out;
};

// ---- SharedCompanion: public calls (any thread) ----

SharedCompanion::SharedCompanion(SharedLinks* loop, uint16_t node_port)
    : _loop(loop), _node_port(node_port), _listen(new Watch{Watch::kListen, this}) {}

// Defined here because the nested types behind the owning pointers must be complete to be deleted.
SharedCompanion::~SharedCompanion() = default;

// Queues the command and blocks the calling thread until the serving thread has filled in the
// Waiter or the timeout passes. It must not be called from a push sink: that runs on the serving
// thread, which would then wait for itself.
bool SharedCompanion::command(const CompanionFrame& cmd, std::vector<CompanionFrame>* answer, std::string* err,
                              int timeout_ms) {
  if (cmd.empty() || cmd.size() > kMaxFrame) {
    *err = "a command frame is 1.." + std::to_string(kMaxFrame) + " bytes";
    return false;
  }
  auto w = std::make_shared<Waiter>();
  {
    std::lock_guard<std::mutex> g(_mu);
    if (_closed) {
      *err = "the launcher is stopping";
      return false;
    }
    _queue.push_back({0, w, cmd});
    // Stays set after the answer, so the connection is kept and reopened if lost, until
    // closeIdleNode() clears it.
    _want_node = true;
  }
  // Called with the link's mutex released: kick() takes the SharedLinks mutex, and closeIdleNode()
  // takes that one first and the link's second. Holding both here in the other order could
  // deadlock.
  _loop->kick(this);
  std::unique_lock<std::mutex> l(w->mu);
  if (!w->cv.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return w->done; })) {
    w->abandoned = true;
    // close() locks the link's mutex and then a waiter's, so the waiter's must be released before
    // the link's is taken.
    l.unlock();
    std::lock_guard<std::mutex> g(_mu);
    *err = "the node did not answer" + (_connect_error.empty() ? "" : " (its companion port: " + _connect_error + ")");
    return false;
  }
  if (w->failed) {
    *err = w->err;
    return false;
  }
  *answer = std::move(w->frames);
  return true;
}

// Only registers the sink; the connection is opened by attach(), a command or a client. Sinks run
// with this same mutex held, so a sink must not subscribe or unsubscribe.
int SharedCompanion::subscribe(PushSink sink) {
  std::lock_guard<std::mutex> g(_mu);
  _sinks[_next_sink] = std::move(sink);
  return _next_sink++;
}

void SharedCompanion::unsubscribe(int id) {
  std::lock_guard<std::mutex> g(_mu);
  _sinks.erase(id);
}

// While the node starts, wanted() is false and no connection is attempted; commands wait in the
// queue. The kick at the end of the start lets them go out, on the new port if the node has moved.
void SharedCompanion::setNodeStart(uint16_t node_port, bool starting) {
  _node_port = node_port;
  _node_starting = starting;
  if (!starting) _loop->kick(this);
}

void SharedCompanion::attach() {
  {
    std::lock_guard<std::mutex> g(_mu);
    _want_node = true;
  }
  _loop->kick(this);
}

// ---- SharedCompanion: the serving thread ----

bool SharedCompanion::wanted() {
  if (_node_starting) return false;
  if (!_clients.empty()) return true;
  std::lock_guard<std::mutex> g(_mu);
  return _want_node || !_queue.empty();
}

// Whether the connection can be closed without anybody missing it: no command under way or queued,
// and no client or sink that would lose pushes.
bool SharedCompanion::idle() {
  if (!_node || _node->connecting || _in_flight || !_clients.empty()) return false;
  std::lock_guard<std::mutex> g(_mu);
  return _queue.empty() && _sinks.empty();
}

// Brings the link up to date after an event, a kick or a deadline, and may be called at any time
// on the serving thread. The order matters: a timed-out command is given up first, so that
// sendNext() can send the following one in the same pass. A link with a deadline left is put on
// the loop's timed list.
void SharedCompanion::service(long long now) {
  if (_in_flight && now - _sent_ms > kAnswerTimeoutMs) {
    // No answer at all: give up on this one, so the queue moves on.
    failCurrent("the node did not answer");
  }
  if (_accept_paused && now >= _accept_resume_ms) {
    _accept_paused = false;
    _loop->watchFd(_listen_fd, EPOLLIN, _listen.get(), false);
  }
  if (!_node && now >= _next_connect_ms && wanted()) connectNode(now);
  sendNext();
  if (nextDeadline() >= 0) _loop->timed(this);
}

long long SharedCompanion::nextDeadline() {
  long long d = -1;
  auto at = [&](long long t) { d = d < 0 ? t : std::min(d, t); };
  // The extra millisecond matches the strict comparison in service(): a command sent at 5000
  // expires at 15001. Waking at 15000 would find nothing to do and spin until the clock moved.
  if (_in_flight) at(_sent_ms + kAnswerTimeoutMs + 1);
  if (_accept_paused) at(_accept_resume_ms);
  // No deadline while a connect is under way, since epoll reports how it ends.
  if (!_node && wanted()) at(_next_connect_ms);
  return d;
}

void SharedCompanion::onAccept(long long now) {
  for (;;) {
    int fd = _loop->openFd([this] { return ::accept4(_listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); },
                           this);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE) {
        // Level-triggered: a listener left armed would wake the loop at once.
        _accept_paused = true;
        _accept_resume_ms = now + kAcceptPauseMs;
        _loop->watchFd(_listen_fd, 0, _listen.get(), false);
      }
      break;
    }
    auto c = std::make_unique<Client>();
    c->id = _loop->_next_client++;
    c->fd = fd;
    c->watch.link = this;
    c->watch.client = c.get();
    _loop->watchFd(fd, EPOLLIN, &c->watch, true);
    _clients[c->id] = std::move(c);
  }
  service(now);
}

void SharedCompanion::onClient(Client* c, uint32_t events, long long now) {
  if (c->fd < 0) return;
  if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
    uint8_t buf[4096];
    ssize_t got = ::read(c->fd, buf, sizeof buf);
    // EINTR and EAGAIN only mean there is nothing to read now; end of file or another error ends
    // the client.
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
      dropClient(c);
      service(now);
      return;
    }
    if (got > 0) {
      c->in.insert(c->in.end(), buf, buf + got);
      takeFrames(&c->in, kToNode, [&](const CompanionFrame& f) {
        std::lock_guard<std::mutex> g(_mu);
        _queue.push_back({c->id, nullptr, f});
      });
      if (c->in.size() > 4 * kMaxFrame) c->in.clear();
    }
  }
  if ((events & EPOLLOUT) && !flushClient(*c)) dropClient(c);
  service(now);
}

void SharedCompanion::dropClient(Client* c) {
  auto it = _clients.find(c->id);
  if (it == _clients.end()) return;
  uint64_t id = c->id;
  // Closes the descriptor but keeps the object until the batch ends, so callers may still hold `c`
  // after this.
  _loop->retire(std::move(it->second));
  _clients.erase(it);
  if (_in_flight && _current.client == id) _current.client = 0;  // its answer goes nowhere
  // Its queued commands are dropped; one already sent is answered into nothing.
  std::lock_guard<std::mutex> g(_mu);
  for (auto q = _queue.begin(); q != _queue.end();) q = q->client == id ? _queue.erase(q) : q + 1;
}

bool SharedCompanion::flushClient(Client& c) {
  if (!sendSome(c.fd, &c.out)) return false;
  bool want_out = !c.out.empty();
  // `writing` mirrors the armed mask. EPOLLOUT is asked for only while bytes are left over,
  // because a socket with room would otherwise wake the loop continually.
  if (want_out != c.writing) {
    c.writing = want_out;
    _loop->watchFd(c.fd, want_out ? EPOLLIN | EPOLLOUT : EPOLLIN, &c.watch, false);
  }
  return true;
}

bool SharedCompanion::queueTo(Client& c, const CompanionFrame& f) {
  if (c.out.size() + 3 + f.size() > kMaxClientBacklog) return false;
  appendFramed(&c.out, kFromNode, f);
  return flushClient(c);
}

void SharedCompanion::connectNode(long long now) {
  int fd = _loop->openFd([] { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }, this);
  if (fd < 0) {
    connectFailed(std::strerror(errno), now);
    return;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(_node_port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Non-blocking: a node whose backlog is full must not hold up the others.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    std::string why = std::strerror(errno);
    ::close(fd);
    connectFailed(why, now);
    return;
  }
  _node = std::make_unique<NodeConn>();
  _node->fd = fd;
  _node->watch.link = this;
  _node->watch.node = _node.get();
  // EPOLLOUT is how epoll reports that the connect has finished; onNode() then reads the result.
  _loop->watchFd(fd, EPOLLIN | EPOLLOUT, &_node->watch, true);
}

void SharedCompanion::connectFailed(const std::string& why, long long now) {
  // Queued commands are kept and tried again after the pause. The reason is stored so that a
  // command() that times out can name it.
  _next_connect_ms = now + kConnectRetryMs;
  std::lock_guard<std::mutex> g(_mu);
  _connect_error = "127.0.0.1:" + std::to_string(_node_port) + ": " + why;
}

void SharedCompanion::onNode(NodeConn* n, uint32_t events, long long now) {
  // A retired connection stays allocated until the batch ends, so a new one cannot have the same
  // address and be mistaken for it.
  if (n != _node.get()) return;  // closed earlier in this batch
  if (n->connecting) {
    int e = 0;
    socklen_t len = sizeof e;
    if (getsockopt(n->fd, SOL_SOCKET, SO_ERROR, &e, &len) != 0) e = errno;
    // A hang-up without a pending error still counts as a failed connect.
    if (e == 0 && (events & (EPOLLERR | EPOLLHUP))) e = ECONNREFUSED;
    if (e != 0) {
      dropNode(now + kConnectRetryMs);
      connectFailed(std::strerror(e), now);
      service(now);
      return;
    }
    n->connecting = false;
    {
      std::lock_guard<std::mutex> g(_mu);
      _connect_error.clear();
    }
    // EPOLLOUT has done its work for the connect and is dropped, which matches `writing` being
    // false. The service() call then sends the first queued command.
    _loop->watchFd(n->fd, EPOLLIN, &n->watch, false);
    service(now);
    return;
  }
  if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
    uint8_t buf[4096];
    ssize_t got = ::read(n->fd, buf, sizeof buf);
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
      dropNode(now + kReconnectMs);
      service(now);
      return;
    }
    if (got > 0) {
      n->in.insert(n->in.end(), buf, buf + got);
      takeFrames(&n->in, kFromNode, [&](const CompanionFrame& f) { fromNode(f); });
      if (n->in.size() > 4 * kMaxFrame) n->in.clear();
    }
  }
  if ((events & EPOLLOUT) && !flushNode()) dropNode(now + kReconnectMs);
  service(now);
}

bool SharedCompanion::flushNode() {
  if (!sendSome(_node->fd, &_node->out)) return false;
  bool want_out = !_node->out.empty();
  if (want_out != _node->writing) {
    _node->writing = want_out;
    _loop->watchFd(_node->fd, want_out ? EPOLLIN | EPOLLOUT : EPOLLIN, &_node->watch, false);
  }
  return true;
}

void SharedCompanion::dropNode(long long retry_at) {
  if (_node) _loop->retire(std::move(_node));
  _next_connect_ms = retry_at;
  // The node went away mid-command (stopped or restarted): the sender
  // hears nothing more for it, as on a direct link that closed.
  if (_in_flight) failCurrent("the node closed its companion link");
}

// A command's answer is one frame, except for a listing, which runs from
// RSP_CONTACTS_BEGIN through its records to RSP_CONTACTS_END (or an error).
void SharedCompanion::fromNode(const CompanionFrame& f) {
  if (f[0] >= kFirstPush) {
    {
      std::lock_guard<std::mutex> g(_mu);
      for (auto& [id, sink] : _sinks) sink(f);
    }
    // Collected first and dropped afterwards, because dropClient() erases from the map this loop
    // walks.
    std::vector<Client*> stuck;
    for (auto& [id, c] : _clients)
      if (!queueTo(*c, f)) stuck.push_back(c.get());
    for (Client* c : stuck) dropClient(c);
    return;
  }
  if (!_in_flight) return;  // an answer nobody waits for any more
  // Neither index can be out of range: takeFrames() passes on no empty frame and command() refuses
  // one. For a listing, codes 2 and 3 keep the command in flight and any other code ends it, so an
  // error in place of the listing also frees the line.
  bool listing = _current.cmd[0] == kListContacts;
  bool last = !listing || (f[0] != kContactsBegin && f[0] != kContactRecord);
  deliver(f, last);
}

void SharedCompanion::deliver(const CompanionFrame& f, bool last) {
  // With neither a waiter nor a client, as after the client was dropped, the frame is discarded,
  // but the last one still frees the line for the next command.
  if (_current.waiter) {
    std::lock_guard<std::mutex> w(_current.waiter->mu);
    _current.waiter->frames.push_back(f);
    if (last) {
      _current.waiter->done = true;
      _current.waiter->cv.notify_all();
    }
  } else if (_current.client != 0) {
    auto it = _clients.find(_current.client);
    if (it != _clients.end() && !queueTo(*it->second, f)) dropClient(it->second.get());
  }
  if (last) {
    _in_flight = false;
    _current = Pending{};
  }
}

void SharedCompanion::failCurrent(const std::string& why) {
  if (_current.waiter) {
    std::lock_guard<std::mutex> w(_current.waiter->mu);
    _current.waiter->failed = _current.waiter->done = true;
    _current.waiter->err = why;
    _current.waiter->cv.notify_all();
  }
  _in_flight = false;
  _current = Pending{};
}

void SharedCompanion::sendNext() {
  if (_in_flight || !_node || _node->connecting) return;
  for (;;) {
    {
      std::lock_guard<std::mutex> g(_mu);
      if (_queue.empty()) return;
      _current = std::move(_queue.front());
      _queue.pop_front();
    }
    if (!_current.waiter) break;
    // A command whose caller has already timed out is skipped, so the node does not carry out
    // something reported as unanswered.
    std::lock_guard<std::mutex> w(_current.waiter->mu);
    if (!_current.waiter->abandoned) break;
  }
  _in_flight = true;
  _sent_ms = monotonicMs();
  // A counter shared by all links, not a time: the smallest value marks the link that sent a
  // command least recently.
  _last_use = ++_loop->_uses;
  appendFramed(&_node->out, kToNode, _current.cmd);
  // A failed send drops the connection, and dropNode() then fails this command instead of sending
  // it again.
  if (!flushNode()) dropNode(_sent_ms + kReconnectMs);
}

void SharedCompanion::close() {
  std::vector<Client*> all;
  for (auto& [id, c] : _clients) all.push_back(c.get());
  // Dropping the clients also removes their queued commands, so what is left in the queue belongs
  // to callers of command().
  for (Client* c : all) dropClient(c);
  if (_node) _loop->retire(std::move(_node));
  if (_in_flight) failCurrent("the launcher is stopping");
  if (_listen_fd >= 0) ::close(_listen_fd);
  _listen_fd = -1;
  // The flag is set and the queue emptied under one lock: a concurrent command() is either failed
  // below or sees `_closed`, and no caller is left waiting.
  std::lock_guard<std::mutex> g(_mu);
  _closed = true;
  for (Pending& p : _queue)
    if (p.waiter) {
      std::lock_guard<std::mutex> w(p.waiter->mu);
      p.waiter->failed = p.waiter->done = true;
      p.waiter->err = "the launcher is stopping";
      p.waiter->cv.notify_all();
    }
  _queue.clear();
}

// ---- SharedLinks ----

SharedLinks::SharedLinks() : _wake(new SharedCompanion::Watch{SharedCompanion::Watch::kWake}) {}

SharedLinks::~SharedLinks() { stop(); }

SharedCompanion* SharedLinks::add(uint32_t id, uint16_t node_port, uint16_t port, std::string* err) {
  {
    std::lock_guard<std::mutex> g(_mu);
    if (_stopping) {
      *err = "the launcher is stopping";
      return nullptr;
    }
    if (_links.count(id)) {
      *err = "node " + std::to_string(id) + " has a shared companion link already";
      return nullptr;
    }
  }
  // The first link creates the epoll set and the thread. This happens outside the mutex, so calls
  // to add() must not overlap.
  if (_epoll_fd < 0) {
    _epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    _wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (_epoll_fd < 0 || _wake_fd < 0) {
      *err = std::string("shared companion links: ") + std::strerror(errno);
      if (_epoll_fd >= 0) ::close(_epoll_fd);
      if (_wake_fd >= 0) ::close(_wake_fd);
      _epoll_fd = _wake_fd = -1;
      return nullptr;
    }
    watchFd(_wake_fd, EPOLLIN, _wake.get(), true);
    _thread = std::thread([this] { loop(); });
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    *err = "shared companion port " + std::to_string(port) + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  socklen_t len = sizeof a;
  // With port 0 the kernel chose one; this reads back which.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::unique_ptr<SharedCompanion> link(new SharedCompanion(this, node_port));
  link->_port = ntohs(a.sin_port);
  link->_listen_fd = fd;
  SharedCompanion* out = link.get();
  {
    std::lock_guard<std::mutex> g(_mu);
    _links[id] = std::move(link);
  }
  // Comes last because the loop may accept a client at once, and the link must be complete and
  // owned by then.
  watchFd(fd, EPOLLIN, out->_listen.get(), true);
  return out;
}

SharedCompanion* SharedLinks::find(uint32_t id) const {
  std::lock_guard<std::mutex> g(_mu);
  auto it = _links.find(id);
  return it == _links.end() ? nullptr : it->second.get();
}

size_t SharedLinks::size() const {
  std::lock_guard<std::mutex> g(_mu);
  return _links.size();
}

// Must not be called on the serving thread, which it joins. The flag is set before the wake-up, so
// the loop finds it at the top of its next round.
void SharedLinks::stop() {
  {
    std::lock_guard<std::mutex> g(_mu);
    if (_stopping) return;
    _stopping = true;
  }
  if (_thread.joinable()) {
    uint64_t one = 1;
    if (::write(_wake_fd, &one, sizeof one) < 0) {
    }
    _thread.join();
  }
  // The loop has ended: its state is this thread's now.
  for (auto& [id, link] : _links) link->close();
  _retired_clients.clear();
  _retired_nodes.clear();
  // Closed only now, since closing the links still takes their descriptors out of the epoll set.
  if (_epoll_fd >= 0) ::close(_epoll_fd);
  if (_wake_fd >= 0) ::close(_wake_fd);
  _epoll_fd = _wake_fd = -1;
}

void SharedLinks::kick(SharedCompanion* link) {
  {
    std::lock_guard<std::mutex> g(_mu);
    if (_stopping) return;
    _kicked.push_back(link);
  }
  uint64_t one = 1;
  // On this non-blocking eventfd a full counter makes the write fail, and then a wake-up is
  // pending anyway. The counter also keeps a kick that comes before epoll_wait from being lost.
  if (::write(_wake_fd, &one, sizeof one) < 0) {
  }
}

void SharedLinks::watchFd(int fd, uint32_t events, SharedCompanion::Watch* w, bool add) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = w;
  epoll_ctl(_epoll_fd, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev);
}

// Out of the epoll set first: a child forked meanwhile holds a copy of the
// descriptor, and the set would go on reporting it with a freed Watch.
void SharedLinks::retire(std::unique_ptr<SharedCompanion::Client> c) {
  epoll_ctl(_epoll_fd, EPOLL_CTL_DEL, c->fd, nullptr);
  ::close(c->fd);  // at once: the descriptor may be needed in this batch
  c->fd = -1;
  _retired_clients.push_back(std::move(c));
}

void SharedLinks::retire(std::unique_ptr<SharedCompanion::NodeConn> n) {
  epoll_ctl(_epoll_fd, EPOLL_CTL_DEL, n->fd, nullptr);
  ::close(n->fd);
  n->fd = -1;
  _retired_nodes.push_back(std::move(n));
}

int SharedLinks::openFd(const std::function<int()>& open, SharedCompanion* asking) {
  int fd = open();
  if (fd < 0 && errno != EMFILE && errno != ENFILE) return -1;
  // A new descriptor gets the lowest free number, so one this close to the limit shows that the
  // links have used up their share. Closing another link's idle connection then makes room: a
  // descriptor in hand is kept, a failed open is tried once more. Otherwise the result is -1 with
  // EMFILE, which pauses onAccept() and makes connectNode() try later.
  if (fd >= 0 && fd < descriptorLimit() - kReservedDescriptors) return fd;
  if (closeIdleNode(asking)) return fd >= 0 ? fd : open();
  if (fd >= 0) ::close(fd);  // a client accepted so is closed at once: it sees why in the warning
  warnDescriptors();
  errno = EMFILE;
  return -1;
}

bool SharedLinks::closeIdleNode(SharedCompanion* asking) {
  SharedCompanion* oldest = nullptr;
  {
    std::lock_guard<std::mutex> g(_mu);
    for (auto& [id, l] : _links)
      if (l.get() != asking && l->idle() && (!oldest || l->_last_use < oldest->_last_use)) oldest = l.get();
  }
  if (!oldest) return false;
  {
    // It opens again on its next use.
    std::lock_guard<std::mutex> g(oldest->_mu);
    oldest->_want_node = false;
  }
  // With 0 there is no pause: the link may reconnect as soon as it is wanted.
  oldest->dropNode(0);
  return true;
}

void SharedLinks::warnDescriptors() {
  long long now = monotonicMs();
  if (now - _warned_ms < kWarnEveryMs) return;
  _warned_ms = now;
  std::fprintf(stderr,
               "brackle-sim: shared companion links: out of descriptors (limit %d, %d kept for the rest of the "
               "launcher, every link in use); a new client or node connection waits. Raise the limit (ulimit -n) "
               "or use fewer links at once\n",
               descriptorLimit(), kReservedDescriptors);
}

void SharedLinks::loop() {
  epoll_event events[256];
  for (;;) {
    std::vector<SharedCompanion*> kicked;
    {
      std::lock_guard<std::mutex> g(_mu);
      if (_stopping) break;
      // Swapped out so that service() runs without the mutex, which it may need itself through
      // closeIdleNode().
      kicked.swap(_kicked);
    }
    long long now = monotonicMs();
    for (SharedCompanion* l : kicked) l->service(now);
    long long next = -1;
    for (auto it = _timed.begin(); it != _timed.end();) {
      SharedCompanion* l = *it;
      long long d = l->nextDeadline();
      if (d >= 0 && d <= now) {
        l->service(now);
        // Asked again because service() may have settled the deadline or set a later one; a link
        // with none left goes off the list.
        d = l->nextDeadline();
      }
      if (d < 0) {
        it = _timed.erase(it);
        continue;
      }
      next = next < 0 ? d : std::min(next, d);
      ++it;
    }
    // With no deadline the wait is unlimited; at 1000 with the next one due at 1500 it is 500 ms.
    int timeout = next < 0 ? -1 : static_cast<int>(std::max(0LL, next - now));
    int n = epoll_wait(_epoll_fd, events, 256, timeout);
    now = monotonicMs();
    for (int i = 0; i < n; i++) {
      auto* w = static_cast<SharedCompanion::Watch*>(events[i].data.ptr);
      switch (w->kind) {
        case SharedCompanion::Watch::kWake: {
          uint64_t v;
          // The first read resets the counter and the next one fails because the eventfd is
          // non-blocking, which ends the loop.
          while (::read(_wake_fd, &v, sizeof v) > 0) {
          }
          break;
        }
        case SharedCompanion::Watch::kListen: w->link->onAccept(now); break;
        case SharedCompanion::Watch::kNode: w->link->onNode(w->node, events[i].events, now); break;
        case SharedCompanion::Watch::kClient: w->link->onClient(w->client, events[i].events, now); break;
      }
    }
    _retired_clients.clear();
    _retired_nodes.clear();
  }
}

std::string sharedLinkDescriptorCheck(size_t links, unsigned long long limit, bool* fatal) {
  *fatal = false;
  const unsigned long long reserve = SharedLinks::kReservedDescriptors, ports = links;
  // Each link needs its listening port and, when in use, a node connection. With 100 links and a
  // reserve of R, a limit of R + 200 gives no message, R + 150 gives a note that 50 connections
  // fit at once, and below R + 100 the ports alone do not fit, which is fatal.
  if (links == 0 || limit >= reserve + 2 * ports) return "";
  const std::string have = "the descriptor limit is " + std::to_string(limit);
  if (limit < reserve + ports) {
    *fatal = true;
    return std::to_string(links) + " shared companion links need at least " + std::to_string(reserve + ports) +
           " descriptors (one listening port each, " + std::to_string(reserve) + " for the rest of the launcher) and " +
           std::to_string(reserve + 2 * ports) + " to hold every node connection at once; " + have +
           ". Raise it (ulimit -n) or use --http off";
  }
  return "note: " + have + ", so " + std::to_string(limit - reserve - ports) + " of the " + std::to_string(links) +
         " shared companion links hold their node connection at once (all of them need " +
         std::to_string(reserve + 2 * ports) + "); beyond that the idle one used least recently closes it until its "
         "next use";
}

}  // namespace brackle

// Every node's companion link, shared. A node serves one companion connection
// at a time; a SharedCompanion holds that connection (to the node's own TCP
// port, opened on first use) and offers it again on a port of its own to any
// number of clients, plus in-process callers (the web view). Commands from all
// of them go to the node one at a time in arrival order; a command's answer
// goes back to its sender only, and it ends with the node's complete answer
// (a contact listing: through RSP_CONTACTS_END). Pushes go to everyone.
//
// SharedLinks serves the links of a whole mesh from one thread with one epoll
// set, so ten thousand nodes cost one thread, not ten thousand. It owns the
// links; their public calls are thread-safe and may be made from any thread
// while it runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace brackle {

using CompanionFrame = std::vector<uint8_t>;
class SharedLinks;

class SharedCompanion {
 public:
  ~SharedCompanion();
  uint16_t port() const { return _port; }
  // The launcher starts the node on `node_port` (`starting`), or has ended
  // that start. While it starts, the link leaves the node's one companion
  // connection to the launcher's start-up probe and connects afterwards.
  void setNodeStart(uint16_t node_port, bool starting);

  // Sends one command and waits for its whole answer (one frame, or every
  // frame of a listing). False with `err` when the node cannot be reached or
  // does not answer within `timeout_ms`; a command given up on that way is
  // not sent to the node later.
  bool command(const CompanionFrame& cmd, std::vector<CompanionFrame>* answer, std::string* err,
               int timeout_ms = 10000);

  // Every push from the node, called on the serving thread (keep it short).
  using PushSink = std::function<void(const CompanionFrame&)>;
  int subscribe(PushSink sink);
  void unsubscribe(int id);
  // Opens the node connection now, so pushes flow without a command first.
  void attach();

 private:
  friend class SharedLinks;
  struct Waiter;
  struct Watch;
  struct Client;
  struct NodeConn;
  struct Pending {
    uint64_t client = 0;  // 0: an in-process caller (waiter set), or a client gone
    std::shared_ptr<Waiter> waiter;
    CompanionFrame cmd;
  };

  SharedCompanion(SharedLinks* loop, uint16_t node_port);

  // Serving thread only.
  void service(long long now);  // after any event: timeouts, connecting, the next command
  long long nextDeadline();     // -1: none
  bool wanted();
  void onAccept(long long now);
  void onClient(Client* c, uint32_t events, long long now);
  void onNode(NodeConn* n, uint32_t events, long long now);
  void connectNode(long long now);
  void connectFailed(const std::string& why, long long now);
  void dropNode(long long retry_at);
  void fromNode(const CompanionFrame& f);
  void sendNext();
  void deliver(const CompanionFrame& f, bool last);
  void failCurrent(const std::string& why);
  bool queueTo(Client& c, const CompanionFrame& f);  // false: the client must go
  bool flushClient(Client& c);
  void dropClient(Client* c);
  bool flushNode();
  bool idle();  // connected to the node, but nothing would miss the connection
  void close();

  SharedLinks* const _loop;
  std::atomic<uint16_t> _node_port;  // read by the serving thread
  std::atomic<bool> _node_starting{false};
  uint16_t _port = 0;
  std::unique_ptr<Watch> _listen;

  std::mutex _mu;  // guards the six fields below
  bool _closed = false;
  bool _want_node = false;
  std::deque<Pending> _queue;
  std::map<int, PushSink> _sinks;
  int _next_sink = 1;
  std::string _connect_error;  // why the node connection failed last; for command()'s error

  // Serving thread only.
  std::map<uint64_t, std::unique_ptr<Client>> _clients;
  std::unique_ptr<NodeConn> _node;
  bool _in_flight = false;
  Pending _current;
  int _listen_fd = -1;
  bool _accept_paused = false;  // out of descriptors: clients wait in the backlog
  long long _sent_ms = 0, _next_connect_ms = 0, _accept_resume_ms = 0;
  uint64_t _last_use = 0;  // SharedLinks::_uses when it last sent a command
};

class SharedLinks {
 public:
  SharedLinks();
  ~SharedLinks();  // stop()
  SharedLinks(const SharedLinks&) = delete;
  SharedLinks& operator=(const SharedLinks&) = delete;

  // Node `id`'s link to its companion port `node_port`, listening on
  // 127.0.0.1:`port` (0: a free one); served from now on. Null with `err`
  // when it cannot listen.
  SharedCompanion* add(uint32_t id, uint16_t node_port, uint16_t port, std::string* err);
  SharedCompanion* find(uint32_t id) const;  // null: no link for that node
  size_t size() const;
  // Closes every link; callers waiting for an answer get an error.
  void stop();

  // Descriptors the launcher keeps for everything else: a node connection or
  // a client that would leave fewer free waits (or an idle node connection is
  // closed to make room).
  static constexpr int kReservedDescriptors = 256;

 private:
  friend class SharedCompanion;
  void loop();
  void kick(SharedCompanion* link);  // any thread: the link has work
  void watchFd(int fd, uint32_t events, SharedCompanion::Watch* w, bool add);
  void retire(std::unique_ptr<SharedCompanion::Client> c);
  void retire(std::unique_ptr<SharedCompanion::NodeConn> n);
  // A new descriptor from `open` (socket, accept) that leaves the reserve
  // free; when it would not, the least recently used idle node connection
  // (not `asking`'s) is closed to make room. -1 with errno EMFILE when
  // there is none to close.
  int openFd(const std::function<int()>& open, SharedCompanion* asking);
  bool closeIdleNode(SharedCompanion* asking);
  void warnDescriptors();
  void timed(SharedCompanion* link) { _timed.insert(link); }

  int _epoll_fd = -1, _wake_fd = -1;
  std::unique_ptr<SharedCompanion::Watch> _wake;
  std::thread _thread;

  mutable std::mutex _mu;  // guards the three fields below
  bool _stopping = false;
  std::vector<SharedCompanion*> _kicked;
  std::map<uint32_t, std::unique_ptr<SharedCompanion>> _links;

  // Serving thread only.
  std::set<SharedCompanion*> _timed;  // links with a deadline (a command in flight, a retry)
  std::vector<std::unique_ptr<SharedCompanion::Client>> _retired_clients;  // freed after each batch
  std::vector<std::unique_ptr<SharedCompanion::NodeConn>> _retired_nodes;
  uint64_t _next_client = 1;
  uint64_t _uses = 0;  // commands sent, over all links: orders them by last use
  long long _warned_ms = -1000000;
};

// What a descriptor limit of `limit` allows `links` shared links in the
// launcher: each holds its listening port, and its node connection while in
// use; kReservedDescriptors stay for the rest. An error (*fatal) when not
// every port fits, a note when fewer node connections than links fit at
// once; empty when all fit.
std::string sharedLinkDescriptorCheck(size_t links, unsigned long long limit, bool* fatal);

}  // namespace brackle

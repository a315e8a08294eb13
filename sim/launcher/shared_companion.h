// One node's companion link, shared. A node serves one companion connection
// at a time; this object holds that connection (to the node's own TCP port,
// opened on first use) and offers it again on a port of its own to any number
// of clients, plus in-process callers (the web view). Commands from all of
// them go to the node one at a time in arrival order; a command's answer goes
// back to its sender only, and it ends with the node's complete answer (a
// contact listing: through RSP_CONTACTS_END). Pushes go to everyone.
// A thread of its own serves it; the public calls are thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brackle {

using CompanionFrame = std::vector<uint8_t>;

class SharedCompanion {
 public:
  explicit SharedCompanion(uint16_t node_port) : _node_port(node_port) {}
  ~SharedCompanion();  // stop()
  SharedCompanion(const SharedCompanion&) = delete;
  SharedCompanion& operator=(const SharedCompanion&) = delete;

  // Listens on 127.0.0.1:`port` (0: a free one) and starts serving.
  bool start(uint16_t port, std::string* err);
  void stop();
  uint16_t port() const { return _port; }
  // The node's own port, when the launcher moved it (a port taken at start-up).
  void setNodePort(uint16_t node_port) { _node_port = node_port; }

  // Sends one command and waits for its whole answer (one frame, or every
  // frame of a listing). False with `err` when the node cannot be reached or
  // does not answer within `timeout_ms`.
  bool command(const CompanionFrame& cmd, std::vector<CompanionFrame>* answer, std::string* err,
               int timeout_ms = 10000);

  // Every push from the node, called on the serving thread (keep it short).
  using PushSink = std::function<void(const CompanionFrame&)>;
  int subscribe(PushSink sink);
  void unsubscribe(int id);
  // Opens the node connection now, so pushes flow without a command first.
  void attach();

 private:
  struct Waiter;
  struct Client {
    int fd = -1;
    std::vector<uint8_t> in, out;
  };
  struct Pending {
    int client_fd = -1;  // -1: an in-process caller
    std::shared_ptr<Waiter> waiter;
    CompanionFrame cmd;
  };
  void loop();
  bool connectNode();
  void dropNode();
  void fromNode(const CompanionFrame& f);
  void sendNext();
  void deliver(const CompanionFrame& f, bool last);
  void queueTo(Client& c, const CompanionFrame& f);
  void wake();

  std::atomic<uint16_t> _node_port;  // read by the serving thread
  uint16_t _port = 0;
  int _listen_fd = -1, _wake_fd = -1, _node_fd = -1;
  std::thread _thread;

  std::mutex _mu;  // guards the fields below and _node_* state used by command()
  bool _stopping = false;
  bool _want_node = false;
  std::deque<Pending> _queue;
  std::map<int, PushSink> _sinks;
  int _next_sink = 1;

  // Serving thread only.
  std::map<int, Client> _clients;
  std::vector<uint8_t> _node_in;
  bool _in_flight = false;
  Pending _current;
  long long _sent_ms = 0, _next_connect_ms = 0;
};

}  // namespace brackle

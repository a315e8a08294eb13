// The web view of a mesh and its HTTP API (docs/http-api.md): static files
// of the page, the topology with each link's margin, the hub's counters, the
// event records as Server-Sent Events, and the nodes through their shared
// companion links. Serves a running mesh (a MeshRuntime and its MeshControl)
// or a finished run's directory (no live nodes; the events end with the file).
// cpp-httplib runs it on threads of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "mesh_control.h"
#include "mesh_runtime.h"
#include "shared_companion.h"

namespace httplib {
class Server;
}

namespace brackle {

struct WebOptions {
  std::string run_dir;
  std::string topology_text;  // the topology file the mesh was started from
  uint64_t seed = 0;          // of the shadowing draws, for the links' margins
  std::string static_dir;     // the page (sim/web/static, installed beside the program)
  std::string chartjs_dir = "/usr/share/javascript/chart.js";
  bool finished = false;      // a finished run: events end at the end of the file
};

class WebServer {
 public:
  // `mesh`, `control` and `shared` may be null for a finished run; they must
  // outlive the server.
  WebServer(WebOptions opts, MeshRuntime* mesh, MeshControl* control, SharedLinks* shared);
  ~WebServer();  // stop()

  // Listens on host:port (port 0: a free one) and serves on a thread.
  bool start(const std::string& host, int port, std::string* err);
  void stop();
  int port() const { return _port; }

 private:
  void routes();
  SharedCompanion* node(const std::string& name, uint32_t* id, std::string* err);
  // Listens to a node's pushes from now on (once per node), so that the
  // delivery of a text sent through the API is seen.
  void watch(uint32_t id, SharedCompanion* sc);
  void onPush(uint32_t id, const CompanionFrame& f);
  // The delivery records from index *next on, as JSON lines; moves *next.
  std::vector<std::string> deliveriesFrom(size_t* next);

  WebOptions _opts;
  MeshRuntime* _mesh;
  MeshControl* _control;
  SharedLinks* _shared;
  std::unique_ptr<httplib::Server> _http;
  std::thread _thread;
  std::atomic<bool> _stopping{false};
  int _port = 0;

  std::mutex _mu;  // guards the fields below; never held while calling a SharedCompanion
  std::map<uint32_t, nlohmann::ordered_json> _messages;  // per node: texts in and out, oldest first
  std::vector<std::string> _deliveries;                  // "delivered" records, in arrival order
  std::map<uint32_t, std::pair<SharedCompanion*, int>> _watched;  // node -> its link and our subscription
};

// "HOST:PORT" -> its parts; false when it is not of that form (port 0..65535).
bool parseListen(const std::string& text, std::string* host, int* port);

}  // namespace brackle

/*
 * Serves the page's files and a JSON API over HTTP, for a running mesh or a finished run's
 * directory. The constructor registers the handlers, start() binds and hands the listening to a
 * thread, and stop() ends the streams, joins that thread and drops the subscriptions. Handlers run
 * on a pool of worker threads, so the message history and delivery records they share are guarded
 * by _mu. A direct text is kept in the history with its tag; when the acknowledgement is pushed,
 * onPush marks it and adds a record that open event streams pick up.
 */
#include "web_server.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>

#include <httplib.h>

#include "client.h"
#include "commands.h"
#include "frames.h"
#include "link_budget.h"
#include "names.h"
#include "run_files.h"
#include "topology.h"

namespace brackle {

using Json = nlohmann::ordered_json;
namespace tc = tarnwick::client;

namespace {

// Requests served at once, open event streams included: with 5 pages streaming, 27 workers remain
// for the other requests.
constexpr size_t kWorkers = 32;

void reply(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump() + "\n", "application/json");
}

void refuse(httplib::Response& res, int status, const std::string& why) { reply(res, status, Json{{"error", why}}); }

// The body of a POST as a JSON object; false (and the reply sent) otherwise.
bool bodyObject(const httplib::Request& req, httplib::Response& res, Json* out) {
  // No body counts as {}, so a command whose fields are all optional, such as advert, can be
  // posted without one.
  if (req.body.empty()) {
    *out = Json::object();
    return true;
  }
  *out = Json::parse(req.body, nullptr, false);
  // The parse above runs with exceptions off and marks bad input as discarded. An array or a bare
  // number parses well but is refused too, because the handlers look fields up by key.
  if (out->is_discarded() || !out->is_object()) {
    refuse(res, 400, "the request body must be a JSON object");
    return false;
  }
  return true;
}

// An optional true/false field: `def` when absent; false when it is there
// but not a boolean.
bool boolField(const Json& j, const char* key, bool def, bool* out) {
  auto it = j.find(key);
  *out = def;
  if (it == j.end()) return true;
  if (!it->is_boolean()) return false;
  *out = it->get<bool>();
  return true;
}

// Unlike boolField, an absent field is a failure here, just like one of another type; *out is then
// left as it was.
bool stringField(const Json& j, const char* key, std::string* out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

// Builds the stations and links for the page. A topology that does not parse still gives both
// arrays, empty, plus "error", so a reader can loop over them without a check.
Json topologyJson(const WebOptions& o) {
  Json out{{"stations", Json::array()}, {"links", Json::array()}};
  Topology topo;
  std::string err;
  if (!parseTopology(o.topology_text, &topo, &err)) {
    out["error"] = err;
    return out;
  }
  for (const StationSpec& s : topo.stations) {
    Json st{{"id", s.id}, {"name", s.name}};
    // x_m and y_m are left out, not sent as 0, when the topology gives no position: 0,0 would read
    // as a real place.
    if (s.has_position) {
      st["x_m"] = s.x_m;
      st["y_m"] = s.y_m;
    }
    out["stations"].push_back(st);
  }
  // Each station's radio as the launcher seeds it, so margins use its SF.
  std::map<uint32_t, LinkRadio> radios;
  LaunchPlan plan;
  // If no plan can be made, radios stays empty and the link budget is still computed, without
  // per-station settings. Fields a node's plan leaves unset keep LinkRadio's defaults.
  if (planLaunch(o.topology_text, o.run_dir, 0, &plan, &err))
    for (const NodePlan& n : plan.nodes) {
      LinkRadio r;
      // The cast truncates, so 0.5 is added to round to the nearest hertz: a product of
      // 868099999.9999 becomes 868100000 and not 868099999. The bandwidth is treated alike, 62.5
      // kHz giving 62500.
      if (n.radio.freq_mhz) r.freq_hz = static_cast<uint32_t>(*n.radio.freq_mhz * 1e6 + 0.5);
      if (n.radio.bw_khz) r.bw_hz = static_cast<uint32_t>(*n.radio.bw_khz * 1e3 + 0.5);
      if (n.radio.sf) r.sf = static_cast<uint8_t>(*n.radio.sf);
      if (n.radio.tx_dbm) r.tx_dbm = *n.radio.tx_dbm;
      radios[n.id] = r;
    }
  // A seed in the topology wins over the one in the options.
  LinkBudget b = computeLinkBudget(topo, topo.has_seed ? topo.seed : o.seed, radios);
  for (const LinkBudgetRow& r : b.rows) {
    Json l{{"from", r.from}, {"to", r.to}, {"rssi_dbm", r.rssi_dbm}, {"snr_db", r.snr_db},
           {"margin_db", r.margin_db}, {"hears", r.hears()}};
    if (r.has_distance) l["distance_m"] = r.distance_m;
    out["links"].push_back(l);
  }
  return out;
}

// Server-Sent Events of the events file: every record from the start, then
// new ones as the hub writes them (a finished run: until the file ends, then
// an "end" event).
// `more` hands out the launcher's own records (deliveries seen on the nodes'
// links), sent as events of type "delivered" between the hub's records.
void streamEvents(const std::string& path, bool finished, const std::atomic<bool>* stopping,
                  std::function<std::vector<std::string>(size_t*)> more, httplib::Response& res) {
  // httplib calls the provider below again and again for one response. The read position, the
  // unfinished line and the delivery index are held by shared pointers, so the copied lambda keeps
  // them from call to call.
  auto next_more = std::make_shared<size_t>(0);
  auto file = std::make_shared<std::ifstream>(path);
  auto partial = std::make_shared<std::string>();
  res.set_header("Cache-Control", "no-cache");
  res.set_chunked_content_provider("text/event-stream", [=](size_t, httplib::DataSink& sink) {
    // One call loops until it has something to write, then returns true to be called again.
    // Returning false, when the server stops or the client is gone, ends the response.
    for (int idle = 0; !*stopping && sink.is_writable(); idle++) {
      std::string chunk, line;
      // The events file may not exist yet when the page connects, so opening it is retried on each
      // pass.
      if (!file->is_open()) file->open(path);
      while (file->is_open() && std::getline(*file, line)) {
        // getline sets eof without failing when it reads text that has no newline after it. That
        // piece waits in *partial and is put before the rest on a later pass: {"a": and then 1} go
        // out as one record, {"a":1}.
        if (file->eof()) {  // no newline yet: the hub is writing it
          *partial += line;
          break;
        }
        line = *partial + line;
        partial->clear();
        if (!line.empty()) chunk += "data: " + line + "\n\n";
        // Sends long files in pieces of about 64 KiB; the reading goes on from here at the next
        // call.
        if (chunk.size() > 65536) break;
      }
      // Reaching the end leaves the stream in a failed state, and getline would read nothing more
      // without this, even after the file has grown.
      if (file->is_open()) file->clear();
      if (more)
        for (const std::string& m : more(next_more.get())) chunk += "event: delivered\ndata: " + m + "\n\n";
      if (!chunk.empty()) return sink.write(chunk.data(), chunk.size());
      // Reached only when a pass found nothing to send, so the records read before have already
      // gone out ahead of the "end" event.
      if (finished) {
        std::string end = "event: end\ndata: {}\n\n";
        sink.write(end.data(), end.size());
        sink.done();
        return true;
      }
      // Nothing new yet; a comment now and then notices a gone client.
      if (idle % 50 == 49) {
        std::string ping = ": ping\n\n";
        if (!sink.write(ping.data(), ping.size())) return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  });
}

}  // namespace

bool parseListen(const std::string& text, std::string* host, int* port) {
  // The last colon divides the text, so the host may contain colons itself: "::1:8080" gives "::1"
  // and 8080. A text with no host, such as ":8080", is refused.
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string p = text.substr(colon + 1);
  // At most five digits keeps stoi in range. 99999 passes here and is refused by the check on the
  // last line, after both outputs have been written, so they mean something only on true.
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
  *port = std::stoi(p);
  *host = text.substr(0, colon);
  return *port <= 65535;
}

WebServer::WebServer(WebOptions opts, MeshRuntime* mesh, MeshControl* control, SharedLinks* shared)
    : _opts(std::move(opts)), _mesh(mesh), _control(control), _shared(shared), _http(new httplib::Server) {
  // Every event stream holds a worker for as long as its page is open.
  _http->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  // A reply leaves as headers, then body: without this the body waits for
  // the client's delayed acknowledgement (tens of ms per request).
  _http->set_tcp_nodelay(true);
  routes();
}

// Destroying a std::thread that is still joinable terminates the process. Calling stop() a second
// time is harmless: the thread is no longer joinable and _watched is empty.
WebServer::~WebServer() { stop(); }

// Binds on the caller's thread, so a failure is returned here and port() is known before the
// thread starts. After a failure no thread exists, and start() may be called again with another
// port, as runViewCommand does.
bool WebServer::start(const std::string& host, int port, std::string* err) {
  if (port == 0) {
    _port = _http->bind_to_any_port(host);
  } else {
    _port = _http->bind_to_port(host, port) ? port : -1;
  }
  if (_port <= 0) {
    *err = "--http " + host + ":" + std::to_string(port) + ": cannot listen there (in use, or not an address of this host)";
    return false;
  }
  _thread = std::thread([this] { _http->listen_after_bind(); });
  return true;
}

void WebServer::stop() {
  // Set first, because the event streams loop until they see it, and the join below waits for the
  // workers that run them.
  _stopping = true;
  if (_thread.joinable()) {
    _http->stop();
    _thread.join();
  }
  std::map<uint32_t, std::pair<SharedCompanion*, int>> watched;
  {
    // The entries are moved out under the lock and unsubscribed outside it: onPush takes _mu too,
    // so holding it while calling into a companion could deadlock. By now the server thread is
    // joined, so no handler can add an entry.
    std::lock_guard<std::mutex> g(_mu);
    watched.swap(_watched);
  }
  for (auto& [id, w] : watched) w.first->unsubscribe(w.second);
}

void WebServer::watch(uint32_t id, SharedCompanion* sc) {
  {
    // The entry is made with a placeholder subscription before subscribing, so a second send to
    // the same node finds it and does not subscribe twice. The lock is released around
    // subscribe(), and the real number is filled in afterwards.
    std::lock_guard<std::mutex> g(_mu);
    if (_watched.count(id)) return;
    _watched[id] = {sc, 0};
  }
  int sub = sc->subscribe([this, id](const CompanionFrame& f) { onPush(id, f); });
  std::lock_guard<std::mutex> g(_mu);
  _watched[id].second = sub;
}

// A node's acknowledgement arrived: the text sent with that tag is marked
// delivered, and the event stream gets a record of it.
void WebServer::onPush(uint32_t id, const CompanionFrame& f) {
  tc::Delivered d;
  // Other pushes are ignored; the empty check must come before f[0] is read.
  if (f.empty() || f[0] != tc::PUSH_DELIVERED || !tc::decodeDelivered(f, &d)) return;
  std::string name;
  if (_mesh)
    for (const NodeView& v : _mesh->nodes())
      if (v.plan.id == id) name = v.plan.name;
  std::lock_guard<std::mutex> g(_mu);
  Json rec{{"event", "delivered"}, {"station", id}, {"name", name}, {"tag", d.ack}, {"round_trip_ms", d.trip_ms}};
  // The oldest outgoing text with this tag that is not yet delivered is marked, and just that one.
  // If none matches, the record is still added, without "to".
  for (Json& m : _messages[id])
    if (m.value("direction", "") == "out" && m.contains("tag") && m["tag"] == d.ack && !m.contains("delivered")) {
      m["delivered"] = true;
      m["round_trip_ms"] = d.trip_ms;
      rec["to"] = m.value("to", "");
      break;
    }
  _deliveries.push_back(rec.dump());
}

// Each stream brings its own index, and records are only ever appended, so an index stays valid
// and a page opened late gets the deliveries from the start. Copies are returned so that the slow
// network write happens without the lock.
std::vector<std::string> WebServer::deliveriesFrom(size_t* next) {
  std::lock_guard<std::mutex> g(_mu);
  std::vector<std::string> out;
  for (; *next < _deliveries.size(); ++*next) out.push_back(_deliveries[*next]);
  return out;
}

// Finds a node's shared link by name, or returns null with the reason in *err, which the handlers
// send as a 404. *id is already set when the node exists but has no shared link.
SharedCompanion* WebServer::node(const std::string& name, uint32_t* id, std::string* err) {
  if (!_mesh || !_shared) {
    *err = "a finished run has no live nodes";
    return nullptr;
  }
  if (!_mesh->findNode(name, id)) {
    *err = "no node \"" + name + "\"";
    return nullptr;
  }
  SharedCompanion* sc = _shared->find(*id);
  if (!sc) *err = "node \"" + name + "\" has no shared companion link (its companion is a pseudo-terminal)";
  return sc;
}

void WebServer::routes() {
  httplib::Server& s = *_http;
  // httplib tries mounts in the order they were added, so this one must come before "/", which
  // matches all paths.
  s.set_mount_point("/lib/chart.js", _opts.chartjs_dir);
  s.set_mount_point("/", _opts.static_dir);

  s.Get("/api/topology", [this](const httplib::Request&, httplib::Response& res) {
    Json t = topologyJson(_opts);
    t["finished"] = _opts.finished;
    reply(res, 200, t);
  });
  s.Get("/api/stations", [this](const httplib::Request&, httplib::Response& res) {
    nlohmann::json c;
    std::string err;
    if (!_control) return refuse(res, 404, "a finished run has no live counters; the events hold them");
    if (!_control->counters(&c, &err)) return refuse(res, 502, err);
    // The counters come as a plain nlohmann::json and replies use the ordered kind, so the value
    // is converted through its text.
    reply(res, 200, Json::parse(c.dump()));
  });
  s.Get("/api/events", [this](const httplib::Request&, httplib::Response& res) {
    streamEvents(_opts.run_dir + "/events.jsonl", _opts.finished, &_stopping,
                 [this](size_t* next) { return deliveriesFrom(next); }, res);
  });
  s.Get("/api/nodes", [this](const httplib::Request&, httplib::Response& res) {
    // A finished run gives an empty list with status 200, not an error, unlike the endpoints that
    // act on one node.
    Json nodes = Json::array();
    if (_mesh)
      for (const NodeView& v : _mesh->nodes()) {
        SharedCompanion* sc = _shared ? _shared->find(v.plan.id) : nullptr;
        nodes.push_back({{"id", v.plan.id},
                         {"name", v.plan.name},
                         {"state", nodeStateName(v.state)},
                         {"pid", v.pid},
                         {"companion", companionOf(v.plan)},
                         {"shared", sc ? "127.0.0.1:" + std::to_string(sc->port()) : ""}});
      }
    reply(res, 200, Json{{"nodes", nodes}});
  });

  // One command to a node's shared link; false (reply sent) on failure.
  auto ask = [](SharedCompanion* sc, const tc::Frame& cmd, std::vector<tc::Frame>* out, httplib::Response& res) {
    std::string err;
    // Success without a frame counts as a failure, so callers may read frames[0] once this returns
    // true.
    if (!sc->command(cmd, out, &err) || out->empty()) {
      refuse(res, 502, err.empty() ? "no answer" : err);
      return false;
    }
    // 409 says the node answered and refused; 502 above says the link gave no usable answer.
    if ((*out)[0][0] == tc::RSP_ERROR) {
      refuse(res, 409, "the node refused: " + tc::renderFrame(tc::decodeFrame((*out)[0])));
      return false;
    }
    return true;
  };
  auto contacts = [ask](SharedCompanion* sc, std::deque<tc::Contact>* out, httplib::Response& res) {
    std::vector<tc::Frame> frames;
    if (!ask(sc, tc::listContactsCmd(), &frames, res)) return false;
    for (const tc::Frame& f : frames) {
      tc::Contact c;
      if (tc::decodeContact(f, &c)) out->push_back(c);
    }
    return true;
  };

  s.Get(R"(/api/nodes/([^/]+)/contacts)", [this, ask](const httplib::Request& req, httplib::Response& res) {
    uint32_t id;
    std::string err;
    SharedCompanion* sc = node(req.matches[1], &id, &err);
    if (!sc) return refuse(res, 404, err);
    std::vector<tc::Frame> frames;
    if (!ask(sc, tc::listContactsCmd(), &frames, res)) return;
    std::deque<tc::Contact> list;
    // Two passes over the same frames: the name book needs the whole contact list before the
    // records are rendered with it. Frames that do not decode as a contact are passed over.
    for (const tc::Frame& f : frames) {
      tc::Contact c;
      if (tc::decodeContact(f, &c)) list.push_back(c);
    }
    tc::NameBook names(list);
    Json out = Json::array();
    for (const tc::Frame& f : frames)
      if (f[0] == tc::RSP_CONTACT_RECORD) out.push_back(tc::decodeFrame(f, &names));
    reply(res, 200, Json{{"contacts", out}});
  });
  s.Get(R"(/api/nodes/([^/]+)/channels)", [this](const httplib::Request& req, httplib::Response& res) {
    uint32_t id;
    std::string err;
    SharedCompanion* sc = node(req.matches[1], &id, &err);
    if (!sc) return refuse(res, 404, err);
    Json out = Json::array();
    for (int slot = 0; slot < tc::kChannelSlots; slot++) {
      std::vector<tc::Frame> frames;
      // Calls command() directly and not through ask, because a slot the node answers with an
      // error is to be skipped, while ask would fail the whole list. Slots without a name are left
      // out as well.
      if (!sc->command(tc::readChannelCmd(static_cast<uint8_t>(slot)), &frames, &err)) return refuse(res, 502, err);
      if (frames.empty() || frames[0][0] != tc::RSP_CHANNEL_RECORD) continue;
      Json ch = tc::decodeFrame(frames[0]);
      if (!ch.contains("name") || ch["name"] == "") continue;
      ch.erase("secret");  // the channel's key stays on the node
      out.push_back(ch);
    }
    reply(res, 200, Json{{"channels", out}});
  });
  s.Get(R"(/api/nodes/([^/]+)/messages)", [this, ask, contacts](const httplib::Request& req, httplib::Response& res) {
    uint32_t id;
    std::string err;
    SharedCompanion* sc = node(req.matches[1], &id, &err);
    if (!sc) return refuse(res, 404, err);
    std::deque<tc::Contact> list;
    if (!contacts(sc, &list, res)) return;
    tc::NameBook names(list);
    // Texts waiting on the node are taken off it into this view's history.
    for (int n = 0; n < 64; n++) {
      std::vector<tc::Frame> frames;
      if (!ask(sc, tc::fetchQueuedCmd(), &frames, res)) return;
      if (frames[0][0] == tc::RSP_QUEUE_EMPTY) break;
      Json m = tc::decodeFrame(frames[0], &names);
      m["direction"] = "in";
      std::lock_guard<std::mutex> g(_mu);
      _messages[id].push_back(m);
    }
    // log refers into the shared map, so the lock is held until the reply has been built from it.
    // A node without texts has a null entry, sent as an empty array.
    std::lock_guard<std::mutex> g(_mu);
    Json& log = _messages[id];
    reply(res, 200, Json{{"messages", log.is_null() ? Json::array() : log}});
  });
  s.Post(R"(/api/nodes/([^/]+)/send)", [this, ask, contacts](const httplib::Request& req, httplib::Response& res) {
    uint32_t id;
    std::string err, to, text;
    SharedCompanion* sc = node(req.matches[1], &id, &err);
    if (!sc) return refuse(res, 404, err);
    Json body;
    if (!bodyObject(req, res, &body)) return;
    if (!stringField(body, "to", &to) || !stringField(body, "text", &text))
      return refuse(res, 400, "send: \"to\" (a contact's name or key prefix) and \"text\" (a string) are needed");
    // size() counts bytes, not characters: 80 letters of two UTF-8 bytes each already fill the
    // limit.
    if (text.empty() || text.size() > 160) return refuse(res, 400, "send: \"text\" must be 1..160 bytes");
    std::deque<tc::Contact> list;
    if (!contacts(sc, &list, res)) return;
    tc::Contact c;
    if (!tc::resolveContact(list, to, &c, &err)) return refuse(res, 404, "send: " + err);
    watch(id, sc);  // before the text leaves: its acknowledgement may come quickly
    std::vector<tc::Frame> frames;
    uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    if (!ask(sc, tc::sendDirectTextCmd(c.pub_key.data(), text, now), &frames, res)) return;
    Json sending = tc::decodeFrame(frames[0]);
    {
      std::lock_guard<std::mutex> g(_mu);
      // The tag from the node's answer is kept with the text, since onPush finds the text again by
      // it.
      _messages[id].push_back({{"direction", "out"}, {"to", c.name}, {"text", text}, {"timestamp", now},
                               {"tag", sending.value("tag", Json())}});
    }
    reply(res, 200, sending);
  });
  s.Post(R"(/api/nodes/([^/]+)/channel)", [this, ask](const httplib::Request& req, httplib::Response& res) {
    uint32_t id;
    std::string err, text;
    SharedCompanion* sc = node(req.matches[1], &id, &err);
    if (!sc) return refuse(res, 404, err);
    Json body;
    if (!bodyObject(req, res, &body)) return;
    int slot = 0;
    // Without "channel" the text goes to slot 0. The type is tested before get<int>(), which
    // throws on a string or an object.
    if (body.contains("channel")) {
      if (!body["channel"].is_number_integer() || body["channel"].get<int>() < 0 ||
          body["channel"].get<int>() >= tc::kChannelSlots)
        return refuse(res, 400, "channel: \"channel\" must be a slot 0..39");
      slot = body["channel"].get<int>();
    }
    if (!stringField(body, "text", &text) || text.empty() || text.size() > 160)
      return refuse(res, 400, "channel: \"text\" must be a string of 1..160 bytes");
    std::vector<tc::Frame> frames;
    uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    if (!ask(sc, tc::postChannelTextCmd(static_cast<uint8_t>(slot), now, text), &frames, res)) return;
    {
      std::lock_guard<std::mutex> g(_mu);
      // Stored without a tag, so onPush never marks a channel text as delivered.
      _messages[id].push_back({{"direction", "out"}, {"channel", slot}, {"text", text}, {"timestamp", now}});
    }
    reply(res, 200, tc::decodeFrame(frames[0]));
  });
  s.Post(R"(/api/nodes/([^/]+)/advert)", [this, ask](const httplib::Request& req, httplib::Response& res) {
    uint32_t id;
    std::string err;
    SharedCompanion* sc = node(req.matches[1], &id, &err);
    if (!sc) return refuse(res, 404, err);
    Json body;
    if (!bodyObject(req, res, &body)) return;
    bool flood = false;
    if (!boolField(body, "flood", false, &flood)) return refuse(res, 400, "advert: \"flood\" must be true or false");
    std::vector<tc::Frame> frames;
    if (!ask(sc, tc::announceSelfCmd(flood), &frames, res)) return;
    reply(res, 200, tc::decodeFrame(frames[0]));
  });
  // Node control: stop, kill, start, restart.
  s.Post(R"(/api/nodes/([^/]+)/(stop|kill|start|restart))", [this](const httplib::Request& req, httplib::Response& res) {
    if (!_control) return refuse(res, 404, "a finished run has no live nodes");
    std::string name = req.matches[1], what = req.matches[2], err;
    bool ok = what == "stop"    ? _control->stop(name, &err)
              : what == "kill"  ? _control->kill(name, &err)
              : what == "start" ? _control->start(name, &err)
                                : _control->restart(name, &err);
    // The status depends on the wording of the error: one containing "no node" becomes 404, any
    // other 409. Changing that text in the mesh control changes what clients see.
    if (!ok) return refuse(res, err.find("no node") != std::string::npos ? 404 : 409, err);
    reply(res, 200, Json{{"ok", true}});
  });
  s.Post(R"(/api/nodes/([^/]+)/move)", [this](const httplib::Request& req, httplib::Response& res) {
    if (!_control) return refuse(res, 404, "a finished run has no live nodes");
    Json body;
    if (!bodyObject(req, res, &body)) return;
    if (!body.contains("x_m") || !body["x_m"].is_number() || !body.contains("y_m") || !body["y_m"].is_number())
      return refuse(res, 400, "move: \"x_m\" and \"y_m\" (numbers, metres) are needed");
    std::string err;
    if (!_control->move(req.matches[1], body["x_m"].get<double>(), body["y_m"].get<double>(), &err))
      return refuse(res, 409, err);
    reply(res, 200, Json{{"ok", true}});
  });
  // Link changes: {"a", "b", "action": "loss"|"cut"|"restore", "loss_db", "oneway"}.
  s.Post("/api/links", [this](const httplib::Request& req, httplib::Response& res) {
    if (!_control) return refuse(res, 404, "a finished run has no live ether");
    Json body;
    if (!bodyObject(req, res, &body)) return;
    std::string a, b, action, err;
    if (!stringField(body, "a", &a) || !stringField(body, "b", &b) || !stringField(body, "action", &action))
      return refuse(res, 400, "links: \"a\", \"b\" (node names or ids, strings) and \"action\" are needed");
    // ok has no initial value: each branch below either sets it or returns.
    bool oneway = false, ok;
    if (!boolField(body, "oneway", false, &oneway)) return refuse(res, 400, "links: \"oneway\" must be true or false");
    if (action == "cut") {
      ok = _control->cutLink(a, b, oneway, &err);
    } else if (action == "restore") {
      ok = _control->restoreLink(a, b, oneway, &err);
    } else if (action == "loss") {
      if (!body.contains("loss_db") || !body["loss_db"].is_number())
        return refuse(res, 400, "links: \"loss_db\" (a number) is needed for \"loss\"");
      ok = _control->setLinkLoss(a, b, body["loss_db"].get<double>(), oneway, &err);
    } else {
      return refuse(res, 400, "links: \"action\" must be loss, cut or restore");
    }
    if (!ok) return refuse(res, 409, err);
    reply(res, 200, Json{{"ok", true}});
  });
  // A handler that throws (a fault of ours) still answers in JSON, with why.
  s.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    refuse(res, 500, req.method + " " + req.path + " failed: " + what);
  });
  s.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    // httplib calls this for error replies, also those the handlers made. The empty-body test
    // leaves their own reasons alone, and the prefix test leaves a missing page file with
    // httplib's plain 404.
    if (res.status == 404 && req.path.rfind("/api/", 0) == 0 && res.body.empty())
      refuse(res, 404, "no such endpoint: " + req.method + " " + req.path);
  });
}

}  // namespace brackle

#include "node_session.h"

#include "commands.h"

namespace brackle {

using namespace tarnwick::client;

bool NodeSession::connect(uint16_t port, int timeout_ms, std::string* err) {
  auto link = Link::connectTcp("127.0.0.1:" + std::to_string(port), timeout_ms, err);
  if (!link) return false;
  _client = std::make_unique<Client>(std::move(link));
  Json dev;
  if (!ask(helloCmd("brackle-sim"), &_info, err) || !ask(queryDeviceCmd(kAppTargetVersion), &dev, err)) {
    _client.reset();
    *err = "node " + _name + ": " + *err;
    return false;
  }
  _info["repeat"] = dev.value("repeat", false);
  std::string hex = _info.value("key", std::string());
  for (size_t i = 0; i < _key.size() && 2 * i + 1 < hex.size(); ++i)
    _key[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return true;
}

namespace {
constexpr int kAnswerMs = 5000;  // wall clock, or virtual time in steps
// On virtual time: how long a node that needs no time to answer may take.
constexpr int kAnswerAtOnceMs = 500;
constexpr int kVirtualSteps = 500;  // of 10 ms: 5 s of virtual time
}  // namespace

bool NodeSession::nextAnswer(Frame* f, std::string* err) {
  auto fail = [&] {
    *err = _client->link().closed() ? "the node closed its companion link" : "no answer within 5 s of virtual time";
    return false;
  };
  // The runner is busy, so time stands still: a node serving its link
  // answers at once. Otherwise time moves a step at a time; what the node
  // wrote is in the link before it went idle, so each step's look finds it.
  int wait_ms = kAnswerAtOnceMs;
  for (int steps = 0;; ++steps) {
    while (_client->link().receive(f, wait_ms)) {
      if (!isPush(*f)) return true;
      _client->pushes().push_back(std::move(*f));
      wait_ms = 0;
    }
    if (_client->link().closed() || steps == kVirtualSteps || !_let_time_pass()) return fail();
    wait_ms = 0;
  }
}

bool NodeSession::ask(const Frame& cmd, Json* answer, std::string* err) {
  if (!_client) return *err = "not connected", false;
  Frame rsp;
  if (!_let_time_pass) {
    if (!_client->command(cmd, &rsp, kAnswerMs)) {
      *err = _client->link().closed() ? "the node closed its companion link" : "no answer within 5 s";
      return false;
    }
  } else if (!_client->link().send(cmd) || !nextAnswer(&rsp, err)) {
    if (_client->link().closed()) *err = "the node closed its companion link";
    return false;
  }
  *answer = decodeFrame(rsp);
  if ((*answer)["type"] == "error") return *err = (*answer)["error"].get<std::string>(), false;
  return true;
}

bool NodeSession::contacts(std::deque<Contact>* out, std::string* err) {
  if (!_client) return *err = "not connected", false;
  if (!_let_time_pass) {
    if (!_client->listContacts(out, kAnswerMs)) return *err = "the contact list did not arrive", false;
    return true;
  }
  Frame f;
  if (!_client->link().send(listContactsCmd()) || !nextAnswer(&f, err) || f.empty() || f[0] != RSP_CONTACTS_BEGIN)
    return *err = "the contact list did not arrive", false;
  for (;;) {
    if (!nextAnswer(&f, err)) return *err = "the contact list did not arrive", false;
    if (!f.empty() && f[0] == RSP_CONTACTS_END) return true;
    Contact c;
    if (decodeContact(f, &c)) out->push_back(c);
  }
}

void NodeSession::pump(double now, std::vector<Observation>* out) {
  if (!_client) return;
  for (;;) {
    while (!_client->pushes().empty()) {
      Frame f = _client->pushes().front();
      _client->pushes().pop_front();
      handle(f, now, out);
    }
    Frame f;
    if (!_client->link().receive(&f, 0)) break;
    handle(f, now, out);
  }
}

void NodeSession::handle(const Frame& f, double now, std::vector<Observation>* out) {
  if (f.empty()) return;
  if (f[0] == PUSH_MAIL_WAITING) {
    // Fetch until the queue is empty; pushes meanwhile are kept for the next round.
    for (int i = 0; i < 64; ++i) {
      Json m;
      std::string err;
      if (!ask(fetchQueuedCmd(), &m, &err) || m["type"] == "queue_empty") break;
      out->push_back({now, _name, m});
    }
    return;
  }
  Json j = decodeFrame(f);
  const std::string type = j.value("type", std::string());
  if (type == "delivered" || type == "path_found" || type == "telemetry_reply" || type == "trace_result" ||
      type == "direct_text" || type == "channel_text")
    out->push_back({now, _name, j});
}

}  // namespace brackle

#include "node_session.h"

#include "commands.h"

namespace brackle {

using namespace tarnwick::client;

bool NodeSession::connect(int timeout_ms, std::string* err) {
  auto link = Link::connectTcp("127.0.0.1:" + std::to_string(_port), timeout_ms, err);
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

bool NodeSession::ask(const Frame& cmd, Json* answer, std::string* err) {
  if (!_client) return *err = "not connected", false;
  Frame rsp;
  if (!_client->command(cmd, &rsp, 5000)) {
    *err = _client->link().closed() ? "the node closed its companion link" : "no answer within 5 s";
    return false;
  }
  *answer = decodeFrame(rsp);
  if ((*answer)["type"] == "error") return *err = (*answer)["error"].get<std::string>(), false;
  return true;
}

bool NodeSession::contacts(std::deque<Contact>* out, std::string* err) {
  if (!_client) return *err = "not connected", false;
  if (!_client->listContacts(out, 5000)) return *err = "the contact list did not arrive", false;
  return true;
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
  if (type == "delivered" || type == "path_found" || type == "telemetry_reply" || type == "direct_text" ||
      type == "channel_text")
    out->push_back({now, _name, j});
}

}  // namespace brackle

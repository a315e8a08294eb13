#include "text_losses.h"

#include <fstream>
#include <map>
#include <set>
#include <unordered_map>

namespace scale {
namespace {

using json = nlohmann::json;

enum class Kind { kText, kAck, kPath, kMultipart };

struct Rx {
  int station;
  std::string outcome;  // "refused_by_radio:late" where the chip's reason is known
};

struct Tx {
  int station = 0;
  Kind kind = Kind::kText;
  bool direct = false;
  std::string next_hop;  // a direct packet's first path entry, hex
  std::string head;      // the mesh payload's first bytes, hex
  std::string hash;
  std::vector<Rx> rx;
};

// What the events file says about the packets that can carry a text or its
// acknowledgement.
struct Air {
  std::vector<Tx> txs;
  std::unordered_map<long long, size_t> by_id;                  // hub tx id -> txs index
  std::unordered_map<std::string, std::vector<size_t>> copies;  // packet hash -> txs, in order
  std::unordered_map<std::string, int> station_of;              // public key -> station (its own advert)
  std::unordered_map<int, std::string> key_of;
  std::set<int> repeaters;  // stations that forwarded a flood
  // Who took whose advert: (its sender, the receiver) -> the copies it took.
  std::unordered_map<long long, int> advert_of;  // hub tx id -> the advert's sender
  std::map<std::pair<int, int>, std::set<long long>> adverts_taken;
};

bool kindOf(const std::string& type, Kind* k) {
  if (type == "text") *k = Kind::kText;
  else if (type == "ack") *k = Kind::kAck;
  else if (type == "path") *k = Kind::kPath;
  else if (type == "multipart") *k = Kind::kMultipart;
  else return false;
  return true;
}

// The mesh payload of a frame as hex: the frame less its header byte, the
// transport codes, the path length byte and the path.
std::string meshPayload(const json& tx) {
  std::string frame = tx.value("payload", "");
  std::string route = tx.value("route", "");
  size_t skip = 1 + (route.rfind("transport_", 0) == 0 ? 4 : 0) + 1;
  if (tx.contains("path")) skip += static_cast<size_t>(tx.value("path_hash_size", 1)) * tx["path"].size();
  return 2 * skip < frame.size() ? frame.substr(2 * skip) : std::string();
}

bool readAir(const std::string& path, Air* air, std::string* err) {
  std::ifstream in(path);
  if (!in) return *err = "cannot read " + path, false;
  std::unordered_map<std::string, int> first;  // packet hash -> its first sender
  std::string line;
  for (long n = 1; std::getline(in, line); n++) {
    bool tx = line.rfind(R"({"event":"tx")", 0) == 0, rx = line.rfind(R"({"event":"rx")", 0) == 0,
         revised = line.rfind(R"({"event":"rx_revised")", 0) == 0;
    if (!tx && !rx && !revised) continue;
    if (rx && line.find(R"("outcome":"too_weak")") != std::string::npos) continue;
    json j = json::parse(line, nullptr, false);
    if (j.is_discarded()) {
      if (in.peek() == EOF) break;  // a last line cut short by a killed hub
      return *err = path + ":" + std::to_string(n) + ": not a JSON line", false;
    }
    try {
      if (tx) {
        if (!j.contains("packet_hash")) continue;  // not a mesh packet
        std::string hash = j["packet_hash"], type = j.value("packet_type", "");
        int station = j["station"];
        auto [origin, fresh] = first.emplace(hash, station);
        std::string route = j.value("route", "");
        bool direct = route == "direct" || route == "transport_direct";
        if (!fresh && !direct) air->repeaters.insert(station);
        std::string payload = meshPayload(j);
        if (type == "advert") {
          // A station's own advert is the first copy of its hash.
          if (fresh && payload.size() >= 64 && !air->key_of.count(station)) {
            air->key_of[station] = payload.substr(0, 64);
            air->station_of[payload.substr(0, 64)] = station;
          }
          air->advert_of[j["tx"].get<long long>()] = origin->second;
          continue;
        }
        Kind k;
        if (!kindOf(type, &k)) continue;
        Tx t;
        t.station = station;
        t.kind = k;
        t.direct = direct;
        if (direct && j.contains("path") && !j["path"].empty()) t.next_hop = j["path"][0];
        t.head = payload.substr(0, 12);
        t.hash = hash;
        air->by_id[j["tx"].get<long long>()] = air->txs.size();
        air->copies[hash].push_back(air->txs.size());
        air->txs.push_back(std::move(t));
      } else {
        long long id = j["tx"];
        if (auto a = air->advert_of.find(id); a != air->advert_of.end()) {
          auto& taken = air->adverts_taken[{a->second, j["station"].get<int>()}];
          if (j["outcome"] == "received") taken.insert(id);
          else taken.erase(id);
          continue;
        }
        auto it = air->by_id.find(id);
        if (it == air->by_id.end()) continue;
        Tx& t = air->txs[it->second];
        int station = j["station"];
        std::string outcome = j["outcome"];
        if (j.contains("reason")) outcome += ":" + j["reason"].get<std::string>();
        if (rx) {
          t.rx.push_back({station, outcome});
        } else {
          for (Rx& r : t.rx)
            if (r.station == station) r.outcome = outcome;
        }
      }
    } catch (const json::exception& e) {
      return *err = path + ":" + std::to_string(n) + ": " + e.what(), false;
    }
  }
  return true;
}

// Which failure names a loss when a packet's copies met several: the ones
// that may be the simulation's own before the air's.
int rank(const std::string& outcome) {
  static const char* order[] = {"refused_by_radio", "abandoned", "collided", "receiver_busy", "not_listening",
                                "mismatched_settings", "too_weak", "no_link_to_next_hop", "not_forwarded"};
  for (int i = 0; i < 9; i++)
    if (outcome.rfind(order[i], 0) == 0) return i;
  return 9;
}

// The copies of one packet (all its hashes) on their way to `target`.
struct Fate {
  bool reached = false;
  std::string where, what;  // when not reached
};

Fate follow(const Air& air, const std::set<std::string>& hashes, int target, json* outcomes) {
  Fate f;
  std::vector<std::string> at_target, on_way;
  for (const std::string& h : hashes) {
    auto it = air.copies.find(h);
    if (it == air.copies.end()) continue;
    const std::vector<size_t>& copies = it->second;
    for (size_t ci = 0; ci < copies.size(); ci++) {
      const Tx& t = air.txs[copies[ci]];
      // A station that sent any copy of the packet did forward it.
      auto forwarded = [&](int station) {
        for (size_t c : copies)
          if (air.txs[c].station == station) return true;
        return false;
      };
      bool target_heard = false;
      for (const Rx& r : t.rx) {
        if (r.station != target) continue;
        target_heard = true;
        if (r.outcome == "received") f.reached = true;
        else at_target.push_back(r.outcome);
      }
      if (t.direct) {
        // Only the next hop of the path (or, at its end, the target) matters.
        if (t.next_hop.empty()) {
          if (!target_heard) on_way.push_back("no_link_to_next_hop");
          continue;
        }
        bool hop_heard = false;
        for (const Rx& r : t.rx) {
          auto key = air.key_of.find(r.station);
          if (r.station == target || key == air.key_of.end() || key->second.rfind(t.next_hop, 0) != 0) continue;
          hop_heard = true;
          if (r.outcome != "received") on_way.push_back(r.outcome);
          else if (!forwarded(r.station)) on_way.push_back("not_forwarded");
        }
        if (!hop_heard && !target_heard) on_way.push_back("no_link_to_next_hop");
      } else {
        for (const Rx& r : t.rx) {
          if (r.station == target || !air.repeaters.count(r.station) || forwarded(r.station)) continue;
          on_way.push_back(r.outcome == "received" ? "not_forwarded" : r.outcome);
        }
      }
    }
  }
  if (f.reached) return f;
  f.where = at_target.empty() ? "on_the_way" : "at_receiver";
  const std::vector<std::string>& why = at_target.empty() ? on_way : at_target;
  f.what = "nothing_heard";
  for (const std::string& o : why) {
    if (rank(o) < rank(f.what)) f.what = o;
    if (o != "not_forwarded" && o != "no_link_to_next_hop") (*outcomes)[o] = (*outcomes).value(o, 0) + 1;
  }
  return f;
}

std::string tagHex(uint32_t tag) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 4; i++) {
    uint8_t b = static_cast<uint8_t>(tag >> (8 * i));  // little-endian on the air
    s += {d[b >> 4], d[b & 15]};
  }
  return s;
}

}  // namespace

bool readTextRecords(const std::string& path, std::vector<TextRecord>* out, std::string* err) {
  std::ifstream in(path);
  if (!in) return *err = "cannot read " + path, false;
  json j = json::parse(in, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return *err = path + ": not a JSON array of texts", false;
  try {
    for (const json& t : j) {
      TextRecord r;
      r.from = t.at("from");
      r.to_key = t.at("to_key");
      r.delivered = t.at("delivered");
      for (const json& tag : t.at("tags")) r.tags.push_back(tag);
      out->push_back(std::move(r));
    }
  } catch (const json::exception& e) {
    return *err = path + ": " + e.what(), false;
  }
  return true;
}

bool accountTextLosses(const std::string& events_path, const std::vector<TextRecord>& texts, json* out,
                       std::string* err) {
  Air air;
  if (!readAir(events_path, &air, err)) return false;
  // The packets each station started: the first copy of a hash is its sender's.
  std::unordered_map<int, std::vector<size_t>> started;
  for (const auto& [hash, copies] : air.copies) started[air.txs[copies.front()].station].push_back(copies.front());
  json classes = json::object(), outcomes = json::object();
  long lost = 0;
  for (const TextRecord& t : texts) {
    if (t.delivered) continue;
    lost++;
    std::string cls;
    auto to = air.station_of.find(t.to_key);
    auto from_key = air.key_of.find(t.from);
    if (to == air.station_of.end() || from_key == air.key_of.end()) {
      cls = "unknown_station";
    } else {
      int d = to->second;
      // The text's sends: texts this sender started to this receiver
      // (payload: receiver's hash byte, sender's hash byte, ...).
      std::string pair = t.to_key.substr(0, 2) + from_key->second.substr(0, 2);
      std::set<std::string> text_hashes, ack_hashes;
      for (size_t i : started[t.from])
        if (air.txs[i].kind == Kind::kText && air.txs[i].head.rfind(pair, 0) == 0) text_hashes.insert(air.txs[i].hash);
      // Its acknowledgements: plain (the awaited value) or inside a returned
      // path (receiver to sender).
      std::set<std::string> tags;
      for (uint32_t tag : t.tags) tags.insert(tagHex(tag));
      std::string back = from_key->second.substr(0, 2) + t.to_key.substr(0, 2);
      for (size_t i : started[d]) {
        const Tx& x = air.txs[i];
        if ((x.kind == Kind::kAck && tags.count(x.head.substr(0, 8))) ||
            (x.kind == Kind::kMultipart && x.head.size() >= 10 && tags.count(x.head.substr(2, 8))) ||
            (x.kind == Kind::kPath && x.head.rfind(back, 0) == 0))
          ack_hashes.insert(x.hash);
      }
      if (text_hashes.empty()) {
        cls = "text_not_on_air";
      } else if (Fate f = follow(air, text_hashes, d, &outcomes); !f.reached) {
        cls = "text_" + f.where + ":" + f.what;
      } else if (ack_hashes.empty()) {
        // A receiver reads a text only from a sender whose advert it took.
        bool knows = !air.adverts_taken[{t.from, d}].empty();
        cls = knows ? "ack_not_sent" : "text_not_readable:sender_advert_not_heard";
      } else if (Fate a = follow(air, ack_hashes, t.from, &outcomes); !a.reached) {
        cls = "ack_" + a.where + ":" + a.what;
      } else {
        cls = "ack_heard_not_reported";
      }
    }
    classes[cls] = classes.value(cls, 0) + 1;
  }
  *out = {{"not_delivered", lost}, {"classes", classes}, {"outcomes", outcomes}};
  return true;
}

}  // namespace scale

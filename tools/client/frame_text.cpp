// renderFrame: the one-line text of a decoded frame, for people.
#include <cstdio>
#include <sstream>

#include "frames.h"

namespace tarnwick::client {

namespace {

// Strings are returned bare because dump() would add quotes and escapes. Null becomes "-", and
// numbers, booleans and arrays appear as JSON text.
std::string str(const Json& v) {
  if (v.is_null()) return "-";
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// Fixed-point text with trailing zeros kept: 2.5 with 2 digits gives "2.50".
std::string num(double v, int digits) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

// Zero-padded to 8 digits, so 0x1a2b prints as "00001a2b" and tags line up with acks.
std::string hex8(uint32_t v) {
  char buf[12];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

// "alice (a1b2c3d4e5f6)" or just the prefix when the name is unknown.
std::string who(const Json& j, const char* prefix_field = "key_prefix") {
  // The presence test is needed because operator[] on a const Json must not be given a missing
  // key.
  std::string p = j.contains(prefix_field) ? str(j[prefix_field]) : "";
  // A null, missing or empty name falls through to the bare prefix, cut to 12 hex digits, which is
  // 6 bytes of key.
  if (j.contains("name") && j["name"].is_string() && !j["name"].get<std::string>().empty())
    return j["name"].get<std::string>() + " (" + p.substr(0, 12) + ")";
  return p.substr(0, 12);
}

std::string route(const Json& j) {
  // Direct frames return before hops is read, since get<int>() would throw if it were null.
  if (j["route"] == "direct") return "direct";
  int hops = j["hops"].get<int>();
  return "flood, " + std::to_string(hops) + (hops == 1 ? " hop" : " hops");
}

// The result brings its own leading comma, so callers can append it straight after route(j); a
// missing or null reading adds nothing, giving "flood, 1 hop" or "flood, 1 hop, SNR 7.25 dB".
std::string signal(const Json& j) {
  return j.contains("snr_db") && !j["snr_db"].is_null() ? ", SNR " + num(j["snr_db"].get<double>(), 2) + " dB" : "";
}


}  // namespace

std::string renderPath(const Json& p) {
  // Null has to be handled first because indexing a null value throws. It stands for no known
  // path, which differs from a known path of 0 hops below.
  if (p.is_null()) return "none (flood)";
  if (p["hops"] == 0) return "direct neighbour";
  std::string s;
  // The comma goes before every hash but the first, so hashes a1 and b2 with hops 2 give "2 hops
  // via a1,b2".
  for (const auto& h : p["hashes"]) s += (s.empty() ? "" : ",") + h.get<std::string>();
  int hops = p["hops"].get<int>();
  return std::to_string(hops) + (hops == 1 ? " hop via " : " hops via ") + s;
}

// Picks the wording by the "type" field; j must be a JSON object, since value() throws on anything
// else. Each branch trusts that the fields of its type are present, and those that may be absent
// are tested with contains(). A new frame type needs a branch here, or it ends in the generic line
// at the bottom.
std::string renderFrame(const Json& j) {
  const std::string t = j.value("type", "");
  std::ostringstream o;
  if (t == "ok") return "ok";
  if (t == "restarting") return "the node is restarting";
  if (t == "error") return "error: " + str(j["message"]) + " (" + str(j["error"]) + ")";
  if (t == "queue_empty") return "no messages waiting";
  if (t == "mail_waiting") return "message waiting";
  if (t == "table_full") return "contact table full";
  if (t == "contacts_begin") return str(j["count"]) + " contacts";
  if (t == "contacts_end") return "end of contacts (newest change " + formatTime(j["lastmod"]) + ")";
  if (t == "contact" || t == "contact_candidate") {
    o << (t == "contact" ? "contact " : "candidate ") << str(j["name"]) << "  " << str(j["key"]).substr(0, 12) << "  "
      << str(j["kind"]) << "  path " << renderPath(j["path"]);
    // A zero time means there is no advert time to show, so the part is left out instead of
    // printing a date for 0.
    if (j["last_advert"] != 0) o << "  advert " << formatTime(j["last_advert"]);
    return o.str();
  }
  if (t == "node_info") {
    // Kilohertz become MHz and hertz become kHz: 869525 prints as 869.525 and 62500 as 62.5.
    // Numbers such as sf can be streamed as Json directly, but strings need str() to lose their
    // quotes.
    o << "node " << str(j["name"]) << " key " << str(j["key"]) << ", " << num(j["freq_khz"].get<double>() / 1000, 3)
      << " MHz bw " << num(j["bw_hz"].get<double>() / 1000, 1) << " kHz sf " << j["sf"] << " cr " << j["cr"] << ", "
      << j["tx_power_dbm"] << " dBm, position " << num(j["lat"], 6) << "," << num(j["lon"], 6);
    return o.str();
  }
  if (t == "device") {
    o << "device " << str(j["manufacturer"]) << ", firmware " << str(j["firmware_version"]) << " ("
      << str(j["firmware_build_date"]) << "), protocol " << j["protocol_level"] << ", repeat "
      << (j["repeat"].get<bool>() ? "on" : "off");
    return o.str();
  }
  if (t == "sending")
    return "sent by " + str(j["route"]) + ", tag " + hex8(j["tag"]) + ", timeout " + str(j["timeout_ms"]) + " ms";
  if (t == "direct_text") {
    o << formatTime(j["timestamp"]) << "  " << who(j) << " (" << route(j) << signal(j) << ")";
    // Just these two text types get a label; any other type prints as an ordinary message.
    if (j["text_type"] == "command") o << " [command]";
    if (j["text_type"] == "signed") o << " [signed by " << who(j, "author_prefix") << "]";
    o << ": " << str(j["text"]);
    return o.str();
  }
  if (t == "channel_text") {
    // A null sender is shown as "?" here, where str() alone would give "-".
    o << formatTime(j["timestamp"]) << "  #" << str(j["channel"]) << " " << (j["sender"].is_null() ? "?" : str(j["sender"]))
      << " (" << route(j) << signal(j) << "): " << str(j["text"]);
    return o.str();
  }
  if (t == "channel_data")
    return "#" + str(j["channel"]) + " data type " + str(j["data_type"]) + " (" + route(j) + signal(j) +
           "): " + str(j["data"]);
  if (t == "clock") return formatTime(j["timestamp"]) + " (" + str(j["timestamp"]) + ")";
  if (t == "card") return str(j["card"]);  // the card itself: data to pass to contacts import
  if (t == "power_storage")
    return "battery " + str(j["battery_mv"]) + " mV, storage " + str(j["storage_used_kb"]) + " of " +
           str(j["storage_total_kb"]) + " KB used";
  if (t == "key") return str(j["private_key"]);
  if (t == "channel")
    return "#" + str(j["channel"]) + " " + (str(j["name"]).empty() ? "(empty)" : str(j["name"])) + "  secret " +
           str(j["secret"]);
  if (t == "sign_ready") return "signing open, up to " + str(j["max_bytes"]) + " bytes";
  if (t == "signature") return str(j["signature"]);
  if (t == "sensor_settings") {
    // Without this early return an empty set would print as an empty line.
    if (j["settings"].empty()) return "no sensor settings";
    for (const auto& [k, v] : j["settings"].items()) o << k << "=" << str(v) << " ";
    return o.str();
  }
  if (t == "heard_path") return "heard " + formatTime(j["timestamp"]) + ", path " + renderPath(j["path"]);
  if (t == "timing")
    return "rx delay base " + num(j["rx_delay_base"], 3) + ", airtime factor " + num(j["airtime_factor"], 3);
  if (t == "counters") {
    o << "counters set " << j["set"] << ":";
    // Every field besides type and set is printed under its own name, so a counter added by the
    // decoder shows up without a change here.
    for (const auto& [k, v] : j.items())
      if (k != "type" && k != "set") o << " " << k << "=" << str(v);
    return o.str();
  }
  if (t == "autoadd") {
    o << "auto-add " << (j["kinds"].empty() ? "off" : "");
    for (const auto& k : j["kinds"]) o << str(k) << " ";
    o << "max hops " << j["max_hops"] << (j["overwrite_oldest"].get<bool>() ? ", overwrite oldest when full" : "");
    return o.str();
  }
  if (t == "repeat_bands") {
    o << "repeat allowed in";
    for (const auto& b : j["bands"])
      o << " " << num(b["lower_khz"].get<double>() / 1000, 3) << "-" << num(b["upper_khz"].get<double>() / 1000, 3)
        << " MHz";
    return o.str();
  }
  if (t == "default_scope") return j["name"].is_null() ? "no default scope" : "default scope " + str(j["name"]);
  // Without a name the whole key is shown, not the 12-digit prefix that who() prints.
  if (t == "advert_heard") return "advert heard from " + (j["name"].is_null() ? str(j["key"]) : str(j["name"]));
  if (t == "path_learned") return "path learned to " + (j["name"].is_null() ? str(j["key"]) : str(j["name"]));
  if (t == "contact_replaced") return "contact replaced: " + (j["name"].is_null() ? str(j["key"]) : str(j["name"]));
  if (t == "delivered") return "delivered, ack " + hex8(j["ack"]) + " after " + str(j["trip_ms"]) + " ms";
  if (t == "raw_received")
    return "raw data (SNR " + num(j["snr_db"], 2) + " dB, RSSI " + str(j["rssi_dbm"]) + " dBm): " + str(j["payload"]);
  if (t == "control_received")
    return "control data (SNR " + num(j["snr_db"], 2) + " dB, RSSI " + str(j["rssi_dbm"]) + " dBm): " + str(j["payload"]);
  if (t == "radio_log") {
    const Json& d = j["decoded"];
    o << "radio frame (SNR " << num(j["snr_db"], 2) << " dB, RSSI " << str(j["rssi_dbm"]) << " dBm): ";
    // Validity is checked before any other decoded field is read. The packet is hex text with two
    // digits per byte, so 40 characters are reported as 20 bytes.
    if (!d["valid"].get<bool>()) return o.str() + "not a packet, " + std::to_string(str(j["packet"]).size() / 2) + " bytes";
    o << str(d["payload_type"]) << " by " << str(d["route"]) << ", path " << renderPath(d["path"]) << ", "
      << d["payload_len"] << " payload bytes";
    // A name is present for some packets and not for others, hence the test.
    if (d.contains("name")) o << ", from " << str(d["name"]);
    return o.str();
  }
  if (t == "login_accepted") return "login accepted by " + who(j);
  if (t == "login_refused") return "login refused by " + who(j);
  if (t == "status_reply") return "status from " + who(j) + ": " + str(j["data"]);
  if (t == "telemetry_reply") {
    o << "telemetry from " << who(j) << ":";
    for (const auto& rd : j["readings"]) {
      o << " ch" << rd["channel"] << " " << str(rd["kind"]);
      // A reading holds either one value with its unit or a position; without "value" it is taken
      // to have lat and lon.
      if (rd.contains("value")) o << " " << num(rd["value"], 2) << " " << str(rd["unit"]);
      else o << " " << num(rd["lat"], 4) << "," << num(rd["lon"], 4);
    }
    // When no reading could be listed, the undecoded data is shown so the reply is not lost.
    if (j["readings"].empty()) o << " " << str(j["data"]);
    return o.str();
  }
  if (t == "request_reply") return "reply to request " + hex8(j["tag"]) + ": " + str(j["data"]);
  if (t == "trace_result") {
    o << "trace " << hex8(j["tag"]) << " back:";
    // In this frame hops is an array with a hash and an SNR per entry, not the count that route
    // and renderPath read. The last SNR is the one measured here.
    for (const auto& h : j["hops"]) o << " " << str(h["hash"]) << " (SNR " << num(h["snr_db"], 2) << " dB)";
    o << ", here SNR " << num(j["snr_db"], 2) << " dB";
    return o.str();
  }
  // The two directions are rendered separately, and either one may be null and print as "none
  // (flood)".
  if (t == "path_found") return "path to " + who(j) + ": out " + renderPath(j["out_path"]) + ", back " + renderPath(j["in_path"]);
  if (t == "malformed") return "malformed " + str(j["of"]) + " frame: " + str(j["bytes"]);
  // Catches types without a branch above. The default keeps this working when there is no "bytes"
  // field; the line is then just "frame ".
  return "frame " + str(j.value("bytes", Json("")));
}

}  // namespace tarnwick::client

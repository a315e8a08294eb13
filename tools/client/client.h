// A companion app's view of one node: sends commands over a Link, returns
// each command's response, and keeps the pushes that arrive meanwhile so a
// caller can wait for them. Decoders turn frames into plain structs; each
// returns false for a frame of the wrong code or length.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "link.h"
#include "protocol.h"

namespace tarnwick::client {

using PubKey = std::array<uint8_t, 32>;

struct NodeInfo {
  uint8_t node_type, tx_power_dbm, max_tx_power;
  PubKey pub_key;
  int32_t lat, lon;
  uint8_t multi_acks, advert_loc_policy, telemetry_modes, manual_add_contacts;
  uint32_t freq_khz, bw_hz;
  uint8_t sf, cr;
  std::string name;
};

struct DeviceInfo {
  uint8_t protocol_level, channels;
  uint32_t ble_pin;
  std::string build_date, manufacturer, version;
  bool repeat;
  uint8_t path_hash_mode;
};

struct Sending {
  bool flood;
  uint32_t tag;  // expected acknowledgement for texts
  uint32_t timeout_ms;
};

struct Contact {
  PubKey pub_key;
  uint8_t type, flags, out_path_len;
  std::array<uint8_t, 64> out_path;
  std::string name;
  uint32_t last_advert_timestamp;
  int32_t lat, lon;
  uint32_t lastmod;
};

struct Delivered {
  uint32_t ack;
  uint32_t trip_ms;
};

struct DirectText {
  int8_t snr_x4;  // 0 in the short form
  std::array<uint8_t, 6> sender_prefix;
  uint8_t path_len;  // 0xFF when it came direct
  uint8_t txt_type;
  uint32_t timestamp;
  std::string text;
};

bool decodeNodeInfo(const Frame& f, NodeInfo* out);
bool decodeDeviceInfo(const Frame& f, DeviceInfo* out);
bool decodeSending(const Frame& f, Sending* out);
bool decodeContact(const Frame& f, Contact* out);  // RSP_CONTACT_RECORD or PUSH_CONTACT_CANDIDATE
bool decodeDelivered(const Frame& f, Delivered* out);
bool decodeDirectText(const Frame& f, DirectText* out);  // RSP_DIRECT_TEXT or RSP_DIRECT_TEXT_EX

Frame helloCmd(const std::string& app_name);
Frame queryDeviceCmd(uint8_t app_version);
Frame announceSelfCmd(bool flood);
Frame listContactsCmd(uint32_t since = 0);
Frame sendDirectTextCmd(const uint8_t* key_prefix6, const std::string& text, uint32_t timestamp,
                        uint8_t attempt = 0, uint8_t txt_type = 0);
Frame fetchQueuedCmd();

std::string hex(const uint8_t* data, size_t len);
bool isPush(const Frame& f);
// A one-line human description of any frame from the node.
std::string describe(const Frame& f);

class Client {
 public:
  explicit Client(std::unique_ptr<Link> link) : _link(std::move(link)) {}
  Link& link() { return *_link; }

  // Sends `cmd` and returns the next non-push frame; pushes that come first are kept.
  bool command(const Frame& cmd, Frame* response, int timeout_ms = 5000);
  // Waits for a push with `code` (taken from those kept, or read now).
  bool waitPush(uint8_t code, Frame* push, int timeout_ms);
  // Lists the contacts: RSP_CONTACTS_BEGIN, the records, RSP_CONTACTS_END;
  // with `since`, only those changed after that time.
  bool listContacts(std::deque<Contact>* out, int timeout_ms = 5000, uint32_t since = 0);
  std::deque<Frame>& pushes() { return _pushes; }

 private:
  std::unique_ptr<Link> _link;
  std::deque<Frame> _pushes;
};

}  // namespace tarnwick::client

// NodePrefs: every setting of the node with its default, and its description
// for the preferences text ("/prefs.json"). Owned by the companion service,
// read and saved through the data store on the main-loop thread.
#pragma once

#include <stdint.h>

#include <helpers/ConfigSerializer.h>

#define NODE_NAME_SIZE 32
#define SCOPE_NAME_SIZE 31
#define SCOPE_KEY_SIZE 16

class NodePrefs : public ConfigSerializer {
public:
  // The nested objects of the text form. RepeatPrefs owns its field; the
  // others describe fields of their parent.
  class RadioPrefs : public ConfigSerializer {
  public:
    NodePrefs* _parent;
    explicit RadioPrefs(NodePrefs* parent) : _parent(parent) {}
    void structure() override;
  };
  class GPSPrefs : public ConfigSerializer {
  public:
    NodePrefs* _parent;
    explicit GPSPrefs(NodePrefs* parent) : _parent(parent) {}
    void structure() override;
  };
  class RepeatPrefs : public ConfigSerializer {
  public:
    uint8_t disable_fwd = 1;  // forwarding of others' packets off when non-zero
    void structure() override;
  };
  class CompanionPrefs : public ConfigSerializer {
  public:
    NodePrefs* _parent;
    explicit CompanionPrefs(NodePrefs* parent) : _parent(parent) {}
    void structure() override;
  };

  float airtime_factor = 1.0f;
  char node_name[NODE_NAME_SIZE] = "NONAME";
  double node_lat = 0;
  double node_lon = 0;
  float freq = 869.618f;
  uint8_t sf = 8;
  uint8_t cr = 5;
  uint8_t multi_acks = 0;
  uint8_t manual_add_contacts = 0;
  float bw = 62.5f;
  int8_t tx_power_dbm = 22;
  uint8_t telemetry_mode_base = 0;
  uint8_t telemetry_mode_loc = 0;
  uint8_t telemetry_mode_env = 0;
  float rx_delay_base = 0;
  uint32_t ble_pin = 0;
  uint8_t advert_loc_policy = 0;
  uint8_t buzzer_quiet = 0;
  uint8_t vibe_quiet = 0;
  uint8_t gps_enabled = 0;
  uint32_t gps_interval = 0;
  uint8_t autoadd_config = 0;
  uint8_t rx_boosted_gain = 1;
  uint8_t radio_fem_rxgain = 1;  // not stored
  uint8_t radio_fem_txgain = 0;  // not stored
  uint8_t _client_repeat = 0;    // only read from the older binary file
  uint8_t path_hash_mode = 0;
  uint8_t autoadd_max_hops = 0;
  char default_scope_name[SCOPE_NAME_SIZE] = {};
  uint8_t default_scope_key[SCOPE_KEY_SIZE] = {};
  RadioPrefs radio{this};
  GPSPrefs gps{this};
  RepeatPrefs repeat;
  CompanionPrefs companion{this};

  NodePrefs() = default;
  // Copies the settings; the nested objects keep pointing at their own parent.
  NodePrefs(const NodePrefs& other) : ConfigSerializer() { *this = other; }
  NodePrefs& operator=(const NodePrefs& other);

  bool isRepeatEn() const { return repeat.disable_fwd == 0; }
  void setRepeatEn(bool en) { repeat.disable_fwd = en ? 0 : 1; }

  void structure() override;
};

/*
 * Copies the node's settings and gives each stored one its key in the preferences text. The root
 * structure() lists name and position itself and hands the rest to nested objects, which group the
 * keys. Three of those hold no settings and reach the flat fields through _parent.
 */
#include "NodePrefs.h"

#include <string.h>

// Written out by hand because a member-wise copy would also copy each _parent, leaving the nested
// objects describing the other object's fields. The copy constructor comes through here too, so a
// setting missing from this list keeps its default in a copy.
NodePrefs& NodePrefs::operator=(const NodePrefs& o) {
  if (this == &o) return *this;
  airtime_factor = o.airtime_factor;
  memcpy(node_name, o.node_name, sizeof(node_name));
  node_lat = o.node_lat;
  node_lon = o.node_lon;
  freq = o.freq;
  sf = o.sf;
  cr = o.cr;
  multi_acks = o.multi_acks;
  manual_add_contacts = o.manual_add_contacts;
  bw = o.bw;
  tx_power_dbm = o.tx_power_dbm;
  telemetry_mode_base = o.telemetry_mode_base;
  telemetry_mode_loc = o.telemetry_mode_loc;
  telemetry_mode_env = o.telemetry_mode_env;
  rx_delay_base = o.rx_delay_base;
  ble_pin = o.ble_pin;
  advert_loc_policy = o.advert_loc_policy;
  buzzer_quiet = o.buzzer_quiet;
  vibe_quiet = o.vibe_quiet;
  gps_enabled = o.gps_enabled;
  gps_interval = o.gps_interval;
  autoadd_config = o.autoadd_config;
  rx_boosted_gain = o.rx_boosted_gain;
  radio_fem_rxgain = o.radio_fem_rxgain;
  radio_fem_txgain = o.radio_fem_txgain;
  _client_repeat = o._client_repeat;
  path_hash_mode = o.path_hash_mode;
  autoadd_max_hops = o.autoadd_max_hops;
  memcpy(default_scope_name, o.default_scope_name, sizeof(default_scope_name));
  memcpy(default_scope_key, o.default_scope_key, sizeof(default_scope_key));
  repeat.disable_fwd = o.repeat.disable_fwd;
  return *this;
}

void NodePrefs::structure() {
  def("name", node_name, sizeof(node_name));
  def("lat", node_lat);
  def("lon", node_lon);
  def("radio", radio);
  def("gps", gps);
  def("repeat", repeat);
  def("comp", companion);
}

// The fields stay flat in NodePrefs, so _parent must point to a live object whenever this runs.
void NodePrefs::RadioPrefs::structure() {
  NodePrefs& p = *_parent;
  def("freq", p.freq);
  def("bw", p.bw);
  def("sf", p.sf);
  def("cr", p.cr);
  def("rxgain", p.rx_boosted_gain);
  def("tx", p.tx_power_dbm);
  def("af", p.airtime_factor);
  def("rxdelay", p.rx_delay_base);
  def("hash_mode", p.path_hash_mode);
  def("multi_ack", p.multi_acks);
}

void NodePrefs::GPSPrefs::structure() {
  NodePrefs& p = *_parent;
  def("en", p.gps_enabled);
  def("int", p.gps_interval);
  def("adv_loc", p.advert_loc_policy);
}

// The stored sense is inverted: setRepeatEn(true) stores 0.
void NodePrefs::RepeatPrefs::structure() { def("disable", disable_fwd); }

void NodePrefs::CompanionPrefs::structure() {
  NodePrefs& p = *_parent;
  def("auto_max", p.autoadd_max_hops);
  // sizeof sees the member arrays themselves, giving 31 and 16 bytes; a pointer would lose the
  // bound.
  def("defs_nm", p.default_scope_name, sizeof(p.default_scope_name));
  def("defs_key", p.default_scope_key, sizeof(p.default_scope_key));
  def("pin", p.ble_pin);
  def("buzz_q", p.buzzer_quiet);
  def("vibe_q", p.vibe_quiet);
  def("auto_add", p.autoadd_config);
  def("man_add", p.manual_add_contacts);
  def("tel_base", p.telemetry_mode_base);
  def("tel_loc", p.telemetry_mode_loc);
  def("tel_env", p.telemetry_mode_env);
}

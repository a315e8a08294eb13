// get / set: the node's settings; clock: its wall clock; stats: its counters.
#include <cmath>
#include <ctime>
#include <iostream>

#include "session.h"

namespace tarnwick::cli {

namespace {

// Each call of this or of device is a round trip to the node, so callers that need several fields
// keep the returned object. Name, radio, power, position and options come from here; repeat, PIN
// and path hash mode come from device.
Json nodeInfo(Session& s) { return s.decode(s.askOk(client::helloCmd("tarnwick-cli"), "get")); }
Json device(Session& s) { return s.decode(s.askOk(client::queryDeviceCmd(client::kAppTargetVersion), "get")); }

// Matches the lower-case words exactly, and everything else throws, the empty string included.
// Callers with an optional value therefore test for empty before calling.
bool onOff(const std::string& v, const char* what) {
  if (v == "on" || v == "1" || v == "true" || v == "yes") return true;
  if (v == "off" || v == "0" || v == "false" || v == "no") return false;
  throw Failure{kExitUsage, std::string(what) + ": say on or off, not \"" + v + "\""};
}

// A setting's value for a person: nested objects as "base 0, loc 0",
// lists one item after the other ("869000-869650; 869700-870000").
std::string plainValue(const Json& v) {
  // Returned directly because dump would put quotes around the string.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "none";
  if (v.is_object()) {
    std::string out;
    // Nested values go through the same function, so an object inside an object is flattened into
    // one line of "key value" pairs.
    for (const auto& [k, item] : v.items()) out += (out.empty() ? "" : ", ") + k + " " + plainValue(item);
    return out;
  }
  if (v.is_array()) {
    std::string out;
    for (const auto& item : v) out += (out.empty() ? "" : "; ") + plainValue(item);
    // An empty list reads "none", the same as null, so the line does not end after its colon.
    return out.empty() ? "none" : out;
  }
  // What remains is numbers and booleans, which dump writes plainly, such as 7 or true.
  return v.dump();
}

// Prints a settings object: JSON as it is, or "key: value" lines.
void printSettings(Session& s, const Json& j) {
  // JSON output keeps the "type" field; the text lines leave it out because it only tells programs
  // what kind of object this is.
  if (s.json()) {
    s.print(j);
    return;
  }
  for (const auto& [k, v] : j.items())
    if (k != "type") std::cout << k << ": " << plainValue(v) << "\n";
}

// Gives one setting in one of two shapes. Values picked out of the hello or device answer are
// wrapped in an object of type "setting"; settings with a read command of their own come back as
// the decoded frame with its own type. The caller uses that type to choose how to print.
Json settingsOf(Session& s, const std::string& what) {
  if (what == "name") return {{"type", "setting"}, {"name", nodeInfo(s)["name"]}};
  if (what == "radio") {
    Json n = nodeInfo(s);
    // The braces make a JSON object, not a list, because each element is a pair that starts with a
    // string. An element of another form would turn the whole into an array.
    return {{"type", "setting"}, {"freq_khz", n["freq_khz"]}, {"bw_hz", n["bw_hz"]}, {"sf", n["sf"]}, {"cr", n["cr"]}};
  }
  if (what == "tx-power") {
    Json n = nodeInfo(s);
    return {{"type", "setting"}, {"tx_power_dbm", n["tx_power_dbm"]}, {"max_tx_power_dbm", n["max_tx_power_dbm"]}};
  }
  if (what == "position") {
    Json n = nodeInfo(s);
    return {{"type", "setting"}, {"lat", n["lat"]}, {"lon", n["lon"]}};
  }
  if (what == "repeat") return {{"type", "setting"}, {"repeat", device(s)["repeat"]}};
  if (what == "options") {
    Json n = nodeInfo(s);
    return {{"type", "setting"},
            {"manual_add_contacts", n["manual_add_contacts"]},
            {"telemetry_modes", n["telemetry_modes"]},
            {"advert_loc_policy", n["advert_loc_policy"]},
            {"multi_acks", n["multi_acks"]}};
  }
  if (what == "pin") return {{"type", "setting"}, {"ble_pin", device(s)["ble_pin"]}};
  if (what == "path-hash-mode") return {{"type", "setting"}, {"path_hash_mode", device(s)["path_hash_mode"]}};
  // Maps the settings that have their own read command to the function that builds it. A new entry
  // also needs its name in the IsMember list of the get command, or the parser refuses it before
  // this table is reached.
  const struct {
    const char* name;
    Frame (*cmd)();
  } reads[] = {{"auto-add", client::readAutoaddCmd},          {"timing", client::readTimingCmd},
               {"repeat-bands", client::readRepeatBandsCmd},  {"default-scope", client::readDefaultScopeCmd},
               {"power", client::readPowerStorageCmd},        {"sensors", client::readSensorSettingsCmd}};
  for (const auto& r : reads)
    if (what == r.name) return s.decode(s.askOk(r.cmd(), "get"));
  // The parser already limits the names, so this is reached only when its list holds a name that
  // is not handled above.
  throw Failure{kExitUsage, "get: unknown setting " + what};
}

}  // namespace

// Registers the get, set, clock and stats commands. Option values land in static variables during
// parsing, and the stored action reads them later, after this function has returned. Most set
// actions build one command, send it through askOk, which throws if the node refuses, and then
// print "ok". Where a command carries several values at once, the action first reads the current
// ones, so that what the user left out is written back unchanged.
void addSettingCommands(CLI::App& app, Action& run) {
  // get
  auto* get = app.add_subcommand("get", "Show settings: all, or one of name, radio, tx-power, position, repeat, "
                                        "options, auto-add, timing, pin, path-hash-mode, repeat-bands, "
                                        "default-scope, power, sensors");
  // Keeps its default when no setting is named, so a bare "get" shows everything.
  static std::string what = "all";
  get->add_option("setting", what, "Which setting")
      ->check(CLI::IsMember({"all", "name", "radio", "tx-power", "position", "repeat", "options", "auto-add", "timing",
                             "pin", "path-hash-mode", "repeat-bands", "default-scope", "power", "sensors"}));
  get->footer(examples({"tarnwick-cli get", "tarnwick-cli get radio", "tarnwick-cli --json get auto-add"}));
  get->callback([&run] {
    run = [](Session& s) {
      if (what != "all") {
        Json j = settingsOf(s, what);
        // Objects built here print as "key: value" lines, while decoded frames have a text form of
        // their own that print uses.
        if (j["type"] == "setting") printSettings(s, j);
        else s.print(j);
        return;
      }
      // The full listing joins four answers: these two plus auto-add and timing below. A refusal
      // of any of them throws before anything is printed. Settings such as repeat-bands,
      // default-scope, power and sensors are not part of it and have to be asked for by name.
      Json n = nodeInfo(s), d = device(s);
      Json out{{"type", "settings"},
               {"name", n["name"]},
               {"freq_khz", n["freq_khz"]},
               {"bw_hz", n["bw_hz"]},
               {"sf", n["sf"]},
               {"cr", n["cr"]},
               {"tx_power_dbm", n["tx_power_dbm"]},
               {"lat", n["lat"]},
               {"lon", n["lon"]},
               {"repeat", d["repeat"]},
               {"manual_add_contacts", n["manual_add_contacts"]},
               {"telemetry_modes", n["telemetry_modes"]},
               {"advert_loc_policy", n["advert_loc_policy"]},
               {"multi_acks", n["multi_acks"]},
               {"ble_pin", d["ble_pin"]},
               {"path_hash_mode", d["path_hash_mode"]}};
      Json a = settingsOf(s, "auto-add"), t = settingsOf(s, "timing");
      // The fields get longer names here because all settings share one flat object, where
      // "config" or "max_hops" alone would not say what they belong to.
      out["autoadd_config"] = a["config"];
      out["autoadd_max_hops"] = a["max_hops"];
      out["rx_delay_base"] = t["rx_delay_base"];
      out["airtime_factor"] = t["airtime_factor"];
      printSettings(s, out);
    };
  });

  // set
  auto* set = app.add_subcommand("set", "Change a setting of the node (saved at once)");
  // Exactly one setting per run, so text_value can serve both name and repeat.
  set->require_subcommand(1);
  set->footer(examples({"tarnwick-cli set name alice", "tarnwick-cli set radio 869.525 250 7 5",
                        "tarnwick-cli set tx-power 14", "tarnwick-cli set position 51.5007 -0.1246",
                        "tarnwick-cli set repeat on", "tarnwick-cli set auto-add --types chat,repeater --max-hops 3",
                        "tarnwick-cli set options --manual-add on"}));
  static std::string text_value;
  auto* name = set->add_subcommand("name", "The node's name (at most 31 bytes)");
  name->add_option("name", text_value, "The new name")->required();
  name->callback([&run] {
    run = [](Session& s) {
      // size() counts bytes, not letters: sixteen letters that take two bytes each in UTF-8 make
      // 32 and are refused.
      if (text_value.empty() || text_value.size() > 31) throw Failure{kExitUsage, "name: 1 to 31 bytes"};
      s.askOk(client::writeNodeNameCmd(text_value), "set name");
      s.printOk();
    };
  });

  static double freq = 0, bw = 0;
  static int sf = 0, cr = 0;
  auto* radio = set->add_subcommand("radio", "Frequency (MHz), bandwidth (kHz), spreading factor, coding rate");
  radio->add_option("freq", freq, "MHz, e.g. 869.525")->required()->check(CLI::PositiveNumber);
  radio->add_option("bw", bw, "kHz, e.g. 250")->required()->check(CLI::PositiveNumber);
  radio->add_option("sf", sf, "5..12")->required()->check(CLI::Range(5, 12));
  radio->add_option("cr", cr, "5..8 (4/5 .. 4/8)")->required()->check(CLI::Range(5, 8));
  radio->callback([&run] {
    run = [](Session& s) {
      // The radio command also carries the repeat flag, so the present state is read first and
      // sent back. Without this, a change of frequency would overwrite it.
      bool repeat = device(s)["repeat"].get<bool>();
      // The node takes kHz and Hz while the user types MHz and kHz: 869.525 becomes 869525 and 250
      // becomes 250000. Rounding is needed because most decimal fractions have no exact binary
      // form, and plain truncation could end one too low.
      s.askOk(client::writeRadioCmd(static_cast<uint32_t>(std::lround(freq * 1000)),
                                    static_cast<uint32_t>(std::lround(bw * 1000)), static_cast<uint8_t>(sf),
                                    static_cast<uint8_t>(cr), repeat),
              "set radio");
      s.printOk();
    };
  });

  static int dbm = 0;
  auto* power = set->add_subcommand("tx-power", "Transmit power in dBm (-9..22)");
  power->add_option("dbm", dbm, "dBm")->required()->check(CLI::Range(-9, 22));
  power->callback([&run] {
    run = [](Session& s) {
      // The parser's limit of -9..22 fits int8_t, so the cast keeps the value.
      s.askOk(client::writeTxPowerCmd(static_cast<int8_t>(dbm)), "set tx-power");
      s.printOk();
    };
  });

  static double lat = 0, lon = 0;
  auto* pos = set->add_subcommand("position", "Latitude and longitude in degrees");
  pos->add_option("lat", lat, "-90..90")->required()->check(CLI::Range(-90.0, 90.0));
  pos->add_option("lon", lon, "-180..180")->required()->check(CLI::Range(-180.0, 180.0));
  pos->callback([&run] {
    run = [](Session& s) {
      // Degrees are sent as whole millionths: 51.5007 becomes 51500700 and -0.1246 becomes
      // -124600. The largest value, 180 degrees, gives 180000000, well inside int32_t.
      s.askOk(client::writePositionCmd(static_cast<int32_t>(std::lround(lat * 1e6)),
                                       static_cast<int32_t>(std::lround(lon * 1e6))),
              "set position");
      s.printOk();
    };
  });

  auto* rep = set->add_subcommand("repeat", "Repeat other nodes' flood packets: on or off");
  rep->add_option("state", text_value, "on or off")->required();
  rep->callback([&run] {
    run = [](Session& s) {
      // Evaluated before nodeInfo, so a wrong word fails without contacting the node.
      bool on = onOff(text_value, "repeat");
      Json n = nodeInfo(s);
      // Repeat has no command of its own here: it travels in the radio command, together with the
      // radio values just read. They are already in kHz and Hz, so they go back without
      // conversion.
      s.askOk(client::writeRadioCmd(n["freq_khz"], n["bw_hz"], n["sf"], n["cr"], on), "set repeat");
      s.printOk();
    };
  });

  static std::string manual_add, advert_loc;
  // -1 means the option was not given. Zero cannot play that part, because it is a valid value for
  // all four; the two strings above use empty instead.
  static int tel_base = -1, tel_loc = -1, tel_env = -1, multi_acks = -1;
  auto* opts = set->add_subcommand("options", "Contact adding, telemetry sharing, advert position, extra acks");
  opts->add_option("--manual-add", manual_add, "on: new nodes are only reported, not added");
  // var points at one of the static variables, so the option may still write through it after the
  // loop has ended.
  for (auto [flag, var] : {std::pair{"--telemetry-base", &tel_base}, {"--telemetry-loc", &tel_loc},
                           {"--telemetry-env", &tel_env}})
    opts->add_option(flag, *var, "0 share with nobody, 1 with contacts allowed by their flags, 2 with everyone")
        ->check(CLI::Range(0, 3));
  opts->add_option("--advert-location", advert_loc, "on: the node's adverts carry its position");
  opts->add_option("--multi-acks", multi_acks, "Extra acknowledgements sent per text (0..255)")->check(CLI::Range(0, 255));
  opts->callback([&run] {
    run = [](Session& s) {
      // The options command replaces all four values together, so the current ones are read to
      // fill in for whatever the user left out.
      Json n = nodeInfo(s);
      uint8_t manual = manual_add.empty() ? n["manual_add_contacts"].get<uint8_t>() : onOff(manual_add, "--manual-add");
      // Picks the value for one kind of telemetry: the option if it was given, otherwise what the
      // node has now under that key.
      auto mode = [&](int v, const char* k) { return static_cast<uint8_t>(v >= 0 ? v : n["telemetry_modes"][k].get<int>()); };
      // Packs three modes into one byte, two bits each: base in bits 0-1, loc in bits 2-3, env in
      // bits 4-5. Base 2, loc 1 and env 0 give 2 | 4 | 0 = 6. The parser's limit of 0..3 keeps a
      // mode from spilling into its neighbour's bits.
      uint8_t modes = static_cast<uint8_t>(mode(tel_base, "base") | mode(tel_loc, "loc") << 2 | mode(tel_env, "env") << 4);
      // As with manual above, onOff's true or false becomes 1 or 0 in the byte that is sent.
      uint8_t loc = advert_loc.empty() ? n["advert_loc_policy"].get<uint8_t>() : onOff(advert_loc, "--advert-location");
      uint8_t acks = multi_acks >= 0 ? static_cast<uint8_t>(multi_acks) : n["multi_acks"].get<uint8_t>();
      s.askOk(client::writeOptionsCmd(manual, modes, loc, acks), "set options");
      s.printOk();
    };
  });

  static std::vector<std::string> kinds;
  static std::string overwrite;
  // Starts at -1 because 0 hops is a valid limit.
  static int max_hops = -1;
  auto* aa = set->add_subcommand("auto-add", "Which discovered nodes are added as contacts");
  aa->add_option("--types", kinds, "Kinds to add: chat, repeater, room, sensor (comma-separated), or none")
      ->delimiter(',')
      ->check(CLI::IsMember({"chat", "repeater", "room", "sensor", "none"}));
  aa->add_option("--overwrite-oldest", overwrite, "on: a full table replaces its oldest contact");
  aa->add_option("--max-hops", max_hops, "Only add nodes heard within this many hops (0..64)")->check(CLI::Range(0, 64));
  aa->callback([&run] {
    run = [](Session& s) {
      // The write below replaces both the config byte and the hop limit, so the present values are
      // the starting point.
      Json cur = s.decode(s.askOk(client::readAutoaddCmd(), "set auto-add"));
      uint8_t cfg = cur["config"];
      if (!kinds.empty()) {
        // Keeps bit 0, the overwrite flag, and clears the rest, so --types replaces the old
        // selection instead of adding to it. "none" matches no name in the loop below and leaves
        // the kinds cleared.
        cfg &= 1;
        // The order fixes the bits: chat is 2, repeater 4, room 8 and sensor 16. A config of 3
        // (overwrite and chat) with --types repeater,room becomes 1 | 4 | 8 = 13.
        const char* names[] = {"chat", "repeater", "room", "sensor"};
        for (const auto& k : kinds)
          for (int t = 0; t < 4; t++)
            if (k == names[t]) cfg |= static_cast<uint8_t>(1 << (t + 1));
      }
      // Changes bit 0 alone, so it combines with --types in one call: 13 with "off" becomes 12,
      // and the kinds stay.
      if (!overwrite.empty()) cfg = static_cast<uint8_t>((cfg & ~1) | onOff(overwrite, "--overwrite-oldest"));
      uint8_t hops = max_hops >= 0 ? static_cast<uint8_t>(max_hops) : cur["max_hops"].get<uint8_t>();
      s.askOk(client::writeAutoaddCmd(cfg, hops), "set auto-add");
      s.printOk();
    };
  });

  static double rx_base = 0, airtime = 0;
  auto* timing = set->add_subcommand("timing", "Receive-delay base and airtime factor");
  timing->add_option("rx-delay-base", rx_base, "e.g. 0")->required()->check(CLI::NonNegativeNumber);
  timing->add_option("airtime-factor", airtime, "e.g. 1.0")->required()->check(CLI::NonNegativeNumber);
  timing->callback([&run] {
    run = [](Session& s) {
      // Both numbers are sent in thousandths, so 1.0 goes out as 1000 and 0.85 as 850. The parser
      // refuses negative input, which would otherwise wrap round in the unsigned cast.
      s.askOk(client::writeTimingCmd(static_cast<uint32_t>(std::lround(rx_base * 1000)),
                                     static_cast<uint32_t>(std::lround(airtime * 1000))),
              "set timing");
      s.printOk();
    };
  });

  static uint32_t pin = 0;
  auto* pinc = set->add_subcommand("pin", "Device PIN: 0 or six digits");
  pinc->add_option("pin", pin, "The PIN")->required();
  pinc->callback([&run] {
    run = [](Session& s) {
      s.askOk(client::writePinCmd(pin), "set pin");
      s.printOk();
    };
  });

  static int hash_mode = 0;
  auto* phm = set->add_subcommand("path-hash-mode", "Bytes per hop hash on floods, minus one (0..2)");
  phm->add_option("mode", hash_mode, "0, 1 or 2")->required()->check(CLI::Range(0, 2));
  phm->callback([&run] {
    run = [](Session& s) {
      // The range check of 0..2 has already run, so the cast is exact.
      s.askOk(client::writePathHashModeCmd(static_cast<uint8_t>(hash_mode)), "set path-hash-mode");
      s.printOk();
    };
  });

  static std::string scope_key;
  static bool unscoped = false;
  auto* scope = set->add_subcommand("scope", "Flood scope for this run of the node (not stored)");
  scope->add_option("key", scope_key, "16-byte scope key in hex; none clears the scope");
  scope->add_flag("--unscoped", unscoped, "Send floods without transport codes");
  scope->callback([&run] {
    run = [](Session& s) {
      Frame cmd;
      // --unscoped is tested first and wins: a key given along with it is not even parsed.
      if (unscoped) {
        cmd = client::writeTempUnscopedCmd();
      } else if (scope_key.empty()) {
        // A null pointer stands for no key, which is how the scope is cleared.
        cmd = client::writeTempScopeCmd(nullptr);
      } else {
        client::Bytes k = hexArg(scope_key, "key");
        // Only a pointer to the key is handed on, without a length, so the size has to be settled
        // here.
        if (k.size() != 16) throw Failure{kExitUsage, "key: must be 16 bytes (32 hex digits)"};
        cmd = client::writeTempScopeCmd(k.data());
      }
      s.askOk(cmd, "set scope");
      s.printOk();
    };
  });

  static std::string ds_name, ds_key;
  auto* ds = set->add_subcommand("default-scope", "Stored default flood scope: NAME KEY, or nothing to clear it");
  ds->add_option("name", ds_name, "Scope name (1..30 bytes)");
  ds->add_option("key", ds_key, "16-byte scope key in hex");
  ds->callback([&run] {
    run = [](Session& s) {
      Frame cmd;
      // Without a name the stored scope is cleared. A key cannot be given alone, since the first
      // word on the command line goes to the name.
      if (ds_name.empty()) {
        cmd = client::clearDefaultScopeCmd();
      } else {
        client::Bytes k = hexArg(ds_key, "key");
        if (k.size() != 16) throw Failure{kExitUsage, "key: must be 16 bytes (32 hex digits)"};
        // The limit is in bytes, as for the node's name, so letters outside ASCII use up more than
        // one.
        if (ds_name.size() > 30) throw Failure{kExitUsage, "name: at most 30 bytes"};
        cmd = client::writeDefaultScopeCmd(ds_name, k.data());
      }
      s.askOk(cmd, "set default-scope");
      s.printOk();
    };
  });

  static std::string sensor_name, sensor_value;
  auto* sensor = set->add_subcommand("sensor", "One sensor setting");
  sensor->add_option("name", sensor_name, "Setting name")->required();
  sensor->add_option("value", sensor_value, "Value")->required();
  sensor->callback([&run] {
    run = [](Session& s) {
      // Name and value are passed on as typed, with no check here; a refusal by the node comes
      // back as a Failure from askOk.
      s.askOk(client::writeSensorSettingCmd(sensor_name, sensor_value), "set sensor");
      s.printOk();
    };
  });

  // clock
  auto* clock = app.add_subcommand("clock", "The node's wall clock: get, set, sync (to this host)");
  // One of get, set or sync has to be named; a bare "clock" is a usage error.
  clock->require_subcommand(1);
  clock->footer(examples({"tarnwick-cli clock get", "tarnwick-cli clock sync", "tarnwick-cli clock set 1798761600"}));
  auto* cget = clock->add_subcommand("get", "Show the node's time");
  cget->callback([&run] { run = [](Session& s) { s.print(s.decode(s.askOk(client::readClockCmd(), "clock get"))); }; });
  static uint32_t when = 0;
  auto* cset = clock->add_subcommand("set", "Set the node's time (it never goes back)");
  cset->add_option("time", when, "Seconds since 1970")->required();
  cset->callback([&run] {
    run = [](Session& s) {
      s.askOk(client::writeClockCmd(when), "clock set");
      // Reads the clock back instead of printing "ok", so the user sees the time the node holds
      // after the write. A refused write throws above and this second command is not sent.
      s.print(s.decode(s.askOk(client::readClockCmd(), "clock set")));
    };
  });
  auto* sync = clock->add_subcommand("sync", "Set the node's time to this host's time");
  sync->callback([&run] {
    run = [](Session& s) {
      s.askOk(client::writeClockCmd(static_cast<uint32_t>(std::time(nullptr))), "clock sync");
      // Shows the node's own clock after the write, not the host time that was sent.
      s.print(s.decode(s.askOk(client::readClockCmd(), "clock sync")));
    };
  });

  // stats
  auto* stats = app.add_subcommand("stats", "The node's counters: core, radio, packets, or all of them");
  static std::string set_name = "all";
  stats->add_option("set", set_name, "core, radio, packets or all")
      ->check(CLI::IsMember({"all", "core", "radio", "packets"}))
      ->capture_default_str();
  stats->footer(examples({"tarnwick-cli stats", "tarnwick-cli --json stats packets"}));
  stats->callback([&run] {
    run = [](Session& s) {
      // The position in this list is the number sent to the node to choose a set: 0 for core, 1
      // for radio, 2 for packets. Reordering the names would label the counters wrongly.
      const char* names[] = {"core", "radio", "packets"};
      Json out{{"type", "stats"}};
      for (uint8_t i = 0; i < 3; i++) {
        // Sets that were not asked for are skipped before any request, so "stats packets" costs
        // one counter command instead of three.
        if (set_name != "all" && set_name != names[i]) continue;
        Json c = s.decode(s.askOk(client::readCountersCmd(i), "stats"));
        // Dropped because the key in out already names the group, and in text mode they would show
        // up among the counters.
        c.erase("type");
        c.erase("set");
        out[names[i]] = c;
      }
      // Printing starts only after all requests have succeeded, so a failure part way leaves no
      // partial output.
      if (s.json()) {
        s.print(out);
        return;
      }
      for (const auto& [group, fields] : out.items()) {
        if (group == "type") continue;
        std::cout << group << ":";
        // One line per group, in the form "packets: a=1 b=2". dump writes each value as JSON, so a
        // string would keep its quotes.
        for (const auto& [k, v] : fields.items()) std::cout << " " << k << "=" << v.dump();
        std::cout << "\n";
      }
    };
  });
}

}  // namespace tarnwick::cli

// info: who the node is (identity, radio, device, versions).
#include <cstdio>
#include <iostream>

#include "session.h"
#include "tarnwick_version.h"

namespace tarnwick::cli {

// Registers info, which asks the node two questions, who it is and what device it runs on, and
// merges both answers with the tool's own version into one record. That record is printed as JSON
// or as labelled lines. As with the other commands, the callback just stores the action in run,
// and main calls it after parsing.
void addInfoCommands(CLI::App& app, Action& run) {
  auto* info = app.add_subcommand("info", "Show the node's identity, radio settings, device and versions");
  info->footer(examples({"tarnwick-cli info", "tarnwick-cli --json info | jq .firmware_version"}));
  info->callback([&run] {
    run = [](Session& s) {
      Json node = s.decode(s.askOk(client::helloCmd("tarnwick-cli"), "info"));
      Json dev = s.decode(s.askOk(client::queryDeviceCmd(client::kAppTargetVersion), "info"));
      // The merge below relies on the fields of these two kinds of answer, so any other kind stops
      // here, with both answers in the message.
      if (node["type"] != "node_info" || dev["type"] != "device")
        throw Failure{kExitFailed, "info: unexpected answers " + node.dump() + " " + dev.dump()};
      Json out = node;
      out["type"] = "info";
      out["product_version"] = tarnwick_product_version;
      // Device fields are copied over the node's, so a key present in both ends up with the
      // device's value. type is left out, or it would replace the "info" set above.
      for (auto& [k, v] : dev.items())
        if (k != "type") out[k] = v;
      if (s.json()) {
        s.print(out);
        return;
      }
      // Scales a number and prints it with a fixed count of decimals: 869525 kHz with div 1000 and
      // 3 digits gives 869.525, and 62500 Hz with 1 digit gives 62.5.
      auto fixed = [](const Json& v, double div, int digits) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.*f", digits, v.get<double>() / div);
        return std::string(buf);
      };
      std::cout << "name:              " << out["name"].get<std::string>() << "\n"
                << "public key:        " << out["key"].get<std::string>() << "\n"
                << "radio:             " << fixed(out["freq_khz"], 1000, 3) << " MHz, bw "
                << fixed(out["bw_hz"], 1000, 1) << " kHz, SF" << out["sf"] << ", CR 4/" << out["cr"]
                << ", " << out["tx_power_dbm"] << " dBm (max " << out["max_tx_power_dbm"] << ")\n"
                << "position:          " << out["lat"] << ", " << out["lon"] << "\n"
                << "repeat:            " << (out["repeat"].get<bool>() ? "on" : "off") << "\n"
                << "manufacturer:      " << out["manufacturer"].get<std::string>() << "\n"
                << "firmware version:  " << out["firmware_version"].get<std::string>() << " (built "
                << out["firmware_build_date"].get<std::string>() << ", as the node reports it to apps)\n"
                << "protocol level:    " << out["protocol_level"] << "\n"
                << "product version:   tarnwick-cli " << tarnwick_product_version << "\n";
    };
  });
}

}  // namespace tarnwick::cli

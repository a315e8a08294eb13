// channel: the node's group channel slots, and sending to them.
#include <ctime>
#include <fstream>
#include <iostream>

#include "session.h"

namespace tarnwick::cli {

namespace {

// Costs one request and one answer per call. The cast fits because callers pass indexes below
// kChannelSlots: slotOf and list loop up to it, and the set option is range checked.
Json readSlot(Session& s, int idx) {
  return s.decode(s.askOk(client::readChannelCmd(static_cast<uint8_t>(idx)), "channel"));
}

// A slot number, or the name of a channel in a slot.
int slotOf(Session& s, const std::string& which) {
  // Digits alone mean a slot number, so a channel whose name is 7 can't be reached as 7. Written
  // as #7 it fails this test, loses its # below and is looked up by name.
  if (!which.empty() && which.find_first_not_of("0123456789") == std::string::npos) {
    // Cutting to four digits keeps std::stoi from overflowing on a long number: 1234567 becomes
    // 1234, which the range check then refuses.
    int idx = std::stoi(which.substr(0, 4));
    if (idx >= client::kChannelSlots)
      throw Failure{kExitUsage, "channel: slot must be 0.." + std::to_string(client::kChannelSlots - 1)};
    return idx;
  }
  // One leading # is dropped for the comparison, but a lone # is kept as it is. The loop compares
  // both forms, so #friends finds a channel stored as friends or as #friends, while friends finds
  // just the first.
  std::string name = which.size() > 1 && which[0] == '#' ? which.substr(1) : which;
  std::vector<int> hits;
  // Reads every slot and does not stop at the first match, because two slots may hold the same
  // name. Sending to or emptying whichever came first could hit the wrong channel, so several
  // matches end in an error that lists their slots.
  for (int i = 0; i < client::kChannelSlots; i++) {
    Json j = readSlot(s, i);
    if (j["name"] == name || j["name"] == which) hits.push_back(i);
  }
  if (hits.empty()) throw Failure{kExitFailed, "no channel \"" + which + "\""};
  if (hits.size() > 1) {
    std::string e = "\"" + which + "\" is ambiguous; slots:";
    for (int i : hits) e += " " + std::to_string(i);
    throw Failure{kExitUsage, e};
  }
  return hits[0];
}

}  // namespace

// Registers the channel commands in two stages. During parsing, the chosen subcommand's callback
// stores an action in run, which main owns; main calls that action once parsing is over and the
// Session exists. The option variables are static because the actions read them after this
// function has returned, and because the inner lambdas capture nothing. Commands that take a
// channel pass it through slotOf, which may query every slot before the real command goes out.
void addChannelCommands(CLI::App& app, Action& run) {
  auto* g = app.add_subcommand("channel", "Group channels: list, show, set, remove, send, send-data");
  g->require_subcommand(1);
  g->footer(examples({"tarnwick-cli channel list", "tarnwick-cli channel set 1 friends --random",
                      "tarnwick-cli channel send friends \"hello all\"", "tarnwick-cli channel send 0 \"hi\""}));
  // Shared by show, remove, send and send-data. That works because require_subcommand(1) lets a
  // single one of them run per invocation.
  static std::string which;
  auto addWhich = [](CLI::App* c) {
    c->add_option("channel", which, "Slot number (0-39) or channel name")->required();
  };

  auto* list = g->add_subcommand("list", "List the channel slots in use");
  static bool all = false;
  list->add_flag("--all", all, "Also list empty slots");
  list->callback([&run] {
    run = [](Session& s) {
      Json items = Json::array();
      for (int i = 0; i < client::kChannelSlots; i++) {
        Json j = readSlot(s, i);
        // A slot counts as in use when its name is not empty, which is also how remove marks one
        // as free.
        if (all || !j["name"].get<std::string>().empty()) items.push_back(j);
      }
      s.printList("channels", items);
    };
  });

  auto* show = g->add_subcommand("show", "Show one channel slot");
  addWhich(show);
  show->callback([&run] { run = [](Session& s) { s.print(readSlot(s, slotOf(s, which))); }; });

  auto* set = g->add_subcommand("set", "Write a channel slot: a name and a 16-byte secret");
  static int slot = 0;
  static std::string name, secret;
  static bool random_secret = false;
  set->add_option("slot", slot, "Slot number")->required()->check(CLI::Range(0, client::kChannelSlots - 1));
  set->add_option("name", name, "Channel name (at most 31 bytes)")->required();
  auto* sec = set->add_option("--secret", secret, "The shared secret, 32 hex digits");
  set->add_flag("--random", random_secret, "Make a new random secret (share it with channel show)")->excludes(sec);
  set->callback([&run] {
    run = [](Session& s) {
      // size() counts bytes, not characters, so a name with accented letters in UTF-8 reaches the
      // limit sooner than 31 letters.
      if (name.size() > 31) throw Failure{kExitUsage, "name: at most 31 bytes"};
      client::Bytes key;
      // Both accepted ways leave exactly 16 bytes in key: the random one sizes it before reading,
      // the typed one is checked after decoding. writeChannelCmd gets a bare pointer without a
      // length, so a new way to fill key has to keep this.
      if (random_secret) {
        key.resize(16);
        std::ifstream r("/dev/urandom", std::ios::binary);
        if (!r.read(reinterpret_cast<char*>(key.data()), 16)) throw Failure{kExitFailed, "cannot read /dev/urandom"};
      } else if (secret.empty()) {
        throw Failure{kExitUsage, "channel set: give --secret HEX or --random"};
      } else {
        key = hexArg(secret, "secret");
        if (key.size() != 16) throw Failure{kExitUsage, "secret: must be 16 bytes (32 hex digits)"};
      }
      s.askOk(client::writeChannelCmd(static_cast<uint8_t>(slot), name, key.data()), "channel set");
      // Reads the slot back, so the output shows what the node now holds and not what was typed.
      s.print(readSlot(s, slot));
    };
  });

  auto* rm = g->add_subcommand("remove", "Empty a channel slot");
  addWhich(rm);
  rm->callback([&run] {
    run = [](Session& s) {
      // Removal is an ordinary slot write with an empty name; the buffer supplies the 16 key bytes
      // that this command takes. slotOf runs first, so an unknown or ambiguous name changes
      // nothing.
      uint8_t zero[16] = {};
      s.askOk(client::writeChannelCmd(static_cast<uint8_t>(slotOf(s, which)), "", zero), "channel remove");
      s.printOk();
    };
  });

  auto* send = g->add_subcommand("send", "Send a text to a channel (by flood)");
  static std::string text;
  addWhich(send);
  send->add_option("text", text, "The message")->required();
  send->callback([&run] {
    run = [](Session& s) {
      // The timestamp comes from the clock of the computer running the tool, in seconds since
      // 1970, not from the node.
      s.askOk(client::postChannelTextCmd(static_cast<uint8_t>(slotOf(s, which)),
                                         static_cast<uint32_t>(std::time(nullptr)), text),
              "channel send");
      s.printOk();
    };
  });

  auto* data = g->add_subcommand("send-data", "Send typed binary data to a channel (by flood)");
  static int data_type = 0;
  static std::string payload;
  addWhich(data);
  data->add_option("type", data_type, "Data type, 1..65535")->required()->check(CLI::Range(1, 65535));
  data->add_option("payload", payload, "The data in hex (at most 167 bytes)")->required();
  data->callback([&run] {
    run = [](Session& s) {
      // The payload is decoded and measured before slotOf asks the node anything, so a bad one
      // fails without a slot lookup. 167 bytes are 334 hex digits.
      client::Bytes b = hexArg(payload, "payload");
      if (b.size() > 167) throw Failure{kExitUsage, "payload: at most 167 bytes"};
      s.askOk(client::postChannelDataCmd(static_cast<uint8_t>(slotOf(s, which)), static_cast<uint16_t>(data_type), b),
              "channel send-data");
      s.printOk();
    };
  });
}

}  // namespace tarnwick::cli

// contacts: list, show, add, import/export cards, remove, forget-path, share, heard.
#include <ctime>
#include <iostream>

#include "session.h"

namespace tarnwick::cli {

namespace {

// A listed contact in the form of its RSP_CONTACT_RECORD.
Json contactJson(Session& s, const Contact& c) {
  // Reuses the write command as a record: the first byte of a frame says what it is, so replacing
  // it lets the decoder for node answers handle a Contact held in memory. This depends on both
  // frames having the same layout after that byte; if one changes, the other must follow.
  Frame f = client::writeContactCmd(c);
  f[0] = client::RSP_CONTACT_RECORD;
  return s.decode(f);
}

}  // namespace

// Registers the contacts commands. Callbacks run while the command line is parsed and merely store
// an action in run; main calls it later with an open Session. Most actions turn a name or key
// prefix into a contact with s.contact, then send a command built from its full public key.
// Options live in static variables since the actions outlast this function.
void addContactCommands(CLI::App& app, Action& run) {
  auto* g = app.add_subcommand("contacts", "The node's contacts: list (the default), show, add, import/export cards, "
                                           "remove, forget-path, share, heard");
  // Zero subcommands are allowed so that plain "contacts" can fall back to the listing.
  g->require_subcommand(0, 1);
  g->footer(examples({"tarnwick-cli contacts list", "tarnwick-cli contacts show carol",
                      "tarnwick-cli contacts export carol > carol.card", "tarnwick-cli contacts import \"$(cat carol.card)\"",
                      "tarnwick-cli contacts forget-path a1b2"}));
  // Holds the contact argument of show, heard and the three table-driven commands below. At most
  // one subcommand is accepted, so they can't overwrite each other's value.
  static std::string who;
  auto addWho = [](CLI::App* c) {
    c->add_option("contact", who, "Contact name, or a prefix of its key in hex (any case)")->required();
  };

  auto* list = g->add_subcommand("list", "List the contacts");
  static uint32_t since = 0;
  list->add_option("--since", since, "Only contacts changed after this time (seconds since 1970)");
  // Kept in a static Action because two callbacks use it: the one of list and the one of the group
  // itself.
  static Action listAll = [](Session& s) {
      std::deque<Contact> all;
      // An incomplete listing is an error and prints no contacts, so a script can't mistake a part
      // of the contacts for the whole.
      if (!s.client().listContacts(&all, s.options().timeout_ms, since))
        throw Failure{kExitFailed, "contacts list: no complete listing within " + std::to_string(s.options().timeout_ms) + " ms"};
      Json items = Json::array();
      for (const auto& c : all) items.push_back(contactJson(s, c));
      s.printList("contacts", items);
  };
  list->callback([&run] { run = listAll; });
  g->callback([&run, g] {
    // The group's callback also runs when a subcommand was given. Without this test the listing
    // could replace the action that the subcommand had just stored.
    if (g->get_subcommands().empty()) run = listAll;
  });

  auto* show = g->add_subcommand("show", "Show one contact in full");
  addWho(show);
  show->callback([&run] {
    run = [](Session& s) {
      Contact c = s.contact(who);
      // Asks the node again by full key, so what is printed is the node's own record and not the
      // Contact used for the lookup.
      Json j = s.decode(s.askOk(client::readContactCmd(c.pub_key), "contacts show"));
      if (s.json()) {
        s.print(j);
        return;
      }
      // Text fields go through get<std::string>() because streaming a Json string directly would
      // print it with quotes. Numbers are streamed as they are.
      std::cout << "name:        " << j["name"].get<std::string>() << "\n"
                << "key:         " << j["key"].get<std::string>() << "\n"
                << "kind:        " << j["kind"].get<std::string>() << " (type " << j["node_type"] << ")\n"
                << "flags:       " << j["flags"] << "\n"
                << "path:        " << (j["path"].is_null() ? std::string("none (messages flood)") : client::renderPath(j["path"])) << "\n"
                << "last advert: " << client::formatTime(j["last_advert"]) << "\n"
                << "position:    " << j["lat"] << ", " << j["lon"] << "\n"
                << "changed:     " << client::formatTime(j["lastmod"]) << "\n";
    };
  });

  auto* add = g->add_subcommand("add", "Add or update a contact from its public key and name");
  static std::string add_key, add_name;
  static int add_type = 1;
  static double add_lat = 0, add_lon = 0;
  add->add_option("key", add_key, "The contact's public key, 64 hex digits")->required();
  add->add_option("name", add_name, "Its name (at most 31 bytes)")->required();
  add->add_option("--type", add_type, "Node type: 1 chat, 2 repeater, 3 room, 4 sensor")->check(CLI::Range(1, 4))->capture_default_str();
  add->add_option("--lat", add_lat, "Latitude in degrees")->check(CLI::Range(-90.0, 90.0));
  add->add_option("--lon", add_lon, "Longitude in degrees")->check(CLI::Range(-180.0, 180.0));
  add->callback([&run] {
    run = [](Session& s) {
      if (add_name.size() > 31) throw Failure{kExitUsage, "name: at most 31 bytes"};
      // The empty braces zero every field that isn't set below.
      Contact c{};
      c.pub_key = keyArg(add_key);
      c.type = static_cast<uint8_t>(add_type);
      // The record goes out without a path, also when the key belongs to a contact the node
      // already has.
      c.out_path_len = client::kNoPath;
      c.name = add_name;
      // Coordinates are sent as whole millionths of a degree: 52.5 becomes 52500000. The cast cuts
      // towards zero, so 1.0000019 becomes 1000001. The range checks on the options keep the
      // result within 180000000 either way, which fits an int32_t.
      c.lat = static_cast<int32_t>(add_lat * 1e6);
      c.lon = static_cast<int32_t>(add_lon * 1e6);
      c.lastmod = static_cast<uint32_t>(std::time(nullptr));
      s.askOk(client::writeContactCmd(c), "contacts add");
      s.printOk();
    };
  });

  auto* imp = g->add_subcommand("import", "Import a contact card (an advert in hex, as export prints it)");
  static std::string card;
  imp->add_option("card", card, "The card, hex")->required();
  imp->callback([&run] {
    run = [](Session& s) {
      client::Bytes b = hexArg(card, "card");
      // The upper bound leaves one byte of the frame for the command code in front of the card.
      if (b.size() < 98 || b.size() > client::kMaxFrame - 1) throw Failure{kExitUsage, "card: must be 98 to 175 bytes"};
      s.askOk(client::importCardCmd(b), "contacts import");
      s.printOk();
    };
  });

  auto* exp = g->add_subcommand("export", "Print a contact's card, or the node's own card when no contact is named");
  // Separate from who because this argument is optional: left empty, it selects the node's own
  // card and skips the contact lookup.
  static std::string exp_who;
  exp->add_option("contact", exp_who, "Contact name or key prefix; none: this node");
  exp->callback([&run] {
    run = [](Session& s) {
      Frame cmd = exp_who.empty() ? client::exportCardCmd() : client::exportCardCmd(s.contact(exp_who).pub_key);
      s.print(s.decode(s.askOk(cmd, "contacts export")));
    };
  });

  // Describes a subcommand that takes one contact, sends one command built from its key and prints
  // just an ok. Another command of that shape needs only a new row in the table below.
  struct KeyCmd {
    const char* name;
    const char* help;
    Frame (*cmd)(const client::PubKey&);
  };
  // Must stay static: the actions keep pointers to these rows and use them after this function has
  // returned.
  static const KeyCmd keyed[] = {
      {"remove", "Remove a contact (and its stored card)", client::dropContactCmd},
      {"forget-path", "Forget the path to a contact: messages to it flood again", client::forgetPathCmd},
      {"share", "Re-send a contact's stored card to direct neighbours", client::broadcastCardCmd},
  };
  for (const auto& k : keyed) {
    auto* c = g->add_subcommand(k.name, k.help);
    addWho(c);
    // k is a reference, so this is the address of the table row itself. The pointer is captured by
    // value; capturing k by reference would tie the callback to a loop variable that is gone when
    // it runs.
    const KeyCmd* kp = &k;
    c->callback([&run, kp] {
      run = [kp](Session& s) {
        s.askOk(kp->cmd(s.contact(who).pub_key), (std::string("contacts ") + kp->name).c_str());
        s.printOk();
      };
    });
  }

  auto* heard = g->add_subcommand("heard", "When and by which path the node last heard a node's advert");
  addWho(heard);
  heard->callback([&run] {
    run = [](Session& s) { s.print(s.decode(s.askOk(client::readHeardPathCmd(s.contact(who).pub_key), "contacts heard"))); };
  });
}

}  // namespace tarnwick::cli

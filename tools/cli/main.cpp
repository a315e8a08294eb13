// tarnwick-cli: talk to one Tarnwick node over its companion link.
// Each subcommand sends its commands, prints the answers decoded (text, or
// JSON with --json), and exits 0 on success, 1 when the node refused or did
// not answer, 2 on a wrong command line.
#include <CLI/CLI.hpp>

#include <iostream>

#include "session.h"
#include "tarnwick_version.h"

using namespace tarnwick::cli;

int main(int argc, char** argv) {
  CLI::App app{"Talk to a Tarnwick node over its companion link (TCP, or a serial device)"};
  app.footer(examples({
      "tarnwick-cli info                       # the node of scripts/demo at 127.0.0.1:5001",
      "tarnwick-cli -c localhost:5003 contacts list",
      "tarnwick-cli -c /tmp/run/node-1.tty info  # a node's pseudo-terminal",
      "tarnwick-cli send carol \"hello\" --retries 2",
      "tarnwick-cli --json watch | jq .",
  }));
  app.set_version_flag("--version", std::string("tarnwick-cli ") + tarnwick_product_version);
  Options opt;
  app.add_option("-c,--connect", opt.target,
                 "The node: HOST:PORT ([IPv6]:PORT) of its TCP link, or the path of its serial device")
      ->capture_default_str();
  app.add_option("-t,--timeout", opt.timeout_ms, "How long to wait for each answer, in ms (positive)")
      ->capture_default_str()
      ->check(positive());
  app.add_flag("--json", opt.json, "Print JSON: one document, or one object per line for streams");
  app.require_subcommand(1);
  app.fallthrough();

  Action run;
  addInfoCommands(app, run);
  addContactCommands(app, run);
  addMessageCommands(app, run);
  addChannelCommands(app, run);
  addSettingCommands(app, run);
  addRemoteCommands(app, run);
  addMaintenanceCommands(app, run);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    std::cout << app.help("", CLI::AppFormatMode::All);
    return 0;
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    // CLI11's own exit codes stay inside: every misuse is 2.
    auto rest = app.remaining();
    if (!run && !rest.empty() && rest.front()[0] != '-')
      std::cerr << "tarnwick-cli: unknown subcommand " << rest.front() << "\n";
    else
      std::cerr << "tarnwick-cli: " << e.what() << "\n";
    std::cerr << "Run with --help for more information.\n";
    return kExitUsage;
  }
  if (!run) {
    std::cerr << "tarnwick-cli: choose a subcommand; run with --help for the list\n";
    return kExitUsage;
  }
  try {
    Session session(opt);
    run(session);
  } catch (const Failure& f) {
    std::cerr << "tarnwick-cli: " << f.message << "\n";
    return f.exit_code;
  }
  return 0;
}

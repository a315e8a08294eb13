// brackle-ether: the ether hub. Parses the command line and the topology,
// opens the hub, announces the bound address on stdout and runs until
// SIGINT/SIGTERM, then prints the per-station counters.
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "hub.h"
#include "topology.h"

int main(int argc, char** argv) {
  CLI::App app{"brackle-ether: the simulated LoRa ether hub", "brackle-ether"};
  std::string listen, topology, pcap, events, events_level = "all", control;
  uint64_t seed = 0;
  app.add_option("--listen", listen, "UDP address to listen on, ADDR:PORT (port 0 picks one)")->required();
  app.add_option("--topology", topology, "topology file (JSON); without it every station hears every other");
  app.add_option("--pcap", pcap, "write a LoRaTap capture of every transmission");
  app.add_option("--events", events, "write one JSON line per transmission and reception outcome");
  app.add_option("--events-level", events_level,
                 "what the events file holds: all (default), heard (no too_weak outcomes), tx (no outcomes)")
      ->check(CLI::IsMember({"all", "heard", "tx"}));
  app.add_option("--control", control,
                 "Unix socket for changing links and positions while running (docs/ether-control.md)");
  auto* seed_opt = app.add_option("--seed", seed, "seed of the run's random draws (overrides the topology's)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "brackle-ether: %s\n", e.what());
    return 1;
  }

  brackle::HubConfig cfg;
  cfg.listen = listen;
  cfg.pcap_path = pcap;
  cfg.events_path = events;
  cfg.control_path = control;
  if (*seed_opt) cfg.seed = seed;
  brackle::parseEventsLevel(events_level, &cfg.events_level);
  if (!topology.empty()) {
    brackle::Topology t;
    std::string err;
    if (!brackle::loadTopologyFile(topology, &t, &err)) {
      std::fprintf(stderr, "brackle-ether: %s\n", err.c_str());
      return 1;
    }
    cfg.topology = std::move(t);
  }

  brackle::Hub::catchStopSignals();
  brackle::Hub hub(std::move(cfg));
  std::string err;
  if (!hub.open(&err)) {
    std::fprintf(stderr, "brackle-ether: %s\n", err.c_str());
    return 1;
  }
  std::printf("brackle-ether: listening on %s\n", hub.boundAddress().c_str());
  std::fflush(stdout);
  hub.run();
  hub.printCounters(stdout);
  return 0;
}

// brackle-ether: the ether hub. Parses the command line and the topology,
// opens the hub, announces the bound address on stdout and runs until
// SIGINT/SIGTERM, then prints the per-station counters.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <CLI/CLI.hpp>

#include "decimal.h"
#include "hub.h"
#include "links_command.h"
#include "tarnwick_version.h"
#include "topology.h"

// Handles two modes that share one parser: --links prints a budget and returns its status,
// otherwise a hub is configured, opened and run. Bad options, an unreadable topology or a failed
// open give one line on stderr and status 1. Options are checked in full before the hub is built.
int main(int argc, char** argv) {
  CLI::App app{"brackle-ether: the simulated LoRa ether hub", "brackle-ether"};
  std::string listen, topology, pcap, events, events_level = "all", control, metrics;
  uint64_t seed = 0;
  // Taken as text so that parseDecimal judges the whole 64-bit range and the error can quote what
  // was typed.
  std::string seed_text;
  auto* listen_opt = app.add_option("--listen", listen, "UDP address to listen on, ADDR:PORT (port 0 picks one)");
  brackle::LinksOptions links;
  // Plain variables for the parser; they are copied into the optionals of LinksOptions only when
  // the option was given, so 0 here never passes for a setting.
  int links_sf = 0;
  double links_bw = 0, links_tx = 0;
  auto* links_opt = app.add_option("--links", links.topology_path,
                                   "print the link budget of a topology file (distance, path loss, RSSI, SNR, margin) and exit");
  auto* sf_opt = app.add_option("--sf", links_sf, "with --links: spreading factor of every station");
  auto* bw_opt = app.add_option("--bw", links_bw, "with --links: bandwidth in kHz of every station");
  auto* tx_opt = app.add_option("--tx", links_tx, "with --links: transmit power in dBm of every station");
  app.add_option("--topology", topology, "topology file (JSON); without it every station hears every other");
  app.add_option("--pcap", pcap, "write a LoRaTap capture of every transmission");
  app.add_option("--events", events, "write one JSON line per transmission and reception outcome");
  app.add_option("--events-level", events_level,
                 "what the events file holds: all (default), heard (no too_weak outcomes), tx (no outcomes)")
      ->check(CLI::IsMember({"all", "heard", "tx"}));
  app.add_option("--control", control,
                 "Unix socket for changing links and positions while running (docs/ether-control.md)");
  app.add_option("--metrics", metrics,
                 "serve Prometheus metrics at http://ADDR:PORT/metrics (port 0 picks one; counters table at /counters)");
  uint32_t pings_per_second = brackle::kDefaultPingsPerSecond;
  app.add_option("--pings-per-second", pings_per_second,
                 "keep-alive budget: the stations' ping interval grows in whole seconds with their number so that "
                 "all of them together ping at most this often (default 1000; up to that many stations ping every second)")
      ->check(CLI::Range(1u, 1000000u));
  auto* seed_opt = app.add_option("--seed", seed_text, "seed of the run's random draws, 0..2^64-1 (overrides the topology's)");
  std::string clock = "real", speed_text;
  int64_t epoch = brackle::ClockConfig{}.epoch_s;
  double stall_s = 10;
  uint32_t clients = 0;
  app.add_option("--clock", clock, "real (default) or virtual: the hub owns simulated time (docs/virtual-time.md)")
      ->check(CLI::IsMember({"real", "virtual"}));
  auto* speed_opt = app.add_option("--speed", speed_text,
                                   "virtual time: X times real time (1: paced); 0 or max: as fast as possible (default)");
  auto* epoch_opt = app.add_option("--epoch", epoch, "virtual time: the nodes' wall clock at time 0, Unix seconds");
  auto* stall_opt = app.add_option("--stall-limit", stall_s,
                                   "virtual time: seconds a busy participant may stay silent before the run goes on without it")
                        ->check(CLI::Range(0.1, 86400.0));
  auto* clients_opt = app.add_option("--clients", clients, "virtual time: clients to wait for before time starts")
                          ->check(CLI::Range(0u, 1000u));
  app.set_version_flag("--version", std::string("brackle-ether ") + tarnwick_product_version);
  // Help and version requests are thrown as exceptions derived from ParseError, so they must be
  // caught before it. app.exit prints their text and returns 0, while a real parse error gets this
  // program's prefix and status 1.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "brackle-ether: %s\n", e.what());
    return 1;
  }

  // Checked ahead of the mode split because both the link budget and the hub use the seed.
  if (*seed_opt && !brackle::parseDecimal(seed_text, UINT64_MAX, &seed)) {
    std::fprintf(stderr, "brackle-ether: --seed: \"%s\" is not a whole number 0..18446744073709551615\n",
                 seed_text.c_str());
    return 1;
  }
  if (*links_opt) {
    if (*sf_opt) links.sf = links_sf;
    if (*bw_opt) links.bw_khz = links_bw;
    if (*tx_opt) links.tx_dbm = links_tx;
    if (*seed_opt) links.seed = seed;
    return brackle::runLinksCommand(links);
  }
  // Only reached without --links, where these three would have no effect, so they are refused
  // rather than silently dropped.
  for (auto* o : {sf_opt, bw_opt, tx_opt})
    if (*o) {
      std::fprintf(stderr, "brackle-ether: %s needs --links\n", o->get_name().c_str());
      return 1;
    }
  if (!*listen_opt) {
    std::fprintf(stderr, "brackle-ether: --listen is required (or --links TOPOLOGY.json)\n");
    return 1;
  }
  brackle::HubConfig cfg;
  if (clock == "virtual") {
    brackle::ClockConfig cc;
    // Without --speed, or with max, cc.speed keeps the default of ClockConfig.
    if (*speed_opt && speed_text != "max") {
      char* end = nullptr;
      double v = std::strtod(speed_text.c_str(), &end);
      // Empty text needs its own test, since strtod then stops on the terminating zero just as
      // after a full number. The end check refuses trailing text such as 2x, the negated
      // comparison refuses NaN as well as negatives, and the upper bound refuses infinity.
      if (speed_text.empty() || *end != '\0' || !(v >= 0) || v > 1e9) {
        std::fprintf(stderr, "brackle-ether: --speed: \"%s\" is not a number >= 0 or max\n", speed_text.c_str());
        return 1;
      }
      cc.speed = v;
    }
    cc.epoch_s = epoch;
    // Seconds to microseconds: the default 10 becomes 10000000. The parser's range of 0.1 to 86400
    // keeps the product well inside int64_t.
    cc.stall_limit_us = int64_t(stall_s * 1e6);
    cc.expect_clients = clients;
    cfg.clock = cc;
  } else {
    // With the real clock cfg.clock stays unset, so options that only feed it are refused.
    for (auto* o : {speed_opt, epoch_opt, stall_opt, clients_opt}) {
      if (*o) {
        std::fprintf(stderr, "brackle-ether: %s needs --clock virtual\n", o->get_name().c_str());
        return 1;
      }
    }
  }
  cfg.listen = listen;
  cfg.pcap_path = pcap;
  cfg.events_path = events;
  cfg.control_path = control;
  cfg.metrics_listen = metrics;
  cfg.pings_per_second = pings_per_second;
  // Left unset when --seed is absent, so an unrequested 0 is not taken for an override.
  if (*seed_opt) cfg.seed = seed;
  // The parser's IsMember check has already limited the text to all, heard or tx.
  brackle::parseEventsLevel(events_level, &cfg.events_level);
  if (!topology.empty()) {
    brackle::Topology t;
    std::string err;
    if (!brackle::loadTopologyFile(topology, &t, &err)) {
      std::fprintf(stderr, "brackle-ether: %s\n", err.c_str());
      return 1;
    }
    // The ids must be collected before t is moved into cfg below. Only a virtual clock has a set
    // of expected stations to fill.
    if (cfg.clock)
      for (const auto& st : t.stations) cfg.clock->expect_stations.insert(st.id);
    cfg.topology = std::move(t);
    cfg.topology_path = topology;
  }

  // Done before the address is announced, so a parent process may send a stop signal as soon as it
  // reads that line.
  brackle::Hub::catchStopSignals();
  // cfg is moved from here on; code below must use the hub or the local strings, as the metrics
  // check does.
  brackle::Hub hub(std::move(cfg));
  std::string err;
  if (!hub.open(&err)) {
    std::fprintf(stderr, "brackle-ether: %s\n", err.c_str());
    return 1;
  }
  if (!metrics.empty()) std::printf("brackle-ether: metrics on http://%s/metrics\n", hub.metricsAddress().c_str());
  // The hub is asked for its address after open, because with port 0 the real port differs from
  // the one in the option.
  std::printf("brackle-ether: listening on %s\n", hub.boundAddress().c_str());
  // Output to a pipe is block-buffered, and run does not return until the hub stops; without this
  // flush a waiting parent would not see the address.
  std::fflush(stdout);
  hub.run();
  hub.printCounters(stdout);
  return 0;
}

// Live counters of the hub. A MetricsServer (cpp-httplib, on threads of its
// own) serves them as Prometheus text at /metrics and as the hub's counters
// table at /counters. A request asks the hub's thread (through wakeFd()) for
// a MetricsSnapshot made then and serves it; the hub never waits for the
// server, and makes no snapshot while nobody asks. docs/metrics.md lists the
// metrics.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hub_stats.h"
#include "medium.h"
#include "record_writer.h"

namespace brackle {

struct StationSnapshot {
  uint32_t id = 0;
  std::string name;  // from the topology; may be empty
  bool joined = false;
  StationCounters counters;
};

struct MetricsSnapshot {
  uint64_t seed = 0;
  std::vector<StationSnapshot> stations;  // every station that ever joined, ascending
  WakeStats wake;  // lateness of every deadline
  WakeStats wait;  // time each datagram spent in the socket
  HubCounters hub;
  size_t in_flight = 0;  // transmissions in the air
  uint32_t keepalive_ms = 1000;  // the keep-alive interval the hub asks of its stations now
  std::string clock;     // the virtual clock's line of the counters table; empty in real time
  bool records_on = false;  // a capture or events file is written
  RecordStats records;
};

// Prometheus text exposition format, version 0.0.4.
std::string formatPrometheus(const MetricsSnapshot& s);
// The table brackle-ether prints when it stops ("brackle-ether: counters ...").
std::string formatCounters(const MetricsSnapshot& s);

class MetricsServer {
 public:
  MetricsServer();
  ~MetricsServer();  // stop()
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Binds `listen` ("ADDR:PORT", port 0 picks one) and starts serving
  // `first`. Ignores SIGPIPE for the process: a scraper that hangs up early
  // must not end the hub. False with one line in `err`.
  bool start(const std::string& listen, std::shared_ptr<const MetricsSnapshot> first, std::string* err);
  std::string boundAddress() const;  // "ADDR:PORT" with the real port
  // Readable once a request asks for a snapshot: the hub's thread polls it,
  // and empties it with clearWake() when the poll says it is readable.
  int wakeFd() const;
  void clearWake();
  // True when a request has asked since the last call: publish a snapshot
  // made now. No system call, so the hub may ask as often as it likes.
  bool takeRequest();
  // Makes `s` the snapshot served from now on, to the requests waiting too.
  void publish(std::shared_ptr<const MetricsSnapshot> s);
  // The same for the hub's final figures: later requests get them at once.
  void publishLast(std::shared_ptr<const MetricsSnapshot> s);
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
};

}  // namespace brackle

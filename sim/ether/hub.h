// brackle-ether's process: one UDP socket, the medium, the records, and the
// single thread that runs them. Datagrams are stamped on arrival with the
// monotonic clock; the medium's next deadline sets the poll timeout (sub-ms,
// with the timer slack lowered), so signals leave within well under 1 ms of
// their due time on an idle machine. The records leave on their own thread
// (RecordWriter). run() returns when requestStop() is called (from a signal
// handler too) or SIGINT/SIGTERM arrive, once every record is written.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <vector>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "control.h"
#include "hub_clock.h"
#include "hub_stats.h"
#include "medium.h"
#include "record_writer.h"
#include "stamped_receive.h"
#include "topology.h"

namespace brackle {

struct HubConfig {
  std::string listen;  // "ADDR:PORT", IPv6 as "[ADDR]:PORT"
  std::optional<Topology> topology;
  std::string topology_path;  // where it came from, for messages; may be empty
  std::string pcap_path, events_path;
  std::optional<uint64_t> seed;  // overrides the topology's seed
  EventsLevel events_level = EventsLevel::kAll;
  std::string control_path;      // Unix socket for link and position changes; empty: none
  std::optional<ClockConfig> clock;  // set: the run is on virtual time (hub_virtual.cpp)
  std::string metrics_listen;  // "ADDR:PORT" of the Prometheus endpoint; empty: none
  uint32_t pings_per_second = kDefaultPingsPerSecond;  // the keep-alive budget (keepaliveFor)
};

class MetricsServer;
struct MetricsSnapshot;

// Same family, address and port.
bool sameAddress(const sockaddr_storage& a, socklen_t al, const sockaddr_storage& b, socklen_t bl);

// Splits "host:port" / "[v6]:port". False when the form is wrong.
bool splitHostPort(const std::string& s, std::string* host, std::string* port);

class Hub : private MediumObserver {
 public:
  explicit Hub(HubConfig cfg);
  ~Hub() override;

  // Binds the socket and opens the records. False with one line in `err`.
  bool open(std::string* err);
  std::string boundAddress() const;  // "ADDR:PORT" with the real port
  uint64_t seed() const { return _seed; }
  void run();
  // Blocks SIGINT/SIGTERM (run() takes them while it waits) and routes them
  // to requestStop(). Call before announcing the address, so a stop sent the
  // moment the address is known is not lost or fatal.
  static void catchStopSignals();
  static void requestStop();
  void printCounters(FILE* out) const;
  std::string metricsAddress() const;  // "ADDR:PORT"; empty without --metrics
  std::shared_ptr<MetricsSnapshot> snapshot() const;
  const HubCounters& hubCounters() const { return _hc; }

 private:
  void sendSignal(uint32_t station, const Signal& s) override;
  void onTransmission(const TxInfo& tx) override;
  void onDeadline(int64_t late_us) override { _wake.add(late_us); }
  void onOutcome(const TxInfo& tx, uint32_t station, Outcome o, double rssi_dbm, double snr_db,
                 int64_t at_us) override;
  void onRevised(const Revision& r) override { _records.revised(r, _origin_us); }

  static constexpr int kReadBatch = 64;  // datagrams per recvmmsg
  std::unique_ptr<StampedBatchOf<kReadBatch>> _in = std::make_unique<StampedBatchOf<kReadBatch>>();
  void drainSocket();
  void handle(const uint8_t* buf, size_t len, const sockaddr_storage& from, socklen_t from_len, int64_t now);
  void handleJoin(uint32_t id, uint8_t flags, const sockaddr_storage& from, socklen_t from_len, int64_t now);
  void reclaimSilent(int64_t now);
  // The interval the joined stations are asked for now, and how it goes on
  // the wire (0, absent, for the default: those datagrams stay as they were).
  uint32_t keepaliveMs() const { return keepaliveFor(_peers.size(), _cfg.pings_per_second); }
  static uint32_t onWire(uint32_t keepalive_ms) { return keepalive_ms == uint32_t(kPingIntervalMs) ? 0 : keepalive_ms; }
  void sendTo(const sockaddr_storage& to, socklen_t to_len, const uint8_t* buf, size_t len);
  // In real time every datagram the hub sends (signals, welcomes, pongs)
  // waits here, in the order it was made, and leaves with sendmmsg at the end
  // of each pass and every 256 datagrams read: one system call for a whole
  // transmission's receivers, or for the pings of a batch.
  void flushOutbox();
  struct Outgoing;
  Outgoing& nextOutgoing();  // the next free slot; counted once filled (_outbox_used++)
  struct Outgoing {
    sockaddr_storage addr;
    socklen_t addr_len;
    uint16_t len;
    uint16_t age_at;  // offset of a signal's age field, written as it leaves; 0: none
    int64_t event_us;  // the signal's event time, for its age
    uint8_t bytes[kMaxDatagram];
  };
  std::vector<Outgoing> _outbox;
  size_t _outbox_used = 0;
  std::string control(const std::string& line);
  // A scrape waiting for the figures gets a snapshot made now: none is made
  // while nobody asks, so a pass costs nothing per idle station.
  void serveMetrics();
  // Fills _pfds: the socket, the metrics server's wake-up, then the control
  // server's (from the index returned).
  size_t pollSet();

  struct Peer {
    sockaddr_storage addr{};
    socklen_t len = 0;
    int64_t last_heard_us = 0;  // arrival of its last datagram, host monotonic clock: alive within aliveMs
    uint32_t keepalive_ms = kPingIntervalMs;  // the interval last given to it: its silences are judged by it
    bool times_from_start = false;  // joined with kJoinTimesFromStart: fewer signals in real time
    sockaddr_storage refused{};  // the last address refused this id (logged once)
    socklen_t refused_len = 0;
  };
  // Virtual time (hub_virtual.cpp). Radio messages of one round are held in
  // _deferred and applied together once every participant is idle, ordered
  // by station id (each station's own in the order it sent them), so the
  // order of events at one virtual time never depends on datagram arrival.
  void runVirtual();
  void handleClock(const Header& h, const uint8_t* buf, size_t len, const sockaddr_storage& from,
                   socklen_t from_len);
  void applyDeferred();
  void sendTicks(std::set<ParticipantKey> due);
  void stepVirtual();
  uint64_t nextVirtualDue() const;
  const Peer* participantAddr(const ParticipantKey& k) const;
  void clockNote(const ParticipantKey& k, const char* what, const std::string& why);
  struct Deferred {
    uint32_t station;
    std::vector<uint8_t> bytes;
    sockaddr_storage from;
    socklen_t from_len;
  };
  // Silent stations are looked for at most this often, on arrivals.
  static constexpr int64_t kSweepEveryUs = 1000000;

  HubConfig _cfg;
  uint64_t _seed = 1;
  std::unique_ptr<LinkTable> _links;
  std::unique_ptr<Medium> _medium;
  RecordWriter _records;  // capture and events, written on a thread of its own
  ControlServer _control;
  std::vector<pollfd> _pfds;
  HubCounters _hc;
  WakeStats _wake;  // every deadline's lateness
  WakeStats _wait;  // every datagram's time in the socket
  int _fd = -1;
  int64_t _origin_us = 0;       // monotonic time of start; events are relative to it
  int64_t _wall_origin_us = 0;  // the same instant on the wall clock, for the capture
  std::unordered_map<uint32_t, Peer> _peers;  // joined stations' addresses
  int64_t _last_sweep_us = 0;  // host monotonic clock
  int64_t _advanced_us = 0;    // real time: the latest the medium ran to; arrivals are never placed before it
  std::unique_ptr<HubClock> _clock;            // null in real time
  std::map<uint32_t, Peer> _clients;           // clock clients' addresses, by client id
  std::vector<Deferred> _deferred;             // radio messages of the current round
  std::set<uint32_t> _touched;                 // stations sent a signal since the last ticks
  int64_t _pace_wall0 = 0;                     // pacing origin: wall (monotonic) and virtual time
  uint64_t _pace_v0 = 0;
  bool _pace_set = false;
  struct ClockCounters {
    uint64_t steps = 0;    // moves of virtual time
    uint64_t rounds = 0;   // rounds of radio messages applied
    uint64_t ticks = 0;    // ticks sent
    uint64_t reports = 0;  // idle and busy reports taken
  } _cc;
  std::vector<uint32_t> _join_notes;           // joins not yet in the events file
  bool _applying = false;                      // applyDeferred() is replaying the round
  std::unordered_map<uint32_t, std::string> _names;  // from the topology
  std::unique_ptr<MetricsServer> _metrics;
  static volatile std::sig_atomic_t s_stop;
};

}  // namespace brackle

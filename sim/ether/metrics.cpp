/*
 * Renders a snapshot of the hub's figures as two texts and serves them over HTTP from a separate
 * thread. A request raises a flag, writes an eventfd and sleeps on a condition variable; the hub's
 * thread notices either signal and hands over a new snapshot through publish(), which wakes the
 * request. One mutex guards the current snapshot, its generation count and the flag for the final
 * one. Formatting runs outside that mutex, on a shared_ptr the request holds. publishLast() or
 * stop() ends the waiting for good.
 */
#include "metrics.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "hub.h"

namespace brackle {

namespace {

// Label values may hold any text (node names): backslash, quote and newline escaped.
std::string labelValue(const std::string& v) {
  std::string s;
  // Going byte by byte leaves UTF-8 names intact, since none of the three escaped characters can
  // occur inside a multi-byte sequence.
  for (char c : v) {
    if (c == '\\') s += "\\\\";
    else if (c == '"') s += "\\\"";
    else if (c == '\n') s += "\\n";
    else s.push_back(c);
  }
  return s;
}

// Collects the exposition text in order. A family() call has to come before the samples of that
// name, and the samples of one family must stay together, which is why formatPrometheus() loops
// over the stations once per metric instead of once overall. Labels go in as given: the caller
// escapes them.
class Text {
 public:
  void family(const char* name, const char* type, const char* help) {
    _s += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  }
  // With this overload beside the uint64_t one, a bool or a plain int argument would be ambiguous,
  // hence the uint64_t(...) casts at the calls.
  void sample(const std::string& name, const std::string& labels, double v) {
    // The shortest form of a double stays well below 64 characters, so the result's error code is
    // not looked at.
    char buf[64];
    // Shortest text that reads back as the same double.
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    _s += name + (labels.empty() ? "" : "{" + labels + "}") + " " + std::string(buf, r.ptr) + "\n";
  }
  void sample(const std::string& name, const std::string& labels, uint64_t v) {
    _s += name + (labels.empty() ? "" : "{" + labels + "}") + " " + std::to_string(v) + "\n";
  }
  // Moves the text out, so this is the last call on the object.
  std::string take() { return std::move(_s); }

 private:
  std::string _s;
};

std::string stationLabel(uint32_t id) { return "station=\"" + std::to_string(id) + "\""; }

// Histogram bounds of the deadline lateness, in microseconds (multiples of
// the 10 us buckets the hub keeps).
constexpr int64_t kLatenessBoundsUs[] = {10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000};

}  // namespace

std::string formatPrometheus(const MetricsSnapshot& s) {
  Text t;
  t.family("brackle_station_frames_sent_total", "counter", "Frames the station transmitted.");
  for (const auto& st : s.stations) t.sample("brackle_station_frames_sent_total", stationLabel(st.id), st.counters.sent);
  t.family("brackle_station_frames_received_total", "counter", "Frames the station received intact.");
  for (const auto& st : s.stations)
    t.sample("brackle_station_frames_received_total", stationLabel(st.id), st.counters.received);
  t.family("brackle_station_frames_lost_total", "counter",
           "Frames from a station with a link to this one that it did not receive, by cause.");
  // Starts at 1 because outcome 0 is not exported as a cause of loss; formatCounters() skips it as
  // well.
  for (const auto& st : s.stations)
    for (size_t k = 1; k < kOutcomeCount; ++k)
      t.sample("brackle_station_frames_lost_total",
               stationLabel(st.id) + ",cause=\"" + outcomeName(static_cast<Outcome>(k)) + "\"", st.counters.lost[k]);
  t.family("brackle_station_locks_refused_total", "counter",
           "Frames sent to the station as locked that its chip did not take, by the chip's reason.");
  for (const auto& st : s.stations)
    for (size_t k = 0; k < kLockRefusalCount; ++k)
      t.sample("brackle_station_locks_refused_total",
               stationLabel(st.id) + ",reason=\"" + lockRefusalName(static_cast<LockRefusal>(k)) + "\"",
               st.counters.locks_refused[k]);
  t.family("brackle_station_airtime_seconds_total", "counter", "Time the station spent transmitting.");
  for (const auto& st : s.stations)
    t.sample("brackle_station_airtime_seconds_total", stationLabel(st.id), st.counters.airtime_us / 1e6);
  t.family("brackle_station_joined", "gauge", "1 while the station is joined, 0 after it left.");
  // A station that left stays in the list with value 0, so its series continues instead of
  // vanishing.
  for (const auto& st : s.stations) t.sample("brackle_station_joined", stationLabel(st.id), uint64_t(st.joined));
  t.family("brackle_station_info", "gauge", "The station's name from the topology (always 1).");
  for (const auto& st : s.stations)
    if (!st.name.empty())
      t.sample("brackle_station_info", stationLabel(st.id) + ",name=\"" + labelValue(st.name) + "\"", uint64_t(1));

  uint64_t joined = 0;
  for (const auto& st : s.stations) joined += st.joined;
  t.family("brackle_stations_joined", "gauge", "Stations joined now.");
  t.sample("brackle_stations_joined", "", joined);
  t.family("brackle_transmissions_in_flight", "gauge", "Transmissions in the air now.");
  t.sample("brackle_transmissions_in_flight", "", uint64_t(s.in_flight));

  t.family("brackle_hub_datagrams_dropped_total", "counter", "Datagrams the hub dropped, by reason.");
  // Every reason is written even at zero, so a series exists before its first drop.
  const std::pair<const char*, uint64_t> drops[] = {{"malformed", s.hub.malformed},
                                                    {"foreign", s.hub.foreign},
                                                    {"refused_join", s.hub.refused_join},
                                                    {"bad_tx", s.hub.bad_tx},
                                                    {"send_failed", s.hub.send_failed}};
  for (const auto& [reason, n] : drops)
    t.sample("brackle_hub_datagrams_dropped_total", std::string("reason=\"") + reason + "\"", n);

  t.family("brackle_hub_rejoins_total", "counter",
           "Joins of stations that had lost their hub, or that replaced a silent one.");
  t.sample("brackle_hub_rejoins_total", "", s.hub.rejoins);
  t.family("brackle_hub_slots_reclaimed_total", "counter", "Station slots freed after a long silence.");
  t.sample("brackle_hub_slots_reclaimed_total", "", s.hub.reclaimed);
  t.family("brackle_hub_pings_total", "counter", "Keep-alive pings the hub answered.");
  t.sample("brackle_hub_pings_total", "", s.hub.pings);
  t.family("brackle_hub_keepalive_seconds", "gauge", "The keep-alive interval the hub asks of its stations now.");
  t.sample("brackle_hub_keepalive_seconds", "", s.keepalive_ms / 1e3);

  t.family("brackle_hub_records_total", "counter", "Capture and events records the hub made.");
  t.sample("brackle_hub_records_total", "", s.records.records);
  t.family("brackle_hub_records_unwritten_total", "counter", "Records of a capture or events file that could not be written.");
  t.sample("brackle_hub_records_unwritten_total", "", s.records.unwritten);
  t.family("brackle_hub_record_waits_total", "counter", "Times the hub's thread waited for the records' writer to make room.");
  t.sample("brackle_hub_record_waits_total", "", s.records.waits);
  t.family("brackle_hub_record_wait_seconds_total", "counter", "Time the hub's thread spent waiting for the records' writer.");
  t.sample("brackle_hub_record_wait_seconds_total", "", s.records.waited_us / 1e6);

  // Turns the hub's fine 10 us buckets into the cumulative ones Prometheus expects. `below` and
  // `next` carry over from one bound to the next, so a bucket is added once and counts can only
  // grow. For bound 50 the loop has added buckets 0 to 4, which hold 0 to 49 us; bound 100 then
  // adds 5 to 9. This needs the bounds ascending and in multiples of 10.
  auto histogram = [&](const std::string& name, const char* help, const WakeStats& w) {
    t.family(name.c_str(), "histogram", help);
    uint64_t below = 0;
    int next = 0;
    for (int64_t bound : kLatenessBoundsUs) {
      // The hub's bucket i holds [10i, 10i + 10) us: everything below `bound`.
      for (; next < bound / 10 && next < WakeStats::kBuckets; ++next) below += w.buckets[next];
      char le[32];
      // The label is in seconds to match the metric's unit: 50 us prints as 5e-05, 10000 us as
      // 0.01.
      std::snprintf(le, sizeof le, "le=\"%g\"", bound / 1e6);
      t.sample((name + "_bucket").c_str(), le, below);
    }
    // Uses the total count, not `below`, so events later than the last bound are included and this
    // bucket equals _count, as the format requires.
    t.sample((name + "_bucket").c_str(), "le=\"+Inf\"", w.count);
    t.sample((name + "_sum").c_str(), "", w.sum_us / 1e6);
    t.sample((name + "_count").c_str(), "", w.count);
  };
  histogram("brackle_hub_deadline_lateness_seconds", "How late each of the hub's deadlines ran (every event).", s.wake);
  histogram("brackle_hub_datagram_wait_seconds",
            "How long each datagram waited in the hub's socket before the hub read it.", s.wait);
  t.family("brackle_hub_datagram_wait_max_seconds", "gauge", "The longest any datagram waited in the hub's socket.");
  t.sample("brackle_hub_datagram_wait_max_seconds", "", s.wait.max_us / 1e6);
  return t.take();
}

std::string formatCounters(const MetricsSnapshot& s) {
  std::string out;
  // Reused for one piece of a line at a time; snprintf cuts a piece that is too long rather than
  // run past the end. The clock line has no fixed length and is appended directly.
  char buf[512];
  std::snprintf(buf, sizeof buf, "brackle-ether: counters (seed %" PRIu64 ")\n", s.seed);
  out += buf;
  if (!s.clock.empty()) out += s.clock + "\n";
  for (const auto& st : s.stations) {
    const StationCounters& c = st.counters;
    std::snprintf(buf, sizeof buf, "station %u: sent %" PRIu64 ", airtime %.3f ms, received %" PRIu64 ", lost:", st.id,
                  c.sent, c.airtime_us / 1000.0, c.received);
    out += buf;
    for (size_t k = 1; k < kOutcomeCount; ++k) {
      std::snprintf(buf, sizeof buf, " %s %" PRIu64, outcomeName(static_cast<Outcome>(k)), c.lost[k]);
      out += buf;
    }
    uint64_t refused = 0;
    for (uint64_t n : c.locks_refused) refused += n;
    // The refusal part appears only when at least one lock was refused; then all reasons are
    // listed, zeros included.
    if (refused) {
      out += "; locks refused by its radio:";
      for (size_t k = 0; k < kLockRefusalCount; ++k) {
        std::snprintf(buf, sizeof buf, " %s %" PRIu64, lockRefusalName(static_cast<LockRefusal>(k)), c.locks_refused[k]);
        out += buf;
      }
    }
    out += "\n";
  }
  // The percentiles print as "<=" because they are upper bounds, while max is the figure recorded
  // itself.
  std::snprintf(buf, sizeof buf, "deadlines: %" PRIu64 " events, late p50 <= %lld us, p99 <= %lld us, max %lld us\n",
                s.wake.count, static_cast<long long>(s.wake.percentileUs(0.5)),
                static_cast<long long>(s.wake.percentileUs(0.99)), static_cast<long long>(s.wake.max_us));
  out += buf;
  std::snprintf(buf, sizeof buf,
                "datagrams waited: %" PRIu64 " read, p50 <= %lld us, p99 <= %lld us, max (oldest) %lld us\n",
                s.wait.count, static_cast<long long>(s.wait.percentileUs(0.5)),
                static_cast<long long>(s.wait.percentileUs(0.99)), static_cast<long long>(s.wait.max_us));
  out += buf;
  std::snprintf(buf, sizeof buf,
                "datagrams dropped: malformed %" PRIu64 ", foreign %" PRIu64 ", refused joins %" PRIu64
                ", bad tx %" PRIu64 ", send failed %" PRIu64 "\n",
                s.hub.malformed, s.hub.foreign, s.hub.refused_join, s.hub.bad_tx, s.hub.send_failed);
  out += buf;
  std::snprintf(buf, sizeof buf, "stations: %" PRIu64 " rejoined, %" PRIu64 " reclaimed after silence\n", s.hub.rejoins,
                s.hub.reclaimed);
  out += buf;
  std::snprintf(buf, sizeof buf, "keep-alive: every %.0f s, %" PRIu64 " pings answered\n", s.keepalive_ms / 1e3,
                s.hub.pings);
  out += buf;
  // Left out when no capture or events file is written; formatPrometheus() exports the same
  // figures regardless.
  if (s.records_on) {
    std::snprintf(buf, sizeof buf,
                  "records: %" PRIu64 " made, %" PRIu64 " unwritten, hub waited %" PRIu64 " times (%lld ms) for the writer\n",
                  s.records.records, s.records.unwritten, s.records.waits,
                  static_cast<long long>(s.records.waited_us / 1000));
    // Waiting time is cut to whole milliseconds: 2999 us shows as 2 ms.
    out += buf;
  }
  return out;
}

// A request waits at most this long for the hub's thread to make a fresh
// snapshot (a hub stopped in a debugger, or not yet running); then it is
// served the latest one there is.
constexpr std::chrono::seconds kFreshWait{2};

// State shared by the hub's thread and the server's. The HTTP handlers keep a reference to it, so
// it must stay at one address until the server thread is joined; the unique_ptr in MetricsServer
// gives it that.
struct MetricsServer::Impl {
  httplib::Server server;
  std::thread thread;
  std::string host;
  int port = 0;
  int wake_fd = -1;  // readable while a request waits: the hub's thread polls it
  // The same request as wake_fd, in a form the hub can test without a system call while it is
  // busy; the descriptor serves to end a poll.
  std::atomic<bool> wanted{false};
  std::mutex mu;
  std::condition_variable published;
  std::shared_ptr<const MetricsSnapshot> current;  // guarded by mu
  uint64_t generation = 0;                         // guarded by mu: snapshots published
  bool last = false;                               // guarded by mu: the hub makes no more

  // The figures as of now: asks the hub's thread for a snapshot and waits
  // for one published after the request came (bounded by kFreshWait).
  std::shared_ptr<const MetricsSnapshot> fresh() {
    // Held from reading `generation` until wait_for() releases it. publish() needs the same mutex,
    // so it cannot slip in between and have its notification missed.
    std::unique_lock<std::mutex> lock(mu);
    // After the final snapshot or stop() nobody would answer, so waiting would only cost the full
    // timeout.
    if (last) return current;
    const uint64_t asked = generation;
    // Set before the write, so a hub woken by the descriptor finds the flag already up.
    wanted.store(true);
    const uint64_t one = 1;
    // Fails only with the counter full, when the hub has long stopped reading it: the wait is bounded.
    [[maybe_unused]] ssize_t w = write(wake_fd, &one, sizeof one);
    published.wait_for(lock, kFreshWait, [&] { return generation != asked || last; });
    // After a timeout this is still the older snapshot. The handlers dereference it unchecked, so
    // start() and the publish calls must be given a non-null one.
    return current;
  }
};

MetricsServer::MetricsServer() : _impl(std::make_unique<Impl>()) {
  // Non-blocking, so clearWake() can read until nothing is left and a request's write cannot hang.
  // A failure leaves -1 here, which start() reports.
  _impl->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

MetricsServer::~MetricsServer() {
  // The server thread has to be gone before the descriptor closes, or a late request could write
  // to a closed or reused number.
  stop();
  if (_impl->wake_fd >= 0) ::close(_impl->wake_fd);
}

// Everything that can fail with a message happens on the caller's thread, binding included; the
// server thread starts last. On false no thread runs, so stop() has nothing to join.
bool MetricsServer::start(const std::string& listen, std::shared_ptr<const MetricsSnapshot> first, std::string* err) {
  std::string host, port;
  if (!splitHostPort(listen, &host, &port)) {
    *err = "--metrics: \"" + listen + "\" is not ADDR:PORT";
    return false;
  }
  if (_impl->wake_fd < 0) {
    *err = std::string("--metrics: cannot make the hub's wake-up: ") + std::strerror(errno);
    return false;
  }
  signal(SIGPIPE, SIG_IGN);
  Impl& m = *_impl;
  // Set without the mutex because no server thread exists yet, so publish() must not run alongside
  // start().
  m.current = std::move(first);
  // One worker: scrapes are rare, and the hub's thread must keep the cores.
  m.server.new_task_queue = [] { return new httplib::ThreadPool(1); };
  // The library's default adds SO_REUSEPORT, which would let a second hub
  // share the port silently; a port in use must be an error.
  m.server.set_socket_options([](int sock) {
    // Lets a restarted hub bind again while connections of the previous run are still in
    // TIME_WAIT.
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  m.server.Get("/metrics", [&m](const httplib::Request&, httplib::Response& res) {
    // Holding the shared_ptr keeps this snapshot alive while it is formatted, even if publish()
    // swaps in another meanwhile.
    auto snap = m.fresh();
    res.set_content(formatPrometheus(*snap), "text/plain; version=0.0.4; charset=utf-8");
  });
  m.server.Get("/counters", [&m](const httplib::Request&, httplib::Response& res) {
    auto snap = m.fresh();
    res.set_content(formatCounters(*snap), "text/plain; charset=utf-8");
  });
  // std::stoi throws on text that is not a number, so the port must be numeric by this point.
  int p = std::stoi(port);
  if (p == 0) {
    // Port 0 lets the system choose; the result ends up in m.port, where boundAddress() finds it.
    // Both branches turn a failure into -1 for the single check below.
    p = m.server.bind_to_any_port(host);
    if (p <= 0) p = -1;
  } else if (!m.server.bind_to_port(host, p)) {
    p = -1;
  }
  if (p < 0) {
    *err = "--metrics: cannot bind " + listen;
    return false;
  }
  m.host = host;
  m.port = p;
  // The port is already bound here; the thread runs the accept loop until stop() ends it.
  m.thread = std::thread([&m] { m.server.listen_after_bind(); });
  return true;
}

// An IPv6 host contains colons and needs brackets to keep the port apart: host ::1 with port 9100
// gives [::1]:9100.
std::string MetricsServer::boundAddress() const {
  const std::string& h = _impl->host;
  return (h.find(':') != std::string::npos ? "[" + h + "]" : h) + ":" + std::to_string(_impl->port);
}

int MetricsServer::wakeFd() const { return _impl->wake_fd; }

// One read returns the eventfd's whole count and resets it to zero; the next finds nothing and
// ends the loop. Call this before takeRequest(): in the other order, a request arriving between
// the two would lose its wake-up while its flag stays up unseen until the next check.
void MetricsServer::clearWake() {
  uint64_t n;
  while (read(_impl->wake_fd, &n, sizeof n) > 0) {
  }
}

// Reads and clears in one atomic step, so a request that arrives at the same moment is either
// reported now or left for the next call.
bool MetricsServer::takeRequest() { return _impl->wanted.exchange(false); }

// The new generation number is what releases a waiting request; swapping the pointer alone would
// leave it asleep until its timeout. Notifying after the unlock spares the woken thread a wait for
// the mutex.
void MetricsServer::publish(std::shared_ptr<const MetricsSnapshot> s) {
  {
    std::lock_guard<std::mutex> lock(_impl->mu);
    _impl->current.swap(s);
    _impl->generation++;
  }
  _impl->published.notify_all();
  // The old snapshot is released here, outside the requests' way.
}

void MetricsServer::publishLast(std::shared_ptr<const MetricsSnapshot> s) {
  {
    std::lock_guard<std::mutex> lock(_impl->mu);
    _impl->current.swap(s);
    _impl->generation++;
    // Set under the same lock as the swap, so a request that sees `last` through publishLast()
    // also gets the final figures.
    _impl->last = true;
  }
  _impl->published.notify_all();
}

// Can be called repeatedly, or without a successful start(): with no joinable thread it returns
// early. The destructor relies on this.
void MetricsServer::stop() {
  if (!_impl) return;
  {
    std::lock_guard<std::mutex> lock(_impl->mu);
    // Without this, the join below could last as long as kFreshWait while a request waits for a
    // hub that no longer publishes.
    _impl->last = true;  // a request waiting for the hub is answered now
  }
  _impl->published.notify_all();
  if (!_impl->thread.joinable()) return;
  // Makes listen_after_bind() return; only then can the join finish.
  _impl->server.stop();
  _impl->thread.join();
}

}  // namespace brackle

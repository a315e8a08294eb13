// Load on the ether: 200+ stations and 1000+ transmissions per second.
//  - MediumLoad: the model core alone in virtual time; one iteration is one
//    simulated second of Poisson traffic, every signal encoded as a datagram.
//  - RecordWriter: the records' writer thread alone, formatting and writing
//    one transmission and `outcomes` rx records per iteration (as a frame
//    heard by that many listeners makes), until every record is in the files.
//  - HubLoopback: the real brackle-ether process with 200 stations on
//    loopback sockets in this process, paced in real time; reports the hub's
//    CPU share of one core and how late it woke for its deadlines (arguments:
//    stations, offered transmissions per second, square side in metres; an
//    arrival for a station already on the air is dropped, so the achieved
//    rate, tx_per_s, is lower than the offered one). A fourth argument of 1
//    turns the records on (--pcap and --events in a temporary folder);
//    hub_thread_cpu_share is the hub's own thread, hub_cpu_share the whole
//    process (with the records' writer thread).
//  - HubMesh: the hub with a sparse mesh of thousands of stations (about five
//    in detection range of each), as a distance-model topology or as the same
//    pairs listed as links, sent tens of thousands of TxStarts per second from
//    a few shared sockets, each from a station that is not on the air (so the
//    offered rate is the rate sent); the stations join with or without
//    kJoinTimesFromStart (fourth argument). Reports the hub's thread's CPU share
//    while the traffic ran and its CPU for all of it (a hub that fell behind
//    catching up afterwards) per second of traffic, how long datagrams waited
//    for it, how late its signals left, and the signals it delivered against
//    those it should have: the same traffic replayed afterwards through the model
//    core in virtual time (ETHER_BENCH_HUB picks another brackle-ether
//    binary, to compare builds under the same load).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <queue>
#include <thread>
#include <tuple>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ether_wire.h"
#include "hub_process.h"
#include "lora_airtime.h"
#include "medium.h"
#include "record_writer.h"
#include "topology.h"

namespace brackle {
namespace {

struct Lcg {
  uint64_t x;
  uint64_t next() {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    return x >> 11;
  }
  double uniform() { return (next() + 0.5) / 9007199254740992.0; }
};

RadioParams radio(RadioMode mode, uint8_t sf) {
  RadioParams p;
  p.mode = mode;
  p.freq_hz = 869525000;
  p.bw_hz = 125000;
  p.sf = sf;
  p.cr = 1;
  p.sync_word = 0x1424;
  p.preamble_syms = 8;
  p.crc_on = 1;
  p.power_dbm = 22;
  return p;
}

// Stations scattered over a square; SF7 frames of 20..60 bytes.
std::string squareTopology(int n, double side_m, uint64_t seed) {
  Lcg g{seed};
  std::ostringstream s;
  s << R"({"model": {"sigma": 3.57}, "stations": [)";
  for (int i = 1; i <= n; ++i)
    s << (i > 1 ? "," : "") << "{\"id\": " << i << ", \"x\": " << g.uniform() * side_m << ", \"y\": "
      << g.uniform() * side_m << "}";
  s << "]}";
  return s.str();
}

class Encoding : public MediumObserver {
 public:
  uint64_t signals = 0, bytes = 0;
  bool timed_stations = false;  // the stations joined with kJoinTimesFromStart: count what the hub sends them
  void sendSignal(uint32_t station, const Signal& s) override {
    if (timed_stations && s.timed_station_skips) return;
    uint8_t out[kMaxDatagram];
    bytes += encodeSignal(out, sizeof out, station, s);
    signals++;
  }
};

void BM_MediumLoad(benchmark::State& state) {
  const int n = int(state.range(0));
  const double side = double(state.range(1));
  const int rate = int(state.range(2));
  Topology topo;
  std::string err;
  if (!parseTopology(squareTopology(n, side, 1), &topo, &err)) {
    state.SkipWithError(err.c_str());
    return;
  }
  LinkTable links(topo, 7);
  Encoding obs;
  Medium m(links, &obs);
  for (int i = 1; i <= n; ++i) {
    m.join(uint32_t(i), 0);
    m.setRadioState(uint32_t(i), radio(RadioMode::kRx, 7), 0);
  }
  Lcg g{42};
  std::vector<int64_t> busy(n + 1, -1);
  int64_t t = 0;
  uint64_t txs = 0;
  uint8_t payload[60] = {};
  const RadioParams rx = radio(RadioMode::kRx, 7), tx = radio(RadioMode::kTx, 7);
  for (auto _ : state) {
    int64_t second_end = t + 1000000;
    while (t < second_end) {
      t += int64_t(-std::log(g.uniform()) * 1e6 / rate);
      m.advance(t);
      // Stations whose frame has ended listen again, as a node does.
      for (int i = 1; i <= n; ++i)
        if (busy[i] >= 0 && busy[i] <= t) {
          m.setRadioState(uint32_t(i), rx, t);
          busy[i] = -1;
        }
      uint32_t from = 1 + uint32_t(g.next() % n);
      if (busy[from] >= 0) continue;  // on the air already: this arrival is dropped
      uint8_t len = uint8_t(20 + g.next() % 41);
      m.startTx(from, uint32_t(txs), tx, payload, len, t);
      busy[from] = t + loraAirtimeUs(tx, len);
      txs++;
    }
  }
  m.advance(INT64_MAX - 1);
  state.SetItemsProcessed(int64_t(txs));
  state.counters["stations"] = n;
  state.counters["signals_per_tx"] = double(obs.signals) / double(txs ? txs : 1);
  uint64_t collided = 0, received = 0;
  for (uint32_t id : m.stations()) {
    received += m.counters(id)->received;
    collided += m.counters(id)->lost[size_t(Outcome::kCollided)];
  }
  state.counters["received_per_tx"] = double(received) / double(txs ? txs : 1);
  state.counters["collided_per_tx"] = double(collided) / double(txs ? txs : 1);
}
// stations, square side (m), transmissions per simulated second
BENCHMARK(BM_MediumLoad)->Args({200, 3000, 1000})->Args({200, 1500, 1000})->Args({500, 3000, 5000})
    ->Unit(benchmark::kMillisecond);

int64_t monoUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// One iteration: 1,000 frames, each with `outcomes` rx records, from the
// first hand-over until the files are closed.
void BM_RecordWriter(benchmark::State& state) {
  const int outcomes = int(state.range(0));
  constexpr int kFrames = 1000;
  char dir_t[] = "/tmp/ether_bench_XXXXXX";
  std::string dir = mkdtemp(dir_t);
  uint8_t payload[40] = {0x11, 0x00};
  TxInfo tx;
  tx.station = 1;
  tx.params = radio(RadioMode::kTx, 7);
  tx.len = sizeof payload;
  tx.payload = payload;
  uint64_t unwritten = 0;
  for (auto _ : state) {
    std::string err;
    RecordWriter w;
    if (!w.open(dir + "/cap.pcap", dir + "/events.jsonl", EventsLevel::kAll, {{1, "alice"}}, &err)) {
      state.SkipWithError(err.c_str());
      break;
    }
    int64_t t0 = monoUs();
    for (int f = 0; f < kFrames; ++f) {
      tx.tx_id++;
      tx.start_us += 1000;
      tx.end_us = tx.start_us + 80000;
      w.transmission(tx, tx.start_us, 0);
      for (int i = 0; i < outcomes; ++i) w.outcome(tx, uint32_t(2 + i), Outcome::kTooWeak, -131.25, -22.5, tx.end_us, 0);
      w.flush();
    }
    w.close();
    state.SetIterationTime(double(monoUs() - t0) / 1e6);
    unwritten += w.stats().unwritten;
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kFrames * (outcomes + 1));
  state.counters["unwritten"] = double(unwritten);
  std::remove((dir + "/cap.pcap").c_str());
  std::remove((dir + "/events.jsonl").c_str());
  rmdir(dir.c_str());
}
BENCHMARK(BM_RecordWriter)->Arg(200)->Unit(benchmark::kMillisecond)->UseManualTime();

// CPU time of a process (`task` 0) or of one of its threads; `kernel_only`: the system part.
double cpuSeconds(int pid, int task = 0, bool kernel_only = false) {
  std::ifstream f("/proc/" + std::to_string(pid) + (task ? "/task/" + std::to_string(task) : std::string()) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(s.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(kernel_only ? stime : utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Time a thread spent runnable but waiting for a CPU, in seconds (schedstat's run_delay).
double runQueueSeconds(int pid, int task) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(task) + "/schedstat");
  unsigned long long ran = 0, waited = 0;
  f >> ran >> waited;
  return double(waited) / 1e9;
}

void BM_HubLoopback(benchmark::State& state) {
  const int n = int(state.range(0));
  const int rate = int(state.range(1));
  const double side = double(state.range(2));
  char dir_t[] = "/tmp/ether_bench_XXXXXX";
  std::string dir = mkdtemp(dir_t);
  std::string topo_path = dir + "/topo.json";
  const bool records = state.range(3) != 0;
  std::ofstream(topo_path) << squareTopology(n, side, 1);
  std::vector<std::string> args = {BRACKLE_ETHER_BIN, "--listen", "127.0.0.1:0", "--topology", topo_path};
  if (records) args.insert(args.end(), {"--pcap", dir + "/cap.pcap", "--events", dir + "/events.jsonl"});
  brackle_test::HubProcess hub(args);
  std::string line;
  if (!hub.readLine(&line, 10000)) {
    state.SkipWithError("hub did not start");
    return;
  }
  int port = brackle_test::listeningPort(line);
  sockaddr_in hub_addr{};
  hub_addr.sin_family = AF_INET;
  hub_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  hub_addr.sin_port = htons(uint16_t(port));
  std::vector<int> fds(n + 1, -1);
  std::vector<pollfd> pfds;
  uint8_t buf[kMaxDatagram];
  for (int i = 1; i <= n; ++i) {
    fds[i] = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fds[i], reinterpret_cast<sockaddr*>(&a), sizeof a);
    size_t len = encodeJoin(buf, sizeof buf, uint32_t(i));
    sendto(fds[i], buf, len, 0, reinterpret_cast<sockaddr*>(&hub_addr), sizeof hub_addr);
    pfds.push_back({fds[i], POLLIN, 0});
  }
  auto send = [&](int i, size_t len) {
    sendto(fds[i], buf, len, 0, reinterpret_cast<sockaddr*>(&hub_addr), sizeof hub_addr);
  };
  auto drain = [&](int timeout_ms) -> uint64_t {
    uint64_t got = 0;
    if (poll(pfds.data(), pfds.size(), timeout_ms) <= 0) return 0;
    uint8_t in[kMaxDatagram];
    for (auto& p : pfds)
      if (p.revents & POLLIN)
        while (recv(p.fd, in, sizeof in, 0) > 0) got++;
    return got;
  };
  for (int i = 0; i < 20; ++i) drain(10);  // welcomes
  const RadioParams rx = radio(RadioMode::kRx, 7), tx = radio(RadioMode::kTx, 7);
  for (int i = 1; i <= n; ++i) send(i, encodeRadioState(buf, sizeof buf, uint32_t(i), rx));

  // The hub's pid: the bench is its parent, and it is the newest child.
  int hub_pid = -1;
  {
    std::ifstream f("/proc/self/task/" + std::to_string(getpid()) + "/children");
    f >> hub_pid;
  }
  Lcg g{42};
  std::vector<int64_t> busy(n + 1, -1);
  uint64_t txs = 0, signals = 0;
  double cpu0 = hub_pid > 0 ? cpuSeconds(hub_pid) : 0;
  double thread0 = hub_pid > 0 ? cpuSeconds(hub_pid, hub_pid) : 0;
  int64_t wall0 = monoUs();
  int64_t loop_us = 0;
  uint8_t payload[60] = {};
  for (auto _ : state) {
    int64_t next = monoUs(), end = next + 1000000;
    loop_us += 1000000;
    while (next < end) {
      int64_t now = monoUs();
      if (now < next) {
        signals += drain(int((next - now) / 1000));
        continue;
      }
      next += int64_t(-std::log(g.uniform()) * 1e6 / rate);
      for (int i = 1; i <= n; ++i)
        if (busy[i] >= 0 && busy[i] <= now) {
          send(i, encodeRadioState(buf, sizeof buf, uint32_t(i), rx));
          busy[i] = -1;
        }
      int from = 1 + int(g.next() % n);
      if (busy[from] >= 0) continue;  // on the air already: this arrival is dropped
      uint8_t len = uint8_t(20 + g.next() % 41);
      send(from, encodeTxStart(buf, sizeof buf, uint32_t(from), uint32_t(txs), tx, payload, len));
      busy[from] = now + loraAirtimeUs(tx, len);
      txs++;
    }
  }
  for (int i = 0; i < 20; ++i) signals += drain(10);
  double wall = double(monoUs() - wall0) / 1e6;
  double cpu = hub_pid > 0 ? cpuSeconds(hub_pid) - cpu0 : 0;
  double thread = hub_pid > 0 ? cpuSeconds(hub_pid, hub_pid) - thread0 : 0;
  hub.stop(SIGTERM, 10000);
  std::string out = hub.restOfStdout();
  for (int i = 1; i <= n; ++i) close(fds[i]);
  std::remove(topo_path.c_str());
  std::remove((dir + "/cap.pcap").c_str());
  std::remove((dir + "/events.jsonl").c_str());
  rmdir(dir.c_str());
  state.counters["tx_per_s"] = double(txs) / (double(loop_us) / 1e6);
  state.counters["signals_per_s"] = double(signals) / wall;
  state.counters["hub_cpu_share"] = cpu / wall;
  state.counters["hub_thread_cpu_share"] = thread / wall;
  long long p50 = -1, p99 = -1, mx = -1;
  auto pos = out.find("deadlines:");
  if (pos != std::string::npos)
    std::sscanf(out.c_str() + pos, "deadlines: %*u events, late p50 <= %lld us, p99 <= %lld us, max %lld us",
                &p50, &p99, &mx);
  state.counters["late_p50_us"] = double(p50);
  state.counters["late_p99_us"] = double(p99);
  state.counters["late_max_us"] = double(mx);
}
// stations, offered transmissions per second, square side (m), records on
BENCHMARK(BM_HubLoopback)->Args({2, 20, 100, 0})->Args({200, 1100, 3000, 0})->Args({200, 2200, 3000, 0})
    ->Args({200, 2200, 3000, 1})->Args({200, 8000, 3000, 0})->Args({200, 8000, 3000, 1})->Args({500, 8000, 4000, 0})
    ->Args({500, 8000, 4000, 1})->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Stations at 28 per km² (about five within the CAD range of SF7/500 kHz at
// 22 dBm, 237 m under the urban model), no shadowing. Listed: every pair up
// to 150 dB of path loss, at the model's loss, both ways.
std::string meshTopology(int n, bool listed, uint64_t seed) {
  Lcg g{seed};
  const double side = std::sqrt(n / 28.0) * 1000.0;
  std::vector<double> x(n + 1), y(n + 1);
  std::ostringstream s;
  s << R"({"stations": [)";
  for (int i = 1; i <= n; ++i) {
    x[i] = g.uniform() * side;
    y[i] = g.uniform() * side;
    s << (i > 1 ? "," : "") << "{\"id\": " << i << ", \"x\": " << x[i] << ", \"y\": " << y[i] << "}";
  }
  s << "]";
  if (listed) {
    PathLossModel m;
    s << R"(, "links": [)";
    bool first = true;
    for (int a = 1; a <= n; ++a)
      for (int b = a + 1; b <= n; ++b) {
        double pl = pathLossDb(m, std::hypot(x[a] - x[b], y[a] - y[b]));
        if (pl > 150) continue;
        s << (first ? "" : ",") << "{\"a\": " << a << ", \"b\": " << b << ", \"loss_db\": " << pl << "}";
        first = false;
      }
    s << "]";
  }
  s << "}";
  return s.str();
}

void BM_HubMesh(benchmark::State& state) {
  const int n = int(state.range(0));
  const int rate = int(state.range(1));
  const bool listed = state.range(2) != 0;
  const uint8_t join_flags = state.range(3) != 0 ? kJoinTimesFromStart : 0;
  const char* bin = std::getenv("ETHER_BENCH_HUB");
  char dir_t[] = "/tmp/ether_bench_XXXXXX";
  std::string dir = mkdtemp(dir_t);
  std::string topo_path = dir + "/topo.json";
  std::ofstream(topo_path) << meshTopology(n, listed, 3);
  brackle_test::HubProcess hub({bin && *bin ? bin : BRACKLE_ETHER_BIN, "--listen", "127.0.0.1:0", "--topology", topo_path});
  std::string line;
  if (!hub.readLine(&line, 30000)) {
    state.SkipWithError("hub did not start");
    return;
  }
  int port = brackle_test::listeningPort(line);
  sockaddr_in hub_addr{};
  hub_addr.sin_family = AF_INET;
  hub_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  hub_addr.sin_port = htons(uint16_t(port));
  // Stations share a few sockets: the hub keeps an address per station.
  const int kSockets = 16;
  std::vector<int> fds(kSockets);
  std::vector<pollfd> pfds;
  for (int& fd : fds) {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int big = 16 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    pfds.push_back({fd, POLLIN, 0});
  }
  uint8_t buf[kMaxDatagram];
  auto send = [&](int i, size_t len) {
    sendto(fds[i % kSockets], buf, len, 0, reinterpret_cast<sockaddr*>(&hub_addr), sizeof hub_addr);
  };
  std::atomic<uint64_t> received{0};
  std::atomic<bool> stop{false};
  std::vector<uint32_t> ages;  // of every signal, as the hub stamped it when it left (the drain thread's)
  std::thread drain([&] {
    static uint8_t in[64][kMaxDatagram];
    mmsghdr msgs[64];
    iovec iov[64];
    for (int k = 0; k < 64; ++k) {
      iov[k] = {in[k], sizeof in[k]};
      msgs[k] = {};
      msgs[k].msg_hdr.msg_iov = &iov[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
    }
    std::vector<pollfd> p = pfds;
    while (!stop.load()) {
      if (poll(p.data(), p.size(), 20) <= 0) continue;
      for (auto& q : p) {
        if (!(q.revents & POLLIN)) continue;
        int got;
        while ((got = recvmmsg(q.fd, msgs, 64, MSG_DONTWAIT, nullptr)) > 0) {
          received += uint64_t(got);
          for (int k = 0; k < got; ++k) {
            Signal sig;
            if (decodeSignal(in[k], msgs[k].msg_len, &sig) && sig.timed) ages.push_back(sig.age_us);
          }
        }
      }
    }
  });
  for (int i = 1; i <= n; ++i) {
    send(i, encodeJoin(buf, sizeof buf, uint32_t(i), join_flags));
    if (i % 200 == 0) usleep(2000);  // let the hub take the joins in
  }
  usleep(200000);
  RadioParams rx = radio(RadioMode::kRx, 7), tx = radio(RadioMode::kTx, 7);
  rx.bw_hz = tx.bw_hz = 500000;
  for (int i = 1; i <= n; ++i) send(i, encodeRadioState(buf, sizeof buf, uint32_t(i), rx));
  usleep(100000);

  int hub_pid = -1;
  {
    std::ifstream f("/proc/self/task/" + std::to_string(getpid()) + "/children");
    f >> hub_pid;
  }
  Lcg g{42};
  // Stations not on the air; each TxStart comes from one of them.
  std::vector<int> idle;
  for (int i = 1; i <= n; ++i) idle.push_back(i);
  std::priority_queue<std::pair<int64_t, int>, std::vector<std::pair<int64_t, int>>, std::greater<>> ends;
  // What was sent and when (a negative station: its radio state back to RX), for the replay.
  std::vector<std::tuple<int64_t, int, uint8_t>> sent;
  uint64_t txs = 0;
  uint64_t signals0 = received.load();
  double cpu0 = hub_pid > 0 ? cpuSeconds(hub_pid, hub_pid) : 0;
  double kernel0 = hub_pid > 0 ? cpuSeconds(hub_pid, hub_pid, true) : 0;
  double queued0 = hub_pid > 0 ? runQueueSeconds(hub_pid, hub_pid) : 0;
  int64_t wall0 = monoUs();
  int64_t loop_us = 0;
  uint8_t payload[40] = {};
  for (auto _ : state) {
    int64_t next = monoUs(), end = next + 1000000;
    loop_us += 1000000;
    while (next < end) {
      int64_t now = monoUs();
      while (!ends.empty() && ends.top().first <= now) {
        int i = ends.top().second;
        ends.pop();
        send(i, encodeRadioState(buf, sizeof buf, uint32_t(i), rx));
        sent.emplace_back(now, -i, uint8_t(0));
        idle.push_back(i);
      }
      if (now < next) {
        if (next - now > 200) usleep(useconds_t(std::min<int64_t>(next - now, 1000)));
        continue;
      }
      next += int64_t(-std::log(g.uniform()) * 1e6 / rate);
      if (idle.empty()) continue;  // every station on the air: cannot happen at these rates
      size_t pick = size_t(g.next() % idle.size());
      int from = idle[pick];
      idle[pick] = idle.back();
      idle.pop_back();
      uint8_t len = uint8_t(10 + g.next() % 31);
      send(from, encodeTxStart(buf, sizeof buf, uint32_t(from), uint32_t(txs), tx, payload, len));
      sent.emplace_back(now, from, len);
      ends.push({now + loraAirtimeUs(tx, len), from});
      txs++;
    }
  }
  double wall = double(monoUs() - wall0) / 1e6;
  double cpu = hub_pid > 0 ? cpuSeconds(hub_pid, hub_pid) - cpu0 : 0;
  double queued = hub_pid > 0 ? runQueueSeconds(hub_pid, hub_pid) - queued0 : 0;
  // Signals of frames still in the air, and of a hub that fell behind, until they stop (30 s at most).
  uint64_t signals = 0;
  for (int quiet = 0, i = 0; quiet < 3 && i < 300; ++i) {
    uint64_t before = received.load();
    usleep(100000);
    quiet = received.load() == before ? quiet + 1 : 0;
  }
  signals = received.load() - signals0;
  // All the hub's work for the traffic, caught up or not, per second of traffic: under 1 keeps up on one core.
  double cpu_all = hub_pid > 0 ? cpuSeconds(hub_pid, hub_pid) - cpu0 : 0;
  double kernel_all = hub_pid > 0 ? cpuSeconds(hub_pid, hub_pid, true) - kernel0 : 0;
  stop = true;
  drain.join();
  // The same traffic through the model core, at the times it was sent.
  uint64_t expected = 0;
  {
    Topology topo;
    std::string err;
    parseTopology(meshTopology(n, listed, 3), &topo, &err);
    LinkTable links(topo, 1);
    Encoding obs;
    obs.timed_stations = join_flags != 0;
    Medium m(links, &obs);
    for (int i = 1; i <= n; ++i) {
      m.join(uint32_t(i), 0);
      m.setRadioState(uint32_t(i), rx, 0);
    }
    uint32_t seq = 0;
    for (const auto& [at, who, len] : sent) {
      int64_t t = at - wall0 + 1000;
      if (who < 0)
        m.setRadioState(uint32_t(-who), rx, t);
      else
        m.startTx(uint32_t(who), seq++, tx, payload, len, t);
    }
    m.advance(INT64_MAX - 1);
    expected = obs.signals;
  }
  hub.stop(SIGTERM, 10000);
  std::string out = hub.restOfStdout();
  for (int fd : fds) close(fd);
  std::remove(topo_path.c_str());
  rmdir(dir.c_str());
  state.counters["tx_per_s"] = double(txs) / (double(loop_us) / 1e6);
  state.counters["signals_per_tx"] = double(signals) / double(txs ? txs : 1);
  state.counters["expected_signals_per_tx"] = double(expected) / double(txs ? txs : 1);
  state.counters["delivered_share"] = double(signals) / double(expected ? expected : 1);
  state.counters["hub_cpu_share"] = cpu / wall;
  // On a shared machine: how much of the run the hub was ready to run but had no CPU.
  state.counters["hub_runqueue_share"] = queued / wall;
  state.counters["hub_cpu_per_traffic_s"] = cpu_all / (double(loop_us) / 1e6);
  state.counters["hub_kernel_share"] = cpu_all > 0 ? kernel_all / cpu_all : 0;  // of that CPU, in system calls
  // The kernel's part per datagram in or out (on loopback it includes the receiving socket's side).
  state.counters["hub_kernel_us_per_datagram"] = 1e6 * kernel_all / double(signals + sent.size() ? signals + sent.size() : 1);
  // How late the signals left the hub after their events (all of them, the welcomes' signals aside).
  std::sort(ages.begin(), ages.end());
  auto agePercentile = [&](double q) { return ages.empty() ? -1.0 : double(ages[size_t(q * double(ages.size() - 1))]); };
  state.counters["signal_age_p50_us"] = agePercentile(0.5);
  state.counters["signal_age_p99_us"] = agePercentile(0.99);
  state.counters["signal_age_max_us"] = agePercentile(1.0);
  long long p99 = -1, mx = -1;
  auto pos = out.find("datagrams waited:");
  if (pos != std::string::npos)
    std::sscanf(out.c_str() + pos, "datagrams waited: %*u read, p50 <= %*d us, p99 <= %lld us, max (oldest) %lld us",
                &p99, &mx);
  state.counters["wait_p99_us"] = double(p99);
  state.counters["wait_max_us"] = double(mx);
}
// The model core alone on the same mesh, in virtual time (one iteration: one
// simulated second at `rate` TxStarts per second, every signal encoded). With
// the last argument 0 it runs as before the distance model had heard lists:
// every station with a link visited, every capture decision from exact sums.
void BM_MediumMesh(benchmark::State& state) {
  const int n = int(state.range(0));
  const int rate = int(state.range(1));
  const bool listed = state.range(2) != 0, quick = state.range(3) != 0;
  Topology topo;
  std::string err;
  if (!parseTopology(meshTopology(n, listed, 3), &topo, &err)) {
    state.SkipWithError(err.c_str());
    return;
  }
  LinkTable links(topo, 7);
  Encoding obs;
  Medium m(links, &obs);
  m.setFarListenersInBulk(quick);
  m.setExactInterference(!quick);
  RadioParams rx = radio(RadioMode::kRx, 7), tx = radio(RadioMode::kTx, 7);
  rx.bw_hz = tx.bw_hz = 500000;
  for (int i = 1; i <= n; ++i) {
    m.join(uint32_t(i), 0);
    m.setRadioState(uint32_t(i), rx, 0);
  }
  Lcg g{42};
  std::vector<int> idle;  // stations not on the air; each TxStart comes from one of them
  for (int i = 1; i <= n; ++i) idle.push_back(i);
  std::priority_queue<std::pair<int64_t, int>, std::vector<std::pair<int64_t, int>>, std::greater<>> ends;
  int64_t t = 0;
  uint64_t txs = 0;
  uint8_t payload[40] = {};
  for (auto _ : state) {
    int64_t second_end = t + 1000000;
    while (t < second_end) {
      t += int64_t(-std::log(g.uniform()) * 1e6 / rate);
      m.advance(t);
      while (!ends.empty() && ends.top().first <= t) {
        m.setRadioState(uint32_t(ends.top().second), rx, t);
        idle.push_back(ends.top().second);
        ends.pop();
      }
      if (idle.empty()) continue;
      size_t pick = size_t(g.next() % idle.size());
      int from = idle[pick];
      idle[pick] = idle.back();
      idle.pop_back();
      uint8_t len = uint8_t(10 + g.next() % 31);
      m.startTx(uint32_t(from), uint32_t(txs), tx, payload, len, t);
      ends.push({t + loraAirtimeUs(tx, len), from});
      txs++;
    }
  }
  m.advance(INT64_MAX - 1);
  state.SetItemsProcessed(int64_t(txs));
  state.counters["tx_per_s"] = double(txs) / double(state.iterations());
  state.counters["signals_per_tx"] = double(obs.signals) / double(txs ? txs : 1);
  // How the capture decisions were taken: within reach alone, over the channel's every frame, exactly.
  const auto& d = m.decisionCounts();
  double all = double(d.near + d.full + d.exact);
  state.counters["near_share"] = all > 0 ? double(d.near) / all : 0;
  state.counters["full_share"] = all > 0 ? double(d.full) / all : 0;
  state.counters["exact_share"] = all > 0 ? double(d.exact) / all : 0;
}

// The distance model's table for a mesh of n stations at the density of
// BM_MediumMesh: the time to build it, its memory and the pairs within reach.
void BM_ReachTable(benchmark::State& state) {
  const int n = int(state.range(0));
  Topology topo;
  std::string err;
  if (!parseTopology(meshTopology(n, false, 3), &topo, &err)) {
    state.SkipWithError(err.c_str());
    return;
  }
  size_t pairs = 0;
  for (auto _ : state) {
    LinkTable links(topo, 7);
    pairs = links.reachPairs();
    benchmark::DoNotOptimize(pairs);
  }
  state.counters["table_MiB"] = double(LinkTable::tableBytes(topo)) / double(1 << 20);
  state.counters["reach_per_station"] = double(pairs) / n;
}
BENCHMARK(BM_ReachTable)->Arg(2000)->Arg(10000)->Arg(65536)->Unit(benchmark::kMillisecond)->Iterations(1);
// stations, TxStarts per simulated second, 0: distance model / 1: listed links, 1: heard lists and quick bounds.
// The larger meshes keep the density and the traffic: a cost per TxStart that
// stays put means it does not grow with the station count.
BENCHMARK(BM_MediumMesh)->Args({2000, 20000, 0, 0})->Args({2000, 20000, 0, 1})->Args({2000, 20000, 1, 0})
    ->Args({2000, 20000, 1, 1})->Args({10000, 20000, 0, 1})->Args({65536, 20000, 0, 1})->Unit(benchmark::kMillisecond);

// stations, offered TxStarts per second, 0: distance model / 1: listed links, 1: stations that join
// with kJoinTimesFromStart as ours do (no header signals, no ends of energy alone) / 0: the older form
BENCHMARK(BM_HubMesh)->ArgsProduct({{2000}, {5000, 10000, 20000}, {0, 1}, {0, 1}})
    ->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace brackle

BENCHMARK_MAIN();

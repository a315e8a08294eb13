// brackle-ether as a process: its command line, and two fake stations in
// this process speaking the datagrams of ether_wire.h to it over loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <httplib.h>

#include "ether_wire.h"
#include "hub_process.h"

using brackle_test::HubProcess;

namespace brackle {
namespace {

// Microseconds on the monotonic clock, which a change of the system time does not move, so the
// differences between receipt stamps are real intervals.
int64_t monoUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// A directory that lives as long as the object. The tests declare it before the hub that uses it,
// so it is destroyed after the hub: the process has ended before its files are removed.
class TempDir {
 public:
  TempDir() {
    char t[] = "/tmp/ether_hub_XXXXXX";
    path = mkdtemp(t) ? t : "";
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string file(const std::string& name, const std::string& content) const {
    std::string p = path + "/" + name;
    // The temporary stream closes at the end of this statement, so the content is in the file
    // before a hub is started on it.
    std::ofstream(p) << content;
    return p;
  }
  std::string path;
};

// With these settings a symbol lasts 1.024 ms, and a 20-byte frame takes 12.25 symbols of preamble
// and 43 of header and payload: 55.25 * 1.024 = 56.576 ms, the airtime the tests below look for.
RadioParams radio(RadioMode mode) {
  RadioParams p;
  p.mode = mode;
  p.freq_hz = 869525000;
  p.bw_hz = 125000;
  p.sf = 7;
  p.cr = 1;
  p.sync_word = 0x1424;
  p.preamble_syms = 8;
  p.crc_on = 1;
  p.power_dbm = 14;
  return p;
}

// A station without a chip: a UDP socket on loopback.
class FakeStation {
 public:
  FakeStation(uint32_t id, int hub_port) : id(id) {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0, so the kernel picks a free one. Every FakeStation thus has an address
    // of its own, which is how two with the same id can be told apart.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    hub.sin_family = AF_INET;
    hub.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    hub.sin_port = htons(uint16_t(hub_port));
  }
  ~FakeStation() { close(fd); }
  void send(const uint8_t* p, size_t n) {
    // An encoder that returned 0 fails the test here instead of sending an empty datagram.
    ASSERT_GT(n, 0u);
    sendto(fd, p, n, 0, reinterpret_cast<sockaddr*>(&hub), sizeof hub);
  }
  // Next datagram within `timeout_ms`, stamped on receipt; empty on timeout.
  std::vector<uint8_t> recv(int timeout_ms, int64_t* at_us = nullptr) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return {};
    uint8_t buf[kMaxDatagram];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // The stamp is taken when the datagram is read, so time it spent waiting in the socket counts
    // as well.
    if (at_us) *at_us = monoUs();
    return n > 0 ? std::vector<uint8_t>(buf, buf + n) : std::vector<uint8_t>{};
  }
  // The next datagram must be the welcome, so signals still waiting in the socket have to be read
  // first. Joining again from the same address is accepted, and the tests use that as a barrier:
  // once the welcome is back, the hub has handled what this station sent before.
  WelcomeStatus join(std::string* reason = nullptr, uint8_t flags = 0) {
    uint8_t b[kMaxDatagram];
    send(b, encodeJoin(b, sizeof b, id, flags));
    auto d = recv(5000);
    Header h;
    // Starts as a refusal, so an answer that cannot be decoded does not pass for an accepted join.
    WelcomeStatus st = WelcomeStatus::kRefused;
    const char* r = nullptr;
    size_t rl = 0;
    EXPECT_TRUE(decodeHeader(d.data(), d.size(), &h) && h.type == MsgType::kWelcome);
    EXPECT_TRUE(decodeWelcome(d.data(), d.size(), &st, &r, &rl));
    // The reason is text inside the received datagram, with a length and not a NUL, so it is
    // copied out before that buffer goes.
    if (reason && r) reason->assign(r, rl);
    return st;
  }
  void radioState(const RadioParams& p) {
    uint8_t b[kMaxDatagram];
    send(b, encodeRadioState(b, sizeof b, id, p));
  }
  void txStart(uint32_t seq, const RadioParams& p, const std::vector<uint8_t>& payload) {
    uint8_t b[kMaxDatagram];
    send(b, encodeTxStart(b, sizeof b, id, seq, p, payload.data(), uint8_t(payload.size())));
  }

  uint32_t id;
  int fd;
  sockaddr_in hub{};
};

struct Received {
  int64_t at_us;
  Signal sig;
  std::vector<uint8_t> payload;
};

// Returns false on a timeout and also when the datagram is not a signal, which is then used up.
bool nextSignal(FakeStation& st, int timeout_ms, Received* out) {
  auto d = st.recv(timeout_ms, &out->at_us);
  if (d.empty()) return false;
  Signal s;
  if (!decodeSignal(d.data(), d.size(), &s)) return false;
  out->sig = s;
  out->payload.assign(s.payload, s.payload + s.len);
  // The decoded payload points into the local datagram, which is gone after the return. The bytes
  // were copied just above, and the null keeps a stale pointer from being used.
  out->sig.payload = nullptr;
  return true;
}

std::string bin() { return BRACKLE_ETHER_BIN; }

TEST(HubCli, BadOptionsGiveOneLineAndStatusOne) {
  TempDir dir;
  std::string bad_topo = dir.file("bad.json", R"({"stations": [{"id": 1, "x": 0, "y": 0}], "colour": 1})");
  struct Row {
    std::vector<std::string> args;
    const char* needle;
  };
  // Each row is a command line with one fault and a piece of the message that must name it.
  const std::vector<Row> rows = {
      {{}, "--listen"},
      {{"--listen", "nowhere"}, "is not ADDR:PORT"},
      {{"--listen", "127.0.0.1:99999"}, "is not ADDR:PORT"},
      {{"--listen", "127.0.0.1:0", "--frobnicate"}, "--frobnicate"},
      {{"--listen", "127.0.0.1:0", "--seed", "many"}, "--seed"},
      {{"--listen", "127.0.0.1:0", "--seed", "-3"}, "--seed: \"-3\" is not a whole number"},
      {{"--listen", "127.0.0.1:0", "--topology", dir.path + "/none.json"}, "none.json"},
      {{"--listen", "127.0.0.1:0", "--topology", bad_topo}, "unknown top-level key \"colour\""},
      {{"--listen", "127.0.0.1:0", "--pcap", dir.path + "/no/such/dir.pcap"}, "dir.pcap"},
      {{"--listen", "203.0.113.7:0"}, "cannot bind"},
      {{"--listen", "127.0.0.1:0", "--speed", "2"}, "--speed needs --clock virtual"},
      {{"--listen", "127.0.0.1:0", "--clock", "virtual", "--speed", "fast"}, "--speed: \"fast\" is not a number"},
      {{"--listen", "127.0.0.1:0", "--clock", "sundial"}, "--clock"},
      {{"--listen", "127.0.0.1:0", "--clock", "virtual", "--stall-limit", "0"}, "--stall-limit"},
  };
  for (const Row& r : rows) {
    std::vector<std::string> args = {bin()};
    args.insert(args.end(), r.args.begin(), r.args.end());
    HubProcess p(args);
    std::string joined;
    for (const auto& a : r.args) joined += a + " ";
    SCOPED_TRACE(joined);
    // No signal is sent: the hub has to end by itself. A hub that kept running would give -1 here.
    EXPECT_EQ(p.waitExit(10000), 1);
    const std::string& err = p.stderrText();
    EXPECT_NE(err.find(r.needle), std::string::npos) << err;
    // One newline means one message, with no usage text behind it; the next check wants the
    // program's name at its very start.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.rfind("brackle-ether: ", 0), 0u) << err;
  }
}

// Timeline (stations 1 and 2, 110 dB apart, SF7/125 kHz, 20 bytes):
//   t=0          1 sends kTxStart; 2 gets kStart|kLocked, -96 dBm, SNR 21.03 dB
//   t=20.736 ms  2 gets kHeader
//   t=56.576 ms  2 gets kEnd|kLocked|kOk with the payload
TEST(HubSockets, TwoStationsExchangeAFrame) {
  TempDir dir;
  // The link's loss is given outright, so the 500 m between the positions do not set the level: 14
  // dBm - 110 dB = -96 dBm, which is 21.03 dB above a noise floor of -117.03 dBm.
  std::string topo = dir.file("t.json", R"({"seed": 7, "stations": [{"id": 1, "x": 0, "y": 0},
    {"id": 2, "x": 500, "y": 0}], "links": [{"a": 1, "b": 2, "loss_db": 110}]})");
  std::string events = dir.path + "/events.jsonl", pcap = dir.path + "/cap.pcap";
  HubProcess hub({bin(), "--listen", "127.0.0.1:0", "--topology", topo, "--events", events, "--pcap", pcap});
  std::string line;
  // Port 0 lets the hub take a free port, and its first line of output names it. Reading that line
  // also waits until the hub is ready for joins.
  ASSERT_TRUE(hub.readLine(&line, 10000)) << hub.stderrText();
  int port = brackle_test::listeningPort(line);
  ASSERT_GT(port, 0) << line;

  FakeStation a(1, port), b(2, port), stranger(9, port);
  ASSERT_EQ(a.join(), WelcomeStatus::kAccepted);
  ASSERT_EQ(b.join(), WelcomeStatus::kAccepted);
  std::string reason;
  // With a topology only its stations may join, and 9 is not one of them.
  EXPECT_EQ(stranger.join(&reason), WelcomeStatus::kUnknownStation);
  EXPECT_NE(reason.find("9"), std::string::npos) << reason;
  // The stranger's other datagrams are not trusted; garbage is counted.
  stranger.radioState(radio(RadioMode::kRx));
  const uint8_t junk[] = {'B', 'R', 'K', 'L', 9, 9};
  // Accounts for the one malformed datagram in the counters below, as the stranger's radio state
  // does for the one foreign.
  a.send(junk, sizeof junk);

  b.radioState(radio(RadioMode::kRx));
  // A join round trip after the state orders it before the transmission.
  ASSERT_EQ(b.join(), WelcomeStatus::kAccepted);
  std::vector<uint8_t> payload(20);
  // The bytes all differ, so a shifted or swapped payload would not compare equal.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7);
  a.txStart(1, radio(RadioMode::kTx), payload);

  Received start, header, end;
  ASSERT_TRUE(nextSignal(b, 5000, &start));
  ASSERT_TRUE(nextSignal(b, 5000, &header));
  ASSERT_TRUE(nextSignal(b, 5000, &end));
  EXPECT_EQ(start.sig.event, SignalEvent::kStart);
  EXPECT_EQ(start.sig.flags, kLocked);
  EXPECT_EQ(header.sig.event, SignalEvent::kHeader);
  EXPECT_EQ(end.sig.event, SignalEvent::kEnd);
  EXPECT_EQ(end.sig.flags, kLocked | kOk);
  EXPECT_EQ(end.payload, payload);
  for (const Received* r : {&start, &header, &end}) {
    // Levels travel in hundredths of a dB: -9600 is -96 dBm and 2103 is 21.03 dB.
    EXPECT_EQ(r->sig.rssi_cdbm, -9600);
    EXPECT_EQ(r->sig.snr_cdb, 2103);
    EXPECT_EQ(r->sig.sf, 7);
  }
  // Spaced by the airtimes, give or take scheduling noise at this receiver
  // (generous for a loaded machine: a late-read start shortens the gap).
  EXPECT_GE(header.at_us - start.at_us, 20736 - 10000);
  // The header is complete after 12.25 symbols of preamble and 8 more: 20.25 * 1.024 = 20.736 ms.
  EXPECT_LE(header.at_us - start.at_us, 20736 + 50000);
  EXPECT_GE(end.at_us - start.at_us, 56576 - 10000);
  EXPECT_LE(end.at_us - start.at_us, 56576 + 50000);
  Received none;
  EXPECT_FALSE(nextSignal(a, 100, &none)) << "the sender hears nothing of its own frame";

  // The files are read after the hub has exited, when the records are all written.
  ASSERT_EQ(hub.stop(SIGTERM, 10000), 0) << hub.stderrText();
  std::string out = hub.restOfStdout();
  EXPECT_NE(out.find("station 1: sent 1, airtime 56.576 ms, received 0"), std::string::npos) << out;
  EXPECT_NE(out.find("station 2: sent 0, airtime 0.000 ms, received 1"), std::string::npos) << out;
  EXPECT_NE(out.find("malformed 1, foreign 1, refused joins 1"), std::string::npos) << out;

  std::ifstream ev(events);
  std::vector<std::string> lines;
  for (std::string l; std::getline(ev, l);) lines.push_back(l);
  // A first record with the seed, two joins, one transmission and one reception. The stranger's
  // refused join and station 2's repeated one add no record.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[0].find("\"seed\":7"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("{\"event\":\"join\",\"t_us\":"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("\"station\":1,\"addr\":\"127.0.0.1:"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("\"station\":2"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("\"event\":\"tx\""), std::string::npos) << lines[3];
  EXPECT_NE(lines[3].find("\"cr\":5,\"sync_word\":\"0x12\""), std::string::npos) << lines[3];
  // The payload is not a mesh packet. Its first byte, 0, means transport flood, so bytes 1 to 4
  // are the codes and byte 5, which is 35, announces 35 hops of one byte. Only 14 bytes are left.
  EXPECT_NE(lines[3].find("\"packet_error\":\"cut inside the path or no payload\""), std::string::npos) << lines[3];
  EXPECT_NE(lines[4].find("\"outcome\":\"received\""), std::string::npos) << lines[4];
  std::ifstream cap(pcap, std::ios::binary);
  std::string capture((std::istreambuf_iterator<char>(cap)), std::istreambuf_iterator<char>());
  // A pcapng file begins with this block type, which reads the same in either byte order.
  EXPECT_EQ(capture.compare(0, 4, "\x0a\x0d\x0d\x0a"), 0) << "pcapng";
  EXPECT_NE(capture.find("station 1"), std::string::npos) << "the sender's interface";
  EXPECT_EQ(capture.find("station 2"), std::string::npos) << "no frame from 2, no interface";
}

// Datagrams that wait in the socket together are read together, and each
// takes effect at its own arrival. Timeline, the hub stopped throughout: 1
// starts a 56.576 ms frame at t0, pings 100 times and sends a datagram too
// long for the wire; 2, in RX, goes to standby at t0 + 200 ms. The frame ends
// between them, so 2 received it (taken at the reading, 2 would have left RX
// at its start); every ping is answered and the long one counted.
TEST(HubSockets, DatagramsReadTogetherTakeEffectAtTheirArrivals) {
  TempDir dir;
  std::string topo = dir.file("t.json", R"({"stations": [{"id": 1}, {"id": 2}],
    "links": [{"a": 1, "b": 2, "loss_db": 110}]})");
  HubProcess hub({bin(), "--listen", "127.0.0.1:0", "--topology", topo});
  std::string line;
  ASSERT_TRUE(hub.readLine(&line, 10000)) << hub.stderrText();
  int port = brackle_test::listeningPort(line);
  ASSERT_GT(port, 0) << line;
  FakeStation a(1, port), b(2, port);
  ASSERT_EQ(a.join(), WelcomeStatus::kAccepted);
  ASSERT_EQ(b.join(), WelcomeStatus::kAccepted);
  b.radioState(radio(RadioMode::kRx));
  ASSERT_EQ(b.join(), WelcomeStatus::kAccepted);

  // While the hub is stopped, the kernel keeps its datagrams in the socket, so on resuming it
  // finds them all waiting at once.
  hub.signal(SIGSTOP);
  a.txStart(1, radio(RadioMode::kTx), std::vector<uint8_t>(20, 0x11));
  uint8_t buf[kMaxDatagram];
  for (int i = 0; i < 100; ++i) a.send(buf, encodePing(buf, sizeof buf, 1));
  // Longer than the largest datagram of the protocol, it must be counted as malformed and leave
  // the ones around it alone.
  std::vector<uint8_t> too_long(kMaxDatagram + 88, 0x42);
  a.send(too_long.data(), too_long.size());
  // 200 ms is well past the frame's 56.576 ms, so the standby that follows arrives after the frame
  // has ended.
  usleep(200000);
  b.radioState(radio(RadioMode::kStandby));
  hub.signal(SIGCONT);

  Received start, header, end;
  ASSERT_TRUE(nextSignal(b, 5000, &start));
  ASSERT_TRUE(nextSignal(b, 5000, &header));
  ASSERT_TRUE(nextSignal(b, 5000, &end));
  EXPECT_EQ(end.sig.event, SignalEvent::kEnd);
  EXPECT_EQ(end.sig.flags, kLocked | kOk);
  int pongs = 0;
  // Waits up to 5 s for each answer until there are 100, then 100 ms more to catch a surplus one.
  // The empty datagram of a timeout ends the loop.
  for (auto d = a.recv(5000); !d.empty(); d = a.recv(pongs < 100 ? 5000 : 100)) {
    Header h{};
    ASSERT_TRUE(decodeHeader(d.data(), d.size(), &h));
    pongs += h.type == MsgType::kPong;
  }
  EXPECT_EQ(pongs, 100);
  ASSERT_EQ(hub.stop(SIGTERM, 10000), 0) << hub.stderrText();
  const std::string& out = hub.restOfStdout();
  EXPECT_NE(out.find("station 2: sent 0, airtime 0.000 ms, received 1"), std::string::npos) << out;
  EXPECT_NE(out.find("datagrams dropped: malformed 1, foreign 0"), std::string::npos) << out;
  EXPECT_NE(out.find("100 pings answered"), std::string::npos) << out;
}

// A station that joined with kJoinTimesFromStart gets no header and no end
// of a frame it is not locked to; one without the flag gets every signal.
// Each station's datagrams up to the answer to its ping, which leaves after
// every signal sent to it before.
TEST(HubSockets, StationsTimingFromTheStartGetFewerSignals) {
  TempDir dir;
  std::string topo = dir.file("t.json", R"({"seed": 7, "stations": [{"id": 1, "x": 0, "y": 0},
    {"id": 2, "x": 1, "y": 0}, {"id": 3, "x": 2, "y": 0}, {"id": 4, "x": 3, "y": 0}, {"id": 5, "x": 4, "y": 0}],
    "links": [{"a": 1, "b": 2, "loss_db": 110}, {"a": 1, "b": 3, "loss_db": 110}, {"a": 1, "b": 4, "loss_db": 110},
    {"a": 1, "b": 5, "loss_db": 110}]})");
  HubProcess hub({bin(), "--listen", "127.0.0.1:0", "--topology", topo});
  std::string line;
  ASSERT_TRUE(hub.readLine(&line, 10000)) << hub.stderrText();
  int port = brackle_test::listeningPort(line);
  // Stations 2 to 5 cover both join flags in both modes: listening stations lock to the frame,
  // those in standby do not.
  struct Row {
    uint32_t id;
    uint8_t join_flags;
    RadioMode mode;
    std::string want;  // events and flags: S start, H header, E end, +l locked, +o ok
  };
  const Row rows[] = {
      {2, 0, RadioMode::kRx, "S+l H+l E+l+o "},
      {3, kJoinTimesFromStart, RadioMode::kRx, "S+l E+l+o "},
      {4, kJoinTimesFromStart, RadioMode::kStandby, "S "},
      {5, 0, RadioMode::kStandby, "S E "},
  };
  FakeStation a(1, port);
  ASSERT_EQ(a.join(), WelcomeStatus::kAccepted);
  std::vector<std::unique_ptr<FakeStation>> st;
  for (const Row& r : rows) {
    st.push_back(std::make_unique<FakeStation>(r.id, port));
    ASSERT_EQ(st.back()->join(nullptr, r.join_flags), WelcomeStatus::kAccepted);
    st.back()->radioState(radio(r.mode));
    ASSERT_EQ(st.back()->join(nullptr, r.join_flags), WelcomeStatus::kAccepted);  // orders the state first
  }
  a.txStart(1, radio(RadioMode::kTx), std::vector<uint8_t>(20, 7));
  Received end;
  // Station 2 gets every signal, so reading its three shows that the frame is over before the
  // pings go out.
  ASSERT_TRUE(nextSignal(*st[0], 5000, &end));  // the start
  ASSERT_TRUE(nextSignal(*st[0], 5000, &end));  // the header
  ASSERT_TRUE(nextSignal(*st[0], 5000, &end));
  ASSERT_EQ(end.sig.event, SignalEvent::kEnd);
  for (size_t i = 0; i < st.size(); ++i) {
    uint8_t b[kMaxDatagram];
    // The pong is the end mark: signals to this station left before it, so none has to be awaited
    // with a timeout.
    st[i]->send(b, encodePing(b, sizeof b, rows[i].id));
    // Station 2's three signals were read above, so its text starts out complete and the loop
    // checks that no further one follows.
    std::string got = i == 0 ? "S+l H+l E+l+o " : "";
    for (;;) {
      auto d = st[i]->recv(5000);
      Header h;
      // A timeout gives an empty datagram, which does not decode, so a missing pong fails here.
      ASSERT_TRUE(decodeHeader(d.data(), d.size(), &h)) << "no pong for station " << rows[i].id;
      if (h.type == MsgType::kPong) break;
      Signal s;
      ASSERT_TRUE(decodeSignal(d.data(), d.size(), &s));
      got += s.event == SignalEvent::kStart ? "S" : s.event == SignalEvent::kHeader ? "H" : "E";
      got += std::string(s.flags & kLocked ? "+l" : "") + (s.flags & kOk ? "+o" : "") + " ";
    }
    EXPECT_EQ(got, rows[i].want) << "station " << rows[i].id;
  }
  ASSERT_EQ(hub.stop(SIGTERM, 10000), 0) << hub.stderrText();
  std::string out = hub.restOfStdout();
  // Station 3 was sent no header and still counts the frame: the flag changes what is sent, not
  // what is received.
  EXPECT_NE(out.find("station 2: sent 0, airtime 0.000 ms, received 1"), std::string::npos) << out;
  EXPECT_NE(out.find("station 3: sent 0, airtime 0.000 ms, received 1"), std::string::npos) << out;
}

// Join rules: a live station's id cannot be taken from another address (a
// second node with the same id); once the holder is silent for kAliveMs (a
// node restarted after a crash), it can. Pings keep a station alive and are
// answered; a ping the hub cannot place is answered "not joined".
TEST(HubSockets, ALiveStationCannotBeTakenOverASilentOneCan) {
  TempDir dir;
  std::string events = dir.path + "/events.jsonl";
  HubProcess hub({bin(), "--listen", "127.0.0.1:0", "--events", events});
  std::string line;
  ASSERT_TRUE(hub.readLine(&line, 10000)) << hub.stderrText();
  int port = brackle_test::listeningPort(line);
  // Two sockets claim station 2. Without a topology any id may join, so the claim is settled by
  // who holds the id.
  FakeStation tx(1, port), holder(2, port), intruder(2, port);
  ASSERT_EQ(tx.join(), WelcomeStatus::kAccepted);
  ASSERT_EQ(holder.join(), WelcomeStatus::kAccepted);
  std::string reason;
  ASSERT_EQ(intruder.join(&reason), WelcomeStatus::kInUse);
  EXPECT_NE(reason.find("station 2 is in use from 127.0.0.1:"), std::string::npos) << reason;

  uint8_t b[kMaxDatagram];
  // This ping, from an address that does not hold the id, is the one foreign datagram in the
  // counters at the end.
  intruder.send(b, encodePing(b, sizeof b, 2));
  auto d = intruder.recv(5000);
  WelcomeStatus st = WelcomeStatus::kAccepted;
  ASSERT_TRUE(decodeWelcome(d.data(), d.size(), &st, nullptr, nullptr));
  EXPECT_EQ(st, WelcomeStatus::kUnknownStation) << "a ping from an address that did not join";
  holder.send(b, encodePing(b, sizeof b, 2));
  d = holder.recv(5000);
  Header h{};
  ASSERT_TRUE(decodeHeader(d.data(), d.size(), &h));
  EXPECT_EQ(h.type, MsgType::kPong);

  // The holder still hears the ether: the intruder took nothing.
  holder.radioState(radio(RadioMode::kRx));
  // Taken before the holder's last message, so the hub heard from it no earlier than this and the
  // lower bound on the takeover time below holds.
  int64_t holder_last_us = monoUs();
  ASSERT_EQ(holder.join(), WelcomeStatus::kAccepted);  // same address: a retry, keeps its state
  tx.txStart(1, radio(RadioMode::kTx), std::vector<uint8_t>(8, 0x55));
  Received r;
  ASSERT_TRUE(nextSignal(holder, 5000, &r));
  EXPECT_EQ(r.sig.flags, kLocked) << "the open ether: 14 dBm - 100 dB, well in range";
  EXPECT_EQ(r.sig.rssi_cdbm, -8600);
  // The header and the end are read here, so that nothing is left in the socket to upset the later
  // check that the holder hears nothing.
  ASSERT_TRUE(nextSignal(holder, 5000, &r));  // header
  ASSERT_TRUE(nextSignal(holder, 5000, &r));  // end

  // The holder falls silent: after kAliveMs the other address may take the id.
  int64_t deadline = monoUs() + 20000000;
  WelcomeStatus got = WelcomeStatus::kInUse;
  // The intruder asks again every 100 ms. Its refused joins must not count as signs of life from
  // station 2, or the id would never come free.
  while (got == WelcomeStatus::kInUse && monoUs() < deadline) {
    usleep(100000);
    got = intruder.join();
  }
  ASSERT_EQ(got, WelcomeStatus::kAccepted);
  EXPECT_GE(monoUs() - holder_last_us, int64_t(kAliveMs) * 1000);
  intruder.radioState(radio(RadioMode::kRx));
  // The repeated join makes sure the hub knows the new holder is listening before the frame
  // starts.
  ASSERT_EQ(intruder.join(), WelcomeStatus::kAccepted);
  tx.txStart(2, radio(RadioMode::kTx), std::vector<uint8_t>(8, 0x55));
  ASSERT_TRUE(nextSignal(intruder, 5000, &r));
  EXPECT_FALSE(nextSignal(holder, 200, &r)) << "the old incarnation is gone";
  EXPECT_EQ(hub.stop(SIGINT, 10000), 0);
  EXPECT_NE(hub.restOfStdout().find("foreign 1, refused joins "), std::string::npos) << hub.restOfStdout();
  // How many joins were refused depends on timing, so the test asks only that the number is not 0.
  EXPECT_EQ(hub.restOfStdout().find("refused joins 0,"), std::string::npos) << hub.restOfStdout();
  EXPECT_NE(hub.restOfStdout().find("stations: 1 rejoined"), std::string::npos) << hub.restOfStdout();
  const std::string& err = hub.stderrText();
  // The intruder was refused many times, but its address is reported once.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << "one refusal per address, then the takeover:\n" << err;
  EXPECT_NE(err.find("refused station 2 from 127.0.0.1:"), std::string::npos) << err;
  EXPECT_NE(err.find("station 2 rejoined from 127.0.0.1:"), std::string::npos) << err;
  std::ifstream ev(events);
  int joins = 0, rejoins = 0;
  for (std::string l; std::getline(ev, l);) {
    joins += l.find("\"event\":\"join\"") != std::string::npos;
    if (l.find("\"event\":\"rejoin\"") != std::string::npos) {
      rejoins++;
      EXPECT_NE(l.find("\"station\":2"), std::string::npos) << l;
      EXPECT_NE(l.find("\"old_addr\":\"127.0.0.1:"), std::string::npos) << l;
    }
  }
  // The sender and the first holder; the takeover is recorded as a rejoin instead.
  EXPECT_EQ(joins, 2);
  EXPECT_EQ(rejoins, 1) << "refusals and retries from the same address are no rejoin";
}

// A leave frees the slot: more made-up ids than the open ether has slots,
// each joining and leaving, and then one more still joins.
TEST(HubSockets, LeavesFreeTheirSlots) {
  HubProcess hub({bin(), "--listen", "127.0.0.1:0"});
  std::string line;
  ASSERT_TRUE(hub.readLine(&line, 10000)) << hub.stderrText();
  int port = brackle_test::listeningPort(line);
  // One socket serves for all the ids: the id is changed before each join and the address stays
  // the same.
  FakeStation st(0, port);
  uint8_t b[kMaxDatagram];
  for (uint32_t i = 0; i < 2100; ++i) {  // each leave frees its slot
    st.id = 1000000 + i;
    ASSERT_EQ(st.join(), WelcomeStatus::kAccepted) << "join " << i;
    // A leave is not answered. If it were, the next join would read that answer in place of its
    // welcome.
    st.send(b, encodeLeave(b, sizeof b, st.id));
  }
  st.id = 7;
  // If slots were not given back, the table would be full by now and this join refused.
  EXPECT_EQ(st.join(), WelcomeStatus::kAccepted);
  EXPECT_EQ(hub.stop(SIGINT, 10000), 0);
  // Stations that left without sending or hearing anything are not listed.
  EXPECT_EQ(hub.restOfStdout().find("station 1000000:"), std::string::npos) << hub.restOfStdout();
}

}  // namespace
}  // namespace brackle

namespace brackle {
namespace {

TEST(HubCli, SeedOnTheCommandLineWinsOverTheTopology) {
  TempDir dir;
  std::string topo = dir.file("t.json", R"({"seed": 7, "stations": [{"id": 1, "x": 0, "y": 0}]})");
  std::string events = dir.path + "/e.jsonl";
  HubProcess hub({bin(), "--listen", "127.0.0.1:0", "--topology", topo, "--seed", "99", "--events", events});
  std::string line;
  ASSERT_TRUE(hub.readLine(&line, 10000)) << hub.stderrText();
  ASSERT_EQ(hub.stop(SIGINT, 10000), 0);
  EXPECT_NE(hub.restOfStdout().find("counters (seed 99)"), std::string::npos) << hub.restOfStdout();
  std::ifstream ev(events);
  std::getline(ev, line);
  EXPECT_NE(line.find("\"seed\":99"), std::string::npos) << line;
}

}  // namespace
}  // namespace brackle

namespace brackle {
namespace {

// GET http://127.0.0.1:port/path; empty on failure.
std::string httpGet(int port, const std::string& path) {
  // A failed connection and a status other than 200 both give an empty string, so the caller's
  // search for text fails in either case.
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(5);
  auto res = c.Get(path.c_str());
  return res && res->status == 200 ? res->body : std::string();
}

// Timeline: 1 and 2 join (2 in RX), 1 sends a 20-byte frame (56.576 ms);
// a scrape after the frame's end signal shows it.
TEST(HubMetrics, ServesPrometheusTextThatPromtoolAccepts) {
  TempDir dir;
  // The name has a quote in it, which has to come out escaped in the metrics label.
  std::string topo = dir.file("t.json", R"({"stations": [{"id": 1, "name": "al\"ice"}, {"id": 2}],
    "links": [{"a": 1, "b": 2, "loss_db": 110}]})");
  HubProcess hub({bin(), "--listen", "127.0.0.1:0", "--topology", topo, "--metrics", "127.0.0.1:0"});
  std::string line;
  ASSERT_TRUE(hub.readLine(&line, 10000)) << hub.stderrText();
  const std::string prefix = "brackle-ether: metrics on http://127.0.0.1:";
  // The metrics address is printed before the listening line, so the two lines must be read in
  // this order.
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
  // atoi stops at the first character that is not a digit, so a path after the port does no harm.
  int mport = std::atoi(line.c_str() + prefix.size());
  ASSERT_TRUE(hub.readLine(&line, 10000)) << hub.stderrText();
  int port = brackle_test::listeningPort(line);
  ASSERT_GT(port, 0) << line;
  // The page is served before any station has joined, with a count of 0 and not a missing line.
  EXPECT_NE(httpGet(mport, "/metrics").find("brackle_stations_joined 0"), std::string::npos);

  FakeStation a(1, port), b(2, port);
  ASSERT_EQ(a.join(), WelcomeStatus::kAccepted);
  ASSERT_EQ(b.join(), WelcomeStatus::kAccepted);
  b.radioState(radio(RadioMode::kRx));
  ASSERT_EQ(b.join(), WelcomeStatus::kAccepted);
  a.txStart(1, radio(RadioMode::kTx), std::vector<uint8_t>(20, 0x11));
  Received r;
  // Start, header and end. After the third the frame is complete and must show in the next scrape.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(nextSignal(b, 5000, &r));

  // A scrape is answered with the figures as of its request: the frame's end is in them.
  std::string text = httpGet(mport, "/metrics");
  // A cause that has not occurred is still listed, with 0. Airtime is in seconds: 56.576 ms is
  // 0.056576. The bucket line is matched without its count, which depends on how the machine ran.
  for (const char* want : {"brackle_station_frames_sent_total{station=\"1\"} 1\n",
                           "brackle_station_frames_received_total{station=\"2\"} 1\n",
                           "brackle_station_frames_lost_total{station=\"2\",cause=\"collided\"} 0\n",
                           "brackle_station_airtime_seconds_total{station=\"1\"} 0.056576\n",
                           "brackle_station_info{station=\"1\",name=\"al\\\"ice\"} 1\n",
                           "brackle_stations_joined 2\n", "# TYPE brackle_hub_deadline_lateness_seconds histogram\n",
                           "brackle_hub_deadline_lateness_seconds_bucket{le=\"+Inf\"} "})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  EXPECT_NE(httpGet(mport, "/counters").find("station 1: sent 1, airtime 56.576 ms"), std::string::npos);

  if (system("command -v promtool >/dev/null 2>&1") == 0) {
    std::string file = dir.file("metrics.txt", text);
    EXPECT_EQ(system(("promtool check metrics < " + file + " > " + dir.path + "/promtool.txt 2>&1").c_str()), 0);
    std::ifstream lint(dir.path + "/promtool.txt");
    std::string lint_text((std::istreambuf_iterator<char>(lint)), std::istreambuf_iterator<char>());
    // Any remark from promtool fails the test, not just a non-zero status.
    EXPECT_EQ(lint_text, "") << lint_text;
  } else {
    // Without the tool this test fails and is not skipped, so the format cannot go unchecked
    // unnoticed.
    ADD_FAILURE() << "promtool is not installed (Debian's prometheus package)";
  }
  EXPECT_EQ(hub.stop(SIGTERM, 10000), 0) << hub.stderrText();
}

TEST(HubMetrics, AnAddressInUseIsOneLineAndStatusOne) {
  HubProcess first({bin(), "--listen", "127.0.0.1:0", "--metrics", "127.0.0.1:0"});
  std::string line;
  ASSERT_TRUE(first.readLine(&line, 10000)) << first.stderrText();
  std::string addr = line.substr(line.find("http://") + 7);
  addr = addr.substr(0, addr.find('/'));
  HubProcess second({bin(), "--listen", "127.0.0.1:0", "--metrics", addr});
  EXPECT_EQ(second.waitExit(10000), 1);
  // The whole of stderr is compared, so a second line would fail the test too.
  EXPECT_EQ(second.stderrText(), "brackle-ether: --metrics: cannot bind " + addr + "\n");
  // The hub that holds the address is not disturbed by the failed start and still ends with status
  // 0.
  EXPECT_EQ(first.stop(SIGTERM, 10000), 0);
}

}  // namespace
}  // namespace brackle

namespace brackle {
namespace {

// SF7/250 kHz/14 dBm in the urban model: 80 m is heard with 1.8 dB to spare,
// 520 m is 15 dB short (sensitivity -121.5 dBm).
TEST(HubLinks, PrintsTheBudgetAndWarnsAboutDeafStations) {
  TempDir dir;
  std::string topo = dir.file("t.json", R"({"launcher": {"radio": {"sf": 7, "bw": 250, "tx": 14}},
    "stations": [{"id": 1, "x": 0, "y": 0, "name": "alice"}, {"id": 2, "x": 80, "y": 0, "name": "bob"},
                 {"id": 3, "x": 600, "y": 0}]})");
  // With --links the hub prints the table and exits by itself, with no --listen and no signal.
  HubProcess p({bin(), "--links", topo});
  EXPECT_EQ(p.waitExit(10000), 0) << p.stderrText();
  const std::string& out = p.restOfStdout();
  // The noise floor at 250 kHz is about -114.0 dBm, and SF7 can be demodulated down to 7.5 dB
  // below it. For alice and bob, 14 - 133.7 = -119.7 dBm, an SNR of -5.7 dB and so 1.8 dB to
  // spare.
  EXPECT_NE(out.find("sensitivity -121.5 dBm"), std::string::npos) << out;
  EXPECT_NE(out.find("1 alice                  2 bob                          80 m   133.7 dB   0.0 dB  -119.7 dBm   "
                     "-5.7 dB    1.8 dB\n"),
            std::string::npos)
      << out;
  // Rows begin with the first station's id, so a line starting with 3 would be a link of station
  // 3.
  EXPECT_EQ(out.find("\n3 "), std::string::npos) << "station 3 hears and is heard by nobody\n" << out;
  EXPECT_EQ(p.stderrText(),
            "brackle-ether: warning: station 3 hears nobody; the strongest is station 2 bob at 520 m, -136.6 dBm, "
            "15.1 dB below the demodulation limit\n");

  // SF12/125 kHz reaches it: the command line wins over the file.
  HubProcess far({bin(), "--links", topo, "--sf", "12", "--bw", "125"});
  // SF12 at 125 kHz goes down to about -137.0 dBm, so the -136.6 dBm between 2 and 3 is now just
  // enough, and the warning on stderr goes away.
  EXPECT_EQ(far.waitExit(10000), 0) << far.stderrText();
  EXPECT_NE(far.restOfStdout().find("3                        2 bob"), std::string::npos) << far.restOfStdout();
  EXPECT_EQ(far.stderrText(), "");

  // 13 is one above the highest spreading factor; it is refused with one line and status 1, like
  // the other bad options.
  HubProcess bad({bin(), "--links", topo, "--sf", "13"});
  EXPECT_EQ(bad.waitExit(10000), 1);
  EXPECT_EQ(bad.stderrText(), "brackle-ether: --sf must be 5..12\n");
}

}  // namespace
}  // namespace brackle

// libplimsey-sx1262.so through its C functions, in real time, with a fake
// hub on a UDP socket of the test: a radio alone, joining (accepted,
// refused, unanswered), the source and format checks, a reception from a
// signal sequence and a transmission reaching the hub.
#include "plimsey.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ether_wire.h"
#include "lora_airtime.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
constexpr auto kPatience = std::chrono::seconds(5);

// A UDP socket on 127.0.0.1, port chosen by the system.
class Udp {
 public:
  Udp() {
    _fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &len);
    _port = ntohs(a.sin_port);
  }
  ~Udp() { close(_fd); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(_port); }
  bool recv(Bytes* out, int timeout_ms, sockaddr_in* from = nullptr) {
    pollfd p{_fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    uint8_t buf[1024];
    sockaddr_in f{};
    socklen_t flen = sizeof f;
    ssize_t n = recvfrom(_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&f), &flen);
    if (n < 0) return false;
    out->assign(buf, buf + n);
    if (from) *from = f;
    return true;
  }
  // The next datagram of `type`, skipping others.
  bool waitFor(brackle::MsgType type, Bytes* out, sockaddr_in* from = nullptr,
               const std::function<bool(const Bytes&)>& accept = nullptr, Clock::duration patience = kPatience) {
    auto deadline = Clock::now() + patience;
    while (Clock::now() < deadline) {
      brackle::Header h;
      if (recv(out, 50, from) && brackle::decodeHeader(out->data(), out->size(), &h) && h.type == type &&
          (!accept || accept(*out)))
        return true;
    }
    return false;
  }
  void sendTo(const sockaddr_in& to, const uint8_t* d, size_t n) {
    sendto(_fd, d, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  void sendTo(const sockaddr_in& to, const Bytes& b) { sendTo(to, b.data(), b.size()); }

 private:
  int _fd = -1;
  uint16_t _port = 0;
};

// Pin changes as the library reports them.
struct Pins {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<int, int>> seen;
  int level[3] = {0, 0, 0};

  static void onPin(void* user, int pin, int level) {
    auto* self = static_cast<Pins*>(user);
    std::lock_guard<std::mutex> g(self->mu);
    self->seen.push_back({pin, level});
    if (pin == 1 || pin == 2) self->level[pin] = level;
    self->cv.notify_all();
  }
  bool waitLevel(int pin, int want) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, kPatience, [&] { return level[pin] == want; });
  }
};

template <typename Pred>
bool eventually(Pred pred) {
  auto deadline = Clock::now() + kPatience;
  while (Clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

plimsey_station_stats_t stats() {
  plimsey_station_stats_t s{};
  EXPECT_EQ(plimsey_station_stats(&s), 0);
  return s;
}

class LibraryTest : public ::testing::Test {
 protected:
  void TearDown() override { plimsey_station_close(); }

  Bytes spi(std::initializer_list<uint8_t> b) {
    Bytes tx(b), rx(tx.size());
    plimsey_transfer(chip, tx.data(), tx.size(), rx.data());
    return rx;
  }
  uint16_t irq() {
    Bytes r = spi({0x12, 0, 0, 0});
    return uint16_t((r[2] << 8) | r[3]);
  }
  // LoRa, SF7, 500 kHz (short frames), 4/5, 8 symbols, explicit header,
  // CRC, 868 MHz, every IRQ latched and `dio1` on DIO1.
  void lora(uint16_t dio1, uint8_t len) {
    spi({0x8A, 0x01});
    spi({0x86, 0x36, 0x40, 0x00, 0x00});
    spi({0x8B, 7, 0x06, 1, 0});
    spi({0x8C, 0x00, 0x08, 0x00, len, 0x01, 0x00});
    spi({0x08, 0x43, 0xFF, uint8_t(dio1 >> 8), uint8_t(dio1), 0, 0, 0, 0});
    spi({0x02, 0x43, 0xFF});
  }

  // Joins `hub` as `station`, answering the first join with `answer`.
  int joinWith(Udp& hub, uint32_t station, brackle::WelcomeStatus answer, const char* reason) {
    std::thread t([&] {
      Bytes d;
      if (!hub.waitFor(brackle::MsgType::kJoin, &d, &station_addr)) return;
      uint8_t buf[brackle::kMaxDatagram];
      hub.sendTo(station_addr, buf, brackle::encodeWelcome(buf, sizeof buf, station, answer, reason));
    });
    int rc = plimsey_station_open(int(station), "127.0.0.1", hub.addr().c_str());
    t.join();
    return rc;
  }

  void sendSignal(Udp& from, brackle::SignalEvent ev, uint8_t flags, uint32_t station = 5,
                  const Bytes& payload = {}) {
    brackle::Signal s;
    s.tx_id = 31;
    s.event = ev;
    s.flags = flags;
    s.rssi_cdbm = -10100;
    s.snr_cdb = -350;
    s.freq_hz = 868000000;
    s.bw_hz = 500000;
    s.sf = 7;
    s.len = uint8_t(payload.size());
    s.payload = payload.data();
    uint8_t buf[brackle::kMaxDatagram];
    from.sendTo(station_addr, buf, brackle::encodeSignal(buf, sizeof buf, station, s));
  }

  Pins pins;
  plimsey_t* chip = nullptr;
  sockaddr_in station_addr{};
};

TEST_F(LibraryTest, RadioAloneTransmitsAndCompletes) {
  ASSERT_EQ(plimsey_station_open(0, "127.0.0.1", ""), 0);
  chip = plimsey_open(0, &Pins::onPin, &pins);
  ASSERT_NE(chip, nullptr);
  EXPECT_EQ(plimsey_open(1, &Pins::onPin, &pins), nullptr);
  EXPECT_EQ(plimsey_pin(chip, PLIMSEY_PIN_ID_BUSY), 0);
  EXPECT_EQ(plimsey_pin(chip, PLIMSEY_PIN_ID_DIO1), 0);
  EXPECT_EQ(spi({0xC0, 0x00}), (Bytes{0xA2, 0xA2}));

  lora(0x0001, 20);
  spi({0x0E, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20});
  auto start = Clock::now();
  spi({0x83, 0, 0, 0});
  ASSERT_TRUE(pins.waitLevel(PLIMSEY_PIN_ID_DIO1, 1));
  brackle::AirtimeInput in;
  in.sf = 7;
  in.bw_hz = 500000;
  auto toa = std::chrono::microseconds(brackle::loraAirtimeUs(in, 20));
  EXPECT_GE(Clock::now() - start, toa);  // never before its time on air
  EXPECT_EQ(irq(), 0x0001);
  EXPECT_EQ(spi({0xC0, 0x00})[1], 0xAC);
  spi({0x02, 0x43, 0xFF});
  EXPECT_TRUE(pins.waitLevel(PLIMSEY_PIN_ID_DIO1, 0));
  EXPECT_TRUE(pins.waitLevel(PLIMSEY_PIN_ID_BUSY, 0));
  EXPECT_EQ(stats().sent, 0u);  // nobody to tell
  plimsey_close(chip);
}

// A bus may hand one buffer for both directions, or none for a side it has
// no use for: the command is read whole before the answer replaces it.
TEST_F(LibraryTest, FrameBuffersMayBeSharedOrMissing) {
  chip = plimsey_open(0, &Pins::onPin, &pins);
  ASSERT_NE(chip, nullptr);
  const uint8_t write[4] = {0x0D, 0x07, 0x40, 0x34};  // sync word MSB
  plimsey_transfer(chip, write, sizeof write, nullptr);
  uint8_t frame[5] = {0x1D, 0x07, 0x40, 0x00, 0x00};
  plimsey_transfer(chip, frame, sizeof frame, frame);
  EXPECT_EQ(frame[4], 0x34);
  uint8_t rx[2] = {9, 9};
  plimsey_transfer(chip, nullptr, sizeof rx, rx);  // zeros: NOPs, answered with the status
  EXPECT_EQ(rx[0], 0xA2);
  EXPECT_EQ(rx[1], 0xA2);
  plimsey_close(chip);
}

TEST_F(LibraryTest, ChipWithoutStationIsAlone) {
  chip = plimsey_open(0, &Pins::onPin, &pins);
  ASSERT_NE(chip, nullptr);
  lora(0x0001, 1);
  spi({0x83, 0, 0, 0});
  EXPECT_TRUE(pins.waitLevel(PLIMSEY_PIN_ID_DIO1, 1));
}

TEST_F(LibraryTest, BadEtherAddressesFailAtOnce) {
  for (const char* a : {"nonsense", "127.0.0.1:0", "127.0.0.1:70000", ":5000", "127.0.0.1:", "::1:5000"}) {
    EXPECT_NE(plimsey_station_open(1, "127.0.0.1", a), 0) << a;
    EXPECT_STRNE(plimsey_station_error(), "") << a;
  }
  EXPECT_NE(plimsey_station_open(-1, "127.0.0.1", ""), 0);
}

TEST_F(LibraryTest, RefusedJoinFails) {
  Udp hub;
  EXPECT_NE(joinWith(hub, 5, brackle::WelcomeStatus::kRefused, "hub full\x01"), 0);
  EXPECT_NE(std::string(plimsey_station_error()).find("hub full"), std::string::npos);
  EXPECT_EQ(std::string(plimsey_station_error()).find('\x01'), std::string::npos);
  Udp hub2;
  EXPECT_NE(joinWith(hub2, 6, brackle::WelcomeStatus::kUnknownStation, ""), 0);
  EXPECT_EQ(plimsey_station_stats(nullptr), -1);
}

// A hub that never answers may be busy: the station keeps asking, at
// growing gaps, for its whole patience. Where nothing listens at all (the
// host refuses the datagrams) it gives up sooner and says so.
TEST_F(LibraryTest, UnansweredJoinsBackOffAndTimeOut) {
  Udp hub;
  std::vector<Clock::time_point> joins;
  std::atomic<bool> done{false};
  std::thread t([&] {
    Bytes d;
    brackle::Header h;
    while (!done)
      if (hub.recv(&d, 100) && brackle::decodeHeader(d.data(), d.size(), &h) && h.type == brackle::MsgType::kJoin)
        joins.push_back(Clock::now());
  });
  auto start = Clock::now();
  EXPECT_NE(plimsey_station_open(5, "127.0.0.1", hub.addr().c_str()), 0);
  auto took = Clock::now() - start;
  done = true;
  t.join();
  EXPECT_GE(took, std::chrono::milliseconds(9900));
  EXPECT_STREQ(plimsey_station_error(), "no answer from the ether within 10 s");
  // 0, 0.2, 0.6, 1.4, 3.0 s and then every 2 s or a little more: the gaps
  // grow and stay at least 2 s.
  ASSERT_GE(joins.size(), 5u);
  EXPECT_LE(joins.size(), 9u);
  for (size_t i = 2; i < joins.size(); i++)
    EXPECT_GE(joins[i] - joins[i - 1], std::chrono::milliseconds(std::min<int>(400 << (i - 2), 2000) - 20)) << i;

  std::string closed;
  {
    Udp gone;
    closed = gone.addr();
  }
  start = Clock::now();
  EXPECT_NE(plimsey_station_open(5, "127.0.0.1", closed.c_str()), 0);
  took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::milliseconds(9900));
  EXPECT_STREQ(plimsey_station_error(), "no answer from the ether within 3 s: the host says nothing listens on its port");
}

TEST_F(LibraryTest, JoinedStationReceivesOnlyWellFormedSignalsFromItsHub) {
  Udp hub, stranger;
  ASSERT_EQ(joinWith(hub, 5, brackle::WelcomeStatus::kAccepted, ""), 0);
  chip = plimsey_open(0, &Pins::onPin, &pins);
  lora(0x0002, 10);
  spi({0x82, 0xFF, 0xFF, 0xFF});
  Bytes d;
  ASSERT_TRUE(hub.waitFor(brackle::MsgType::kRadioState, &d, nullptr, [](const Bytes& b) {
    brackle::RadioParams p;
    return brackle::decodeRadioState(b.data(), b.size(), &p) && p.mode == brackle::RadioMode::kRx &&
           p.bw_hz == 500000 && p.freq_hz == 868000000;
  }));

  // A stranger's signal, then garbage and a misaddressed signal from the
  // hub's own address; then one good signal, after which all were handled.
  sendSignal(stranger, brackle::SignalEvent::kStart, brackle::kLocked);
  Bytes bad_magic = {'X', 'R', 'K', 'L', 1, 5, 0, 0, 5, 0, 0, 0};
  hub.sendTo(station_addr, bad_magic);
  hub.sendTo(station_addr, Bytes{'B', 'R', 'K'});
  sendSignal(hub, brackle::SignalEvent::kStart, brackle::kLocked, /*station=*/6);
  uint64_t before = stats().received;
  sendSignal(hub, brackle::SignalEvent::kStart, 0);
  ASSERT_TRUE(eventually([&] { return stats().received == before + 1; }));
  plimsey_station_stats_t s = stats();
  EXPECT_EQ(s.stranger, 1u);
  EXPECT_EQ(s.malformed, 3u);
  EXPECT_EQ(irq(), 0);  // nothing locked the receiver

  // Start, header and end of a frame that survived.
  sendSignal(hub, brackle::SignalEvent::kEnd, 0);
  sendSignal(hub, brackle::SignalEvent::kStart, brackle::kLocked);
  sendSignal(hub, brackle::SignalEvent::kHeader, brackle::kLocked);
  sendSignal(hub, brackle::SignalEvent::kEnd, brackle::kLocked | brackle::kOk, 5, Bytes{'p', 'i', 'n', 'g'});
  ASSERT_TRUE(pins.waitLevel(PLIMSEY_PIN_ID_DIO1, 1));
  EXPECT_EQ(irq(), 0x0004 | 0x0010 | 0x0002);
  Bytes bs = spi({0x13, 0, 0, 0});
  ASSERT_EQ(bs[2], 4);
  Bytes data = spi({0x1E, bs[3], 0, 0, 0, 0, 0});
  EXPECT_EQ(Bytes(data.begin() + 3, data.end()), (Bytes{'p', 'i', 'n', 'g'}));
  Bytes ps = spi({0x14, 0, 0, 0, 0});
  EXPECT_EQ(ps[2], 202);          // -101 dBm
  EXPECT_EQ(int8_t(ps[3]), -14);  // -3.5 dB
  EXPECT_EQ(stats().locks_refused, 0u);
}

TEST_F(LibraryTest, TransmissionReachesTheHubAndLeaveAtClose) {
  Udp hub;
  ASSERT_EQ(joinWith(hub, 9, brackle::WelcomeStatus::kAccepted, "welcome"), 0);
  chip = plimsey_open(0, &Pins::onPin, &pins);
  lora(0x0001, 3);
  spi({0x0E, 0x00, 'a', 'b', 'c'});
  spi({0x83, 0, 0, 0});
  Bytes d;
  ASSERT_TRUE(hub.waitFor(brackle::MsgType::kTxStart, &d));
  uint32_t seq;
  brackle::RadioParams p;
  const uint8_t* payload;
  uint8_t len;
  ASSERT_TRUE(brackle::decodeTxStart(d.data(), d.size(), &seq, &p, &payload, &len));
  EXPECT_EQ(Bytes(payload, payload + len), (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(p.sf, 7);
  EXPECT_EQ(p.bw_hz, 500000u);
  EXPECT_EQ(p.mode, brackle::RadioMode::kTx);
  EXPECT_TRUE(pins.waitLevel(PLIMSEY_PIN_ID_DIO1, 1));
  // The chip completes on its own and tells the hub it left TX.
  EXPECT_TRUE(hub.waitFor(brackle::MsgType::kRadioState, &d, nullptr, [](const Bytes& b) {
    brackle::RadioParams q;
    return brackle::decodeRadioState(b.data(), b.size(), &q) && q.mode == brackle::RadioMode::kStandby;
  }));
  plimsey_station_close();
  EXPECT_TRUE(hub.waitFor(brackle::MsgType::kLeave, &d));
}

// Timeline (real time, from the welcome):
//   every 1 s     the station pings; this hub never answers
//   3.5 s         the station counts the hub as lost: no datagram goes out
//                 but joins with the rejoin flag (a transmission meanwhile is
//                 completed by the chip and not sent)
//   welcome       the station re-announces its radio state (RX) and pings on
//   Welcome(1)    answering a ping: "not joined", and the station rejoins at once
TEST_F(LibraryTest, ALostHubIsJoinedAgainAndToldTheRadioState) {
  Udp hub;
  ASSERT_EQ(joinWith(hub, 6, brackle::WelcomeStatus::kAccepted, ""), 0);
  chip = plimsey_open(0, &Pins::onPin, &pins);
  lora(0x0001, 3);
  Bytes d;
  ASSERT_TRUE(hub.waitFor(brackle::MsgType::kPing, &d));
  auto rejoin = [](const Bytes& b) {
    uint8_t flags = 0;
    return brackle::decodeJoin(b.data(), b.size(), &flags) && flags == (brackle::kJoinRejoin | brackle::kJoinTimesFromStart);
  };
  ASSERT_TRUE(hub.waitFor(brackle::MsgType::kJoin, &d, &station_addr, rejoin, std::chrono::seconds(15)));
  // Lost: a transmission completes, but the hub hears nothing of it.
  spi({0x0E, 0x00, 'a', 'b', 'c'});
  spi({0x83, 0, 0, 0});
  EXPECT_TRUE(pins.waitLevel(PLIMSEY_PIN_ID_DIO1, 1));
  spi({0x02, 0x43, 0xFF});
  spi({0x82, 0xFF, 0xFF, 0xFF});  // RX, continuous
  uint8_t buf[brackle::kMaxDatagram];
  hub.sendTo(station_addr, buf, brackle::encodeWelcome(buf, sizeof buf, 6, brackle::WelcomeStatus::kAccepted, ""));
  // The first datagram after the welcome is the radio state, in RX.
  brackle::Header h{};
  ASSERT_TRUE(hub.recv(&d, 5000));
  ASSERT_TRUE(brackle::decodeHeader(d.data(), d.size(), &h));
  while (h.type == brackle::MsgType::kJoin && hub.recv(&d, 5000)) brackle::decodeHeader(d.data(), d.size(), &h);
  ASSERT_EQ(h.type, brackle::MsgType::kRadioState);
  brackle::RadioParams p;
  ASSERT_TRUE(brackle::decodeRadioState(d.data(), d.size(), &p));
  EXPECT_EQ(p.mode, brackle::RadioMode::kRx);
  EXPECT_EQ(stats().rejoins, 1u);

  ASSERT_TRUE(hub.waitFor(brackle::MsgType::kPing, &d, &station_addr));
  hub.sendTo(station_addr, buf,
             brackle::encodeWelcome(buf, sizeof buf, 6, brackle::WelcomeStatus::kUnknownStation, "not joined"));
  ASSERT_TRUE(hub.waitFor(brackle::MsgType::kJoin, &d, &station_addr, rejoin));
  hub.sendTo(station_addr, buf, brackle::encodeWelcome(buf, sizeof buf, 6, brackle::WelcomeStatus::kAccepted, ""));
  ASSERT_TRUE(hub.waitFor(brackle::MsgType::kRadioState, &d));
  EXPECT_TRUE(eventually([] { return stats().rejoins == 2; }));
  EXPECT_EQ(stats().unexpected, 0u);
}

// Timeline (real time, from the welcome, which names 2 s):
//   2 s        the first ping; the pong names 3 s
//   +3 s ...   pings every 3 s; this hub answers no more
//   10.5 s     after the pong (3.5 intervals) the station counts the hub as
//              lost and joins again with the rejoin flag
TEST_F(LibraryTest, TheStationPingsAtTheIntervalTheHubNames) {
  Udp hub;
  std::thread t([&] {
    Bytes d;
    if (!hub.waitFor(brackle::MsgType::kJoin, &d, &station_addr)) return;
    uint8_t buf[brackle::kMaxDatagram];
    hub.sendTo(station_addr, buf,
               brackle::encodeWelcome(buf, sizeof buf, 7, brackle::WelcomeStatus::kAccepted, "", 2000));
  });
  ASSERT_EQ(plimsey_station_open(7, "127.0.0.1", hub.addr().c_str()), 0);
  auto welcomed = Clock::now();
  t.join();
  Bytes d;
  ASSERT_TRUE(hub.waitFor(brackle::MsgType::kPing, &d, &station_addr, nullptr, std::chrono::seconds(10)));
  auto pinged = Clock::now();
  EXPECT_GE(pinged - welcomed, std::chrono::milliseconds(1990));
  uint8_t buf[brackle::kMaxDatagram];
  hub.sendTo(station_addr, buf, brackle::encodePong(buf, sizeof buf, 7, 3000));
  auto ponged = Clock::now();

  // The pings on the way to the rejoin, counted as they come.
  std::vector<Clock::time_point> pings;
  auto rejoin = [&](const Bytes& b) {
    brackle::Header h;
    if (brackle::decodeHeader(b.data(), b.size(), &h) && h.type == brackle::MsgType::kPing) pings.push_back(Clock::now());
    uint8_t flags = 0;
    return brackle::decodeJoin(b.data(), b.size(), &flags) && flags == (brackle::kJoinRejoin | brackle::kJoinTimesFromStart);
  };
  Clock::time_point lost{};
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    if (hub.recv(&d, 50) && rejoin(d)) {
      lost = Clock::now();
      break;
    }
  }
  ASSERT_NE(lost, Clock::time_point{}) << "no rejoin";
  EXPECT_GE(lost - ponged, std::chrono::milliseconds(10500 - 20));
  ASSERT_FALSE(pings.empty());
  EXPECT_GE(pings[0] - pinged, std::chrono::milliseconds(3000 - 20));
  for (size_t i = 1; i < pings.size(); i++) EXPECT_GE(pings[i] - pings[i - 1], std::chrono::milliseconds(3000 - 20));
  EXPECT_LE(pings.size(), 3u) << "at 3, 6 and 9 s after the last ping heard back";
}

}  // namespace

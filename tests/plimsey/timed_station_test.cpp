// A station that joins with kJoinTimesFromStart gets no header signal and no
// end of a frame it is not locked to. Its chip must not notice: two chips
// driven by the same SPI frames, one told every signal and one told only
// what the hub sends such a station, show the same pins at the same times,
// the same readings, states and refusals. Each chip runs its timers as the
// library thread does, at its own next deadline.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "sx1262_chip.h"

namespace plim {
namespace {

using Bytes = std::vector<uint8_t>;
using E = brackle::SignalEvent;

class Twin : public ChipHost {
 public:
  std::string log;

  void pinChanged(int pin, int level) override { note("pin %d=%d", pin, level); }
  void radioStateChanged(const brackle::RadioParams& p) override {
    note("state mode %d sync %04x", int(p.mode), p.sync_word);
  }
  void txStarted(const brackle::RadioParams&, const uint8_t*, uint8_t len) override { note("tx %u", len); }
  void lockRefused(uint32_t tx_id, brackle::LockRefusal why) override { note("refused %u %d", tx_id, int(why)); }

  void spi(uint64_t t, const Bytes& tx) {
    runTo(t);
    Bytes rx(tx.size());
    _chip.transfer(tx.data(), tx.size(), rx.data(), t);
    std::string s = "spi";
    for (uint8_t b : rx) s += " " + std::to_string(b);
    note("%s", s.c_str());
  }
  void signal(uint64_t arrived, const brackle::Signal& s) {
    runTo(arrived);
    _chip.onSignal(s, arrived, arrived);
  }
  void runTo(uint64_t t) {
    while (_chip.nextDeadline() <= t) {
      _now = _chip.nextDeadline();
      _chip.advance(_now);
    }
    _now = t;
  }

 private:
  template <class... A>
  void note(const char* fmt, A... a) {
    char line[160];
    std::snprintf(line, sizeof line, fmt, a...);
    log += std::to_string(_now) + " " + line + "\n";
  }
  uint64_t _now = 0;
  Sx1262 _chip{*this, 42};
};

// One frame on the ether: it starts at `start`, its header ends 12 ms and
// its end 40 ms later; each signal reaches the station `delay` us after its
// event.
struct Frame {
  uint32_t tx_id;
  uint64_t start;
  int16_t rssi_cdbm;
  uint64_t delay = 300;
};

class TimedStationTest : public ::testing::Test {
 public:
  Twin all, fewer;
  uint8_t payload[4] = {'p', 'i', 'n', 'g'};

  void spi(uint64_t t, std::initializer_list<uint8_t> b) {
    all.spi(t, Bytes(b));
    fewer.spi(t, Bytes(b));
  }
  // The hub's rule: `fewer` does without headers and the ends of energy
  // alone, unless `to_both` (a lock a radio state ended: the chip may hold it).
  void send(const Frame& f, E ev, uint8_t flags, bool to_both = false) {
    brackle::Signal s;
    s.tx_id = f.tx_id;
    s.event = ev;
    s.flags = flags;
    s.rssi_cdbm = f.rssi_cdbm;
    s.snr_cdb = 725;
    s.freq_hz = 868000000;
    s.bw_hz = 125000;
    s.sf = 7;
    if (ev == E::kEnd && (flags & brackle::kLocked)) {
      s.len = sizeof payload;
      s.payload = payload;
    }
    s.timed = true;
    s.age_us = uint32_t(f.delay);
    s.header_in_us = 12000;
    s.end_in_us = 40000;
    uint64_t event = f.start + (ev == E::kStart ? 0 : ev == E::kHeader ? 12000 : 40000);
    all.signal(event + f.delay, s);
    bool skipped = ev == E::kHeader || (ev == E::kEnd && !(flags & brackle::kLocked) && !to_both);
    if (!skipped) fewer.signal(event + f.delay, s);
  }
  // LoRa at 868 MHz, SF7, 125 kHz, explicit header, CRC; every IRQ on DIO1;
  // CAD over 4 symbols.
  void configure(uint64_t t) {
    spi(t, {0x8A, 0x01});
    spi(t + 100, {0x86, 0x36, 0x40, 0x00, 0x00});
    spi(t + 200, {0x8B, 7, 0x04, 1, 0});
    spi(t + 300, {0x8C, 0x00, 0x08, 0x00, 0xFF, 0x01, 0x00});
    spi(t + 400, {0x08, 0x43, 0xFF, 0x43, 0xFF, 0, 0, 0, 0});
    spi(t + 500, {0x88, 0x02, 20, 10, 0x00, 0, 0, 0});
  }
  void rx(uint64_t t) { spi(t, {0x82, 0xFF, 0xFF, 0xFF}); }
  void cad(uint64_t t) { spi(t, {0xC5}); }
  // IRQ status, then cleared; instantaneous RSSI; packet and buffer status.
  void read(uint64_t t) {
    spi(t, {0x12, 0, 0, 0});
    spi(t + 10, {0x02, 0x43, 0xFF});
    spi(t + 20, {0x15, 0, 0});
    spi(t + 30, {0x14, 0, 0, 0, 0});
    spi(t + 40, {0x13, 0, 0, 0});
  }
  // What `all` saw, which `fewer` must have seen too.
  void expectSame(const char* has) {
    all.runTo(2000000);
    fewer.runTo(2000000);
    EXPECT_EQ(all.log, fewer.log);
    EXPECT_NE(all.log.find(has), std::string::npos) << all.log;
  }
};

struct Case {
  const char* name;
  std::function<void(TimedStationTest&)> run;
  const char* has;  // a line the case must produce
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class TimedStationCases : public TimedStationTest, public ::testing::WithParamInterface<Case> {};

TEST_P(TimedStationCases, SameChipWithFewerSignals) {
  GetParam().run(*this);
  expectSame(GetParam().has);
}

// The lines are decimal: status 162 standby, 210 RX, 212 RX with data; the
// IRQ word as two bytes, RxDone 2, with PreambleDetected and HeaderValid 22,
// CrcErr and RxDone 66, all four 86; CadDone and CadDetected 1 128, CadDone
// alone 0 128.
const Case kCases[] = {
    {"locked_ok",
     [](TimedStationTest& t) {
       t.configure(1000);
       t.rx(2000);
       Frame f{1, 10000, -9250};
       t.send(f, E::kStart, brackle::kLocked);
       t.read(f.start + 20000);
       t.send(f, E::kHeader, brackle::kLocked);
       t.send(f, E::kEnd, brackle::kLocked | brackle::kOk);
       t.read(f.start + 41000);
     },
     "spi 212 212 0 2\n"},
    {"locked_crc_error",
     [](TimedStationTest& t) {
       t.configure(1000);
       t.rx(2000);
       Frame f{1, 10000, -11000, 2500};
       t.send(f, E::kStart, brackle::kLocked);
       t.send(f, E::kHeader, brackle::kLocked);
       t.send(f, E::kEnd, brackle::kLocked);
       t.read(f.start + 43000);
     },
     "spi 212 212 0 86\n"},
    {"collided_with_energy_alone",
     [](TimedStationTest& t) {
       t.configure(1000);
       t.rx(2000);
       Frame f{1, 10000, -9000}, g{2, 25000, -8000, 1500};
       t.send(f, E::kStart, brackle::kLocked);
       t.send(f, E::kHeader, brackle::kLocked);
       t.send(g, E::kStart, 0);  // the station is busy with f
       t.read(f.start + 30000);
       t.send(f, E::kEnd, brackle::kLocked);
       t.read(f.start + 45000);  // g still on the air
       t.read(g.start + 40500);  // g ended; its end signal comes later
       t.send(g, E::kEnd, 0);
       t.read(g.start + 45000);
     },
     "spi 212 212 0 66\n"},
    {"energy_during_cad_and_rssi_reads",
     [](TimedStationTest& t) {
       t.configure(1000);
       Frame f{5, 10000, -9500, 9000};  // its signals come 9 ms late
       t.send(f, E::kStart, 0);
       t.cad(f.start + 10000);
       t.read(f.start + 15000);
       t.cad(f.start + 39000);  // the frame ends within the CAD
       t.read(f.start + 44000);
       t.cad(f.start + 44100);  // after the end, before the end signal
       t.read(f.start + 48500);
       t.send(f, E::kEnd, 0);
       t.rx(f.start + 50000);
       t.read(f.start + 51000);
     },
     "spi 162 162 0 128\n"},
    {"lock_refused",
     [](TimedStationTest& t) {
       t.configure(1000);
       Frame f{7, 10000, -9000};
       t.send(f, E::kStart, brackle::kLocked);  // in standby: refused, the hub ends the lock
       t.read(f.start + 20000);
       t.rx(f.start + 21000);
       t.send(f, E::kEnd, 0);
       t.read(f.start + 41000);
       Frame g{8, 60000, -9100};
       t.send(g, E::kStart, brackle::kLocked);
       t.send(g, E::kHeader, brackle::kLocked);
       t.send(g, E::kEnd, brackle::kLocked | brackle::kOk);
       t.read(g.start + 41000);
     },
     "refused 7 0"},
    {"refused_while_busy",
     [](TimedStationTest& t) {
       t.configure(1000);
       t.rx(2000);
       Frame f{1, 10000, -9000}, g{2, 12000, -8500};
       t.send(f, E::kStart, brackle::kLocked);
       t.send(g, E::kStart, brackle::kLocked);  // the hub thought the station free
       t.send(f, E::kHeader, brackle::kLocked);
       t.send(g, E::kHeader, brackle::kLocked);
       t.send(f, E::kEnd, brackle::kLocked | brackle::kOk);
       t.send(g, E::kEnd, 0);  // its lock ended by the refusal
       t.read(g.start + 41000);
     },
     "refused 2 2"},
    {"lock_dropped_by_leaving_rx",
     [](TimedStationTest& t) {
       t.configure(1000);
       t.rx(2000);
       Frame f{1, 10000, -9000};
       t.send(f, E::kStart, brackle::kLocked);
       t.spi(f.start + 20000, {0x80, 0x00});  // standby: the hub abandons the lock
       t.send(f, E::kEnd, 0, true);
       t.read(f.start + 41000);
     },
     "refused 1 5"},
    {"setting_changed_in_rx",
     [](TimedStationTest& t) {
       t.configure(1000);
       t.rx(2000);
       Frame f{1, 10000, -9000};
       t.send(f, E::kStart, brackle::kLocked);
       t.send(f, E::kHeader, brackle::kLocked);
       // Another sync word while in RX: the hub ends the lock, the chip keeps it.
       t.spi(f.start + 20000, {0x0D, 0x07, 0x40, 0x34, 0x44});
       t.send(f, E::kEnd, 0, true);
       t.read(f.start + 41000);
     },
     "spi 212 212 0 86\n"},
};

INSTANTIATE_TEST_SUITE_P(Frames, TimedStationCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace plim

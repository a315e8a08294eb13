#pragma once
// Fakes at the seams of the dispatcher: a settable clock, a scripted radio and
// a dispatcher whose routing verdict and receive delay the test chooses. All
// storage is fixed-size so that the allocation-counting test can use them.

#include <stdint.h>
#include <string.h>

#include "Dispatcher.h"
#include "helpers/StaticPoolPacketManager.h"

struct FakeClock : mesh::MillisecondClock {
  uint64_t now = 1000;
  uint64_t getMillis() override { return now; }
};

struct FakeRadio : mesh::Radio {
  explicit FakeRadio(const FakeClock& c) : clock(c) {}
  const FakeClock& clock;
  static const int MAX_FRAMES = 8;
  uint8_t rx_frames[MAX_FRAMES][256];
  int rx_lens[MAX_FRAMES];
  int rx_head = 0, rx_count = 0;
  float snr = 5.0f, rssi = -80.0f, score = 1.0f;

  uint32_t frame_airtime = 100;       // ms, any frame shorter than 255 bytes
  uint32_t max_frame_airtime = 100;   // ms, a 255-byte frame (the budget gate)
  bool busy = false;
  uint64_t busy_until = 0;            // channel also busy while clock.now < busy_until
  uint64_t tx_duration = 0;           // when non-zero, a send completes this long after it started
  uint64_t tx_started_at = 0;
  bool in_recv = true;
  bool send_ok = true;
  bool send_done = false;             // isSendComplete() answer while sending
  int poll = -1;

  uint8_t last_tx[256];
  int last_tx_len = 0;
  int n_started = 0, n_finished = 0, n_calib = 0, n_agc = 0, n_recv_calls = 0;
  int last_threshold = -1;
  bool last_cad = false;

  bool pushFrame(const uint8_t* bytes, int len) {
    if (rx_count == MAX_FRAMES || len > 256) return false;
    int slot = (rx_head + rx_count) % MAX_FRAMES;
    memcpy(rx_frames[slot], bytes, len);
    rx_lens[slot] = len;
    rx_count++;
    return true;
  }

  int recvRaw(uint8_t* bytes, int sz) override {
    n_recv_calls++;
    if (rx_count == 0) return 0;
    int len = rx_lens[rx_head];
    if (len > sz) len = sz;
    memcpy(bytes, rx_frames[rx_head], len);
    rx_head = (rx_head + 1) % MAX_FRAMES;
    rx_count--;
    return len;
  }
  uint32_t getEstAirtimeFor(int len) override { return len >= 255 ? max_frame_airtime : frame_airtime; }
  float packetScore(float, int) override { return score; }
  bool startSendRaw(const uint8_t* bytes, int len) override {
    if (!send_ok) return false;
    memcpy(last_tx, bytes, len);
    last_tx_len = len;
    n_started++;
    send_done = false;
    tx_started_at = clock.now;
    return true;
  }
  bool isSendComplete() override { return send_done || (tx_duration && clock.now - tx_started_at >= tx_duration); }
  void onSendFinished() override { n_finished++; }
  void triggerNoiseFloorCalibrate(int threshold) override { n_calib++; last_threshold = threshold; }
  void setCADEnabled(bool enable) override { last_cad = enable; }
  void resetAGC() override { n_agc++; }
  bool isInRecvMode() override { return in_recv; }
  int pollMillis() override { return poll; }
  bool isReceiving() override { return busy || clock.now < busy_until; }
  float getLastRSSI() override { return rssi; }
  float getLastSNR() override { return snr; }
};

class TestDispatcher : public mesh::Dispatcher {
public:
  struct Seen {
    uint8_t header;
    uint16_t payload_len;
    int8_t snr;
    uint64_t at;
  };
  static const int MAX_SEEN = 64;
  Seen seen[MAX_SEEN];
  int n_seen = 0;
  mesh::DispatcherAction verdict = ACTION_RELEASE;
  mesh::Packet* held = nullptr;        // last packet kept by a hold verdict
  uint16_t set_payload_len = 0;        // when non-zero, written into packets before the verdict
  bool force_delay = false;
  int forced_delay = 0;
  int agc_interval = 0;
  int threshold = 0;
  bool cad = false;
  float budget_factor = 1.0f;
  int n_raw = 0, n_tx = 0, n_tx_fail = 0;
  uint64_t last_tx_at = 0;

  TestDispatcher(mesh::Radio& r, FakeClock& c, mesh::PacketManager& m) : Dispatcher(r, c, m), _clock(c) {}

  using Dispatcher::_err_flags;
  using Dispatcher::cad_busy_start;
  using Dispatcher::last_budget_update;
  using Dispatcher::next_tx_time;
  using Dispatcher::outbound;
  using Dispatcher::tx_budget_ms;
  using Dispatcher::calcRxDelay;

  int baseRxDelay(float score, uint32_t air) const { return Dispatcher::calcRxDelay(score, air); }

protected:
  mesh::DispatcherAction onRecvPacket(mesh::Packet* pkt) override {
    if (n_seen < MAX_SEEN) seen[n_seen++] = Seen{pkt->header, pkt->payload_len, pkt->_snr, _clock.now};
    if (set_payload_len) pkt->payload_len = set_payload_len;
    if (verdict == ACTION_MANUAL_HOLD) held = pkt;
    return verdict;
  }
  void logRxRaw(float, float, const uint8_t*, int) override { n_raw++; }
  void logTx(mesh::Packet*, int) override { n_tx++; last_tx_at = _clock.now; }
  void logTxFail(mesh::Packet*, int) override { n_tx_fail++; }
  float getAirtimeBudgetFactor() const override { return budget_factor; }
  int calcRxDelay(float score, uint32_t air_time) const override {
    return force_delay ? forced_delay : Dispatcher::calcRxDelay(score, air_time);
  }
  int getInterferenceThreshold() const override { return threshold; }
  bool getCADEnabled() const override { return cad; }
  int getAGCResetInterval() const override { return agc_interval; }

private:
  FakeClock& _clock;
};

// Advances virtual time the way the main loop does: one pass, then sleep for
// millisUntilDue (at least 1 ms so a due-now answer cannot stall the test),
// until the predicate holds or the deadline passes. Returns the predicate.
template <typename Pred>
bool runUntil(TestDispatcher& d, FakeClock& clock, uint64_t deadline, Pred pred) {
  for (int guard = 0; guard < 200000 && clock.now <= deadline; guard++) {
    d.loop();
    if (pred()) return true;
    uint64_t wait = d.millisUntilDue(5000);
    clock.now += wait ? wait : 1;
  }
  return pred();
}

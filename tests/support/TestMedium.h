#pragma once
// In-memory radio medium for multi-node tests in one process. The medium owns
// one fake millisecond clock shared by all nodes and one MediumRadio per node;
// the test builds its nodes (any mesh::Dispatcher subclass) on those radios,
// attaches them, draws the topology (who hears whom, at which SNR) and runs
// simulated time. Single-threaded: everything happens inside run()/runUntil().
//
//   Medium m;                                   // or Medium m(MediumConfig{...})
//   int a = m.addRadio(), b = m.addRadio();
//   MyNode na(m.radio(a), m.clock(), ...), nb(m.radio(b), m.clock(), ...);
//   m.attach(a, na); m.attach(b, nb);           // calls begin() on each
//   m.connect(a, b, 8.0f);                      // both directions, SNR 8 dB
//   m.run(10000);                               // ten simulated seconds
//
// Model, per 1 ms step: the clock advances by 1 ms, receptions that have ended
// are delivered to their receivers' inboxes, then every attached node runs one
// loop() pass in attach order. A transmission occupies the air for
// airtime(len) ms. A receiver hears a frame only when a link from the sender
// exists, it is not transmitting when the frame starts, and it does not start
// transmitting before the frame ends (half duplex). While a frame is arriving
// the receiver reports the channel busy (Radio::isReceiving). With
// MediumConfig::collisions, overlapping frames at one receiver are lost unless
// one is at least capture_db stronger. Runs are deterministic.

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <vector>

#include <Dispatcher.h>

namespace tarnwick_test {

// Dispatcher clock of all nodes; only the medium (or a test) advances it.
class FakeMillis : public mesh::MillisecondClock {
public:
  explicit FakeMillis(uint64_t start = 1000) : _now(start) {}
  uint64_t getMillis() override { return _now; }
  void advance(uint64_t ms) { _now += ms; }
  uint64_t now() const { return _now; }

private:
  uint64_t _now;
};

struct MediumConfig {
  // airtime(len) = airtime_base_ms + len * airtime_per_byte_us / 1000 (ms, truncated)
  uint32_t airtime_base_ms = 10;
  uint32_t airtime_per_byte_us = 400;
  // packetScore(snr, len) = clamp((snr - score_threshold_db) / 10 * (1 - len / 256), 0, 1),
  // the radio adapter's shape for one spreading factor.
  float score_threshold_db = -7.5f;
  bool collisions = false;
  float capture_db = 6.0f;
  uint64_t start_millis = 1000;
};

class Medium;

// One node's radio. Received frames wait in a small inbox (8 frames; more are
// dropped) until the dispatcher reads them. Reading and sending do not allocate.
class MediumRadio : public mesh::Radio {
public:
  int recvRaw(uint8_t* bytes, int sz) override;
  uint32_t getEstAirtimeFor(int len) override;
  float packetScore(float snr, int len) override;
  bool startSendRaw(const uint8_t* bytes, int len) override;
  bool isSendComplete() override;
  void onSendFinished() override;
  bool isInRecvMode() override { return !_transmitting; }
  bool isReceiving() override;
  float getLastRSSI() override { return _last_rssi; }   // SNR - 110 dBm
  float getLastSNR() override { return _last_snr; }

  int id() const { return _id; }
  bool isTransmitting() const { return _transmitting; }
  // Transmitting and the frame's airtime not yet over (the dispatcher may
  // notice the end a little later; the radio listens again from then on).
  bool onAir() const;
  int inboxCount() const { return _inbox_count; }

private:
  friend class Medium;
  struct Frame {
    uint8_t bytes[256];
    int len;
    float snr;
  };
  static const int INBOX = 8;

  MediumRadio(Medium& medium, int id) : _medium(medium), _id(id) {}
  void deliver(const uint8_t* bytes, int len, float snr);

  Medium& _medium;
  int _id;
  bool _transmitting = false;
  uint64_t _tx_end = 0;
  Frame _inbox[INBOX];
  int _inbox_head = 0, _inbox_count = 0;
  float _last_snr = 0, _last_rssi = 0;
};

class Medium {
public:
  // One frame put on the air; kept for the whole run so tests can inspect traffic.
  struct Transmission {
    int from;
    uint64_t start, end;
    std::vector<uint8_t> bytes;
  };

  explicit Medium(MediumConfig cfg = MediumConfig());
  ~Medium();
  Medium(const Medium&) = delete;
  Medium& operator=(const Medium&) = delete;

  FakeMillis& clock() { return _clock; }
  uint64_t now() const { return _clock.now(); }
  uint32_t airtime(int len) const;

  int addRadio();                                   // returns the radio's id (0, 1, ...)
  MediumRadio& radio(int id) { return *_radios[id]; }
  int numRadios() const { return (int)_radios.size(); }
  // From now on node.loop() runs every step, through the node's own class, so
  // a chat or companion node runs its whole pass. Calls node.begin() unless told not to.
  template <class Node>
  void attach(int id, Node& node, bool call_begin = true) {
    if (call_begin) node.begin();
    attachLoop(id, [&node] { node.loop(); });
  }
  // Runs `loop` every step as the pass of the node on radio `id`.
  void attachLoop(int id, std::function<void()> loop);

  void link(int from, int to, float snr_db);        // one direction; replaces an existing link
  void connect(int a, int b, float snr_db);         // both directions
  void cut(int a, int b);                           // remove both directions
  // Radios first..first+n-1 in a line, each hearing only its neighbours.
  void line(int first, int n, float snr_db);

  void run(uint32_t ms);
  // Steps until done() is true (checked before each step); false on timeout.
  bool runUntil(const std::function<bool()>& done, uint32_t max_ms);

  // Puts a frame into a radio's inbox at once, as if heard from outside the mesh.
  void inject(int to, const uint8_t* bytes, int len, float snr_db);

  const std::vector<Transmission>& transmissions() const { return _log; }
  int countSent(int from) const;
  void clearLog() { _log.clear(); }

private:
  friend class MediumRadio;
  struct Link {
    int from, to;
    float snr;
  };
  struct Reception {
    int to;
    uint64_t start, end;
    float snr;
    bool ok;
    int len;
    uint8_t bytes[255];
  };

  void step();
  void startTransmission(int from, const uint8_t* bytes, int len, uint64_t end);
  bool channelBusy(int id) const;

  MediumConfig _cfg;
  FakeMillis _clock;
  std::vector<std::unique_ptr<MediumRadio>> _radios;
  std::vector<std::function<void()>> _loops;        // by radio id; empty until attached
  std::vector<Link> _links;
  std::vector<Reception> _pending;
  std::vector<Transmission> _log;
};

}  // namespace tarnwick_test

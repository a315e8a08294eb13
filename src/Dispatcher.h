#pragma once
// mesh::Dispatcher: radio scheduling under the routing layer. Each loop() pass
// polls the radio, parses frames into pool packets, delays or hands them to
// onRecvPacket, carries out its verdict, and transmits queued packets one at a
// time within the airtime budget. Also declares the interfaces it drives:
// mesh::Radio, mesh::MillisecondClock and mesh::PacketManager. Main thread only;
// the radio, clock and pool passed to the constructor must outlive it.

#include <stdint.h>

#include "MeshTables.h"
#include "Packet.h"

namespace mesh {

// Monotonic millisecond clock of the dispatcher.
class MillisecondClock {
public:
  virtual uint64_t getMillis() = 0;

  virtual ~MillisecondClock() = default;
};

// The radio as the dispatcher drives it; implemented by the radio adapter.
class Radio {
public:
  virtual void begin() {}
  // Copies a waiting frame of at most sz bytes into bytes; <= 0 when none waits.
  virtual int recvRaw(uint8_t* bytes, int sz) = 0;
  virtual uint32_t getEstAirtimeFor(int len) = 0;            // ms on air for len bytes
  virtual float packetScore(float snr, int len) = 0;         // 0 (barely) .. 1 (excellent)
  virtual bool startSendRaw(const uint8_t* bytes, int len) = 0;
  virtual bool isSendComplete() = 0;
  // Called once after every transmission, completed or timed out.
  virtual void onSendFinished() = 0;
  virtual void loop() {}
  virtual int getNoiseFloor() { return 0; }                  // dBm
  virtual void triggerNoiseFloorCalibrate(int threshold) { (void)threshold; }
  virtual void setCADEnabled(bool enable) { (void)enable; }
  virtual void resetAGC() {}
  virtual bool isInRecvMode() = 0;
  virtual int pollMillis() { return -1; }                    // ms until loop() is wanted; < 0: no request
  virtual bool isReceiving() { return false; }               // channel busy
  virtual float getLastRSSI() { return 0; }                  // dBm
  virtual float getLastSNR() { return 0; }                   // dB

  virtual ~Radio() = default;
};

// The packet pool and the two waiting lines (send queue by priority, receive
// delay queue). Times are the low 32 bits of the dispatcher clock; "due" means
// (scheduled - now) <= 0 as a signed 32-bit difference.
class PacketManager {
public:
  virtual Packet* allocNew() = 0;
  virtual void free(Packet* packet) = 0;
  virtual void queueOutbound(Packet* packet, uint8_t priority, uint32_t scheduled_for) = 0;
  virtual Packet* getNextOutbound(uint32_t now) = 0;
  virtual int getOutboundCount(uint32_t now) const = 0;      // due entries; now = 0xFFFFFFFF counts all
  virtual int getOutboundTotal() const = 0;
  virtual int getFreeCount() const = 0;
  virtual Packet* getOutboundByIdx(int i) = 0;
  virtual Packet* removeOutboundByIdx(int i) = 0;
  virtual void queueInbound(Packet* packet, uint32_t scheduled_for) = 0;
  virtual Packet* getNextInbound(uint32_t now) = 0;
  // Earliest send time still in the future; false (at untouched) when none.
  virtual bool getNextOutboundAfter(uint32_t now, uint32_t& at) { (void)now; (void)at; return false; }
  // Earliest held reception, due or not; false (at untouched) when none.
  virtual bool getNextInboundAt(uint32_t& at) { (void)at; return false; }

  virtual ~PacketManager() = default;
};

// Verdict of onRecvPacket: release, hold (the handler now owns the packet), or
// retransmit: bits 24-31 priority + 1, bits 0-23 delay in ms.
typedef uint32_t DispatcherAction;

#define ACTION_RELEASE       ((mesh::DispatcherAction)0)
#define ACTION_MANUAL_HOLD   ((mesh::DispatcherAction)1)
// Priority 255 cannot be encoded (priority + 1 must fit 8 bits) and is sent as
// 254; delays beyond 24 bits are capped rather than spilling into the priority.
#define ACTION_RETRANSMIT_DELAYED(pri, d)  (mesh::Dispatcher::retransmitAction((pri), (d)))
#define ACTION_RETRANSMIT(pri)             ACTION_RETRANSMIT_DELAYED((pri), 0)

// Diagnostic bits of Dispatcher::_err_flags; only ever set (cleared by begin()).
#define ERR_EVENT_FULL           (1 << 0)   // a pool packet was requested and none was free
#define ERR_EVENT_CAD_TIMEOUT    (1 << 1)   // sent although the channel stayed busy past the limit
#define ERR_EVENT_STARTRX_TIMEOUT (1 << 2)  // radio out of receive mode for more than 8000 ms

class Dispatcher {
public:
  Dispatcher(Radio& radio, MillisecondClock& ms, PacketManager& mgr);
  virtual ~Dispatcher() = default;

  void begin();
  void loop();

  // Packet from the pool with path_len, payload_len and _snr cleared (header is
  // the builder's); null, and ERR_EVENT_FULL set, when the pool is empty.
  Packet* obtainNewPacket();
  void releasePacket(Packet* packet);
  // Takes ownership. A packet with an invalid path-length byte or an oversized
  // payload is released unsent.
  void sendPacket(Packet* packet, uint8_t priority, uint32_t delay_millis = 0);

  uint64_t getTotalAirTime() const { return total_air_time; }
  uint64_t getReceiveAirTime() const { return rx_air_time; }
  uint32_t getNumSentFlood() const { return n_sent_flood; }
  uint32_t getNumSentDirect() const { return n_sent_direct; }
  uint32_t getNumRecvFlood() const { return n_recv_flood; }
  uint32_t getNumRecvDirect() const { return n_recv_direct; }

  // Both note the time they wait for, so millisUntilDue() ends the idle wait in time.
  bool millisHasNowPassed(uint64_t timestamp);
  uint64_t futureMillis(int millis_from_now);
  // How long the main loop may sleep, at most max_millis; resets the noted due time.
  uint64_t millisUntilDue(uint64_t max_millis);

  // Parses a received frame of len bytes into pkt (version 0 only; an empty
  // payload is accepted). Never reads past len.
  bool tryParsePacket(Packet* pkt, const uint8_t* raw, int len);

  static constexpr DispatcherAction retransmitAction(uint8_t priority, uint32_t delay_millis) {
    return ((uint32_t)(priority < 255 ? priority + 1 : 255) << 24)
         | (delay_millis < 0x1000000 ? delay_millis : 0xFFFFFF);
  }

protected:
  Packet* outbound;               // on the air; null while the transmitter is idle
  uint64_t outbound_expiry;       // transmission counts as failed after this
  uint64_t outbound_start;
  uint64_t total_air_time;        // completed transmissions, ms
  uint64_t rx_air_time;           // estimated airtime of received valid frames, ms
  uint64_t next_tx_time;          // no transmission starts before this
  uint64_t cad_busy_start;        // first busy-channel sighting of this wait; 0 when not waiting
  uint64_t radio_nonrx_start;
  uint64_t next_floor_calib_time;
  uint64_t next_agc_reset_time;
  bool prev_isrecv_mode;
  uint32_t n_sent_flood, n_sent_direct;
  uint32_t n_recv_flood, n_recv_direct;
  uint64_t tx_budget_ms;          // airtime still available
  uint64_t last_budget_update;
  uint64_t duty_cycle_window_ms;
  uint64_t due_at;                // earliest time noted since the last millisUntilDue()
  bool due_set;
  PacketManager* _mgr;
  Radio* _radio;
  MillisecondClock* _ms;
  uint16_t _err_flags;
  const char* _release_reason = nullptr;   // of the packet being handled, for logDrop

  // Routing entry, implemented by mesh::Mesh.
  virtual DispatcherAction onRecvPacket(Packet* pkt) = 0;

  virtual void logRxRaw(float snr, float rssi, const uint8_t* raw, int len) { (void)snr; (void)rssi; (void)raw; (void)len; }
  virtual void logRx(Packet* packet, int len, float score) { (void)packet; (void)len; (void)score; }
  virtual void logTx(Packet* packet, int len) { (void)packet; (void)len; }
  virtual void logTxFail(Packet* packet, int len) { (void)packet; (void)len; }
  // Packet trace for a debug log; they change nothing. A received packet is
  // released with the reason the router gave (release()), queued again as a
  // forward, or a packet of this node's own is queued to be sent. `header` is
  // the header the packet arrived with (a consumed packet is marked by then).
  virtual void logDrop(const Packet* packet, uint8_t header, const char* reason) { (void)packet; (void)header; (void)reason; }
  virtual void logForward(const Packet* packet, uint8_t priority, uint32_t delay_millis) { (void)packet; (void)priority; (void)delay_millis; }
  virtual void logQueued(const Packet* packet, uint8_t priority, uint32_t delay_millis) { (void)packet; (void)priority; (void)delay_millis; }
  // The router's verdict "release", with why for logDrop; the first reason
  // noted while a packet is handled is the one logged.
  DispatcherAction release(const char* reason) { noteRelease(reason); return ACTION_RELEASE; }
  void noteRelease(const char* reason) { if (_release_reason == nullptr) _release_reason = reason; }
  virtual const char* getLogDateTime() { return ""; }
  virtual float getAirtimeBudgetFactor() const { return 1.0f; }
  // ms to hold a received flood before handling it; < 50 means at once.
  virtual int calcRxDelay(float score, uint32_t air_time) const;
  virtual uint32_t getCADFailRetryDelay() const { return 200; }
  virtual uint32_t getCADFailMaxDuration() const { return 4000; }
  virtual int getInterferenceThreshold() const { return 0; }
  virtual bool getCADEnabled() const { return false; }
  virtual int getAGCResetInterval() const { return 0; }        // ms; 0 = no AGC resets
  virtual uint64_t getDutyCycleWindowMs() const { return 3600000; }

  void processRecvPacket(Packet* pkt);
  void checkRecv();
  void checkSend();
  void updateTxBudget();
  void noteDue(uint64_t at);
  float dutyCycle() const;        // 1 / (1 + airtime budget factor), single precision
};

}  // namespace mesh

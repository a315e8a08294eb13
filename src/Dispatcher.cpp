#include "Dispatcher.h"

#include <limits.h>
#include <math.h>
#include <string.h>

namespace mesh {

namespace {

// Float-to-integer truncations of the scheduling arithmetic. A pathological
// budget factor or score (negative, NaN, huge) must not make the conversion
// undefined; such values saturate instead.
int truncToInt(double v) {
  if (!(v == v)) return 0;
  if (v >= (double)INT_MAX) return INT_MAX;
  if (v <= (double)INT_MIN) return INT_MIN;
  return (int)v;
}

uint64_t truncToMs(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 1.8e19f) return UINT64_MAX;
  return (uint64_t)v;
}

const int RX_DELAY_AT_ONCE_BELOW = 50;   // ms; shorter flood delays are not worth queueing
const int RX_DELAY_MAX = 32000;          // ms
const uint64_t NONRX_LIMIT = 8000;       // ms out of receive mode before flagging
const uint64_t FLOOR_CALIB_INTERVAL = 2000;
const uint64_t MIN_TX_BUDGET = 100;      // ms the transmitter rests for after a send

}  // namespace

Dispatcher::Dispatcher(Radio& radio, MillisecondClock& ms, PacketManager& mgr)
    : outbound(nullptr), outbound_expiry(0), outbound_start(0), total_air_time(0), rx_air_time(0),
      next_tx_time(ms.getMillis()), cad_busy_start(0), radio_nonrx_start(0), next_floor_calib_time(0),
      next_agc_reset_time(0), prev_isrecv_mode(true), n_sent_flood(0), n_sent_direct(0),
      n_recv_flood(0), n_recv_direct(0), tx_budget_ms(0), last_budget_update(0),
      duty_cycle_window_ms(3600000), due_at(0), due_set(false), _mgr(&mgr), _radio(&radio), _ms(&ms),
      _err_flags(0) {}

float Dispatcher::dutyCycle() const { return 1.0f / (1.0f + getAirtimeBudgetFactor()); }

void Dispatcher::begin() {
  n_sent_flood = n_sent_direct = 0;
  n_recv_flood = n_recv_direct = 0;
  _err_flags = 0;
  uint64_t now = _ms->getMillis();
  radio_nonrx_start = now;
  duty_cycle_window_ms = getDutyCycleWindowMs();
  tx_budget_ms = truncToMs((float)duty_cycle_window_ms * dutyCycle());
  last_budget_update = now;
  _radio->begin();
  prev_isrecv_mode = _radio->isInRecvMode();
}

void Dispatcher::updateTxBudget() {
  uint64_t now = _ms->getMillis();
  uint64_t elapsed = now - last_budget_update;
  float duty = dutyCycle();
  uint64_t max_budget = truncToMs((float)getDutyCycleWindowMs() * duty);
  // Sub-millisecond refills are not applied, so the remainder keeps
  // accumulating in elapsed until it is worth a whole millisecond.
  uint64_t refill = truncToMs((float)elapsed * duty);
  if (refill > 0) {
    tx_budget_ms = (tx_budget_ms + refill > max_budget || tx_budget_ms + refill < tx_budget_ms)
                       ? max_budget : tx_budget_ms + refill;
    last_budget_update = now;
  }
}

int Dispatcher::calcRxDelay(float score, uint32_t air_time) const {
  float e = 0.85f - score;
  return truncToInt((pow(10.0, (double)e) - 1.0) * (double)air_time);
}

void Dispatcher::noteDue(uint64_t at) {
  if (!due_set || (int64_t)(at - due_at) < 0) {
    due_at = at;
    due_set = true;
  }
}

bool Dispatcher::millisHasNowPassed(uint64_t timestamp) {
  if ((int64_t)(_ms->getMillis() - timestamp) > 0) return true;
  noteDue(timestamp + 1);
  return false;
}

uint64_t Dispatcher::futureMillis(int millis_from_now) {
  uint64_t t = _ms->getMillis() + (int64_t)millis_from_now;
  noteDue(t);
  return t;
}

uint64_t Dispatcher::millisUntilDue(uint64_t max_millis) {
  uint64_t now = _ms->getMillis();
  // Queue times are 32-bit; each is placed at the 64-bit time nearest to now
  // with those low bits, which stays exact across the 32-bit wrap of the clock.
  uint32_t at;
  if (_mgr->getNextOutboundAfter((uint32_t)now, at)) noteDue(now + (int64_t)(int32_t)(at - (uint32_t)now));
  if (outbound == nullptr && _mgr->getNextInboundAt(at)) noteDue(now + (int64_t)(int32_t)(at - (uint32_t)now));
  int poll = _radio->pollMillis();
  if (poll >= 0) noteDue(now + (uint64_t)poll);

  uint64_t result = max_millis;
  if (due_set) {
    int64_t until = (int64_t)(due_at - now);
    if (until <= 0) result = 0;
    else if ((uint64_t)until < max_millis) result = (uint64_t)until;
  }
  due_set = false;
  return result;
}

Packet* Dispatcher::obtainNewPacket() {
  Packet* pkt = _mgr->allocNew();
  if (pkt == nullptr) {
    _err_flags |= ERR_EVENT_FULL;
    return nullptr;
  }
  pkt->path_len = 0;
  pkt->payload_len = 0;
  pkt->_snr = 0;
  return pkt;
}

void Dispatcher::releasePacket(Packet* packet) { _mgr->free(packet); }

void Dispatcher::sendPacket(Packet* packet, uint8_t priority, uint32_t delay_millis) {
  if (packet->path_len > 0xFF || !Packet::isValidPathLen((uint8_t)packet->path_len)
      || packet->payload_len > MAX_PACKET_PAYLOAD) {
    logDrop(packet, packet->header, "not sendable");
    releasePacket(packet);
    return;
  }
  int delay = delay_millis > (uint32_t)INT_MAX ? INT_MAX : (int)delay_millis;
  logQueued(packet, priority, (uint32_t)delay);
  _mgr->queueOutbound(packet, priority, (uint32_t)futureMillis(delay));
}

bool Dispatcher::tryParsePacket(Packet* pkt, const uint8_t* raw, int len) {
  if (len < 2) return false;   // header and path-length byte at the least
  uint8_t header = raw[0];
  if (((header >> PH_VER_SHIFT) & PH_VER_MASK) != PAYLOAD_VER_1) return false;
  pkt->header = header;
  int i;
  if (pkt->hasTransportCodes()) {
    if (len < 6) return false;
    pkt->transport_codes[0] = (uint16_t)(raw[1] | (raw[2] << 8));
    pkt->transport_codes[1] = (uint16_t)(raw[3] | (raw[4] << 8));
    i = 5;
  } else {
    pkt->transport_codes[0] = pkt->transport_codes[1] = 0;
    i = 1;
  }
  uint8_t pl = raw[i];
  if ((pl >> PATH_HASH_SIZE_SHIFT) == 3) return false;
  int n = (pl & PATH_HASH_COUNT_MASK) * ((pl >> PATH_HASH_SIZE_SHIFT) + 1);
  if (n > MAX_PATH_SIZE || len < i + 1 + n) return false;
  int plen = len - i - 1 - n;
  if (plen > MAX_PACKET_PAYLOAD) return false;
  pkt->path_len = pl;
  memcpy(pkt->path, raw + i + 1, n);
  memcpy(pkt->payload, raw + i + 1 + n, plen);
  pkt->payload_len = (uint16_t)plen;
  return true;
}

void Dispatcher::processRecvPacket(Packet* pkt) {
  _release_reason = nullptr;
  uint8_t header = pkt->header;
  DispatcherAction action = onRecvPacket(pkt);
  if (action == ACTION_RELEASE) {
    logDrop(pkt, header, _release_reason != nullptr ? _release_reason : "handled");
    releasePacket(pkt);
  } else if (action == ACTION_MANUAL_HOLD) {
    // the handler owns it now
  } else {
    // A verdict without a priority byte would decode to 255, which the send
    // queue never selects (the packet would pin its pool slot): send it as 254.
    uint8_t pri_plus_one = (uint8_t)(action >> 24);
    uint8_t priority = pri_plus_one == 0 ? 254 : (uint8_t)(pri_plus_one - 1);
    int delay = (int)(action & 0xFFFFFF);
    logForward(pkt, priority, (uint32_t)delay);
    _mgr->queueOutbound(pkt, priority, (uint32_t)futureMillis(delay));
  }
}

void Dispatcher::loop() {
  if (millisHasNowPassed(next_floor_calib_time)) {
    _radio->triggerNoiseFloorCalibrate(getInterferenceThreshold());
    _radio->setCADEnabled(getCADEnabled());
    next_floor_calib_time = futureMillis((int)FLOOR_CALIB_INTERVAL);
  }

  _radio->loop();

  bool is_recv = _radio->isInRecvMode();
  if (is_recv != prev_isrecv_mode) {
    prev_isrecv_mode = is_recv;
    if (!is_recv) radio_nonrx_start = _ms->getMillis();
  }
  if (!is_recv && _ms->getMillis() - radio_nonrx_start > NONRX_LIMIT) _err_flags |= ERR_EVENT_STARTRX_TIMEOUT;

  if (outbound) {
    if (_radio->isSendComplete()) {
      uint64_t now = _ms->getMillis();
      uint64_t t = now - outbound_start;
      total_air_time += t;
      updateTxBudget();
      tx_budget_ms = t > tx_budget_ms ? 0 : tx_budget_ms - t;
      if (tx_budget_ms < MIN_TX_BUDGET) {
        next_tx_time = futureMillis(truncToInt((float)(MIN_TX_BUDGET - tx_budget_ms) / dutyCycle()));
      } else {
        next_tx_time = now;
      }
      _radio->onSendFinished();
      logTx(outbound, outbound->getRawLength());
      if (outbound->isRouteFlood()) n_sent_flood++;
      else n_sent_direct++;
      releasePacket(outbound);
      outbound = nullptr;
    } else if (millisHasNowPassed(outbound_expiry)) {
      _radio->onSendFinished();
      logTxFail(outbound, outbound->getRawLength());
      releasePacket(outbound);
      outbound = nullptr;
    } else {
      return;   // still on the air: nothing is read or started meanwhile
    }
    next_agc_reset_time = futureMillis(getAGCResetInterval());
  }

  if (getAGCResetInterval() > 0 && millisHasNowPassed(next_agc_reset_time)) {
    _radio->resetAGC();
    next_agc_reset_time = futureMillis(getAGCResetInterval());
  }

  Packet* pkt = _mgr->getNextInbound((uint32_t)_ms->getMillis());
  if (pkt) processRecvPacket(pkt);

  checkRecv();
  checkSend();
}

void Dispatcher::checkRecv() {
  uint8_t raw[MAX_TRANS_UNIT + 1];
  int len = _radio->recvRaw(raw, MAX_TRANS_UNIT);
  if (len <= 0) return;
  if (len > MAX_TRANS_UNIT) return;   // a radio breaking its contract; the bytes cannot be trusted

  float snr = _radio->getLastSNR();
  logRxRaw(snr, _radio->getLastRSSI(), raw, len);

  Packet* pkt = _mgr->allocNew();
  if (pkt == nullptr) return;
  if (!tryParsePacket(pkt, raw, len)) {
    releasePacket(pkt);
    return;
  }
  // dB x 4 truncated toward zero, kept in 8 bits two's complement.
  pkt->_snr = (int8_t)(uint8_t)(truncToInt((double)(snr * 4.0f)) & 0xFF);

  float score = _radio->packetScore(snr, len);
  uint32_t air_time = _radio->getEstAirtimeFor(len);
  rx_air_time += air_time;
  logRx(pkt, pkt->getRawLength(), score);

  if (pkt->isRouteFlood()) {
    n_recv_flood++;
    int delay = calcRxDelay(score, air_time);
    if (delay < RX_DELAY_AT_ONCE_BELOW) {
      processRecvPacket(pkt);
    } else {
      if (delay > RX_DELAY_MAX) delay = RX_DELAY_MAX;
      _mgr->queueInbound(pkt, (uint32_t)futureMillis(delay));
    }
  } else {
    n_recv_direct++;
    processRecvPacket(pkt);
  }
}

void Dispatcher::checkSend() {
  if (_mgr->getOutboundCount((uint32_t)_ms->getMillis()) == 0) return;

  updateTxBudget();

  // Start only with at least half the airtime of a maximum-length frame in hand.
  uint32_t half_max = _radio->getEstAirtimeFor(MAX_TRANS_UNIT) / 2;
  if (tx_budget_ms < half_max) {
    next_tx_time = futureMillis(truncToInt((float)(half_max - tx_budget_ms) / dutyCycle()));
    return;
  }

  if (!millisHasNowPassed(next_tx_time)) return;

  if (_radio->isReceiving()) {
    uint64_t now = _ms->getMillis();
    if (cad_busy_start == 0) cad_busy_start = now;
    if (now - cad_busy_start <= getCADFailMaxDuration()) {
      next_tx_time = futureMillis((int)getCADFailRetryDelay());
      return;
    }
    _err_flags |= ERR_EVENT_CAD_TIMEOUT;   // busy too long: send regardless
  }
  cad_busy_start = 0;

  outbound = _mgr->getNextOutbound((uint32_t)_ms->getMillis());
  if (!outbound) return;

  uint8_t raw[MAX_TRANS_UNIT];
  // writeTo refuses (0) a record outside its capacities; every record it
  // accepts is at most 254 bytes, so the 255-byte frame limit holds.
  int len = outbound->writeTo(raw);
  if (len == 0) {
    releasePacket(outbound);
    outbound = nullptr;
    return;
  }

  uint32_t max_airtime = _radio->getEstAirtimeFor(len) * 3 / 2;
  outbound_start = _ms->getMillis();
  if (_radio->startSendRaw(raw, len)) {
    outbound_expiry = futureMillis(max_airtime > (uint32_t)INT_MAX ? INT_MAX : (int)max_airtime);
  } else {
    logTxFail(outbound, len);
    releasePacket(outbound);
    outbound = nullptr;
  }
}

}  // namespace mesh

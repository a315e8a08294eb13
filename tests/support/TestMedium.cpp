/*
 * Simulates radio traffic between nodes on a shared clock that moves one millisecond at a time. A
 * send is logged and becomes one pending reception per outgoing link, where half duplex and
 * collisions may mark it lost. Each step advances the clock, moves finished receptions into the
 * receivers' inboxes and then runs the node loops, which read those frames and start new sends.
 * Ids returned by addRadio() index both the radios and the loops, so a radio must exist before it
 * is linked or attached.
 */
#include "TestMedium.h"

#include <string.h>

#include <algorithm>

namespace tarnwick_test {

// ---------------------------------------------------------------- MediumRadio

int MediumRadio::recvRaw(uint8_t* bytes, int sz) {
  while (_inbox_count > 0) {
    Frame& f = _inbox[_inbox_head];
    // The frame leaves the ring before its size is checked, so an oversized one cannot block those
    // behind it.
    _inbox_head = (_inbox_head + 1) % INBOX;
    _inbox_count--;
    if (f.len > sz) continue;   // larger than the caller's buffer: lost, as on a real chip
    memcpy(bytes, f.bytes, (size_t)f.len);
    _last_snr = f.snr;
    _last_rssi = f.snr - 110.0f;
    return f.len;
  }
  return 0;
}

uint32_t MediumRadio::getEstAirtimeFor(int len) {
  return _medium.airtime(len);
}

float MediumRadio::packetScore(float snr, int len) {
  double t = _medium._cfg.score_threshold_db;
  if (snr < t) return 0.0f;
  // With the default threshold of -7.5, an SNR of 2.5 and 128 bytes give 10 / 10 * 0.5 = 0.5.
  double score = (snr - t) / 10.0 * (1.0 - len / 256.0);
  return (float)std::min(1.0, std::max(0.0, score));
}

bool MediumRadio::startSendRaw(const uint8_t* bytes, int len) {
  // The upper bound matches the 255-byte buffer of a Reception. Sending stays refused after the
  // airtime ends, until onSendFinished() clears the flag.
  if (_transmitting || len <= 0 || len > 255) return false;
  _transmitting = true;
  _tx_end = _medium.now() + _medium.airtime(len);
  _medium.startTransmission(_id, bytes, len, _tx_end);
  return true;
}

bool MediumRadio::isSendComplete() {
  return _transmitting && _medium.now() >= _tx_end;
}

void MediumRadio::onSendFinished() {
  _transmitting = false;
}

bool MediumRadio::onAir() const {
  return _transmitting && _medium.now() < _tx_end;
}

bool MediumRadio::isReceiving() {
  return _medium.channelBusy(_id);
}

void MediumRadio::deliver(const uint8_t* bytes, int len, float snr) {
  if (_inbox_count == INBOX) return;   // inbox full: the frame is lost
  // The first free slot: head 6 with 3 frames waiting gives 9 % 8 = 1.
  Frame& f = _inbox[(_inbox_head + _inbox_count) % INBOX];
  memcpy(f.bytes, bytes, (size_t)len);
  f.len = len;
  f.snr = snr;
  _inbox_count++;
}

// ---------------------------------------------------------------- Medium

Medium::Medium(MediumConfig cfg) : _cfg(cfg), _clock(cfg.start_millis) {}

Medium::~Medium() = default;

uint32_t Medium::airtime(int len) const {
  // The product is taken in 64 bits so it cannot overflow. By default 3 bytes take 10 + 1200 /
  // 1000 = 11 ms.
  return _cfg.airtime_base_ms + (uint32_t)((uint64_t)len * _cfg.airtime_per_byte_us / 1000);
}

int Medium::addRadio() {
  int id = (int)_radios.size();
  // make_unique cannot reach the private constructor; Medium can, as a friend.
  _radios.emplace_back(new MediumRadio(*this, id));
  _loops.emplace_back();
  return id;
}

void Medium::attachLoop(int id, std::function<void()> loop) { _loops[id] = std::move(loop); }

void Medium::link(int from, int to, float snr_db) {
  // Keeps one link per direction, since a duplicate would deliver each frame twice.
  for (Link& l : _links) {
    if (l.from == from && l.to == to) {
      l.snr = snr_db;
      return;
    }
  }
  _links.push_back(Link{from, to, snr_db});
}

void Medium::connect(int a, int b, float snr_db) {
  link(a, b, snr_db);
  link(b, a, snr_db);
}

void Medium::cut(int a, int b) {
  _links.erase(std::remove_if(_links.begin(), _links.end(),
                              [&](const Link& l) {
                                return (l.from == a && l.to == b) || (l.from == b && l.to == a);
                              }),
               _links.end());
}

void Medium::line(int first, int n, float snr_db) {
  for (int i = first; i + 1 < first + n; i++) connect(i, i + 1, snr_db);
}

void Medium::startTransmission(int from, const uint8_t* bytes, int len, uint64_t end) {
  uint64_t start = now();
  _log.push_back(Transmission{from, start, end, std::vector<uint8_t>(bytes, bytes + len)});

  // Half duplex: whatever the sender was receiving is lost.
  for (Reception& r : _pending) {
    if (r.to == from) r.ok = false;
  }
  for (const Link& l : _links) {
    if (l.from != from) continue;
    // A receiver that is on air still gets an entry, marked lost, because the signal can still
    // collide with others.
    Reception rx{l.to, start, end, l.snr, !_radios[l.to]->onAir(), len, {}};
    memcpy(rx.bytes, bytes, (size_t)len);
    if (_cfg.collisions) {
      for (Reception& other : _pending) {
        if (other.to != rx.to || other.end <= start) continue;
        // With a capture_db of 6, 14 dB against 8 dB survives, while 10 against 8 loses both.
        if (rx.snr >= other.snr + _cfg.capture_db) {
          other.ok = false;
        } else if (other.snr >= rx.snr + _cfg.capture_db) {
          rx.ok = false;
        } else {
          other.ok = false;
          rx.ok = false;
        }
      }
    }
    _pending.push_back(rx);
  }
}

bool Medium::channelBusy(int id) const {
  uint64_t t = now();
  for (const Reception& r : _pending) {
    // Lost receptions also keep the channel busy.
    if (r.to == id && r.start <= t && t < r.end) return true;
  }
  return false;
}

void Medium::step() {
  _clock.advance(1);
  uint64_t t = now();
  // Deliver in start order, so a receiver's inbox keeps the order of the air.
  for (size_t i = 0; i < _pending.size();) {
    Reception& r = _pending[i];
    if (r.end <= t) {
      if (r.ok) _radios[r.to]->deliver(r.bytes, r.len, r.snr);
      _pending.erase(_pending.begin() + (long)i);
    } else {
      i++;
    }
  }
  // Runs after the delivery scan, because a loop may start a send, which appends to _pending.
  for (auto& loop : _loops) {
    if (loop) loop();
  }
}

void Medium::run(uint32_t ms) {
  for (uint32_t i = 0; i < ms; i++) step();
}

bool Medium::runUntil(const std::function<bool()>& done, uint32_t max_ms) {
  for (uint32_t i = 0; i < max_ms; i++) {
    if (done()) return true;
    step();
  }
  // Checks once more, so a condition met by the last step still counts.
  return done();
}

// Bypasses links, the log, collisions and half duplex; a full inbox still drops the frame.
void Medium::inject(int to, const uint8_t* bytes, int len, float snr_db) {
  if (len <= 0 || len > 255) return;
  _radios[to]->deliver(bytes, len, snr_db);
}

int Medium::countSent(int from) const {
  int n = 0;
  for (const Transmission& tx : _log) n += tx.from == from;
  return n;
}

}  // namespace tarnwick_test

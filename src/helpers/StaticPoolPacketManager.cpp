/*
 * Keeps a fixed pool of packets and moves pointers to them between a free list, an outbound queue
 * and an inbound queue. A packet leaves through allocNew(), waits in a queue until it is due,
 * reaches the caller through a getNext call and comes back through free(). The pool array owns the
 * packets; the queues own only their tables.
 */
#include "StaticPoolPacketManager.h"

#include <new>

// A negative capacity is a programming error; it is treated as 0 (a queue that
// refuses every add) so that nothing throws in the firmware.
PacketQueue::PacketQueue(int max_entries)
    : _table(nullptr), _pri_table(nullptr), _schedule_table(nullptr),
      _size(max_entries > 0 ? max_entries : 0), _num(0) {
  _table = new (std::nothrow) mesh::Packet*[_size > 0 ? _size : 1];
  _pri_table = new (std::nothrow) uint8_t[_size > 0 ? _size : 1];
  _schedule_table = new (std::nothrow) uint32_t[_size > 0 ? _size : 1];
  // If one table could not be allocated, capacity 0 makes add() refuse everything, so no null
  // table is touched.
  if (!_table || !_pri_table || !_schedule_table) _size = 0;
}

PacketQueue::~PacketQueue() {
  delete[] _table;
  delete[] _pri_table;
  delete[] _schedule_table;
}

static inline bool isDue(uint32_t scheduled, uint32_t now) {
  // The signed difference survives clock wrap: scheduled 0x10 at now 0xFFFFFFF0 gives +32, so it
  // is not yet due. Times must lie less than 2^31 ticks apart.
  return (int32_t)(scheduled - now) <= 0;
}

bool PacketQueue::add(mesh::Packet* packet, uint8_t priority, uint32_t scheduled_for) {
  if (_num >= _size) return false;
  _table[_num] = packet;
  _pri_table[_num] = priority;
  _schedule_table[_num] = scheduled_for;
  _num++;
  return true;
}

mesh::Packet* PacketQueue::get(uint32_t now) {
  int best = -1;
  // With this start value and the strict comparison, an entry of priority 255 is never picked,
  // which is why queueOutbound() lowers 255 to 254. Due entries with priorities 3, 1, 1 yield the
  // second.
  uint8_t best_pri = 255;
  for (int j = 0; j < _num; j++) {
    if (!isDue(_schedule_table[j], now)) continue;
    if (_pri_table[j] < best_pri) {   // strict: the first added wins among equals
      best_pri = _pri_table[j];
      best = j;
    }
  }
  return best < 0 ? nullptr : removeByIdx(best);
}

int PacketQueue::countBefore(uint32_t now) const {
  if (now == 0xFFFFFFFF) return _num;
  int n = 0;
  for (int j = 0; j < _num; j++) {
    if (isDue(_schedule_table[j], now)) n++;
  }
  return n;
}

bool PacketQueue::earliestAfter(uint32_t now, bool any, uint32_t& at) const {
  bool found = false;
  for (int j = 0; j < _num; j++) {
    uint32_t t = _schedule_table[j];
    if (!any && isDue(t, now)) continue;
    // Signed comparison again, for clock wrap; `at` stays untouched when no entry qualifies.
    if (found && (int32_t)(t - at) >= 0) continue;
    at = t;
    found = true;
  }
  return found;
}

mesh::Packet* PacketQueue::removeByIdx(int i) {
  if (i < 0 || i >= _num) return nullptr;
  mesh::Packet* p = _table[i];
  // Shifting down, rather than moving the last entry into the gap, keeps the insertion order that
  // get() uses for ties.
  for (int j = i + 1; j < _num; j++) {
    _table[j - 1] = _table[j];
    _pri_table[j - 1] = _pri_table[j];
    _schedule_table[j - 1] = _schedule_table[j];
  }
  _num--;
  return p;
}

StaticPoolPacketManager::StaticPoolPacketManager(int pool_size)
    : unused(pool_size), send_queue(pool_size), rx_queue(pool_size),
      _pool(nullptr), _pool_size(pool_size > 0 ? pool_size : 0) {
  if (_pool_size > 0) _pool = new (std::nothrow) mesh::Packet[_pool_size];
  if (!_pool) _pool_size = 0;
  for (int i = 0; i < _pool_size; i++) unused.add(&_pool[i], 0, 0);
}

StaticPoolPacketManager::~StaticPoolPacketManager() { delete[] _pool; }

mesh::Packet* StaticPoolPacketManager::allocNew() { return unused.removeByIdx(0); }

void StaticPoolPacketManager::free(mesh::Packet* packet) {
  // Free a packet once only: duplicates are not checked, and allocNew() could then hand it out
  // twice.
  if (packet) unused.add(packet, 0, 0);
}

void StaticPoolPacketManager::queueOutbound(mesh::Packet* packet, uint8_t priority, uint32_t scheduled_for) {
  if (!packet) return;
  if (priority == 255) priority = 254;
  // A refused packet returns to the free list, so the caller gives it up either way.
  if (!send_queue.add(packet, priority, scheduled_for)) free(packet);
}

mesh::Packet* StaticPoolPacketManager::getNextOutbound(uint32_t now) { return send_queue.get(now); }
int StaticPoolPacketManager::getOutboundCount(uint32_t now) const { return send_queue.countBefore(now); }
int StaticPoolPacketManager::getOutboundTotal() const { return send_queue.count(); }
int StaticPoolPacketManager::getFreeCount() const { return unused.count(); }

mesh::Packet* StaticPoolPacketManager::getOutboundByIdx(int i) {
  // Out of range gives null rather than a read past the queue.
  return (i >= 0 && i < send_queue.count()) ? send_queue.itemAt(i) : nullptr;
}

mesh::Packet* StaticPoolPacketManager::removeOutboundByIdx(int i) { return send_queue.removeByIdx(i); }

void StaticPoolPacketManager::queueInbound(mesh::Packet* packet, uint32_t scheduled_for) {
  if (!packet) return;
  if (!rx_queue.add(packet, 0, scheduled_for)) free(packet);
}

mesh::Packet* StaticPoolPacketManager::getNextInbound(uint32_t now) { return rx_queue.get(now); }

bool StaticPoolPacketManager::getNextOutboundAfter(uint32_t now, uint32_t& at) {
  return send_queue.earliestAfter(now, false, at);
}

bool StaticPoolPacketManager::getNextInboundAt(uint32_t& at) { return rx_queue.earliestAfter(0, true, at); }

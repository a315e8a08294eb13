#pragma once
// StaticPoolPacketManager: the node's fixed packet pool (allocated once, at
// construction) with its free list, send queue and receive-delay queue, each a
// PacketQueue as large as the pool. Used by the dispatcher on the main thread.

#include <stdint.h>

#include "Dispatcher.h"

// Fixed-capacity array queue kept in insertion order (oldest first). Times are
// 32-bit dispatcher milliseconds compared by signed difference, so they stay
// correct across the wrap; an entry is due when (scheduled - now) <= 0.
class PacketQueue {
  mesh::Packet** _table;
  uint8_t* _pri_table;
  uint32_t* _schedule_table;
  int _size;
  int _num;

public:
  explicit PacketQueue(int max_entries);
  ~PacketQueue();
  PacketQueue(const PacketQueue&) = delete;
  PacketQueue& operator=(const PacketQueue&) = delete;

  // false (and no change) when full.
  bool add(mesh::Packet* packet, uint8_t priority, uint32_t scheduled_for);
  // Removes the due entry of smallest priority (first added among equals);
  // priority 255 is never selected. Null when none qualifies.
  mesh::Packet* get(uint32_t now);
  int count() const { return _num; }
  int countBefore(uint32_t now) const;   // due entries; now = 0xFFFFFFFF counts all
  // Earliest scheduled time among the entries considered (all when any, else
  // only those not yet due); at is untouched and false returned when none.
  bool earliestAfter(uint32_t now, bool any, uint32_t& at) const;
  mesh::Packet* itemAt(int i) const { return _table[i]; }   // 0 <= i < count()
  mesh::Packet* removeByIdx(int i);      // null when i is out of range
};

class StaticPoolPacketManager : public mesh::PacketManager {
  PacketQueue unused;       // free packets, first-in first-out
  PacketQueue send_queue;
  PacketQueue rx_queue;

public:
  explicit StaticPoolPacketManager(int pool_size);
  ~StaticPoolPacketManager() override;
  StaticPoolPacketManager(const StaticPoolPacketManager&) = delete;
  StaticPoolPacketManager& operator=(const StaticPoolPacketManager&) = delete;

  mesh::Packet* allocNew() override;
  void free(mesh::Packet* packet) override;
  // Priority 255 would never be selected and would pin its pool slot for good;
  // it is queued as 254. A full queue returns the packet to the free list.
  void queueOutbound(mesh::Packet* packet, uint8_t priority, uint32_t scheduled_for) override;
  mesh::Packet* getNextOutbound(uint32_t now) override;
  int getOutboundCount(uint32_t now) const override;
  int getOutboundTotal() const override;
  int getFreeCount() const override;
  mesh::Packet* getOutboundByIdx(int i) override;
  mesh::Packet* removeOutboundByIdx(int i) override;
  void queueInbound(mesh::Packet* packet, uint32_t scheduled_for) override;
  mesh::Packet* getNextInbound(uint32_t now) override;
  bool getNextOutboundAfter(uint32_t now, uint32_t& at) override;
  bool getNextInboundAt(uint32_t& at) override;

private:
  mesh::Packet* _pool;      // the records themselves, pool_size of them
  int _pool_size;
};

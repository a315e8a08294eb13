#pragma once
// SimpleMeshTables: seen-packet table of the node, a ring of the hashes of the
// 160 most recent packets recorded; no time-based expiry. A global object made
// at start-up and lent to the mesh library; main thread only.

#include <stdint.h>

#include "MeshTables.h"

#define MAX_PACKET_HASHES  160

class SimpleMeshTables : public mesh::MeshTables {
  uint8_t _hashes[MAX_PACKET_HASHES * MAX_HASH_SIZE];   // 8-byte slots, zero at construction
  int _next_idx;            // slot the next markSeen writes
  uint32_t _direct_dups;    // diagnostics: duplicates found, by route kind
  uint32_t _flood_dups;

public:
  SimpleMeshTables();

  bool wasSeen(const mesh::Packet* packet) override;
  // Always takes a new slot, even for a packet already recorded.
  void markSeen(const mesh::Packet* packet) override;
  void clear(const mesh::Packet* packet) override;

  uint32_t getNumDirectDups() const { return _direct_dups; }
  uint32_t getNumFloodDups() const { return _flood_dups; }
};

/*
 * Recognises repeated packets by comparing their hashes with a ring of stored ones. wasSeen() only
 * looks and counts; a packet becomes known through a separate markSeen() call.
 */
#include "SimpleMeshTables.h"

#include <string.h>

SimpleMeshTables::SimpleMeshTables() : _next_idx(0), _direct_dups(0), _flood_dups(0) {
  memset(_hashes, 0, sizeof(_hashes));
}

bool SimpleMeshTables::wasSeen(const mesh::Packet* packet) {
  uint8_t hash[MAX_HASH_SIZE];
  packet->calculatePacketHash(hash);
  for (int i = 0; i < MAX_PACKET_HASHES; i++) {
    if (memcmp(hash, &_hashes[i * MAX_HASH_SIZE], MAX_HASH_SIZE) == 0) {
      if (packet->isRouteDirect()) _direct_dups++;
      else _flood_dups++;
      return true;
    }
  }
  return false;
}

void SimpleMeshTables::markSeen(const mesh::Packet* packet) {
  packet->calculatePacketHash(&_hashes[_next_idx * MAX_HASH_SIZE]);
  // After slot 159 the index returns to 0, so the oldest entry is overwritten next.
  _next_idx = (_next_idx + 1) % MAX_PACKET_HASHES;
}

void SimpleMeshTables::clear(const mesh::Packet* packet) {
  uint8_t hash[MAX_HASH_SIZE];
  packet->calculatePacketHash(hash);
  for (int i = 0; i < MAX_PACKET_HASHES; i++) {
    if (memcmp(hash, &_hashes[i * MAX_HASH_SIZE], MAX_HASH_SIZE) == 0) {
      memset(&_hashes[i * MAX_HASH_SIZE], 0, MAX_HASH_SIZE);
      // Only the first match is erased; a packet recorded twice still counts as seen.
      return;
    }
  }
}

#pragma once
// mesh::MeshTables: the seen-packet table as the routing layer sees it, keyed by
// the packet hash (Packet::calculatePacketHash). Implemented by
// helpers/SimpleMeshTables.h; used from the main thread only.

#include "Packet.h"

namespace mesh {

class MeshTables {
public:
  virtual bool wasSeen(const Packet* packet) = 0;
  virtual void markSeen(const Packet* packet) = 0;
  virtual void clear(const Packet* packet) = 0;   // forget the first record of this packet

  virtual ~MeshTables() = default;
};

}  // namespace mesh

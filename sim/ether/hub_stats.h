// What the hub counts about itself, beside the stations' counters: dropped
// datagrams by reason and how late it woke for its deadlines. Owned and
// written by the hub's thread; copied into metrics snapshots.
#pragma once

#include <cstdint>

namespace brackle {

// Datagrams dropped, by reason; printed with the station counters.
struct HubCounters {
  uint64_t malformed = 0;     // failed to decode
  uint64_t foreign = 0;       // from an address that is not the station's joined one
  uint64_t refused_join = 0;  // ids the topology does not list
  uint64_t bad_tx = 0;        // transmissions with settings that give no time on air
  uint64_t send_failed = 0;   // signals the socket would not take
  uint64_t rejoins = 0;       // joins of stations that had lost their hub, or replaced a silent one
  uint64_t reclaimed = 0;     // slots freed after reclaimMs of silence
  uint64_t pings = 0;         // keep-alive pings answered
};

// A distribution of delays in 10 us buckets up to 10 ms (the last bucket
// holds everything later). The hub keeps two: how late every deadline ran
// (now - due of each event of the medium, so a hub that falls behind shows
// it), and how long each datagram waited in the socket before the hub
// read it (from the kernel's receive time stamp).
struct WakeStats {
  static constexpr int kBuckets = 1001;
  uint64_t count = 0;
  int64_t max_us = 0;
  int64_t sum_us = 0;
  uint64_t buckets[kBuckets] = {};
  void add(int64_t late_us);
  int64_t percentileUs(double q) const;  // upper edge of the bucket holding quantile q
};

}  // namespace brackle

// What the scale bench reads about running processes and the hub: a
// process's private memory (smaps_rollup), its CPU time to the nanosecond
// (the schedstat of each of its threads), the hub's counters table, and a
// summary (median, max) of a list of figures. Plain functions, no state.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace scale {

struct Memory {
  long private_kb = -1;  // Private_Clean + Private_Dirty: what this process alone holds
  long rss_kb = -1;
  long pss_kb = -1;
};
Memory memoryOf(pid_t pid);  // -1 fields when the process is gone

// Threads of `pid` now (/proc/PID/status); -1 when it is gone.
int threadsOf(pid_t pid);

// CPU time of all live threads of `pid` in nanoseconds; -1 when it is gone.
long long cpuNsOf(pid_t pid);

struct Summary {
  double min = 0, median = 0, mean = 0, max = 0;
  size_t count = 0;
};
Summary summarize(std::vector<double> v);

// The hub's counters table (GET /counters on its metrics server).
struct HubCounters {
  std::map<uint32_t, uint64_t> sent;  // station -> frames it transmitted
  std::map<uint32_t, uint64_t> received;
  long long late_p50_us = -1, late_p99_us = -1, late_max_us = -1;
  long long wait_p50_us = -1, wait_p99_us = -1, wait_max_us = -1;
  double keepalive_s = -1;  // the interval the hub asks for now
  long long pings = -1;     // pings it answered so far
  long long rejoins = -1, reclaimed = -1;
  uint64_t sent_total() const;
};
bool fetchHubCounters(const std::string& metrics_addr, HubCounters* out, std::string* err);
// Reads the text the hub prints (also its /counters page).
HubCounters parseHubCounters(const std::string& text);

}  // namespace scale

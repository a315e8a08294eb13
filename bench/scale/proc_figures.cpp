/*
 * Turns the text that the kernel and the hub publish into numbers the bench can subtract and
 * summarize. The process readers scan /proc for one pid and leave -1 where a figure could not be
 * read, so callers must test for a negative before using it. The hub's page is fetched over HTTP
 * and handed to a line parser that also works on text from elsewhere. Nothing is cached: each call
 * is a fresh sample, and rates come from the caller's difference of two.
 */
#include "proc_figures.h"

#include <dirent.h>
#include <httplib.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace scale {

Memory memoryOf(pid_t pid) {
  Memory m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  if (!in) return m;
  std::string key;
  // Both start at -1 so that private_kb is set only when both lines were seen; a lone one would
  // pass for the whole sum.
  long value = 0, clean = -1, dirty = -1;
  std::string unit;
  while (in >> key) {
    if (key == "Rss:" || key == "Pss:" || key == "Private_Clean:" || key == "Private_Dirty:") {
      in >> value >> unit;
      if (key == "Rss:") m.rss_kb = value;
      if (key == "Pss:") m.pss_kb = value;
      if (key == "Private_Clean:") clean = value;
      if (key == "Private_Dirty:") dirty = value;
    } else {
      // Drops the rest of an unwanted line, the address range header included, so that the next
      // read of key starts on a new line.
      std::string rest;
      std::getline(in, rest);
    }
  }
  if (clean >= 0 && dirty >= 0) m.private_kb = clean + dirty;
  return m;
}

int threadsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string key; in >> key;) {
    if (key == "Threads:") {
      int n = -1;
      in >> n;
      return n;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return -1;
}

long long cpuNsOf(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return -1;
  long long total = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream s(dir + "/" + e->d_name + "/schedstat");
    long long on_cpu = 0;  // first field: time spent on a CPU, ns
    // A thread that ended since readdir adds nothing, and ended threads take their time with them,
    // so a later total can be lower than an earlier one.
    if (s >> on_cpu) total += on_cpu;
  }
  ::closedir(d);
  return total;
}

Summary summarize(std::vector<double> v) {
  Summary s;
  s.count = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.min = v.front();
  s.max = v.back();
  size_t n = v.size();
  // An even count averages the middle pair: 1, 2, 3, 4 gives 2.5.
  s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  double sum = 0;
  for (double x : v) sum += x;
  s.mean = sum / static_cast<double>(n);
  return s;
}

uint64_t HubCounters::sent_total() const {
  uint64_t t = 0;
  for (const auto& [id, n] : sent) t += n;
  return t;
}

HubCounters parseHubCounters(const std::string& text) {
  HubCounters c;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    unsigned id = 0;
    unsigned long long sent = 0, received = 0;
    double airtime = 0;
    long long a = 0, b = 0, m = 0;
    // sscanf returns how many values it stored, and %*u is read but not counted, hence 3 for the
    // lines with four numbers. Lines that match no format are skipped, leaving their fields at the
    // defaults.
    if (std::sscanf(line.c_str(), "station %u: sent %llu, airtime %lf ms, received %llu", &id, &sent, &airtime,
                    &received) == 4) {
      c.sent[id] = sent;
      c.received[id] = received;
    } else if (std::sscanf(line.c_str(), "deadlines: %*u events, late p50 <= %lld us, p99 <= %lld us, max %lld us", &a,
                           &b, &m) == 3) {
      c.late_p50_us = a, c.late_p99_us = b, c.late_max_us = m;
    } else if (std::sscanf(line.c_str(), "datagrams waited: %*u read, p50 <= %lld us, p99 <= %lld us, max (oldest) %lld us",
                           &a, &b, &m) == 3) {
      c.wait_p50_us = a, c.wait_p99_us = b, c.wait_max_us = m;
    } else if (std::sscanf(line.c_str(), "keep-alive: every %lf s, %lld pings answered", &airtime, &a) == 2) {
      c.keepalive_s = airtime, c.pings = a;
    } else if (std::sscanf(line.c_str(), "stations: %lld rejoined, %lld reclaimed", &a, &b) == 2) {
      c.rejoins = a, c.reclaimed = b;
    }
  }
  return c;
}

bool fetchHubCounters(const std::string& metrics_addr, HubCounters* out, std::string* err) {
  auto colon = metrics_addr.rfind(':');
  if (colon == std::string::npos) {
    *err = "no metrics address";
    return false;
  }
  httplib::Client c(metrics_addr.substr(0, colon), std::stoi(metrics_addr.substr(colon + 1)));
  c.set_connection_timeout(5);
  c.set_read_timeout(30);
  auto res = c.Get("/counters");
  // A failed request gives an empty result, so it is tested before status. *out is written only on
  // success.
  if (!res || res->status != 200) {
    *err = "the hub's counters did not arrive from " + metrics_addr;
    return false;
  }
  *out = parseHubCounters(res->body);
  return true;
}

}  // namespace scale

/*
 * Reads the kernel's task id limit and current task count from /proc, then works out whether a
 * mesh of a given size fits beside them.
 */
#include "task_ids.h"

#include <cstdlib>
#include <fstream>

namespace brackle {

TaskIds machineTaskIds() {
  TaskIds t;
  std::ifstream max("/proc/sys/kernel/pid_max");
  // Zero marks the limit as unknown, and taskIdShortfall then raises no objection.
  if (!(max >> t.pid_max)) t.pid_max = 0;
  // The fourth field is "runnable/total", the total counting every thread.
  std::ifstream load("/proc/loadavg");
  std::string a, b, c, tasks;
  if (load >> a >> b >> c >> tasks) {
    auto slash = tasks.find('/');
    // For "2/1345" this parses from after the slash and gives 1345.
    if (slash != std::string::npos) t.in_use = std::atol(tasks.c_str() + slash + 1);
  }
  return t;
}

std::string taskIdShortfall(long nodes, const TaskIds& now) {
  if (now.pid_max <= 0) return "";
  long needed = nodes * kThreadsPerNode + kTasksBesideNodes;
  // With pid_max 32768 the ceiling is 29492; 1000 nodes need 4064, so they fit while at most 25428
  // ids are in use.
  if (now.in_use + needed <= now.pid_max - now.pid_max / 10) return "";
  return std::to_string(nodes) + " nodes need about " + std::to_string(needed) + " task ids (" +
         std::to_string(kThreadsPerNode) + " threads a node); kernel.pid_max is " + std::to_string(now.pid_max) +
         " and " + std::to_string(now.in_use) +
         " are in use: raise it as root with `sysctl -w kernel.pid_max=4194304` (the usual default on 64-bit machines)";
}

}  // namespace brackle

// The launcher's child processes: start a program with its output appended to
// a log file, see whether it has ended, and end it. A child gets SIGTERM when
// the launcher dies, so killing brackle-sim never leaves a mesh behind it.
// Only the pid given is ever waited for, so other children of the same process
// (a test, the scenario runner) are left alone. Any thread may call these; a
// child's parent-death signal comes when the thread that started it ends.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace brackle {

// How a child is scheduled: its nice value is this thread's plus
// `nice_increment`; with `realtime` it runs SCHED_RR at the lowest real-time
// priority where this process may ask for it (root, CAP_SYS_NICE or an
// RLIMIT_RTPRIO), else at that nice value. Its own children start ordinary.
struct ChildPriority {
  int nice_increment = 0;
  bool realtime = false;
};

// Starts `argv` (argv[0] a path) with `extra_env` ("NAME=value") set on top
// of this process's environment; stdin is /dev/null, stdout and stderr are
// appended to `log`. Returns the pid, or -1 with `err` set (also when
// argv[0] cannot be run). The cost does not grow with this process's size
// (the child borrows its memory until the exec).
pid_t spawnLogged(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                  const std::string& log, std::string* err, ChildPriority priority = {});

// Reaps `pid` if it has ended: true with its wait status in `status`.
bool reaped(pid_t pid, int* status);
// True when `pid` has ended; it stays for reaped() to collect.
bool hasEnded(pid_t pid);
// Waits up to `timeout_ms` for `pid` to end; true (and `status`) when it did.
bool waitEnded(pid_t pid, int timeout_ms, int* status);
// SIGTERM, then SIGKILL after `grace_ms`; always reaps. Returns the status.
int terminate(pid_t pid, int grace_ms);
// terminate() for a child already sent its SIGTERM: a node takes a second
// one while it stops as "end at once", before its files are written.
int awaitStop(pid_t pid, int grace_ms);
// SIGKILL and reap.
int killNow(pid_t pid);

// "status 3", "signal 9 (Killed)".
std::string describeStatus(int status);

long long monotonicMs();

// Raises this process's soft limit on open descriptors to its hard limit
// (a mesh of thousands of nodes holds pipes, logs and sockets for each).
// Children started afterwards get the limit they would have had. Returns
// the new soft limit.
unsigned long long raiseDescriptorLimit();

}  // namespace brackle

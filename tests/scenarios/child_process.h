// One child program of a scenario test (the ether hub, a node, a station):
// started with fork/exec, stdout and stderr appended to one log file, and
// killed when the object goes away; the kernel also kills it if the test
// process dies first. Used from the test's main thread only.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace scenario {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `argv` (argv[0] is the program's path). `env` entries "NAME=value"
  // replace or add variables of this process's environment; a bare "NAME"
  // removes one. Output goes to `log_path` (appended, so a restarted
  // program keeps one log). False with `err` set when nothing was started.
  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& log_path, std::string* err);

  bool running();
  // Waits for the exit. Returns the exit status, 128 + n for a death by
  // signal n, or -1 when it is still running after `timeout_ms`.
  int waitExit(int timeout_ms);
  // SIGTERM, then SIGKILL when it has not ended after `timeout_ms`.
  int stop(int timeout_ms);
  void kill();

  pid_t pid() const { return _pid; }
  // Resources the program used over its whole life; zero until it was reaped.
  const rusage& usage() const { return _usage; }
  std::string log() const;
  // Waits until the log holds a whole line starting with `prefix` and
  // returns it; false at the deadline or when the program ended without it.
  bool waitForLine(const std::string& prefix, std::string* line, int timeout_ms);

 private:
  pid_t _pid = -1;
  int _status = -1;  // valid once _pid has been reaped (_reaped)
  bool _reaped = true;
  rusage _usage{};
  std::string _log_path;
};

// Milliseconds of the monotonic clock, for deadlines.
long long monotonicMs();

}  // namespace scenario

// Test helper: runs brackle-ether as a child process with its stdout and
// stderr on pipes, reads lines with deadlines, and always ends the child.
#pragma once

#include <string>
#include <vector>

namespace brackle_test {

class HubProcess {
 public:
  explicit HubProcess(const std::vector<std::string>& args);
  ~HubProcess();
  // Next line of stdout, or false when none arrives before `timeout_ms`.
  bool readLine(std::string* line, int timeout_ms);
  // Sends `sig` and waits for the exit; returns the exit status (-1 on a
  // signal death or a timeout). Everything left on stdout/stderr is kept.
  int stop(int sig, int timeout_ms);
  int waitExit(int timeout_ms);
  void signal(int sig);  // sends `sig` and returns
  const std::string& restOfStdout() const { return _out; }
  const std::string& stderrText() const { return _err; }

 private:
  void pump(int timeout_ms);
  int _pid = -1;
  int _out_fd = -1, _err_fd = -1;
  std::string _out, _err;
  int _status = -2;
};

// Parses "brackle-ether: listening on 127.0.0.1:PORT" into PORT (0 if not).
int listeningPort(const std::string& line);

}  // namespace brackle_test

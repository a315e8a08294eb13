// Test helper: runs a program as a child process with pipes on its standard
// streams, reads its output against deadlines, and always reaps it (the destructor
// kills a child that is still running). Used by tests that start real programs.
#pragma once

#include <sys/prctl.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace testproc {

class Child {
public:
  // `env` entries override (or, with an empty optional marker "\x01", remove) the
  // parent's variables.
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      std::string key = kv.substr(0, kv.find('='));
      if (env.count(key) == 0) envs.push_back(kv);
    }
    for (const auto& kv : env) {
      if (kv.second != "\x01") envs.push_back(kv.first + "=" + kv.second);
    }
    std::vector<char*> av, ev;
    for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    for (const auto& e : envs) ev.push_back(const_cast<char*>(e.c_str()));
    ev.push_back(nullptr);
    _pid = fork();
    if (_pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a crashed test
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      execve(av[0], av.data(), ev.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    _in = in[1];
    _out = out[0];
    _err = err[0];
    fcntl(_out, F_SETFL, O_NONBLOCK);
    fcntl(_err, F_SETFL, O_NONBLOCK);
  }

  ~Child() {
    kill();
    if (_in >= 0) close(_in);
    if (_out >= 0) close(_out);
    if (_err >= 0) close(_err);
  }

  bool started() const { return _pid > 0; }
  pid_t pid() const { return _pid; }

  bool writeIn(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::write(_in, bytes.data() + off, bytes.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  void closeIn() {
    if (_in >= 0) close(_in);
    _in = -1;
  }

  // Reads output until `out` contains `needle` (true) or the deadline passes.
  bool waitForOutput(const std::string& needle, int timeout_ms = 5000) {
    return waitUntil([&] { return out.find(needle) != std::string::npos; }, timeout_ms);
  }
  bool waitForStderr(const std::string& needle, int timeout_ms = 5000) {
    return waitUntil([&] { return err.find(needle) != std::string::npos; }, timeout_ms);
  }

  // Waits for the child to end on its own; the exit status, or -1 on timeout,
  // or 128+signal when killed by a signal.
  int waitExit(int timeout_ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (_status == kRunning) {
      pump(20);
      reap(false);
      if (std::chrono::steady_clock::now() > deadline) return -1;
    }
    pump(0);
    return _status;
  }

  void kill() {
    if (_pid > 0 && _status == kRunning) {
      ::kill(_pid, SIGKILL);
      reap(true);
    }
  }

  std::string out;
  std::string err;

private:
  static constexpr int kRunning = -1000;

  template <typename Pred>
  bool waitUntil(Pred done, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (!pump(20) && _status != kRunning) return done();
      reap(false);
    }
  }

  // Moves available output into `out`/`err`; false when both pipes are closed.
  bool pump(int wait_ms) {
    pollfd fds[2] = {{_out, POLLIN, 0}, {_err, POLLIN, 0}};
    int open_fds = (_out >= 0) + (_err >= 0);
    if (open_fds == 0) {
      if (wait_ms > 0) usleep(static_cast<useconds_t>(wait_ms) * 1000);
      return false;
    }
    poll(fds, 2, wait_ms);
    drain(_out, out);
    drain(_err, err);
    return true;
  }

  static void drain(int& fd, std::string& into) {
    if (fd < 0) return;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof(buf));
      if (n > 0) {
        into.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) {
        close(fd);
        fd = -1;
      }
      return;
    }
  }

  void reap(bool block) {
    if (_pid <= 0 || _status != kRunning) return;
    int st = 0;
    pid_t r = waitpid(_pid, &st, block ? 0 : WNOHANG);
    if (r == _pid) _status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

  pid_t _pid = -1;
  int _in = -1, _out = -1, _err = -1;
  int _status = kRunning;
};

// A fresh temporary directory, removed with everything below it at the end.
class TempDir {
public:
  TempDir() {
    char tmpl[] = "/tmp/tarnwick-test-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path = tmpl;
  }
  ~TempDir() {
    if (!path.empty()) {
      std::string cmd = "rm -rf '" + path + "'";
      if (system(cmd.c_str()) != 0) {
      }
    }
  }
  std::string path;
};

}  // namespace testproc

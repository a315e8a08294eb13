/*
 * Starts a child with stdout and stderr on two pipes and collects what it writes in memory while
 * the caller waits for a line or for the exit. Both waits go through pump, which reads both pipes,
 * so the child cannot block on a full one. A status of -2 means the child has not been reaped yet,
 * and the destructor kills its process group in that case.
 */
#include "hub_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

// POSIX leaves it to the program to declare this.
extern char** environ;

namespace brackle_test {

namespace {
long long nowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}
}  // namespace

HubProcess::HubProcess(const std::vector<std::string>& args) {
  int out[2], err[2];
  // Close-on-exec keeps these descriptors out of the child; its copies on 1 and 2, made by dup2,
  // stay open.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // A process group of its own, so the clean-up reaches whatever it started.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  if (posix_spawn(&_pid, argv[0], &fa, &attr, argv.data(), environ) != 0) _pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  // If the parent kept the write ends, its reads would never see the end of the output.
  close(out[1]);
  close(err[1]);
  _out_fd = out[0];
  _err_fd = err[0];
}

HubProcess::~HubProcess() {
  // Once reaped, the number may belong to another process, so it must not be signalled.
  if (_pid > 0 && _status == -2) {
    kill(-_pid, SIGKILL);
    waitpid(_pid, nullptr, 0);
  }
  if (_out_fd >= 0) close(_out_fd);
  if (_err_fd >= 0) close(_err_fd);
}

void HubProcess::pump(int timeout_ms) {
  // poll skips negative descriptors, so a pipe that has ended drops out.
  pollfd fds[2] = {{_out_fd, POLLIN, 0}, {_err_fd, POLLIN, 0}};
  if (poll(fds, 2, timeout_ms) <= 0) return;
  char buf[4096];
  for (int i = 0; i < 2; ++i) {
    if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
    ssize_t n = read(fds[i].fd, buf, sizeof buf);
    if (n > 0) (i == 0 ? _out : _err).append(buf, size_t(n));
    if (n == 0) {
      close(fds[i].fd);
      (i == 0 ? _out_fd : _err_fd) = -1;
    }
  }
}

bool HubProcess::readLine(std::string* line, int timeout_ms) {
  long long deadline = nowMs() + timeout_ms;
  for (;;) {
    // The buffer is searched before any read, since one read may bring several lines.
    auto nl = _out.find('\n');
    if (nl != std::string::npos) {
      *line = _out.substr(0, nl);
      _out.erase(0, nl + 1);
      return true;
    }
    long long left = deadline - nowMs();
    if (left <= 0 || (_out_fd < 0 && _err_fd < 0)) return false;
    pump(int(left));
  }
}

int HubProcess::waitExit(int timeout_ms) {
  long long deadline = nowMs() + timeout_ms;
  while (_status == -2) {
    int st = 0;
    pid_t r = waitpid(_pid, &st, WNOHANG);
    if (r == _pid) {
      _status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      break;
    }
    // A timeout leaves the status at -2, so the caller may wait again.
    if (nowMs() > deadline) return -1;
    pump(10);
  }
  // The pipes close when the hub has gone; a bounded drain in case something kept them open.
  long long drain_until = nowMs() + 2000;
  while ((_out_fd >= 0 || _err_fd >= 0) && nowMs() < drain_until) pump(100);
  return _status;
}

void HubProcess::signal(int sig) {
  if (_pid > 0) kill(_pid, sig);
}

int HubProcess::stop(int sig, int timeout_ms) {
  if (_pid > 0 && _status == -2) kill(_pid, sig);
  return waitExit(timeout_ms);
}

int listeningPort(const std::string& line) {
  const std::string prefix = "brackle-ether: listening on ";
  if (line.compare(0, prefix.size(), prefix) != 0) return 0;
  auto colon = line.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(line.c_str() + colon + 1);
}

}  // namespace brackle_test

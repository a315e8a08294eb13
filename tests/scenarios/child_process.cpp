/*
 * Runs one program through fork and execve and follows it until wait4 has collected it. The
 * methods share _reaped: start clears it, running and kill set it, and once it is set the pid is
 * not signalled again, since the kernel may reuse the number. waitExit, stop and waitForLine all
 * learn of the exit through running. Output goes to a file that is read afresh on each look, so a
 * child never blocks on an unread pipe.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

extern char** environ;

namespace scenario {

namespace {

// Polling step of the waits below; the waits themselves are bounded by their deadlines.
constexpr int kPollMs = 5;

// ms must stay below 1000, because nanosleep rejects a tv_nsec of a full second or more.
void napMs(int ms) {
  timespec ts{0, ms * 1000000L};
  nanosleep(&ts, nullptr);
}

// Without '=' find gives npos and the whole entry is the name, which is how a bare "NAME" works.
std::string varName(const std::string& entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

long long monotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

ChildProcess::~ChildProcess() { kill(); }

bool ChildProcess::start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& log_path, std::string* err) {
  // Ends and reaps an earlier child first; its pid is overwritten below.
  kill();
  if (argv.empty()) {
    *err = "no program";
    return false;
  }
  _log_path = log_path;
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) {
    *err = "cannot open " + log_path + ": " + std::strerror(errno);
    return false;
  }

  // Everything the child needs is built before fork: after it only
  // async-signal-safe calls are allowed (the test process has threads).
  std::set<std::string> replaced;
  // With {"A=1", "B"} both inherited values are dropped and only A=1 is added back, so B is gone.
  for (const auto& e : env) replaced.insert(varName(e));
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e)
    if (!replaced.count(varName(*e))) env_strings.push_back(*e);
  for (const auto& e : env)
    if (e.find('=') != std::string::npos) env_strings.push_back(e);
  // These point into the strings, so they are filled only once the string vectors have stopped
  // growing.
  std::vector<char*> envp, args;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) {
    *err = std::string("fork: ") + std::strerror(errno);
    ::close(log_fd);
    return false;
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) _exit(126);  // the test died before the prctl took effect
    int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) ::dup2(null_fd, 0);
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
    ::execve(args[0], args.data(), envp.data());
    const char msg[] = "child_process: exec failed\n";
    ssize_t ignored = ::write(2, msg, sizeof msg - 1);
    (void)ignored;
    _exit(127);
  }
  ::close(log_fd);
  _pid = pid;
  _reaped = false;
  _status = -1;
  _usage = rusage{};
  return true;
}

bool ChildProcess::running() {
  if (_reaped) return false;
  int st = 0;
  pid_t r = ::wait4(_pid, &st, WNOHANG, &_usage);
  if (r == _pid) {
    _reaped = true;
    // A death by SIGKILL (9) is reported as 137.
    _status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
    return false;
  }
  return true;
}

int ChildProcess::waitExit(int timeout_ms) {
  long long deadline = monotonicMs() + timeout_ms;
  while (running()) {
    if (monotonicMs() >= deadline) return -1;
    napMs(kPollMs);
  }
  return _status;
}

int ChildProcess::stop(int timeout_ms) {
  if (!running()) return _status;
  ::kill(_pid, SIGTERM);
  int st = waitExit(timeout_ms);
  if (st != -1) return st;
  kill();
  return _status;
}

void ChildProcess::kill() {
  if (_reaped) return;
  ::kill(_pid, SIGKILL);
  int st = 0;
  // SIGKILL can't be caught, so this blocking wait is short; a signal interrupting it must not
  // leave a zombie.
  while (::wait4(_pid, &st, 0, &_usage) < 0 && errno == EINTR) {
  }
  _reaped = true;
  _status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
}

std::string ChildProcess::log() const {
  std::ifstream in(_log_path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool ChildProcess::waitForLine(const std::string& prefix, std::string* line, int timeout_ms) {
  long long deadline = monotonicMs() + timeout_ms;
  for (;;) {
    // Sampled before the log is read: a child that writes its line and exits in between still gets
    // that line found.
    bool was_running = running();
    std::istringstream text(log());
    std::string l;
    // Only whole lines count: the last one may still be in the middle of being written.
    while (std::getline(text, l))
      if (!text.eof() && l.compare(0, prefix.size(), prefix) == 0) {
        *line = l;
        return true;
      }
    if (!was_running || monotonicMs() >= deadline) return false;
    napMs(kPollMs);
  }
}

}  // namespace scenario

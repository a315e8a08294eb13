#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace brackle {

namespace {
// The soft limit before raiseDescriptorLimit(): what children get back.
rlimit g_child_nofile{};
bool g_nofile_raised = false;
}  // namespace

unsigned long long raiseDescriptorLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
  if (!g_nofile_raised) g_child_nofile = r;
  g_nofile_raised = true;
  if (r.rlim_cur < r.rlim_max) {
    rlimit up = r;
    up.rlim_cur = r.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &up) == 0) r = up;
  }
  return static_cast<unsigned long long>(r.rlim_cur);
}

long long monotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

pid_t spawnLogged(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                  const std::string& log, std::string* err) {
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    *err = "cannot open log " + log + ": " + std::strerror(errno);
    return -1;
  }
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  for (const auto& x : extra_env) {
    std::string key = x.substr(0, x.find('=') + 1);
    for (auto it = env.begin(); it != env.end();) it = it->compare(0, key.size(), key) == 0 ? env.erase(it) : it + 1;
    env.push_back(x);
  }
  // Everything the child needs is built before fork: after it only
  // async-signal-safe calls, as the launcher may have other threads.
  std::vector<char*> av, ev;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (const auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGINT, &dfl, nullptr);
    sigaction(SIGTERM, &dfl, nullptr);
    sigaction(SIGCHLD, &dfl, nullptr);
    sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (g_nofile_raised) setrlimit(RLIMIT_NOFILE, &g_child_nofile);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    execve(av[0], av.data(), ev.data());
    _exit(127);
  }
  int saved = errno;
  close(fd);
  if (pid < 0) {
    *err = std::string("cannot fork: ") + std::strerror(saved);
    return -1;
  }
  return pid;
}

bool reaped(pid_t pid, int* status) {
  int st = 0;
  pid_t r = waitpid(pid, &st, WNOHANG);
  if (r == pid) {
    *status = st;
    return true;
  }
  if (r < 0 && errno == ECHILD) {  // someone else reaped it: it has ended all the same
    *status = 0;
    return true;
  }
  return false;
}

bool waitEnded(pid_t pid, int timeout_ms, int* status) {
  long long deadline = monotonicMs() + timeout_ms;
  for (;;) {
    if (reaped(pid, status)) return true;
    if (monotonicMs() >= deadline) return false;
    usleep(5000);
  }
}

int terminate(pid_t pid, int grace_ms) {
  int st = 0;
  kill(pid, SIGTERM);
  if (waitEnded(pid, grace_ms, &st)) return st;
  return killNow(pid);
}

int killNow(pid_t pid) {
  int st = 0;
  kill(pid, SIGKILL);
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return st;
}

std::string describeStatus(int st) {
  if (WIFEXITED(st)) return "status " + std::to_string(WEXITSTATUS(st));
  if (WIFSIGNALED(st)) return "signal " + std::to_string(WTERMSIG(st)) + " (" + strsignal(WTERMSIG(st)) + ")";
  return "wait status " + std::to_string(st);
}

}  // namespace brackle

#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace brackle {

namespace {
// The soft limit before raiseDescriptorLimit(): what children get back.
rlimit g_child_nofile{};
bool g_nofile_raised = false;

// What the child of spawnLogged() works from. It shares the launcher's
// memory until its execve, so everything is built before the clone and the
// child only reads it, apart from `exec_errno`.
struct ChildStart {
  char* const* argv;
  char* const* envp;
  int log_fd;
  bool set_nice;
  int nice;
  bool realtime;
  pid_t parent;
  int exec_errno;  // written by the child when execve fails
};

constexpr size_t kChildStackBytes = 64 * 1024;

// Runs in the child on its own small stack, sharing the launcher's memory
// (and the calling thread's errno) while the calling thread is suspended.
// Other threads of the launcher still run, so only system calls here: no
// allocation, no locks. Not instrumented by the address sanitizer: its
// bookkeeping knows only the threads' stacks, and would take this one for a
// stack switch it cannot follow when the child ends.
__attribute__((no_sanitize_address)) int childMain(void* arg) {
  auto* c = static_cast<ChildStart*>(arg);
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != c->parent) _exit(127);  // the launcher died before the line above
  // A handler of the launcher must never run here, in its memory: every
  // caught signal goes back to its default before the mask (all blocked
  // by the caller) is cleared. The signals a node relies on start at their
  // defaults even where the launcher ignores them.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < _NSIG; s++) {
    struct sigaction cur {};
    if (sigaction(s, nullptr, &cur) != 0) continue;
    bool caught = (cur.sa_flags & SA_SIGINFO) != 0 || (cur.sa_handler != SIG_DFL && cur.sa_handler != SIG_IGN);
    bool node_needs = s == SIGINT || s == SIGTERM || s == SIGCHLD || s == SIGPIPE;
    if (caught || node_needs) sigaction(s, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (g_nofile_raised) setrlimit(RLIMIT_NOFILE, &g_child_nofile);
  if (c->set_nice) setpriority(PRIO_PROCESS, 0, c->nice);
  if (c->realtime) {
    sched_param rr{};
    rr.sched_priority = sched_get_priority_min(SCHED_RR);
    sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &rr);  // refused when not permitted: stays as set above
  }
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);  // dup2 clears the flag on 0
  if (devnull >= 0) dup2(devnull, 0);
  dup2(c->log_fd, 1);
  dup2(c->log_fd, 2);
  execve(c->argv[0], c->argv, c->envp);
  c->exec_errno = errno;
  _exit(127);
}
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
                  const std::string& log, std::string* err, ChildPriority priority) {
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
  std::vector<char*> av, ev;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (const auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  int nice = 0;
  bool set_nice = false;
  if (priority.nice_increment != 0) {
    errno = 0;
    int now = getpriority(PRIO_PROCESS, 0);
    set_nice = errno == 0;
    nice = std::clamp(now + priority.nice_increment, -20, 19);
  }
  ChildStart c{av.data(), ev.data(), fd, set_nice, nice, priority.realtime, getpid(), 0};
  // The child borrows the launcher's memory until it runs the program
  // (vfork semantics), so a start costs the same however large the launcher
  // has grown; a fork copied its page tables for every node. Its stack has a
  // guard page below it.
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* stack = mmap(nullptr, kChildStackBytes + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    *err = std::string("cannot start ") + argv[0] + ": " + std::strerror(errno);
    close(fd);
    return -1;
  }
  mprotect(stack, page, PROT_NONE);
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  // Returns once the child has called execve or ended: the calling thread
  // is its parent (its parent-death signal follows this thread).
  pid_t pid = clone(childMain, static_cast<char*>(stack) + page + kChildStackBytes, CLONE_VM | CLONE_VFORK | SIGCHLD, &c);
  int saved = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  munmap(stack, kChildStackBytes + page);
  close(fd);
  if (pid < 0) {
    *err = std::string("cannot start ") + argv[0] + ": " + std::strerror(saved);
    return -1;
  }
  if (c.exec_errno != 0) {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    *err = std::string("cannot run ") + argv[0] + ": " + std::strerror(c.exec_errno);
    return -1;
  }
  return pid;
}

bool hasEnded(pid_t pid) {
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid;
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
  kill(pid, SIGTERM);
  return awaitStop(pid, grace_ms);
}

int awaitStop(pid_t pid, int grace_ms) {
  int st = 0;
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

// The launcher's child processes: what a started program gets (environment,
// log, stdin, signals, descriptor limit, nice value), a program that cannot
// run, and the parent-death signal that follows the starting thread (and
// the kept launch threads that therefore outlive their children).
#include "process.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "launch_threads.h"
#include "run_files.h"

namespace brackle {
namespace {

constexpr int kEndMs = 20000;

struct ProcessTest : ::testing::Test {
  std::string dir;
  void SetUp() override {
    char t[] = "/tmp/process-test-XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir = t;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // Runs `argv` to its end; returns its log.
  std::string run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                  ChildPriority priority = {}) {
    std::string err, log = dir + "/child.log";
    std::remove(log.c_str());
    pid_t pid = spawnLogged(argv, env, log, &err, priority);
    EXPECT_GT(pid, 0) << err;
    int st = 0;
    if (pid > 0 && !waitEnded(pid, kEndMs, &st)) killNow(pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << describeStatus(st);
    return readFile(log);
  }
  static std::string field(const std::string& text, const std::string& name) {
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
      if (l.rfind(name, 0) == 0) return l.substr(name.size());
    return "?";
  }
};

TEST_F(ProcessTest, TheChildGetsItsEnvironmentLogAndNoInput) {
  setenv("PROCESS_TEST_A", "old", 1);
  std::string log = dir + "/kept.log", err;
  { std::ofstream(log) << "earlier\n"; }
  pid_t pid = spawnLogged({"/bin/sh", "-c", "echo \"$PROCESS_TEST_A $PROCESS_TEST_B\"; echo to-stderr >&2; read x || echo no-input"},
                          {"PROCESS_TEST_A=new", "PROCESS_TEST_B=b"}, log, &err);
  ASSERT_GT(pid, 0) << err;
  int st = 0;
  ASSERT_TRUE(waitEnded(pid, kEndMs, &st));
  EXPECT_EQ(readFile(log), "earlier\nnew b\nto-stderr\nno-input\n");
  unsetenv("PROCESS_TEST_A");
}

TEST_F(ProcessTest, SignalsLimitAndNiceStartFromTheDefaults) {
  // The launcher ignores SIGPIPE, blocks SIGTERM and catches SIGUSR1; its
  // descriptor limit is raised. None of that reaches a node.
  rlimit before{};
  getrlimit(RLIMIT_NOFILE, &before);
  raiseDescriptorLimit();
  struct sigaction ign {}, caught {}, old_pipe {}, old_usr1 {};
  ign.sa_handler = SIG_IGN;
  caught.sa_handler = [](int) {};
  sigaction(SIGPIPE, &ign, &old_pipe);
  sigaction(SIGUSR1, &caught, &old_usr1);
  sigset_t term, old_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old_mask);

  std::string status = run({"/bin/cat", "/proc/self/status"});
  EXPECT_EQ(field(status, "SigBlk:\t"), "0000000000000000");
  EXPECT_EQ(field(status, "SigIgn:\t"), "0000000000000000");
  std::string limits = run({"/bin/cat", "/proc/self/limits"});
  std::istringstream soft(field(limits, "Max open files"));
  unsigned long long soft_limit = 0;
  soft >> soft_limit;
  EXPECT_EQ(soft_limit, static_cast<unsigned long long>(before.rlim_cur));
  errno = 0;
  int mine = getpriority(PRIO_PROCESS, 0);
  EXPECT_EQ(run({"/usr/bin/nice"}, {}, {5, false}), std::to_string(std::min(mine + 5, 19)) + "\n");
  EXPECT_EQ(run({"/usr/bin/nice"}), std::to_string(mine) + "\n");

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  sigaction(SIGUSR1, &old_usr1, nullptr);
}

TEST_F(ProcessTest, ARealTimeChildRunsRoundRobinWherePermitted) {
  // Whether this process may ask for it: try on a thread of its own.
  bool permitted = false;
  std::thread([&] {
    sched_param rr{};
    rr.sched_priority = sched_get_priority_min(SCHED_RR);
    permitted = pthread_setschedparam(pthread_self(), SCHED_RR, &rr) == 0;
  }).join();
  std::istringstream stat(run({"/bin/cat", "/proc/self/stat"}, {}, {0, true}));
  std::string f;
  for (int i = 1; i <= 41 && stat >> f; i++) {
  }  // field 41: the scheduling policy (the name in field 2 has no space here)
  EXPECT_EQ(f, std::to_string(permitted ? SCHED_RR : SCHED_OTHER));
  EXPECT_EQ(run({"/usr/bin/nice"}, {}, {0, true}), std::to_string(getpriority(PRIO_PROCESS, 0)) + "\n");
}

TEST_F(ProcessTest, AProgramThatCannotRunIsAnErrorNamingIt) {
  std::string err;
  EXPECT_EQ(spawnLogged({dir + "/missing"}, {}, dir + "/x.log", &err), -1);
  EXPECT_EQ(err, "cannot run " + dir + "/missing: No such file or directory");
  EXPECT_EQ(spawnLogged({"/bin/true"}, {}, dir + "/no/such/dir.log", &err), -1);
  EXPECT_EQ(err.rfind("cannot open log " + dir + "/no/such/dir.log", 0), 0u) << err;
}

TEST_F(ProcessTest, AChildGetsSigtermWhenTheThreadThatStartedItEnds) {
  pid_t pid = -1;
  std::string err;
  std::thread([&] { pid = spawnLogged({"/bin/sleep", "600"}, {}, dir + "/sleep.log", &err); }).join();
  ASSERT_GT(pid, 0) << err;
  int st = 0;
  if (!waitEnded(pid, kEndMs, &st)) st = killNow(pid);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << describeStatus(st);
}

TEST_F(ProcessTest, ChildrenOfKeptLaunchThreadsLiveUntilTheThreadsAreDismissed) {
  LaunchThreads launchers;
  std::vector<pid_t> pids(6, -1);
  std::vector<bool> by_kept(pids.size(), false);
  std::vector<std::string> errs(pids.size());
  const std::thread::id caller = std::this_thread::get_id();
  for (int round = 0; round < 2; round++) {  // the second round reuses the threads
    launchers.run(3, 3, [&](size_t i) {
      size_t k = round * 3 + i;
      ASSERT_EQ(pids[k], -1) << "index " << i << " ran twice";
      by_kept[k] = std::this_thread::get_id() != caller;
      pids[k] = spawnLogged({"/bin/sleep", "600"}, {}, dir + "/sleep" + std::to_string(k) + ".log", &errs[k]);
    });
  }
  for (size_t k = 0; k < pids.size(); k++) ASSERT_GT(pids[k], 0) << errs[k];
  int st = 0;
  // A thread that had ended would have taken its child with it by now.
  for (pid_t pid : pids) EXPECT_FALSE(waitEnded(pid, 100, &st)) << describeStatus(st);
  launchers.dismiss();
  for (size_t k = 0; k < pids.size(); k++) {
    // The calling thread's own children stay until it ends.
    if (!by_kept[k]) {
      killNow(pids[k]);
      continue;
    }
    if (!waitEnded(pids[k], kEndMs, &st)) st = killNow(pids[k]);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << describeStatus(st);
  }
}

}  // namespace
}  // namespace brackle

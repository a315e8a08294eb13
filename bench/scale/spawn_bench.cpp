// spawn: what one process start costs the launcher, by the launcher's size.
// The launcher of a large mesh holds a lot of memory (clients, buffers, the
// web view's state); a start that copies its page tables grows with it. For
// each size the bench grows its own heap to that many MB (touched), then
// starts --starts children of --program with spawnLogged and, for
// comparison, with a plain fork and execve, and prints the mean ms per
// start. The children are reaped after each batch.
//
//   build/bin/spawn_bench --sizes-mb 0,512,2048 --starts 500
#include <CLI/CLI.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "process.h"

namespace {

// The comparison: what spawnLogged did before, without its details.
pid_t forkExec(const std::string& program) {
  pid_t pid = fork();
  if (pid == 0) {
    char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
    execv(argv[0], argv);
    _exit(127);
  }
  return pid;
}

double msPerStart(int starts, const std::function<pid_t()>& start) {
  std::vector<pid_t> pids;
  long long t0 = brackle::monotonicMs();
  for (int i = 0; i < starts; i++) pids.push_back(start());
  double ms = static_cast<double>(brackle::monotonicMs() - t0) / starts;
  for (pid_t p : pids)
    if (p > 0) waitpid(p, nullptr, 0);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Cost of one process start by the launcher's size: spawnLogged against fork and execve"};
  std::vector<int> sizes{0, 512, 2048};
  int starts = 500;
  std::string program = "/bin/true";
  app.add_option("--sizes-mb", sizes, "Launcher heap sizes to measure at, in MB")->delimiter(',')->capture_default_str();
  app.add_option("--starts", starts, "Starts per size and method")->check(CLI::Range(1, 100000))->capture_default_str();
  app.add_option("--program", program, "The program started")->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  std::vector<std::vector<char>> heap;
  size_t have_mb = 0;
  std::printf("%10s %18s %18s\n", "heap MB", "spawnLogged ms", "fork+exec ms");
  for (int mb : sizes) {
    for (; have_mb < static_cast<size_t>(mb); have_mb++) heap.emplace_back(1 << 20, 1);  // touched pages
    std::string err, log = "/dev/null";
    double spawn = msPerStart(starts, [&] {
      pid_t p = brackle::spawnLogged({program}, {}, log, &err);
      if (p < 0) std::fprintf(stderr, "spawn: %s\n", err.c_str());
      return p;
    });
    double forked = msPerStart(starts, [&] { return forkExec(program); });
    std::printf("%10zu %18.3f %18.3f\n", have_mb, spawn, forked);
    std::fflush(stdout);
  }
  return 0;
}

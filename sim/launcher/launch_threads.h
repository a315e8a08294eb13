// Threads that start child processes and then stay until they are
// dismissed. A child's parent-death signal follows the thread that started
// it, so a launch spread over several threads needs threads that outlive
// their children: these end only in dismiss() (or the destructor), which the
// owner calls once its children are stopped.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace brackle {

class LaunchThreads {
 public:
  LaunchThreads() = default;
  ~LaunchThreads();  // dismiss()
  LaunchThreads(const LaunchThreads&) = delete;
  LaunchThreads& operator=(const LaunchThreads&) = delete;

  // Runs fn(i) for every i in [0, count) on the calling thread and up to
  // `threads` - 1 kept threads (made on first need; fewer when the machine
  // has no more), each taking the next index. Returns when all are done.
  void run(size_t count, unsigned threads, const std::function<void(size_t)>& fn);
  // Ends the kept threads: every child they started gets its parent-death signal.
  void dismiss();

 private:
  void serve();
  void work();

  std::mutex _mu;  // guards everything below
  std::condition_variable _wake, _done;
  std::vector<std::thread> _threads;
  const std::function<void(size_t)>* _fn = nullptr;
  size_t _count = 0, _next = 0;
  size_t _busy = 0;     // kept threads still in the current round
  uint64_t _round = 0;  // rounds handed out
  bool _stop = false;
};

}  // namespace brackle

#include "launch_threads.h"

#include <system_error>

namespace brackle {

LaunchThreads::~LaunchThreads() { dismiss(); }

void LaunchThreads::run(size_t count, unsigned threads, const std::function<void(size_t)>& fn) {
  std::unique_lock<std::mutex> lock(_mu);
  while (_threads.size() + 1 < threads) {
    try {
      _threads.emplace_back([this] { serve(); });
    } catch (const std::system_error&) {
      break;  // no more threads (the machine's task ids are used up): fewer helpers
    }
  }
  _fn = &fn;
  _count = count;
  _next = 0;
  _busy = _threads.size();
  _round++;
  _wake.notify_all();
  lock.unlock();
  work();
  lock.lock();
  _done.wait(lock, [this] { return _busy == 0; });
  _fn = nullptr;
}

void LaunchThreads::dismiss() {
  {
    std::lock_guard<std::mutex> lock(_mu);
    _stop = true;
  }
  _wake.notify_all();
  for (auto& t : _threads) t.join();
  _threads.clear();
  std::lock_guard<std::mutex> lock(_mu);
  _stop = false;
}

void LaunchThreads::serve() {
  // Made by run() under the lock, a thread first gets the lock once its
  // round is handed out, and takes part in it.
  std::unique_lock<std::mutex> lock(_mu);
  uint64_t seen = _round - 1;
  for (;;) {
    _wake.wait(lock, [&] { return _stop || _round != seen; });
    if (_stop) return;
    seen = _round;
    lock.unlock();
    work();
    lock.lock();
    if (--_busy == 0) _done.notify_all();
  }
}

void LaunchThreads::work() {
  std::unique_lock<std::mutex> lock(_mu);
  for (;;) {
    if (_next >= _count) return;
    size_t i = _next++;
    const auto* fn = _fn;
    lock.unlock();
    (*fn)(i);
    lock.lock();
  }
}

}  // namespace brackle

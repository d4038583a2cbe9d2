// Waiting helpers for the dispatch and promise tests: every wait has a generous limit so that a fault
// fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace brevant::test {

inline constexpr auto kPatience = std::chrono::seconds(20);

// A counter that blocks and tests can wait on.
class Counter {
 public:
  void add(int n = 1) {
    std::lock_guard lock(_mutex);
    _count += n;
    _cv.notify_all();
  }
  int count() const {
    std::lock_guard lock(_mutex);
    return _count;
  }
  // True once the count reached `n` within the patience limit.
  bool waitFor(int n) const {
    std::unique_lock lock(_mutex);
    return _cv.wait_for(lock, kPatience, [&] { return _count >= n; });
  }

 private:
  mutable std::mutex _mutex;
  mutable std::condition_variable _cv;
  int _count = 0;
};

// A gate that blocks wait in until a test opens it.
class Gate {
 public:
  void open() { _counter.add(); }
  bool wait() const { return _counter.waitFor(1); }

 private:
  Counter _counter;
};

// Polls a condition until it holds or the patience limit passes.
inline bool eventually(const std::function<bool()>& condition) {
  auto until = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace brevant::test

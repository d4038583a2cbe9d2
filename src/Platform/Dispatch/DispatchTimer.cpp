#include <algorithm>
#include <cmath>
#include <mutex>

#include "Platform/Dispatch/DispatchInternal.h"
#include "Platform/Dispatch/DispatchQueue.h"

namespace brevant {

namespace {

using Clock = DispatchQueue::Clock;

Clock::duration toDuration(double seconds) {
  if (!(seconds > 0)) return Clock::duration::zero();  // also NaN
  seconds = std::min(seconds, 1e9);                    // ~31 years: far enough, no overflow
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Created on any thread; its handler runs on the timer's queue. Each arming posts one asyncAfter block
// that holds only a weak reference, so dropping the last reference stops the timer.
class TimerImpl final : public DispatchTimer, public std::enable_shared_from_this<TimerImpl> {
 public:
  explicit TimerImpl(DispatchQueuePtr queue) : _queue(std::move(queue)) {}

  void schedule(double delaySeconds, double intervalSeconds) override {
    std::lock_guard lock(_mutex);
    _interval = toDuration(intervalSeconds);
    _next = Clock::now() + toDuration(delaySeconds);
    _scheduled = true;
    ++_generation;
    if (armable()) arm();
  }

  void setEventHandler(DispatchQueue::Block handler) override {
    std::lock_guard lock(_mutex);
    if (_cancelled) return;
    _handler = handler ? std::make_shared<DispatchQueue::Block>(std::move(handler)) : nullptr;
  }

  void resume() override {
    std::lock_guard lock(_mutex);
    if (_cancelled) return;
    if (_suspendCount == 0) {
      detail::reportDropped("resume of a timer", "resumed more often than suspended");
      return;
    }
    if (--_suspendCount == 0) {
      ++_generation;  // a fire still queued from before the suspension is stale
      if (armable()) arm();
    }
  }

  void suspend() override {
    std::lock_guard lock(_mutex);
    if (!_cancelled) ++_suspendCount;
  }

  void cancel() override {
    std::shared_ptr<DispatchQueue::Block> handler;
    {
      std::lock_guard lock(_mutex);
      _cancelled = true;
      handler = std::move(_handler);  // released outside the lock: it may hold this timer
    }
  }

  bool isCancelled() const override {
    std::lock_guard lock(_mutex);
    return _cancelled;
  }

 private:
  bool armable() const { return _scheduled && !_cancelled && _suspendCount == 0; }

  // Called with _mutex held.
  void arm() {
    std::weak_ptr<TimerImpl> weak = weak_from_this();
    uint64_t generation = _generation;
    // The timer holds its queue; a fire still waiting after the timer is gone must not.
    detail::asyncAfterWeak(_queue, std::max(_next, Clock::now()), [weak, generation] {
      if (auto self = weak.lock()) self->fire(generation);
    });
  }

  // Runs on the queue.
  void fire(uint64_t generation) {
    std::shared_ptr<DispatchQueue::Block> handler;
    {
      std::lock_guard lock(_mutex);
      if (generation != _generation || !armable()) return;
      if (_interval > Clock::duration::zero()) {
        // Fires missed while the queue was busy collapse into this one.
        auto now = Clock::now();
        _next += _interval;
        if (_next <= now) _next += ((now - _next) / _interval + 1) * _interval;
        arm();
      } else {
        _scheduled = false;
      }
      handler = _handler;
    }
    if (handler && *handler) (*handler)();
  }

  const DispatchQueuePtr _queue;
  mutable std::mutex _mutex;
  std::shared_ptr<DispatchQueue::Block> _handler;
  Clock::duration _interval{};
  Clock::time_point _next{};
  bool _scheduled = false;
  bool _cancelled = false;
  int _suspendCount = 1;  // created suspended
  uint64_t _generation = 0;
};

}  // namespace

std::shared_ptr<DispatchTimer> DispatchTimer::make(DispatchQueuePtr queue) {
  // Without a queue the handler runs on the default global queue.
  if (!queue) queue = DispatchQueue::global();
  return std::make_shared<TimerImpl>(std::move(queue));
}

}  // namespace brevant

// Dispatch queues: the stand-in for Grand Central Dispatch.
//
// A serial queue is one named thread with a FIFO of blocks and a suspend count. The global queues are a
// small pool of threads (concurrent) that adds threads while all of its threads are blocked. The main queue is a serial queue of its own (the engine's main
// thread), not the JavaScript thread. Blocks of a serial queue run one at a time in submission order.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace brevant {

enum class QoS { background, utility, userInitiated, userInteractive };

class DispatchQueue;
using DispatchQueuePtr = std::shared_ptr<DispatchQueue>;

class DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
 public:
  using Block = std::function<void()>;
  using Clock = std::chrono::steady_clock;

  virtual ~DispatchQueue() = default;

  // A new serial queue with its own thread named after the label (truncated to the 15 characters that
  // Linux thread names hold). Its thread ends once the queue is released and its blocks have run (a
  // block waiting in asyncAfter holds the queue; a queue released while suspended runs its blocks all
  // the same). Released from one of its own blocks, the thread finishes on its own (no join).
  static DispatchQueuePtr makeSerial(std::string label, QoS qos = QoS::userInitiated);
  // The main queue: one process-wide serial queue "com.tesmora.brevant.main", made on first use.
  static DispatchQueuePtr main();
  // The process-wide concurrent queue for a quality of service (one shared pool behind all of them).
  static DispatchQueuePtr global(QoS qos = QoS::userInitiated);
  // The queue whose block is running on the calling thread, or null.
  static DispatchQueue* current();

  virtual const std::string& label() const = 0;
  virtual bool isSerial() const = 0;

  // Queue a block; returns at once. An exception escaping a block is caught and dropped (the queue goes
  // on); engine code wraps its blocks in the exception catcher anyway.
  virtual void async(Block block) = 0;
  // Queue a block to run at (not before) the deadline on the monotonic clock.
  virtual void asyncAfter(Clock::time_point deadline, Block block) = 0;
  void asyncAfter(double secondsFromNow, Block block);
  // Queue a block to run at a deadline on the wall clock (seconds since 1970).
  void asyncAfterWall(double wallSeconds, Block block);
  // Run a block on the queue and wait for it. Called from a block of the same serial queue it runs the
  // block at once instead of deadlocking. On a global queue it runs on the calling thread. An escaping
  // exception is dropped as with async.
  virtual void sync(const Block& block) = 0;

  // Suspension counts: a suspended serial queue starts no block until every suspend has been resumed. A
  // block that runs at the moment of suspend is not interrupted. No effect on global queues.
  virtual void suspend() = 0;
  virtual void resume() = 0;

  // True when the calling thread runs a block of this queue.
  bool isCurrent() const { return current() == this; }
};

// A repeating timer whose handler runs on a queue (dispatch-source timer). Created suspended, as
// dispatch sources are: call resume() to arm it. cancel() stops it for good; a handler already queued
// does not run after cancel() has returned, unless it is already running. Dropping the last reference
// stops the timer as cancel() does.
class DispatchTimer {
 public:
  static std::shared_ptr<DispatchTimer> make(DispatchQueuePtr queue);
  virtual ~DispatchTimer() = default;

  // First fire after `delaySeconds`, then every `intervalSeconds` (0: fire once).
  virtual void schedule(double delaySeconds, double intervalSeconds) = 0;
  virtual void setEventHandler(DispatchQueue::Block handler) = 0;
  virtual void resume() = 0;
  virtual void suspend() = 0;
  virtual void cancel() = 0;
  virtual bool isCancelled() const = 0;
};
using DispatchTimerPtr = std::shared_ptr<DispatchTimer>;

}  // namespace brevant

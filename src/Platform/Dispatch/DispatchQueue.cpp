#include "Platform/Dispatch/DispatchQueue.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <queue>
#include <thread>
#include <vector>

#include "Platform/Dispatch/DispatchInternal.h"

namespace brevant {

namespace {

thread_local DispatchQueue* tlsCurrent = nullptr;

// Sets the current queue for the lifetime of a block run and restores the previous one.
class CurrentScope {
 public:
  explicit CurrentScope(DispatchQueue* q) : _previous(tlsCurrent) { tlsCurrent = q; }
  ~CurrentScope() { tlsCurrent = _previous; }
  CurrentScope(const CurrentScope&) = delete;
  CurrentScope& operator=(const CurrentScope&) = delete;

 private:
  DispatchQueue* _previous;
};

void setThreadName(const std::string& label) {
  std::string name = label.substr(0, 15);
  pthread_setname_np(pthread_self(), name.c_str());
}

// Runs a block; an escaping exception is reported on stderr and dropped.
void runBlock(const DispatchQueue::Block& block, const std::string& label) noexcept {
  try {
    block();
  } catch (const std::exception& e) {
    detail::reportDropped(("a block of queue " + label).c_str(), e.what());
  } catch (...) {
    detail::reportDropped(("a block of queue " + label).c_str(), "unknown exception");
  }
}

// A value constructed on first use and never destroyed, so that threads still running at process exit
// never see it torn down.
template <class T>
class NeverDestroyed {
 public:
  template <class... Args>
  explicit NeverDestroyed(Args&&... args) {
    ::new (static_cast<void*>(_storage)) T(std::forward<Args>(args)...);
  }
  T& get() { return *std::launder(reinterpret_cast<T*>(_storage)); }

 private:
  alignas(T) unsigned char _storage[sizeof(T)];
};

// ---------------------------------------------------------------------------------------------------
// The one timer thread behind every asyncAfter: a heap of deadlines; at a deadline the block is queued
// on its queue. Lives on its own thread for the whole process.
class TimerThread {
 public:
  static TimerThread& instance() {
    static NeverDestroyed<TimerThread> timer;
    return timer.get();
  }

  TimerThread() : _thread([this] { loop(); }) { _thread.detach(); }

  void add(DispatchQueue::Clock::time_point deadline, DispatchQueuePtr queue, DispatchQueue::Block block) {
    push(Entry{deadline, 0, std::move(queue), {}, std::move(block)});
  }
  void addWeak(DispatchQueue::Clock::time_point deadline, std::weak_ptr<DispatchQueue> queue,
               DispatchQueue::Block block) {
    push(Entry{deadline, 0, nullptr, std::move(queue), std::move(block)});
  }

 private:
  struct Entry {
    DispatchQueue::Clock::time_point deadline;
    uint64_t seq;                       // keeps equal deadlines in submission order
    DispatchQueuePtr queue;             // held until the deadline, as a queued block would be
    std::weak_ptr<DispatchQueue> weak;  // or not held: the block is dropped if the queue is gone
    DispatchQueue::Block block;
  };

  void push(Entry e) {
    {
      std::lock_guard lock(_mutex);
      e.seq = _nextSeq++;
      _heap.push(std::move(e));
    }
    _cv.notify_one();
  }
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const {
      return a.deadline != b.deadline ? a.deadline > b.deadline : a.seq > b.seq;
    }
  };

  void loop() {
    setThreadName("brevant.timer");
    std::unique_lock lock(_mutex);
    for (;;) {
      if (_heap.empty()) {
        _cv.wait(lock);
        continue;
      }
      auto deadline = _heap.top().deadline;
      if (DispatchQueue::Clock::now() < deadline) {
        _cv.wait_until(lock, deadline);
        continue;
      }
      // priority_queue::top is const; the entry is moved out before pop.
      Entry e = std::move(const_cast<Entry&>(_heap.top()));
      _heap.pop();
      lock.unlock();
      // The queue reference travels with the block, so its last release happens on the queue's own
      // thread and never makes this thread wait for a queue to drain.
      DispatchQueuePtr queue = e.queue ? std::move(e.queue) : e.weak.lock();
      if (queue) {
        DispatchQueue* q = queue.get();
        q->async([queue = std::move(queue), block = std::move(e.block)] { block(); });
      }
      e.block = nullptr;  // a dropped block goes here, unlocked
      lock.lock();
    }
  }

  std::mutex _mutex;
  std::condition_variable _cv;
  std::priority_queue<Entry, std::vector<Entry>, Later> _heap;
  uint64_t _nextSeq = 0;
  std::thread _thread;
};

// ---------------------------------------------------------------------------------------------------
// State of a serial queue shared between the queue object and its thread, so that the thread can finish
// the remaining blocks after the object is gone.
struct SerialCore {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<DispatchQueue::Block> blocks;
  int suspendCount = 0;
  bool stopping = false;
  DispatchQueue* owner = nullptr;  // null once the queue object is destroyed
  std::string label;
};

void serialLoop(const std::shared_ptr<SerialCore>& core) {
  setThreadName(core->label);
  std::unique_lock lock(core->mutex);
  for (;;) {
    core->cv.wait(lock, [&] {
      return (!core->blocks.empty() && (core->suspendCount == 0 || core->stopping)) ||
             (core->stopping && core->blocks.empty());
    });
    if (core->blocks.empty()) return;  // stopping and drained
    DispatchQueue::Block block = std::move(core->blocks.front());
    core->blocks.pop_front();
    DispatchQueue* owner = core->owner;
    lock.unlock();
    {
      CurrentScope scope(owner);
      runBlock(block, core->label);
      // Destroyed here, unlocked: its captures may hold the last reference to the queue.
      block = nullptr;
    }
    lock.lock();
  }
}

// A serial queue: one named thread, a FIFO and a suspend count. Blocks run on its thread only.
class SerialQueue final : public DispatchQueue {
 public:
  SerialQueue(std::string label, QoS qos) : _core(std::make_shared<SerialCore>()) {
    _core->label = std::move(label);
    _core->owner = this;
    _thread = std::thread([core = _core] { serialLoop(core); });
  }

  ~SerialQueue() override {
    {
      std::lock_guard lock(_core->mutex);
      _core->stopping = true;
      _core->owner = nullptr;
    }
    _core->cv.notify_all();
    if (std::this_thread::get_id() == _thread.get_id()) {
      // Released by one of its own blocks: the thread finishes the rest on its own.
      if (tlsCurrent == this) tlsCurrent = nullptr;
      _thread.detach();
    } else {
      _thread.join();
    }
  }

  const std::string& label() const override { return _core->label; }
  bool isSerial() const override { return true; }

  void async(Block block) override {
    if (!block) return;
    // The block may hold the last reference to this queue (asyncAfter hands its reference over), so
    // once it is queued `this` may be gone: only the local core reference is used after that.
    auto core = _core;
    {
      std::lock_guard lock(core->mutex);
      core->blocks.push_back(std::move(block));
    }
    core->cv.notify_one();
  }

  void asyncAfter(Clock::time_point deadline, Block block) override {
    if (!block) return;
    TimerThread::instance().add(deadline, shared_from_this(), std::move(block));
  }

  void sync(const Block& block) override {
    if (!block) return;
    if (isCurrent()) {
      runBlock(block, _core->label);
      return;
    }
    struct Done {
      std::mutex mutex;
      std::condition_variable cv;
      bool done = false;
    };
    auto done = std::make_shared<Done>();
    async([&block, done] {
      // The caller waits, so the reference to its block stays valid until `done` is set.
      struct Signal {
        Done& d;
        ~Signal() {
          std::lock_guard lock(d.mutex);
          d.done = true;
          d.cv.notify_all();
        }
      } signal{*done};
      block();
    });
    std::unique_lock lock(done->mutex);
    done->cv.wait(lock, [&] { return done->done; });
  }

  void suspend() override {
    std::lock_guard lock(_core->mutex);
    ++_core->suspendCount;
  }

  void resume() override {
    bool wake = false;
    {
      std::lock_guard lock(_core->mutex);
      if (_core->suspendCount == 0) {
        detail::reportDropped(("resume of queue " + _core->label).c_str(),
                              "resumed more often than suspended");
        return;
      }
      wake = --_core->suspendCount == 0;
    }
    if (wake) _core->cv.notify_all();
  }

 private:
  std::shared_ptr<SerialCore> _core;
  std::thread _thread;
};

// ---------------------------------------------------------------------------------------------------
// The shared pool of worker threads behind every global queue. Lives for the whole process.
// Blocks that wait (on a promise, a semaphore) must not starve the pool: when no worker has taken a job
// for a while and none is idle, a watchdog adds a worker, which ends again after a quiet spell.
class GlobalPool {
 public:
  static GlobalPool& instance() {
    static NeverDestroyed<GlobalPool> pool;
    return pool.get();
  }

  GlobalPool() : _baseThreads(std::clamp(std::thread::hardware_concurrency(), 4u, 8u)) {
    std::lock_guard lock(_mutex);
    for (unsigned i = 0; i < _baseThreads; ++i) spawnLocked();
    std::thread([this] { watch(); }).detach();
  }

  void add(DispatchQueue* owner, DispatchQueue::Block block) {
    bool starving;
    {
      std::lock_guard lock(_mutex);
      _jobs.push_back(Job{owner, std::move(block)});
      starving = _idle == 0;
    }
    _cv.notify_one();
    if (starving) _watchCv.notify_one();
  }

 private:
  struct Job {
    DispatchQueue* owner;
    DispatchQueue::Block block;
  };
  static constexpr unsigned kMaxThreads = 64;
  static constexpr auto kStall = std::chrono::milliseconds(50);
  static constexpr auto kQuietSpell = std::chrono::seconds(10);

  void spawnLocked() {
    ++_threads;
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    setThreadName("brevant.global");
    std::unique_lock lock(_mutex);
    for (;;) {
      ++_idle;
      bool got = _cv.wait_for(lock, kQuietSpell, [&] { return !_jobs.empty(); });
      --_idle;
      if (!got) {
        if (_threads > _baseThreads) {
          --_threads;
          return;
        }
        continue;
      }
      Job job = std::move(_jobs.front());
      _jobs.pop_front();
      ++_taken;
      if (_idle == 0 && !_jobs.empty()) _watchCv.notify_one();  // maybe the last free worker
      lock.unlock();
      {
        CurrentScope scope(job.owner);
        runBlock(job.block, job.owner->label());
        job.block = nullptr;
      }
      lock.lock();
    }
  }

  void watch() {
    setThreadName("brevant.pool");
    std::unique_lock lock(_mutex);
    for (;;) {
      _watchCv.wait(lock, [&] { return !_jobs.empty() && _idle == 0; });
      uint64_t taken = _taken;
      bool moved = _watchCv.wait_until(lock, std::chrono::steady_clock::now() + kStall,
                                       [&] { return _taken != taken || _idle != 0 || _jobs.empty(); });
      if (!moved && _threads < kMaxThreads) spawnLocked();
    }
  }

  const unsigned _baseThreads;
  std::mutex _mutex;
  std::condition_variable _cv;
  std::condition_variable _watchCv;
  std::deque<Job> _jobs;
  unsigned _threads = 0;
  unsigned _idle = 0;
  uint64_t _taken = 0;
};

// A global (concurrent) queue: a label in front of the shared pool. Blocks run on any pool thread.
class GlobalQueue final : public DispatchQueue {
 public:
  explicit GlobalQueue(std::string label) : _label(std::move(label)) {}

  const std::string& label() const override { return _label; }
  bool isSerial() const override { return false; }
  void async(Block block) override {
    if (block) GlobalPool::instance().add(this, std::move(block));
  }
  void asyncAfter(Clock::time_point deadline, Block block) override {
    if (block) TimerThread::instance().add(deadline, shared_from_this(), std::move(block));
  }
  // Runs on the calling thread, as a concurrent queue may: no pool thread is needed, none can deadlock.
  void sync(const Block& block) override {
    if (!block) return;
    CurrentScope scope(this);
    runBlock(block, _label);
  }
  void suspend() override {}
  void resume() override {}

 private:
  std::string _label;
};

}  // namespace

namespace detail {

void asyncAfterWeak(std::weak_ptr<DispatchQueue> queue, DispatchQueue::Clock::time_point deadline,
                    DispatchQueue::Block block) {
  if (block) TimerThread::instance().addWeak(deadline, std::move(queue), std::move(block));
}

void reportDropped(const char* where, const char* what) noexcept {
  std::fprintf(stderr, "brevant: dropped an error in %s: %s\n", where, what);
}

}  // namespace detail

DispatchQueuePtr DispatchQueue::makeSerial(std::string label, QoS qos) {
  return std::make_shared<SerialQueue>(std::move(label), qos);
}

DispatchQueuePtr DispatchQueue::main() {
  static NeverDestroyed<DispatchQueuePtr> queue(makeSerial("com.tesmora.brevant.main"));
  return queue.get();
}

DispatchQueuePtr DispatchQueue::global(QoS qos) {
  static NeverDestroyed<std::vector<DispatchQueuePtr>> queues(std::vector<DispatchQueuePtr>{
      std::make_shared<GlobalQueue>("com.tesmora.brevant.global.background"),
      std::make_shared<GlobalQueue>("com.tesmora.brevant.global.utility"),
      std::make_shared<GlobalQueue>("com.tesmora.brevant.global.user-initiated"),
      std::make_shared<GlobalQueue>("com.tesmora.brevant.global.user-interactive"),
  });
  auto i = static_cast<size_t>(qos);
  return queues.get().at(std::min(i, queues.get().size() - 1));
}

DispatchQueue* DispatchQueue::current() {
  return tlsCurrent;
}

void DispatchQueue::asyncAfter(double secondsFromNow, Block block) {
  Clock::duration delay = Clock::duration::zero();
  if (secondsFromNow > 0) {  // also false for NaN
    // Capped at ~31 years so the conversion cannot overflow.
    delay = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(std::min(secondsFromNow, 1e9)));
  }
  asyncAfter(Clock::now() + delay, std::move(block));
}

void DispatchQueue::asyncAfterWall(double wallSeconds, Block block) {
  double nowWall = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  asyncAfter(wallSeconds - nowWall, std::move(block));
}

}  // namespace brevant

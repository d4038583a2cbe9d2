/*
 * Checks the queues by their visible effects: the order in which blocks run, which queue and
 * thread they run on, and when a queue and its thread end. A typical test submits blocks that
 * write to locals, waits on a Counter or Gate, and only then reads the results. Blocks capture
 * those locals by reference, so a test must wait for its blocks before it returns. Where a held
 * block must stay held, the test sleeps for 50 ms, looks, and then resumes the queue so that the
 * block can finish.
 */
#include "Platform/Dispatch/DispatchQueue.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Platform/Dispatch/Await.h"
#include "Platform/Error.h"

namespace brevant {
namespace {

using namespace std::chrono_literals;
using test::Counter;
using test::Gate;

// Names of the threads of this process, from /proc.
std::vector<std::string> threadNames() {
  std::vector<std::string> names;
  // Linux lists one directory for each thread here. A thread may end between the listing and the
  // open; the read then fails and adds an empty name, which matches no thread looked for.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

// The match is exact, so a label used with this must fit in the 15 characters that a thread name
// can hold.
bool hasThread(const std::string& name) {
  auto names = threadNames();
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Four producers submit 3000 numbered blocks each. Their blocks may interleave in any way, but
// each producer's own numbers must come out in sequence.
TEST(DispatchQueue, SerialKeepsEachProducersOrderAndRunsOneBlockAtATime) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 3000;
  auto queue = DispatchQueue::makeSerial("test.fifo");
  std::vector<std::pair<int, int>> order;  // touched only by the queue's blocks
  std::atomic<int> running{0};
  std::atomic<int> maxRunning{0};
  Counter done;

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        queue->async([&, p, i] {
          int now = ++running;
          int seen = maxRunning.load();
          // Raises the maximum to `now` without a lock: a failed exchange reloads `seen`, and the
          // loop ends once the stored maximum is at least `now`.
          while (now > seen && !maxRunning.compare_exchange_weak(seen, now)) {
          }
          order.emplace_back(p, i);
          --running;
          done.add();
        });
      }
    });
  }
  for (auto& t : producers) t.join();
  ASSERT_TRUE(done.waitFor(kProducers * kPerProducer));
  // The last block signals `done` before it has returned. This sync gets its turn only after that
  // block has left, so nothing still uses the locals.
  queue->sync([] {});

  EXPECT_EQ(maxRunning.load(), 1);
  ASSERT_EQ(order.size(), size_t(kProducers * kPerProducer));
  // Holds the number expected next from each producer. A lost, doubled or swapped block shows up
  // as a mismatch at the first wrong entry.
  std::vector<int> next(kProducers, 0);
  for (auto [p, i] : order) {
    ASSERT_EQ(i, next[p]) << "producer " << p;
    ++next[p];
  }
}

struct SuspendCase {
  const char* name;
  int strayResumesFirst;  // resumes on a queue that is not suspended: ignored
  int suspends;
  int resumes;
  bool runs;
};

class DispatchQueueSuspend : public ::testing::TestWithParam<SuspendCase> {};

// The block must run only when suspends and resumes balance. With two suspends and one resume, one
// suspend is left, so the block stays held after 50 ms.
TEST_P(DispatchQueueSuspend, RunsQueuedBlocksOnlyOnceEverySuspendIsResumed) {
  const auto& c = GetParam();
  auto queue = DispatchQueue::makeSerial("test.suspend");
  for (int i = 0; i < c.strayResumesFirst; ++i) queue->resume();
  for (int i = 0; i < c.suspends; ++i) queue->suspend();
  for (int i = 0; i < c.resumes; ++i) queue->resume();

  std::atomic<bool> ran{false};
  queue->async([&] { ran = true; });  // a suspended queue still takes blocks
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ran.load(), c.runs);

  // Undoes the suspends still open, so that the block runs before `ran` goes out of scope. It also
  // shows that a held block was kept, not dropped.
  for (int i = c.resumes; i < c.suspends; ++i) queue->resume();
  ASSERT_TRUE(test::eventually([&] { return ran.load(); }));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DispatchQueueSuspend,
    ::testing::Values(SuspendCase{"never_suspended", 0, 0, 0, true}, SuspendCase{"suspended", 0, 1, 0, false},
                      SuspendCase{"suspended_and_resumed", 0, 1, 1, true},
                      SuspendCase{"nested_suspend_one_resume", 0, 2, 1, false},
                      SuspendCase{"nested_suspend_two_resumes", 0, 2, 2, true},
                      SuspendCase{"stray_resume_does_not_go_below_zero", 2, 1, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DispatchQueue, SuspendDoesNotInterruptTheRunningBlockButHoldsTheNextOne) {
  auto queue = DispatchQueue::makeSerial("test.suspend2");
  Gate entered, release;
  std::atomic<bool> firstFinished{false}, secondRan{false};
  queue->async([&] {
    entered.open();
    release.wait();
    firstFinished = true;
  });
  queue->async([&] { secondRan = true; });
  // The first block must be running before the suspend; otherwise the suspend could hold that one
  // too, and firstFinished would stay false.
  ASSERT_TRUE(entered.wait());
  queue->suspend();
  release.open();
  ASSERT_TRUE(test::eventually([&] { return firstFinished.load(); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(secondRan.load());
  queue->resume();
  ASSERT_TRUE(test::eventually([&] { return secondRan.load(); }));
}

TEST(DispatchQueue, SuspendFromItsOwnBlockHoldsTheFollowingBlocks) {
  auto queue = DispatchQueue::makeSerial("test.suspend3");
  std::atomic<bool> secondRan{false};
  queue->async([&] { queue->suspend(); });
  queue->async([&] { secondRan = true; });
  // The wait also lets the block's suspend happen first. A resume that came before it would be
  // ignored, and the queue would then stay suspended.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(secondRan.load());
  queue->resume();
  ASSERT_TRUE(test::eventually([&] { return secondRan.load(); }));
}

using Deadline = DispatchQueue::Clock::time_point;

struct AfterCase {
  const char* name;
  bool serial;
  bool absolute;  // deadlines from one base time: their order is known whatever the scheduling delays
  // Schedules the block, given the earliest allowed start and the delay from just before it.
  void (*schedule)(DispatchQueue&, Deadline, std::chrono::milliseconds, DispatchQueue::Block);
};

class DispatchQueueAfter : public ::testing::TestWithParam<AfterCase> {};

TEST_P(DispatchQueueAfter, RunsNotBeforeTheDeadlineAndInDeadlineOrder) {
  const auto& c = GetParam();
  auto queue = c.serial ? DispatchQueue::makeSerial("test.after") : DispatchQueue::global();
  // Out of order on purpose, with 30 twice (indexes 1 and 5) to show how equal deadlines are
  // ordered.
  const std::vector<int> delaysMs = {120, 30, 90, 0, 60, 30};
  std::mutex mutex;
  std::vector<int> order;  // indexes into delaysMs, in run order
  std::vector<bool> early(delaysMs.size(), false);
  Counter done;
  const Deadline base = DispatchQueue::Clock::now();
  for (size_t i = 0; i < delaysMs.size(); ++i) {
    auto delay = std::chrono::milliseconds(delaysMs[i]);
    // For a relative delay the clock is read just before scheduling, so the queue's own deadline
    // cannot be earlier than this one.
    Deadline earliest = (c.absolute ? base : DispatchQueue::Clock::now()) + delay;
    c.schedule(*queue, earliest, delay, [&, i, earliest] {
      bool tooEarly = DispatchQueue::Clock::now() < earliest;
      {
        // Blocks on a global queue may run at the same time, and vector<bool> packs its elements
        // into shared words, so even writes to different indexes need the lock.
        std::lock_guard lock(mutex);
        early[i] = tooEarly;
        order.push_back(int(i));
      }
      done.add();
    });
  }
  ASSERT_TRUE(done.waitFor(int(delaysMs.size())));
  std::lock_guard lock(mutex);
  for (size_t i = 0; i < delaysMs.size(); ++i) EXPECT_FALSE(early[i]) << "block " << i;
  // Order is checked only where it is certain: relative delays start at slightly different
  // moments, and blocks on a global queue may overtake one another. Sorted by delay, 0, 30, 30,
  // 60, 90, 120 are the indexes 3, 1, 5, 4, 2, 0.
  if (c.serial && c.absolute) {
    // In deadline order; equal deadlines in submission order.
    EXPECT_EQ(order, (std::vector<int>{3, 1, 5, 4, 2, 0}));
  }
}

// This adapter and the next give both asyncAfter overloads the signature that AfterCase stores,
// each ignoring the argument it has no use for.
void afterTimePoint(DispatchQueue& q, Deadline earliest, std::chrono::milliseconds, DispatchQueue::Block b) {
  q.asyncAfter(earliest, std::move(b));
}

void afterSeconds(DispatchQueue& q, Deadline, std::chrono::milliseconds delay, DispatchQueue::Block b) {
  // The overload takes seconds as a double: 120 ms becomes 0.12.
  q.asyncAfter(std::chrono::duration<double>(delay).count(), std::move(b));
}

INSTANTIATE_TEST_SUITE_P(Cases, DispatchQueueAfter,
                         ::testing::Values(AfterCase{"serial_time_point", true, true, afterTimePoint},
                                           AfterCase{"serial_seconds", true, false, afterSeconds},
                                           AfterCase{"global_time_point", false, true, afterTimePoint},
                                           AfterCase{"global_seconds", false, false, afterSeconds}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DispatchQueue, AsyncAfterWallRunsNotBeforeTheWallDeadline) {
  auto queue = DispatchQueue::makeSerial("test.wall");
  Counter done;
  std::atomic<bool> early{false};
  auto wallNow = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  double deadline = wallNow() + 0.08;
  queue->asyncAfterWall(deadline, [&] {
    // The wall clock may step, so the check allows the monotonic conversion's rounding only.
    early = wallNow() < deadline - 0.005;
    done.add();
  });
  // A deadline in the past runs at once.
  queue->asyncAfterWall(wallNow() - 100, [&] { done.add(); });
  // Needs both blocks, so the one whose deadline lies 100 seconds back must have run too.
  ASSERT_TRUE(done.waitFor(2));
  EXPECT_FALSE(early.load());
}

TEST(DispatchQueue, SyncWaitsForTheBlockAndRunsInlineOnItsOwnQueue) {
  auto queue = DispatchQueue::makeSerial("test.sync");
  std::vector<int> log;  // written on the queue and read after sync returned
  queue->async([&] {
    std::this_thread::sleep_for(20ms);
    log.push_back(1);
  });
  // The sleep in the first block makes sync really wait; a sync that overtook it would log 2
  // before 1.
  queue->sync([&] { log.push_back(2); });  // after the earlier block
  EXPECT_EQ(log, (std::vector<int>{1, 2}));

  // The inner sync must run its block at once: queued behind the outer block, it would wait for a
  // block that is itself waiting. Hence 3 is logged before 4.
  queue->sync([&] {
    queue->sync([&] { log.push_back(3); });  // inline, no deadlock
    log.push_back(4);
  });
  EXPECT_EQ(log, (std::vector<int>{1, 2, 3, 4}));

  // sync on a global queue, also nested inside itself.
  auto global = DispatchQueue::global(QoS::utility);
  DispatchQueue* seen = nullptr;
  global->sync([&] { global->sync([&] { seen = DispatchQueue::current(); }); });
  EXPECT_EQ(seen, global.get());

  // A throwing block does not leave sync waiting.
  queue->sync([] { throw std::runtime_error("dropped"); });
  // Getting here is the check: the exception neither came out of sync nor kept it from returning.
  SUCCEED();
}

TEST(DispatchQueue, CurrentNamesTheQueueOfTheRunningBlock) {
  EXPECT_EQ(DispatchQueue::current(), nullptr);
  auto a = DispatchQueue::makeSerial("test.current.a");
  auto b = DispatchQueue::makeSerial("test.current.b");
  auto g = DispatchQueue::global(QoS::background);
  DispatchQueue* inA = nullptr;
  DispatchQueue* inBFromA = nullptr;
  DispatchQueue* inG = nullptr;
  // Starts as true so that the false expected later can only come from the block.
  bool aIsCurrent = false, bIsCurrent = true;
  a->sync([&] {
    inA = DispatchQueue::current();
    aIsCurrent = a->isCurrent();
    bIsCurrent = b->isCurrent();
    // Within this block the current queue is b, although a's block is still waiting for it further
    // out.
    b->sync([&] { inBFromA = DispatchQueue::current(); });
  });
  Counter done;
  g->async([&] {
    inG = DispatchQueue::current();
    done.add();
  });
  ASSERT_TRUE(done.waitFor(1));
  EXPECT_EQ(inA, a.get());
  EXPECT_TRUE(aIsCurrent);
  EXPECT_FALSE(bIsCurrent);
  EXPECT_EQ(inBFromA, b.get());
  EXPECT_EQ(inG, g.get());
  EXPECT_EQ(DispatchQueue::current(), nullptr);
}

TEST(DispatchQueue, ThrowingBlocksAreDroppedAndTheQueueGoesOn) {
  // The last one throws an int, so a handler that caught only std::exception would let it through.
  const std::vector<std::function<void()>> throwers = {
      [] { throw std::runtime_error("runtime"); },
      [] { throw Error("test", 7); },
      [] { throw PlatformException("platform"); },
      [] { throw 42; },
  };
  for (const auto& queue : {DispatchQueue::makeSerial("test.throw"), DispatchQueue::global()}) {
    Counter done;
    for (const auto& thrower : throwers) {
      queue->async(thrower);
      // One counted block follows each thrower. On the serial queue it runs right after the throw;
      // on the global queue the order is open, and the count shows only that work goes on.
      queue->async([&] { done.add(); });
    }
    EXPECT_TRUE(done.waitFor(int(throwers.size()))) << queue->label();
  }
}

struct NameCase {
  std::string label;
  std::string threadName;
};

// Linux allows 16 bytes for a thread name with its terminator, and refuses a longer one instead of
// cutting it. The 26-character label therefore shows up as its first 15 characters, while label()
// keeps it whole.
TEST(DispatchQueue, ThreadIsNamedAfterTheLabelCutTo15Characters) {
  const std::vector<NameCase> cases = {
      {"short", "short"},
      {"exactly.15.char", "exactly.15.char"},
      {"com.tesmora.brevant.writer", "com.tesmora.bre"},
  };
  for (const auto& c : cases) {
    auto queue = DispatchQueue::makeSerial(c.label);
    char name[32] = {};
    queue->sync([&] { pthread_getname_np(pthread_self(), name, sizeof name); });
    EXPECT_EQ(std::string(name), c.threadName);
    EXPECT_EQ(queue->label(), c.label);
    EXPECT_TRUE(queue->isSerial());
  }
}

TEST(DispatchQueue, ReleasingTheQueueRunsItsBlocksAndJoinsItsThread) {
  auto queue = DispatchQueue::makeSerial("test.release");
  Gate go;
  std::atomic<int> ran{0};
  queue->sync([] {});  // the thread has named itself
  EXPECT_TRUE(hasThread("test.release"));
  // Holds the thread at the gate so that the 200 blocks can pile up behind it before the queue is
  // released.
  queue->async([&] { go.wait(); });
  for (int i = 0; i < 200; ++i) queue->async([&] { ++ran; });
  go.open();
  queue.reset();  // joins
  // Read without waiting: reset() returns only after the remaining blocks have run and the thread
  // has been joined.
  EXPECT_EQ(ran.load(), 200);
  // Joined: the thread has ended, though the kernel may list its task a moment longer.
  EXPECT_TRUE(test::eventually([] { return !hasThread("test.release"); }));
}

TEST(DispatchQueue, ReleasedByItsOwnBlockTheThreadFinishesTheRestAndEnds) {
  auto queue = DispatchQueue::makeSerial("test.selfrel");
  Gate go;
  Counter ran;
  std::weak_ptr<DispatchQueue> weak = queue;
  // The first block holds the only reference once the test drops its own.
  queue->async([&go, q = queue] { go.wait(); });
  for (int i = 0; i < 50; ++i) queue->async([&] { ran.add(); });
  // Dropped before the gate opens, so the block's copy is the last reference. The queue is then
  // destroyed on its own thread, which cannot join itself and has to run the 50 remaining blocks
  // before it ends.
  queue.reset();
  go.open();
  ASSERT_TRUE(ran.waitFor(50));
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(test::eventually([] { return !hasThread("test.selfrel"); }));
}

TEST(DispatchQueue, PendingAsyncAfterKeepsTheQueueAlive) {
  auto queue = DispatchQueue::makeSerial("test.keep");
  std::weak_ptr<DispatchQueue> weak = queue;
  Counter ran;
  queue->asyncAfter(0.05, [&] { ran.add(); });
  // From here only the pending block keeps the queue going. Once it has run, both the queue and
  // its thread must go away without further help.
  queue.reset();
  ASSERT_TRUE(ran.waitFor(1));
  EXPECT_TRUE(test::eventually([&] { return weak.expired() && !hasThread("test.keep"); }));
}

TEST(DispatchQueue, MainAndGlobalAreProcessWide) {
  auto main = DispatchQueue::main();
  EXPECT_EQ(main, DispatchQueue::main());
  EXPECT_EQ(main->label(), "com.tesmora.brevant.main");
  EXPECT_TRUE(main->isSerial());
  bool onMain = false;
  main->sync([&] { onMain = DispatchQueue::main()->isCurrent(); });
  EXPECT_TRUE(onMain);

  for (auto qos : {QoS::background, QoS::utility, QoS::userInitiated, QoS::userInteractive}) {
    // Compares pointers: asking twice for one QoS must give the same queue object.
    EXPECT_EQ(DispatchQueue::global(qos), DispatchQueue::global(qos));
    EXPECT_FALSE(DispatchQueue::global(qos)->isSerial());
  }
}

TEST(DispatchQueue, GlobalQueueRunsBlocksConcurrently) {
  // Two blocks that each wait for the other finish only when they run at the same time.
  Gate a, b;
  Counter done;
  auto g = DispatchQueue::global();
  // Plain bools are enough: each is written before its block calls done.add() and read after
  // waitFor(2), and the counter's mutex orders the two.
  bool aSawB = false, bSawA = false;
  g->async([&] {
    a.open();
    aSawB = b.wait();
    done.add();
  });
  DispatchQueue::global(QoS::background)->async([&] {
    b.open();
    bSawA = a.wait();
    done.add();
  });
  ASSERT_TRUE(done.waitFor(2));
  EXPECT_TRUE(aSawB);
  EXPECT_TRUE(bSawA);
}

TEST(DispatchQueue, GlobalBlocksThatWaitDoNotStarveThePool) {
  // More waiting blocks than the pool has threads to begin with; the last one releases them all.
  constexpr int kWaiters = 24;
  Gate release;
  Counter done;
  // All 24 waiters are submitted before the block that releases them, so a pool that did not grow
  // would have no thread left for that last block.
  for (int i = 0; i < kWaiters; ++i) {
    DispatchQueue::global()->async([&] {
      release.wait();
      done.add();
    });
  }
  DispatchQueue::global()->async([&] { release.open(); });
  EXPECT_TRUE(done.waitFor(kWaiters));
}

TEST(DispatchQueueDeathTest, ExitWithBusyQueuesNeitherHangsNorCrashes) {
  // The process already has threads at this point. This style runs the test binary afresh for the
  // child instead of going on from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto serial = DispatchQueue::makeSerial("test.exit");
        for (int i = 0; i < 100; ++i) {
          DispatchQueue::main()->async([] { std::this_thread::sleep_for(1ms); });
          DispatchQueue::global()->async([] { std::this_thread::sleep_for(1ms); });
          // Leaves blocks that are due in an hour, so the exit must not wait for pending
          // deadlines.
          serial->asyncAfter(3600.0, [] {});
        }
        DispatchQueue::main()->asyncAfter(3600.0, [] {});
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brevant

/*
 * Drives a DispatchTimer on a serial queue and counts its fires. The fixture's timer starts
 * suspended with a counting handler already set; a test schedules it, resumes it and waits for
 * fires. Tests that show a timer has stopped note the count, sleep through many periods and
 * compare. The handler uses the fixture itself, so the timer must be cancelled and the queue
 * drained before the fixture is destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Platform/Dispatch/Await.h"
#include "Platform/Dispatch/DispatchQueue.h"

namespace brevant {
namespace {

using namespace std::chrono_literals;
using Clock = DispatchQueue::Clock;
using test::Counter;

// A timer on its own queue that counts its fires and checks each runs on that queue.
struct TimerFixture : ::testing::Test {
  // Must stay above the timer, which is made from it: members are initialised in the order of
  // declaration.
  DispatchQueuePtr queue = DispatchQueue::makeSerial("test.timer");
  DispatchTimerPtr timer = DispatchTimer::make(queue);
  Counter fires;
  std::atomic<bool> offQueue{false};

  void SetUp() override {
    timer->setEventHandler([this] {
      if (!queue->isCurrent()) offQueue = true;
      fires.add();
    });
  }
  void TearDown() override {
    // Cancel comes first so that no new handler starts; the sync then waits for one that is still
    // running.
    timer->cancel();
    queue->sync([] {});  // no handler of this fixture runs after it is gone
  }
};

TEST_F(TimerFixture, RepeatsOnItsQueueNotBeforeItsPeriods) {
  auto start = Clock::now();
  // Delay, then period, in seconds: the first fire is due at 20 ms and the fifth at 20 + 4 * 10 =
  // 60 ms.
  timer->schedule(0.02, 0.01);
  timer->resume();
  ASSERT_TRUE(fires.waitFor(5));
  // The fifth fire comes no earlier than delay + 4 periods.
  EXPECT_GE(Clock::now() - start, 60ms);
  EXPECT_FALSE(offQueue.load());
}

TEST_F(TimerFixture, OneShotFiresOnce) {
  // A period of 0 means a single fire.
  timer->schedule(0.01, 0);
  timer->resume();
  ASSERT_TRUE(fires.waitFor(1));
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(fires.count(), 1);
}

TEST_F(TimerFixture, IsCreatedSuspended) {
  timer->schedule(0, 0.005);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fires.count(), 0);
  timer->resume();
  EXPECT_TRUE(fires.waitFor(1));
}

TEST_F(TimerFixture, NoHandlerStartsAfterCancelReturned) {
  timer->schedule(0, 0.001);
  timer->resume();
  ASSERT_TRUE(fires.waitFor(3));
  // Keep the queue busy so that fires pile up behind this block, then cancel from another thread.
  test::Gate blocked;
  queue->async([&] {
    blocked.open();
    std::this_thread::sleep_for(20ms);
  });
  ASSERT_TRUE(blocked.wait());
  timer->cancel();
  // Read as soon as cancel returns. Fires that came due behind the 20 ms block must not raise it
  // afterwards.
  int atCancel = fires.count();
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(fires.count(), atCancel);
  EXPECT_TRUE(timer->isCancelled());
  timer->resume();  // no effect after cancel
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(fires.count(), atCancel);
}

TEST_F(TimerFixture, CancelFromItsOwnHandlerStopsIt) {
  timer->setEventHandler([this] {
    fires.add();
    // Handlers run one at a time, so the count is exactly 3 on the third fire. Cancel is called
    // inside the handler and must not wait for that handler to end.
    if (fires.count() == 3) timer->cancel();
  });
  timer->schedule(0, 0.002);
  timer->resume();
  ASSERT_TRUE(fires.waitFor(3));
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(fires.count(), 3);
}

TEST_F(TimerFixture, SuspendHoldsFiresUntilResumed) {
  timer->schedule(0, 0.002);
  timer->resume();
  ASSERT_TRUE(fires.waitFor(2));
  timer->suspend();
  queue->sync([] {});  // a fire already running has finished
  int atSuspend = fires.count();
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(fires.count(), atSuspend);
  timer->resume();
  // Asks for two more, so a single fire held back during the suspension is not enough: the timer
  // has to go on repeating.
  EXPECT_TRUE(fires.waitFor(atSuspend + 2));
}

TEST_F(TimerFixture, RescheduleReplacesThePreviousSchedule) {
  timer->schedule(3600, 0);
  timer->resume();
  timer->schedule(0.01, 0);
  EXPECT_TRUE(fires.waitFor(1));
}

TEST(DispatchTimer, DroppingTheLastReferenceStopsIt) {
  auto queue = DispatchQueue::makeSerial("test.timer.drop");
  // Shared with the handler by value, so the counter lives as long as either the test or the
  // handler needs it.
  auto fires = std::make_shared<Counter>();
  auto timer = DispatchTimer::make(queue);
  timer->setEventHandler([fires] { fires->add(); });
  timer->schedule(0, 0.002);
  timer->resume();
  ASSERT_TRUE(fires->waitFor(2));
  std::weak_ptr<DispatchTimer> weak = timer;
  timer.reset();
  queue->sync([] {});
  ASSERT_TRUE(test::eventually([&] { return weak.expired(); }));
  int atDrop = fires->count();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(fires->count(), atDrop);
}

TEST(DispatchTimer, AFireWaitingFarAheadDoesNotHoldTheQueue) {
  auto queue = DispatchQueue::makeSerial("test.timer.far");
  std::weak_ptr<DispatchQueue> weak = queue;
  auto timer = DispatchTimer::make(queue);
  timer->setEventHandler([] {});
  timer->schedule(3600, 0);
  timer->resume();
  timer->cancel();
  timer.reset();
  queue.reset();
  // Checked without polling: a fire due in an hour must hold no reference to the queue once the
  // timer is gone.
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace brevant

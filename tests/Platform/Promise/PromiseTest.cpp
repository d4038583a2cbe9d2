/*
 * Checks when and on which queue promise bodies run, how errors and exceptions travel along a
 * chain, and how joined, following and racing promises settle. Bodies record what they see in
 * locals captured by reference, often atomics or the mutex-guarded Log. A test therefore waits for
 * the last step before it reads them or lets them go out of scope. wait() returns the value or
 * throws the rejection as an Error, so many checks are made on what it throws. Behaviour that
 * varies by case is run as parameterised tests.
 */
#include "Platform/Promise/Promise.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Dispatch/Await.h"

namespace brevant {
namespace {

using namespace std::chrono_literals;
using test::Counter;

// A log that blocks on several queues append to.
class Log {
 public:
  void add(std::string entry) {
    std::lock_guard lock(_mutex);
    _entries.push_back(std::move(entry));
  }
  // Returns a copy made under the lock, so the caller can go through it while other queues still
  // append.
  std::vector<std::string> entries() const {
    std::lock_guard lock(_mutex);
    return _entries;
  }

 private:
  mutable std::mutex _mutex;
  std::vector<std::string> _entries;
};

// The code tells rejections apart where a test has to show which of several arrived.
Error testError(int code = 5) {
  return Error("test.domain", code, Value{{NSLocalizedDescriptionKey, "test"}});
}

// One way of attaching a body: to a promise settled before or after then(), from outside the queue
// or from a block on it, with a serial or the global concurrent queue.
struct AsyncCase {
  const char* name;
  bool alreadyFulfilled;
  bool callOnTheQueue;
  bool serial;
};

class PromiseThenAsync : public ::testing::TestWithParam<AsyncCase> {};

TEST_P(PromiseThenAsync, BodyRunsOnlyAfterThenReturned) {
  const auto& c = GetParam();
  auto queue = c.serial ? DispatchQueue::makeSerial("test.then") : DispatchQueue::global();
  // Made in every case, but used only when the receiver is not already fulfilled.
  auto pending = Promise<int>::pending();
  auto receiver = c.alreadyFulfilled ? Promise<int>::fulfilled(7) : pending.first;
  std::atomic<bool> returned{false};
  std::atomic<bool> sawReturned{false};
  std::atomic<bool> onQueue{false};
  // Plain ids are enough: attach() has returned and step.wait() has seen the body finish before
  // they are compared.
  std::thread::id caller, runner;
  Promise<int> step;
  auto attach = [&] {
    caller = std::this_thread::get_id();
    step = receiver.then(queue, [&](int v) {
      sawReturned = returned.load();
      // Taken inside the body, since isCurrent() tells about the thread that asks.
      onQueue = queue->isCurrent();
      runner = std::this_thread::get_id();
      return v + 1;
    });
    // A body run inline would have seen this still false.
    returned = true;
  };
  if (c.callOnTheQueue) {
    queue->sync(attach);
  } else {
    attach();
  }
  // Settled only after then() has registered the body, which takes the other path from a receiver
  // that already has its value.
  if (!c.alreadyFulfilled) pending.second.fulfill(7);
  EXPECT_EQ(step.wait(), 8);
  EXPECT_TRUE(onQueue.load());
  if (c.serial && c.callOnTheQueue) {
    // The queue's thread is busy in attach(): only a body run inline could see the flag unset.
    EXPECT_TRUE(sawReturned.load());
    // sync() ran attach() on the thread that later runs the body, so a posted body could not start
    // until attach() was done.
    EXPECT_EQ(runner, caller);
  } else {
    // Off the queue (or on a concurrent one) the body may start before then() returns, but never on
    // the calling thread (sync on a global queue runs on the caller's thread).
    EXPECT_NE(runner, caller);
  }
}

// Each name becomes part of a test name, so names must be unique and keep to letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, PromiseThenAsync,
                         ::testing::Values(AsyncCase{"fulfilled_off_queue", true, false, true},
                                           AsyncCase{"fulfilled_on_queue", true, true, true},
                                           AsyncCase{"pending_off_queue", false, false, true},
                                           AsyncCase{"pending_on_queue", false, true, true},
                                           AsyncCase{"fulfilled_on_global_queue", true, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Promise, ResolvedOnTheQueueItselfTheBodyStillRunsLater) {
  auto queue = DispatchQueue::makeSerial("test.then.self");
  Log log;
  // Declared outside the block so that the wait can come after sync(). Waiting inside would hold
  // the serial queue that the body needs, and neither would ever finish.
  Promise<void> step;
  queue->sync([&] {
    auto [promise, resolver] = Promise<void>::pending();
    step = promise.then(queue, [&] { log.add("body"); });
    resolver.fulfill();  // settles on the queue: the body is posted, not run here
    log.add("after fulfill");
  });
  step.wait();
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"after fulfill", "body"}));
}

// The expected log for a then body that may throw and may be slow; "catch 5" carries the default
// code of testError().
struct ChainCase {
  const char* name;
  bool thenThrows;
  bool thenSleeps;
  std::vector<std::string> expected;
};

class PromiseChain : public ::testing::TestWithParam<ChainCase> {};

TEST_P(PromiseChain, EnsureRunsAfterTheThenBodyAndTheHandler) {
  const auto& c = GetParam();
  // Three queues, so that the order comes from the chain and not from one queue's FIFO.
  auto a = DispatchQueue::makeSerial("test.chain.a");
  auto b = DispatchQueue::makeSerial("test.chain.b");
  auto e = DispatchQueue::makeSerial("test.chain.e");
  Log log;
  // Left pending until the whole chain is attached, so every step is registered before anything
  // settles.
  auto [receiver, resolver] = Promise<int>::pending();
  auto end = receiver
                 .then(a,
                       [&](int) {
                         // Gives the other two queues time to run their bodies too early, should
                         // they not wait for this one.
                         if (c.thenSleeps) std::this_thread::sleep_for(30ms);
                         log.add("then");
                         if (c.thenThrows) throw testError();
                       })
                 .catchError(b, [&](const Error& error) { log.add("catch " + std::to_string(error.code())); })
                 .ensure(e, [&] { log.add("ensure"); });
  resolver.fulfill(1);
  // Does not throw even when the then body did: catchError() turns the rejection into a fulfilled
  // promise, and ensure() passes that on.
  end.wait();
  EXPECT_EQ(log.entries(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PromiseChain,
    ::testing::Values(ChainCase{"fulfilled", false, false, {"then", "ensure"}},
                      ChainCase{"fulfilled_slow", false, true, {"then", "ensure"}},
                      ChainCase{"then_throws", true, false, {"then", "catch 5", "ensure"}},
                      ChainCase{"then_throws_slow", true, true, {"then", "catch 5", "ensure"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Promise, RejectionSkipsThenBodiesAndReachesTheHandlerUnchanged) {
  auto queue = DispatchQueue::makeSerial("test.reject");
  std::atomic<int> bodies{0};
  // Written on the queue and read after end.wait(), so it needs no lock.
  std::optional<Error> caught;
  // Rejected before anything is attached. The three then bodies differ in taking and returning
  // values or nothing, and the error has to pass all of them to reach the handler with its domain
  // and code as they were.
  auto end = Promise<int>::rejected(testError(9))
                 .then(queue,
                       [&](int v) {
                         ++bodies;
                         return v;
                       })
                 .then(queue, [&](int) { ++bodies; })
                 .then(queue, [&] { ++bodies; })
                 .catchError(queue, [&](const Error& error) { caught = error; });
  end.wait();
  EXPECT_EQ(bodies.load(), 0);
  // Fatal when empty, since the next lines dereference it.
  ASSERT_TRUE(caught);
  EXPECT_EQ(caught->domain(), "test.domain");
  EXPECT_EQ(caught->code(), 9);
}

TEST(Promise, LongChainsSettleAndGoWithoutDeepRecursion) {
  // Enough steps that one nested call per step, whether in settling or in destruction, would be
  // likely to exhaust the stack.
  constexpr int kSteps = 200000;
  auto queue = DispatchQueue::makeSerial("test.long");
  enum class End { fulfil, reject, dropPending };
  for (End end : {End::fulfil, End::reject, End::dropPending}) {
    auto [head, resolver] = Promise<int>::pending();
    Promise<int> tail = head;
    // Overwriting tail drops the test's own handle to the step before, so the steps between head
    // and tail are kept alive by the chain alone.
    for (int i = 0; i < kSteps; ++i) tail = tail.then(queue, [](int v) { return v + 1; });
    if (end == End::fulfil) {
      resolver.fulfill(0);
      // Each step adds one to the initial 0.
      EXPECT_EQ(tail.wait(), kSteps);
    } else if (end == End::reject) {
      resolver.reject(testError(11));
      EXPECT_THROW(tail.wait(), Error);
      EXPECT_EQ(tail.error()->code(), 11);
    }
    // Leaving the scope releases the chain; a pending one goes step by step from its head.
  }
}

struct CatchCase {
  const char* name;
  std::optional<Error> rejection;     // none: the receiver is fulfilled
  std::optional<CatchPolicy> policy;  // none: the default policy
  bool handlerRuns;
};

class PromiseCatch : public ::testing::TestWithParam<CatchCase> {};

TEST_P(PromiseCatch, HandlerRunsForAdmittedErrorsAndTheResultIsAlwaysFulfilled) {
  const auto& c = GetParam();
  auto queue = DispatchQueue::makeSerial("test.catch");
  // The receiver has a value type of its own to show that catchError() can follow any promise, not
  // only a void one.
  auto receiver =
      c.rejection ? Promise<std::string>::rejected(*c.rejection) : Promise<std::string>::fulfilled("x");
  std::atomic<bool> ran{false};
  std::atomic<bool> onQueue{false};
  auto handler = [&](const Error&) {
    ran = true;
    onQueue = queue->isCurrent();
  };
  auto result =
      c.policy ? receiver.catchError(queue, *c.policy, handler) : receiver.catchError(queue, handler);
  // Also holds when the policy keeps the handler from running: the error is then dropped, not
  // passed on.
  EXPECT_NO_THROW(result.wait());
  EXPECT_TRUE(result.isFulfilled());
  EXPECT_EQ(ran.load(), c.handlerRuns);
  if (c.handlerRuns) {
    EXPECT_TRUE(onQueue.load());
  }
}

// The first two rows expect the same, as the default policy leaves cancellation out. Only
// allErrors hands a cancellation to the handler. In the last row there is no error to handle.
INSTANTIATE_TEST_SUITE_P(
    Cases, PromiseCatch,
    ::testing::Values(CatchCase{"cancel_default_policy", Error::cancelled(), std::nullopt, false},
                      CatchCase{"cancel_except_cancellation", Error::cancelled(),
                                CatchPolicy::allErrorsExceptCancellation, false},
                      CatchCase{"cancel_all_errors", Error::cancelled(), CatchPolicy::allErrors, true},
                      CatchCase{"error_default_policy", testError(), std::nullopt, true},
                      CatchCase{"error_all_errors", testError(), CatchPolicy::allErrors, true},
                      CatchCase{"fulfilled", std::nullopt, std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Promise, ThrowingCatchHandlerStillFulfils) {
  auto queue = DispatchQueue::makeSerial("test.catch.throw");
  // The exception thrown by the handler is swallowed: a promise returned by catchError() is
  // expected to be fulfilled in every case.
  auto result = Promise<void>::rejected(testError()).catchError(queue, [](const Error&) {
    throw std::runtime_error("handler failed");
  });
  EXPECT_NO_THROW(result.wait());
}

// raise throws one kind of exception; the other fields are the Error that has to come out of each
// place where user code can run.
struct ThrowCase {
  const char* name;
  std::function<void()> raise;
  std::string domain;
  int64_t code;
  std::string description;
};

class PromiseExceptions : public ::testing::TestWithParam<ThrowCase> {};

TEST_P(PromiseExceptions, MapToTheRejectionError) {
  const auto& c = GetParam();
  auto queue = DispatchQueue::makeSerial("test.exceptions");
  // The constructor and firstly() run their body while this list is being built. An exception that
  // escaped from them would end the test here, before the loop could look at any promise.
  const std::vector<std::pair<std::string, Promise<int>>> sites = {
      {"constructor", Promise<int>([&](const Resolver<int>&) { c.raise(); })},
      {"then", Promise<int>::fulfilled(1).then(queue,
                                               [&](int v) {
                                                 c.raise();
                                                 // Not reached, since raise() throws in every case;
                                                 // it gives the body its return type.
                                                 return v;
                                               })},
      {"then_void", Promise<void>::fulfilled().then(queue,
                                                    [&] {
                                                      c.raise();
                                                      return 1;
                                                    })},
      {"chained", Promise<int>::fulfilled(1).then(queue,
                                                  [&](int) -> Promise<int> {
                                                    c.raise();
                                                    return Promise<int>::fulfilled(2);
                                                  })},
      {"firstly", firstly([&]() -> Promise<int> {
         c.raise();
         return Promise<int>::fulfilled(2);
       })},
  };
  for (const auto& [site, promise] : sites) {
    SCOPED_TRACE(site);
    try {
      promise.wait();
      // Records the failure without leaving the test, so the other sites are still checked.
      ADD_FAILURE() << "not rejected";
    } catch (const Error& error) {
      EXPECT_EQ(error.domain(), c.domain);
      EXPECT_EQ(error.code(), c.code);
      EXPECT_EQ(error.localizedDescription(), c.description);
    }
  }
}

// An Error, cancellation included, passes unchanged. A PlatformException becomes code -1 in the
// Cocoa domain, with its first argument as the description. Any other std::exception becomes code
// 2 in the promise domain with the text of what().
INSTANTIATE_TEST_SUITE_P(
    Cases, PromiseExceptions,
    ::testing::Values(ThrowCase{"error_as_is",
                                [] {
                                  throw Error("my.domain", 42, Value{{NSLocalizedDescriptionKey, "mine"}});
                                },
                                "my.domain", 42, "mine"},
                      ThrowCase{"cancellation_as_is", [] { throw Error::cancelled(); }, PromiseErrorDomain, 1,
                                "The operation was cancelled."},
                      ThrowCase{"platform_exception",
                                [] { throw PlatformException("device gone", "NSRangeException"); },
                                NSCocoaErrorDomain, -1, "device gone"},
                      ThrowCase{"std_exception", [] { throw std::runtime_error("bad thing"); },
                                PromiseErrorDomain, 2, "bad thing"},
                      ThrowCase{"std_logic_error", [] { throw std::out_of_range("index"); },
                                PromiseErrorDomain, 2, "index"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Promise, NonStandardExceptionRejectsInsteadOfEscaping) {
  // An int has no std::exception base, so only a catch-all can turn it into a rejection. No
  // description is checked, as there is no text to take one from.
  auto promise = firstly([]() -> Promise<void> { throw 17; });
  try {
    promise.wait();
    ADD_FAILURE() << "not rejected";
  } catch (const Error& error) {
    EXPECT_EQ(error.domain(), PromiseErrorDomain);
    EXPECT_EQ(error.code(), 2);
  }
}

TEST(Promise, ThenBodiesMayReturnValuesVoidOrPromises) {
  auto queue = DispatchQueue::makeSerial("test.returns");
  auto other = DispatchQueue::makeSerial("test.returns.other");
  // The value changes type on the way: 20 becomes "21", its length 2 gives 20 through a promise
  // settled on the other queue, two steps drop to void, and the last body returns 3 from the
  // unique_ptr it owns.
  auto result = Promise<int>::fulfilled(20)
                    .then(queue, [](int v) { return std::to_string(v + 1); })  // U
                    .then(queue,
                          [other](const std::string& s) {  // Promise<U> settled later elsewhere
                            auto [p, r] = Promise<size_t>::pending();
                            // The block runs after this body has returned, so it takes copies of
                            // the resolver and of the string, which is only a reference here.
                            other->asyncAfter(0.01, [r = r, s] { r.fulfill(s.size() * 10); });
                            return p;
                          })
                    .then(queue, [](size_t) {})                                   // void
                    .then(queue, [] { return Promise<void>::fulfilled(); })       // Promise<void>
                    .then(queue, [u = std::make_unique<int>(3)] { return *u; });  // move-only body
  EXPECT_EQ(result.wait(), 3);

  // A returned promise that is rejected rejects the step as well, although the body itself did not
  // throw.
  auto followed =
      Promise<int>::fulfilled(1).then(queue, [](int) { return Promise<int>::rejected(testError(3)); });
  EXPECT_THROW(followed.wait(), Error);
}

TEST(Promise, CallbacksRegisteredBeforeSettlementRunOnTheirQueues) {
  auto [promise, resolver] = Promise<int>::pending();
  std::vector<DispatchQueuePtr> queues;
  std::vector<Promise<bool>> steps;
  for (int i = 0; i < 4; ++i) {
    auto q = DispatchQueue::makeSerial("test.before." + std::to_string(i));
    queues.push_back(q);
    // Each body answers whether it ran on its own queue with the right value, so the waits below
    // check both at once.
    steps.push_back(promise.then(q, [q](int v) { return q->isCurrent() && v == 11; }));
  }
  steps.push_back(promise.then(DispatchQueue::global(), [](int v) { return v == 11; }));
  EXPECT_TRUE(promise.isPending());
  // Settled from a thread that belongs to none of the queues. join() only ensures that fulfill()
  // has returned; the bodies may still be on their way.
  std::thread([r = resolver] { r.fulfill(11); }).join();
  for (auto& step : steps) EXPECT_TRUE(step.wait());
}

TEST(Promise, EnsureSettlesAsTheReceiver) {
  auto queue = DispatchQueue::makeSerial("test.ensure");
  std::atomic<int> ran{0};
  auto fulfilled = Promise<std::string>::fulfilled("kept").ensure(queue, [&] { ++ran; });
  EXPECT_EQ(fulfilled.wait(), "kept");
  // The body runs for a rejection too, and the error passes through with its code.
  auto rejected = Promise<std::string>::rejected(testError(4)).ensure(queue, [&] { ++ran; });
  try {
    rejected.wait();
    ADD_FAILURE() << "not rejected";
  } catch (const Error& error) {
    EXPECT_EQ(error.code(), 4);
  }
  // What an ensure body throws is dropped, so the receiver's fulfilment still stands.
  auto throwing = Promise<void>::fulfilled().ensure(queue, [&] {
    ++ran;
    throw std::runtime_error("ensure body failed");
  });
  EXPECT_NO_THROW(throwing.wait());
  // One run for each of the three receivers.
  EXPECT_EQ(ran.load(), 3);
}

TEST(Promise, FirstlyRunsItsBodyAtOnce) {
  // A plain bool will do, because firstly() runs its body on the calling thread before it returns.
  bool ran = false;
  auto [inner, resolver] = Promise<int>::pending();
  auto p = firstly([&ran, inner = inner] {
    ran = true;
    return inner;
  });
  EXPECT_TRUE(ran);
  // The body has run, but p follows the promise it returned and settles only with that one.
  EXPECT_TRUE(p.isPending());
  resolver.fulfill(5);
  EXPECT_EQ(p.wait(), 5);

  bool constructed = false;
  // The constructor also calls its body at once, and fulfilling inside it leaves the promise
  // settled on return.
  Promise<int> q([&](const Resolver<int>& r) {
    constructed = true;
    r.fulfill(6);
  });
  EXPECT_TRUE(constructed);
  EXPECT_TRUE(q.isFulfilled());
}

TEST(Promise, WhenJoinsInOrderAndRejectsWithTheFirstRejection) {
  auto queue = DispatchQueue::makeSerial("test.when");
  std::vector<Promise<int>> inputs;
  std::vector<Resolver<int>> resolvers;
  for (int i = 0; i < 5; ++i) {
    auto [p, r] = Promise<int>::pending();
    inputs.push_back(p);
    resolvers.push_back(r);
  }
  auto all = when(inputs);
  // Results must follow the order of the inputs, not of settlement: input 4 settles first with 40
  // but comes last. The join stays pending until input 0 is in.
  for (int i = 4; i >= 0; --i) {  // settled in reverse order
    EXPECT_TRUE(all.isPending());
    resolvers[i].fulfill(i * 10);
  }
  EXPECT_EQ(all.wait(), (std::vector<int>{0, 10, 20, 30, 40}));

  auto [slow, slowResolver] = Promise<int>::pending();
  // Two inputs are rejected already; the one earlier in the list, code 7, has to win over code 8.
  auto failing =
      when(std::vector<Promise<int>>{Promise<int>::fulfilled(1), slow, Promise<int>::rejected(testError(7)),
                                     Promise<int>::rejected(testError(8))});
  try {
    failing.wait();  // does not wait for the slow one
    ADD_FAILURE() << "not rejected";
  } catch (const Error& error) {
    EXPECT_EQ(error.code(), 7);
  }
  slowResolver.fulfill(2);

  // With no inputs nothing would ever settle the join, so it has to be fulfilled from the start.
  EXPECT_TRUE(when(std::vector<Promise<int>>{}).isFulfilled());
  EXPECT_TRUE(when(std::vector<Promise<void>>{}).isFulfilled());
  // One input is settled already and one settles later on the queue, so the join has to count both
  // kinds.
  auto voids = when(
      std::vector<Promise<void>>{Promise<void>::fulfilled(), Promise<void>::fulfilled().then(queue, [] {})});
  EXPECT_NO_THROW(voids.wait());
  EXPECT_THROW(when(std::vector<Promise<void>>{Promise<void>::rejected(testError())}).wait(), Error);
}

TEST(Promise, FirstSettlementWinsAlsoUnderRacingResolvers) {
  {
    auto [p, r] = Promise<int>::pending();
    r.fulfill(1);
    // Later calls on a settled promise are ignored without an error, whichever kind came first.
    r.reject(testError());
    r.fulfill(2);
    EXPECT_EQ(p.wait(), 1);
  }
  {
    auto [p, r] = Promise<int>::pending();
    r.reject(testError(3));
    r.fulfill(1);
    EXPECT_EQ(p.error()->code(), 3);
  }
  auto queue = DispatchQueue::makeSerial("test.race");
  // Repeated because the winner depends on how the threads happen to interleave.
  for (int round = 0; round < 20; ++round) {
    auto [p, r] = Promise<int>::pending();
    std::atomic<int> bodies{0};
    auto step = p.then(queue, [&](int v) {
      ++bodies;
      return v;
    });
    std::vector<std::thread> racers;
    for (int i = 0; i < 4; ++i) {
      // Racers 1 and 3 fulfil, 0 and 2 reject, so either outcome may win a round.
      racers.emplace_back([r = r, i] {
        if (i % 2) {
          r.fulfill(i);
        } else {
          r.reject(testError(i));
        }
      });
    }
    for (auto& t : racers) t.join();
    // Both outcomes are fine here; the wait is only for the step to settle.
    try {
      step.wait();
    } catch (const Error&) {
    }
    // The queue is serial, so this empty block runs after any body posted before it. A wrongly
    // posted second body would thus be counted by now.
    queue->sync([] {});
    // 1 when a fulfilment won, 0 when a rejection did.
    EXPECT_LE(bodies.load(), 1);
    EXPECT_FALSE(p.isPending());
  }
}

TEST(Promise, ResolverFollowsAnotherPromise) {
  auto queue = DispatchQueue::makeSerial("test.follow");
  auto [source, sourceResolver] = Promise<int>::pending();
  auto [follower, followerResolver] = Promise<int>::pending();
  // The follower takes over the state of the source, so it stays pending until the source settles.
  followerResolver.resolve(source);
  EXPECT_TRUE(follower.isPending());
  queue->asyncAfter(0.01, [r = sourceResolver] { r.fulfill(12); });
  EXPECT_EQ(follower.wait(), 12);

  auto [rejecting, rejectingResolver] = Promise<void>::pending();
  // The source is settled already, so the follower is expected to be rejected by the time
  // resolve() returns; the next line reads the error without waiting.
  rejectingResolver.resolve(Promise<void>::rejected(testError(6)));
  EXPECT_EQ(rejecting.error()->code(), 6);

  // Following itself would stay pending for ever: it is rejected instead.
  auto [self, selfResolver] = Promise<int>::pending();
  selfResolver.resolve(self);
  EXPECT_TRUE(self.isRejected());
}

TEST(Promise, DroppedResolverLeavesThePromisePending) {
  Promise<int> promise;
  {
    // The pair holds the only resolver, which goes at the end of this block. The promise is
    // neither rejected nor given an error by that.
    auto pair = Promise<int>::pending();
    promise = pair.first;
  }
  EXPECT_TRUE(promise.isPending());
  EXPECT_FALSE(promise.error());
}

}  // namespace
}  // namespace brevant

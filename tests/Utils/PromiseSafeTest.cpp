// Exception-safe promise steps: where bodies run, what an exception becomes, and the order of a chain.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "Utils/EngineError.h"
#include "Utils/Ext.h"
#include "Utils/PromiseSafe.h"
#include "UtilsTestSupport.h"

namespace brevant {
namespace {

using test::LogCapture;

// Checks the promise helpers that run a step's body and turn an exception from it into a rejected
// promise. The tests build short chains from settled promises, wait for the outcome, and look at
// the value or error, the queue the body ran on and the captured log. A PlatformException becomes
// a Cocoa error with code -1 and the exception's text, which this helper verifies, and leaves a
// "translate:]" line in the log. An EngineError arrives as it was thrown. Rejections pass by later
// bodies until a catch step handles them, while always steps run in both cases.
void expectCocoaError(const Error& e, const std::string& description) {
  EXPECT_EQ(e.domain(), NSCocoaErrorDomain);
  EXPECT_EQ(e.code(), -1);
  EXPECT_EQ(e.localizedDescription(), description);
}

TEST(PromiseSafe, ExecuteSafeAndFirstlySafeRunTheirBodyBeforeReturning) {
  bool ran = false;
  auto p = promise_execute_safe<int>([&](Resolver<int> r) {
    ran = true;
    r.fulfill(4);
  });
  // Read before wait(), so a body that was merely queued could still be caught as not having run.
  EXPECT_TRUE(ran);
  EXPECT_EQ(p.wait(), 4);

  // Cleared so that the second check cannot pass on the first body's result.
  ran = false;
  auto f = firstly_safe([&] {
    ran = true;
    return Promise<std::string>::fulfilled("x");
  });
  EXPECT_TRUE(ran);
  EXPECT_EQ(f.wait(), "x");
}

TEST(PromiseSafe, FailingBodiesGiveAlreadyRejectedPromises) {
  LogCapture capture;
  auto thrown = promise_execute_safe<int>([](Resolver<int>) { throw EngineError::unspecified("no"); });
  // Asserted without waiting, since the promise must already be settled on return. The next line
  // also needs the error to be present.
  ASSERT_TRUE(thrown.isRejected());
  EXPECT_EQ(thrown.error()->localizedDescription(), "no");
  auto raised = promise_execute_safe<void>([](Resolver<void>) { throw PlatformException("D1"); });
  ASSERT_TRUE(raised.isRejected());
  expectCocoaError(*raised.error(), "D1");
  auto firstRaised = firstly_safe([]() -> Promise<int> { throw PlatformException("D2"); });
  ASSERT_TRUE(firstRaised.isRejected());
  expectCocoaError(*firstRaised.error(), "D2");
  // Three bodies threw, but only the two PlatformExceptions went through the translation and were
  // logged.
  EXPECT_EQ(capture.matching("translate:]").size(), 2u);
}

TEST(PromiseSafe, ExceptionInThenRejectsAndReachesTheCatchHandlerOnItsQueue) {
  auto work = makeQueue("com.tesmora.test.work");
  auto handlerQueue = makeQueue("com.tesmora.test.handler");
  LogCapture capture;
  // Carries the error and the queue check out of the handler to the test's thread. get() blocks
  // until the handler has run.
  std::promise<std::pair<Error, bool>> handled;
  auto step = then_safe(Promise<int>::fulfilled(1), work, [](int) -> int { throw PlatformException("D"); });
  auto done = catch_safe(
      step,
      [&](const Error& e) {
        // isCurrent must be asked inside the handler, because it tells about the queue running at
        // that moment.
        handled.set_value({e, handlerQueue->isCurrent()});
      },
      handlerQueue);
  auto [error, onQueue] = handled.get_future().get();
  expectCocoaError(error, "D");
  EXPECT_TRUE(onQueue);
  // The handler refers to locals of this test, so its step has to be finished before they go away.
  done.wait();
  EXPECT_EQ(capture.matching("<I> TryCatch.cpp:translate:] - D").size(), 1u);
}

TEST(PromiseSafe, ThenSafeValueAndPromiseFormsAndRejectedReceivers) {
  auto work = makeQueue("com.tesmora.test.work");
  auto doubled = then_safe(Promise<int>::fulfilled(21), work, [&](int v) {
    EXPECT_TRUE(work->isCurrent());
    return v * 2;
  });
  EXPECT_EQ(doubled.wait(), 42);
  auto followed =
      then_safe(doubled, work, [](int v) { return Promise<std::string>::fulfilled(std::to_string(v)); });
  EXPECT_EQ(followed.wait(), "42");
  auto onMain = then_safe(followed, [](const std::string&) { return DispatchQueue::main()->isCurrent(); });
  EXPECT_TRUE(onMain.wait()) << "the main queue when no queue is given";
  bool called = false;
  auto skipped = then_safe(Promise<int>::rejected(Error("R", 9)), work, [&](int v) {
    called = true;
    return v;
  });
  // wait() throws the original error, and by then the chain is settled, so called can be read.
  EXPECT_THROW(skipped.wait(), Error);
  EXPECT_EQ(skipped.error()->code(), 9);
  EXPECT_FALSE(called);
}

TEST(PromiseSafe, ExceptionsInCatchAndAlwaysBodiesAreLoggedAndTheChainGoesOn) {
  LogCapture capture;
  auto caught =
      catch_safe(Promise<int>::rejected(Error("R", 1)), [](const Error&) { throw PlatformException("C"); });
  caught.wait();  // fulfilled although the handler raised
  auto always = always_safe(Promise<int>::fulfilled(3), [] { throw PlatformException("A"); });
  // The value passes through an always step unchanged, even when its body throws.
  EXPECT_EQ(always.wait(), 3);
  auto alwaysRejected = always_safe(Promise<int>::rejected(Error("R", 2)), [] {});
  EXPECT_THROW(alwaysRejected.wait(), Error);
  // Unlike a catch step, an always step does not turn a rejection into success.
  EXPECT_EQ(alwaysRejected.error()->code(), 2);
  EXPECT_EQ(capture.matching("translate:] - C").size(), 1u);
  EXPECT_EQ(capture.matching("translate:] - A").size(), 1u);
}

TEST(PromiseSafe, AlwaysRunsAfterTheSlowThenBodyAndAfterTheHandler) {
  auto work = makeQueue("com.tesmora.test.work");
  // The bodies run on different queues, so the list they share needs a lock.
  std::mutex m;
  std::vector<std::string> order;
  auto note = [&](const std::string& s) {
    std::lock_guard<std::mutex> lock(m);
    order.push_back(s);
  };
  auto step = then_safe(Promise<void>::fulfilled(), work, [&] {
    // The delay gives a step that does not wait for its predecessor time to note itself too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    note("then");
    // Thrown after the note, so the chain has to go through the catch handler before it reaches
    // the always step.
    throw EngineError::unspecified("late");
  });
  auto caught = catch_safe(step, [&](const Error&) { note("catch"); });
  auto end = always_safe(caught, [&] { note("always"); });
  end.wait();
  EXPECT_EQ(order, (std::vector<std::string>{"then", "catch", "always"}));
}

TEST(PromiseSafe, CancellationReachesNoHandlerUnderTheDefaultPolicy) {
  bool handled = false;
  auto done = catch_safe(Promise<int>::rejected(Error::cancelled()), [&](const Error&) { handled = true; });
  // The step settles although its handler is passed over, so handled has its final value after the
  // wait.
  done.wait();
  EXPECT_FALSE(handled);
  std::promise<bool> all;
  // Under allErrors the handler does receive the cancellation. The returned promise is not kept,
  // so the test waits on the future instead.
  catch_safe(
      Promise<int>::rejected(Error::cancelled()), [&](const Error& e) { all.set_value(e.isCancellation()); },
      DispatchQueue::main(), CatchPolicy::allErrors);
  EXPECT_TRUE(all.get_future().get());
}

}  // namespace
}  // namespace brevant

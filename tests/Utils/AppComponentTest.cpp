// The component base: where bodies run, what the delegate receives, in which order and on which queue.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "Utils/AppComponent.h"
#include "Utils/EngineError.h"
#include "Utils/Ext.h"
#include "UtilsTestSupport.h"

namespace brevant {
namespace {

// Records every report with whether it came on the main queue.
class RecordingDelegate : public AppEventsDelegate {
 public:
  // `kind` is "success", "error" or "shutdown", or for a raised event the event's own name.
  // `value` is filled by successes and events and stays empty for a success without a result;
  // `error` is filled by errors alone.
  struct Report {
    std::string kind;
    std::optional<Value> value;
    std::optional<Error> error;
    bool onMain;
  };

  void onSuccess(std::optional<Value> result) override { add({"success", std::move(result), {}, onMain()}); }
  void onError(const Error& error) override { add({"error", {}, error, onMain()}); }
  void onRaiseEvent(const std::string& name, const Value& data) override { add({name, data, {}, onMain()}); }
  void onShutdown() override { add({"shutdown", {}, {}, onMain()}); }

  // Waits until `count` reports have arrived, then drains the main queue so that nothing else is due.
  std::vector<Report> waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(_mutex);
    // A timeout is a non-fatal failure, so whatever has arrived is still returned and callers must
    // check the size before indexing. With a count of 0 the predicate holds at once and the call
    // only drains.
    const bool arrived =
        _changed.wait_for(lock, std::chrono::seconds(30), [&] { return _reports.size() >= count; });
    EXPECT_TRUE(arrived) << "only " << _reports.size() << " reports";
    // Reports still due on the main queue take this mutex in add(), so holding it through the
    // drain would block the very callbacks being waited for.
    lock.unlock();
    test::drainMainQueue();
    lock.lock();
    return _reports;
  }
  std::vector<std::string> kinds(size_t count) {
    std::vector<std::string> out;
    for (auto& r : waitFor(count)) out.push_back(r.kind);
    return out;
  }

 private:
  // Evaluated inside the delegate callback itself, so it tells which queue made the call.
  static bool onMain() { return DispatchQueue::main()->isCurrent(); }
  void add(Report r) {
    std::lock_guard<std::mutex> lock(_mutex);
    _reports.push_back(std::move(r));
    _changed.notify_all();
  }
  std::mutex _mutex;
  std::condition_variable _changed;
  std::vector<Report> _reports;
};

// The fixture's `delegate` member is what keeps the recorder alive; the component holds no owning
// reference, as the test of the released delegate shows.
class AppComponentTest : public ::testing::Test {
 protected:
  void SetUp() override { component.setDelegate(delegate); }
  AppComponent component;
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  DispatchQueuePtr work = makeQueue("com.tesmora.test.component");
};

TEST_F(AppComponentTest, ValueBodyReportsItsValueOnceOnTheMainQueue) {
  // A plain bool is enough: it is written before the report is made, and waitFor() reads the
  // report under the recorder's mutex before the test looks at it.
  bool onWork = false;
  component.exec(work, [&] {
    onWork = work->isCurrent();
    return std::vector<std::string>{"a", "b"};
  });
  auto reports = delegate->waitFor(1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].kind, "success");
  EXPECT_EQ(reports[0].value, (Value::array({"a", "b"})));
  EXPECT_TRUE(reports[0].onMain);
  EXPECT_TRUE(onWork);
}

TEST_F(AppComponentTest, EachFormReportsItsOutcomeThenShutdown) {
  // One way of starting an operation and the reports it must give, in order. `value` is compared
  // only when the first report is a success, so the error and cancel rows leave it empty.
  struct Case {
    const char* name;
    std::function<void(AppComponent&, DispatchQueuePtr)> run;
    std::vector<std::string> kinds;
    std::optional<Value> value;
  };
  const std::vector<Case> cases = {
      {"void body",
       [](auto& c, auto q) {
         c.exec(
             q, [] {}, true);
       },
       {"success", "shutdown"},
       std::nullopt},
      {"promise of a value",
       [](auto& c, auto q) {
         // The promise is followed, not handed on: the delegate gets 5 as the value.
         c.exec(
             q, [] { return Promise<int>::fulfilled(5); }, true);
       },
       {"success", "shutdown"},
       Value(5)},
      {"promise of nothing",
       [](auto& c, auto q) { c.exec(q, [] { return Promise<void>::fulfilled(); }); },
       {"success"},
       std::nullopt},
      {"throwing body",
       [](auto& c, auto q) {
         // Shutdown was asked for, and a failing body doesn't suppress it: it comes after the
         // error.
         c.exec(
             q, []() -> Value { throw EngineError::unspecified("nope"); }, true);
       },
       {"error", "shutdown"},
       std::nullopt},
      {"rejected promise",
       [](auto& c, auto q) { c.exec(q, [] { return Promise<int>::rejected(Error("R", 4)); }); },
       {"error"},
       std::nullopt},
      {"cancelled promise",
       [](auto& c, auto q) {
         // Cancellation counts as neither success nor error, so the requested shutdown is the
         // single report.
         c.exec(
             q, [] { return Promise<void>::rejected(Error::cancelled()); }, true);
       },
       {"shutdown"},
       std::nullopt},
      {"execnq value",
       [](auto& c, auto) { c.execnq([] { return Value("v"); }, true); },
       {"success", "shutdown"},
       Value("v")},
      {"execnq void", [](auto& c, auto) { c.execnq([] {}); }, {"success"}, std::nullopt},
      {"execnq promise",
       [](auto& c, auto) { c.execnq([] { return Promise<double>::fulfilled(0.5); }); },
       {"success"},
       Value(0.5)},
      {"execnq raising",
       [](auto& c, auto) { c.execnq([]() -> Promise<int> { throw PlatformException("P"); }); },
       {"error"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh component and recorder for each row, hiding the fixture's, so that reports of an
    // earlier row can't enter the count.
    AppComponent component;
    auto delegate = std::make_shared<RecordingDelegate>();
    component.setDelegate(delegate);
    c.run(component, work);
    // The drain inside waitFor() also lets surplus reports in, so one too many makes the
    // comparison of kinds fail.
    auto reports = delegate->waitFor(c.kinds.size());
    std::vector<std::string> kinds;
    for (auto& r : reports) {
      kinds.push_back(r.kind);
      EXPECT_TRUE(r.onMain);
    }
    EXPECT_EQ(kinds, c.kinds);
    if (!reports.empty() && reports[0].kind == "success") {
      EXPECT_EQ(reports[0].value, c.value);
    }
  }
}

TEST_F(AppComponentTest, ErrorsArriveAsTheVeryErrorOrTheCatchersError) {
  // Both bodies go to the same queue, and the indexes below rely on their reports keeping that
  // order. The first error keeps its own domain and text; the platform exception is turned into an
  // Error with the Cocoa domain, code -1 and the exception's text.
  component.exec(work, [] { throw EngineError::unspecified("mine"); });
  component.exec(work, [] { throw PlatformException("D"); });
  auto reports = delegate->waitFor(2);
  ASSERT_EQ(reports.size(), 2u);
  ASSERT_TRUE(reports[0].error);
  EXPECT_EQ(reports[0].error->domain(), EngineError::domain());
  EXPECT_EQ(reports[0].error->localizedDescription(), "mine");
  ASSERT_TRUE(reports[1].error);
  EXPECT_EQ(reports[1].error->domain(), NSCocoaErrorDomain);
  EXPECT_EQ(reports[1].error->code(), -1);
  EXPECT_EQ(reports[1].error->localizedDescription(), "D");
}

// The caller matches reports to its calls by their order: a failure must not fall behind a later
// success, nor a success behind a later failure, whichever runner and body form.
TEST_F(AppComponentTest, OperationsSettlingInOrderReportInOrderWhateverTheirOutcome) {
  struct Case {
    const char* name;
    std::function<void(AppComponent&, DispatchQueuePtr, bool fail)> run;
  };
  const std::vector<Case> cases = {
      {"exec, value body",
       [](auto& c, auto q, bool fail) {
         c.exec(q, [fail] {
           if (fail) throw EngineError::unspecified("no");
           return Value(1);
         });
       }},
      {"exec, void body",
       [](auto& c, auto q, bool fail) {
         c.exec(q, [fail] {
           if (fail) throw EngineError::unspecified("no");
         });
       }},
      {"exec, promise body",
       [](auto& c, auto q, bool fail) {
         c.exec(q, [fail] {
           return fail ? Promise<Value>::rejected(EngineError::unspecified("no")) : Promise<Value>::fulfilled(Value(1));
         });
       }},
      {"execnq, value body",
       [](auto& c, auto, bool fail) {
         c.execnq([fail] {
           if (fail) throw EngineError::unspecified("no");
           return Value(1);
         });
       }},
  };
  // Holds all four neighbouring pairs: failure then success, success then failure, two failures,
  // two successes. An outcome that took a longer way to the delegate would swap places with its
  // neighbour in at least one of them.
  const std::vector<bool> pattern = {true, false, true, true, false, false, true};
  for (const auto& c : cases) {
    auto log = std::make_shared<RecordingDelegate>();
    AppComponent component;
    component.setDelegate(log);
    // Started one after the other on the main queue, as the binding hands them there.
    DispatchQueue::main()->sync([&] {
      // The block occupies the main queue, so the exec bodies queue up behind it and start only
      // after all seven calls are made. The execnq bodies run here at once, and only their reports
      // wait.
      for (bool fail : pattern) c.run(component, DispatchQueue::main(), fail);
    });
    std::vector<std::string> expected;
    for (bool fail : pattern) expected.push_back(fail ? "error" : "success");
    EXPECT_EQ(log->kinds(pattern.size()), expected) << c.name;
    test::drainMainQueue();
    EXPECT_EQ(log->waitFor(0).size(), pattern.size()) << c.name << ": nothing reported twice";
  }
}

TEST_F(AppComponentTest, ExecNeverRunsTheBodyBeforeReturningEvenOnItsOwnQueue) {
  std::atomic<bool> ran{false};
  // While this block holds the work queue the body can't start there, so the check inside is no
  // race: `ran` could be true only if exec had called the body directly.
  work->sync([&] {
    component.exec(work, [&] { ran = true; });
    EXPECT_FALSE(ran);
  });
  // Also keeps `ran` alive until the body, which refers to it, has finished.
  delegate->waitFor(1);
  EXPECT_TRUE(ran);
}

TEST_F(AppComponentTest, ExecnqRunsTheBodyAtOnceAndReportsLaterOnMain) {
  bool ran = false;
  const auto caller = std::this_thread::get_id();
  std::thread::id bodyThread;
  DispatchQueue::main()->sync([&] {
    component.execnq([&] {
      ran = true;
      bodyThread = std::this_thread::get_id();
      return Value(1);
    });
    EXPECT_TRUE(ran);
    EXPECT_TRUE(delegate->waitFor(0).empty()) << "the report waits for a later turn of the main queue";
  });
  (void)caller;
  EXPECT_EQ(delegate->kinds(1), std::vector<std::string>{"success"});
}

TEST_F(AppComponentTest, SlowBodyLogsOneElapsedLineAfterTheReports) {
  // Must exist before the operation starts, so that its log line is caught.
  test::LogCapture capture;
  component.exec(
      work, [] { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }, true);
  EXPECT_EQ(delegate->kinds(2), (std::vector<std::string>{"success", "shutdown"}));
  // The elapsed line is written after the reports, so having both of them doesn't yet mean the
  // line is there.
  test::drainMainQueue();
  auto lines = capture.matching("exec(on:execute:shutdown:)  elapsed ");
  EXPECT_EQ(lines.size(), 1u);
  // A value body keeps no watch.
  component.exec(work, [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return Value(1);
  });
  // Three in all: success and shutdown from the first call, and one success from this one, which
  // asks for no shutdown.
  delegate->waitFor(3);
  // Still the one line of the first call, so the equally slow value body added none.
  EXPECT_EQ(capture.matching("exec(on:execute:shutdown:)  elapsed ").size(), 1u);
}

TEST_F(AppComponentTest, ReleasedDelegateGetsNothingButTheBodyStillRuns) {
  std::atomic<bool> ran{false};
  std::weak_ptr<RecordingDelegate> weak = delegate;
  std::promise<void> release;
  // A shared future can be copied, which keeps the lambda that holds it copyable too.
  auto released = release.get_future().share();
  component.exec(work, [&, released] {
    released.wait();
    ran = true;
  });
  // The body is held at the gate or not yet started, so the delegate goes while the operation is
  // pending. That it expires at once shows that the pending operation doesn't own it either.
  delegate.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(component.delegate());
  release.set_value();
  // No report will come to wait for, so an empty block queued behind the body marks its end. The
  // drains then give a report to the dead delegate its turn on the main queue, the second one
  // covering work that was posted during the first.
  work->sync([] {});
  test::drainMainQueue();
  test::drainMainQueue();
  EXPECT_TRUE(ran);
}

TEST_F(AppComponentTest, PlatformExceptionInOnSuccessBecomesOnError) {
  class Raising : public RecordingDelegate {
   public:
    void onSuccess(std::optional<Value> v) override {
      // Recorded before the throw, so the success stands in the list ahead of the error it causes.
      RecordingDelegate::onSuccess(std::move(v));
      throw PlatformException("in success");
    }
  };
  auto raising = std::make_shared<Raising>();
  component.setDelegate(raising);
  component.exec(
      work, [] {}, true);
  // One call gives three reports: the success, the error made from the exception, and the
  // shutdown, which the exception must not swallow.
  auto reports = raising->waitFor(3);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].kind, "success");
  EXPECT_EQ(reports[1].kind, "error");
  EXPECT_EQ(reports[1].error->localizedDescription(), "in success");
  EXPECT_EQ(reports[2].kind, "shutdown");
}

TEST(AppComponent, SessionIdsAreDistinctUuidTexts) {
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    AppComponent c;
    // 32 hexadecimal digits and 4 hyphens, the first hyphen after 8 digits, at index 8.
    EXPECT_EQ(c.sessionId.size(), 36u);
    EXPECT_EQ(c.sessionId[8], '-');
    EXPECT_FALSE(c.delegate());
    ids.insert(c.sessionId);
  }
  // The set drops duplicates, so a size of 3 means that no two ids were equal.
  EXPECT_EQ(ids.size(), 3u);
}

}  // namespace
}  // namespace brevant

/*
 * Drives time aligners through registration, starts, sample reports and stops, and checks which
 * starting time comes back and how the start promises settle. A test registers its sessions, calls
 * startRecord, lets that queued step run, and then passes sample times to syncStartingTime, which
 * gives no value while another session is still awaited. A promise may settle later than the call
 * that decides it, so promises are polled with a time limit. The start time-out comes from
 * process-wide settings, which the fixture empties around each test.
 */
#include "Mp4Writer/TimeAligner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Utils/GlobalSettings.h"

namespace brevant {
namespace {

// Expected and reported times go through the same conversion, so equal seconds give equal times
// and EXPECT_EQ needs no tolerance. On this scale 12.5 s is 375000 units.
MediaTime sec(double s) { return MediaTime::makeWithSeconds(s, 30000); }

// Waits (bounded) until a promise has settled.
template <class P>
bool settles(const P& p, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (p.isPending() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The state is read once more here, so a promise that settles during the last sleep still counts
  // as settled.
  return !p.isPending();
}

// startRecord is a step on the aligner's queue; a report made before that step has run is ignored.
void waitForStep(TimeAligner& aligner) { (void)aligner.sessionDurationMax(); }

class TimeAlignerTest : public ::testing::Test {
 protected:
  void SetUp() override { GlobalSettings::setInstance(Value::object()); }
  void TearDown() override { GlobalSettings::setInstance(Value::object()); }
  // Built with the fixture object, before SetUp runs and before a test sets its own time-out, so
  // the tests rely on the setting being read later than construction.
  std::unique_ptr<TimeAligner> aligner = TimeAligner::makeForTesting();
};

TEST_F(TimeAlignerTest, OneSessionStartsWithItsFirstSample) {
  aligner->registerSession("A", sec(0));
  auto start = aligner->startRecord("A", sec(0));
  waitForStep(*aligner);
  // With a single registered session there is nobody to wait for, so its first report decides the
  // start and returns its own time.
  auto t = aligner->syncStartingTime(sec(12.5), "A");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t, sec(12.5));
  ASSERT_TRUE(settles(start));
  EXPECT_TRUE(start.isFulfilled());
}

TEST_F(TimeAlignerTest, TwoSessionsStartTogetherAtTheLatestReportedTime) {
  aligner->registerSession("A", sec(0));
  aligner->registerSession("B", sec(0));
  auto startA = aligner->startRecord("A", sec(0));
  auto startB = aligner->startRecord("B", sec(0));
  waitForStep(*aligner);
  // B has not reported yet, so neither of A's reports gets a value, but the second one raises A's
  // time from 10.0 to 10.2.
  EXPECT_FALSE(aligner->syncStartingTime(sec(10.0), "A").has_value());
  EXPECT_FALSE(aligner->syncStartingTime(sec(10.2), "A").has_value());
  auto b = aligner->syncStartingTime(sec(10.1), "B");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*b, sec(10.2));  // A's latest report is later than B's own
  // The decision made in B's report settles both promises; A does not have to report again first.
  ASSERT_TRUE(settles(startA));
  ASSERT_TRUE(settles(startB));
  EXPECT_TRUE(startA.isFulfilled());
  EXPECT_TRUE(startB.isFulfilled());
  // A learns its start with its next sample: the greatest time at that moment.
  auto a = aligner->syncStartingTime(sec(10.3), "A");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, sec(10.3));
}

TEST_F(TimeAlignerTest, SessionThatNeverStartsTimesOutWithTheConfiguredDelay) {
  struct Case {
    Value settings;
    std::string expected;
  };
  const Case cases[] = {
      {Value{{"sinkStartTimeout", 50}}, "time aligner: session timed out to start after 50 msec"},
      {Value{{"sinkStartTimeout", 80.0}}, "time aligner: session timed out to start after 80 msec"},
  };
  for (const auto& c : cases) {
    // A new aligner for each case keeps the sessions and the rejected start of the previous case
    // out of this one.
    auto local = TimeAligner::makeForTesting();
    GlobalSettings::setInstance(c.settings);
    local->registerSession("A", sec(0));
    // This session is registered but never started, so A's report cannot decide the start and only
    // the time-out can end it.
    local->registerSession("never", sec(0));
    auto start = local->startRecord("A", sec(0));
    waitForStep(*local);
    EXPECT_FALSE(local->syncStartingTime(sec(1), "A").has_value());
    ASSERT_TRUE(settles(start));
    ASSERT_TRUE(start.isRejected());
    const Error e = *start.error();
    EXPECT_EQ(e.domain(), "com.tesmora.brevant.EngineError");
    EXPECT_EQ(e.code(), 1);
    EXPECT_EQ(e.localizedDescription(), c.expected);
    EXPECT_EQ(e.userInfo().value("OriginatingFunction", ""), "startTimer()");
  }
}

TEST_F(TimeAlignerTest, TimeoutThatIsNotAnIntegerFallsBackToTenSeconds) {
  GlobalSettings::setInstance(Value{{"sinkStartTimeout", "50"}});
  aligner->registerSession("A", sec(0));
  aligner->registerSession("never", sec(0));
  auto start = aligner->startRecord("A", sec(0));
  // Far beyond the 50 ms a text would have meant, far below 10 s.
  EXPECT_FALSE(settles(start, std::chrono::milliseconds(300)));
  // The start is still pending here. Stopping A ends it, so the test does not have to sit through
  // the ten seconds.
  auto stop = aligner->stopRecord("A");
  ASSERT_TRUE(settles(stop));
}

TEST_F(TimeAlignerTest, StopDuringAPendingStartFailsTheWaitersAndCancelsTheTimeout) {
  GlobalSettings::setInstance(Value{{"sinkStartTimeout", 100}});
  aligner->registerSession("A", sec(0));
  aligner->registerSession("B", sec(0));
  auto start = aligner->startRecord("A", sec(0));
  auto stop = aligner->stopRecord("A");
  ASSERT_TRUE(settles(stop));
  // The stop itself succeeds while the start it interrupts is rejected. The message checked below
  // tells this cancellation apart from a rejection by the 100 ms time-out.
  EXPECT_TRUE(stop.isFulfilled());
  ASSERT_TRUE(settles(start));
  ASSERT_TRUE(start.isRejected());
  EXPECT_EQ(start.error()->localizedDescription(), "time aligner: start cancelled");
  // Flags are all false now: reports are ignored.
  EXPECT_FALSE(aligner->syncStartingTime(sec(1), "A").has_value());
  EXPECT_FALSE(aligner->syncStartingTime(sec(1), "B").has_value());
}

TEST_F(TimeAlignerTest, PausedSessionHoldsTheStartPastTheTimeout) {
  GlobalSettings::setInstance(Value{{"sinkStartTimeout", 50}});
  aligner->registerSession("A", sec(0));
  aligner->registerSession("B", sec(0));
  // Both record, then A pauses: every flag turns false.
  auto first = aligner->startRecord("A", sec(0));
  aligner->startRecord("B", sec(0));
  waitForStep(*aligner);
  // A's report gives no value because B is still missing, so the result is not checked. B's report
  // on the next line completes the pair.
  aligner->syncStartingTime(sec(1), "A");
  ASSERT_TRUE(aligner->syncStartingTime(sec(1), "B").has_value());
  ASSERT_TRUE(settles(first));
  ASSERT_TRUE(settles(aligner->stopRecord("A")));

  // B starts again; A stays paused (flag false), so the time-out does not reject.
  auto held = aligner->startRecord("B", sec(2));
  // Four times the configured 50 ms, so a time-out that rejected this start would have shown by
  // now.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(held.isPending());
  // A starts again: both report, the held start is decided.
  auto resumed = aligner->startRecord("A", sec(2));
  waitForStep(*aligner);
  EXPECT_FALSE(aligner->syncStartingTime(sec(5), "B").has_value());
  // A is the last one missing, and its 5.1 is later than B's 5, so A gets its own time back and
  // B's held promise is fulfilled with it.
  auto a = aligner->syncStartingTime(sec(5.1), "A");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, sec(5.1));
  ASSERT_TRUE(settles(held));
  EXPECT_TRUE(held.isFulfilled());
  ASSERT_TRUE(settles(resumed));
  EXPECT_TRUE(resumed.isFulfilled());
}

TEST_F(TimeAlignerTest, UnregisteringTheMissingSessionReleasesTheOthersAtTheirNextReport) {
  aligner->registerSession("A", sec(0));
  aligner->registerSession("gone", sec(0));
  auto start = aligner->startRecord("A", sec(0));
  waitForStep(*aligner);
  EXPECT_FALSE(aligner->syncStartingTime(sec(1), "A").has_value());
  aligner->unregisterSession("gone");
  // A has to report again to learn its start after the removal. The result is the new 1.5, which
  // is later than the 1 reported before.
  auto t = aligner->syncStartingTime(sec(1.5), "A");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t, sec(1.5));
  ASSERT_TRUE(settles(start));
  EXPECT_TRUE(start.isFulfilled());
}

TEST_F(TimeAlignerTest, StopOfASessionThatNeverRecordedChangesNothing) {
  aligner->registerSession("A", sec(0));
  // Covers both a registered session that is idle and an id that was never registered; the stop is
  // fulfilled for either.
  for (const char* id : {"A", "unknown"}) {
    auto stop = aligner->stopRecord(id);
    ASSERT_TRUE(settles(stop));
    EXPECT_TRUE(stop.isFulfilled());
  }
}

TEST_F(TimeAlignerTest, SessionDurationMaxIsTheSmallestRegisteredDuration) {
  // Without sessions there is no limit at all, which is expressed as an empty value and not as a
  // duration of zero.
  EXPECT_FALSE(aligner->sessionDurationMax().has_value());
  aligner->registerSession("A", sec(8));
  aligner->registerSession("B", sec(5));
  ASSERT_TRUE(aligner->sessionDurationMax().has_value());
  EXPECT_EQ(*aligner->sessionDurationMax(), sec(5));
  // startRecord replaces the registered duration with the writer's current one.
  aligner->startRecord("B", sec(9));
  waitForStep(*aligner);
  // B's 5 has become 9, so the smallest is now A's 8. Had the old value been kept, the result
  // would still be 5.
  EXPECT_EQ(*aligner->sessionDurationMax(), sec(8));
  aligner->unregisterSession("A");
  aligner->unregisterSession("B");
  EXPECT_FALSE(aligner->sessionDurationMax().has_value());
}

TEST_F(TimeAlignerTest, StartAfterADecidedStartArmsANewOne) {
  aligner->registerSession("A", sec(0));
  auto first = aligner->startRecord("A", sec(0));
  waitForStep(*aligner);
  ASSERT_TRUE(aligner->syncStartingTime(sec(1), "A").has_value());
  ASSERT_TRUE(settles(first));
  auto second = aligner->startRecord("A", sec(0));
  waitForStep(*aligner);
  // The earlier decision at 1 s must not carry over: the second start stays pending until a new
  // sample is reported.
  EXPECT_TRUE(second.isPending());
  ASSERT_TRUE(aligner->syncStartingTime(sec(2), "A").has_value());
  ASSERT_TRUE(settles(second));
  EXPECT_TRUE(second.isFulfilled());
}

TEST_F(TimeAlignerTest, InstanceIsOneObject) { EXPECT_EQ(&TimeAligner::instance(), &TimeAligner::instance()); }

}  // namespace
}  // namespace brevant

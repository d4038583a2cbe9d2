// The cache of shared display streams and the routing of display reconfigurations, over a fake backend
// that reports changes as the real one does; wake-ups from a stand-in logind on a bus of the test's own.
#include <gtest/gtest.h>

#include <thread>

#include "Mp4Writer/Mp4AssetWriterTestSupport.h"
#include "Platform/System/LogindEventSource.h"
#include "ScreenTestSupport.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/PrivateBus.h"

namespace brevant::test {
namespace {

class CacheTest : public FakeDisplayTest {
 protected:
  // This is the one instance of the process, so what it holds is not bound to a single test.
  DisplayInputStreamCache& cache = DisplayInputStreamCache::instance();
  // A reported change hops between the queues of the cache, the worker and the main thread, and a
  // hop may queue another one elsewhere. Several rounds let such a chain run out before a test
  // claims that nothing happened.
  void settle() {
    for (int i = 0; i < 6; ++i) {
      cache.cachedCount();  // a hop through the cache's queue
      drain();
      drainMain();
    }
  }
};

TEST_F(CacheTest, HandsOutOneAdaptorPerDisplayUntilWakeUp) {
  const DisplayId a = addDisplay(1, {0, 0, 800, 600});
  const DisplayId b = addDisplay(2, {800, 0, 800, 600});
  auto first = cache.createDisplayStreamAdapter(a);
  EXPECT_EQ(cache.createDisplayStreamAdapter(a), first);
  auto other = cache.createDisplayStreamAdapter(b);
  EXPECT_NE(other, first);
  EXPECT_EQ(other->displayId(), b);

  // This input attaches to the adaptor cached at that moment, which lets the test see what a
  // wake-up does to streams already running.
  auto s = makeStream(a);
  s->start().wait();
  cache.onDidWakeNotification();
  auto fresh = cache.createDisplayStreamAdapter(a);
  EXPECT_NE(fresh, first) << "forgotten at wake-up";
  EXPECT_EQ(s->attachedStream(), first) << "the old one lives on for the streams attached to it";
  EXPECT_TRUE(first->hasDisplayStream());
}

// The machine's wake is logind's PrepareForSleep(false); going to sleep forgets nothing.
TEST_F(CacheTest, AWakeFromLogindForgetsTheCachedAdaptors) {
  auto bus = testing::PrivateBus::start();
  if (!bus) GTEST_SKIP() << "dbus-daemon is not available";
  testing::ChildProcess logind(std::string(BREVANT_BINARY_DIR) + "/fake_logind", {bus->address()});
  ASSERT_EQ(logind.readLine(), "ready");
  auto source = std::make_shared<LogindEventSource>(bus->address());
  // The log has to be captured before the cache exists and the wake is sent, because the count of
  // "freeCache()" lines is what shows one emptying.
  testing::LogLines lines;
  DisplayInputStreamCache own(source);
  ASSERT_EQ(logind.readLine(), "inhibited");
  ASSERT_TRUE(eventually([&] { return source->status().inhibiting; }));

  const DisplayId id = addDisplay(1, {0, 0, 800, 600});
  const auto before = own.createDisplayStreamAdapter(id);  // held, so that a new one is at another address
  ASSERT_TRUE(logind.writeLine("sleep 1"));
  ASSERT_EQ(logind.readLine(), "ok");
  ASSERT_EQ(logind.readLine(), "released");  // the observers have run
  EXPECT_EQ(own.createDisplayStreamAdapter(id).get(), before.get()) << "a sleep is no wake";

  ASSERT_TRUE(logind.writeLine("sleep 0"));
  ASSERT_EQ(logind.readLine(), "ok");
  // The reply "ok" does not say that the cache has been emptied, so the test waits for the log
  // line; asking earlier could still return the old adaptor.
  ASSERT_TRUE(eventually([&] { return lines.count("freeCache()") == 1; }));
  EXPECT_NE(own.createDisplayStreamAdapter(id).get(), before.get());
  // The count is 1 because the old adaptor, though still held by the test, has left the cache and
  // the new one has taken its place.
  EXPECT_EQ(own.cachedCount(), 1u);
  EXPECT_EQ(lines.count("freeCache()"), 1) << "one wake, one emptying";
}

TEST_F(CacheTest, ALaterRegistrationUnderTheSameUuidReplacesTheEarlierOne) {
  const DisplayId id = addDisplay(1, {0, 0, 800, 600});
  auto one = makeStream(id);
  EXPECT_EQ(cache.registeredStream(uuidOf(id)), one);
  auto two = makeStream(id);
  EXPECT_EQ(cache.registeredStream(uuidOf(id)), two);
  // Unregistering removes the entry only while it still belongs to the caller; otherwise the late
  // goodbye of the first stream would cut the second one off from display changes.
  cache.unregisterForChangeNotification(one).wait();
  EXPECT_EQ(cache.registeredStream(uuidOf(id)), two) << "the first no longer holds the entry";
  cache.unregisterForChangeNotification(two).wait();
  EXPECT_FALSE(cache.registeredStream(uuidOf(id)));
}

TEST_F(CacheTest, AChangeOfARegisteredDisplayReachesItsOwnStream) {
  const DisplayId master = addDisplay(1, {0, 0, 800, 600});
  const DisplayId own = addDisplay(2, {800, 0, 800, 600});
  auto s = makeStream(own);
  s->start().wait();
  backend->update(own, [&](auto& d) { d.mirrorOf = master; });
  // The announcement of a coming change carries no device state and leads to no event; the mirror
  // report after it does the work.
  backend->report(own, DisplayChange::beginConfiguration);
  backend->report(own, DisplayChange::mirror);
  ASSERT_TRUE(delegate->waitForEvent("mirrored", "screen-" + uuidOf(own)));
  EXPECT_FALSE(s->attachedStream());
}

TEST_F(CacheTest, ANewDisplayIsReportedByTheFirstRegisteredStream) {
  const DisplayId own = addDisplay(1, {0, 0, 800, 600});
  auto s = makeStream(own);
  s->start().wait();
  const DisplayId added = addDisplay(2, {800, 0, 800, 600});
  // Nobody has registered the new display's UUID, so the change goes to a stream of another
  // display. Two flags arrive in one report and both mean "Added".
  backend->report(added, DisplayChange::add | DisplayChange::enabled);
  ASSERT_TRUE(delegate->waitForEvent("Added", "screen-" + uuidOf(added)));
  EXPECT_EQ(s->state(), DisplayInputStream::State::Started);
}

TEST_F(CacheTest, AVanishedDisplayIsReportedForTheStreamAttachedToIt) {
  const DisplayId own = addDisplay(1, {0, 0, 800, 600});
  // The UUID must be read now, since after forget() the backend cannot name the display. The cache
  // then has to find the stream by the id of the display it is attached to.
  const std::string uuid = uuidOf(own);
  auto s = makeStream(own);
  backend->forget(own);  // no UUID for the id any more
  backend->report(own, DisplayChange::remove);
  ASSERT_TRUE(delegate->waitForEvent("Removed", "screen-" + uuid));
}

TEST_F(CacheTest, AVanishedDisplayNobodyCapturedOrAnEmptyRegistryReportsNothing) {
  const DisplayId own = addDisplay(1, {0, 0, 800, 600});
  const DisplayId gone = addDisplay(2, {800, 0, 800, 600});
  auto s = makeStream(own);
  backend->forget(gone);
  backend->report(gone, DisplayChange::remove);
  // An event that must not come cannot be waited for, so the queues are run out first and the list
  // is checked afterwards.
  settle();
  EXPECT_TRUE(delegate->snapshotEvents().empty());
  // With the last registered stream shut down, even an added display, which a registered stream
  // would report, goes unreported.
  s->shutdown().wait();
  created.clear();
  const DisplayId another = addDisplay(3, {0, 600, 800, 600});
  backend->report(another, DisplayChange::add);
  settle();
  EXPECT_TRUE(delegate->snapshotEvents().empty());
}

}  // namespace
}  // namespace brevant::test

// The screen input over a fake display backend: crop rectangles, frame durations, lifecycle failures,
// the send / preempt / drop decision, the repeat timer and display changes.
#include <gtest/gtest.h>

#include <thread>

#include "ScreenTestSupport.h"
#include "support/Eventually.h"
#include "Utils/Wallclock.h"

namespace brevant::test {
namespace {

class DisplayInputStreamTest : public FakeDisplayTest {};

// bounds and written are in global points, expected is relative to the display's origin, and
// expectedNorm divides that by the display's width and height.
struct CropCase {
  const char* name;
  Rect bounds;
  Rect written;
  Rect expected;
  Rect expectedNorm;
};

class CropRectTest : public FakeDisplayTest, public ::testing::WithParamInterface<CropCase> {};

// In OffsetDisplay the display begins at x = 1920, so a rectangle written at 2020 is stored at
// 2020 - 1920 = 100 and its fraction is 100 / 1920. Before the first write both rectangles are
// zero, which is how a crop never set is told from the whole display.
TEST_P(CropRectTest, StoresTheRectangleRelativeToTheDisplayAndItsFractions) {
  const CropCase& c = GetParam();
  const DisplayId id = addDisplay(1, c.bounds);
  auto s = makeStream(id);
  EXPECT_EQ(s->cropRect(), Rect{});
  EXPECT_EQ(s->cropRectNormalized(), Rect{});
  s->setCropRect(c.written);
  EXPECT_EQ(s->cropRect(), c.expected);
  const Rect n = s->cropRectNormalized();
  EXPECT_DOUBLE_EQ(n.x, c.expectedNorm.x);
  EXPECT_DOUBLE_EQ(n.y, c.expectedNorm.y);
  EXPECT_DOUBLE_EQ(n.width, c.expectedNorm.width);
  EXPECT_DOUBLE_EQ(n.height, c.expectedNorm.height);
}

// A rectangle counts as empty as soon as one side is zero, and its position is then lost: 2000, 10
// becomes 0, 0. One that sticks out is stored as written, even with a negative fraction such as
// -60 / 1080; clipping is left to the delivery of frames.
INSTANTIATE_TEST_SUITE_P(
    Table, CropRectTest,
    ::testing::Values(
        CropCase{"OffsetDisplay", {1920, 0, 1920, 1080}, {2020, 100, 800, 600}, {100, 100, 800, 600},
                 {100.0 / 1920, 100.0 / 1080, 800.0 / 1920, 600.0 / 1080}},
        CropCase{"EmptyMeansWholeDisplay", {0, 0, 1920, 1080}, {}, {0, 0, 1920, 1080}, {0, 0, 1, 1}},
        CropCase{"ZeroHeightMeansWholeDisplay", {1920, 0, 1280, 720}, {2000, 10, 300, 0}, {0, 0, 1280, 720},
                 {0, 0, 1, 1}},
        CropCase{"PartlyOutsideIsKeptUnclipped", {0, 0, 1920, 1080}, {1800, -60, 240, 1200},
                 {1800, -60, 240, 1200}, {1800.0 / 1920, -60.0 / 1080, 240.0 / 1920, 1200.0 / 1080}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DisplayInputStreamTest, CropRectOfADisplayWithEmptyBoundsIsRefused) {
  const DisplayId id = addDisplay(1, {0, 0, 1920, 1080});
  auto s = makeStream(id);
  backend->update(id, [](auto& d) { d.online = false; });  // gone: its bounds read as the zero rectangle
  // Zero bounds give no size to divide by, so the write is refused as a whole and both rectangles
  // keep their earlier value, here zero.
  s->setCropRect({10, 10, 100, 100});
  EXPECT_EQ(s->cropRect(), Rect{});
  EXPECT_EQ(s->cropRectNormalized(), Rect{});
}

// Durations are rounded to the nearest millisecond: 1/30 s is 33.3 ms and reads back as 33, 1/15 s
// is 66.7 ms and reads back as 67. Code that compares them must expect the rounded value and the
// timescale 1000.
TEST_F(DisplayInputStreamTest, FrameDurationsAreGivenBackInWholeMilliseconds) {
  auto s = makeStream(addDisplay(1, {0, 0, 800, 600}));
  s->setMinFrameDuration(MediaTime::make(1, 30));
  EXPECT_EQ(s->minFrameDuration().value, 33);
  EXPECT_EQ(s->minFrameDuration().timescale, 1000);
  s->setMaxFrameDuration(MediaTime::make(1, 15));
  EXPECT_EQ(s->maxFrameDuration(), MediaTime::make(67, 1000));
}

// Half the duration is cut to whole milliseconds: 1/30 s is 33 ms, half of it 16.5, which gives
// 16. Durations of 1 ms and 0 would give 0 and are raised to 1, so the timer never gets a zero
// period. Invalid and infinite durations have no period at all.
TEST_F(DisplayInputStreamTest, RepeatPeriodIsHalfTheFrameDurationAndAtLeastOneMillisecond) {
  const std::vector<std::pair<double, int64_t>> table = {
      {1.0 / 60, 8}, {1.0 / 30, 16}, {1.0 / 15, 33}, {1.0 / 5, 100}, {1.0, 500}, {0.001, 1}, {0, 1}};
  for (auto [seconds, period] : table) {
    const MediaTime d = MediaTime::makeWithSeconds(seconds, 1000);
    EXPECT_EQ(DisplayInputStream::repeatPeriodMilliseconds(d), period) << seconds;
  }
  EXPECT_FALSE(DisplayInputStream::repeatPeriodMilliseconds(MediaTime::invalid()));
  EXPECT_FALSE(DisplayInputStream::repeatPeriodMilliseconds(MediaTime::positiveInfinity()));
}

TEST_F(DisplayInputStreamTest, CallbackReadsBackAsTheFrameEntryThatHopsToTheWorkerQueue) {
  auto s = makeStream(addDisplay(1, {0, 0, 800, 600}));
  EXPECT_FALSE(s->callback());
  FrameSink sink;
  s->setCallback(sink.callback());
  // What reads back is the stream's own entry and not the consumer that was set. It returns before
  // the consumer has run, which is why the test waits for the frame.
  auto entry = s->callback();
  ASSERT_TRUE(entry);
  entry(makeFrame(ns(5)));
  ASSERT_TRUE(sink.waitForCount(1));
  EXPECT_EQ(sink.snapshot()[0], ns(5));
  s->setCallback(nullptr);
  EXPECT_TRUE(s->callback()) << "an empty consumer still installs the entry";
}

// The state is set before the attached stream is looked for, so a failed start leaves Started
// behind and a failed stop leaves Stopped. A caller cannot take the state as proof that the call
// succeeded.
TEST_F(DisplayInputStreamTest, StartAfterShutdownFailsAndLeavesTheStateStarted) {
  auto s = makeStream(addDisplay(1, {0, 0, 800, 600}));
  s->shutdown().wait();
  EXPECT_EQ(s->state(), DisplayInputStream::State::Init);
  try {
    s->start().wait();
    FAIL() << "start succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.localizedDescription(), "_stream is nil!");
  }
  EXPECT_EQ(s->state(), DisplayInputStream::State::Started);
  EXPECT_THROW(s->stop().wait(), Error);
  EXPECT_EQ(s->state(), DisplayInputStream::State::Stopped);
}

TEST_F(DisplayInputStreamTest, AMirrorAttachesToTheStreamOfTheDisplayItMirrors) {
  const DisplayId master = addDisplay(1, {0, 0, 1920, 1080});
  const DisplayId mirror = addDisplay(2, {1920, 0, 1920, 1080}, master);
  auto s = makeStream(mirror);
  ASSERT_TRUE(s->attachedStream());
  EXPECT_EQ(s->attachedStream()->displayId(), master);
  // Measured from the mirror's own bounds, x would come out as 100 - 1920 = -1820.
  s->setCropRect({100, 50, 640, 480});  // offset by the master's bounds, not the mirror's
  EXPECT_EQ(s->cropRect(), (Rect{100, 50, 640, 480}));
}

// The decision on each frame, driven step by step on the worker queue.
TEST_F(DisplayInputStreamTest, FramesAreSentPreemptedOrDroppedByTheirTimeStamps) {
  auto s = makeStream(addDisplay(1, {0, 0, 800, 600}), 30);
  FrameSink sink;
  s->setCallback(sink.callback());
  s->setState(DisplayInputStream::State::Started);
  // The methods called below work on the worker queue's state, so each step runs there; sync()
  // makes its outcome visible to the checks that follow.
  auto run = [&](auto fn) { worker->sync(fn); };

  // The first frame is sent; its record holds its own time twice and stays fresh for 2 s.
  run([&] { s->handleNewSample(makeFrame(ns(10))); });
  ASSERT_EQ(sink.count(), 1u);
  // The record is copied, so later steps do not change what is compared here.
  auto info = *s->lastSampleInfo();
  EXPECT_EQ(info.forTime, ns(10));
  EXPECT_EQ(info.originalSampleTime, ns(10));
  EXPECT_EQ(info.sampleDuration, MediaTime::make(2, 1));

  // The same time again is outdated and dropped, not preempted.
  run([&] { EXPECT_FALSE(s->dispatchSample(makeFrame(ns(10)))); });
  EXPECT_EQ(sink.count(), 1u);

  // A repeat re-stamps the image by the wall clock since it was last stamped.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  run([&] { s->repeatTick(); });
  ASSERT_EQ(sink.count(), 2u);
  const MediaTime repeated = sink.snapshot()[1];
  // The bound lies 1 ms below the sleep to leave room for rounding; no upper bound is set, since a
  // busy machine may sleep longer.
  EXPECT_GE((repeated - ns(10)).seconds(), 0.029);
  EXPECT_EQ(s->lastSampleInfo()->forTime, repeated);
  // A repeat moves forTime but leaves originalSampleTime alone. The two must stay apart, because
  // the next real frame is compared with both.
  EXPECT_EQ(s->lastSampleInfo()->originalSampleTime, ns(10));

  // A real frame after the held one but not after the repeat preempts: not sent, its image is held and
  // its own duration becomes the freshness window.
  run([&] { EXPECT_FALSE(s->dispatchSample(makeFrame(ns(10.010)))); });
  EXPECT_EQ(sink.count(), 2u);
  info = *s->lastSampleInfo();
  EXPECT_EQ(info.originalSampleTime, ns(10.010));
  EXPECT_EQ(info.sampleDuration, MediaTime::make(1, 1));
  // The stamp last sent stays in force although the image was replaced: sending 10.010 after the
  // repeat at about 10.03 would make time run backwards for the consumer.
  EXPECT_EQ(info.forTime, repeated);
  run([&] { s->repeatTick(); });
  ASSERT_EQ(sink.count(), 3u);
  // The tick has sent the preempting image under a new, later time, while the sample kept in the
  // record still carries its own.
  EXPECT_EQ(s->lastSampleInfo()->sample->presentationTimeStamp(), ns(10.010));

  // A consumer that refuses a frame: nothing is recorded; the next frame is measured against the old
  // stamp.
  const MediaTime before = s->lastSampleInfo()->forTime;
  sink.setFail(true);
  run([&] { s->handleNewSample(makeFrame(ns(20))); });
  // Had the refused frame at 20 been recorded, the one at 19 sent next would count as outdated and
  // be dropped.
  EXPECT_EQ(s->lastSampleInfo()->forTime, before);
  sink.setFail(false);
  run([&] { s->handleNewSample(makeFrame(ns(19))); });
  EXPECT_EQ(s->lastSampleInfo()->forTime, ns(19));
  EXPECT_EQ(sink.snapshot().back(), ns(19));
}

// A tick needs both the Started state and a record. The first has neither, the second lacks the
// record and the third the state, so the one frame in the sink is the one passed to
// handleNewSample().
TEST_F(DisplayInputStreamTest, TicksSendNothingBeforeAFrameOrWhileNotStarted) {
  auto s = makeStream(addDisplay(1, {0, 0, 800, 600}));
  FrameSink sink;
  s->setCallback(sink.callback());
  worker->sync([&] { s->repeatTick(); });  // Init, no record
  s->setState(DisplayInputStream::State::Started);
  worker->sync([&] { s->repeatTick(); });  // no record yet
  worker->sync([&] { s->handleNewSample(makeFrame(ns(1))); });
  s->setState(DisplayInputStream::State::Stopped);
  worker->sync([&] { s->repeatTick(); });
  EXPECT_EQ(sink.count(), 1u);
}

TEST_F(DisplayInputStreamTest, StartedStreamRepeatsTheLastImageWithRisingTimesUntilStopped) {
  const DisplayId id = addDisplay(1, {0, 0, 64, 48});
  auto s = makeStream(id, 30);
  FrameSink sink;
  s->setCallback(sink.callback());
  s->start().wait();
  auto stream = backend->lastStream();
  ASSERT_TRUE(stream);
  // The frame is stamped with the present wall-clock time, the clock by which the repeats are
  // stamped as well.
  const MediaTime t0 = Wallclock::currentTime(1000000000);
  stream->deliver(DisplayStreamFrameStatus::frameComplete, uint64_t(t0.value), Surface::make(64, 48, 4, kCVPixelFormatType_32BGRA));
  // One real frame and eleven repeats at 16 ms take about 180 ms, well inside the 2 s for which
  // the record stays fresh.
  ASSERT_TRUE(sink.waitForCount(12));
  auto times = sink.snapshot();
  EXPECT_EQ(times[0], t0);
  // The times must rise strictly; two equal ones would mean a repeat that reached the consumer
  // with an outdated stamp.
  for (size_t i = 1; i < times.size(); ++i) EXPECT_GT(times[i], times[i - 1]) << i;
  s->stop().wait();
  // A repeat already queued at the time of the stop may still arrive, so the count is taken after
  // the drain. The 100 ms that follow would hold about six more ticks of 16 ms.
  drain();
  const size_t after = sink.count();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sink.count(), after) << "no repeats once stopped";
}

// A resume right after a pause: the start asked for after the stop wins, whatever order the two
// settle their trailing steps in, and the image is repeated again.
TEST_F(DisplayInputStreamTest, AStartRightAfterAStopLeavesTheStreamStartedAndRepeating) {
  const DisplayId id = addDisplay(1, {0, 0, 64, 48});
  auto s = makeStream(id, 30);
  FrameSink sink;
  s->setCallback(sink.callback());
  s->start().wait();
  auto stream = backend->lastStream();
  stream->deliver(DisplayStreamFrameStatus::frameComplete, uint64_t(Wallclock::currentTime(1000000000).value),
                  Surface::make(64, 48, 4, kCVPixelFormatType_32BGRA));
  ASSERT_TRUE(sink.waitForCount(2));
  for (int round = 0; round < 20; ++round) {
    // Both calls are made before either is waited for, so that their steps can overlap; waiting
    // for the stop first would hide a late step of it that undoes the start. Twenty rounds give
    // different interleavings a chance.
    auto stopped = s->stop();
    auto started = s->start();
    stopped.wait();
    started.wait();
    // Running the main queue and then the worker queue lets the trailing steps finish before the
    // state is read.
    DispatchQueue::main()->sync([] {});
    drain();
    ASSERT_EQ(s->state(), DisplayInputStream::State::Started) << "round " << round;
  }
  const size_t before = sink.count();
  // Ten more frames are asked for, since one or two could be left over from before the last stop.
  EXPECT_TRUE(sink.waitForCount(before + 10)) << "repeats go on after the last resume";
}

// The display stream sends only what changes: without a fresh frame to repeat, the ticks ask it for the
// picture (a few times a second at most) until a frame comes.
TEST_F(DisplayInputStreamTest, AnExpiredRecordIsNotRepeatedButAFrameIsAskedForUntilANewOneIsSent) {
  const DisplayId id = addDisplay(1, {0, 0, 64, 48});
  auto s = makeStream(id, 30);
  FrameSink sink;
  s->setCallback(sink.callback());
  // The clock starts before the stream does, so the measured time is rather too long than too
  // short and the upper bound below also holds on a slow machine.
  const auto started = std::chrono::steady_clock::now();
  s->start().wait();
  auto stream = backend->lastStream();
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  drain();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const int beforeFirstFrame = stream->frameRequests.load();
  EXPECT_GE(beforeFirstFrame, 3) << "no frame since the start: asked again";
  // With 0.35 s elapsed and an interval of 0.1 s the bound is 2 + 3 = 5 requests, while a request
  // on each 16 ms tick would come to about 21.
  EXPECT_LE(beforeFirstFrame, 2 + int(elapsed / DisplayInputStream::kFrameRequestInterval))
      << "at most every 0.1 s, not on each 16 ms tick";
  stream->deliver(DisplayStreamFrameStatus::frameComplete, uint64_t(Wallclock::currentTime(1000000000).value),
                  Surface::make(64, 48, 4, kCVPixelFormatType_32BGRA));
  ASSERT_TRUE(sink.waitForCount(2));
  const int whileFresh = stream->frameRequests.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  drain();
  EXPECT_EQ(stream->frameRequests.load(), whileFresh) << "a fresh record is repeated, nothing asked for";
  // Hold the worker queue past the record's 2 s of freshness.
  worker->sync([] { std::this_thread::sleep_for(std::chrono::milliseconds(2200)); });
  drain();
  const size_t held = sink.count();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_LE(sink.count(), held + 1) << "ticks after expiry send nothing";
  EXPECT_GT(stream->frameRequests.load(), whileFresh) << "an expired record asks for a frame";
  stream->deliver(DisplayStreamFrameStatus::frameComplete, uint64_t(Wallclock::currentTime(1000000000).value),
                  Surface::make(64, 48, 4, kCVPixelFormatType_32BGRA));
  // The margin goes beyond the new frame itself, so the repeats must have resumed too.
  EXPECT_TRUE(sink.waitForCount(held + 6)) << "a new frame makes the record fresh again";
}

// Display changes.

TEST(DisplayChangeFlagsTest, DeviceStateIsTakenFromTheFirstMatchingRow) {
  const std::vector<std::pair<uint32_t, std::optional<std::string>>> table = {
      {0x10 | 0x400, "Added"},  {0x100, "Added"},       {0x20 | 0x800, "Removed"}, {0x200, "Removed"},
      {0x400, "mirrored"},      {0x800, "unMirrored"},  {0x1, std::nullopt},       {0x8, std::nullopt},
      {0x2 | 0x1000, std::nullopt}};
  for (auto& [flags, state] : table) EXPECT_EQ(DisplayInputStream::deviceState(flags), state) << std::hex << flags;
}

class DisplayChangeTest : public FakeDisplayTest {
 protected:
  // Lets the worker and main queues run the hops of a change a few times over.
  void settle() {
    for (int i = 0; i < 6; ++i) {
      drain();
      drainMain();
    }
  }
  std::string deviceId(DisplayId id) { return "screen-" + uuidOf(id); }
};

TEST_F(DisplayChangeTest, AnotherDisplayAddedIsReportedAndTheStreamKeepsRunning) {
  const DisplayId own = addDisplay(1, {0, 0, 800, 600});
  auto s = makeStream(own);
  s->start().wait();
  const DisplayId added = addDisplay(2, {800, 0, 800, 600});
  // The UUID is not the stream's own, so the change is only reported. The same flag with the
  // stream's own UUID makes it attach and start anew, as a later test shows.
  s->handleDisplayChange(uuidOf(added), added, DisplayChange::add);
  EXPECT_TRUE(delegate->waitForEvent("Added", deviceId(added)));
  EXPECT_EQ(s->state(), DisplayInputStream::State::Started);
  EXPECT_EQ(s->attachedStream()->displayId(), own);
}

// A removal is checked against the backend before it is reported: while the UUID still finds an
// online display nothing is raised. The order of the two halves matters, as the first must see the
// display online.
TEST_F(DisplayChangeTest, RemovedRaisesOnlyWhenTheUuidNoLongerNamesADisplay) {
  const DisplayId own = addDisplay(1, {0, 0, 800, 600});
  auto s = makeStream(own);
  s->handleDisplayChange(uuidOf(own), own, DisplayChange::remove);
  settle();
  EXPECT_TRUE(delegate->snapshotEvents().empty()) << "reattached display";
  backend->update(own, [](auto& d) { d.online = false; });
  s->handleDisplayChange(uuidOf(own), own, DisplayChange::remove);
  EXPECT_TRUE(delegate->waitForEvent("Removed", deviceId(own)));
}

TEST_F(DisplayChangeTest, ChangesWithoutADeviceStateOrUuidDoNothing) {
  const DisplayId own = addDisplay(1, {0, 0, 800, 600});
  auto s = makeStream(own);
  s->handleDisplayChange(uuidOf(own), own, DisplayChange::beginConfiguration);
  s->handleDisplayChange(uuidOf(own), own, DisplayChange::setMode);
  // The flag alone would mean "Added", so it is the absent UUID that keeps this call silent; the
  // two calls before it fail for want of a device state.
  s->handleDisplayChange(std::nullopt, own, DisplayChange::add);
  settle();
  EXPECT_TRUE(delegate->snapshotEvents().empty());
  EXPECT_TRUE(delegate->snapshotErrors().empty());
}

// Being mirrored removes the input from the adaptor's targets without a stop, so the input still
// reads Started while no frames can come. The end of the mirroring is reported too but does not
// attach it again, so whoever receives the event has to act on it.
TEST_F(DisplayChangeTest, MirroredDetachesButKeepsStateAndUnmirroredLeavesItDetached) {
  const DisplayId master = addDisplay(1, {0, 0, 800, 600});
  const DisplayId own = addDisplay(2, {800, 0, 800, 600});
  auto s = makeStream(own);
  s->start().wait();
  auto adaptor = s->attachedStream();
  backend->update(own, [&](auto& d) {
    d.bounds = {0, 0, 800, 600};
    d.mirrorOf = master;
  });
  s->handleDisplayChange(uuidOf(own), own, DisplayChange::mirror);
  ASSERT_TRUE(delegate->waitForEvent("mirrored", deviceId(own)));
  EXPECT_FALSE(s->attachedStream());
  EXPECT_EQ(adaptor->targetCount(), 0u);
  EXPECT_EQ(s->state(), DisplayInputStream::State::Started);

  backend->update(own, [&](auto& d) {
    d.bounds = {800, 0, 800, 600};
    d.mirrorOf = kNullDisplayId;
  });
  s->handleDisplayChange(uuidOf(own), own, DisplayChange::unMirror);
  ASSERT_TRUE(delegate->waitForEvent("unMirrored", deviceId(own)));
  EXPECT_FALSE(s->attachedStream());
}

TEST_F(DisplayChangeTest, AStreamFollowsItsDisplayIntoAndOutOfAMirrorSetAndRestarts) {
  const DisplayId master = addDisplay(1, {0, 0, 800, 600});
  const DisplayId own = addDisplay(2, {800, 0, 800, 600});
  auto s = makeStream(own);
  s->start().wait();
  ASSERT_EQ(s->attachedStream()->displayId(), own);

  backend->update(own, [&](auto& d) { d.mirrorOf = master; });
  // An "add" for the stream's own display is taken as a refresh: the display is looked up again,
  // now leads to the master, and the stream moves to the master's adaptor and restarts there. No
  // event is raised for it.
  s->handleDisplayChange(uuidOf(own), own, DisplayChange::add);
  // The move passes through several queues and leaves the stream detached for a while, so the
  // condition is polled and the pointer checked before use.
  ASSERT_TRUE(eventually([&] {
    auto a = s->attachedStream();
    return a && a->displayId() == master && s->state() == DisplayInputStream::State::Started && a->hasDisplayStream();
  }));
  EXPECT_EQ(s->attachedStream()->state(), DisplayInputStream::State::Started);
  settle();  // the restart's last steps; a change that overlaps a restart may find it half done

  backend->update(own, [&](auto& d) { d.mirrorOf = kNullDisplayId; });
  // Here the stream is attached to the master when the mirroring ends, and so it returns to its
  // own display and restarts; one that was detached before would stay detached.
  s->handleDisplayChange(uuidOf(own), own, DisplayChange::unMirror);
  ASSERT_TRUE(eventually([&] {
    auto a = s->attachedStream();
    return a && a->displayId() == own && s->state() == DisplayInputStream::State::Started;
  }));
  settle();
  EXPECT_TRUE(delegate->snapshotEvents().empty());
  EXPECT_TRUE(delegate->snapshotErrors().empty());
}

TEST_F(DisplayChangeTest, ARefreshOfADetachedMirrorReportsTheError) {
  const DisplayId master = addDisplay(1, {0, 0, 800, 600});
  const DisplayId own = addDisplay(2, {800, 0, 800, 600});
  auto s = makeStream(own);
  s->start().wait();
  backend->update(own, [&](auto& d) { d.mirrorOf = master; });
  s->handleDisplayChange(uuidOf(own), own, DisplayChange::mirror);
  ASSERT_TRUE(delegate->waitForEvent("mirrored", deviceId(own)));
  // The refresh tries to restart a stream that has no adaptor. It fails with the same text as a
  // start after shutdown, and the error reaches the delegate because no caller is waiting for it.
  s->handleDisplayChange(uuidOf(own), own, DisplayChange::add);
  ASSERT_TRUE(delegate->waitFor([](auto&, auto& errors) { return !errors.empty(); }));
  EXPECT_EQ(delegate->snapshotErrors()[0].localizedDescription(), "_stream is nil!");
  // The state is polled since it may settle only after the error has been reported; unlike a plain
  // failed start, this path ends in Stopped.
  EXPECT_TRUE(eventually([&] { return s->state() == DisplayInputStream::State::Stopped; }));
  EXPECT_FALSE(s->attachedStream());
}

}  // namespace
}  // namespace brevant::test

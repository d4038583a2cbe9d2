// The shared display stream over a fake backend: derived state, creation and release of the display
// stream, freezing, pacing, per-target crops and the sample buffers handed on.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "ScreenTestSupport.h"

namespace brevant::test {
namespace {

// Paints a picture whose colour depends on the position, so that a crop read from the wrong row or
// column fails a byte comparison. At x = 2, y = 1 the low part is 2 * 3 + 1 * 5 = 11 and the upper
// part (2 ^ 1) << 12 = 0x3000, which makes 0xFF00300B. Rows are found through bytesPerRow(), since
// a row may be longer than w * 4 bytes.
SurfacePtr patternSurface(int w, int h) {
  auto s = Surface::make(w, h, 4, kCVPixelFormatType_32BGRA);
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(s->baseAddress() + size_t(y) * s->bytesPerRow());
    for (int x = 0; x < w; ++x) row[x] = 0xFF000000u | uint32_t(x * 3 + y * 5) | (uint32_t(x ^ y) << 12);
  }
  return s;
}

// Rounds instead of cutting off, because a product such as 10.4 * 1e9 can land just below the
// whole number. The expected times of the pacing table pass through here too and so match to the
// nanosecond.
uint64_t nsOf(double seconds) { return uint64_t(std::llround(seconds * 1e9)); }

class AdaptorTest : public FakeDisplayTest {
 protected:
  // A stream made a started target without its repeat timer, so that the consumer sees only the frames
  // the shared stream delivers.
  DisplayInputStreamPtr startedTarget(DisplayId id, double fps, FrameSink& sink) {
    auto s = makeStream(id, fps);
    s->setCallback(sink.callback());
    s->setState(DisplayInputStream::State::Started);
    // The target has to be added before the start, which fails with "target is nil" while the
    // adaptor has none.
    s->attachedStream()->addStream(s);
    s->attachedStream()->start().wait();
    return s;
  }
  void deliver(double seconds, const SurfacePtr& surface,
               DisplayStreamFrameStatus status = DisplayStreamFrameStatus::frameComplete) {
    backend->lastStream()->deliver(status, nsOf(seconds), surface);
  }
};

TEST_F(AdaptorTest, StateAndFrameDurationAreDerivedFromTheTargets) {
  const DisplayId id = addDisplay(1, {0, 0, 800, 600});
  auto a = makeStream(id, 30);
  auto b = makeStream(id, 15);
  auto adaptor = a->attachedStream();
  ASSERT_EQ(adaptor, b->attachedStream()) << "one shared stream per display";
  EXPECT_EQ(adaptor->state(), DisplayInputStream::State::Init);
  // Both inputs are attached by now, but attaching does not make an input a target: until one is
  // added the state is Init and the duration zero.
  EXPECT_EQ(adaptor->minFrameDuration(), MediaTime::zero());
  adaptor->addStream(a);
  adaptor->addStream(a);
  adaptor->addStream(b);
  EXPECT_EQ(adaptor->targetCount(), 2u);
  EXPECT_EQ(adaptor->state(), DisplayInputStream::State::Stopped);
  // The shortest duration of the targets counts: 30 frames a second is 33 ms in whole
  // milliseconds, 15 would be 67 ms.
  EXPECT_EQ(adaptor->minFrameDuration(), MediaTime::make(33, 1000)) << "also from a target not started";
  b->setState(DisplayInputStream::State::Started);
  EXPECT_EQ(adaptor->state(), DisplayInputStream::State::Started);
  // It is attached to the same adaptor but was never added, so its removal must leave the count
  // alone.
  adaptor->removeStream(makeStream(id));  // a stranger
  EXPECT_EQ(adaptor->targetCount(), 2u);
  adaptor->removeStream(a);
  adaptor->removeStream(b);
}

TEST_F(AdaptorTest, StartWithoutTargetFailsAndCreatesNothing) {
  auto adaptor = makeStream(addDisplay(1, {0, 0, 800, 600}))->attachedStream();
  try {
    adaptor->start().wait();
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.localizedDescription(), "target is nil");
  }
  EXPECT_TRUE(backend->streams().empty());
}

TEST_F(AdaptorTest, FirstCreationGivesAnUncroppedFirstTargetTheWholeModeAndAskedProperties) {
  const DisplayId id = addDisplay(1, {0, 0, 1280, 720});
  FrameSink sink;
  auto s = makeStream(id, 30);
  s->setCallback(sink.callback());
  // Started on the adaptor itself: the input's repeat timer, which asks for frames of its own while it
  // has none, stays out of the count.
  s->setState(DisplayInputStream::State::Started);
  const auto adaptor = s->attachedStream();
  adaptor->addStream(s);
  adaptor->start().wait();
  // The test never writes a crop: creating the display stream gave its first target the whole
  // mode.
  EXPECT_EQ(s->cropRect(), (Rect{0, 0, 1280, 720}));
  auto stream = backend->lastStream();
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->width, 1280);
  EXPECT_EQ(stream->height, 720);
  EXPECT_TRUE(stream->props.showCursor);
  EXPECT_EQ(stream->props.queueDepth, 6);
  EXPECT_EQ(stream->props.minimumFrameTime, 0);
  // 0.033 comes from the target's duration in whole milliseconds, not from 1 / 30 = 0.0333, which
  // the tolerance would refuse.
  EXPECT_NEAR(stream->frameInterval.load(), 0.033, 1e-9) << "the display stream grabs no faster than asked";
  EXPECT_EQ(stream->frameRequests.load(), 0) << "a new display stream begins with the whole display";
  // A second start neither creates nor restarts it, but asks it for the whole display: a still screen
  // gives a running stream no frame of its own.
  adaptor->start().wait();
  EXPECT_EQ(backend->streams().size(), 1u);
  EXPECT_EQ(stream->starts.load(), 1);
  EXPECT_EQ(stream->frameRequests.load(), 1);
  adaptor->removeStream(s);
}

TEST_F(AdaptorTest, ADisplayStreamThatFailsToStartIsReleasedSoTheNextStartTriesAgain) {
  const DisplayId id = addDisplay(1, {0, 0, 640, 480});
  auto s = makeStream(id);
  backend->setStartStatus(kDisplayErrorCannotComplete);
  try {
    s->start().wait();
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.localizedDescription(), "stream.start()");
    // The outer error names the step that failed and the underlying one carries the backend's
    // code. ASSERT ends the test when it is absent, because the next line dereferences it.
    ASSERT_TRUE(e.underlying());
    EXPECT_EQ(e.underlying()->code(), kDisplayErrorCannotComplete);
  }
  EXPECT_FALSE(s->attachedStream()->hasDisplayStream());
  backend->setStartStatus(0);
  s->start().wait();
  EXPECT_EQ(backend->streams().size(), 2u);
  EXPECT_TRUE(s->attachedStream()->hasDisplayStream());
}

TEST_F(AdaptorTest, StoppedTargetsFreezeTheStreamByHoldingEachSurfaceOnce) {
  const DisplayId id = addDisplay(1, {0, 0, 64, 48});
  FrameSink sink;
  auto s = makeStream(id);
  s->setCallback(sink.callback());
  s->start().wait();
  s->stop().wait();
  // stop() leaves the stream a target that is Stopped... but removes it; keep one stopped target.
  auto adaptor = s->attachedStream();
  adaptor->addStream(s);
  EXPECT_EQ(adaptor->state(), DisplayInputStream::State::Stopped);
  auto surface = patternSurface(64, 48);
  deliver(1.0, surface);
  // The same surface comes twice. A second hold on it would need a second release, and the start
  // below would leave the use count above 0.
  deliver(1.1, surface);
  EXPECT_EQ(adaptor->heldSurfaceCount(), 1u);
  EXPECT_EQ(surface->useCount(), 1);
  EXPECT_TRUE(backend->lastStream()->stops.load() == 0) << "stop leaves the display stream running";
  s->start().wait();
  EXPECT_EQ(adaptor->heldSurfaceCount(), 0u);
  EXPECT_EQ(surface->useCount(), 0);
  // Frames reach the consumer through the target's queue, so a count of 0 read before the drain
  // would prove nothing.
  drain();
  EXPECT_EQ(sink.count(), 0u) << "frozen frames are never delivered";
}

TEST_F(AdaptorTest, ShutdownReleasesTheDisplayStreamOnlyWithoutTargets) {
  const DisplayId id = addDisplay(1, {0, 0, 64, 48});
  auto s = makeStream(id);
  s->start().wait();
  auto adaptor = s->attachedStream();
  adaptor->shutdown();
  EXPECT_TRUE(adaptor->hasDisplayStream()) << "a target is still there";
  adaptor->removeStream(s);
  adaptor->shutdown();
  EXPECT_FALSE(adaptor->hasDisplayStream());
  EXPECT_EQ(backend->lastStream()->stops.load(), 1);
  // Nothing is left to stop, so repeating the call must not add to the stop count.
  adaptor->shutdown();
  EXPECT_EQ(backend->lastStream()->stops.load(), 1);
  s->start().wait();
  EXPECT_EQ(backend->streams().size(), 2u) << "a later start creates a new display stream";
}

struct PacingCase {
  const char* name;
  double fps;
  std::vector<double> frames;
  std::vector<double> accepted;
};

class PacingTest : public AdaptorTest, public ::testing::WithParamInterface<PacingCase> {};

// Times are computed from k and not by adding 1 / 60 over and over, so no rounding error builds up
// along a run of 600 frames.
std::vector<double> every60th(double from, int count) {
  std::vector<double> v;
  for (int k = 0; k < count; ++k) v.push_back(from + k / 60.0);
  return v;
}

// A frame passes when it is later than the slot, which then moves on by one period; the first
// frame puts the slot on itself. At 30 frames a second the period is 33 ms: after 10 the slot is
// 10, so 10.0167 passes and moves it to 10.033, 10.0333 passes and moves it to 10.066, 10.05 is
// refused and 10.0667 passes. That is why the first three frames in a row are accepted.
TEST_P(PacingTest, AcceptsFramesAfterTheSlotAndAdvancesItByTheShortestPeriod) {
  const PacingCase& c = GetParam();
  FrameSink sink;
  startedTarget(addDisplay(1, {0, 0, 64, 48}), c.fps, sink);
  auto surface = patternSurface(64, 48);
  for (double t : c.frames) deliver(t, surface);
  drain();
  std::vector<MediaTime> expected;
  for (double t : c.accepted) expected.push_back(MediaTime::make(int64_t(nsOf(t)), 1000000000));
  EXPECT_EQ(sink.snapshot(), expected);
}

// In the last row the gap of a full second is not made up: 11.0 passes and the slot ends one
// period after it, at 11.1. So 11.05 is refused, 11.1 as well for being equal and not later, and
// 11.11 passes.
INSTANTIATE_TEST_SUITE_P(
    Table, PacingTest,
    ::testing::Values(
        PacingCase{"ThirtyOfSixty", 30, every60th(10, 9),
                   {10, 10 + 1 / 60.0, 10 + 2 / 60.0, 10 + 4 / 60.0, 10 + 6 / 60.0, 10 + 8 / 60.0}},
        PacingCase{"LateFramesAreMadeUp",
                   10,
                   [] {
                     // A gap of 0.4 s at a period of 0.1 s leaves the slot behind. The five frames
                     // from 10.4 to 10.4667 pass although they lie 1/60 s apart, and move it from
                     // 10.0 to 10.5 step by step. Then 10.4833 is too early, 10.5 only equals the
                     // slot, and 10.5167 passes.
                     auto v = every60th(10.4, 8);
                     v.insert(v.begin(), 10.0);
                     return v;
                   }(),
                   {10.0, 10.4, 10.4 + 1 / 60.0, 10.4 + 2 / 60.0, 10.4 + 3 / 60.0, 10.4 + 4 / 60.0,
                    10.4 + 7 / 60.0}},
        PacingCase{"FarBehindJumpsToTheFrame", 10, {10.0, 11.0, 11.05, 11.1, 11.11}, {10.0, 11.0, 11.11}}),
    [](const auto& info) { return std::string(info.param.name); });

// The period is 33 ms and not 33.3, so more than 300 frames pass. Counted from the first frame,
// which passes by itself, the slots 0, 0.033 and so on up to 302 * 0.033 = 9.966 s each find a
// later frame, the last one being at 599 / 60 = 9.983 s: 1 + 303 = 304.
TEST_F(AdaptorTest, TenSecondsOfSixtyHertzAtThirtyFramesAccepts304) {
  FrameSink sink;
  startedTarget(addDisplay(1, {0, 0, 64, 48}), 30, sink);
  auto surface = patternSurface(64, 48);
  for (double t : every60th(10, 600)) deliver(t, surface);
  drain();
  EXPECT_EQ(sink.count(), 304u);
}

TEST_F(AdaptorTest, FramesThatAreNotCompleteDeliverNothingAndLeaveTheSlot) {
  FrameSink sink;
  startedTarget(addDisplay(1, {0, 0, 64, 48}), 30, sink);
  auto surface = patternSurface(64, 48);
  deliver(5.0, surface, DisplayStreamFrameStatus::frameIdle);
  deliver(5.0, surface, DisplayStreamFrameStatus::frameBlank);
  deliver(5.0, surface, DisplayStreamFrameStatus::stopped);
  deliver(5.0, nullptr);
  drain();
  EXPECT_EQ(sink.count(), 0u);
  // The time is that of the refused frames: had one of them moved the slot to 5.0, this frame
  // would not be later than the slot and would be refused.
  deliver(5.0, surface);
  drain();
  EXPECT_EQ(sink.count(), 1u) << "the slot did not move";
}

struct CropCase {
  const char* name;
  Rect cropRect;  // global points on a 1440 x 900 display at the origin
  Rect pixels;    // what the target gets, in frame pixels
  // True when the target's buffer must share the surface's memory, false when it must be a copy.
  bool sameSurface;
};

class DeliveryCropTest : public AdaptorTest, public ::testing::WithParamInterface<CropCase> {};

TEST_P(DeliveryCropTest, EachTargetGetsItsRegionOfTheFrame) {
  const CropCase& c = GetParam();
  const DisplayId id = addDisplay(1, {0, 0, 1440, 900});
  FrameSink whole, part;
  part.setKeepSamples(true);
  startedTarget(id, 30, whole);  // the first target: the whole display
  auto s = makeStream(id, 30);
  // The display stream exists already, so its creation gives this target no rectangle and one must
  // be written.
  s->setCropRect(c.cropRect);
  s->setCallback(part.callback());
  s->setState(DisplayInputStream::State::Started);
  s->attachedStream()->addStream(s);
  auto surface = patternSurface(1440, 900);
  deliver(1.0, surface);
  drain();
  ASSERT_EQ(whole.count(), 1u);
  EXPECT_EQ(whole.lastSample()->imageBuffer()->baseAddress(), surface->baseAddress()) << "whole frame: no copy";
  ASSERT_EQ(part.count(), 1u);
  auto sample = part.lastSample();
  const PixelBufferPtr& pb = sample->imageBuffer();
  // Wrong sizes end the test here, since the loop below takes its bounds from the buffer and could
  // read past the surface.
  ASSERT_EQ(pb->width(), int(c.pixels.width));
  ASSERT_EQ(pb->height(), int(c.pixels.height));
  EXPECT_EQ(pb->pixelFormat(), kCVPixelFormatType_32BGRA);
  EXPECT_EQ(pb->baseAddress() == surface->baseAddress(), c.sameSurface);
  // Rows are compared one at a time and without padding, because copy and surface may differ in
  // bytesPerRow(). In Quarter, row 0 of the target is matched with row 450 of the surface from
  // byte 360 * 4 = 1440 on.
  for (int y = 0; y < pb->height(); ++y) {
    const uint8_t* got = pb->baseAddress() + size_t(y) * pb->bytesPerRow();
    const uint8_t* want = surface->baseAddress() + size_t(y + int(c.pixels.y)) * surface->bytesPerRow() +
                          size_t(c.pixels.x) * 4;
    ASSERT_EQ(memcmp(got, want, size_t(pb->width()) * 4), 0) << "row " << y;
  }
  EXPECT_EQ(sample->duration(), MediaTime::make(1, 1));
  EXPECT_EQ(sample->presentationTimeStamp(), sample->decodeTimeStamp());
  EXPECT_EQ(sample->presentationTimeStamp(), MediaTime::make(1000000000, 1000000000));
}

// PastTheEdgeIsClipped keeps 1440 - 1200 = 240 columns and 900 - 800 = 100 rows. In the last case
// the size equals the frame's, so the offset of 100, 100 is disregarded and the surface is handed
// on without a copy.
INSTANTIATE_TEST_SUITE_P(
    Table, DeliveryCropTest,
    ::testing::Values(CropCase{"Quarter", {360, 450, 720, 450}, {360, 450, 720, 450}, false},
                      CropCase{"FractionalRowsRoundDown", {0, 0, 640, 451}, {0, 0, 640, 450}, false},
                      CropCase{"PastTheEdgeIsClipped", {1200, 800, 480, 200}, {1200, 800, 240, 100}, false},
                      CropCase{"FullSizeAnywhereIsTheFrame", {100, 100, 1440, 900}, {0, 0, 1440, 900}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AdaptorTest, TargetsWithoutCropOrEntryGetNothingAndTheOthersAreServed) {
  const DisplayId id = addDisplay(1, {0, 0, 64, 48});
  FrameSink first, noCrop;
  startedTarget(id, 30, first);
  // It is started and has a consumer, but it joins after the display stream was created and has no
  // crop, so there is no region to cut out for it.
  auto uncropped = makeStream(id);
  uncropped->setCallback(noCrop.callback());
  uncropped->setState(DisplayInputStream::State::Started);
  uncropped->attachedStream()->addStream(uncropped);
  auto noEntry = makeStream(id);
  // An empty rectangle stands for the whole display, so this target does have a crop; what it
  // lacks is the frame entry.
  noEntry->setCropRect({});
  noEntry->attachedStream()->addStream(noEntry);
  deliver(1.0, patternSurface(64, 48));
  drain();
  EXPECT_EQ(first.count(), 1u);
  EXPECT_EQ(noCrop.count(), 0u);
}

// The display stream hands on only what changes: a started target whose region moves on a still screen
// asks for a frame, or it would keep showing the old region.
TEST_F(AdaptorTest, ACropChangeOfAStartedTargetAsksForOneFrame) {
  const DisplayId id = addDisplay(1, {0, 0, 800, 600});
  FrameSink sink;
  auto started = startedTarget(id, 30, sink);  // the whole display, from the stream's creation
  auto adaptor = started->attachedStream();
  auto stream = backend->lastStream();
  auto paused = makeStream(id);
  paused->setCropRect({0, 0, 100, 100});
  adaptor->addStream(paused);
  paused->setState(DisplayInputStream::State::Stopped);
  auto stranger = makeStream(id);  // attached, never one of the targets
  stranger->setCropRect({0, 0, 100, 100});
  auto fresh = makeStream(id);  // a target whose crop was never written
  fresh->setState(DisplayInputStream::State::Started);
  adaptor->addStream(fresh);

  struct Row {
    const char* what;
    DisplayInputStreamPtr target;
    Rect crop;
    int asked;
  };
  // The order of the rows matters: "the same region again" is the same only because the row before
  // wrote it, and the first row repeats what the stream's creation stored.
  const Row rows[] = {
      {"the same rectangle again", started, {0, 0, 800, 600}, 0},
      {"a new region", started, {100, 50, 320, 240}, 1},
      {"the same region again", started, {100, 50, 320, 240}, 0},
      {"another region", started, {0, 0, 640, 480}, 1},
      {"a stopped target", paused, {10, 10, 50, 50}, 0},
      {"no target of the stream", stranger, {10, 10, 50, 50}, 0},
      {"a first crop, which its start serves", fresh, {10, 10, 50, 50}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const int before = stream->frameRequests.load();
    row.target->setCropRect(row.crop);
    adaptor->stop().wait();  // the adaptor queue has run what the change queued
    EXPECT_EQ(row.target->cropRect(), row.crop);
    EXPECT_EQ(stream->frameRequests.load() - before, row.asked);
  }
  adaptor->removeStream(paused);
  adaptor->removeStream(fresh);
}

TEST_F(AdaptorTest, AHandedOnSurfaceStaysInUseWhileItsSampleLives) {
  const DisplayId id = addDisplay(1, {0, 0, 64, 48});
  FrameSink sink;
  startedTarget(id, 30, sink);
  auto surface = patternSurface(64, 48);
  deliver(1.0, surface);
  drain();
  ASSERT_EQ(sink.count(), 1u);
  EXPECT_EQ(surface->useCount(), 1) << "the consumer holds the sample";
  deliver(2.0, patternSurface(64, 48));  // the sink lets the first sample go
  drain();
  EXPECT_EQ(surface->useCount(), 0);
}

TEST_F(AdaptorTest, AFrameOfADisplayRemovedBeforeWrappingIsRefused) {
  const DisplayId id = addDisplay(1, {0, 0, 64, 48});
  FrameSink sink;
  startedTarget(id, 30, sink);
  worker->suspend();  // wrapping happens on the target's queue, after the display is gone
  // As the first frame it passes the pacing and is queued for the target, so the empty sink below
  // comes from the refused wrapping and not from a skipped frame.
  deliver(1.0, patternSurface(64, 48));
  backend->update(id, [](auto& d) { d.online = false; });
  worker->resume();
  drain();
  EXPECT_EQ(sink.count(), 0u);
}

}  // namespace
}  // namespace brevant::test

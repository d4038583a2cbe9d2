// The screen capture end to end against a private Xvfb: frame rates, repeats on an idle screen, exact
// crops, monitors coming and going, mode changes, the sharing of one display stream and a new one after
// the machine's wake.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <unistd.h>

#include "Mp4Writer/Mp4AssetWriterTestSupport.h"
#include "ScreenTestSupport.h"
#include "Utils/Wallclock.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/PrivateBus.h"
#include "support/XTestClient.h"
#include "support/XvfbServer.h"

namespace brevant::test {
namespace {

double medianSpacing(const std::vector<MediaTime>& times) {
  std::vector<double> d;
  for (size_t i = 1; i < times.size(); ++i) d.push_back((times[i] - times[i - 1]).seconds());
  if (d.empty()) return 0;
  std::nth_element(d.begin(), d.begin() + long(d.size() / 2), d.end());
  return d[d.size() / 2];
}

class ScreenCaptureXTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server = XvfbServer::start(1920, 1080, &why);
    ASSERT_TRUE(server) << why;
    backend = makeX11DisplayBackend(server->display());
    DisplayBackend::setCurrent(backend);
    x = std::make_unique<XTestClient>(server->display());
    ASSERT_TRUE(x->ok());
    x->warpPointer(1919, 1079);  // the cursor stays out of the compared regions
    worker = makeQueue("test.screen.x.worker");
    delegate = std::make_shared<RecordingDelegate>();
  }
  void TearDown() override {
    if (x) x->stopAnimation();
    for (auto& s : created) {
      try {
        s->shutdown().wait();
      } catch (const Error&) {
      }
    }
    created.clear();
    for (int i = 0; i < 3; ++i) worker->sync([] {});
    DisplayBackend::setCurrent(nullptr);
    backend.reset();
    x.reset();
    server.reset();
  }
  DisplayId mainDisplay() { return backend->onlineDisplays().at(0); }
  std::string uuidOf(DisplayId id) { return *backend->uuidFromDisplayId(id); }
  DisplayInputStreamPtr makeStream(DisplayId id, double fps) {
    auto s = DisplayInputStream::make(uuidOf(id), delegate, worker);
    s->setMinFrameDuration(MediaTime::makeWithSeconds(1.0 / fps, 600));
    created.push_back(s);
    return s;
  }
  // A started target of the shared stream without the repeat timer: the consumer sees exactly the
  // frames the shared stream delivers.
  DisplayInputStreamPtr deliveredOnly(DisplayId id, double fps, FrameSink& sink, Rect crop = {}) {
    auto s = makeStream(id, fps);
    if (!crop.isEmpty()) s->setCropRect(crop);
    s->setCallback(sink.callback());
    s->setState(DisplayInputStream::State::Started);
    s->attachedStream()->addStream(s);
    s->attachedStream()->start().wait();
    return s;
  }
  int xrandr(std::vector<std::string> args) {
    args.insert(args.begin(), "xrandr");
    std::string out;
    const int rc = server->run(args, &out);
    EXPECT_EQ(rc, 0) << out;
    return rc;
  }
  void setMode1280() {
    xrandr({"--newmode", "1280x720_60", "74.50", "1280", "1344", "1472", "1664", "720", "723", "728", "748",
            "-hsync", "+vsync"});
    xrandr({"--addmode", "screen", "1280x720_60"});
    xrandr({"--output", "screen", "--mode", "1280x720_60"});
  }
  // Every pixel of the sample equals the pattern at `origin` on the root window, made opaque.
  static void expectPattern(const SampleBufferPtr& sample, int originX, int originY, uint32_t salt = 0) {
    const PixelBufferPtr& pb = sample->imageBuffer();
    size_t wrong = 0;
    for (int y = 0; y < pb->height(); ++y) {
      const auto* row = reinterpret_cast<const uint32_t*>(pb->baseAddress() + size_t(y) * pb->bytesPerRow());
      for (int i = 0; i < pb->width(); ++i) {
        if (originX + i >= 1880 && originY + y >= 1040) continue;  // where the cursor is drawn
        if (row[i] != (patternPixel(originX + i, originY + y, salt) | 0xFF000000u)) ++wrong;
      }
    }
    EXPECT_EQ(wrong, 0u);
  }

  std::unique_ptr<XvfbServer> server;
  DisplayBackendPtr backend;
  std::unique_ptr<XTestClient> x;
  DispatchQueuePtr worker;
  std::shared_ptr<RecordingDelegate> delegate;
  std::vector<DisplayInputStreamPtr> created;
};

class FrameRateTest : public ScreenCaptureXTest, public ::testing::WithParamInterface<int> {};

TEST_P(FrameRateTest, FramesArriveAtTheRateAskedWithRisingEngineClockTimes) {
  const int fps = GetParam();
  x->startAnimation(server->display(), 200, 200);
  FrameSink sink;
  const MediaTime before = Wallclock::currentTime(1000000000);
  deliveredOnly(mainDisplay(), fps, sink);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto times = sink.snapshot();
  ASSERT_GE(times.size(), size_t(fps));  // at least half of what 2 s should give
  EXPECT_GE(times.front(), before);
  EXPECT_LE(times.back(), Wallclock::currentTime(1000000000));
  for (size_t i = 1; i < times.size(); ++i) ASSERT_GT(times[i], times[i - 1]);
  const double period = 1.0 / fps;
  EXPECT_NEAR(medianSpacing(times), period, period * 0.05);
}

INSTANTIATE_TEST_SUITE_P(Rates, FrameRateTest, ::testing::Values(10, 30, 60));

TEST_F(ScreenCaptureXTest, AnIdleScreenKeepsFramesComingReStamped) {
  x->drawPattern(0, 0, 1920, 1080);
  FrameSink sink;
  auto s = makeStream(mainDisplay(), 30);
  s->setCallback(sink.callback());
  s->start().wait();
  ASSERT_TRUE(sink.waitForCount(1));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto times = sink.snapshot();
  EXPECT_GE(times.size(), 30u);
  for (size_t i = 1; i < times.size(); ++i) ASSERT_GT(times[i], times[i - 1]);
  EXPECT_LE(medianSpacing(times), (1.0 / 30) * 1.05);
  expectPattern(sink.lastSample(), 0, 0);  // repeats carry the last image
}

TEST_F(ScreenCaptureXTest, ACropGivesExactlyThePixelsOfItsRegionOnGpuAndProcessorAlike) {
  x->drawPattern(0, 0, 1920, 1080, 3);
  const DisplayId id = mainDisplay();
  FrameSink gpu, clipped, cpu;
  gpu.setKeepSamples(true);
  clipped.setKeepSamples(true);
  cpu.setKeepSamples(true);
  deliveredOnly(id, 30, gpu, {100, 200, 640, 360});
  deliveredOnly(id, 30, clipped, {1600, 900, 640, 360});
  // A second shared stream of the same display whose crops are made on the processor only.
  auto processorOnly =
      CGDisplayStreamAdaptor::make(id, []() -> std::unique_ptr<GpuContext> { return nullptr; });
  auto t = makeStream(id, 30);
  t->setCropRect({100, 200, 640, 360});
  t->setCallback(cpu.callback());
  t->setState(DisplayInputStream::State::Started);
  processorOnly->addStream(t);
  processorOnly->start().wait();
  x->drawPattern(0, 0, 1920, 1080, 3);  // damage, so that both streams grab
  ASSERT_TRUE(gpu.waitForCount(1));
  ASSERT_TRUE(clipped.waitForCount(1));
  ASSERT_TRUE(cpu.waitForCount(1));
  auto a = gpu.lastSample(), b = cpu.lastSample(), c = clipped.lastSample();
  ASSERT_EQ(a->imageBuffer()->width(), 640);
  ASSERT_EQ(a->imageBuffer()->height(), 360);
  expectPattern(a, 100, 200, 3);
  expectPattern(b, 100, 200, 3);
  for (int y = 0; y < 360; ++y)
    ASSERT_EQ(memcmp(a->imageBuffer()->baseAddress() + size_t(y) * a->imageBuffer()->bytesPerRow(),
                     b->imageBuffer()->baseAddress() + size_t(y) * b->imageBuffer()->bytesPerRow(), 640 * 4),
              0);
  ASSERT_EQ(c->imageBuffer()->width(), 320) << "clipped at the screen's right edge";
  ASSERT_EQ(c->imageBuffer()->height(), 180);
  // The clipped region's last rows hold the cursor; compare above it.
  const PixelBufferPtr& pb = c->imageBuffer();
  for (int y = 0; y < 140; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(pb->baseAddress() + size_t(y) * pb->bytesPerRow());
    for (int i = 0; i < 280; ++i) ASSERT_EQ(row[i], patternPixel(1600 + i, 900 + y, 3) | 0xFF000000u);
  }
  processorOnly->removeStream(t);
  processorOnly->shutdown();
}

TEST_F(ScreenCaptureXTest, TwoVirtualMonitorsAreCapturedApart) {
  xrandr({"--setmonitor", "left", "960/254x1080/286+0+0", "screen"});
  xrandr({"--setmonitor", "right", "960/254x1080/286+960+0", "none"});
  ASSERT_TRUE(eventually([&] { return backend->onlineDisplays().size() == 2; }));
  DisplayId left = 0, right = 0;
  for (DisplayId id : backend->onlineDisplays()) (backend->bounds(id).x == 0 ? left : right) = id;
  ASSERT_TRUE(left && right);
  EXPECT_EQ(backend->bounds(right), (Rect{960, 0, 960, 1080}));
  x->drawPattern(0, 0, 1920, 1080, 5);
  FrameSink l, r;
  l.setKeepSamples(true);
  r.setKeepSamples(true);
  auto ls = deliveredOnly(left, 30, l);
  auto rs = deliveredOnly(right, 30, r);
  EXPECT_NE(ls->attachedStream(), rs->attachedStream());
  // The first target's crop is set to the mode's size at the global origin, which on this display lies
  // beside it; being of the frame's full size, it still passes whole frames.
  EXPECT_EQ(rs->cropRect(), (Rect{-960, 0, 960, 1080}));
  ASSERT_TRUE(l.waitForCount(1));
  ASSERT_TRUE(r.waitForCount(1));
  ASSERT_EQ(r.lastSample()->imageBuffer()->width(), 960);
  // The right display's first rows, away from the cursor, show the right half of the pattern.
  auto sample = r.lastSample();
  const PixelBufferPtr& pb = sample->imageBuffer();
  for (int y = 0; y < 100; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(pb->baseAddress() + size_t(y) * pb->bytesPerRow());
    for (int i = 0; i < 960; ++i) ASSERT_EQ(row[i], patternPixel(960 + i, y, 5) | 0xFF000000u);
  }
}

TEST_F(ScreenCaptureXTest, MonitorsAddedMirroredUnmirroredAndRemovedAreReported) {
  const DisplayId main = mainDisplay();
  FrameSink sink;
  auto s = makeStream(main, 30);
  s->setCallback(sink.callback());
  s->start().wait();
  xrandr({"--setmonitor", "inset", "1280/338x720/190+0+0", "none"});
  DisplayId inset = 0;
  ASSERT_TRUE(eventually([&] {
    for (DisplayId id : backend->onlineDisplays())
      if (id != main) inset = id;
    return inset != 0;
  }));
  const std::string insetId = "screen-" + uuidOf(inset);
  EXPECT_TRUE(delegate->waitForEvent("Added", insetId));
  setMode1280();  // the main display shrinks onto the inset's geometry
  EXPECT_TRUE(delegate->waitForEvent("mirrored", insetId));
  xrandr({"--output", "screen", "--mode", "1920x1080"});
  EXPECT_TRUE(delegate->waitForEvent("unMirrored", insetId));
  xrandr({"--delmonitor", "inset"});
  EXPECT_TRUE(delegate->waitForEvent("Removed", insetId));
  EXPECT_EQ(s->state(), DisplayInputStream::State::Started);
  EXPECT_EQ(s->attachedStream()->displayId(), main);
  EXPECT_TRUE(delegate->snapshotErrors().empty());
}

TEST_F(ScreenCaptureXTest, AModeChangeIsFollowed) {
  const DisplayId main = mainDisplay();
  x->startAnimation(server->display(), 10, 10);
  FrameSink sink;
  sink.setKeepSamples(false);
  deliveredOnly(main, 30, sink);
  ASSERT_TRUE(sink.waitForCount(3));
  setMode1280();
  ASSERT_TRUE(eventually([&] { return backend->bounds(main) == Rect{0, 0, 1280, 720}; }));
  const size_t atChange = sink.count();
  EXPECT_TRUE(sink.waitForCount(atChange + 5)) << "the running stream keeps delivering";

  // A stream made after the change captures the new mode.
  for (auto& s : created) s->shutdown().wait();
  created.clear();
  FrameSink after;
  auto s = deliveredOnly(main, 30, after);
  EXPECT_EQ(s->cropRect(), (Rect{0, 0, 1280, 720}));
  ASSERT_TRUE(after.waitForCount(1));
  EXPECT_EQ(after.lastSample()->imageBuffer()->width(), 1280);
  EXPECT_EQ(after.lastSample()->imageBuffer()->height(), 720);
}

TEST_F(ScreenCaptureXTest, SeveralConsumersOfADisplayShareOneStream) {
  const DisplayId main = mainDisplay();
  x->startAnimation(server->display(), 10, 10);
  FrameSink a, b;
  auto sa = deliveredOnly(main, 30, a);
  auto sb = deliveredOnly(main, 30, b, {0, 0, 960, 540});
  ASSERT_EQ(sa->attachedStream(), sb->attachedStream());
  ASSERT_TRUE(a.waitForCount(10));
  ASSERT_TRUE(b.waitForCount(10));
  // Both are served from the same frames: the same paced time stamps.
  const auto ta = a.snapshot(), tb = b.snapshot();
  size_t common = 0;
  for (const MediaTime& t : tb)
    if (std::find(ta.begin(), ta.end(), t) != ta.end()) ++common;
  EXPECT_GE(common, tb.size() - 1);
}

// On an idle screen the display stream has nothing new to deliver; a screen input that joins it later,
// or whose repeats went stale while its queue was held up (a slow call on the main queue), must still get
// the picture and keep the frame rate: a recording never loses its video to a quiet desktop.
TEST_F(ScreenCaptureXTest, AnIdleScreenFeedsEveryConsumerAlsoLateOnesAndAfterAStall) {
  x->drawPattern(0, 0, 1920, 1080, 7);
  const DisplayId id = mainDisplay();
  FrameSink first;
  auto a = makeStream(id, 30);
  a->setCallback(first.callback());
  a->start().wait();
  ASSERT_TRUE(first.waitForCount(10));

  struct Row {
    const char* what;
    double stallSeconds;  // how long the shared worker queue is held up before the check
  };
  for (const Row& row : {Row{"a consumer joining the idle screen", 0.0}, Row{"after a 2.5 s stall", 2.5}}) {
    SCOPED_TRACE(row.what);
    FrameSink late;
    auto b = makeStream(id, 30);
    b->setCallback(late.callback());
    b->start().wait();
    if (row.stallSeconds > 0) {
      ASSERT_TRUE(late.waitForCount(1));
      worker->async([&] { std::this_thread::sleep_for(std::chrono::duration<double>(row.stallSeconds)); });
      worker->sync([] {});
    }
    const size_t a0 = first.count(), b0 = late.count();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // 30 a second asked; the stream's repeats come every half period.
    EXPECT_GE(first.count() - a0, 25u);
    EXPECT_GE(late.count() - b0, 25u);
    ASSERT_TRUE(late.lastSample());
    expectPattern(late.lastSample(), 0, 0, 7);
    b->shutdown().wait();
  }
}

// Nothing moves on the screen, so the display stream has nothing new to hand on: a region changed now
// still reaches the preview and the recording at once, not with the next change on the screen.
TEST_F(ScreenCaptureXTest, ANewRegionOfAStillScreenArrivesWithoutAnythingMoving) {
  x->drawPattern(0, 0, 1920, 1080, 7);
  FrameSink sink;
  auto s = makeStream(mainDisplay(), 30);
  s->setCropRect({0, 0, 320, 240});
  s->setCallback(sink.callback());
  s->start().wait();
  ASSERT_TRUE(sink.waitForCount(10));  // the first frame and its repeats
  expectPattern(sink.lastSample(), 0, 0, 7);

  s->setCropRect({400, 300, 640, 360});
  ASSERT_TRUE(eventually(
      [&] {
        const SampleBufferPtr last = sink.lastSample();
        return last && last->imageBuffer()->width() == 640;
      },
      5))
      << "the old region is still what comes";
  const SampleBufferPtr last = sink.lastSample();
  EXPECT_EQ(last->imageBuffer()->height(), 360);
  expectPattern(last, 400, 300, 7);
}

// Frames are handed over on the display stream's own thread: an adaptor shut down, or let go, while they
// flow neither hangs nor delivers afterwards.
TEST_F(ScreenCaptureXTest, AnAdaptorShutDownOrReleasedWhileFramesFlowEndsCleanly) {
  const DisplayId id = mainDisplay();
  x->startAnimation(server->display(), 10, 10);
  for (int round = 0; round < 4; ++round) {
    FrameSink sink;
    auto adaptor = CGDisplayStreamAdaptor::make(id);
    auto t = makeStream(id, 60);
    t->setCallback(sink.callback());
    t->setState(DisplayInputStream::State::Started);
    adaptor->addStream(t);
    adaptor->start().wait();
    ASSERT_TRUE(sink.waitForCount(3)) << "round " << round;
    adaptor->removeStream(t);
    if (round % 2) adaptor->shutdown();
    adaptor.reset();  // the last reference: the display stream stops with it
    for (int i = 0; i < 3; ++i) worker->sync([] {});
    const size_t after = sink.count();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int i = 0; i < 3; ++i) worker->sync([] {});
    EXPECT_EQ(sink.count(), after) << "no frame after the adaptor went, round " << round;
  }
}

// Without setCurrent, the display stream runs over the backend made for $DISPLAY on first use. In a
// fresh process (the default is made once per process); an alarm ends a hang as a failure.
TEST(ScreenCaptureDefaultBackendDeathTest, AStreamOfTheDefaultBackendDeliversTheScreen) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(60);
        auto server = XvfbServer::start(1920, 1080);
        if (!server) _exit(1);
        setenv("DISPLAY", server->display().c_str(), 1);
        XTestClient x(server->display());
        x.warpPointer(1919, 1079);
        x.drawPattern(0, 0, 64, 64, 7);
        const DisplayBackendPtr backend = DisplayBackend::current();
        if (!backend) _exit(2);
        const auto uuid = backend->uuidFromDisplayId(backend->mainDisplay());
        if (!uuid) _exit(3);
        FrameSink sink;
        auto s =
            DisplayInputStream::make(*uuid, std::make_shared<RecordingDelegate>(), makeQueue("test.default"));
        s->setMinFrameDuration(MediaTime::makeWithSeconds(1.0 / 30, 600));
        s->setCallback(sink.callback());
        s->start().wait();
        if (!sink.waitForCount(1, 30)) _exit(4);
        const PixelBufferPtr& pb = sink.lastSample()->imageBuffer();
        const auto* row = reinterpret_cast<const uint32_t*>(pb->baseAddress() + 10 * pb->bytesPerRow());
        if (row[20] != (patternPixel(20, 10, 7) | 0xFF000000u)) _exit(5);
        s->shutdown().wait();
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The process's cache hears the machine's wake from logind on the system bus: here a stand-in on a bus of
// the test's own, which the fresh process takes for its system bus. After the wake a new screen input
// gets a display stream of its own, and what it records holds the screen.
TEST(ScreenCaptureWakeDeathTest, AfterAWakeANewScreenInputRecordsFromANewDisplayStream) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (!fixtures::haveFfmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
  EXPECT_EXIT(
      {
        alarm(120);
        // In the fresh process nothing reports to the test: the reason goes to the standard error. The
        // helpers end with the scope, before the process does.
        auto fail = [](int code, const std::string& why) {
          std::fprintf(stderr, "%s\n", why.c_str());
          return code;
        };
        const int code = [&] {
          auto bus = testing::PrivateBus::start();
          if (!bus) return fail(1, "no dbus-daemon");
          testing::ChildProcess logind(std::string(BREVANT_BINARY_DIR) + "/fake_logind", {bus->address()});
          if (logind.readLine() != "ready") return fail(2, "the stand-in logind did not start");
          setenv("DBUS_SYSTEM_BUS_ADDRESS", bus->address().c_str(), 1);
          auto server = XvfbServer::start(1920, 1080);
          if (!server) return fail(3, "no Xvfb");
          XTestClient x(server->display());
          x.warpPointer(1919, 1079);
          x.drawPattern(0, 0, 1920, 1080, 7);
          auto backend = makeX11DisplayBackend(server->display());
          DisplayBackend::setCurrent(backend);
          struct Uninstall {
            ~Uninstall() { DisplayBackend::setCurrent(nullptr); }  // so that the backend's thread is joined
          } uninstall;
          const std::string uuid = *backend->uuidFromDisplayId(backend->mainDisplay());
          testing::LogLines lines;
          auto delegate = std::make_shared<RecordingDelegate>();
          auto queue = makeQueue("test.wake");
          auto input = [&] {
            auto s = DisplayInputStream::make(uuid, delegate, queue);
            s->setMinFrameDuration(MediaTime::makeWithSeconds(1.0 / 30, 600));
            s->setCropRect({0, 0, 640, 360});
            return s;
          };
          FrameSink sink;
          auto before = input();
          before->setCallback(sink.callback());
          before->start().wait();
          if (!sink.waitForCount(5)) return fail(4, "no frames before the wake");
          if (logind.readLine() != "inhibited")
            return fail(5, "the process's system events did not reach logind");

          if (!logind.writeLine("sleep 1") || logind.readLine() != "ok" || logind.readLine() != "released")
            return fail(6, "no sleep");
          if (lines.count("freeCache()") != 0) return fail(7, "emptied on going to sleep");
          if (!logind.writeLine("sleep 0") || logind.readLine() != "ok") return fail(8, "no wake");
          if (!eventually([&] { return lines.count("freeCache()") == 1; }))
            return fail(9, "no freeCache() line after the wake");

          auto after = input();
          if (!after->attachedStream() || after->attachedStream() == before->attachedStream())
            return fail(10, "the screen input after the wake got the old display stream");
          testing::TempDir dir;
          const std::string path = dir.file("after-wake.mp4");
          auto writer = Mp4AssetWriter::make();
          auto events = std::make_shared<testing::RecordingEvents>();
          auto opened = writer->open(events, path, testing::videoSettings(640, 360, 30), std::nullopt,
                                     Mp4AssetWriter::movieFragmentInterval());
          if (auto e = testing::failureOf(opened)) return fail(11, "open: " + testing::messageOf(e));
          TimeAligner::instance().registerSession("after-wake", opened.wait());
          if (auto e = testing::failureOf(writer->start(Wallclock::currentTime(1000000000))))
            return fail(12, "start: " + testing::messageOf(e));
          after->setCallback([writer](const SampleBufferPtr& s) { writer->append(s, AVMediaTypeVideo); });
          after->start().wait();
          std::this_thread::sleep_for(std::chrono::seconds(2));
          after->stop().wait();
          for (auto e :
               {testing::failureOf(writer->stop()), testing::failureOf(writer->finalize(std::nullopt)),
                testing::failureOf(writer->shutdown())})
            if (e) return fail(13, "the recording did not end cleanly: " + testing::messageOf(e));
          before->shutdown().wait();
          after->shutdown().wait();

          const auto probed = fixtures::probe(path);
          const auto* video = testing::streamOf(probed, "video");
          // 2 s at 30 a second, the idle screen's repeats included.
          if (!probed.ok || !video || video->width != 640 || video->height != 360 || video->frames < 50 ||
              std::fabs(video->duration - 2.0) > 0.3)
            return fail(14, "the recording after the wake: " + probed.raw);
          return 0;
        }();
        _exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brevant::test

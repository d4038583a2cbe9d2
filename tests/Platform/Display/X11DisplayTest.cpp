// The X11 display backend against a private Xvfb: RandR monitors as displays (bounds, modes, UUIDs,
// mirroring, reconfiguration reports) and the MIT-SHM display stream (pixels, idle, pool, pacing).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <set>
#include <thread>

#include <unistd.h>

#include "Platform/Display/DisplayBackend.h"
#include "Platform/Display/XConnection.h"
#include "Platform/Media/FourCC.h"
#include "Platform/Media/MediaTime.h"
#include "support/Eventually.h"
#include "support/XTestClient.h"
#include "support/XvfbServer.h"

namespace brevant::test {
namespace {

struct ChangeLog {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<DisplayId, uint32_t>> changes;

  static void callback(DisplayId id, uint32_t flags, void* user) {
    auto* self = static_cast<ChangeLog*>(user);
    std::lock_guard<std::mutex> l(self->m);
    self->changes.emplace_back(id, flags);
    self->cv.notify_all();
  }
  // Waits for a report of `id` (any id when 0) with all bits of `flags`.
  bool waitFor(DisplayId id, uint32_t flags, double seconds = 10) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::duration<double>(seconds), [&] {
      for (auto& [i, f] : changes)
        if ((id == 0 || i == id) && (f & flags) == flags) return true;
      return false;
    });
  }
  void clear() {
    std::lock_guard<std::mutex> l(m);
    changes.clear();
  }
};

class X11DisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server = XvfbServer::start(1920, 1080, &why);
    ASSERT_TRUE(server) << why;
    backend = makeX11DisplayBackend(server->display());
    DisplayBackend::setCurrent(backend);
    DisplayBackend::registerReconfigurationCallback(&ChangeLog::callback, &log);
  }
  void TearDown() override {
    DisplayBackend::removeReconfigurationCallback(&ChangeLog::callback, &log);
    DisplayBackend::setCurrent(nullptr);
    backend.reset();
    server.reset();
  }
  int xrandr(std::vector<std::string> args) {
    args.insert(args.begin(), "xrandr");
    std::string out;
    const int rc = server->run(args, &out);
    EXPECT_EQ(rc, 0) << out;
    return rc;
  }
  // The online display whose bounds are `r`, or 0.
  DisplayId displayAt(const Rect& r) {
    for (DisplayId id : backend->onlineDisplays())
      if (backend->bounds(id) == r) return id;
    return kNullDisplayId;
  }
  std::unique_ptr<XvfbServer> server;
  DisplayBackendPtr backend;
  ChangeLog log;
};

TEST_F(X11DisplayTest, TheScreenIsOneDisplayWithAStableNameBasedUuid) {
  const auto online = backend->onlineDisplays();
  ASSERT_EQ(online.size(), 1u);
  const DisplayId id = online[0];
  EXPECT_EQ(backend->mainDisplay(), id);
  EXPECT_EQ(backend->bounds(id), (Rect{0, 0, 1920, 1080}));
  const auto mode = backend->currentMode(id);
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->width, 1920);
  EXPECT_EQ(mode->height, 1080);
  EXPECT_EQ(mode->refreshRate, 60.0) << "a server without a refresh rate counts as 60 Hz";
  EXPECT_EQ(backend->mirrorsDisplay(id), kNullDisplayId);
  const auto uuid = backend->uuidFromDisplayId(id);
  ASSERT_TRUE(uuid);
  EXPECT_EQ(uuid->size(), 36u);
  EXPECT_EQ(backend->displayIdFromUuid(*uuid), id);
  auto again = makeX11DisplayBackend(server->display());
  EXPECT_EQ(again->uuidFromDisplayId(again->onlineDisplays().at(0)), uuid) << "same display, same UUID";
  EXPECT_FALSE(backend->uuidFromDisplayId(0));
}

TEST_F(X11DisplayTest, VirtualMonitorsAreDisplaysThatComeGoAndMirror) {
  const DisplayId whole = backend->onlineDisplays().at(0);
  xrandr({"--setmonitor", "left", "960/254x1080/286+0+0", "screen"});
  xrandr({"--setmonitor", "right", "960/254x1080/286+960+0", "none"});
  ASSERT_TRUE(eventually([&] { return backend->onlineDisplays().size() == 2; }));
  const DisplayId left = displayAt({0, 0, 960, 1080}), right = displayAt({960, 0, 960, 1080});
  ASSERT_TRUE(left && right);
  EXPECT_NE(*backend->uuidFromDisplayId(left), *backend->uuidFromDisplayId(right));
  EXPECT_TRUE(log.waitFor(left, DisplayChange::add));
  EXPECT_TRUE(log.waitFor(right, DisplayChange::add));
  EXPECT_TRUE(log.waitFor(whole, DisplayChange::remove)) << "the automatic monitor gave way to 'left'";
  EXPECT_TRUE(log.waitFor(right, DisplayChange::beginConfiguration));

  // Gone, it keeps its UUID but no UUID names an online display; back, it has its old id.
  const std::string rightUuid = *backend->uuidFromDisplayId(right);
  log.clear();
  xrandr({"--delmonitor", "right"});
  ASSERT_TRUE(log.waitFor(right, DisplayChange::remove));
  EXPECT_EQ(backend->uuidFromDisplayId(right), rightUuid);
  EXPECT_EQ(backend->displayIdFromUuid(rightUuid), kNullDisplayId);
  EXPECT_EQ(backend->bounds(right), Rect{});
  EXPECT_FALSE(backend->currentMode(right));
  log.clear();
  xrandr({"--setmonitor", "right", "960/254x1080/286+960+0", "none"});
  ASSERT_TRUE(log.waitFor(right, DisplayChange::add));
  EXPECT_EQ(backend->displayIdFromUuid(rightUuid), right);
}

// A monitor set by hand over the part of the screen that a smaller mode leaves: once the output's mode
// has that size, both show the same pixels and the hand-set one mirrors the output's.
TEST_F(X11DisplayTest, MonitorsOfTheSameGeometryMirrorTheMainOne) {
  const DisplayId main = backend->onlineDisplays().at(0);
  xrandr({"--setmonitor", "inset", "1280/338x720/190+0+0", "none"});
  ASSERT_TRUE(eventually([&] { return backend->onlineDisplays().size() == 2; }));
  const DisplayId inset = displayAt({0, 0, 1280, 720});
  ASSERT_TRUE(inset);
  EXPECT_EQ(backend->mirrorsDisplay(inset), kNullDisplayId);
  xrandr({"--newmode", "1280x720_60", "74.50", "1280", "1344", "1472", "1664", "720", "723", "728", "748", "-hsync",
          "+vsync"});
  xrandr({"--addmode", "screen", "1280x720_60"});
  xrandr({"--output", "screen", "--mode", "1280x720_60"});
  ASSERT_TRUE(log.waitFor(inset, DisplayChange::mirror));
  EXPECT_EQ(backend->mirrorsDisplay(inset), main);
  EXPECT_EQ(backend->mirrorsDisplay(main), kNullDisplayId);
  EXPECT_EQ(backend->mainDisplay(), main);
  xrandr({"--output", "screen", "--mode", "1920x1080"});
  ASSERT_TRUE(log.waitFor(inset, DisplayChange::unMirror));
  EXPECT_EQ(backend->mirrorsDisplay(inset), kNullDisplayId);
}

TEST_F(X11DisplayTest, AModeChangeIsReportedAndFollowed) {
  const DisplayId id = backend->onlineDisplays().at(0);
  xrandr({"--newmode", "1280x720_60", "74.50", "1280", "1344", "1472", "1664", "720", "723", "728", "748", "-hsync",
          "+vsync"});
  xrandr({"--addmode", "screen", "1280x720_60"});
  xrandr({"--output", "screen", "--mode", "1280x720_60"});
  ASSERT_TRUE(log.waitFor(id, DisplayChange::setMode));
  EXPECT_EQ(backend->bounds(id), (Rect{0, 0, 1280, 720}));
  const auto mode = backend->currentMode(id);
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->width, 1280);
  EXPECT_NEAR(mode->refreshRate, 59.86, 0.05);
}

// Connections opened from many threads at once (the display stream's, the backend's, a test's own):
// each works. Under ThreadSanitizer this also shows that the authority file is read under one lock.
TEST_F(X11DisplayTest, ConnectionsOpenedFromManyThreadsAtOnceAllWork) {
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        if (t % 2) {
          auto c = XConnection::open(server->display().c_str());
          if (c && !c->hasError() && c->root()) ++ok;
        } else {
          xcb_connection_t* c = xcbConnect(server->display().c_str());
          if (!xcb_connection_has_error(c)) ++ok;
          xcb_disconnect(c);
        }
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 80);
}

// The backend made on first use for $DISPLAY, without setCurrent. Run in a fresh process (the registry
// makes its default once per process); an alarm ends a hang as a failure.
TEST(X11DefaultBackendDeathTest, TheDefaultBackendIsMadeOnFirstUseAndReportsChanges) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(60);
        auto server = XvfbServer::start(1920, 1080);
        if (!server) _exit(1);
        setenv("DISPLAY", server->display().c_str(), 1);
        ChangeLog log;
        DisplayBackend::registerReconfigurationCallback(&ChangeLog::callback, &log);
        DisplayBackendPtr backend = DisplayBackend::current();
        if (!backend) _exit(2);
        if (DisplayBackend::current() != backend) _exit(3);  // made once
        if (backend->onlineDisplays().size() != 1) _exit(4);
        if (backend->bounds(backend->mainDisplay()) != (Rect{0, 0, 1920, 1080})) _exit(5);
        // Its event thread reports through the registry it was made under.
        if (server->run({"xrandr", "--setmonitor", "half", "960/254x1080/286+0+0", "screen"}) != 0) _exit(6);
        if (!log.waitFor(0, DisplayChange::add, 30)) _exit(7);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Many threads asking for the default backend at once get the same one.
TEST(X11DefaultBackendDeathTest, ConcurrentFirstUsesGetOneBackend) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(60);
        auto server = XvfbServer::start(1920, 1080);
        if (!server) _exit(1);
        setenv("DISPLAY", server->display().c_str(), 1);
        std::vector<DisplayBackendPtr> got(8);
        std::vector<std::thread> threads;
        for (auto& g : got) threads.emplace_back([&g] { g = DisplayBackend::current(); });
        for (auto& t : threads) t.join();
        for (auto& g : got)
          if (!g || g != got[0]) _exit(2);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Display stream.

struct Frame {
  DisplayStreamFrameStatus status;
  uint64_t time;
  SurfacePtr surface;
  DisplayStreamUpdate update;
};

class FrameLog {
 public:
  DisplayStreamFrameHandler handler(bool hold = false) {
    return [this, hold](DisplayStreamFrameStatus st, uint64_t t, const SurfacePtr& s, const DisplayStreamUpdate* u) {
      std::lock_guard<std::mutex> l(_m);
      if (s && hold) s->incrementUseCount();
      frames.push_back({st, t, s, u ? *u : DisplayStreamUpdate{}});
      _cv.notify_all();
    };
  }
  bool waitForCount(size_t n, double seconds = 10) {
    std::unique_lock<std::mutex> l(_m);
    return _cv.wait_for(l, std::chrono::duration<double>(seconds), [&] { return frames.size() >= n; });
  }
  std::vector<Frame> snapshot() {
    std::lock_guard<std::mutex> l(_m);
    return frames;
  }
  size_t count() {
    std::lock_guard<std::mutex> l(_m);
    return frames.size();
  }
  // The latest frame, once it satisfies `good` (a grab already on its way when the screen changed
  // may land first), or the latest one when `seconds` have passed.
  template <class Good>
  Frame waitForLatest(Good good, double seconds = 3) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      Frame f = snapshot().back();
      if (good(f) || std::chrono::steady_clock::now() >= deadline) return f;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  std::mutex _m;
  std::condition_variable _cv;
  std::vector<Frame> frames;
};

double medianSpacing(const std::vector<Frame>& frames) {
  std::vector<double> d;
  for (size_t i = 1; i < frames.size(); ++i) d.push_back(double(frames[i].time - frames[i - 1].time) / 1e9);
  if (d.empty()) return 0;
  std::nth_element(d.begin(), d.begin() + long(d.size() / 2), d.end());
  return d[d.size() / 2];
}

class X11StreamTest : public X11DisplayTest {
 protected:
  void TearDown() override {
    queue->sync([] {});  // the `stopped` report of a stop is still queued
    X11DisplayTest::TearDown();
  }
  DisplayStreamPtr makeStream(bool hold = false, int depth = 6) {
    DisplayStreamProperties props;
    props.queueDepth = depth;
    props.showCursor = true;
    const DisplayId id = backend->onlineDisplays().at(0);
    return backend->createDisplayStream(id, 1920, 1080, int32_t(kCVPixelFormatType_32BGRA), props, queue,
                                        frames.handler(hold));
  }
  FrameLog frames;
  DispatchQueuePtr queue = DispatchQueue::makeSerial("test.display.stream");
};

TEST_F(X11StreamTest, FramesCarryTheScreensPixelsOpaqueAndStampedOnTheMonotonicClock) {
  XTestClient x(server->display());
  ASSERT_TRUE(x.ok());
  x.warpPointer(1919, 1079);
  x.drawPattern(0, 0, 1920, 1080);
  auto stream = makeStream();
  ASSERT_TRUE(stream);
  const int64_t before = monotonicNanoseconds();
  ASSERT_EQ(stream->start(), 0);
  ASSERT_TRUE(frames.waitForCount(1));
  const Frame f = frames.snapshot()[0];
  EXPECT_EQ(f.status, DisplayStreamFrameStatus::frameComplete);
  EXPECT_GE(int64_t(f.time), before);
  EXPECT_LE(int64_t(f.time), monotonicNanoseconds());
  ASSERT_EQ(f.surface->width(), 1920);
  ASSERT_EQ(f.surface->pixelFormat(), kCVPixelFormatType_32BGRA);
  size_t wrong = 0;
  for (int y = 0; y < 1040; ++y) {  // the cursor sits in the bottom-right corner
    const auto* row = reinterpret_cast<const uint32_t*>(f.surface->baseAddress() + size_t(y) * f.surface->bytesPerRow());
    for (int x0 = 0; x0 < 1880; ++x0)
      if (row[x0] != (patternPixel(x0, y) | 0xFF000000u)) ++wrong;
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(stream->stop(), 0);
}

TEST_F(X11StreamTest, AnIdleScreenGivesNoFramesAChangeGivesOneWithItsRectangleARequestOneOfAll) {
  XTestClient x(server->display());
  x.warpPointer(5, 5);
  auto stream = makeStream();
  ASSERT_EQ(stream->start(), 0);
  ASSERT_TRUE(frames.waitForCount(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(frames.count(), 1u) << "nothing changed";
  x.drawPattern(400, 300, 64, 32, 9);
  ASSERT_TRUE(frames.waitForCount(2));
  const Frame f = frames.snapshot()[1];
  bool covered = false;
  for (const Rect& r : f.update.dirtyRects)
    if (r.intersection({400, 300, 64, 32}) == (Rect{400, 300, 64, 32})) covered = true;
  EXPECT_TRUE(covered);
  const auto* row = reinterpret_cast<const uint32_t*>(f.surface->baseAddress() + size_t(310) * f.surface->bytesPerRow());
  EXPECT_EQ(row[420], patternPixel(420, 310, 9) | 0xFF000000u);
  // Asked for, a frame of the whole screen comes though nothing changed, and then nothing again.
  stream->requestFrame();
  ASSERT_TRUE(frames.waitForCount(3));
  const Frame asked = frames.snapshot()[2];
  EXPECT_EQ(asked.status, DisplayStreamFrameStatus::frameComplete);
  const auto* askedRow = reinterpret_cast<const uint32_t*>(asked.surface->baseAddress() +
                                                           size_t(310) * asked.surface->bytesPerRow());
  EXPECT_EQ(askedRow[420], patternPixel(420, 310, 9) | 0xFF000000u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(frames.count(), 3u);
  stream->stop();
  stream->requestFrame();  // not running: nothing
}

// Surfaces are grabbed again only where the screen changed since they were last written: every frame,
// whichever surface of the pool it comes in, must still show the whole screen as it is.
TEST_F(X11StreamTest, EveryFrameShowsTheWholeScreenWhateverSurfaceItComesIn) {
  XTestClient x(server->display());
  x.warpPointer(1919, 1079);
  x.drawPattern(0, 0, 1920, 1080);
  auto stream = makeStream(/*hold=*/false, /*depth=*/3);
  ASSERT_EQ(stream->start(), 0);
  ASSERT_TRUE(frames.waitForCount(1));
  // What the screen holds: the salt of the pattern per 100-row band.
  std::vector<uint32_t> salt(11, 0);
  for (int step = 1; step <= 8; ++step) {
    const int band = (step * 3) % 10;
    salt[size_t(band)] = uint32_t(step);
    const size_t before = frames.count();  // counted first: the frame of the drawing can come at once
    x.drawPattern(0, band * 100, 1920, 100, uint32_t(step));
    ASSERT_TRUE(frames.waitForCount(before + 1));
    auto wrongPixels = [&](const Frame& f) {
      size_t wrong = 0;
      for (int y = 0; y < 1000; ++y) {
        const auto* row =
            reinterpret_cast<const uint32_t*>(f.surface->baseAddress() + size_t(y) * f.surface->bytesPerRow());
        for (int i = 0; i < 1920; i += 7)
          if (row[i] != (patternPixel(i, y, salt[size_t(y / 100)]) | 0xFF000000u)) ++wrong;
      }
      return wrong;
    };
    // A stale surface stays stale on an idle screen, so the latest frame is wrong for good then.
    const Frame f = frames.waitForLatest([&](const Frame& g) { return wrongPixels(g) == 0; });
    ASSERT_EQ(wrongPixels(f), 0u) << "step " << step;
  }
  stream->stop();
}

// The cursor is drawn where it is and leaves no trace where it was, in every surface of the pool.
TEST_F(X11StreamTest, TheCursorIsDrawnWhereItIsAndNowhereElse) {
  XTestClient x(server->display());
  x.drawPattern(0, 0, 1920, 1080);
  x.warpPointer(100, 100);
  auto stream = makeStream(/*hold=*/false, /*depth=*/3);
  ASSERT_EQ(stream->start(), 0);
  ASSERT_TRUE(frames.waitForCount(1));
  // Pixels of a 48x48 box at (cx, cy) that differ from the pattern.
  auto differing = [](const Frame& f, int cx, int cy) {
    size_t n = 0;
    for (int y = cy; y < cy + 48; ++y) {
      const auto* row = reinterpret_cast<const uint32_t*>(f.surface->baseAddress() + size_t(y) * f.surface->bytesPerRow());
      for (int i = cx; i < cx + 48; ++i) n += row[i] != (patternPixel(i, y) | 0xFF000000u);
    }
    return n;
  };
  const int spots[][2] = {{100, 100}, {900, 300}, {400, 800}, {1500, 200}, {700, 700}, {300, 300}};
  for (size_t k = 1; k < std::size(spots); ++k) {
    const size_t before = frames.count();  // counted first: the frame of the move can come at once
    x.warpPointer(spots[k][0], spots[k][1]);
    ASSERT_TRUE(frames.waitForCount(before + 1));
    const Frame f = frames.waitForLatest([&](const Frame& g) {
      if (differing(g, spots[k][0] - 8, spots[k][1] - 8) == 0) return false;
      for (size_t j = 0; j < k; ++j)
        if (differing(g, spots[j][0] - 8, spots[j][1] - 8) != 0) return false;
      return true;
    });
    EXPECT_GT(differing(f, spots[k][0] - 8, spots[k][1] - 8), 0u) << "cursor drawn at step " << k;
    for (size_t j = 0; j < k; ++j)
      EXPECT_EQ(differing(f, spots[j][0] - 8, spots[j][1] - 8), 0u) << "trace at spot " << j << ", step " << k;
  }
  stream->stop();
}

TEST_F(X11StreamTest, SurfacesInUseAreNeverDrawnIntoAndAFullPoolDropsGrabs) {
  XTestClient x(server->display());
  x.startAnimation(server->display(), 100, 100);
  auto stream = makeStream(/*hold=*/true, /*depth=*/3);
  ASSERT_EQ(stream->start(), 0);
  ASSERT_TRUE(frames.waitForCount(3));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto held = frames.snapshot();
  EXPECT_EQ(held.size(), 3u) << "every surface of the pool is in use";
  std::set<Surface*> distinct;
  for (auto& f : held) distinct.insert(f.surface.get());
  EXPECT_EQ(distinct.size(), 3u);
  held[0].surface->decrementUseCount();
  ASSERT_TRUE(frames.waitForCount(4));
  const Frame next = frames.snapshot()[3];
  EXPECT_EQ(next.surface, held[0].surface) << "only the released surface is reused";
  EXPECT_GT(next.update.dropCount, 0u);
  stream->stop();
  x.stopAnimation();
}

TEST_F(X11StreamTest, GrabsArePacedToTheIntervalAsked) {
  XTestClient x(server->display());
  x.startAnimation(server->display(), 100, 100);
  auto stream = makeStream();
  stream->setFrameInterval(1.0 / 20);
  ASSERT_EQ(stream->start(), 0);
  ASSERT_TRUE(frames.waitForCount(30));
  stream->stop();
  x.stopAnimation();
  EXPECT_NEAR(medianSpacing(frames.snapshot()), 0.05, 0.05 * 0.05);
}

}  // namespace
}  // namespace brevant::test

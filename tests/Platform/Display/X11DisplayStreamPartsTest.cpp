// The parts of the X11 display stream's grab loop, each on its own: geometry of changes, stale regions,
// grab plans, pacing, alpha and cursor blending, the surface pool; the X parts (damage, cursor, MIT-SHM
// grabs) against a private Xvfb, without a frame loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "Platform/Display/CursorOverlay.h"
#include "Platform/Display/DamageTracker.h"
#include "Platform/Display/FramePacer.h"
#include "Platform/Display/FramePixels.h"
#include "Platform/Display/ShmGrabber.h"
#include "Platform/Display/SurfacePool.h"
#include "Platform/Display/XConnection.h"
#include "Platform/Media/FourCC.h"
#include "support/Eventually.h"
#include "support/XTestClient.h"
#include "support/XvfbServer.h"

namespace brevant::test {
namespace {

using namespace brevant::x11;

// A bytesPerRow of 0 stands for rows without padding, w * 4 bytes.
SurfacePtr makeFrame(int w, int h, size_t bytesPerRow = 0) {
  return Surface::make(w, h, 4, kCVPixelFormatType_32BGRA, bytesPerRow ? bytesPerRow : size_t(w) * 4);
}
// Gives a writable pixel without any bounds check. BGRA bytes read as a little-endian word are
// 0xAARRGGBB, the form of the constants in these tests.
uint32_t& pixel(Surface& s, int x, int y) {
  return reinterpret_cast<uint32_t*>(s.baseAddress() + size_t(y) * s.bytesPerRow())[x];
}

TEST(X11FrameChangesTest, ChangesAreClippedToTheDisplayAndMadeLocalAndWhole) {
  struct Case {
    const char* what;
    Rect changed, display;
    int width, height;
    std::vector<Rect> dirty, pixels;
  };
  // `dirty` keeps the exact clipped rectangle, while `pixels` grows outward to whole pixels: 10.5
  // to 15.5 becomes 10 to 16, a width of 6. Both are relative to the display, so x = 1000 on a
  // display that starts at 960 becomes 40.
  const Case cases[] = {
      {"inside", {10.5, 20.25, 5, 5}, {0, 0, 100, 100}, 100, 100, {{10.5, 20.25, 5, 5}}, {{10, 20, 6, 6}}},
      {"on a display beside the first", {1000, 10, 10, 10}, {960, 0, 960, 1080}, 960, 1080, {{40, 10, 10, 10}},
       {{40, 10, 10, 10}}},
      {"partly outside", {-5, 95, 10, 10}, {0, 0, 100, 100}, 100, 100, {{0, 95, 5, 5}}, {{0, 95, 5, 5}}},
      {"outside", {200, 200, 10, 10}, {0, 0, 100, 100}, 100, 100, {}, {}},
      {"no area", {10, 10, 0, 5}, {0, 0, 100, 100}, 100, 100, {}, {}},
      // A display larger than the frame (its mode grew): dirty in display points, pixels within the frame.
      {"beyond a smaller frame", {40, 40, 30, 30}, {0, 0, 100, 100}, 50, 50, {{40, 40, 30, 30}}, {{40, 40, 10, 10}}},
  };
  for (const Case& c : cases) {
    FrameChanges ch;
    ch.add(c.changed, c.display, c.width, c.height);
    EXPECT_EQ(ch.dirty, c.dirty) << c.what;
    EXPECT_EQ(ch.pixels, c.pixels) << c.what;
  }
}

TEST(X11StaleRegionTest, ANewSurfaceLacksAllAndManyChangesBecomeTheirBox) {
  StaleRegion s;
  EXPECT_TRUE(s.all());
  s.add({1, 1, 2, 2});
  EXPECT_TRUE(s.rects().empty()) << "nothing to add to what is all stale";
  s.clear();
  EXPECT_FALSE(s.all());
  s.add({5, 5, 0, 4});
  EXPECT_TRUE(s.rects().empty()) << "an empty rectangle changes nothing";
  // Fills the list to its limit with separate 2x2 rectangles, which are still kept one by one.
  for (size_t i = 0; i < StaleRegion::kMaxRects; ++i) s.add({double(10 * i), 3, 2, 2});
  EXPECT_EQ(s.rects().size(), StaleRegion::kMaxRects);
  // One more than fits folds them all into one bounding box.
  s.add({0, 100, 1, 1});
  ASSERT_EQ(s.rects().size(), 1u);
  // The width comes from the last of 16 rectangles, 15 * 10 + 2 = 152, and the height from 3 to
  // 101. A different kMaxRects therefore needs a different number here.
  EXPECT_EQ(s.rects()[0], (Rect{0, 3, 152, 98}));
  s.markAll();
  EXPECT_TRUE(s.all());
}

TEST(X11GrabPlanTest, SmallChangesGoThroughTheScratchOthersAsWholeRows) {
  using K = GrabPlan::Kind;
  struct Case {
    const char* what;
    std::vector<Rect> rects;
    bool all;
    size_t scratchFree;
    K kind;
    Rect rect;
  };
  const size_t plenty = 100 * 100 * 4;
  // In a 100x100 frame, the two 5x5 changes have a box of 15x25, or 3.75 % of the area, which goes
  // through the scratch. A 5x5 box needs 5 * 5 * 4 = 100 bytes, so 99 free bytes turn it into
  // whole rows. A 60x60 box covers 36 % and becomes rows however much scratch is free.
  const Case cases[] = {
      {"nothing", {}, false, plenty, K::none, {}},
      {"all", {}, true, plenty, K::rows, {0, 0, 100, 100}},
      {"a small change", {{10, 10, 5, 5}, {20, 30, 5, 5}}, false, plenty, K::viaScratch, {10, 10, 15, 25}},
      {"a small change, scratch full", {{10, 10, 5, 5}}, false, 99, K::rows, {0, 10, 100, 5}},
      {"a small change, just fits", {{10, 10, 5, 5}}, false, 100, K::viaScratch, {10, 10, 5, 5}},
      {"a box over 30 %", {{0, 0, 60, 60}}, false, plenty, K::rows, {0, 0, 100, 60}},
      {"rows clipped to the frame", {{0, 90, 100, 40}}, false, plenty, K::rows, {0, 90, 100, 10}},
  };
  for (const Case& c : cases) {
    const GrabPlan p = planGrab(c.rects, c.all, 100, 100, c.scratchFree);
    EXPECT_EQ(p.kind, c.kind) << c.what;
    // A plan of kind none has no meaningful rectangle, so only its kind is compared.
    if (c.kind != K::none) {
      EXPECT_EQ(p.rect, c.rect) << c.what;
    }
  }
}

TEST(X11FramePacerTest, TheIntervalIsTheLongestAskedAndALateLoopDoesNotBurst) {
  // The result is the longest of the two requested intervals and the display's period; a 0 among
  // the requests asks for nothing.
  EXPECT_DOUBLE_EQ(FramePacer::interval(0, 0, 60), 1.0 / 60);
  EXPECT_DOUBLE_EQ(FramePacer::interval(0, 0, 0), 1.0 / 60) << "no refresh rate counts as 60 Hz";
  EXPECT_DOUBLE_EQ(FramePacer::interval(0, 1.0 / 30, 60), 1.0 / 30);
  EXPECT_DOUBLE_EQ(FramePacer::interval(0.1, 1.0 / 30, 60), 0.1);
  EXPECT_DOUBLE_EQ(FramePacer::interval(0, 1.0 / 120, 60), 1.0 / 60) << "never faster than the display";

  using namespace std::chrono;
  // A made-up clock value: the pacer is told the time, so the test needs no sleeping and gives the
  // same result on each run.
  const auto t0 = FramePacer::Clock::time_point{} + seconds(100);
  const auto period = milliseconds(10);
  FramePacer p(t0);
  p.advance(period, t0 + milliseconds(1));
  EXPECT_EQ(p.next(), t0 + milliseconds(10)) << "on time: one period on";
  // The next beat would be at 20 and it is 25: only 5 ms late, so 20 stays although it has passed,
  // and the rhythm is kept.
  p.advance(period, t0 + milliseconds(25));
  EXPECT_EQ(p.next(), t0 + milliseconds(20)) << "less than a period late: keeps the beat";
  // The next beat would be at 30, but it is 95, which is 65 ms late. The beat restarts at 95 + 10
  // = 105 instead of making up for the missed frames.
  p.advance(period, t0 + milliseconds(95));
  EXPECT_EQ(p.next(), t0 + milliseconds(105)) << "far behind: a period after now, no catching up";
}

TEST(X11PixelsTest, SetOpaqueFillsOnlyTheAlphaOfTheBlock) {
  for (int width : {64, 8200}) {  // 8200: wider than the alpha row kept for the fast path
    // One pixel wider on each side and one row taller above and below than the block, so that a
    // write past any edge shows up.
    auto s = makeFrame(width + 2, 3, size_t(width + 2) * 4);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < width + 2; ++x) pixel(*s, x, y) = 0x00123456;
    // One row plus 4 bytes is pixel (1, 1), where the block starts.
    setOpaque(s->baseAddress() + s->bytesPerRow() + 4, s->bytesPerRow(), width, 1);
    EXPECT_EQ(pixel(*s, 1, 1), 0xFF123456u) << width;
    EXPECT_EQ(pixel(*s, width, 1), 0xFF123456u) << width;
    EXPECT_EQ(pixel(*s, 0, 1), 0x00123456u) << width;
    EXPECT_EQ(pixel(*s, width + 1, 1), 0x00123456u) << width;
    EXPECT_EQ(pixel(*s, 1, 0), 0x00123456u) << width;
    EXPECT_EQ(pixel(*s, 1, 2), 0x00123456u) << width;
  }
}

TEST(X11PixelsTest, CopyOpaqueCopiesABlockBetweenStridesWithAnOpaqueAlpha) {
  std::vector<uint32_t> src(3 * 5);  // 3 rows of 4 pixels and 1 pad pixel
  // Gives each pixel its own value with a zero alpha: the largest, 15 times 0x00010203, is
  // 0x000F1E2D and does not reach the top byte.
  for (size_t i = 0; i < src.size(); ++i) src[i] = 0x00010203u * uint32_t(i + 1);
  auto dst = makeFrame(8, 5);
  // The target starts one row and 8 bytes in, at pixel (2, 1). The source rows are 5 pixels apart
  // while only 4 are copied, so the pad pixel must not turn up in the frame.
  copyOpaque(reinterpret_cast<const uint8_t*>(src.data()), 5 * 4, dst->baseAddress() + dst->bytesPerRow() + 8,
             dst->bytesPerRow(), 4, 3);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 8; ++x) {
      const bool inside = y >= 1 && y < 4 && x >= 2 && x < 6;
      // Outside the block the frame must still hold the zeros it was made with.
      EXPECT_EQ(pixel(*dst, x, y), inside ? src[size_t(y - 1) * 5 + size_t(x - 2)] | 0xFF000000u : 0u) << x << "," << y;
    }
}

TEST(X11PixelsTest, TheCursorIsBlendedPremultipliedOnlyInsideTheClipAndTheFrame) {
  auto s = makeFrame(8, 8);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) pixel(*s, x, y) = 0xFF808080;
  // 3x3 cursor: opaque white, half-transparent premultiplied red, fully transparent.
  const uint32_t c[9] = {0xFFFFFFFF, 0x80800000, 0x00000000, 0xFFFFFFFF, 0x80800000, 0x00000000,
                         0xFFFFFFFF, 0x80800000, 0x00000000};
  // The cursor's top left is at (2, 0) and the clip ends after row 1, so the cursor's third row
  // must not be drawn.
  blendCursor(s->baseAddress(), s->bytesPerRow(), 8, 8, {{0, 0, 8, 2}}, c, 3, 3, 2, 0);
  EXPECT_EQ(pixel(*s, 2, 0), 0xFFFFFFFFu) << "opaque";
  // 0x80 + 0x80 * (255 - 128) / 255 for red, 0x80 * 127 / 255 for the others (rounded).
  EXPECT_EQ(pixel(*s, 3, 1), 0xFFC04040u) << "half alpha";
  EXPECT_EQ(pixel(*s, 4, 0), 0xFF808080u) << "transparent";
  EXPECT_EQ(pixel(*s, 2, 2), 0xFF808080u) << "outside the clip";
  // Partly off the frame at every edge: only its pixels inside are drawn, nothing outside is touched.
  // Rows of the frame stand in a larger buffer, so that a write outside the frame would show.
  auto big = makeFrame(10, 12, 10 * 4);
  const size_t bpr = big->bytesPerRow();
  uint8_t* inner = big->baseAddress() + 2 * bpr + 4;  // an 8x8 frame at (1, 2) of the buffer
  const std::vector<uint32_t> white(9, 0xFFFFFFFF);
  // A 3-pixel cursor at -2 covers -2 to 0 and one at 7 covers 7 to 9, so each of the four
  // positions reaches a single corner pixel of the 8x8 frame.
  for (auto [l, t] : {std::pair{-2, -2}, {7, 7}, {-2, 7}, {7, -2}})
    blendCursor(inner, bpr, 8, 8, {{0, 0, 8, 8}}, white.data(), 3, 3, l, t);
  size_t painted = 0;
  for (int y = 0; y < 12; ++y)
    for (int i = 0; i < 10; ++i) {
      // Frame pixels 0 and 7 lie at columns 1 and 8 and at rows 2 and 9 of the larger buffer.
      const bool corner = (i == 1 || i == 8) && (y == 2 || y == 9);
      EXPECT_EQ(pixel(*big, i, y), corner ? 0xFFFFFFFFu : 0u) << i << "," << y;
      painted += pixel(*big, i, y) != 0;
    }
  EXPECT_EQ(painted, 4u) << "one pixel of each cursor falls into the frame";
}

TEST(X11PixelsTest, ACursorImageShorterThanItsSizeIsRefused) {
  xcb_xfixes_get_cursor_image_reply_t r{};
  r.width = 24;
  r.height = 24;
  // The reply's length counts 4-byte units, which is one for each cursor pixel: 24 * 24 = 576.
  r.length = 24 * 24;
  EXPECT_TRUE(cursorImageIsWhole(r));
  r.length = 24 * 24 - 1;
  EXPECT_FALSE(cursorImageIsWhole(r));
  // 65535 * 65535 = 4294836225 does not fit a signed 32-bit int, the type that two 16-bit sides
  // are promoted to. The product has to be formed in a wider type for the comparison to hold.
  r.width = 65535;
  r.height = 65535;
  r.length = 16;
  EXPECT_FALSE(cursorImageIsWhole(r));
  r.width = r.height = r.length = 0;
  EXPECT_TRUE(cursorImageIsWhole(r)) << "no cursor: nothing to draw, nothing read";
}

TEST(X11SurfacePoolTest, SurfacesInUseAreNeverHandedOutAndThePoolStopsAtItsDepth) {
  std::vector<const Surface*> attached;
  bool attachFails = false;
  // Stands in for the server: it hands out segment ids 1, 2 and so on, while 0 reports a failed
  // attach.
  SurfacePool pool(16, 8, 2, [&](const Surface& s) -> xcb_shm_seg_t {
    if (attachFails) return 0;
    attached.push_back(&s);
    return xcb_shm_seg_t(attached.size());
  });
  attachFails = true;
  EXPECT_EQ(pool.freeEntry(), nullptr) << "a surface the server cannot map is not pooled";
  EXPECT_TRUE(pool.entries().empty());
  attachFails = false;
  PooledSurface* a = pool.freeEntry();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->surface->width(), 16);
  EXPECT_EQ(a->seg, 1u);
  EXPECT_TRUE(a->stale.all()) << "a new surface lacks everything";
  EXPECT_EQ(pool.freeEntry(), a) << "free: handed out again";
  // The use count marks a surface as taken. Until it is raised, freeEntry keeps giving out the
  // same entry.
  a->surface->incrementUseCount();
  PooledSurface* b = pool.freeEntry();
  ASSERT_TRUE(b);
  // Goes through entries() from here on instead of `a`, so the test does not rely on an entry's
  // address once the pool has grown.
  EXPECT_NE(b->surface, pool.entries()[0].surface);
  b->surface->incrementUseCount();
  EXPECT_EQ(pool.freeEntry(), nullptr) << "both in use and the pool is full";
  EXPECT_EQ(attached.size(), 2u);
  pool.entries()[0].surface->decrementUseCount();
  EXPECT_EQ(pool.freeEntry(), &pool.entries()[0]);

  // Needed first, because a surface that is stale all over ignores single rectangles.
  for (auto& e : pool.entries()) e.stale.clear();
  // The change must reach every entry, also the one still in use: its surface will lack those
  // pixels when it comes back.
  pool.markChanged({{1, 2, 3, 4}}, false);
  for (auto& e : pool.entries()) EXPECT_EQ(e.stale.rects(), (std::vector<Rect>{{1, 2, 3, 4}}));
  pool.markChanged({}, true);
  for (auto& e : pool.entries()) EXPECT_TRUE(e.stale.all());
}

// The X parts against a server of their own.
class X11PartsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // A private server for each test, so that drawing, pointer moves and screen size changes
    // cannot disturb another one.
    server = XvfbServer::start(1920, 1080, &why);
    ASSERT_TRUE(server) << why;
    conn = XConnection::open(server->display().c_str());
    ASSERT_TRUE(conn);
    // Drawing and pointer moves go through a second connection, as they would from another
    // program.
    x = std::make_unique<XTestClient>(server->display());
    ASSERT_TRUE(x->ok());
  }
  // Hands every event of the connection to the parts until `done` holds.
  template <class P>
  bool pump(P done, DamageTracker* damage, CursorOverlay* cursor) {
    return eventually([&] {
      while (xcb_generic_event_t* e = xcb_poll_for_event(conn->get())) {
        // The damage tracker sees an event first, and the cursor overlay gets only what the
        // tracker did not take. Either may be null.
        if (!(damage && damage->handle(e)) && cursor) cursor->handle(e);
        // xcb allocates each event with malloc and leaves freeing it to the caller.
        free(e);
      }
      return done();
    });
  }
  // Members are destroyed from the last to the first, so both connections close before the server
  // goes away.
  std::unique_ptr<XvfbServer> server;
  std::unique_ptr<XConnection> conn;
  std::unique_ptr<XTestClient> x;
};

TEST_F(X11PartsTest, TheDamageTrackerReportsWhatIsDrawn) {
  DamageTracker damage;
  std::string why;
  ASSERT_TRUE(damage.start(*conn, &why)) << why;
  // Sends what is still buffered on this connection, so that it does not sit here while the other
  // client draws.
  xcb_flush(conn->get());
  x->drawPattern(300, 200, 40, 20);
  std::vector<Rect> seen;
  const Rect drawn{300, 200, 40, 20};
  ASSERT_TRUE(pump(
      [&] {
        // take() empties the tracker, so rectangles from earlier rounds are collected here until
        // one of them covers the whole pattern.
        for (const Rect& r : damage.take()) seen.push_back(r);
        return std::any_of(seen.begin(), seen.end(), [&](const Rect& r) { return r.intersection(drawn) == drawn; });
      },
      &damage, nullptr));
  // Catches a tracker that reports too much, for instance the whole screen in several pieces.
  for (const Rect& r : seen) EXPECT_FALSE(r.intersection(drawn).isNull()) << r.text() << " was not drawn";
  EXPECT_TRUE(damage.take().empty()) << "taken once";
  damage.stop(*conn);
}

TEST_F(X11PartsTest, TheCursorOverlayReportsWhereTheCursorLeftAndEnteredOnlyWhenItMoved) {
  CursorOverlay cursor;
  cursor.start(*conn);
  x->warpPointer(100, 100);
  cursor.request(*conn);
  const auto first = cursor.receive(*conn);
  ASSERT_TRUE(cursor.visible());
  // A move gives two rectangles, the cursor's new place first and the one it left second; both
  // need repainting.
  ASSERT_EQ(first.size(), 2u);
  EXPECT_FALSE(first[0].intersection({100, 100, 1, 1}).isNull()) << "at the pointer, hot spot included";
  cursor.request(*conn);
  EXPECT_TRUE(cursor.receive(*conn).empty()) << "it did not move";
  x->warpPointer(500, 400);
  cursor.request(*conn);
  const auto moved = cursor.receive(*conn);
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_FALSE(moved[0].intersection({500, 400, 1, 1}).isNull());
  EXPECT_EQ(moved[1], first[0]) << "where it was";

  // Drawn into a frame of the display at (400, 300): only on the written rectangle.
  auto frame = makeFrame(400, 300);
  // The last argument is the display's place on the root, so the pointer at (500, 400) appears
  // near (100, 100) in this frame.
  cursor.draw(*frame, {{0, 0, 400, 300}}, {400, 300, 400, 300});
  const Rect at = moved[0].offsetBy(-400, -300);
  size_t drawn = 0;
  // Counts changed pixels only, since the cursor's shape depends on the server. The frame starts
  // as zeros, so any nonzero pixel was drawn.
  for (int y = int(at.y); y < int(at.y + at.height); ++y)
    for (int i = int(at.x); i < int(at.x + at.width); ++i) drawn += pixel(*frame, i, y) != 0;
  EXPECT_GT(drawn, 0u);
  auto clipped = makeFrame(400, 300);
  // The written rectangle ends at 50, well before the cursor, so the frame must stay untouched.
  cursor.draw(*clipped, {{0, 0, 50, 50}}, {400, 300, 400, 300});
  for (int y = 0; y < 300; ++y)
    for (int i = 0; i < 400; ++i) ASSERT_EQ(pixel(*clipped, i, y), 0u);
}

// The grabber both ways: composited by the server where it can, and through ShmGetImage.
class X11GrabberTest : public X11PartsTest, public ::testing::WithParamInterface<ShmGrabber::Method> {};

TEST_P(X11GrabberTest, TheGrabberFetchesSmallChangesAndRowsAndScalesAnotherSize) {
  // Parks the pointer outside the part of the root that the frame shows.
  x->warpPointer(1919, 1079);
  x->drawPattern(0, 0, 1920, 1080, 4);
  const Rect display{960, 0, 960, 540};  // the frame shows this part of the root
  ShmGrabber grabber(*conn, 960, 540, GetParam());
  // The pool gets its segments from the grabber. Declared after it, the pool is destroyed first,
  // while the grabber its callback refers to still exists.
  SurfacePool pool(960, 540, 1, [&](const Surface& s) { return grabber.attach(s); });
  PooledSurface* e = pool.freeEntry();
  ASSERT_TRUE(e);
  ASSERT_NE(e->seg, 0u);
  // Frame pixel (i, y) is root pixel (960 + i, y). Wrong pixels are counted so that a bad grab
  // gives one failure message instead of thousands.
  auto expectPattern = [&](const Rect& r) {
    size_t wrong = 0;
    for (int y = int(r.y); y < int(r.y + r.height); ++y)
      for (int i = int(r.x); i < int(r.x + r.width); ++i)
        wrong += pixel(*e->surface, i, y) != (patternPixel(960 + i, y, 4) | 0xFF000000u);
    EXPECT_EQ(wrong, 0u) << r.text();
  };
  // Two small changes in one tick: one box (through the scratch segment when not composited), one more
  // in rows when not composited, else its box.
  grabber.request(*e, display, {{10, 10, 20, 20}, {40, 30, 10, 10}}, false);
  // Queued before the first grab is finished: one finish() must collect both, in the order they
  // were requested. This box covers 360000 of 518400 pixels, about 69 %, so without compositing it
  // is too big for the scratch.
  grabber.request(*e, display, {{0, 100, 900, 400}}, false);
  std::vector<Rect> written;
  ASSERT_TRUE(grabber.finish(*e->surface, written));
  // The first two changes span 10 to 50 and 10 to 40, hence one box of 40x30. The large change
  // keeps its width of 900 when composited, but is fetched as full 960-pixel rows through
  // ShmGetImage.
  if (GetParam() == ShmGrabber::Method::best)
    EXPECT_EQ(written, (std::vector<Rect>{{10, 10, 40, 30}, {0, 100, 900, 400}}));
  else
    EXPECT_EQ(written, (std::vector<Rect>{{10, 10, 40, 30}, {0, 100, 960, 400}}));
  for (const Rect& r : written) expectPattern(r);
  EXPECT_EQ(pixel(*e->surface, 5, 5), 0u) << "nothing else is written";
  written.clear();
  ASSERT_TRUE(grabber.finish(*e->surface, written));
  EXPECT_TRUE(written.empty()) << "grabs are finished once";

  // The whole screen scaled into the frame, aspect kept (the same aspect: it fills the frame).
  double sx = 0, sy = 0, ox = -1, oy = -1;
  // The offsets start at -1 so that the zeros expected below must have been written by the call.
  ASSERT_TRUE(grabber.grabScaled(*e->surface, {0, 0, 1920, 1080}, true, sx, sy, ox, oy));
  EXPECT_DOUBLE_EQ(sx, 0.5);
  EXPECT_DOUBLE_EQ(sy, 0.5);
  EXPECT_EQ(ox, 0);
  EXPECT_EQ(oy, 0);
  EXPECT_EQ(pixel(*e->surface, 5, 5) >> 24, 0xFFu) << "opaque";
  // A square display in a wide frame: centred between black bars.
  ASSERT_TRUE(grabber.grabScaled(*e->surface, {0, 0, 1080, 1080}, true, sx, sy, ox, oy));
  // The height limits the scale, 540 / 1080 = 0.5. The picture is then 540 wide and starts at (960
  // - 540) / 2 = 210, so x = 100 lies in the left bar.
  EXPECT_DOUBLE_EQ(sx, 0.5);
  EXPECT_EQ(ox, 210);
  EXPECT_EQ(pixel(*e->surface, 100, 270), 0xFF000000u) << "a black bar";
  grabber.detach(e->seg);
}

TEST_P(X11GrabberTest, WindowsOnTheScreenAreGrabbedWithTheRootAndEveryPixelIsOpaque) {
  x->warpPointer(1919, 1079);
  x->drawPattern(0, 0, 1920, 1080, 9);
  x->createWindow(100, 50, 200, 100, 0x123456);
  // Pad bytes that are not 0 stay out of the frame too.
  x->fill(x->root(), 400, 300, 64, 32, 0x7F654321);
  ShmGrabber grabber(*conn, 1920, 1080, GetParam());
  SurfacePool pool(1920, 1080, 1, [&](const Surface& s) { return grabber.attach(s); });
  PooledSurface* e = pool.freeEntry();
  ASSERT_TRUE(e);
  // Fills the surface with a value whose alpha is not 0xFF, so a pixel reported as written but
  // left alone counts as wrong.
  memset(e->surface->baseAddress(), 0xAB, e->surface->allocationSize());
  const Rect display{0, 0, 1920, 1080};
  struct Case {
    const char* what;
    std::vector<Rect> rects;
    bool all;
  };
  const Case cases[] = {
      {"a small change over the window", {{90, 40, 30, 30}}, false},
      {"rows over the window and the coloured pad", {{0, 60, 1920, 300}}, false},
      {"the whole frame", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    grabber.request(*e, display, c.rects, c.all);
    std::vector<Rect> written;
    ASSERT_TRUE(grabber.finish(*e->surface, written));
    // Without this an empty list would skip the loop below and pass.
    ASSERT_FALSE(written.empty());
    size_t wrong = 0;
    for (const Rect& r : written)
      for (int y = int(r.y); y < int(r.y + r.height); ++y)
        for (int i = int(r.x); i < int(r.x + r.width); ++i) {
          const bool inWindow = i >= 100 && i < 300 && y >= 50 && y < 150;
          const bool inPad = i >= 400 && i < 464 && y >= 300 && y < 332;
          // The fill's top byte 0x7F must come out as 0xFF, like the alpha of the window and the
          // pattern.
          const uint32_t want = inWindow ? 0xFF123456u : inPad ? 0xFF654321u : (patternPixel(i, y, 9) | 0xFF000000u);
          wrong += pixel(*e->surface, i, y) != want;
        }
    EXPECT_EQ(wrong, 0u);
  }
  if (GetParam() == ShmGrabber::Method::best) {
    EXPECT_TRUE(grabber.composites()) << "Xvfb has RENDER";
  }
  grabber.detach(e->seg);
}

// The screen shrank and the display's rectangle does not know it yet: a grab that reaches beyond the
// root fails, composited or not (ShmGetImage refuses it; a composite would read what lies beyond).
TEST_P(X11GrabberTest, AGrabBeyondTheRootFails) {
  x->warpPointer(0, 0);
  x->drawPattern(0, 0, 1920, 1080, 2);
  ShmGrabber grabber(*conn, 1920, 1080, GetParam());
  SurfacePool pool(1920, 1080, 1, [&](const Surface& s) { return grabber.attach(s); });
  PooledSurface* e = pool.freeEntry();
  ASSERT_TRUE(e);
  std::vector<Rect> written;
  // A first grab that succeeds, so the failures below can be put down to the smaller root and not
  // to the setup.
  grabber.request(*e, {0, 0, 1920, 1080}, {{0, 0, 16, 16}}, false);
  ASSERT_TRUE(grabber.finish(*e->surface, written)) << "the grabber works before the change";
  std::string out;
  // The mode has to be defined, then added to the output, and only then selected; each step needs
  // the one before it.
  ASSERT_EQ(server->run({"xrandr", "--newmode", "1280x720_60", "74.50", "1280", "1344", "1472", "1664", "720", "723",
                         "728", "748", "-hsync", "+vsync"},
                        &out),
            0)
      << out;
  ASSERT_EQ(server->run({"xrandr", "--addmode", "screen", "1280x720_60"}, &out), 0) << out;
  ASSERT_EQ(server->run({"xrandr", "--output", "screen", "--mode", "1280x720_60"}, &out), 0) << out;
  // Asks the server for the root's size until it has changed, so that the grabs below meet the
  // smaller root.
  ASSERT_TRUE(eventually([&] {
    auto geo = takeReply(xcb_get_geometry_reply(conn->get(), xcb_get_geometry(conn->get(), conn->root()), nullptr));
    return geo && geo->width == 1280 && geo->height == 720;
  }));
  grabber.rootResized(1280, 720);  // as the display stream does on the root's ConfigureNotify
  // The first change reaches to (1400, 800), past the 1280x720 root. The empty list stands for the
  // whole old display, since rects.empty() is passed as the `all` flag below.
  const std::vector<Rect> changes[] = {{{1200, 600, 200, 200}}, {}};
  for (const auto& rects : changes) {
    written.clear();
    grabber.request(*e, {0, 0, 1920, 1080}, rects, rects.empty());
    EXPECT_FALSE(grabber.finish(*e->surface, written));
    // A failed grab must report nothing as written, or stale pixels would be taken for fresh ones.
    EXPECT_TRUE(written.empty());
  }
  written.clear();
  // Uses the same outdated display rectangle, but the part asked for lies inside the root. It
  // shows that only the reach of a grab counts and that an earlier failure does not stick.
  grabber.request(*e, {0, 0, 1920, 1080}, {{100, 100, 50, 50}}, false);
  EXPECT_TRUE(grabber.finish(*e->surface, written)) << "inside the root it still works";
  grabber.detach(e->seg);
}

INSTANTIATE_TEST_SUITE_P(Methods, X11GrabberTest,
                         ::testing::Values(ShmGrabber::Method::best, ShmGrabber::Method::getImage),
                         [](const auto& info) {
                           return std::string(info.param == ShmGrabber::Method::best ? "Composite" : "GetImage");
                         });

}  // namespace
}  // namespace brevant::test

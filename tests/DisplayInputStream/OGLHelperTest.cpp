// Cropping surfaces: pass-through, the GPU framebuffer copy against the processor's row copy, clipping,
// and the fallback when the GPU context is missing or fails.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "DisplayInputStream/OGLHelper.h"
#include "Platform/Error.h"
#include "Platform/Media/FourCC.h"

namespace brevant {
namespace {

// Checks cropping with surfaces full of seeded random words, so that a misplaced row or pixel
// shows up as differing bytes. expectRegion is the common judge: it compares a result with the
// matching region of its source. GPU contexts come from a factory given to the helper, so a test
// can supply none, or one whose copies fail, and see that the crop still holds the right pixels.
SurfacePtr randomSurface(int w, int h, size_t bytesPerRow = 0, uint32_t seed = 7) {
  auto s = Surface::make(w, h, 4, kCVPixelFormatType_32BGRA, bytesPerRow);
  std::mt19937 rng(seed);
  // The whole allocation is filled, not just the visible pixels, so a copy that mistakes row
  // padding for pixels is caught.
  for (size_t i = 0; i < s->allocationSize() / 4; ++i) reinterpret_cast<uint32_t*>(s->baseAddress())[i] = rng();
  return s;
}

// Row y of `got` equals row y + rect.y of `src` from pixel rect.x, for the whole rectangle.
void expectRegion(const Surface& src, const Surface& got, const Rect& rect) {
  // A failed ASSERT leaves this helper but not the calling test, which carries on with its next
  // statement.
  ASSERT_EQ(got.width(), int(rect.width));
  ASSERT_EQ(got.height(), int(rect.height));
  // Rows are compared one by one because the two surfaces may have different row lengths. With
  // 7936-byte source rows and a rectangle at 333,17, row 0 starts at byte 17 * 7936 + 333 * 4 =
  // 136244.
  for (int y = 0; y < got.height(); ++y)
    ASSERT_EQ(memcmp(got.baseAddress() + size_t(y) * got.bytesPerRow(),
                     src.baseAddress() + size_t(y + int(rect.y)) * src.bytesPerRow() + size_t(rect.x) * 4,
                     size_t(got.width()) * 4),
              0)
        << "row " << y;
}

class FailingContext : public GpuContext {
 public:
  // Succeeds, so that the failure comes from the copy and not from a missing context.
  bool makeCurrent() override { return true; }
  void clearCurrent() override { ++cleared; }
  GpuCopyResult copySubRect(Surface&, Surface&, const Rect&) override {
    GpuCopyResult r;
    r.failure = GpuCopyResult::Failure::glError;
    // 1282 in decimal, the form in which the error text and code are checked below.
    r.code = 0x502;
    return r;
  }
  int cleared = 0;
};

TEST(OGLHelperTest, EmptyOrFullSizeRectanglesReturnTheSourceItself) {
  OGLHelper helper([]() -> std::unique_ptr<GpuContext> { return nullptr; });
  auto src = randomSurface(1440, 900);
  // Compares pointers: an identical copy would not pass.
  EXPECT_EQ(helper.getCroppedSurface(src, Rect{}), src);
  EXPECT_EQ(helper.getCroppedSurface(src, Rect{0, 0, 1440, 0}), src);
  EXPECT_EQ(helper.getCroppedSurface(src, Rect{0, 0, 1440, 900}), src);
  // Size is decided before clipping; clipped first, this rectangle would give a 1140x880 copy
  // instead.
  EXPECT_EQ(helper.getCroppedSurface(src, Rect{300, -20, 1440, 900}), src) << "the origin is not looked at";
  EXPECT_FALSE(helper.getCroppedSurface(src, Rect{2000, 1000, 50, 50})) << "nothing of it on the source";
}

TEST(OGLHelperTest, GpuAndProcessorCopiesGiveTheSameBytesHonouringRowLengths) {
  OGLHelper gpu;
  if (!gpu.GetGLContext()) GTEST_SKIP() << "no GPU context on this machine";
  struct Case {
    int w, h;
    size_t srcRow;
    Rect rect;
  };
  // The last case is the bottom right pixel alone: a copy counting rows from the bottom would
  // fetch row 0 instead of row 47.
  const std::vector<Case> cases = {
      {1440, 900, 0, {0, 40, 1280, 720}},
      {1920, 1080, 1920 * 4 + 256, {333, 17, 641, 359}},  // padded source rows, odd sizes
      {64, 48, 0, {63, 47, 1, 1}},
  };
  for (const Case& c : cases) {
    auto src = randomSurface(c.w, c.h, c.srcRow);
    auto viaGpu = Surface::make(int(c.rect.width), int(c.rect.height), 4, src->pixelFormat());
    auto viaCpu = Surface::make(int(c.rect.width), int(c.rect.height), 4, src->pixelFormat());
    // Both copies are called directly, so a fallback inside getCroppedSurface cannot hide a
    // failing GPU copy.
    gpu.copySubRectOnGPU(src, viaGpu, c.rect);
    gpu.copySubRectOnCPU(src, viaCpu, c.rect);
    expectRegion(*src, *viaCpu, c.rect);
    expectRegion(*src, *viaGpu, c.rect);
    auto cropped = gpu.getCroppedSurface(src, c.rect);
    EXPECT_EQ(cropped->pixelFormat(), src->pixelFormat());
    EXPECT_EQ(cropped->bytesPerElement(), 4);
    expectRegion(*src, *cropped, c.rect);
  }
}

TEST(OGLHelperTest, ARectanglePastTheSourceIsClippedToIt) {
  OGLHelper helper;
  auto src = randomSurface(640, 480);
  // 600 + 100 passes 640 and 400 + 200 passes 480, which leaves 40x80.
  auto cropped = helper.getCroppedSurface(src, Rect{600, 400, 100, 200});
  ASSERT_TRUE(cropped);
  expectRegion(*src, *cropped, Rect{600, 400, 40, 80});
  // A negative origin shortens the size too: -10 + 50 and -20 + 60 both end at 40, so 40x40
  // remains from 0,0.
  cropped = helper.getCroppedSurface(src, Rect{-10, -20, 50, 60});
  ASSERT_TRUE(cropped);
  expectRegion(*src, *cropped, Rect{0, 0, 40, 40});
}

TEST(OGLHelperTest, WithoutOrWithAFailingGpuContextTheProcessorCopyFillsTheSurface) {
  auto src = randomSurface(320, 240);
  const Rect rect{10, 20, 100, 50};
  OGLHelper none([]() -> std::unique_ptr<GpuContext> { return nullptr; });
  // The direct GPU copy throws; falling back is the work of getCroppedSurface.
  EXPECT_THROW(none.copySubRectOnGPU(src, Surface::make(100, 50, 4, src->pixelFormat()), rect), Error);
  expectRegion(*src, *none.getCroppedSurface(src, rect), rect);

  // The helper owns the context; this pointer is set when the factory runs and is used while
  // `broken` is alive.
  FailingContext* failing = nullptr;
  OGLHelper broken([&]() -> std::unique_ptr<GpuContext> {
    auto c = std::make_unique<FailingContext>();
    failing = c.get();
    return c;
  });
  try {
    broken.copySubRectOnGPU(src, Surface::make(100, 50, 4, src->pixelFormat()), rect);
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(e.localizedDescription().find("OGL error 1282"), std::string::npos) << e.localizedDescription();
    ASSERT_TRUE(e.underlying());
    EXPECT_EQ(e.underlying()->code(), 1282);
  }
  expectRegion(*src, *broken.getCroppedSurface(src, rect), rect);
  // One release for the direct copy and one for the crop, both after a failed copy. A second
  // context from the factory would start again from 0, so this also shows that the first was
  // reused.
  EXPECT_EQ(failing->cleared, 2) << "the context is left not current after every use";
}

}  // namespace
}  // namespace brevant

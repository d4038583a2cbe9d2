/*
 * Checks plane layout, argument checking and memory ownership of PixelBuffer for packed and planar
 * formats. A table drives the allocating path: each case makes a buffer, compares its planes with
 * expected sizes and then writes every plane in full. The wrapping path is given the test's own
 * vectors, so addresses can be compared and calls of the release callback counted: once when the
 * last reference goes, never when wrap() throws.
 */
#include "Platform/Media/PixelBuffer.h"

#include <gtest/gtest.h>

#include <cstring>

#include "Platform/Error.h"

namespace brevant {
namespace {

struct PlaneGeometry {
  int width, height;
  // Bytes of pixel data in one row, without the padding that the buffer may add for alignment.
  size_t minRowBytes;
};

TEST(PixelBuffer, PlaneGeometryPerFormat) {
  struct Case {
    uint32_t format;
    int width, height;
    std::vector<PlaneGeometry> planes;
    int bytesPerPixel;
  };
  const uint32_t nv12 = kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
  // Odd sizes round up. For nv12 at 1921x1081 the chroma plane is 961x541, and two bytes per CbCr
  // pair make a row of 1922. Packed 4:2:2 stores pixels in pairs, so a width of 3 takes 4 * 2 = 8
  // bytes and 33 takes 34 * 2 = 68.
  const Case cases[] = {
      {kCVPixelFormatType_32BGRA, 1920, 1080, {{1920, 1080, 7680}}, 4},
      {kCVPixelFormatType_32BGRA, 1, 1, {{1, 1, 4}}, 4},
      {nv12, 1920, 1080, {{1920, 1080, 1920}, {960, 540, 1920}}, 1},
      {nv12, 1921, 1081, {{1921, 1081, 1921}, {961, 541, 1922}}, 1},
      {kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 1, 1, {{1, 1, 1}, {1, 1, 2}}, 1},
      {kCVPixelFormatType_420YpCbCr8Planar, 640, 480, {{640, 480, 640}, {320, 240, 320}, {320, 240, 320}}, 1},
      {kCVPixelFormatType_420YpCbCr8Planar, 3, 3, {{3, 3, 3}, {2, 2, 2}, {2, 2, 2}}, 1},
      {kCVPixelFormatType_422YpCbCr8_yuvs, 640, 480, {{640, 480, 1280}}, 2},
      {kCVPixelFormatType_422YpCbCr8_yuvs, 3, 2, {{3, 2, 8}}, 2},
      {kCVPixelFormatType_422YpCbCr8, 33, 7, {{33, 7, 68}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << fourCCString(c.format) << " " << c.width << "x" << c.height);
    auto b = PixelBuffer::make(c.format, c.width, c.height);
    // Fatal on a mismatch, because the loop below indexes c.planes by the buffer's own plane
    // count.
    ASSERT_EQ(b->planeCount(), int(c.planes.size()));
    EXPECT_EQ(PixelBuffer::planeCountFor(c.format), int(c.planes.size()));
    EXPECT_EQ(PixelBuffer::bytesPerPixelFor(c.format), c.bytesPerPixel);
    EXPECT_EQ(b->pixelFormat(), c.format);
    for (int p = 0; p < b->planeCount(); ++p) {
      SCOPED_TRACE(testing::Message() << "plane " << p);
      EXPECT_EQ(b->planeWidth(p), c.planes[p].width);
      EXPECT_EQ(b->planeHeight(p), c.planes[p].height);
      EXPECT_GE(b->bytesPerRow(p), c.planes[p].minRowBytes);
      // With the multiple-of-64 check below, this allows just the smallest aligned stride: 1922
      // bytes must give 1984, not 2048.
      EXPECT_LT(b->bytesPerRow(p), c.planes[p].minRowBytes + 64);
      EXPECT_EQ(b->bytesPerRow(p) % 64, 0u);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(b->baseAddress(p)) % 64, 0u);
      EXPECT_EQ(b->planeSize(p), b->bytesPerRow(p) * size_t(c.planes[p].height));
      // Planes do not overlap, and each is writable whole (the address sanitizer sees any overrun).
      if (p + 1 < b->planeCount()) {
        EXPECT_LE(b->baseAddress(p) + b->planeSize(p), b->baseAddress(p + 1));
      }
      std::memset(b->baseAddress(p), 0x5A, b->planeSize(p));
    }
    // One past the last plane is answered with 0.
    EXPECT_EQ(b->planeWidth(b->planeCount()), 0);
  }
}

TEST(PixelBuffer, RefusesUnknownFormatsAndEmptySizes) {
  EXPECT_THROW(PixelBuffer::make(fourCC("abcd"), 16, 16), PlatformException);
  EXPECT_EQ(PixelBuffer::planeCountFor(fourCC("abcd")), 0);
  EXPECT_THROW(PixelBuffer::make(kCVPixelFormatType_32BGRA, 0, 16), PlatformException);
  EXPECT_THROW(PixelBuffer::make(kCVPixelFormatType_32BGRA, 16, -1), PlatformException);
  // 2^40 pixels of 4 bytes would need 4 TiB.
  EXPECT_THROW(PixelBuffer::make(kCVPixelFormatType_32BGRA, 1 << 20, 1 << 20), PlatformException);
}

TEST(PixelBuffer, WrapUsesForeignMemoryAndReleasesItOnce) {
  std::vector<uint8_t> y(64 * 4), uv(64 * 2);
  uint8_t* planes[] = {y.data(), uv.data()};
  const size_t rows[] = {64, 64};
  int released = 0;
  auto b = PixelBuffer::wrap(kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 50, 4, 2, planes, rows,
                             [&] { ++released; });
  EXPECT_EQ(b->baseAddress(0), y.data());
  EXPECT_EQ(b->baseAddress(1), uv.data());
  // The caller's stride is kept, although 25 CbCr pairs fill only 50 bytes.
  EXPECT_EQ(b->bytesPerRow(1), 64u);
  EXPECT_EQ(b->planeHeight(1), 2);
  // A second reference: dropping the first must leave the callback uncalled.
  auto second = b;
  b.reset();
  EXPECT_EQ(released, 0);
  second.reset();
  EXPECT_EQ(released, 1);
}

TEST(PixelBuffer, WrapRefusesMismatchedPlanes) {
  std::vector<uint8_t> mem(4096);
  uint8_t* planes[] = {mem.data(), mem.data() + 2048, nullptr};
  int released = 0;
  auto release = [&] { ++released; };
  const size_t rows[] = {64, 64, 64};
  const size_t shortRows[] = {64, 32};
  // Two planes for a format that has one.
  EXPECT_THROW(PixelBuffer::wrap(kCVPixelFormatType_32BGRA, 16, 4, 2, planes, rows, release), PlatformException);
  // 17 pixels need 68 bytes, more than the stride of 64.
  EXPECT_THROW(PixelBuffer::wrap(kCVPixelFormatType_32BGRA, 17, 4, 1, planes, rows, release), PlatformException);
  // The luma stride fits, but 32 CbCr pairs need 64 bytes and the second stride is 32.
  EXPECT_THROW(PixelBuffer::wrap(kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 64, 4, 2, planes, shortRows,
                                 release),
               PlatformException);
  // The count is right, but the third plane is null.
  EXPECT_THROW(PixelBuffer::wrap(kCVPixelFormatType_420YpCbCr8Planar, 16, 4, 3, planes, rows, release),
               PlatformException);
  // After a refused wrap the memory still belongs to the caller.
  EXPECT_EQ(released, 0);
}

}  // namespace
}  // namespace brevant

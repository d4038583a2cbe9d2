/*
 * Checks conversion to BGRA, scaling and JPEG coding against a picture of eight coloured blocks
 * whose colour can be computed for each pixel. The picture is painted into a pixel buffer of the
 * format under test, converted, and compared at every pixel, or just at the block centres once
 * scaling or lossy coding has blurred the edges. The ffmpeg tools act as an independent encoder
 * and decoder, so two tests need them installed. Pseudo-random noise takes the place of the blocks
 * where file size or truncation is the subject.
 */
#include "Platform/Media/Image.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>

#include "Platform/Error.h"
#include "support/TestFiles.h"

namespace brevant {
namespace {

struct Rgb {
  int r, g, b;
};

// Eight blocks of 16 x 16 pixels in two rows, the last row and column reaching to the edges: every
// block starts on a whole chroma sample.
const Rgb kBars[8] = {{200, 50, 50},  {50, 200, 50},  {50, 50, 200},   {128, 128, 128},
                      {230, 230, 40}, {20, 20, 20},   {240, 240, 240}, {40, 160, 220}};

// The clamps stretch the last blocks over sizes that aren't whole blocks. In a 67 x 35 picture,
// pixel (66, 34) gives 66 / 16 = 4, held to 3, and 34 / 16 = 2, held to 1, so the index is 1 * 4 +
// 3 = 7.
Rgb barAt(int x, int y) { return kBars[std::min(y / 16, 1) * 4 + std::min(x / 16, 3)]; }

struct Yuv {
  int y, u, v;
};

// BT.601, studio range (16..235 / 16..240) or full range.
Yuv toYuv(const Rgb& c, bool fullRange) {
  const double r = c.r, g = c.g, b = c.b;
  // Nothing is clamped here, so new bar colours must keep the results within a byte: pure blue
  // would give u = 128 + 127.5, rounded to 256. In each chroma row the weights sum to zero, which
  // leaves a grey at u = v = 128.
  if (fullRange) {
    return {int(std::lround(0.299 * r + 0.587 * g + 0.114 * b)),
            int(std::lround(128 - 0.168736 * r - 0.331264 * g + 0.5 * b)),
            int(std::lround(128 + 0.5 * r - 0.418688 * g - 0.081312 * b))};
  }
  // The luma weights sum to 219, the span from 16 to 235. Grey 128 becomes 16 + 219 * 128 / 255 =
  // 125.9, rounded to 126, where full range keeps 128.
  return {int(std::lround(16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255)),
          int(std::lround(128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255)),
          int(std::lround(128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255))};
}

// Fills a pixel buffer of any format with the bars, from the colour equations above.
void paintBars(PixelBuffer& px) {
  const uint32_t f = px.pixelFormat();
  // The planar and 4:2:2 formats are painted in studio range too, so the converter has to read
  // them that way for the colours to match.
  const bool full = f == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
  const int w = px.width(), h = px.height();
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const Rgb c = barAt(x, y);
      const Yuv v = toYuv(c, full);
      // A format without a case here would leave the buffer unpainted, so a new format needs its
      // own layout added.
      switch (f) {
        case kCVPixelFormatType_32BGRA: {
          // Rows are found through bytesPerRow, not width * 4, because a row may end in padding.
          uint8_t* p = px.baseAddress(0) + y * px.bytesPerRow(0) + x * 4;
          p[0] = uint8_t(c.b), p[1] = uint8_t(c.g), p[2] = uint8_t(c.r), p[3] = 255;
          break;
        }
        case kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange:
        case kCVPixelFormatType_420YpCbCr8BiPlanarFullRange: {
          px.baseAddress(0)[y * px.bytesPerRow(0) + x] = uint8_t(v.y);
          // One U, V pair serves 2 x 2 pixels. Pixel (5, 3) goes to chroma row 1, byte (5 / 2) * 2
          // = 4. The pixels sharing a pair each write it, with equal values because they lie in
          // the same block.
          uint8_t* uv = px.baseAddress(1) + (y / 2) * px.bytesPerRow(1) + (x / 2) * 2;
          uv[0] = uint8_t(v.u), uv[1] = uint8_t(v.v);
          break;
        }
        case kCVPixelFormatType_420YpCbCr8Planar:
          px.baseAddress(0)[y * px.bytesPerRow(0) + x] = uint8_t(v.y);
          // U and V have planes of their own here, so a sample is one byte and the column is plain
          // x / 2.
          px.baseAddress(1)[(y / 2) * px.bytesPerRow(1) + x / 2] = uint8_t(v.u);
          px.baseAddress(2)[(y / 2) * px.bytesPerRow(2) + x / 2] = uint8_t(v.v);
          break;
        case kCVPixelFormatType_422YpCbCr8_yuvs:  // Y0 U Y1 V
        case kCVPixelFormatType_422YpCbCr8: {     // U Y0 V Y1
          // Two neighbouring pixels share a group of four bytes: x = 5 belongs to the group at
          // byte 8. With an odd width the last group is still whole, but its second luma byte is
          // never painted.
          uint8_t* pair = px.baseAddress(0) + y * px.bytesPerRow(0) + (x / 2) * 4;
          const bool yuvs = f == kCVPixelFormatType_422YpCbCr8_yuvs;
          // The odd pixel's luma lies two bytes after the even one's. For x = 5 that is byte 2 of
          // the group in the yuvs order and byte 3 in the other.
          pair[(yuvs ? 0 : 1) + (x % 2) * 2] = uint8_t(v.y);
          pair[yuvs ? 1 : 0] = uint8_t(v.u);
          pair[yuvs ? 3 : 2] = uint8_t(v.v);
          break;
        }
      }
    }
  }
}

// The bytes are in B, G, R, A order while the colour is r, g, b. Alpha is measured against 255, so
// a pixel of the right colour that isn't opaque still counts as different.
int difference(const uint8_t* bgra, const Rgb& c) {
  return std::max({std::abs(bgra[0] - c.b), std::abs(bgra[1] - c.g), std::abs(bgra[2] - c.r),
                   std::abs(bgra[3] - 255)});
}

// Largest difference of any channel of any pixel from the blocks; alpha must be opaque.
int maxDifferenceFromBars(const Image& img) {
  int worst = 0;
  for (int y = 0; y < img.height(); ++y) {
    for (int x = 0; x < img.width(); ++x) {
      worst = std::max(worst, difference(img.data() + y * img.bytesPerRow() + x * 4, barAt(x, y)));
    }
  }
  return worst;
}

// The same at the centre of each block of a 64 x 32 pattern drawn at the image's size.
int maxDifferenceAtBlockCentres(const Image& img) {
  int worst = 0;
  for (int row = 0; row < 2; ++row) {
    for (int col = 0; col < 4; ++col) {
      // Centres are taken in the 64 x 32 pattern and scaled to the image. At 8 x 4 the block in
      // column 1, row 1 has its centre at 24 * 8 / 64 = 3 and 24 * 4 / 32 = 3. Multiplying before
      // dividing keeps the integer division from losing the position.
      const int x = (col * 16 + 8) * img.width() / 64, y = (row * 16 + 8) * img.height() / 32;
      worst = std::max(worst, difference(img.data() + y * img.bytesPerRow() + x * 4, kBars[row * 4 + col]));
    }
  }
  return worst;
}

// Uses BGRA because that conversion must be exact, so the image starts out with the precise bar
// colours.
std::shared_ptr<Image> barsImage(int w, int h) {
  auto px = PixelBuffer::make(kCVPixelFormatType_32BGRA, w, h);
  paintBars(*px);
  return Image::fromPixelBuffer(*px);
}

// The stream is a temporary that closes at the end of the statement, so the file is complete
// before another program opens it.
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Stream buffer iterators deliver the raw bytes, where formatted reading would skip those that
// look like white space. A file that can't be opened gives an empty vector.
std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Image, ConvertsEveryPixelFormatToBgra) {
  const uint32_t formats[] = {kCVPixelFormatType_32BGRA, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange,
                              kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, kCVPixelFormatType_420YpCbCr8Planar,
                              kCVPixelFormatType_422YpCbCr8_yuvs, kCVPixelFormatType_422YpCbCr8};
  // Block-aligned and odd sizes (chroma rounded up at the right and bottom edges).
  const std::pair<int, int> sizes[] = {{64, 32}, {67, 35}};
  for (uint32_t f : formats) {
    for (auto [w, h] : sizes) {
      SCOPED_TRACE(::testing::Message() << fourCCString(f) << " " << w << "x" << h);
      auto px = PixelBuffer::make(f, w, h);
      paintBars(*px);
      auto img = Image::fromPixelBuffer(*px);
      ASSERT_EQ(img->width(), w);
      ASSERT_EQ(img->height(), h);
      // 8-bit colour equations give a few levels of error; exact for BGRA.
      EXPECT_LE(maxDifferenceFromBars(*img), f == kCVPixelFormatType_32BGRA ? 0 : 6);

      // The same frame in planes of exactly their size, rows without padding: nothing is read past a
      // plane (the address sanitizer sees it), and the result is the same.
      std::vector<std::vector<uint8_t>> tight(px->planeCount());
      uint8_t* planes[PixelBuffer::kMaxPlanes] = {};
      size_t rows[PixelBuffer::kMaxPlanes] = {};
      for (int p = 0; p < px->planeCount(); ++p) {
        // Packed 4:2:2 needs its own row size because it has one plane but stores pixels in pairs.
        const bool packed422 = px->planeCount() == 1 && f != kCVPixelFormatType_32BGRA;
        // An odd width rounds up to a whole pair: 67 pixels take 34 * 4 = 136 bytes, where 67 * 2
        // = 134 would cut the last group short. In the other formats a chroma sample takes 2 bytes
        // when U and V share a plane and 1 when they don't.
        rows[p] = packed422 ? size_t((w + 1) / 2) * 4
                            : size_t(px->planeWidth(p)) * (p == 0 ? PixelBuffer::bytesPerPixelFor(f)
                                                                  : (px->planeCount() == 2 ? 2 : 1));
        tight[p].resize(rows[p] * px->planeHeight(p));
        for (int y = 0; y < px->planeHeight(p); ++y) {
          // Copied row by row, as the source rows may be further apart than the tight ones.
          std::memcpy(tight[p].data() + y * rows[p], px->baseAddress(p) + y * px->bytesPerRow(p), rows[p]);
        }
        // Taken only after the resize, which may move the storage. The outer vector has its final
        // size already, so the pointers stay valid through the conversion.
        planes[p] = tight[p].data();
      }
      auto wrapped = PixelBuffer::wrap(f, w, h, px->planeCount(), planes, rows, nullptr);
      auto again = Image::fromPixelBuffer(*wrapped);
      // The byte count comes from the first image alone, so this relies on both images having the
      // same row stride.
      EXPECT_EQ(std::memcmp(again->data(), img->data(), img->bytesPerRow() * h), 0);
    }
  }
}

TEST(Image, ConversionHonoursForeignRowStrides) {
  const int w = 20, h = 6;
  // Each row has 80 bytes of pixels and 12 of padding, 92 in all. A converter that assumed 80
  // would slip by 12 bytes per row and pick up the zero padding, which also fails the alpha check.
  const size_t stride = w * 4 + 12;
  std::vector<uint8_t> mem(stride * h, 0);
  uint8_t* planes[] = {mem.data()};
  const size_t rows[] = {stride};
  auto px = PixelBuffer::wrap(kCVPixelFormatType_32BGRA, w, h, 1, planes, rows, nullptr);
  paintBars(*px);
  auto img = Image::fromPixelBuffer(*px);
  EXPECT_EQ(maxDifferenceFromBars(*img), 0);
}

TEST(Image, ScalesWithABoxFilter) {
  auto img = barsImage(64, 32);
  struct Case {
    int w, h, expectedW, expectedH;
  };
  // At 8 x 4 each result pixel averages 8 x 8 source pixels from a single block, so no colours
  // mix. Sizes below one are raised to one, as the last row shows, instead of being refused.
  const Case cases[] = {{32, 16, 32, 16}, {128, 64, 128, 64}, {8, 4, 8, 4}, {0, -3, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    auto s = img->scaled(c.w, c.h);
    ASSERT_EQ(s->width(), c.expectedW);
    ASSERT_EQ(s->height(), c.expectedH);
    // Blocks keep their colour; a 1x1 result is the mean and is not checked.
    if (c.expectedW >= 8) {
      EXPECT_LE(maxDifferenceAtBlockCentres(*s), 2);
    }
  }
}

TEST(Image, JpegWrittenHereDecodesWithFfmpegAtItsSize) {
  testing::TempDir dir;
  // An odd size that isn't a multiple of the JPEG block size, so the encoder has to fill up the
  // edge blocks and still record the true size.
  auto img = barsImage(64, 32)->scaled(321, 241);
  const auto jpeg = img->encodeJpeg(90);
  ASSERT_GT(jpeg.size(), 100u);
  const std::string path = dir.file("bars.jpg");
  writeFile(path, jpeg);

  std::string errors, size;
  // The exit status isn't enough, since ffmpeg can report a damaged frame and still end with 0. At
  // this log level a good file prints nothing, so the captured text must be empty as well.
  EXPECT_EQ(testing::runCommand("ffmpeg -nostdin -v error -i " + testing::shellQuote(path) + " -f null -", &errors), 0)
      << errors;
  EXPECT_EQ(errors, "");
  EXPECT_EQ(testing::runCommand("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 " +
                                    testing::shellQuote(path),
                                &size),
            0);
  EXPECT_EQ(size, "321,241\n");

  // Back through our decoder: same size, colours close to the bars away from block edges.
  auto back = Image::decodeJpeg(jpeg.data(), jpeg.size());
  ASSERT_EQ(back->width(), 321);
  ASSERT_EQ(back->height(), 241);
  // Scaling back to 64 x 32 averages away much of the coding noise. The tolerance is wider than in
  // the scaling test because the picture has been resized twice and coded lossily.
  EXPECT_LE(maxDifferenceAtBlockCentres(*back->scaled(64, 32)), 8);
}

// A linear congruential generator with a fixed seed gives the same noise on each run; its
// arithmetic wraps at 32 bits by design. The top byte is used because the low bits of such a
// generator repeat quickly. The loop fills w * h * 4 bytes in one go, alpha included, so it counts
// on rows without padding.
std::shared_ptr<Image> noiseImage(int w, int h) {
  auto img = Image::make(w, h);
  uint32_t seed = 12345;
  for (size_t i = 0; i < size_t(w) * h * 4; ++i) {
    seed = seed * 1664525u + 1013904223u;
    img->data()[i] = uint8_t(seed >> 24);
  }
  return img;
}

TEST(Image, JpegQualityChangesTheSize) {
  // Noise makes size depend on quality; out-of-range qualities are clamped, not refused.
  auto img = noiseImage(128, 128);
  const size_t low = img->encodeJpeg(10).size();
  const size_t high = img->encodeJpeg(95).size();
  // Demands more than a factor of two, so a quality setting that is ignored can't pass.
  EXPECT_LT(low * 2, high);
  EXPECT_EQ(img->encodeJpeg(-5).size(), img->encodeJpeg(0).size());
  EXPECT_EQ(img->encodeJpeg(150).size(), img->encodeJpeg(100).size());
}

TEST(Image, DecodesAJpegMadeByFfmpeg) {
  testing::TempDir dir;
  const std::string path = dir.file("red.jpg");
  std::string out;
  // Lossy output at high quality: for this encoder a lower number after -q:v means better.
  ASSERT_EQ(testing::runCommand("ffmpeg -nostdin -v error -f lavfi -i color=c=0xDC2020:s=40x30 -frames:v 1 -q:v 2 " +
                                    testing::shellQuote(path),
                                &out),
            0)
      << out;
  const auto bytes = readFile(path);
  auto img = Image::decodeJpeg(bytes.data(), bytes.size());
  ASSERT_EQ(img->width(), 40);
  ASSERT_EQ(img->height(), 30);
  // The centre pixel, row 15 and column 20. Blue comes first in memory, so red is at p[2].
  const uint8_t* p = img->data() + 15 * img->bytesPerRow() + 20 * 4;
  EXPECT_NEAR(p[2], 0xDC, 10);
  EXPECT_NEAR(p[1], 0x20, 10);
  EXPECT_NEAR(p[0], 0x20, 10);
}

TEST(Image, DecodeJpegOfGarbageThrows) {
  // A valid file to cut from, so that the truncated case fails for its length and not for a wrong
  // start.
  const auto good = barsImage(32, 32)->encodeJpeg();
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"empty", {}},
      {"text", {'n', 'o', 't', ' ', 'j', 'p', 'e', 'g'}},
      {"start marker only", {0xFF, 0xD8}},
      {"header cut before the frame", std::vector<uint8_t>(good.begin(), good.begin() + 20)},
      {"zero bytes", std::vector<uint8_t>(1000, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(Image::decodeJpeg(c.bytes.data(), c.bytes.size()), PlatformException);
  }
  // A null pointer is refused even when the length claims there are bytes.
  EXPECT_THROW(Image::decodeJpeg(nullptr, 10), PlatformException);
}

TEST(Image, TruncatedJpegStillDecodesWhole) {
  const auto good = noiseImage(256, 256)->encodeJpeg();
  // Noise compresses badly, so the pixel data fills most of the file and the middle falls well
  // after the header that holds the size. The missing data is tolerated, unlike the cut header in
  // the test above. Only the size is checked, not what the lost part looks like.
  const std::vector<uint8_t> half(good.begin(), good.begin() + long(good.size() / 2));
  auto img = Image::decodeJpeg(half.data(), half.size());
  EXPECT_EQ(img->width(), 256);
  EXPECT_EQ(img->height(), 256);
}

TEST(Image, RefusesEmptySizes) {
  EXPECT_THROW(Image::make(0, 10), PlatformException);
  EXPECT_THROW(Image::make(10, -1), PlatformException);
  // Both sides are positive, but 65536 * 65536 is 2^32 pixels, which would wrap to 0 in 32-bit
  // arithmetic and look like an empty image.
  EXPECT_THROW(Image::make(1 << 16, 1 << 16), PlatformException);
}

}  // namespace
}  // namespace brevant

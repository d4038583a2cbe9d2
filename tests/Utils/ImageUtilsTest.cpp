// Image helpers: aspect factors and sizes, JPEG bytes and files (checked with libjpeg-turbo's decoder),
// and writing a sample's data.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <turbojpeg.h>

#include <cmath>
#include <filesystem>

#include "Utils/EngineError.h"
#include "Utils/ImageUtils.h"
#include "UtilsTestSupport.h"

namespace brevant {
namespace {

using test::readFile;
using test::TempDir;

// Tests image scaling, JPEG output and the writing of sample data by looking at the resulting
// bytes. Generated gradients pass through the scaling and saving functions, and an independent
// decoder reports the size that came out. Files go into a temporary folder per test, often over
// existing content, so leftovers would be noticed. Failures are checked both as thrown errors and
// as a rejected promise, and saving a sample without usable data must leave no file behind.
struct JpegInfo {
  int width = 0, height = 0;
};

// Header of a JPEG as libjpeg-turbo reads it; fails the test when the bytes do not decode.
JpegInfo decodeWithTurbo(const std::string& bytes) {
  JpegInfo info;
  tjhandle h = tjInitDecompress();
  int subsampling = 0, colorspace = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  EXPECT_EQ(tjDecompressHeader3(h, data, bytes.size(), &info.width, &info.height, &subsampling, &colorspace),
            0)
      << tjGetErrorStr2(h);
  // The size must come from the header first. BGRA takes 4 bytes per pixel, and the cast makes the
  // product be computed in size_t, not int.
  std::vector<unsigned char> pixels(size_t(info.width) * info.height * 4);
  // Decoding the pixels also catches damage after the header. The pitch of 0 means rows without
  // padding, which matches the buffer size.
  EXPECT_EQ(tjDecompress2(h, data, bytes.size(), pixels.data(), info.width, 0, info.height, TJPF_BGRA, 0), 0)
      << tjGetErrorStr2(h);
  tjDestroy(h);
  return info;
}

ImagePtr gradient(int w, int h) {
  auto img = Image::make(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Rows are found through bytesPerRow, since a row may be longer than its w * 4 pixel bytes.
      uint8_t* p = img->data() + y * img->bytesPerRow() + x * 4;
      // Colour values wrap at 256, so wide images repeat the ramp.
      p[0] = uint8_t(x);
      p[1] = uint8_t(y);
      p[2] = uint8_t(x + y);
      p[3] = 255;
    }
  return img;
}

TEST(ImageScaling, AspectFactorsAndSizesAreNeverRounded) {
  struct Case {
    Size target, source;
    ScalingMode mode;
    double factor;
    Size scaled;
  };
  // Fill takes the larger of the two side ratios and fit the smaller. For 1920x1080 into 352x288
  // they are 0.1833 and 0.2667: fill gives 512x288, which covers the box, and fit gives 352x198,
  // which stays inside. The height 117.216 shows that sizes stay fractional at this stage.
  const Case cases[] = {
      {{352, 288}, {1920, 1080}, ScalingMode::aspectFill, 288.0 / 1080, {512, 288}},
      {{352, 288}, {1920, 1080}, ScalingMode::aspectFit, 352.0 / 1920, {352, 198}},
      {{352, 288}, {1000, 333}, ScalingMode::aspectFit, 0.352, {352, 117.216}},
      {{352, 288}, {100, 50}, ScalingMode::aspectFill, 5.76, {576, 288}},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(aspectRatio(c.mode, c.target, c.source), c.factor);
    const Size s = scaledSize(c.source, c.target, c.mode);
    EXPECT_NEAR(s.width, c.scaled.width, 1e-9);
    EXPECT_NEAR(s.height, c.scaled.height, 1e-9);
  }
  EXPECT_NEAR(aspectRatio(ScalingMode::aspectFill, {352, 288}, {1920, 1080}), 0.2667, 1e-4);
  EXPECT_NEAR(aspectRatio(ScalingMode::aspectFit, {352, 288}, {1920, 1080}), 0.1833, 1e-4);
}

TEST(ImageScaling, JpegHasTheScaledPixelSize) {
  struct Case {
    int w, h;
    std::optional<Size> target;
    ScalingMode mode;
    int expectedW, expectedH;
  };
  // Pixels have to be whole, so the height 117.216 becomes 117 here. Without a target the image
  // keeps its size in either mode.
  const Case cases[] = {
      {1920, 1080, Size{352, 288}, ScalingMode::aspectFit, 352, 198},
      {1920, 1080, Size{352, 288}, ScalingMode::aspectFill, 512, 288},
      {1000, 333, Size{352, 288}, ScalingMode::aspectFit, 352, 117},
      {100, 50, Size{352, 288}, ScalingMode::aspectFill, 576, 288},
      {321, 123, std::nullopt, ScalingMode::aspectFit, 321, 123},
      {321, 123, std::nullopt, ScalingMode::aspectFill, 321, 123},
  };
  for (const auto& c : cases) {
    auto bytes = scaledJpeg(*gradient(c.w, c.h), c.target, c.mode, 80);
    const JpegInfo info = decodeWithTurbo(std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(info.width, c.expectedW);
    EXPECT_EQ(info.height, c.expectedH);
  }
}

TEST(SaveJpeg, WritesTheImageAtItsOwnSizeAndReplacesAnExistingFile) {
  TempDir dir;
  const std::string path = dir.file("slide.jpg");
  // Far longer than the JPEG to come, so a file that is overwritten but not shortened fails the
  // size check below.
  test::writeFile(path, std::string(1'000'000, 'x'));
  // Must exist before the save, because the log lines are counted from it.
  test::LogCapture capture;
  saveScaledJPEGWithAspectRatio(*gradient(1600, 1200), path);
  const std::string bytes = readFile(path);
  const JpegInfo info = decodeWithTurbo(bytes);
  EXPECT_EQ(info.width, 1600);
  EXPECT_EQ(info.height, 1200);
  EXPECT_LT(bytes.size(), 1'000'000u);
  EXPECT_EQ(capture.matching(" - url " + path).size(), 2u);
  EXPECT_EQ(capture.matching(" - write " + path).size(), 1u);
}

TEST(SaveJpeg, PromiseFormCoversTheBoxAndRejectsWithTheWriteError) {
  TempDir dir;
  test::LogCapture capture;
  // No mode is passed, and the 512x288 result shows that this form fills the box. It also logs one
  // more url line than the direct call in the test above.
  auto ok =
      saveScaledJPEGWithAspectRatioPromised(*gradient(1920, 1080), dir.file("t.jpg"), Size{352, 288}, 80);
  ASSERT_TRUE(ok.isFulfilled()) << "the work runs before the promise is returned";
  const JpegInfo info = decodeWithTurbo(readFile(dir.file("t.jpg")));
  EXPECT_EQ(info.width, 512);
  EXPECT_EQ(info.height, 288);
  EXPECT_EQ(capture.matching(" - url " + dir.file("t.jpg")).size(), 3u);

  // The folder does not exist, so opening the file fails. The error must arrive through the
  // promise and not as an exception.
  auto failed = saveScaledJPEGWithAspectRatioPromised(*gradient(16, 16), dir.file("missing/t.jpg"));
  ASSERT_TRUE(failed.isRejected());
  EXPECT_EQ(failed.error()->domain(), NSPOSIXErrorDomain);
  EXPECT_EQ(failed.error()->code(), ENOENT);
}

TEST(SaveSample, WritesEveryByteOfTheDataPieceAfterPiece) {
  TempDir dir;
  std::string jpeg;
  // The bytes wrap through all 256 values, zero included, so code that treats the data as text
  // would stop early.
  for (int i = 0; i < 12345; ++i) jpeg.push_back(char(i * 7));
  struct Case {
    const char* name;
    std::vector<size_t> pieces;
  };
  // Each row adds up to 12345, which makes the expected file the same however the data is split.
  const Case cases[] = {
      {"one piece", {12345}}, {"three pieces", {1000, 10000, 1345}}, {"tiny pieces", {1, 1, 12343}}};
  for (const auto& c : cases) {
    auto data = BlockBuffer::makeEmpty();
    size_t offset = 0;
    for (size_t n : c.pieces) {
      // Pieces are appended separately, so the data need not lie in one stretch of memory and a
      // writer has to walk through them.
      data->appendPiece(std::vector<uint8_t>(jpeg.begin() + offset, jpeg.begin() + offset + n));
      offset += n;
    }
    auto format = FormatDescription::makeVideo(fourCC("jpeg"), 64, 64);
    auto sample =
        SampleBuffer::make(data, format, 1, {SampleTimingInfo{MediaTime(1, 30), MediaTime(0, 30), {}}});
    const std::string path = dir.file(std::string(c.name) + ".jpg");
    test::writeFile(path, "old content that is longer than nothing");
    saveSample(*sample, path);
    EXPECT_EQ(readFile(path), jpeg.substr(0, offset)) << c.name;
  }
}

TEST(SaveSample, EmptyDataFailsWithTheDataPointerStatus) {
  TempDir dir;
  auto empty = BlockBuffer::makeEmpty();
  size_t total = 0;
  // The expected status is asked from the buffer itself, so the test does not depend on a fixed
  // number.
  const int32_t status = empty->getDataPointer(0, nullptr, &total, nullptr);
  ASSERT_NE(status, 0);
  auto sample = SampleBuffer::make(empty, FormatDescription::makeVideo(fourCC("jpeg"), 64, 64), 1,
                                   {SampleTimingInfo{MediaTime(1, 30), MediaTime(0, 30), {}}});
  try {
    saveSample(*sample, dir.file("x.jpg"));
    // FAIL() returns from the test and throws nothing, so the handler below cannot swallow it.
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.localizedDescription(), "CMBlockBufferGetDataPointer");
    ASSERT_TRUE(e.underlying());
    EXPECT_EQ(e.underlying()->domain(), NSOSStatusErrorDomain);
    EXPECT_EQ(e.underlying()->code(), status);
  }
  // The data has to be checked before the file is opened, or an empty file would remain.
  EXPECT_FALSE(std::filesystem::exists(dir.file("x.jpg")));
}

TEST(SaveSample, SampleWithoutDataIsRefused) {
  TempDir dir;
  // A sample made from an image carries a pixel buffer and no data buffer, which is a different
  // failure from an empty data buffer.
  auto pixels = PixelBuffer::make(kCVPixelFormatType_32BGRA, 16, 16);
  auto sample =
      SampleBuffer::makeForImage(pixels, FormatDescription::makeVideo(kCVPixelFormatType_32BGRA, 16, 16),
                                 SampleTimingInfo{MediaTime(1, 30), MediaTime(0, 30), {}});
  try {
    saveSample(*sample, dir.file("x.jpg"));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.localizedDescription(), "CMSampleBufferGetDataBuffer");
    EXPECT_EQ(e.code(), 1);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("x.jpg")));
}

}  // namespace
}  // namespace brevant

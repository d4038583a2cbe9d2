// The JPEG session: each frame becomes one JPEG of the session's size that libjpeg-turbo decodes to the
// frame's colours, whatever the input's format and size.
#include "Platform/Codec/JpegSession.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstring>
#include <mutex>

namespace brevant {
namespace {

// Receives what a session emits. The callback is static because the session takes a plain function
// pointer, and the collector's own address comes back to it as refCon. The collector must
// therefore outlive the session, and the lock lets the callback run on another thread than the
// reader's.
struct Collector {
  std::mutex mutex;
  std::vector<std::pair<OSStatus, SampleBufferPtr>> emitted;
  static void callback(void* refCon, void*, OSStatus status, VTEncodeInfoFlags, SampleBufferPtr sample) {
    auto* self = static_cast<Collector*>(refCon);
    std::lock_guard lock(self->mutex);
    self->emitted.emplace_back(status, std::move(sample));
  }
};

struct Rgb {
  int r, g, b;
};

// A frame of one colour (given as BGRA; the YUV formats get its BT.601 limited-range values), its top
// half optionally striped so that it has detail to compress.
PixelBufferPtr makeFrame(uint32_t format, int w, int h, Rgb c, bool stripes = false) {
  auto pb = PixelBuffer::make(format, w, h);
  // Colour 200, 60, 30 gives y = 16 + 21558.36 / 255 = 100.5, rounded to 101, with u = 94 and v =
  // 192. The clamps keep the limited ranges, 16 to 235 for luma and 16 to 240 for chroma.
  const int y =
      std::clamp(int(std::lround(16 + (65.481 * c.r + 128.553 * c.g + 24.966 * c.b) / 255)), 16, 235);
  const int u =
      std::clamp(int(std::lround(128 + (-37.797 * c.r - 74.203 * c.g + 112.0 * c.b) / 255)), 16, 240);
  const int v =
      std::clamp(int(std::lround(128 + (112.0 * c.r - 93.786 * c.g - 18.214 * c.b) / 255)), 16, 240);
  for (int row = 0; row < h; ++row) {
    uint8_t* p = pb->baseAddress(0) + size_t(row) * pb->bytesPerRow(0);
    for (int x = 0; x < w; ++x) {
      // Diagonal bands two pixels wide: row 0 is dark at x = 0, 1, 6, 7 and row 1 at x = 4, 5.
      // They stop at h / 2 because decodeJpeg averages the rows below.
      const bool dark = stripes && row < h / 2 && (x / 2 + row) % 3 == 0;
      if (format == kCVPixelFormatType_32BGRA) {
        p[4 * x] = dark ? 0 : uint8_t(c.b);
        p[4 * x + 1] = dark ? 0 : uint8_t(c.g);
        p[4 * x + 2] = dark ? 0 : uint8_t(c.r);
        p[4 * x + 3] = 255;
      } else if (format == kCVPixelFormatType_422YpCbCr8_yuvs) {
        p[2 * x] = uint8_t(dark ? 16 : y);
        // Packed 4:2:2 stores Y U Y V, so an even pixel carries u in its second byte and an odd
        // one v.
        p[2 * x + 1] = uint8_t(x % 2 ? v : u);
      } else {
        // The planar formats get only their luma here; their chroma planes are smaller and are
        // filled after this loop.
        p[x] = uint8_t(dark ? 16 : y);
      }
    }
  }
  if (format == kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange) {
    for (int row = 0; row < pb->planeHeight(1); ++row) {
      uint8_t* p = pb->baseAddress(1) + size_t(row) * pb->bytesPerRow(1);
      for (int x = 0; x < pb->planeWidth(1); ++x) {
        // The plane's width counts U/V pairs, not bytes, hence the step of two bytes for each x.
        p[2 * x] = uint8_t(u);
        p[2 * x + 1] = uint8_t(v);
      }
    }
  } else if (format == kCVPixelFormatType_420YpCbCr8Planar) {
    // One loop fills both chroma planes, which relies on planes 1 and 2 having the same height.
    for (int row = 0; row < pb->planeHeight(1); ++row) {
      std::memset(pb->baseAddress(1) + size_t(row) * pb->bytesPerRow(1), u, size_t(pb->planeWidth(1)));
      std::memset(pb->baseAddress(2) + size_t(row) * pb->bytesPerRow(2), v, size_t(pb->planeWidth(2)));
    }
  }
  return pb;
}

struct Decoded {
  int width = 0, height = 0;
  Rgb mean{0, 0, 0};  // over the bottom half (never striped)
};

std::optional<Decoded> decodeJpeg(const std::vector<uint8_t>& bytes) {
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  if (tjDecompressHeader3(tj, bytes.data(), bytes.size(), &w, &h, &sub, &cs) != 0) {
    tjDestroy(tj);
    return std::nullopt;
  }
  // Widening w first keeps the product out of int arithmetic. The pitch of 0 passed below means
  // tightly packed rows, which is what the index (y * w + x) * 3 + k counts on.
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  const int rc =
      tjDecompress2(tj, bytes.data(), bytes.size(), rgb.data(), w, 0, h, TJPF_RGB, TJFLAG_ACCURATEDCT);
  tjDestroy(tj);
  if (rc != 0) return std::nullopt;
  Decoded d{w, h, {0, 0, 0}};
  double s[3] = {0, 0, 0};
  size_t n = 0;
  for (int y = h / 2; y < h; ++y)
    for (int x = 0; x < w; ++x, ++n)
      for (int k = 0; k < 3; ++k) s[k] += rgb[(size_t(y) * w + x) * 3 + k];
  // A one-row picture still has a sample, since h / 2 is then 0. The casts cut off fractions, an
  // error of less than 1 per channel.
  if (n) d.mean = {int(s[0] / n), int(s[1] / n), int(s[2] / n)};
  return d;
}

CompressionSessionPtr makeSession(Collector& c, int w, int h, double quality) {
  CompressionSessionPtr s;
  // EXPECT rather than ASSERT, because gtest's ASSERT needs a function returning void. A failed
  // create gives back a null session, which the caller must check.
  EXPECT_EQ(CompressionSession::create(w, h, kCMVideoCodecType_JPEG, Value(), &Collector::callback, &c, s),
            noErr);
  if (!s) return s;
  EXPECT_EQ(s->setProperties(Value{{kVTCompressionPropertyKey_Quality, quality},
                                   {kVTCompressionPropertyKey_PixelAspectRatio,
                                    Value{{"HorizontalSpacing", 1}, {"VerticalSpacing", 1}}}}),
            noErr);
  return s;
}

std::vector<uint8_t> encodeOne(int w, int h, double quality, const PixelBufferPtr& frame,
                               SampleBufferPtr* sampleOut = nullptr) {
  // Declared before the session so that it is destroyed after it and the callback's refCon stays
  // valid.
  Collector c;
  auto s = makeSession(c, w, h, quality);
  if (!s) return {};
  EXPECT_EQ(s->encodeFrame(frame, MediaTime(3, 1), MediaTime(1, 30), nullptr, nullptr, nullptr), noErr);
  // An invalid time asks for all pending frames, so the one sample has been emitted before the
  // collector is read.
  EXPECT_EQ(s->completeFrames(MediaTime::invalid()), noErr);
  std::lock_guard lock(c.mutex);
  // Two samples for one frame fail here just as none does. The empty vector returned then stops
  // the caller at its size check.
  if (c.emitted.size() != 1 || c.emitted[0].first != noErr || !c.emitted[0].second) {
    ADD_FAILURE() << "no JPEG sample";
    return {};
  }
  // Set only on success, so a caller must check the returned bytes before it dereferences the
  // sample.
  if (sampleOut) *sampleOut = c.emitted[0].second;
  return c.emitted[0].second->dataBuffer()->contiguousCopy();
}

struct JpegCase {
  const char* name;
  uint32_t format;
  int inW, inH;
  int outW, outH;
};

void PrintTo(const JpegCase& c, std::ostream* os) {
  *os << c.name;
}

class JpegSessionTest : public ::testing::TestWithParam<JpegCase> {};

TEST_P(JpegSessionTest, OneJpegOfSessionSizeWithFrameColours) {
  const JpegCase& c = GetParam();
  const Rgb colour{200, 60, 30};
  SampleBufferPtr sample;
  auto bytes = encodeOne(c.outW, c.outH, 0.8, makeFrame(c.format, c.inW, c.inH, colour), &sample);
  ASSERT_GE(bytes.size(), 4u);
  // FF D8 is the start-of-image marker that opens every JPEG stream.
  EXPECT_EQ(bytes[0], 0xFF);
  EXPECT_EQ(bytes[1], 0xD8);
  EXPECT_EQ(sample->formatDescription()->mediaSubType(), kCMVideoCodecType_JPEG);
  EXPECT_EQ(sample->formatDescription()->dimensions(), (VideoDimensions{c.outW, c.outH}));
  EXPECT_EQ(sample->presentationTimeStamp(), MediaTime(3, 1));
  EXPECT_FALSE(sample->isNotSync());
  auto decoded = decodeJpeg(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, c.outW);
  EXPECT_EQ(decoded->height, c.outH);
  // The tolerance of 8 takes in the rounding of the YUV conversion, the loss at quality 0.8 and
  // the truncated mean.
  EXPECT_NEAR(decoded->mean.r, colour.r, 8);
  EXPECT_NEAR(decoded->mean.g, colour.g, 8);
  EXPECT_NEAR(decoded->mean.b, colour.b, 8);
}

// The cases cover shrinking, equal size and enlarging. 351x197 is odd both ways, so halved chroma
// does not divide evenly, and 7x5 to 1x1 leaves a single pixel to carry the colour.
INSTANTIATE_TEST_SUITE_P(
    Formats, JpegSessionTest,
    ::testing::Values(JpegCase{"BgraScaled", kCVPixelFormatType_32BGRA, 1920, 1080, 352, 198},
                      JpegCase{"BgraSameSize", kCVPixelFormatType_32BGRA, 320, 240, 320, 240},
                      JpegCase{"Nv12OddTarget", kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 1280, 720,
                               351, 197},
                      JpegCase{"I420", kCVPixelFormatType_420YpCbCr8Planar, 640, 480, 352, 264},
                      JpegCase{"Yuy2Upscaled", kCVPixelFormatType_422YpCbCr8_yuvs, 160, 120, 320, 240},
                      JpegCase{"Tiny", kCVPixelFormatType_32BGRA, 7, 5, 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JpegSessionQualityTest, QualityMapsToJpegQuality) {
  // Quality is scaled by 100 and rounded, so 0.555 gives 56. The result stays at 1 or above: 0.0
  // gives 1, not 0.
  const std::pair<double, int> table[] = {{0.8, 80}, {1.0, 100}, {0.0, 1}, {0.005, 1}, {0.555, 56}};
  for (auto [q, expected] : table) EXPECT_EQ(JpegSession::jpegQuality(q), expected) << q;
  // A higher quality keeps more detail: a bigger file.
  auto frame = makeFrame(kCVPixelFormatType_32BGRA, 320, 240, {90, 160, 220}, true);
  // The size comparison needs the stripes: a flat frame has almost nothing for a lower quality to
  // discard.
  EXPECT_GT(encodeOne(320, 240, 0.95, frame).size(), encodeOne(320, 240, 0.8, frame).size());
  EXPECT_GT(encodeOne(320, 240, 0.8, frame).size(), encodeOne(320, 240, 0.3, frame).size());
}

TEST(JpegSessionPropertyTest, PropertiesTakenOrRefused) {
  Collector c;
  CompressionSessionPtr s;
  ASSERT_EQ(
      CompressionSession::create(352, 288, kCMVideoCodecType_JPEG, Value(), &Collector::callback, &c, s),
      noErr);
  // Three kinds of bad value give the same error: a number out of range, a wrong type and a
  // spacing of zero. A key that a JPEG session does not take gives a different one.
  EXPECT_EQ(s->setProperty(kVTCompressionPropertyKey_Quality, 1.5), kVTParameterErr);
  EXPECT_EQ(s->setProperty(kVTCompressionPropertyKey_Quality, "high"), kVTParameterErr);
  EXPECT_EQ(s->setProperty(kVTCompressionPropertyKey_PixelAspectRatio, Value{{"HorizontalSpacing", 0}}),
            kVTParameterErr);
  EXPECT_EQ(s->setProperty(kVTCompressionPropertyKey_AverageBitRate, 100000), kVTPropertyNotSupportedErr);
  Value v;
  // A JPEG session has no frame rate to report.
  EXPECT_EQ(s->copyProperty(kVTCompressionPropertyKey_ExpectedFrameRate, v), kVTPropertyNotSupportedErr);
  EXPECT_EQ(s->copyProperty(kVTCompressionPropertyKey_UsingHardwareAcceleratedVideoEncoder, v), noErr);
  EXPECT_EQ(v, Value(false));
  // In a batch an unknown key is passed over and the call still succeeds. Reading the quality back
  // shows that the known key was applied.
  EXPECT_EQ(s->setProperties(Value{{kVTCompressionPropertyKey_Quality, 0.8}, {"Unknown", 3}}), noErr);
  EXPECT_EQ(s->copyProperty(kVTCompressionPropertyKey_Quality, v), noErr);
  EXPECT_EQ(v, Value(0.8));
}

}  // namespace
}  // namespace brevant

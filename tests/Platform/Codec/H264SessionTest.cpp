// The H.264 session: what it emits must decode with libavcodec frame for frame, key frames where they
// were forced and marked by the not-sync attachment exactly where the decoder sees non-key pictures;
// completing frames never holds one back and the session goes on afterwards.
#include "Platform/Codec/H264Session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "Platform/LogSink.h"
#include "support/H264Decoder.h"

namespace brevant {
namespace {

struct Emitted {
  OSStatus status = noErr;
  VTEncodeInfoFlags flags = 0;
  SampleBufferPtr sample;
  void* sourceRefCon = nullptr;
};

// Collects what a session hands to its output callback (called on the session's thread).
struct Collector {
  std::mutex mutex;
  std::vector<Emitted> emitted;
  std::atomic<int> calls{0};
  std::function<void()> onCall;

  static void callback(void* refCon, void* source, OSStatus status, VTEncodeInfoFlags flags,
                       SampleBufferPtr sample) {
    auto* self = static_cast<Collector*>(refCon);
    {
      std::lock_guard lock(self->mutex);
      self->emitted.push_back({status, flags, std::move(sample), source});
    }
    ++self->calls;
    if (self->onCall) self->onCall();
  }
  std::vector<SampleBufferPtr> samples() {
    std::lock_guard lock(mutex);
    std::vector<SampleBufferPtr> out;
    for (auto& e : emitted) out.push_back(e.sample);
    return out;
  }
  size_t size() {
    std::lock_guard lock(mutex);
    return emitted.size();
  }
};

// A frame of one luma level (BGRA: the grey that converts to it) with a small block that moves with
// `index`, so that consecutive frames differ.
PixelBufferPtr makeFrame(uint32_t format, int w, int h, int luma, int index) {
  auto pb = PixelBuffer::make(format, w, h);
  const int grey = std::clamp(int(std::lround((luma - 16) * 255.0 / 219.0)), 0, 255);
  const int bx = (index * 4) % std::max(1, w - 8);
  auto yAt = [&](int x, int y) { return (x >= bx && x < bx + 8 && y < 8) ? 235 : luma; };
  for (int y = 0; y < h; ++y) {
    uint8_t* row = pb->baseAddress(0) + size_t(y) * pb->bytesPerRow(0);
    for (int x = 0; x < w; ++x) {
      if (format == kCVPixelFormatType_32BGRA) {
        const uint8_t g = yAt(x, y) == 235 ? 255 : uint8_t(grey);
        row[4 * x] = row[4 * x + 1] = row[4 * x + 2] = g;
        row[4 * x + 3] = 255;
      } else if (format == kCVPixelFormatType_422YpCbCr8_yuvs) {
        row[2 * x] = uint8_t(yAt(x, y));
        row[2 * x + 1] = 128;
      } else if (format == kCVPixelFormatType_422YpCbCr8) {
        row[2 * x + 1] = uint8_t(yAt(x, y));
        row[2 * x] = 128;
      } else {
        row[x] = uint8_t(yAt(x, y));
      }
    }
  }
  for (int p = 1; p < pb->planeCount(); ++p)
    for (int y = 0; y < pb->planeHeight(p); ++y)
      std::memset(pb->baseAddress(p) + size_t(y) * pb->bytesPerRow(p), 128, pb->bytesPerRow(p));
  return pb;
}

MediaTime frameTime(int i) {
  return MediaTime(int64_t(i) * 1001, 30000);
}
const MediaTime kFrameDuration(1001, 30000);

CompressionSessionPtr makeSession(Collector& c, int w, int h, const Value& properties) {
  CompressionSessionPtr s;
  EXPECT_EQ(
      CompressionSession::create(w, h, kCMVideoCodecType_H264, Value::object(), &Collector::callback, &c, s),
      noErr);
  if (s) {
    EXPECT_EQ(s->setProperties(properties), noErr);
  }
  return s;
}

Value defaultProperties(const std::string& profileLevel = kVTProfileLevel_H264_Baseline_AutoLevel) {
  return Value{{kVTCompressionPropertyKey_AverageBitRate, 2000000},
               {kVTCompressionPropertyKey_ProfileLevel, profileLevel},
               {kVTCompressionPropertyKey_MaxKeyFrameInterval, 300},
               {kVTCompressionPropertyKey_ExpectedFrameRate, 30},
               {kVTCompressionPropertyKey_RealTime, true},
               {kVTCompressionPropertyKey_AllowFrameReordering, false}};
}

Value forceKey() {
  return Value{{kVTEncodeFrameOptionKey_ForceKeyFrame, true}};
}

struct DecodeCase {
  const char* name;
  uint32_t format;
  int inWidth, inHeight;  // frames of another size are scaled to the session's
  const char* profileLevel;
  int profileIdc;
  int levelIdc;  // 0: automatic, not checked
};

void PrintTo(const DecodeCase& c, std::ostream* os) {
  *os << c.name;
}

class H264SessionDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

// Every submitted frame comes back once, in order, with its own times, decodes with libavcodec to the
// right size and brightness, and the not-sync attachment agrees with the decoder's key flags.
TEST_P(H264SessionDecodeTest, DecodesFrameForFrameWithKeysWhereForced) {
  const DecodeCase& c = GetParam();
  Collector collector;
  auto session = makeSession(collector, 320, 240, defaultProperties(c.profileLevel));
  ASSERT_TRUE(session);
  const int kFrames = 24;
  const std::vector<int> forced = {0, 7, 20};
  for (int i = 0; i < kFrames; ++i) {
    const bool force = std::find(forced.begin(), forced.end(), i) != forced.end();
    Value props = forceKey();
    ASSERT_EQ(session->encodeFrame(makeFrame(c.format, c.inWidth, c.inHeight, 40 + 6 * i, i), frameTime(i),
                                   kFrameDuration, force ? &props : nullptr,
                                   reinterpret_cast<void*>(intptr_t(i + 1)), nullptr),
              noErr);
  }
  ASSERT_EQ(session->completeFrames(MediaTime::invalid()), noErr);
  ASSERT_EQ(collector.size(), size_t(kFrames));

  auto samples = collector.samples();
  for (int i = 0; i < kFrames; ++i) {
    const auto& e = collector.emitted[size_t(i)];
    ASSERT_EQ(e.status, noErr);
    ASSERT_TRUE(e.sample);
    EXPECT_EQ(e.sourceRefCon, reinterpret_cast<void*>(intptr_t(i + 1)));
    EXPECT_EQ(e.sample->presentationTimeStamp(), frameTime(i));
    EXPECT_EQ(e.sample->decodeTimeStamp(), frameTime(i));
    EXPECT_EQ(e.sample->duration(), kFrameDuration);
    EXPECT_EQ(e.sample->formatDescription()->mediaSubType(), kCMVideoCodecType_H264);
    EXPECT_EQ(e.sample->formatDescription()->dimensions(), (VideoDimensions{320, 240}));
    EXPECT_EQ(e.sample->formatDescription()->nalUnitHeaderLength(), 4);
  }
  auto [profile, level] = testing::spsProfileLevel(samples[0]->formatDescription()->parameterSets()[0]);
  EXPECT_EQ(profile, c.profileIdc);
  if (c.levelIdc) {
    EXPECT_EQ(level, c.levelIdc);
  }

  auto decoded = testing::decodeH264Samples(samples);
  EXPECT_EQ(decoded.errors, 0) << decoded.firstError;
  ASSERT_EQ(decoded.frames.size(), size_t(kFrames));
  for (int i = 0; i < kFrames; ++i) {
    const auto& d = decoded.frames[size_t(i)];
    SCOPED_TRACE(i);
    EXPECT_EQ(d.index, i);
    EXPECT_EQ(d.width, 320);
    EXPECT_EQ(d.height, 240);
    EXPECT_NEAR(d.meanY, 40 + 6 * i, 4.0);
    EXPECT_EQ(d.key, !samples[size_t(i)]->isNotSync());
    if (std::find(forced.begin(), forced.end(), i) != forced.end()) {
      EXPECT_TRUE(d.key);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, H264SessionDecodeTest,
    ::testing::Values(
        DecodeCase{"BgraBaseline", kCVPixelFormatType_32BGRA, 320, 240, "H264_Baseline_AutoLevel", 66, 0},
        DecodeCase{"Nv12Main31", kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 320, 240, "H264_Main_3_1",
                   77, 31},
        DecodeCase{"I420High", kCVPixelFormatType_420YpCbCr8Planar, 320, 240, "H264_High_AutoLevel", 100, 0},
        DecodeCase{"Yuy2High40", kCVPixelFormatType_422YpCbCr8_yuvs, 320, 240, "H264_High_4_0", 100, 40},
        DecodeCase{"UyvyBaseline30", kCVPixelFormatType_422YpCbCr8, 320, 240, "H264_Baseline_3_0", 66, 30},
        DecodeCase{"BgraScaledDown", kCVPixelFormatType_32BGRA, 642, 481, "H264_Main_AutoLevel", 77, 0},
        DecodeCase{"Nv12ScaledUp", kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 160, 120,
                   "H264_Baseline_AutoLevel", 66, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// An odd side is coded one pixel shorter: the format and the decoded frames have the even size, frames
// of the session's size lose their last column or row (the moving block stays where it was), and the
// log says so once.
TEST(H264SessionTest, OddSizesAreEncodedAtTheEvenSizeBelow) {
  for (uint32_t format : {kCVPixelFormatType_32BGRA, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange,
                          kCVPixelFormatType_420YpCbCr8Planar, kCVPixelFormatType_422YpCbCr8_yuvs}) {
    SCOPED_TRACE(fourCCString(format));
    struct Lines final : LogSink {
      std::mutex mutex;
      std::vector<std::string> found;
      bool enabled(LogLevel) const noexcept override { return true; }
      void write(LogLevel, std::string_view message, std::string_view, int, std::string_view) override {
        std::lock_guard lock(mutex);
        if (message.find("encoded as") != std::string_view::npos) found.emplace_back(message);
      }
    } sink;
    setLogSink(&sink);
    Collector collector;
    auto session = makeSession(collector, 321, 241, defaultProperties());
    ASSERT_TRUE(session);
    const int kFrames = 6;
    for (int i = 0; i < kFrames; ++i)
      ASSERT_EQ(session->encodeFrame(makeFrame(format, 321, 241, 60 + 10 * i, i), frameTime(i), kFrameDuration,
                                     nullptr, nullptr, nullptr),
                noErr);
    ASSERT_EQ(session->completeFrames(MediaTime::invalid()), noErr);
    session.reset();
    setLogSink(nullptr);
    const std::vector<std::string> lines = sink.found;
    ASSERT_EQ(collector.size(), size_t(kFrames));
    auto samples = collector.samples();
    EXPECT_EQ(samples[0]->formatDescription()->dimensions(), (VideoDimensions{320, 240}));
    auto decoded = testing::decodeH264Samples(samples);
    EXPECT_EQ(decoded.errors, 0) << decoded.firstError;
    ASSERT_EQ(decoded.frames.size(), size_t(kFrames));
    for (int i = 0; i < kFrames; ++i) {
      EXPECT_EQ(decoded.frames[size_t(i)].width, 320);
      EXPECT_EQ(decoded.frames[size_t(i)].height, 240);
      EXPECT_NEAR(decoded.frames[size_t(i)].meanY, 60 + 10 * i, 4.0);
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("321x241 frames are encoded as 320x240"), std::string::npos) << lines[0];
  }
}

// BGRA frames are converted with their channels in the right order: pure red, green and blue decode to
// their BT.601 video-range luma.
TEST(H264SessionTest, BgraChannelsGiveTheirLuma) {
  struct Colour {
    uint8_t b, g, r;
    double luma;
  };
  const Colour colours[] = {{0, 0, 255, 81.5}, {0, 255, 0, 144.6}, {255, 0, 0, 41.0}, {255, 255, 255, 235.0}};
  Collector collector;
  auto session = makeSession(collector, 64, 64, defaultProperties());
  ASSERT_TRUE(session);
  int i = 0;
  for (const Colour& c : colours) {
    auto pb = PixelBuffer::make(kCVPixelFormatType_32BGRA, 64, 64);
    for (int y = 0; y < 64; ++y) {
      uint8_t* row = pb->baseAddress(0) + size_t(y) * pb->bytesPerRow(0);
      for (int x = 0; x < 64; ++x) {
        row[4 * x] = c.b;
        row[4 * x + 1] = c.g;
        row[4 * x + 2] = c.r;
        row[4 * x + 3] = 255;
      }
    }
    Value props = forceKey();
    ASSERT_EQ(session->encodeFrame(pb, frameTime(i), kFrameDuration, &props, nullptr, nullptr), noErr);
    ++i;
  }
  ASSERT_EQ(session->completeFrames(MediaTime::invalid()), noErr);
  auto decoded = testing::decodeH264Samples(collector.samples());
  EXPECT_EQ(decoded.errors, 0) << decoded.firstError;
  ASSERT_EQ(decoded.frames.size(), std::size(colours));
  for (size_t k = 0; k < std::size(colours); ++k)
    EXPECT_NEAR(decoded.frames[k].meanY, colours[k].luma, 3.0) << k;
}

// Completing frames hands over everything submitted so far before it returns; the session then takes
// more frames, which continue the same decodable stream.
TEST(H264SessionTest, CompleteFramesHoldsNothingBackAndSessionGoesOn) {
  Collector collector;
  auto session = makeSession(collector, 128, 96, defaultProperties());
  ASSERT_TRUE(session);
  int i = 0;
  for (int round = 0; round < 3; ++round) {
    for (int k = 0; k < 5; ++k, ++i) {
      Value props = forceKey();
      ASSERT_EQ(session->encodeFrame(makeFrame(kCVPixelFormatType_32BGRA, 128, 96, 100, i), frameTime(i),
                                     kFrameDuration, k == 0 ? &props : nullptr, nullptr, nullptr),
                noErr);
    }
    ASSERT_EQ(session->completeFrames(MediaTime::invalid()), noErr);
    EXPECT_EQ(collector.size(), size_t(i)) << "round " << round;
  }
  auto samples = collector.samples();
  // One format description for the whole life of the session.
  for (auto& s : samples) {
    EXPECT_EQ(s->formatDescription(), samples[0]->formatDescription());
  }
  auto decoded = testing::decodeH264Samples(samples);
  EXPECT_EQ(decoded.errors, 0) << decoded.firstError;
  EXPECT_EQ(decoded.frames.size(), samples.size());
}

// Completing up to a time waits for the frames at or before it.
TEST(H264SessionTest, CompleteFramesUntilTimeCoversEarlierFrames) {
  Collector collector;
  auto session = makeSession(collector, 64, 64, defaultProperties());
  ASSERT_TRUE(session);
  for (int i = 0; i < 6; ++i)
    ASSERT_EQ(session->encodeFrame(makeFrame(kCVPixelFormatType_420YpCbCr8Planar, 64, 64, 80, i),
                                   frameTime(i), kFrameDuration, nullptr, nullptr, nullptr),
              noErr);
  ASSERT_EQ(session->completeFrames(frameTime(3)), noErr);
  EXPECT_GE(collector.size(), 4u);
  ASSERT_EQ(session->completeFrames(MediaTime::invalid()), noErr);
  EXPECT_EQ(collector.size(), 6u);
}

struct CreateCase {
  const char* name;
  int width, height;
  uint32_t codec;
  Value specification;
  OSStatus expected;
};

void PrintTo(const CreateCase& c, std::ostream* os) {
  *os << c.name;
}

class CompressionSessionCreateTest : public ::testing::TestWithParam<CreateCase> {};

TEST_P(CompressionSessionCreateTest, CreateGivesStatus) {
  const CreateCase& c = GetParam();
  Collector collector;
  CompressionSessionPtr session;
  EXPECT_EQ(CompressionSession::create(c.width, c.height, c.codec, c.specification, &Collector::callback,
                                       &collector, session),
            c.expected);
  EXPECT_EQ(session != nullptr, c.expected == noErr);
  if (session) {
    Value hw;
    EXPECT_EQ(session->copyProperty(kVTCompressionPropertyKey_UsingHardwareAcceleratedVideoEncoder, hw),
              noErr);
    EXPECT_EQ(hw, Value(false));
  }
}

const Value kEnableHw = Value{{kVTVideoEncoderSpecification_EnableHardwareAcceleratedVideoEncoder, true}};
const Value kRequireHw = Value{{kVTVideoEncoderSpecification_RequireHardwareAcceleratedVideoEncoder, true}};
const Value kNoHw = Value{{kVTVideoEncoderSpecification_RequireHardwareAcceleratedVideoEncoder, false}};

INSTANTIATE_TEST_SUITE_P(
    Table, CompressionSessionCreateTest,
    ::testing::Values(
        CreateCase{"H264EnableHw", 1280, 720, kCMVideoCodecType_H264, kEnableHw, noErr},
        CreateCase{"H264SoftwareRequired", 1280, 720, kCMVideoCodecType_H264, kNoHw, noErr},
        CreateCase{"H264HardwareRequired", 1280, 720, kCMVideoCodecType_H264, kRequireHw,
                   kVTCouldNotFindVideoEncoderErr},
        CreateCase{"H264OddWidth", 1279, 720, kCMVideoCodecType_H264, kEnableHw, noErr},
        CreateCase{"H264OddHeight", 1280, 719, kCMVideoCodecType_H264, kEnableHw, noErr},
        CreateCase{"H264OnePixel", 1, 720, kCMVideoCodecType_H264, kEnableHw, kVTParameterErr},
        CreateCase{"H264Zero", 0, 720, kCMVideoCodecType_H264, kEnableHw, kVTParameterErr},
        CreateCase{"H264Negative", -2, -2, kCMVideoCodecType_H264, kEnableHw, kVTParameterErr},
        CreateCase{"H264Huge", 32768, 64, kCMVideoCodecType_H264, kEnableHw, kVTParameterErr},
        CreateCase{"JpegOdd", 351, 197, kCMVideoCodecType_JPEG, kEnableHw, noErr},
        CreateCase{"JpegHardwareRequired", 352, 288, kCMVideoCodecType_JPEG, kRequireHw,
                   kVTCouldNotFindVideoEncoderErr},
        CreateCase{"UnknownCodec", 640, 480, fourCC("hvc1"), kEnableHw, kVTCouldNotFindVideoEncoderErr},
        CreateCase{"NoCodec", 640, 480, 0, Value(), kVTCouldNotFindVideoEncoderErr}),
    [](const auto& info) { return std::string(info.param.name); });

struct PropertyCase {
  const char* name;
  const char* key;
  Value value;
  OSStatus expected;
};

void PrintTo(const PropertyCase& c, std::ostream* os) {
  *os << c.name;
}

class H264SessionPropertyTest : public ::testing::TestWithParam<PropertyCase> {};

// A value is either taken (and read back as given) or refused with a status; an unknown key is not
// supported by the single setter but skipped by the dictionary setter.
TEST_P(H264SessionPropertyTest, SetPropertyGivesStatus) {
  const PropertyCase& c = GetParam();
  Collector collector;
  CompressionSessionPtr session;
  ASSERT_EQ(CompressionSession::create(64, 64, kCMVideoCodecType_H264, Value(), &Collector::callback,
                                       &collector, session),
            noErr);
  EXPECT_EQ(session->setProperty(c.key, c.value), c.expected);
  Value back;
  const OSStatus copied = session->copyProperty(c.key, back);
  if (c.expected == noErr) {
    EXPECT_EQ(copied, noErr);
    if (std::string(c.key) != kVTCompressionPropertyKey_AllowFrameReordering) {
      EXPECT_EQ(back, c.value);
    }
  }
  const OSStatus dictStatus = session->setProperties(Value{{c.key, c.value}});
  EXPECT_EQ(dictStatus, c.expected == kVTPropertyNotSupportedErr ? noErr : c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, H264SessionPropertyTest,
    ::testing::Values(PropertyCase{"BitRate", "AverageBitRate", 9216000, noErr},
                      PropertyCase{"BitRateText", "AverageBitRate", "9216000", kVTParameterErr},
                      PropertyCase{"BitRateNegative", "AverageBitRate", -5, kVTParameterErr},
                      PropertyCase{"MainAuto", "ProfileLevel", "H264_Main_AutoLevel", noErr},
                      PropertyCase{"High41", "ProfileLevel", "H264_High_4_1", noErr},
                      PropertyCase{"Baseline13", "ProfileLevel", "H264_Baseline_1_3", noErr},
                      PropertyCase{"NoLevel33", "ProfileLevel", "H264_High_3_3", kVTParameterErr},
                      PropertyCase{"UnknownProfile", "ProfileLevel", "H264_Extended_AutoLevel",
                                   kVTParameterErr},
                      PropertyCase{"ProfileNumber", "ProfileLevel", 66, kVTParameterErr},
                      PropertyCase{"KeyInterval", "MaxKeyFrameInterval", 30, noErr},
                      PropertyCase{"KeyIntervalUnlimited", "MaxKeyFrameInterval", 0, noErr},
                      PropertyCase{"KeyIntervalFraction", "MaxKeyFrameInterval", 2.5, kVTParameterErr},
                      PropertyCase{"KeyIntervalNegative", "MaxKeyFrameInterval", -1, kVTParameterErr},
                      PropertyCase{"FrameRateFraction", "ExpectedFrameRate", 29.97, noErr},
                      PropertyCase{"FrameRateBool", "ExpectedFrameRate", true, kVTParameterErr},
                      PropertyCase{"RealTime", "RealTime", true, noErr},
                      PropertyCase{"RealTimeNumber", "RealTime", 1, kVTParameterErr},
                      PropertyCase{"Reordering", "AllowFrameReordering", true, noErr},
                      PropertyCase{"HardwareReadOnly", "UsingHardwareAcceleratedVideoEncoder", true,
                                   kVTPropertyReadOnlyErr},
                      PropertyCase{"UnknownKey", "SomeFutureProperty", 1, kVTPropertyNotSupportedErr},
                      PropertyCase{"SpecificationKey", "RequireHardwareAcceleratedVideoEncoder", false,
                                   kVTPropertyNotSupportedErr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(H264SessionTest, ReorderingIsNeverUsedWhateverIsAsked) {
  Collector collector;
  auto session = makeSession(collector, 64, 64, Value{{"AllowFrameReordering", true}});
  ASSERT_TRUE(session);
  Value back;
  EXPECT_EQ(session->copyProperty(kVTCompressionPropertyKey_AllowFrameReordering, back), noErr);
  EXPECT_EQ(back, Value(false));
  // Without a set rate the session has no expected frame rate to report.
  EXPECT_EQ(session->copyProperty(kVTCompressionPropertyKey_ExpectedFrameRate, back), noErr);
  EXPECT_TRUE(back.is_null());
}

// A changed profile takes effect at the next frame: it starts a new stream with a key frame and its own
// parameter sets, and the whole sequence still decodes.
TEST(H264SessionTest, PropertyChangeStartsNewStreamAtNextFrame) {
  Collector collector;
  auto session = makeSession(collector, 96, 64, defaultProperties());
  ASSERT_TRUE(session);
  for (int i = 0; i < 6; ++i) {
    if (i == 3) {
      ASSERT_EQ(session->setProperty("ProfileLevel", "H264_High_AutoLevel"), noErr);
    }
    ASSERT_EQ(session->encodeFrame(makeFrame(kCVPixelFormatType_32BGRA, 96, 64, 90, i), frameTime(i),
                                   kFrameDuration, nullptr, nullptr, nullptr),
              noErr);
    // Wait so that the change falls between frames 2 and 3.
    ASSERT_EQ(session->completeFrames(MediaTime::invalid()), noErr);
  }
  auto samples = collector.samples();
  ASSERT_EQ(samples.size(), 6u);
  EXPECT_FALSE(samples[3]->isNotSync());
  EXPECT_NE(samples[3]->formatDescription(), samples[2]->formatDescription());
  EXPECT_EQ(testing::spsProfileLevel(samples[2]->formatDescription()->parameterSets()[0]).first, 66);
  EXPECT_EQ(testing::spsProfileLevel(samples[3]->formatDescription()->parameterSets()[0]).first, 100);
  auto decoded = testing::decodeH264Samples(samples);
  EXPECT_EQ(decoded.errors, 0) << decoded.firstError;
  EXPECT_EQ(decoded.frames.size(), 6u);
}

// A source that sends faster than the expected rate. Frame i is sent at times[i] (microseconds) and
// shows image images[i]; `taken` is how many frames the session encodes.
struct RateCase {
  const char* name;
  std::vector<int64_t> times;
  std::vector<int> images;
  std::vector<int> forced;
  bool expectedRate;  // false: the session is given no ExpectedFrameRate
  size_t taken;
  bool everyImage = true;  // every image but the last is encoded
  std::vector<int> neverDrop = {};  // frames submitted with kEncodeFrameOptionKey_NeverDrop
};

void PrintTo(const RateCase& c, std::ostream* os) {
  *os << c.name;
}

// `count` frames `step` microseconds apart from `from`, each showing the image `image(i)`.
void addFrames(RateCase& c, int count, int64_t from, int64_t step, const std::function<int(int)>& image) {
  for (int i = 0; i < count; ++i) {
    c.times.push_back(from + i * step);
    c.images.push_back(image(i));
  }
}

std::vector<RateCase> rateCases() {
  std::vector<RateCase> cases;
  auto add = [&](const char* name, bool rate, std::vector<int> forced, size_t taken, auto fill) {
    RateCase c{name, {}, {}, std::move(forced), rate, taken};
    fill(c);
    cases.push_back(std::move(c));
  };
  // Exactly twice the rate, new images on the turns or between them (each shown by the repeat after it).
  add("TwiceTheRate", true, {}, 30, [](RateCase& c) { addFrames(c, 60, 0, 16667, [](int i) { return i / 2; }); });
  add("TwiceTheRateNewImagesBetweenTurns", true, {}, 30,
      [](RateCase& c) { addFrames(c, 60, 0, 16667, [](int i) { return (i + 1) / 2; }); });
  // A screen input: new images every 33.3 ms, repeats from a 16 ms timer in between; 2 s of it give
  // one frame a turn and the first.
  add("GrabsAndRepeatTimer", true, {}, 61, [](RateCase& c) {
    std::vector<std::pair<int64_t, int>> frames;
    for (int g = 0; g < 60; ++g) frames.push_back({g * 33333 + 5000, -1});
    for (int t = 1; t * 16000 < 60 * 33333; ++t) frames.push_back({t * 16000, -1});
    std::sort(frames.begin(), frames.end());
    int image = 0;
    for (auto& [time, img] : frames) {
      if ((time - 5000) % 33333 == 0 && time >= 5000) image = int((time - 5000) / 33333);
      c.times.push_back(time);
      c.images.push_back(image);
    }
  });
  // A source a little faster than the rate (frames of 33 ms, padding copies) loses nothing; one twice
  // as fast with a new image in every frame loses every other.
  add("SlightlyFaster", true, {}, 90, [](RateCase& c) { addFrames(c, 90, 0, 33000, [](int i) { return i; }); });
  add("TwiceTheRateAllNew", true, {}, 30, [](RateCase& c) {
    addFrames(c, 60, 0, 16667, [](int i) { return i; });
    c.everyImage = false;
  });
  add("NoExpectedRateTakesEveryFrame", false, {}, 60,
      [](RateCase& c) { addFrames(c, 60, 0, 16667, [](int i) { return i / 2; }); });
  // A forced key frame between turns is taken as well.
  add("ForcedKeyFrameBetweenTurns", true, {7}, 31,
      [](RateCase& c) { addFrames(c, 60, 0, 16667, [](int i) { return i / 2; }); });
  // So are frames that must never be dropped (a padded gap's end), keeping their own duration.
  add("NeverDropBetweenTurns", true, {}, 31, [](RateCase& c) {
    addFrames(c, 60, 0, 16667, [](int i) { return i / 2; });
    c.neverDrop = {7, 8};
  });
  // After a gap (a pause) the schedule starts again at the first frame; a time that goes back is taken.
  add("GapRestartsTheSchedule", true, {}, 21, [](RateCase& c) {
    addFrames(c, 20, 0, 16667, [](int i) { return i / 2; });
    addFrames(c, 20, 2000000, 16667, [](int i) { return 10 + i / 2; });
    addFrames(c, 2, 1000000, 16667, [](int) { return 20; });
  });
  return cases;
}

class H264SessionRateTest : public ::testing::TestWithParam<RateCase> {};

// Frames before their turn come back dropped (success, the dropped flag, no sample), one callback per
// frame in order; what is encoded lasts its turn and decodes, and every image the source showed is in it.
TEST_P(H264SessionRateTest, FramesBeforeTheirTurnAreDroppedAndNoImageIsLost) {
  const RateCase& c = GetParam();
  Collector collector;
  Value properties = defaultProperties();
  if (!c.expectedRate) properties.erase(kVTCompressionPropertyKey_ExpectedFrameRate);
  auto session = makeSession(collector, 160, 120, properties);
  ASSERT_TRUE(session);
  auto luma = [](int image) { return 30 + 7 * (image % 30); };
  // A re-sent image is the same buffer again, as a screen input re-sends it.
  std::map<int, PixelBufferPtr> buffers;
  for (size_t i = 0; i < c.times.size(); ++i) {
    const bool force = std::find(c.forced.begin(), c.forced.end(), int(i)) != c.forced.end();
    const bool keep = std::find(c.neverDrop.begin(), c.neverDrop.end(), int(i)) != c.neverDrop.end();
    Value props = keep ? Value{{kEncodeFrameOptionKey_NeverDrop, true}} : forceKey();
    PixelBufferPtr& buffer = buffers[c.images[i]];
    if (!buffer) buffer = makeFrame(kCVPixelFormatType_32BGRA, 160, 120, luma(c.images[i]), c.images[i]);
    ASSERT_EQ(session->encodeFrame(buffer, MediaTime(c.times[i], 1000000), MediaTime(16667, 1000000),
                                   force || keep ? &props : nullptr, reinterpret_cast<void*>(intptr_t(i + 1)),
                                   nullptr),
              noErr);
  }
  ASSERT_EQ(session->completeFrames(MediaTime::invalid()), noErr);
  ASSERT_EQ(collector.size(), c.times.size());

  std::vector<SampleBufferPtr> samples;
  std::vector<size_t> takenAt;
  for (size_t i = 0; i < c.times.size(); ++i) {
    const Emitted& e = collector.emitted[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(e.status, noErr);
    EXPECT_EQ(e.sourceRefCon, reinterpret_cast<void*>(intptr_t(i + 1)));
    EXPECT_EQ((e.flags & kVTEncodeInfo_FrameDropped) != 0, e.sample == nullptr);
    if (!e.sample) continue;
    EXPECT_EQ(e.sample->presentationTimeStamp(), MediaTime(c.times[i], 1000000));
    // A frame taken at the rate stands for its turn: the half-period frames given last a whole period.
    const bool kept = std::find(c.neverDrop.begin(), c.neverDrop.end(), int(i)) != c.neverDrop.end();
    EXPECT_EQ(e.sample->duration(), c.expectedRate && !kept ? MediaTime(1, 30) : MediaTime(16667, 1000000));
    samples.push_back(e.sample);
    takenAt.push_back(i);
  }
  EXPECT_EQ(samples.size(), c.taken);
  ASSERT_FALSE(takenAt.empty());
  EXPECT_EQ(takenAt[0], 0u);
  for (int f : c.forced) EXPECT_NE(std::find(takenAt.begin(), takenAt.end(), size_t(f)), takenAt.end()) << f;

  auto decoded = testing::decodeH264Samples(samples);
  EXPECT_EQ(decoded.errors, 0) << decoded.firstError;
  ASSERT_EQ(decoded.frames.size(), samples.size());
  for (size_t k = 0; k < samples.size(); ++k)
    EXPECT_NEAR(decoded.frames[k].meanY, luma(c.images[takenAt[k]]), 3.0) << "frame " << takenAt[k];
  // Every image but the last (which may have no re-send after it) is in the stream, unless the source
  // sends new images faster than the rate.
  if (!c.everyImage) return;
  for (int image : std::set<int>(c.images.begin(), c.images.end())) {
    if (image == c.images.back()) continue;
    EXPECT_TRUE(std::any_of(takenAt.begin(), takenAt.end(), [&](size_t i) { return c.images[i] == image; }))
        << "image " << image << " never encoded";
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, H264SessionRateTest, ::testing::ValuesIn(rateCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(H264SessionTest, BadFramesAreRefusedAtSubmission) {
  Collector collector;
  auto session = makeSession(collector, 64, 64, defaultProperties());
  ASSERT_TRUE(session);
  auto frame = makeFrame(kCVPixelFormatType_32BGRA, 64, 64, 100, 0);
  EXPECT_EQ(session->encodeFrame(nullptr, frameTime(0), kFrameDuration, nullptr, nullptr, nullptr),
            kVTParameterErr);
  EXPECT_EQ(session->encodeFrame(frame, MediaTime::invalid(), kFrameDuration, nullptr, nullptr, nullptr),
            kVTParameterErr);
  // An invalid duration is passed through unchanged.
  VTEncodeInfoFlags flags = 0;
  EXPECT_EQ(session->encodeFrame(frame, frameTime(0), MediaTime::invalid(), nullptr, nullptr, &flags), noErr);
  EXPECT_EQ(flags, kVTEncodeInfo_Asynchronous);
  ASSERT_EQ(session->completeFrames(MediaTime::invalid()), noErr);
  ASSERT_EQ(collector.size(), 1u);
  EXPECT_FALSE(collector.emitted[0].sample->duration().isValid());
}

// After invalidate returns no callback comes, frames still waiting are dropped and new ones refused.
TEST(H264SessionTest, InvalidateStopsCallbacksAtOnce) {
  Collector collector;
  auto session = makeSession(collector, 320, 240, defaultProperties());
  ASSERT_TRUE(session);
  auto frame = makeFrame(kCVPixelFormatType_32BGRA, 320, 240, 100, 0);
  for (int i = 0; i < 6; ++i)
    ASSERT_EQ(session->encodeFrame(frame, frameTime(i), kFrameDuration, nullptr, nullptr, nullptr), noErr);
  session->invalidate();
  const int calls = collector.calls.load();
  EXPECT_LE(calls, 6);
  EXPECT_EQ(session->encodeFrame(frame, frameTime(7), kFrameDuration, nullptr, nullptr, nullptr),
            kVTInvalidSessionErr);
  EXPECT_EQ(session->completeFrames(MediaTime::invalid()), kVTInvalidSessionErr);
  Value v;
  EXPECT_EQ(session->copyProperty(kVTCompressionPropertyKey_AverageBitRate, v), kVTInvalidSessionErr);
  session->invalidate();
  session.reset();
  EXPECT_EQ(collector.calls.load(), calls);
}

// The last reference may go away inside the session's own callback.
TEST(H264SessionTest, SessionReleasedFromItsCallback) {
  Collector collector;
  auto session = makeSession(collector, 64, 64, defaultProperties());
  ASSERT_TRUE(session);
  std::mutex m;
  CompressionSessionPtr held = session;
  collector.onCall = [&] {
    std::lock_guard lock(m);
    held.reset();
  };
  auto frame = makeFrame(kCVPixelFormatType_32BGRA, 64, 64, 100, 0);
  ASSERT_EQ(session->encodeFrame(frame, frameTime(0), kFrameDuration, nullptr, nullptr, nullptr), noErr);
  ASSERT_EQ(session->encodeFrame(frame, frameTime(1), kFrameDuration, nullptr, nullptr, nullptr), noErr);
  session.reset();
  for (int i = 0; i < 500 && collector.calls.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(collector.calls.load(), 1);
  std::lock_guard lock(m);
  EXPECT_FALSE(held);
}

}  // namespace
}  // namespace brevant

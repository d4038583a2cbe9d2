// Video settings and input types: defaults, descriptions taken apart (well and badly formed), camera
// format matching, screen frame periods and the fit of the output size to a capture region.
#include <gtest/gtest.h>

#include <cmath>

#include "CaptureSession/VideoSettings.h"
#include "Platform/Media/FourCC.h"
#include "Platform/Media/MediaSettingsKeys.h"
#include "Utils/Log.h"

namespace brevant {
namespace {

// Returns a reference into `settings`, so the argument must outlive the use of the result; do not
// pass a temporary.
const Value& properties(const Value& settings) {
  return settings[AVVideoCompressionPropertiesKey];
}

TEST(VideoSettings, DefaultsAndAFirstTypeKeepBitRateAndProfile) {
  Value settings = defaultVideoSettings();
  EXPECT_EQ(settings[AVVideoWidthKey], 1280);
  EXPECT_EQ(settings[AVVideoHeightKey], 720);
  EXPECT_EQ(settings[AVVideoCodecKey], "avc1");
  EXPECT_EQ(properties(settings)[AVVideoAverageBitRateKey], 9216000);
  EXPECT_EQ(properties(settings)[AVVideoProfileLevelKey], "H264_Baseline_AutoLevel");
  EXPECT_EQ(properties(settings)[AVVideoMaxKeyFrameIntervalKey], 30);
  EXPECT_EQ(properties(settings)[AVVideoExpectedSourceFrameRateKey], 30);

  // A value unlike the default shows that applying a type leaves the bit rate alone instead of
  // restoring or recomputing it.
  settings[AVVideoCompressionPropertiesKey][AVVideoAverageBitRateKey] = 2000000;
  applyVideoType(settings, parseVideoTypeDescription("1920 1080 p 30 1111970369"));
  EXPECT_EQ(settings[AVVideoWidthKey], 1920);
  EXPECT_EQ(settings[AVVideoHeightKey], 1080);
  EXPECT_EQ(properties(settings)[AVVideoAverageBitRateKey], 2000000);
  // The key frame interval becomes twice the whole frame rate, 2 x 30, and no longer the default's
  // 30.
  EXPECT_EQ(properties(settings)[AVVideoMaxKeyFrameIntervalKey], 60);
  EXPECT_EQ(properties(settings)[AVVideoExpectedSourceFrameRateKey], 30);

  // The rate is cut before it is doubled: 29.97 becomes 29 and the interval 58. Doubling first
  // would give 59.
  applyVideoType(settings, parseVideoTypeDescription("640 480 progressive 29.97 875704438"));
  EXPECT_EQ(properties(settings)[AVVideoMaxKeyFrameIntervalKey], 58);
  EXPECT_EQ(properties(settings)[AVVideoExpectedSourceFrameRateKey], 29);
}

// The texts break one field at a time: too few fields, a size that is zero, negative, no number or
// too large, a rate that is not finite and positive or is out of range, and a pixel format outside
// 32 unsigned bits (4294967296 is one too many).
TEST(VideoSettings, MalformedDescriptionsFailWithTheirText) {
  for (const char* text : {"", "1920 1080 p 30", "0 1080 p 30 1111970369", "-2 1080 p 30 1111970369",
                           "1920 x p 30 1111970369", "1920 1080 p 0 1111970369", "1920 1080 p nan 1111970369",
                           "1920 1080 p -5 1111970369", "1920 1080 p 1e400 1111970369",
                           "1920 1080 p 99999999999999999999 1111970369", "1920 1080 p 30 -1",
                           "1920 1080 p 30 4294967296", "99999999999 1080 p 30 1111970369"}) {
    SCOPED_TRACE(text);
    try {
      parseVideoTypeDescription(text);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      // The message repeats the text unchanged, so an empty description leaves just the prefix
      // with its trailing blank.
      EXPECT_EQ(e.localizedDescription(), std::string("Invalid video format: ") + text);
      EXPECT_EQ(e.userInfo().value("OriginatingFunction", ""), "setVideoType(_:)");
    }
  }
  // Numbers are read up to the first other character; two blanks make an empty field.
  const auto type = parseVideoTypeDescription("640 480 p 15x 846624121");
  EXPECT_EQ(type.frameRate, 15);
  EXPECT_EQ(type.fields.size(), 5u);
  // The doubled blank splits this into six fields, with an empty one where the height belongs.
  EXPECT_THROW(parseVideoTypeDescription("640  480 p 15 846624121"), Error);
}

// Uncompressed formats are delivered as they are, while compressed ones are asked for as 32BGRA
// pictures, although the description still names the compressed code.
TEST(VideoSettings, CameraOutputSettingsTakeBgraForCompressedFormats) {
  struct Case {
    // A reference member is enough here because the string literals it is bound to live as long as
    // the program.
    const char (&description)[5];
    uint32_t pixelFormat;
  };
  for (const Case& c : {Case{"2vuy", fourCC("2vuy")}, Case{"dmb1", kCVPixelFormatType_32BGRA},
                        Case{"jpeg", kCVPixelFormatType_32BGRA}, Case{"MJPG", kCVPixelFormatType_32BGRA}}) {
    const uint32_t code = fourCC(c.description);
    const Value out = cameraOutputSettings(parseVideoTypeDescription("640 480 progressive 30 " + std::to_string(code)));
    EXPECT_EQ(out[kCVPixelBufferPixelFormatTypeKey].get<uint32_t>(), c.pixelFormat) << c.description;
    // In Core Video an empty dictionary under this key still asks for buffers backed by an
    // IOSurface, with default properties; leaving the key out would not.
    EXPECT_EQ(out[kCVPixelBufferIOSurfacePropertiesKey], Value::object());
    EXPECT_EQ(out.size(), 2u);
  }
}

// Builds a format with one rate range from 1 to `maxRate`. The media type stays at its default,
// which the matching below accepts as video.
CaptureDeviceFormatPtr format(const char (&code)[5], int32_t w, int32_t h, double maxRate, int fields = 1) {
  auto f = std::make_shared<CaptureDeviceFormat>();
  f->formatDescription = FormatDescription::makeVideo(fourCC(code), w, h, Value{{"FieldCount", fields}});
  f->videoSupportedFrameRateRanges.push_back({1, maxRate, {}, {}});
  return f;
}

TEST(VideoSettings, CameraFormatMatchIgnoresTheRateAndTakesTheFirst) {
  const auto first = format("420v", 1280, 720, 30);
  const auto second = format("420v", 1280, 720, 60);
  const auto interlaced = format("420v", 1280, 720, 30, 2);
  auto audio = std::make_shared<CaptureDeviceFormat>();
  audio->mediaType = MediaType::audio;
  // The audio format stands first and has no format description set, so matching has to pass over
  // it to reach the video formats.
  const std::vector<CaptureDeviceFormatPtr> formats = {audio, first, second, interlaced};
  // `second` would fit 60 frames a second, yet the earlier `first` wins; a rate of 120, which
  // neither offers, gives the same answer.
  EXPECT_EQ(matchCameraFormat(formats, parseVideoTypeDescription("1280 720 progressive 60 875704438")), first);
  EXPECT_EQ(matchCameraFormat(formats, parseVideoTypeDescription("1280 720 progressive 120 875704438")), first);
  EXPECT_EQ(matchCameraFormat(formats, parseVideoTypeDescription("1280 720 interlaced 30 875704438")), interlaced);
  // Written otherwise than the list writes it: no match.
  EXPECT_EQ(matchCameraFormat(formats, parseVideoTypeDescription("01280 720 progressive 30 875704438")), nullptr);
  // The parser accepts a leading zero or plus sign, but matching compares the fields as written,
  // not their numeric values.
  EXPECT_EQ(matchCameraFormat(formats, parseVideoTypeDescription("1280 720 progressive 30 +875704438")), nullptr);
  EXPECT_EQ(matchCameraFormat(formats, parseVideoTypeDescription("640 480 progressive 30 875704438")), nullptr);
}

// The shortest period follows from the type's rate, 1/30 s being 33 ms. The longest is 1 /
// screen_minFPS if that is a positive number, so 5 gives 200 ms; otherwise it is the key frame
// interval divided by the rate, 60 / 30 = 2 s.
TEST(VideoSettings, ScreenFramePeriods) {
  struct Case {
    const char* description;
    Value minFps;
    MediaTime min, max;
    // The logged text tells apart cases with equal periods: a setting of 0.5 gives the same 2000
    // ms as no setting.
    const char* line;
  };
  const std::vector<Case> cases = {
      {"1920 1080 p 30 1111970369", Value(), MediaTime(33, 1000), MediaTime(2000, 1000), "screen_minFPS is not configured"},
      {"1920 1080 p 30 1111970369", Value(0.5), MediaTime(33, 1000), MediaTime(2000, 1000),
       "using configuration screen_minFPS 0.5"},
      {"1920 1080 p 30 1111970369", Value(5), MediaTime(33, 1000), MediaTime(200, 1000),
       "using configuration screen_minFPS 5.0"},
      {"1920 1080 p 30 1111970369", Value(0), MediaTime(33, 1000), MediaTime(2000, 1000), "screen_minFPS is not configured"},
      {"1920 1080 p 30 1111970369", Value(-3), MediaTime(33, 1000), MediaTime(2000, 1000), "screen_minFPS is not configured"},
      {"1920 1080 p 30 1111970369", Value("5"), MediaTime(33, 1000), MediaTime(2000, 1000), "screen_minFPS is not configured"},
      {"1920 1080 p 29.97 1111970369", Value(), MediaTime::makeWithSeconds(1 / 29.97, 1000),
       MediaTime::makeWithSeconds(58 / 29.97, 1000), "screen_minFPS is not configured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.description) + " " + c.minFps.dump());
    std::vector<std::string> lines;
    Log::setCaptureForTesting([&](const std::string& l) {
      if (l.find("screen_minFPS") != std::string::npos) lines.push_back(l);
    });
    const auto type = parseVideoTypeDescription(c.description);
    Value settings = defaultVideoSettings();
    // Has to come before the periods are computed, since it sets the key frame interval they use.
    // With the default interval of 30 the longest period at 30 frames a second would be 1 s, not 2
    // s.
    applyVideoType(settings, type);
    const auto periods = screenFramePeriods(type, settings, c.minFps);
    Log::setCaptureForTesting(nullptr);
    EXPECT_EQ(periods.minFrameDuration, c.min);
    EXPECT_EQ(periods.maxFrameDuration, c.max);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("setVideoType(_:) - " + std::string(c.line)), std::string::npos) << lines[0];
  }
}

// Fitting keeps one side and shortens the other, so the result never exceeds the given output
// size.
TEST(VideoSettings, OutputSizeFitsTheCropAspect) {
  struct Case {
    OutputSize output;
    int64_t cropW, cropH;
    OutputSize fitted;
  };
  // A crop narrower than the output keeps the height: 800 x 600 gives 720 x 4/3 = 960. A wider one
  // keeps the width: 1920 x 800 gives 1280 / 2.4 = 533.3, cut to 533. The ratio of 1366 x 768 is
  // slightly above 16:9, which costs 1080 a single line. Equal ratios change nothing.
  const std::vector<Case> cases = {
      {{1280, 720}, 800, 600, {960, 720}},   {{1280, 720}, 1000, 1000, {720, 720}},
      {{1280, 720}, 1920, 1080, {1280, 720}}, {{1280, 720}, 1920, 800, {1280, 533}},
      {{1920, 1080}, 1366, 768, {1920, 1079}}, {{1920, 1080}, 1280, 1024, {1350, 1080}},
      {{720, 720}, 1920, 1080, {720, 405}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fitOutputSize(c.output, c.cropW, c.cropH), c.fitted)
        << c.output.width << "x" << c.output.height << " with " << c.cropW << "x" << c.cropH;
  }
  std::vector<std::string> lines;
  // Nothing is filtered here, so the count below also shows that a fit logs exactly one line.
  Log::setCaptureForTesting([&](const std::string& l) { lines.push_back(l); });
  fitOutputSize({1280, 720}, 800, 600);
  fitOutputSize({1280, 720}, 1920, 800);
  Log::setCaptureForTesting(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  // The ratios are compared as text with all their digits, so a change in how doubles are printed
  // would fail here too.
  EXPECT_NE(lines[0].find("setVideoCaptureRegion(_:) - updating output resolution - crop ratio (1.3333333333333333) < "
                          "orig ratio (1.7777777777777777) so updating (1280, 720) to (960, 720)"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("crop ratio (2.4) > orig ratio (1.7777777777777777) so updating (1280, 720) to (1280, 533)"),
            std::string::npos)
      << lines[1];
}

}  // namespace
}  // namespace brevant

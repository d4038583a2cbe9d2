/*
 * Turns the description text of a chosen video type into what a session needs to run it. The text
 * is parsed and checked once, and the other functions rely on the limits set there. The parsed
 * type then updates the encoder settings, selects the camera format and pixel-buffer attributes,
 * or yields the frame periods of a screen input. Those periods read the key-frame interval from
 * the settings, so the type has to be applied to the settings first if its own interval is to
 * count.
 */
#include "CaptureSession/VideoSettings.h"

#include <cmath>
#include <limits>

#include "Platform/Media/FourCC.h"
#include "Platform/Media/MediaSettingsKeys.h"
#include "Platform/NumberText.h"
#include "Platform/ValueConvert.h"
#include "Utils/EngineError.h"
#include "Utils/Ext.h"
#include "Utils/Log.h"

namespace brevant {

namespace {

constexpr const char* kSetVideoType = "setVideoType(_:)";
constexpr const char* kSetVideoCaptureRegion = "setVideoCaptureRegion(_:)";

}  // namespace

std::vector<std::string> descriptionFields(const std::string& text) {
  std::vector<std::string> fields;
  size_t start = 0;
  // The last field is pushed before the return, so there is always at least one: an empty text
  // gives one empty field, and a trailing blank adds an empty one.
  for (;;) {
    const size_t blank = text.find(' ', start);
    fields.push_back(text.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
    if (blank == std::string::npos) return fields;
    start = blank + 1;
  }
}

Value defaultVideoSettings() {
  Value properties = Value::object();
  properties[AVVideoMaxKeyFrameIntervalKey] = int64_t(30);
  properties[AVVideoAverageBitRateKey] = int64_t(9216000);
  properties[AVVideoProfileLevelKey] = AVVideoProfileLevelH264BaselineAutoLevel;
  properties[AVVideoExpectedSourceFrameRateKey] = int64_t(30);
  Value settings = Value::object();
  settings[AVVideoWidthKey] = int64_t(1280);
  settings[AVVideoHeightKey] = int64_t(720);
  settings[AVVideoCodecKey] = AVVideoCodecH264;
  settings[AVVideoCompressionPropertiesKey] = std::move(properties);
  return settings;
}

// The rate, field 3, is left out so that one camera format matches whichever of its rates was
// chosen. At least five fields must be present, which parseVideoTypeDescription() ensures.
std::string VideoTypeDescription::formatKey() const {
  return fields[0] + " " + fields[1] + " " + fields[2] + " " + fields[4];
}

VideoTypeDescription parseVideoTypeDescription(const std::string& description) {
  VideoTypeDescription type;
  type.text = description;
  type.fields = descriptionFields(description);
  auto invalid = [&] { return EngineError::unspecified("Invalid video format: " + description, kSetVideoType); };
  // Checked before the fields are indexed below. Further fields are accepted and ignored.
  if (type.fields.size() < 5) throw invalid();
  type.width = integerValueOfText(type.fields[0]);
  type.height = integerValueOfText(type.fields[1]);
  type.frameRate = integerValueOfText(type.fields[3]);
  type.frameRateValue = doubleValueOfText(type.fields[3]);
  const int64_t code = integerValueOfText(type.fields[4]);
  if (type.width <= 0 || type.height <= 0 || type.width > std::numeric_limits<int32_t>::max() ||
      type.height > std::numeric_limits<int32_t>::max())
    throw invalid();
  // The upper limit of half the int64_t range keeps the doubling in applyVideoType() from
  // overflowing.
  if (!std::isfinite(type.frameRateValue) || type.frameRateValue <= 0 ||
      type.frameRate > std::numeric_limits<int64_t>::max() / 2)
    throw invalid();
  // The platform reads the code as a 32-bit int: negative and wider values are no code.
  if (code < 0 || code > int64_t(std::numeric_limits<int32_t>::max())) throw invalid();
  type.pixelFormat = uint32_t(code);
  return type;
}

void applyVideoType(Value& videoSettings, const VideoTypeDescription& type) {
  videoSettings[AVVideoWidthKey] = type.width;
  videoSettings[AVVideoHeightKey] = type.height;
  // The properties are taken out, changed and put back, so entries not named here survive. If they
  // are missing or no dictionary, an empty one is started.
  Value properties = asDict(videoSettings.value(AVVideoCompressionPropertiesKey, Value())).value_or(Value::object());
  // Key frames come every two seconds at the type's rate: 60 fps gives an interval of 120 frames.
  properties[AVVideoMaxKeyFrameIntervalKey] = 2 * type.frameRate;
  properties[AVVideoExpectedSourceFrameRateKey] = type.frameRate;
  videoSettings[AVVideoCompressionPropertiesKey] = std::move(properties);
}

Value cameraOutputSettings(const VideoTypeDescription& type) {
  const uint32_t format = isCompressedVideo(type.pixelFormat) ? kCVPixelFormatType_32BGRA : type.pixelFormat;
  return Value{{kCVPixelBufferPixelFormatTypeKey, format}, {kCVPixelBufferIOSurfacePropertiesKey, Value::object()}};
}

CaptureDeviceFormatPtr matchCameraFormat(const std::vector<CaptureDeviceFormatPtr>& formats,
                                         const VideoTypeDescription& type) {
  // The key built in the loop must have the same parts in the same order as formatKey(), since the
  // two are compared as plain text.
  const std::string wanted = type.formatKey();
  for (const CaptureDeviceFormatPtr& format : formats) {
    if (!format || format->mediaType != MediaType::video || !format->formatDescription) continue;
    const FormatDescription& desc = *format->formatDescription;
    const VideoDimensions size = desc.dimensions();
    const std::string key = std::to_string(size.width) + " " + std::to_string(size.height) + " " +
                            interlacedSring(desc) + " " + std::to_string(desc.mediaSubType());
    // Among formats of one key the first of the device's list wins.
    if (key == wanted) return format;
  }
  return nullptr;
}

ScreenFramePeriods screenFramePeriods(const VideoTypeDescription& type, const Value& videoSettings,
                                      const Value& screenMinFps) {
  const double fps = type.frameRateValue;
  ScreenFramePeriods periods;
  // The time scale of 1000 limits the periods to whole milliseconds: 30 fps gives 33 ms.
  periods.minFrameDuration = MediaTime::makeWithSeconds(1.0 / fps, 1000);
  const Value properties = asDict(videoSettings.value(AVVideoCompressionPropertiesKey, Value())).value_or(Value());
  // Falls back to 30 frames when the properties or the interval are missing or no number.
  const int64_t keyFrameInterval =
      properties.is_object() ? asInt64(properties.value(AVVideoMaxKeyFrameIntervalKey, Value())).value_or(30) : 30;
  // With an interval of 60 frames at 30 fps the longest period is 2 s.
  double maxPeriod = double(keyFrameInterval) / fps;
  const std::optional<double> minFps = asDouble(screenMinFps);
  // The tests for above 0 and finite protect the division: a setting of 5 gives 200 ms, while 0 or
  // infinity leaves the key-frame period in force.
  if (minFps && *minFps > 0 && std::isfinite(*minFps)) {
    Log::info("using configuration screen_minFPS " + secondsText(*minFps), __FILE__, kSetVideoType);
    maxPeriod = 1.0 / *minFps;
  } else {
    Log::info("screen_minFPS is not configured", __FILE__, kSetVideoType);
  }
  periods.maxFrameDuration = MediaTime::makeWithSeconds(maxPeriod, 1000);
  return periods;
}

OutputSize fitOutputSize(OutputSize output, int64_t cropWidth, int64_t cropHeight) {
  // The output's height must not be 0 either, as it is a divisor here.
  const double outputRatio = double(output.width) / double(output.height);
  const double cropRatio = double(cropWidth) / double(cropHeight);
  OutputSize fitted = output;
  // A crop narrower than the output keeps the height: 1280 x 720 with a crop of 400 x 400 gives
  // 720 x 720. Equal ratios take this branch too.
  if (cropRatio <= outputRatio) {
    fitted.width = int64_t(double(output.height) * cropRatio);
    Log::debug("updating output resolution - crop ratio (" + secondsText(cropRatio) + ") < orig ratio (" +
                   secondsText(outputRatio) + ") so updating (" + std::to_string(output.width) + ", " +
                   std::to_string(output.height) + ") to (" + std::to_string(fitted.width) + ", " +
                   std::to_string(fitted.height) + ")",
               __FILE__, __LINE__, kSetVideoCaptureRegion);
  } else {
    // A wider crop keeps the width: 1280 x 720 with a crop of 2000 x 500 (ratio 4) gives 1280 x
    // 320. The fraction is cut off.
    fitted.height = int64_t(double(output.width) / cropRatio);
    Log::debug("updating output resolution - crop ratio (" + secondsText(cropRatio) + ") > orig ratio (" +
                   secondsText(outputRatio) + ") so updating (" + std::to_string(output.width) + ", " +
                   std::to_string(output.height) + ") to (" + std::to_string(fitted.width) + ", " +
                   std::to_string(fitted.height) + ")",
               __FILE__, __LINE__, kSetVideoCaptureRegion);
  }
  return fitted;
}

}  // namespace brevant

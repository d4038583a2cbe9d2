/*
 * Lists the audio formats a microphone offers and turns the text of a chosen one back into encoder
 * settings or a device format. The description text is the link between the two directions:
 * audioInputTypesForMicrophone writes it, applyAudioType reads its fields by position, and
 * matchMicrophoneFormat compares it whole. A change to its spelling or field order therefore has
 * to be made for all three together. The remaining functions give the encoder lists and edit the
 * compression properties inside the caller's video settings.
 */
#include "CaptureSession/AudioSettings.h"

#include <unordered_set>

#include "Platform/Media/FourCC.h"
#include "Platform/Media/MediaSettingsKeys.h"
#include "Platform/NumberText.h"
#include "Platform/ValueConvert.h"
#include "CaptureSession/VideoSettings.h"
#include "Utils/EngineError.h"

namespace brevant {

namespace {

// Null covers a non-audio format as well as a missing description, so both callers skip such a
// format with one test.
const AudioStreamBasicDescription* streamDescription(const CaptureDeviceFormat& format) {
  if (format.mediaType != MediaType::audio || !format.formatDescription) return nullptr;
  return format.formatDescription->audioStreamBasicDescription();
}

}  // namespace

bool checkAudioFormat(const AudioStreamBasicDescription& desc) {
  bool rate = false;
  // The rates are compared exactly: 44100.0 passes and 44099.9 does not.
  for (double r : kAudioSampleRateConstraints) rate = rate || desc.mSampleRate == r;
  // The unsigned channel count is widened to 64 bits, so a huge value fails the upper bound
  // instead of turning negative; 0 fails the lower bound.
  return rate && int64_t(desc.mChannelsPerFrame) >= kAudioChannelsConstraints.min &&
         int64_t(desc.mChannelsPerFrame) <= kAudioChannelsConstraints.max;
}

bool checkAudioFormat(const CaptureDeviceFormat& format) {
  const AudioStreamBasicDescription* desc =
      format.formatDescription ? format.formatDescription->audioStreamBasicDescription() : nullptr;
  return desc && checkAudioFormat(*desc);
}

std::string audioDescriptionText(const AudioStreamBasicDescription& desc) {
  return secondsText(desc.mSampleRate) + " " + std::to_string(desc.mBitsPerChannel) + " " +
         std::to_string(desc.mChannelsPerFrame);
}

Value audioInputTypesForMicrophone(const std::vector<CaptureDeviceFormatPtr>& formats) {
  Value list = Value::array();
  std::unordered_set<std::string> seen;
  for (const CaptureDeviceFormatPtr& format : formats) {
    const AudioStreamBasicDescription* desc = format ? streamDescription(*format) : nullptr;
    if (!desc || !checkAudioFormat(*desc)) continue;
    std::string description = audioDescriptionText(*desc);
    // The text holds all three values, so equal texts are equal entries.
    if (!seen.insert(description).second) continue;
    Value entry = Value::object();
    entry["samplesPerSec"] = desc->mSampleRate;
    entry["bitsPerSample"] = desc->mBitsPerChannel;
    entry["channels"] = desc->mChannelsPerFrame;
    entry["description"] = std::move(description);
    list.push_back(std::move(entry));
  }
  return list;
}

void applyAudioType(Value& audioSettings, const std::string& description) {
  const std::vector<std::string> fields = descriptionFields(description);
  if (fields.size() < 3) throw EngineError::unspecified("Invalid format " + description, "setAudioType(_:)");
  // A keyed write into a string or a number would throw, so anything but an object is replaced
  // first.
  if (!audioSettings.is_object()) audioSettings = Value::object();
  audioSettings[AVFormatIDKey] = kAudioFormatMPEG4AAC;
  // "44100.0 16 2" gives a rate of 44100 and 2 channels; the 16 in field 1 is not carried into the
  // settings.
  audioSettings[AVSampleRateKey] = doubleValueOfText(fields[0]);
  audioSettings[AVNumberOfChannelsKey] = integerValueOfText(fields[2]);
}

CaptureDeviceFormatPtr matchMicrophoneFormat(const std::vector<CaptureDeviceFormatPtr>& formats,
                                             const std::string& description) {
  for (const CaptureDeviceFormatPtr& format : formats) {
    const AudioStreamBasicDescription* desc = format ? streamDescription(*format) : nullptr;
    if (desc && audioDescriptionText(*desc) == description) return format;
  }
  return nullptr;
}

Value videoEncoderList() {
  return Value::array({Value{{"encoder_id", AVVideoCodecH264}, {"friendly_name", "H264 Encoder"}}});
}

// The id is the same constant that applyAudioType stores as the format id.
Value audioEncoderList() {
  return Value::array({Value{{"encoder_id", kAudioFormatMPEG4AAC}, {"friendly_name", "MPEG AAC"}}});
}

void applyVideoEncoderConfig(Value& videoSettings, const Value& config) {
  // Edits a copy of the present properties, so keys not named in `config` survive. `videoSettings`
  // must already be an object, because value() throws on any other type.
  Value properties = asDict(videoSettings.value(AVVideoCompressionPropertiesKey, Value())).value_or(Value::object());
  if (config.is_object()) {
    if (auto bitRate = asInt64(config.value("bitrate", Value()))) properties[AVVideoAverageBitRateKey] = *bitRate;
    if (auto profile = asString(config.value("profile", Value()))) {
      if (*profile == "Base")
        properties[AVVideoProfileLevelKey] = AVVideoProfileLevelH264BaselineAutoLevel;
      else if (*profile == "Main")
        properties[AVVideoProfileLevelKey] = AVVideoProfileLevelH264MainAutoLevel;
      else if (*profile == "High")
        properties[AVVideoProfileLevelKey] = AVVideoProfileLevelH264HighAutoLevel;
      else
        properties.erase(AVVideoProfileLevelKey);
    }
  }
  // Written back even when `config` is not an object, so the properties key exists afterwards in
  // either case.
  videoSettings[AVVideoCompressionPropertiesKey] = std::move(properties);
}

}  // namespace brevant

// Microphone formats a capture session accepts and offers, the audio settings a chosen type gives, and
// the encoder lists and video encoder configuration. Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Capture/CaptureDevice.h"
#include "Platform/Value.h"

namespace brevant {

// Accepted: a rate of exactly 16000, 48000 or 44100 Hz and 1 to 8 channels.
inline constexpr double kAudioSampleRateConstraints[] = {16000, 48000, 44100};
struct AudioChannelsConstraints {
  int32_t min;
  int32_t max;
};
inline constexpr AudioChannelsConstraints kAudioChannelsConstraints{1, 8};

bool checkAudioFormat(const AudioStreamBasicDescription& desc);
// False for a format without a stream description.
bool checkAudioFormat(const CaptureDeviceFormat& format);

// "<rate as shortest double with .0> <bits> <channels>", e.g. "44100.0 16 2".
std::string audioDescriptionText(const AudioStreamBasicDescription& desc);

// The accepted audio formats as list entries, in the device's order, without duplicates.
Value audioInputTypesForMicrophone(const std::vector<CaptureDeviceFormatPtr>& formats);

// The three keys of a chosen type put into `audioSettings` (an object, other keys kept): the AAC format
// id, the rate (field 0) and the channel count (field 2). Throws EngineError "Invalid format <text>"
// (function "setAudioType(_:)") for a text of fewer than three fields, leaving the settings unchanged.
void applyAudioType(Value& audioSettings, const std::string& description);

// The first audio format with a stream description whose description text is `description`; the
// acceptance rule is not applied. Null when none has it.
CaptureDeviceFormatPtr matchMicrophoneFormat(const std::vector<CaptureDeviceFormatPtr>& formats,
                                             const std::string& description);

Value videoEncoderList();
Value audioEncoderList();
// "bitrate" (an integer) as the average bit rate and "profile" through the profile table ("Base", "Main",
// "High"; any other text removes the profile) into the compression properties of `videoSettings`. A
// missing or wrongly typed entry leaves its property as it was.
void applyVideoEncoderConfig(Value& videoSettings, const Value& config);

}  // namespace brevant

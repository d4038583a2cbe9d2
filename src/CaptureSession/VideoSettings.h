// The video settings of a capture session and the choice of a video input type: the defaults, the
// description text of a type taken apart, the settings and camera output settings it gives, the camera
// format it names and the frame periods of a screen input. Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Capture/CaptureDevice.h"
#include "Platform/Media/MediaTime.h"
#include "Platform/Value.h"

namespace brevant {

// A description text cut at every single blank (two blanks in a row give an empty field).
std::vector<std::string> descriptionFields(const std::string& text);

// H.264 at 1280 x 720, 9216000 bit/s, Baseline at automatic level, key frames every 30 frames at 30 fps.
Value defaultVideoSettings();

// A description "width height interlace fps pixelformat" taken apart at single blanks.
struct VideoTypeDescription {
  std::string text;
  std::vector<std::string> fields;
  int64_t width = 0;
  int64_t height = 0;
  int64_t frameRate = 0;        // integer value of the rate field
  double frameRateValue = 0;    // double value of the rate field
  uint32_t pixelFormat = 0;     // as written in the description
  // Fields 0, 1, 2 and 4 as they stand: the key a camera format is matched with.
  std::string formatKey() const;
};
// Throws EngineError "Invalid video format: <description>" (function "setVideoType(_:)") for a text that
// has not that form: fewer than five fields, a size not above 0, a rate that is no finite number above
// 0 or too large for its key-frame interval, a pixel format that is negative or does not fit 32 bits.
VideoTypeDescription parseVideoTypeDescription(const std::string& description);

// Output size and rate entries of the type put into `videoSettings` (which must hold the defaults or
// earlier settings); the bit rate and profile level stay.
void applyVideoType(Value& videoSettings, const VideoTypeDescription& type);

// The camera output's pixel-buffer attributes: the type's pixel format, 'BGRA' for a compressed one.
Value cameraOutputSettings(const VideoTypeDescription& type);

// The first video format of the camera whose "width height interlace subtype" equals the type's key;
// null when none does.
CaptureDeviceFormatPtr matchCameraFormat(const std::vector<CaptureDeviceFormatPtr>& formats,
                                         const VideoTypeDescription& type);

// The screen input's frame periods for the type: the minimum 1/fps, the maximum the key-frame interval of
// `videoSettings` over fps, or 1/"screen_minFPS" when that setting is a number above 0 (logged either
// way). Both in milliseconds.
struct ScreenFramePeriods {
  MediaTime minFrameDuration;
  MediaTime maxFrameDuration;
};
ScreenFramePeriods screenFramePeriods(const VideoTypeDescription& type, const Value& videoSettings,
                                      const Value& screenMinFps);

// The largest size of the crop's aspect that fits into the output size, one side kept (logged at debug
// under "setVideoCaptureRegion(_:)"). The crop's sides must be above 0.
struct OutputSize {
  int64_t width = 0;
  int64_t height = 0;
  bool operator==(const OutputSize&) const = default;
};
OutputSize fitOutputSize(OutputSize output, int64_t cropWidth, int64_t cropHeight);

}  // namespace brevant

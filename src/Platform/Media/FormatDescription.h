// Format descriptions (CMFormatDescription): what kind of media a sample holds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Media/FourCC.h"
#include "Platform/Value.h"

namespace brevant {

// AudioStreamBasicDescription.
struct AudioStreamBasicDescription {
  double mSampleRate = 0;
  uint32_t mFormatID = 0;
  uint32_t mFormatFlags = 0;
  uint32_t mBytesPerPacket = 0;
  uint32_t mFramesPerPacket = 0;
  uint32_t mBytesPerFrame = 0;
  uint32_t mChannelsPerFrame = 0;
  uint32_t mBitsPerChannel = 0;
  uint32_t mReserved = 0;
  bool operator==(const AudioStreamBasicDescription&) const = default;
};

struct VideoDimensions {
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const VideoDimensions&) const = default;
};

inline constexpr int32_t kCMFormatDescriptionError_InvalidParameter = -12710;

// Extension keys used by the engine.
inline constexpr const char* kCMFormatDescriptionExtension_FieldCount = "FieldCount";

// Immutable once made; shared by every sample of a stream and read from any thread.
class FormatDescription {
 public:
  // A video format: codec or pixel format as subtype, the frame size, extensions.
  static std::shared_ptr<const FormatDescription> makeVideo(uint32_t codecType, int32_t width,
                                                            int32_t height,
                                                            Value extensions = Value::object());
  // An H.264 format from its parameter sets (SPS first, then PPS; NAL units without start codes) and
  // the NAL unit length size of the samples (4 here). Width and height are given by the caller.
  // Throws PlatformException for fewer than two sets, an empty set or a length size not 1, 2 or 4.
  static std::shared_ptr<const FormatDescription> makeH264(std::vector<std::vector<uint8_t>> parameterSets,
                                                           int32_t width, int32_t height,
                                                           int nalUnitHeaderLength = 4,
                                                           Value extensions = Value::object());
  // An audio format from its stream description, an optional magic cookie and extensions.
  static std::shared_ptr<const FormatDescription> makeAudio(const AudioStreamBasicDescription& asbd,
                                                            std::vector<uint8_t> magicCookie = {},
                                                            Value extensions = Value::object());

  MediaType mediaType() const { return _mediaType; }
  uint32_t mediaSubType() const { return _subType; }
  const Value& extensions() const { return _extensions; }
  // The extension under a key, or null.
  Value extension(const std::string& key) const;

  // Video.
  VideoDimensions dimensions() const { return _dimensions; }
  size_t h264ParameterSetCount() const { return _parameterSets.size(); }
  // Status-returning as CMVideoFormatDescriptionGetH264ParameterSetAtIndex: 0 or -12710 (bad index,
  // or not H.264). On success *data / *size point into the description. Any output may be null; the
  // count and the length size are given for every H.264 description, also for a bad index.
  int32_t h264ParameterSetAtIndex(size_t index, const uint8_t** data, size_t* size,
                                  size_t* count = nullptr, int* nalUnitHeaderLength = nullptr) const;
  const std::vector<std::vector<uint8_t>>& parameterSets() const { return _parameterSets; }
  int nalUnitHeaderLength() const { return _nalUnitHeaderLength; }

  // Audio; null for video.
  const AudioStreamBasicDescription* audioStreamBasicDescription() const {
    return _asbd ? &*_asbd : nullptr;
  }
  const std::vector<uint8_t>& magicCookie() const { return _magicCookie; }

  // Same media type, subtype, size or stream description, parameter sets, cookie and extensions.
  bool equals(const FormatDescription& other) const;

 private:
  MediaType _mediaType = MediaType::video;
  uint32_t _subType = 0;
  Value _extensions = Value::object();
  VideoDimensions _dimensions;
  std::vector<std::vector<uint8_t>> _parameterSets;
  int _nalUnitHeaderLength = 0;
  std::optional<AudioStreamBasicDescription> _asbd;
  std::vector<uint8_t> _magicCookie;
};
using FormatDescriptionPtr = std::shared_ptr<const FormatDescription>;

}  // namespace brevant

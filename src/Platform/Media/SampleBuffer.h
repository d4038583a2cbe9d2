// Sample buffers (CMSampleBuffer): one or more media samples with their times, format and data (bytes
// in a block buffer, or a raw frame in a pixel buffer), and attachments such as not-sync.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "Platform/Media/BlockBuffer.h"
#include "Platform/Media/FormatDescription.h"
#include "Platform/Media/MediaTime.h"
#include "Platform/Media/PixelBuffer.h"
#include "Platform/Value.h"

namespace brevant {

struct SampleTimingInfo {
  MediaTime duration;
  MediaTime presentationTimeStamp;
  MediaTime decodeTimeStamp;  // invalid when equal to the presentation time
};

// Sample attachment keys.
inline constexpr const char* kCMSampleAttachmentKey_NotSync = "NotSync";
inline constexpr const char* kCMSampleAttachmentKey_DependsOnOthers = "DependsOnOthers";

// Made on the producer's thread and then read on any thread; attachments are set before it is handed on.
class SampleBuffer {
 public:
  // Encoded or PCM data. `timing` holds one entry for all samples or one per sample; `sampleSizes`
  // one entry for all (same size), one per sample, or none (unknown, e.g. one packet). `data` may be
  // null (no data yet). Throws PlatformException for entry counts other than 0, 1 or numSamples, and
  // for sizes that add up to more than the data holds.
  static std::shared_ptr<SampleBuffer> make(BlockBufferPtr data, FormatDescriptionPtr format,
                                            size_t numSamples, std::vector<SampleTimingInfo> timing,
                                            std::vector<size_t> sampleSizes = {});
  // A raw frame. Without a format one is made from the pixel buffer's format and size. Throws
  // PlatformException for a null image.
  static std::shared_ptr<SampleBuffer> makeForImage(PixelBufferPtr image, FormatDescriptionPtr format,
                                                    const SampleTimingInfo& timing);
  // A copy sharing data and format, with new timing and copied attachments
  // (CMSampleBufferCreateCopyWithNewTiming).
  std::shared_ptr<SampleBuffer> copyWithNewTiming(std::vector<SampleTimingInfo> timing) const;

  const FormatDescriptionPtr& formatDescription() const { return _format; }
  const BlockBufferPtr& dataBuffer() const { return _data; }
  const PixelBufferPtr& imageBuffer() const { return _image; }

  size_t numSamples() const { return _numSamples; }
  // Total duration (per-sample durations summed; one timing entry for all counts numSamples times).
  // Invalid without timing.
  MediaTime duration() const;
  // Presentation time: the earliest of the samples (the first sample's in presentation order). Decode
  // time: the first sample's, falling back to its presentation time. Invalid without timing.
  MediaTime presentationTimeStamp() const;
  MediaTime decodeTimeStamp() const;
  MediaTime outputPresentationTimeStamp() const { return presentationTimeStamp(); }
  const std::vector<SampleTimingInfo>& timingInfo() const { return _timing; }
  // Without size entries: the data length in total, and for a single sample its size.
  size_t totalSampleSize() const;
  size_t sampleSize(size_t index) const;

  // Sample attachments (one dictionary for the buffer). Not-sync marks a frame that is not a key frame.
  Value& attachments() { return _attachments; }
  const Value& attachments() const { return _attachments; }
  bool isNotSync() const;
  void setNotSync(bool notSync);

  bool isValid() const { return _valid; }
  void invalidate() { _valid = false; }

 private:
  SampleBuffer() = default;
  BlockBufferPtr _data;
  PixelBufferPtr _image;
  FormatDescriptionPtr _format;
  size_t _numSamples = 0;
  std::vector<SampleTimingInfo> _timing;
  std::vector<size_t> _sizes;
  Value _attachments = Value::object();
  bool _valid = true;
};
using SampleBufferPtr = std::shared_ptr<SampleBuffer>;

}  // namespace brevant

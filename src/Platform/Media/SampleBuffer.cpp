/*
 * Builds sample buffers from block data or from a raw frame and works out their times and sizes.
 * Entry counts are checked whenever timing or sizes are passed in, so the readers can tell the
 * layout from the vector length alone: none, one entry shared by all samples, or one per sample. A
 * raw frame gets one timing entry but no sizes or block data, so its byte sizes read as 0. No lock
 * guards the fields.
 */
#include "Platform/Media/SampleBuffer.h"

#include <limits>
#include <string>

#include "Platform/Error.h"

namespace brevant {

namespace {

// Zero or one entry passes for any sample count; more must match it exactly, so 2 entries for 3
// samples throw.
void checkCounts(size_t numSamples, size_t timingEntries, size_t sizeEntries) {
  if (timingEntries > 1 && timingEntries != numSamples) {
    throw PlatformException("sample buffer: " + std::to_string(timingEntries) + " timing entries for " +
                            std::to_string(numSamples) + " samples");
  }
  if (sizeEntries > 1 && sizeEntries != numSamples) {
    throw PlatformException("sample buffer: " + std::to_string(sizeEntries) + " size entries for " +
                            std::to_string(numSamples) + " samples");
  }
}

}  // namespace

std::shared_ptr<SampleBuffer> SampleBuffer::make(BlockBufferPtr data, FormatDescriptionPtr format,
                                                 size_t numSamples, std::vector<SampleTimingInfo> timing,
                                                 std::vector<size_t> sampleSizes) {
  checkCounts(numSamples, timing.size(), sampleSizes.size());
  // Without data there is no length to compare with, so the sizes are stored unchecked.
  if (data && !sampleSizes.empty()) {
    size_t total = 0;
    bool overflow = false;
    if (sampleSizes.size() == 1) {
      // Dividing the limit tests the product before it can wrap; the zero test guards the
      // division.
      overflow = numSamples != 0 && sampleSizes[0] > std::numeric_limits<size_t>::max() / numSamples;
      total = sampleSizes[0] * numSamples;
    } else {
      for (size_t s : sampleSizes) {
        // Compared with the room left before adding; the flag stays set even when total then wraps
        // to a small number.
        overflow |= s > std::numeric_limits<size_t>::max() - total;
        total += s;
      }
    }
    // Sizes may cover less than the data: 3 samples of 4 bytes pass with 16 bytes and throw with
    // 10.
    if (overflow || total > data->dataLength()) {
      throw PlatformException("sample buffer: sample sizes exceed the " + std::to_string(data->dataLength()) +
                              " bytes of data");
    }
  }
  // The constructor is private, so std::make_shared cannot reach it.
  std::shared_ptr<SampleBuffer> s(new SampleBuffer());
  s->_data = std::move(data);
  s->_format = std::move(format);
  s->_numSamples = numSamples;
  s->_timing = std::move(timing);
  s->_sizes = std::move(sampleSizes);
  return s;
}

std::shared_ptr<SampleBuffer> SampleBuffer::makeForImage(PixelBufferPtr image, FormatDescriptionPtr format,
                                                         const SampleTimingInfo& timing) {
  if (!image) throw PlatformException("sample buffer: no image buffer");
  // Has to read the image before it is moved into the buffer below.
  if (!format) format = FormatDescription::makeVideo(image->pixelFormat(), image->width(), image->height());
  std::shared_ptr<SampleBuffer> s(new SampleBuffer());
  s->_image = std::move(image);
  s->_format = std::move(format);
  s->_numSamples = 1;
  s->_timing = {timing};
  return s;
}

std::shared_ptr<SampleBuffer> SampleBuffer::copyWithNewTiming(std::vector<SampleTimingInfo> timing) const {
  checkCounts(_numSamples, timing.size(), 0);
  // Copies the sizes and the validity flag too; the sizes still match because the sample count is
  // unchanged.
  std::shared_ptr<SampleBuffer> s(new SampleBuffer(*this));
  s->_timing = std::move(timing);
  return s;
}

MediaTime SampleBuffer::duration() const {
  if (_timing.empty()) return MediaTime::invalid();
  if (_timing.size() == 1) {
    const MediaTime& d = _timing[0].duration;
    if (_numSamples <= 1) return d;
    // multiply gets a 32-bit factor, so larger counts go through a double. One entry of 1/48000 s
    // for 1024 samples gives 1024/48000 s.
    if (_numSamples <= size_t(std::numeric_limits<int32_t>::max())) return d.multiply(int32_t(_numSamples));
    return d.multiplyByFloat64(double(_numSamples));
  }
  MediaTime total = MediaTime::zero();
  for (const SampleTimingInfo& t : _timing) total = total + t.duration;
  return total;
}

// The first entry need not be the earliest when samples are in decode order: times 2, 0, 1 give 0.
MediaTime SampleBuffer::presentationTimeStamp() const {
  if (_timing.empty()) return MediaTime::invalid();
  MediaTime earliest = _timing[0].presentationTimeStamp;
  for (size_t i = 1; i < _timing.size(); ++i) {
    earliest = MediaTime::minimum(earliest, _timing[i].presentationTimeStamp);
  }
  return earliest;
}

MediaTime SampleBuffer::decodeTimeStamp() const {
  if (_timing.empty()) return MediaTime::invalid();
  const SampleTimingInfo& first = _timing[0];
  return first.decodeTimeStamp.isValid() ? first.decodeTimeStamp : first.presentationTimeStamp;
}

size_t SampleBuffer::totalSampleSize() const {
  if (_sizes.empty()) return _data ? _data->dataLength() : 0;
  if (_sizes.size() == 1) return _sizes[0] * _numSamples;
  size_t total = 0;
  for (size_t s : _sizes) total += s;
  return total;
}

size_t SampleBuffer::sampleSize(size_t index) const {
  if (index >= _numSamples) return 0;
  // Several samples without size entries cannot be told apart, so each reads as 0.
  if (_sizes.empty()) return _numSamples == 1 && _data ? _data->dataLength() : 0;
  if (_sizes.size() == 1) return _sizes[0];
  // More than one entry means one per sample, so the index checked above fits.
  return _sizes[index];
}

bool SampleBuffer::isNotSync() const {
  // Attachments that are not an object, a missing key and a non-boolean value all read as a sync
  // sample.
  if (!_attachments.is_object()) return false;
  auto it = _attachments.find(kCMSampleAttachmentKey_NotSync);
  return it != _attachments.end() && it->is_boolean() && it->get<bool>();
}

void SampleBuffer::setNotSync(bool notSync) {
  // Callers can assign any Value through attachments(); a non-object is replaced here, losing what
  // it held.
  if (!_attachments.is_object()) _attachments = Value::object();
  // An absent key means a sync sample, as the platform reports key frames.
  if (notSync) {
    _attachments[kCMSampleAttachmentKey_NotSync] = true;
  } else {
    _attachments.erase(kCMSampleAttachmentKey_NotSync);
  }
}

}  // namespace brevant

// Pixel buffers (CVPixelBuffer): raw video frames in BGRA, NV12, I420 or YUY2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "Platform/Media/FourCC.h"
#include "Platform/Value.h"

namespace brevant {

class PixelBuffer {
 public:
  static constexpr int kMaxPlanes = 3;

  // A new buffer with its own memory, rows aligned to 64 bytes. Throws PlatformException for an
  // unknown format or a size <= 0.
  static std::shared_ptr<PixelBuffer> make(uint32_t pixelFormat, int width, int height);
  // A buffer over memory owned elsewhere (a shared-memory surface, a camera buffer); `release` runs when
  // the buffer goes away.
  static std::shared_ptr<PixelBuffer> wrap(uint32_t pixelFormat, int width, int height, int planeCount,
                                           uint8_t* const planes[], const size_t bytesPerRow[],
                                           std::function<void()> release);
  ~PixelBuffer();

  uint32_t pixelFormat() const { return _format; }
  int width() const { return _width; }
  int height() const { return _height; }
  int planeCount() const { return _planeCount; }
  uint8_t* baseAddress(int plane = 0) const { return _planes[plane]; }
  size_t bytesPerRow(int plane = 0) const { return _bytesPerRow[plane]; }
  int planeHeight(int plane) const;
  int planeWidth(int plane) const;

  // Lock and unlock are kept for the callers' shape; memory is always addressable.
  void lock() const {}
  void unlock() const {}

  // Attachments (colour space and the like), free-form.
  Value& attachments() { return _attachments; }

  // Number of planes and bytes per pixel of plane 0 for a format, 0 planes when unknown.
  static int planeCountFor(uint32_t pixelFormat);

 private:
  PixelBuffer() = default;
  uint32_t _format = 0;
  int _width = 0;
  int _height = 0;
  int _planeCount = 0;
  uint8_t* _planes[kMaxPlanes] = {};
  size_t _bytesPerRow[kMaxPlanes] = {};
  std::unique_ptr<uint8_t[]> _owned;
  std::function<void()> _release;
  Value _attachments = Value::object();
};
using PixelBufferPtr = std::shared_ptr<PixelBuffer>;

}  // namespace brevant

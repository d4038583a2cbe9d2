// Pixel buffers (CVPixelBuffer): raw video frames in BGRA, NV12, I420 or YUY2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "Platform/Media/FourCC.h"
#include "Platform/Value.h"

namespace brevant {

// Made on any thread, then handed from thread to thread; the pixels are not guarded (callers keep to
// one writer at a time).
class PixelBuffer {
 public:
  static constexpr int kMaxPlanes = 3;

  // A new buffer with its own zeroed memory, rows and planes aligned to 64 bytes. Throws
  // PlatformException for an unknown format or a size <= 0 (or above 65536).
  static std::shared_ptr<PixelBuffer> make(uint32_t pixelFormat, int width, int height);
  // Plane geometry: plane 0 is width x height; the chroma planes of NV12 ('420v', '420f': one plane of
  // interleaved Cb,Cr) and I420 ('y420': Cb then Cr) are half width and half height, rounded up. YUY2
  // ('yuvs') and UYVY ('2vuy') rows hold pixel pairs of 4 bytes, an odd width rounded up to a pair.

  // A buffer over memory owned elsewhere (a shared-memory surface, a camera buffer); `release` runs when
  // the buffer goes away (on the thread that drops the last reference; it must not throw). Throws
  // PlatformException for an unknown format, a bad size, a wrong plane count, a null plane or rows
  // shorter than the width needs; `release` is then not called.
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
  // Rows and samples per row of a plane (a chroma sample of NV12 is one Cb,Cr pair); 0 for no plane.
  int planeHeight(int plane) const;
  int planeWidth(int plane) const;
  // bytesPerRow(plane) x planeHeight(plane).
  size_t planeSize(int plane) const;

  // Lock and unlock are kept for the callers' shape; memory is always addressable.
  void lock() const {}
  void unlock() const {}

  // Attachments (colour space and the like), free-form.
  Value& attachments() { return _attachments; }

  // Number of planes and bytes per pixel of plane 0 for a format, 0 when unknown.
  static int planeCountFor(uint32_t pixelFormat);
  static int bytesPerPixelFor(uint32_t pixelFormat);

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

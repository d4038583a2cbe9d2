// Camera frames as pixel buffers in the format and size asked: YUYV, UYVY and NV12 through libyuv,
// MJPEG through libjpeg-turbo. Lives on the stream's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "Platform/Media/PixelBuffer.h"

namespace brevant {

// Memory for frames, reused once a frame handed on is let go (that may happen on any thread). Keeps a
// few free blocks per layout; a frame in use keeps the pool alive.
class FramePool : public std::enable_shared_from_this<FramePool> {
 public:
  // A frame laid out as PixelBuffer::make lays it out; its pixels are not cleared.
  PixelBufferPtr take(uint32_t pixelFormat, int width, int height);

 private:
  using Key = std::tuple<uint32_t, int, int>;
  void giveBack(const Key& key, uint8_t* block);

  std::mutex _mutex;
  std::map<Key, std::vector<std::unique_ptr<uint8_t[]>>> _free;
};

class V4L2FrameConverter {
 public:
  // `outputPixelFormat` 0 keeps the camera's own layout ('yuvs', '2vuy', '420v'; MJPEG is decoded to
  // 'BGRA', as is a packed layout that must be scaled); 'BGRA', '420v' and '420f' are converted to.
  // `outputWidth`/`outputHeight` 0: the frame's size. Throws PlatformException for any other format.
  V4L2FrameConverter(uint32_t v4l2PixelFormat, int width, int height, uint32_t bytesPerLine,
                     uint32_t outputPixelFormat, int outputWidth, int outputHeight);
  ~V4L2FrameConverter();
  V4L2FrameConverter(const V4L2FrameConverter&) = delete;
  V4L2FrameConverter& operator=(const V4L2FrameConverter&) = delete;

  uint32_t outputPixelFormat() const { return _outFormat; }
  int outputWidth() const { return _outWidth; }
  int outputHeight() const { return _outHeight; }

  // One frame of `size` bytes; null with *why set when the frame cannot be read (too short, not JPEG).
  PixelBufferPtr convert(const uint8_t* data, size_t size, std::string* why);

 private:
  PixelBufferPtr decodeJpeg(const uint8_t* data, size_t size, std::string* why);
  PixelBufferPtr scaled(const PixelBufferPtr& frame);

  const uint32_t _v4l2Format;
  const int _width, _height;
  const uint32_t _bytesPerLine;
  uint32_t _outFormat = 0;
  int _outWidth = 0, _outHeight = 0;
  void* _jpeg = nullptr;  // tjhandle
  const std::shared_ptr<FramePool> _pool = std::make_shared<FramePool>();
};

}  // namespace brevant

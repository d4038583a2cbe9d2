// Decoded images (the stand-in for CGImage / NSImage): 8-bit BGRA pixels, and their JPEG files.
// Scaling through libyuv, JPEG through libjpeg-turbo.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Media/PixelBuffer.h"

namespace brevant {

// A plain value: made on one thread, read on any once handed on.
class Image {
 public:
  // Pixels B,G,R,A (zeroed), rows of bytesPerRow() bytes. Throws PlatformException for a size <= 0 or
  // above 2^28 pixels.
  static std::shared_ptr<Image> make(int width, int height);
  // A copy of a pixel buffer of any supported format, converted to BGRA. Throws PlatformException.
  static std::shared_ptr<Image> fromPixelBuffer(const PixelBuffer& buffer);
  // Decodes JPEG bytes. Throws PlatformException when the bytes are not a JPEG. A JPEG with damaged
  // scan data decodes to a whole image (the damaged part grey), as libjpeg's warnings allow.
  static std::shared_ptr<Image> decodeJpeg(const uint8_t* data, size_t size);

  int width() const { return _width; }
  int height() const { return _height; }
  uint8_t* data() { return _pixels.data(); }
  const uint8_t* data() const { return _pixels.data(); }
  size_t bytesPerRow() const { return size_t(_width) * 4; }

  // A new image of the given pixel size (box filter). Sizes < 1 become 1.
  std::shared_ptr<Image> scaled(int width, int height) const;
  // JPEG bytes at quality 0..100 (0 counts as 1), 4:2:0. Throws PlatformException on failure.
  std::vector<uint8_t> encodeJpeg(int quality = 90) const;

 private:
  int _width = 0;
  int _height = 0;
  std::vector<uint8_t> _pixels;
};
using ImagePtr = std::shared_ptr<Image>;

}  // namespace brevant

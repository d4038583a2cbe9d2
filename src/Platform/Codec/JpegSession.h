// The JPEG compression session (thumbnails): each frame becomes one baseline JPEG of the session's size,
// scaled from whatever size it has, in a sample whose format is kCMVideoCodecType_JPEG.
//
// Properties: Quality (0.0 to 1.0; 0.8 is JPEG quality 80; 0.75 until set), PixelAspectRatio
// ({HorizontalSpacing, VerticalSpacing}, kept and reported), the read-only
// UsingHardwareAcceleratedVideoEncoder (false). Input: the formats of every session, any size.
#pragma once

#include <cstdint>
#include <vector>

#include "Platform/Codec/CompressionSession.h"

namespace brevant {

// Properties are set from any thread; the JPEG coder lives on the session's thread.
class JpegSession final : public CompressionSession {
 public:
  static bool supportsSize(int32_t width, int32_t height);
  // JPEG quality 1..100 of a session quality 0.0..1.0.
  static int jpegQuality(double quality);

  JpegSession(int32_t width, int32_t height, OutputCallback outputCallback, void* outputCallbackRefCon);
  ~JpegSession() override;

 protected:
  OSStatus applyProperty(const std::string& key, const Value& value) override;
  OSStatus readProperty(const std::string& key, Value& value) const override;
  Output encode(const Frame& frame) override;
  bool acceptsPixelFormat(uint32_t pixelFormat) const override { return isConvertible(pixelFormat); }

 private:
  // Guarded by _propertiesMutex.
  double _quality = 0.75;
  Value _pixelAspectRatio;

  // Session thread only.
  bool toBgra(const PixelBuffer& image);  // into _bgra, rows of width * 4 bytes
  void* _compressor = nullptr;            // tjhandle
  std::vector<uint8_t> _bgra;
  std::vector<uint8_t> _scaled;
};

}  // namespace brevant

#include "Platform/Codec/JpegSession.h"

#include <turbojpeg.h>

#include <cmath>

#include "Platform/Media/BlockBuffer.h"
#include "Platform/Media/FormatDescription.h"
#include "Utils/GlobalSettings.h"
#include "Utils/Log.h"

namespace brevant {

bool JpegSession::supportsSize(int32_t width, int32_t height) {
  return width >= 1 && height >= 1 && width <= 65535 && height <= 65535;
}

int JpegSession::jpegQuality(double quality) {
  return int(std::clamp<long>(std::lround(quality * 100.0), 1, 100));
}

JpegSession::JpegSession(int32_t width, int32_t height, OutputCallback outputCallback,
                         void* outputCallbackRefCon)
    : CompressionSession(width, height, kCMVideoCodecType_JPEG, outputCallback, outputCallbackRefCon) {}

JpegSession::~JpegSession() {
  invalidate();
  if (_compressor) tjDestroy(static_cast<tjhandle>(_compressor));
}

OSStatus JpegSession::applyProperty(const std::string& key, const Value& value) {
  if (key == kVTCompressionPropertyKey_Quality) {
    auto q = asDouble(value);
    if (!q || !std::isfinite(*q) || *q < 0.0 || *q > 1.0) return kVTParameterErr;
    _quality = *q;
    return noErr;
  }
  if (key == kVTCompressionPropertyKey_PixelAspectRatio) {
    auto h = value.is_object() ? asInt32(value.value(kCVImageBufferPixelAspectRatioHorizontalSpacingKey, Value()))
                               : std::nullopt;
    auto v = value.is_object() ? asInt32(value.value(kCVImageBufferPixelAspectRatioVerticalSpacingKey, Value()))
                               : std::nullopt;
    if (!h || !v || *h <= 0 || *v <= 0) return kVTParameterErr;
    _pixelAspectRatio = value;
    return noErr;
  }
  if (key == kVTCompressionPropertyKey_UsingHardwareAcceleratedVideoEncoder) return kVTPropertyReadOnlyErr;
  return kVTPropertyNotSupportedErr;
}

OSStatus JpegSession::readProperty(const std::string& key, Value& value) const {
  if (key == kVTCompressionPropertyKey_Quality) {
    value = _quality;
  } else if (key == kVTCompressionPropertyKey_PixelAspectRatio) {
    value = _pixelAspectRatio;
  } else if (key == kVTCompressionPropertyKey_UsingHardwareAcceleratedVideoEncoder) {
    value = false;
  } else {
    return kVTPropertyNotSupportedErr;
  }
  return noErr;
}

CompressionSession::Output JpegSession::encode(const Frame& frame) {
  double quality = 0;
  {
    std::lock_guard lock(_propertiesMutex);
    quality = _quality;
  }
  if (!_compressor) _compressor = tjInitCompress();
  if (!_compressor) return {kVTAllocationFailedErr, nullptr};

  I420View yuv;
  if (!convertToI420(*frame.image, width(), height(), _i420, _scratch, yuv))
    return {kVTPixelTransferNotSupportedErr, nullptr};
  const unsigned char* planes[3] = {yuv.y, yuv.u, yuv.v};
  int strides[3] = {yuv.strideY, yuv.strideUV, yuv.strideUV};
  unsigned char* jpeg = nullptr;
  unsigned long jpegSize = 0;
  if (tjCompressFromYUVPlanes(static_cast<tjhandle>(_compressor), planes, width(), strides, height(), TJSAMP_420,
                              &jpeg, &jpegSize, jpegQuality(quality), TJFLAG_ACCURATEDCT) != 0) {
    BLOG_ERROR("JPEG compression failed: %s", tjGetErrorStr2(static_cast<tjhandle>(_compressor)));
    if (jpeg) tjFree(jpeg);
    return {kVTVideoEncoderMalfunctionErr, nullptr};
  }
  auto data = BlockBuffer::copy(jpeg, size_t(jpegSize));
  tjFree(jpeg);
  auto format = FormatDescription::makeVideo(kCMVideoCodecType_JPEG, width(), height());
  SampleTimingInfo timing{frame.duration, frame.pts, MediaTime::invalid()};
  return {noErr, SampleBuffer::make(std::move(data), std::move(format), 1, {timing}, {size_t(jpegSize)})};
}

}  // namespace brevant

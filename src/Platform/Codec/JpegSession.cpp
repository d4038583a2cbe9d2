/*
 * Turns each submitted frame into one standalone JPEG sample of the session's size. The base class
 * calls encode() on the session's thread, while the property hooks run under _propertiesMutex on
 * the caller's thread; encode() copies the quality under that lock, so a change counts from the
 * next frame encoded. A frame is brought to BGRA if needed, then scaled if its size differs, then
 * compressed. The compressor and the two pixel buffers are kept from frame to frame without a
 * lock, since only encode() and its helper use them while the thread runs.
 */
#include "Platform/Codec/JpegSession.h"

#include <libyuv.h>
#include <turbojpeg.h>

#include <cmath>

#include "Platform/Media/BlockBuffer.h"
#include "Platform/Media/FormatDescription.h"
#include "Platform/ValueConvert.h"
#include "Platform/LogSink.h"

namespace brevant {

bool JpegSession::supportsSize(int32_t width, int32_t height) {
  return width >= 1 && height >= 1 && width <= 65535 && height <= 65535;
}

// Maps 0..1 to TurboJPEG's 1..100: 0.85 gives 85, while 0.0 and 0.004 both round to 0 and are
// raised to 1.
int JpegSession::jpegQuality(double quality) {
  return int(std::clamp<long>(std::lround(quality * 100.0), 1, 100));
}

JpegSession::JpegSession(int32_t width, int32_t height, OutputCallback outputCallback,
                         void* outputCallbackRefCon)
    : CompressionSession(width, height, kCMVideoCodecType_JPEG, outputCallback, outputCallbackRefCon) {}

JpegSession::~JpegSession() {
  invalidate();
  // Null when no frame was ever encoded, as encode() creates the handle on first use.
  if (_compressor) tjDestroy(static_cast<tjhandle>(_compressor));
}

OSStatus JpegSession::applyProperty(const std::string& key, const Value& value) {
  if (key == kVTCompressionPropertyKey_Quality) {
    auto q = asDouble(value);
    // The finite test is needed for NaN, which would pass both range comparisons.
    if (!q || !std::isfinite(*q) || *q < 0.0 || *q > 1.0) return kVTParameterErr;
    _quality = *q;
    return noErr;
  }
  if (key == kVTCompressionPropertyKey_PixelAspectRatio) {
    auto h = value.is_object()
                 ? asInt32(value.value(kCVImageBufferPixelAspectRatioHorizontalSpacingKey, Value()))
                 : std::nullopt;
    auto v = value.is_object()
                 ? asInt32(value.value(kCVImageBufferPixelAspectRatioVerticalSpacingKey, Value()))
                 : std::nullopt;
    if (!h || !v || *h <= 0 || *v <= 0) return kVTParameterErr;
    // The object is kept whole, so it reads back just as it was given; a rejected one leaves the
    // previous value in place.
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

// Fills _bgra at the frame's own size with rows packed tightly (1920 pixels take 7680 bytes);
// scaling comes later. What libyuv calls ARGB lies in memory as B, G, R, A, which matches
// TJPF_BGRA in encode(). BGRA input never gets here.
bool JpegSession::toBgra(const PixelBuffer& image) {
  const int w = image.width();
  const int h = image.height();
  _bgra.resize(size_t(w) * h * 4);
  uint8_t* dst = _bgra.data();
  const int ds = w * 4;
  const uint8_t* p0 = image.baseAddress(0);
  const int s0 = int(image.bytesPerRow(0));
  switch (image.pixelFormat()) {
    case kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange:
    case kCVPixelFormatType_420YpCbCr8BiPlanarFullRange:
      return libyuv::NV12ToARGB(p0, s0, image.baseAddress(1), int(image.bytesPerRow(1)), dst, ds, w, h) == 0;
    case kCVPixelFormatType_420YpCbCr8Planar:
      return libyuv::I420ToARGB(p0, s0, image.baseAddress(1), int(image.bytesPerRow(1)), image.baseAddress(2),
                                int(image.bytesPerRow(2)), dst, ds, w, h) == 0;
    case kCVPixelFormatType_422YpCbCr8_yuvs:
      return libyuv::YUY2ToARGB(p0, s0, dst, ds, w, h) == 0;
    case kCVPixelFormatType_422YpCbCr8:
      return libyuv::UYVYToARGB(p0, s0, dst, ds, w, h) == 0;
    default:
      return false;
  }
}

CompressionSession::Output JpegSession::encode(const Frame& frame) {
  double quality = 0;
  {
    std::lock_guard lock(_propertiesMutex);
    quality = _quality;
  }
  // If creation fails, the handle stays null and the next frame tries again.
  if (!_compressor) _compressor = tjInitCompress();
  if (!_compressor) return {kVTAllocationFailedErr, nullptr};

  // JPEG's YCbCr is full range, the frames' is video range: go through BGRA.
  const PixelBuffer& image = *frame.image;
  // For planar formats this is only the luma plane until the conversion below replaces it.
  const uint8_t* bgra = image.baseAddress(0);
  int bgraStride = int(image.bytesPerRow(0));
  if (image.pixelFormat() != kCVPixelFormatType_32BGRA) {
    if (!toBgra(image)) return {kVTPixelTransferNotSupportedErr, nullptr};
    bgra = _bgra.data();
    bgraStride = image.width() * 4;
  }
  // Each side is scaled on its own, so a 640x480 frame in a 1280x720 session is stretched to fill
  // it.
  if (image.width() != width() || image.height() != height()) {
    _scaled.resize(size_t(width()) * height() * 4);
    if (libyuv::ARGBScale(bgra, bgraStride, image.width(), image.height(), _scaled.data(), width() * 4,
                          width(), height(), libyuv::kFilterBox) != 0)
      return {kVTPixelTransferNotSupportedErr, nullptr};
    bgra = _scaled.data();
    bgraStride = width() * 4;
  }
  // Starting from null makes TurboJPEG allocate the output, which must go back through tjFree, on
  // failure too.
  unsigned char* jpeg = nullptr;
  unsigned long jpegSize = 0;
  if (tjCompress2(static_cast<tjhandle>(_compressor), bgra, width(), bgraStride, height(), TJPF_BGRA, &jpeg,
                  &jpegSize, TJSAMP_420, jpegQuality(quality), TJFLAG_ACCURATEDCT) != 0) {
    PLOG_ERROR("JPEG compression failed: %s", tjGetErrorStr2(static_cast<tjhandle>(_compressor)));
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

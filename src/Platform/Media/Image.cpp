/*
 * Converts pixel buffers and JPEG data into BGRA images, scales them and encodes them as JPEG.
 * Each result image comes from make, which checks the size and allocates the pixels before libyuv
 * or TurboJPEG writes into them. Both libraries report failure by status, which is turned into a
 * PlatformException here; the half-filled image is then released by its shared pointer.
 */
#include "Platform/Media/Image.h"

#include <turbojpeg.h>

#include <algorithm>
#include <string>

#include "Platform/Error.h"
#include "libyuv/convert_argb.h"
#include "libyuv/planar_functions.h"
#include "libyuv/scale_argb.h"

namespace brevant {

namespace {

// Decoded images are held whole in memory: 2^28 pixels (1 GiB of BGRA) is the most we accept.
constexpr int64_t kMaxPixels = int64_t(1) << 28;

// Lets the handle be released on every way out, including the throws after it is created.
struct TjDeleter {
  void operator()(void* h) const { tjDestroy(h); }
};
using TjHandle = std::unique_ptr<void, TjDeleter>;

std::string sizeText(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

void checkSize(const char* what, int width, int height) {
  // The product is taken in 64 bits: 65536x65536 would overflow an int, but here gives 4294967296
  // and is refused. 16384x16384 is exactly 2^28 and passes. The sign tests are needed as well,
  // since two negative sides have a positive product.
  if (width <= 0 || height <= 0 || int64_t(width) * height > kMaxPixels) {
    throw PlatformException(std::string(what) + ": invalid image size " + sizeText(width, height));
  }
}

}  // namespace

std::shared_ptr<Image> Image::make(int width, int height) {
  checkSize("image", width, height);
  auto img = std::make_shared<Image>();
  img->_width = width;
  img->_height = height;
  // Four zero bytes are transparent black in BGRA, the content until something is drawn.
  img->_pixels.assign(size_t(width) * size_t(height) * 4, 0);
  return img;
}

std::shared_ptr<Image> Image::fromPixelBuffer(const PixelBuffer& buffer) {
  const int w = buffer.width();
  const int h = buffer.height();
  auto img = make(w, h);
  uint8_t* dst = img->data();
  const int dstStride = int(img->bytesPerRow());
  auto stride = [&](int plane) { return int(buffer.bytesPerRow(plane)); };
  int rc = -1;
  // libyuv's "ARGB" is B,G,R,A in memory, which is our BGRA.
  switch (buffer.pixelFormat()) {
    case kCVPixelFormatType_32BGRA:
      rc = libyuv::ARGBCopy(buffer.baseAddress(0), stride(0), dst, dstStride, w, h);
      break;
    case kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange:
      rc = libyuv::NV12ToARGB(buffer.baseAddress(0), stride(0), buffer.baseAddress(1), stride(1), dst,
                              dstStride, w, h);
      break;
    // Full-range luma uses 0 to 255, video range 16 to 235. The plain NV12ToARGB call expects
    // video range and would stretch the contrast and clip the ends, so this case passes the
    // full-range JPEG matrix.
    case kCVPixelFormatType_420YpCbCr8BiPlanarFullRange:
      rc = libyuv::NV12ToARGBMatrix(buffer.baseAddress(0), stride(0), buffer.baseAddress(1), stride(1), dst,
                                    dstStride, &libyuv::kYuvJPEGConstants, w, h);
      break;
    case kCVPixelFormatType_420YpCbCr8Planar:
      rc = libyuv::I420ToARGB(buffer.baseAddress(0), stride(0), buffer.baseAddress(1), stride(1),
                              buffer.baseAddress(2), stride(2), dst, dstStride, w, h);
      break;
    case kCVPixelFormatType_422YpCbCr8_yuvs:
      rc = libyuv::YUY2ToARGB(buffer.baseAddress(0), stride(0), dst, dstStride, w, h);
      break;
    case kCVPixelFormatType_422YpCbCr8:
      rc = libyuv::UYVYToARGB(buffer.baseAddress(0), stride(0), dst, dstStride, w, h);
      break;
    default:
      // The cases above are the whole list of supported formats; a new one needs its own libyuv
      // call with the right planes.
      throw PlatformException("image: unsupported pixel format '" + fourCCString(buffer.pixelFormat()) + "'");
  }
  if (rc != 0) {
    throw PlatformException("image: conversion from '" + fourCCString(buffer.pixelFormat()) + "' " +
                            sizeText(w, h) + " failed");
  }
  return img;
}

std::shared_ptr<Image> Image::scaled(int width, int height) const {
  // A side that was rounded down to 0 becomes 1, so a very thin image still scales: 0x50 gives
  // 1x50. The upper limit is left to make.
  width = std::max(width, 1);
  height = std::max(height, 1);
  auto out = make(width, height);
  // The box filter averages source pixels when shrinking strongly, which keeps fine detail from
  // flickering or aliasing.
  const int rc = libyuv::ARGBScale(data(), int(bytesPerRow()), _width, _height, out->data(),
                                   int(out->bytesPerRow()), width, height, libyuv::kFilterBox);
  if (rc != 0) {
    throw PlatformException("image: scaling " + sizeText(_width, _height) + " to " + sizeText(width, height) +
                            " failed");
  }
  return out;
}

std::vector<uint8_t> Image::encodeJpeg(int quality) const {
  if (_width <= 0 || _height <= 0) throw PlatformException("JPEG encoding: empty image");
  TjHandle handle(tjInitCompress());
  if (!handle) throw PlatformException(std::string("JPEG encoding: ") + tjGetErrorStr2(nullptr));
  // libjpeg's scale starts at 1.
  quality = std::clamp(quality, 1, 100);
  unsigned char* jpeg = nullptr;
  unsigned long jpegSize = 0;
  // Starting from a null pointer makes TurboJPEG allocate the output itself. 4:2:0 halves the
  // chroma both ways, and alpha is lost because JPEG has none.
  const int rc = tjCompress2(handle.get(), data(), _width, int(bytesPerRow()), _height, TJPF_BGRA, &jpeg,
                             &jpegSize, TJSAMP_420, quality, 0);
  // Takes the buffer over before the status is checked, so it is freed on failure and also if the
  // copy into the vector throws. Memory from TurboJPEG has to go back through tjFree.
  std::unique_ptr<unsigned char, decltype(&tjFree)> owned(jpeg, &tjFree);
  if (rc != 0 || !jpeg) {
    throw PlatformException(std::string("JPEG encoding failed: ") + tjGetErrorStr2(handle.get()));
  }
  return std::vector<uint8_t>(jpeg, jpeg + jpegSize);
}

std::shared_ptr<Image> Image::decodeJpeg(const uint8_t* data, size_t size) {
  if (!data || size == 0) throw PlatformException("JPEG decoding: no data");
  // unsigned long has only 32 bits on some platforms; this bound keeps the casts below from
  // cutting the size.
  if (size > 0xFFFFFFFFu) throw PlatformException("JPEG decoding: data too large");
  TjHandle handle(tjInitDecompress());
  if (!handle) throw PlatformException(std::string("JPEG decoding: ") + tjGetErrorStr2(nullptr));
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  // Reads the header alone, so the size is known and checked before any pixels are allocated. A
  // header that claims 65535x65535 is refused at once.
  if (tjDecompressHeader3(handle.get(), data, static_cast<unsigned long>(size), &width, &height, &subsamp,
                          &colorspace) != 0) {
    throw PlatformException(std::string("JPEG decoding: not a JPEG image (") + tjGetErrorStr2(handle.get()) +
                            ")");
  }
  // make checks again, but this call names JPEG decoding in the message.
  checkSize("JPEG decoding", width, height);
  auto img = make(width, height);
  // JPEG has no alpha, so TurboJPEG fills that byte with 255 and the image is opaque.
  const int rc = tjDecompress2(handle.get(), data, static_cast<unsigned long>(size), img->data(), width,
                               int(img->bytesPerRow()), height, TJPF_BGRA, 0);
  // A warning (for example a truncated scan) still leaves a whole image behind.
  if (rc != 0 && tjGetErrorCode(handle.get()) != TJERR_WARNING) {
    throw PlatformException(std::string("JPEG decoding failed: ") + tjGetErrorStr2(handle.get()));
  }
  return img;
}

}  // namespace brevant

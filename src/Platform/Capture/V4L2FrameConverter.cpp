/*
 * Turns one raw camera frame at a time into a pixel buffer whose layout and size the constructor
 * settles. Packed and NV12 frames are length-checked, converted at camera size and then resized by
 * scaled(). JPEG frames take their own path through decodeJpeg(), which works in BGRA and goes to
 * NV12 as its last step. The buffers come from a FramePool whose blocks travel inside the wrapped
 * buffer and return through its release callback, so a frame still held may outlive the converter.
 * The pool's mutex guards the free lists alone; the converter's own members have no lock.
 */
#include "Platform/Capture/V4L2FrameConverter.h"

#include <libyuv.h>
#include <linux/videodev2.h>
#include <turbojpeg.h>

#include "Platform/Error.h"
#include "Platform/Media/FourCC.h"

namespace brevant {

namespace {
bool isJpeg(uint32_t f) { return f == V4L2_PIX_FMT_MJPEG || f == V4L2_PIX_FMT_JPEG; }
bool isNV12(uint32_t f) {
  return f == kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange || f == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
}
// The constructor refuses unknown formats before it calls this, so the default case is reached by
// the two JPEG formats, which have no raw layout to keep.
uint32_t ownLayout(uint32_t v4l2) {
  switch (v4l2) {
    case V4L2_PIX_FMT_YUYV:
      return kCVPixelFormatType_422YpCbCr8_yuvs;
    case V4L2_PIX_FMT_UYVY:
      return kCVPixelFormatType_422YpCbCr8;
    case V4L2_PIX_FMT_NV12:
      return kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
    default:
      return kCVPixelFormatType_32BGRA;
  }
}
// Works for any positive `a`, not just powers of two: 1921 aligned to 64 is (1921 + 63) / 64 = 31,
// times 64 = 1984.
size_t alignUp(size_t n, size_t a) { return (n + a - 1) / a * a; }
// Counts free blocks of one format and size; blocks still inside a frame are not limited by it.
constexpr size_t kKeptPerLayout = 4;
}  // namespace

PixelBufferPtr FramePool::take(uint32_t pixelFormat, int width, int height) {
  const int planes = PixelBuffer::planeCountFor(pixelFormat);
  if (planes < 1 || planes > 2 || width <= 0 || height <= 0 || width > 16384 || height > 16384)
    return PixelBuffer::make(pixelFormat, width, height);  // its own checks and errors
  // The planes lie one after another in a single block. NV12 at 1279x719: both rows round up to
  // 1280 bytes, luma has 719 rows and chroma 360, so chroma starts at 920320 and the block takes
  // 1381120 bytes.
  size_t rowBytes[2] = {}, offsets[2] = {};
  size_t total = 0;
  for (int p = 0; p < planes; ++p) {
    // Odd widths round up to a whole pixel pair, since two pixels share their chroma: a packed
    // 4:2:2 row of 1279 pixels needs 2560 bytes.
    const size_t minRow = pixelFormat == kCVPixelFormatType_32BGRA ? size_t(width) * 4
                          : isNV12(pixelFormat)                  ? (p == 0 ? size_t(width) : size_t(width + 1) / 2 * 2)
                                                                 : size_t(width + 1) / 2 * 4;
    const size_t rows = p == 0 ? size_t(height) : size_t(height + 1) / 2;
    rowBytes[p] = alignUp(minRow, 64);
    offsets[p] = total;
    total += rowBytes[p] * rows;
  }
  // Row bytes and total follow from these three values alone, so a block found under the key has
  // exactly the size needed and no size has to be stored with it.
  const Key key{pixelFormat, width, height};
  uint8_t* block = nullptr;
  {
    std::lock_guard lock(_mutex);
    auto& list = _free[key];
    if (!list.empty()) {
      block = list.back().release();
      list.pop_back();
    }
  }
  // Allocated outside the lock, so a large allocation does not hold up a frame being given back on
  // another thread.
  if (!block) block = new uint8_t[total];
  uint8_t* planePtrs[2] = {block + offsets[0], block + offsets[1]};
  // Until the wrapped buffer exists nothing else owns the block, so a throw has to delete it here.
  try {
    // The captured shared pointer keeps the pool alive for the callback. shared_from_this()
    // requires that the pool itself is held by a shared_ptr, as `_pool` is.
    return PixelBuffer::wrap(pixelFormat, width, height, planes, planePtrs, rowBytes,
                             [pool = shared_from_this(), key, block] { pool->giveBack(key, block); });
  } catch (...) {
    delete[] block;
    throw;
  }
}

void FramePool::giveBack(const Key& key, uint8_t* block) {
  // Owned before the lock is taken: when the list is full, or growing it throws, the block is
  // deleted as this leaves scope, after the mutex has been released.
  std::unique_ptr<uint8_t[]> owned(block);
  std::lock_guard lock(_mutex);
  auto& list = _free[key];
  if (list.size() < kKeptPerLayout) list.push_back(std::move(owned));
}

V4L2FrameConverter::V4L2FrameConverter(uint32_t v4l2PixelFormat, int width, int height, uint32_t bytesPerLine,
                                       uint32_t outputPixelFormat, int outputWidth, int outputHeight)
    : _v4l2Format(v4l2PixelFormat), _width(width), _height(height), _bytesPerLine(bytesPerLine) {
  if (width <= 0 || height <= 0 || width > 16384 || height > 16384)
    throw PlatformException("camera frame size " + std::to_string(width) + "x" + std::to_string(height) +
                            " is not usable");
  if (v4l2PixelFormat != V4L2_PIX_FMT_YUYV && v4l2PixelFormat != V4L2_PIX_FMT_UYVY &&
      v4l2PixelFormat != V4L2_PIX_FMT_NV12 && !isJpeg(v4l2PixelFormat))
    throw PlatformException("camera pixel format " + fourCCString(v4l2PixelFormat) + " is not supported");
  // Each side falls back on its own: 640 by 0 asked of a 1280x720 camera gives 640x720, with no
  // regard for the aspect ratio.
  _outWidth = outputWidth > 0 ? outputWidth : width;
  _outHeight = outputHeight > 0 ? outputHeight : height;
  const bool scaling = _outWidth != width || _outHeight != height;
  if (outputPixelFormat == 0) {
    _outFormat = ownLayout(v4l2PixelFormat);
    // scaled() can resize BGRA and NV12 but not packed 4:2:2, so a packed layout is given up as
    // soon as either side differs.
    if (scaling && _outFormat != kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange) _outFormat = kCVPixelFormatType_32BGRA;
  } else if (outputPixelFormat == kCVPixelFormatType_32BGRA || isNV12(outputPixelFormat)) {
    _outFormat = outputPixelFormat;
  } else {
    throw PlatformException("camera frames cannot be handed on as " + fourCCString(outputPixelFormat));
  }
  // The least bytes a row can have: 641 packed pixels need 1284, and NV12 needs one byte per luma
  // pixel. convert() relies on this when it copies whole pixel pairs from each row. JPEG data has
  // no rows, hence 0.
  const uint32_t minLine = isJpeg(v4l2PixelFormat) ? 0
                           : v4l2PixelFormat == V4L2_PIX_FMT_NV12 ? uint32_t(width)
                                                                   : uint32_t((width + 1) / 2 * 4);
  if (_bytesPerLine < minLine) throw PlatformException("camera gave rows shorter than its width");
  if (isJpeg(v4l2PixelFormat)) {
    _jpeg = tjInitDecompress();
    if (!_jpeg) throw PlatformException("cannot make a JPEG decoder");
  }
}

V4L2FrameConverter::~V4L2FrameConverter() {
  if (_jpeg) tjDestroy(static_cast<tjhandle>(_jpeg));
}

// `why` must not be null, as the failure paths write through it; on success it is left as it was.
PixelBufferPtr V4L2FrameConverter::convert(const uint8_t* data, size_t size, std::string* why) {
  if (isJpeg(_v4l2Format)) return decodeJpeg(data, size, why);

  // NV12 chroma adds half the rows, rounded up: 640x480 with 640 bytes per line is 720 rows, or
  // 460800 bytes. A longer frame is accepted and its excess ignored.
  const size_t rows = _v4l2Format == V4L2_PIX_FMT_NV12 ? size_t(_height) + size_t(_height + 1) / 2 : size_t(_height);
  if (size < size_t(_bytesPerLine) * rows) {
    *why = "frame of " + std::to_string(size) + " bytes is too short";
    return nullptr;
  }
  PixelBufferPtr frame = _pool->take(_outFormat, _width, _height);
  const int stride = int(_bytesPerLine);
  uint8_t* d0 = frame->baseAddress(0);
  const int s0 = int(frame->bytesPerRow(0));
  switch (_v4l2Format) {
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_UYVY: {
      const bool yuyv = _v4l2Format == V4L2_PIX_FMT_YUYV;
      // libyuv names ARGB after the little-endian word, so the bytes in memory are B, G, R, A,
      // which is the 32BGRA layout.
      if (frame->pixelFormat() == kCVPixelFormatType_32BGRA) {
        (yuyv ? libyuv::YUY2ToARGB : libyuv::UYVYToARGB)(data, stride, d0, s0, _width, _height);
      } else if (isNV12(frame->pixelFormat())) {
        (yuyv ? libyuv::YUY2ToNV12 : libyuv::UYVYToNV12)(data, stride, d0, s0, frame->baseAddress(1),
                                                       int(frame->bytesPerRow(1)), _width, _height);
      } else {
        // Input and output layouts are equal here, so the row is copied as plain bytes; just the
        // strides may differ.
        libyuv::CopyPlane(data, stride, d0, s0, (_width + 1) / 2 * 4, _height);
      }
      break;
    }
    case V4L2_PIX_FMT_NV12: {
      // Chroma follows the last luma row directly and shares its stride, padding included.
      const uint8_t* uv = data + size_t(stride) * size_t(_height);
      if (frame->pixelFormat() == kCVPixelFormatType_32BGRA) {
        libyuv::NV12ToARGB(data, stride, uv, stride, d0, s0, _width, _height);
      } else {
        libyuv::NV12Copy(data, stride, uv, stride, d0, s0, frame->baseAddress(1), int(frame->bytesPerRow(1)),
                         _width, _height);
      }
      break;
    }
  }
  return scaled(frame);
}

// The size comes from each JPEG header and not from the one given to the constructor, so a frame
// of another size still comes out at the output size.
PixelBufferPtr V4L2FrameConverter::decodeJpeg(const uint8_t* data, size_t size, std::string* why) {
  auto tj = static_cast<tjhandle>(_jpeg);
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  if (size == 0 || size > 0xFFFFFFFFu ||
      tjDecompressHeader3(tj, data, (unsigned long)size, &w, &h, &subsamp, &colorspace) < 0) {
    *why = std::string("not a JPEG frame: ") + tjGetErrorStr2(tj);
    return nullptr;
  }
  if (w <= 0 || h <= 0 || w > 16384 || h > 16384) {
    *why = "JPEG frame of " + std::to_string(w) + "x" + std::to_string(h);
    return nullptr;
  }
  PixelBufferPtr bgra = _pool->take(kCVPixelFormatType_32BGRA, w, h);
  // A warning means that the decoder got through damaged data with a usable picture; such a frame
  // is kept, and other errors drop it.
  if (tjDecompress2(tj, data, (unsigned long)size, bgra->baseAddress(0), w, int(bgra->bytesPerRow(0)), h, TJPF_BGRA,
                    TJFLAG_FASTDCT) < 0 &&
      tjGetErrorCode(tj) != TJERR_WARNING) {
    *why = std::string("JPEG frame cannot be decoded: ") + tjGetErrorStr2(tj);
    return nullptr;
  }
  // Cameras send JPEG without transparency: alpha is already 0xFF.
  if (w != _outWidth || h != _outHeight) {
    PixelBufferPtr out = _pool->take(kCVPixelFormatType_32BGRA, _outWidth, _outHeight);
    libyuv::ARGBScale(bgra->baseAddress(0), int(bgra->bytesPerRow(0)), w, h, out->baseAddress(0),
                      int(out->bytesPerRow(0)), _outWidth, _outHeight, libyuv::kFilterBilinear);
    // Lets go of the full-size picture, whose block can then be reused.
    bgra = out;
  }
  // Conversion to NV12 comes after scaling, so it handles output-size pixels and one scaler serves
  // both output formats.
  if (!isNV12(_outFormat)) return bgra;
  PixelBufferPtr nv12 = _pool->take(_outFormat, _outWidth, _outHeight);
  libyuv::ARGBToNV12(bgra->baseAddress(0), int(bgra->bytesPerRow(0)), nv12->baseAddress(0),
                     int(nv12->bytesPerRow(0)), nv12->baseAddress(1), int(nv12->bytesPerRow(1)), _outWidth,
                     _outHeight);
  return nv12;
}

// Returns the same buffer, without a copy, when the size already fits. The else branch may assume
// NV12, because the constructor allows no packed output when scaling.
PixelBufferPtr V4L2FrameConverter::scaled(const PixelBufferPtr& frame) {
  if (frame->width() == _outWidth && frame->height() == _outHeight) return frame;
  PixelBufferPtr out = _pool->take(frame->pixelFormat(), _outWidth, _outHeight);
  if (frame->pixelFormat() == kCVPixelFormatType_32BGRA) {
    libyuv::ARGBScale(frame->baseAddress(0), int(frame->bytesPerRow(0)), frame->width(), frame->height(),
                      out->baseAddress(0), int(out->bytesPerRow(0)), _outWidth, _outHeight, libyuv::kFilterBilinear);
  } else {
    libyuv::NV12Scale(frame->baseAddress(0), int(frame->bytesPerRow(0)), frame->baseAddress(1),
                      int(frame->bytesPerRow(1)), frame->width(), frame->height(), out->baseAddress(0),
                      int(out->bytesPerRow(0)), out->baseAddress(1), int(out->bytesPerRow(1)), _outWidth,
                      _outHeight, libyuv::kFilterBilinear);
  }
  return out;
}

}  // namespace brevant

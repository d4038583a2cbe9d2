/*
 * Builds shared video frames, either over one zeroed block of their own or over planes that belong
 * to someone else. Both routes take the plane count from the pixel format, reject bad input before
 * an object exists, and then fill the same plane pointers and row strides, so the accessors work
 * alike for both. The per-format switches must agree with each other: one decides which formats
 * are accepted, another sizes the allocation or checks the caller's strides. Destruction frees the
 * owned block or runs the release callback.
 */
#include "Platform/Media/PixelBuffer.h"

#include <cstring>
#include <limits>
#include <string>

#include "Platform/Error.h"

namespace brevant {

namespace {

constexpr size_t kRowAlignment = 64;

// Rounds n up to a multiple of a: 100 with 64 gives 163 / 64 = 2, so 128; an exact multiple stays
// as it is.
size_t alignUp(size_t n, size_t a) { return (n + a - 1) / a * a; }

// Smallest bytes per row of a plane.
size_t minRowBytes(uint32_t format, int width, int plane) {
  const size_t w = size_t(width);
  // Rounded up so that an odd last column keeps its chroma: width 5 gives 3, hence 6 bytes per
  // interleaved chroma row and 12 per packed row.
  const size_t cw = (w + 1) / 2;
  switch (format) {
    case kCVPixelFormatType_32BGRA:
      return w * 4;
    case kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange:
    case kCVPixelFormatType_420YpCbCr8BiPlanarFullRange:
      return plane == 0 ? w : cw * 2;
    case kCVPixelFormatType_420YpCbCr8Planar:
      return plane == 0 ? w : cw;
    case kCVPixelFormatType_422YpCbCr8_yuvs:
    case kCVPixelFormatType_422YpCbCr8:
      return cw * 4;  // a pair of pixels shares 4 bytes; an odd last pixel takes a whole pair
    default:
      // make and wrap turn unknown formats away before asking. A format added to planeCountFor but
      // not here would get rows of 0 bytes from make and pass any stride in wrap.
      return 0;
  }
}

std::string formatText(uint32_t format) { return "'" + fourCCString(format) + "'"; }

}  // namespace

int PixelBuffer::planeCountFor(uint32_t pixelFormat) {
  switch (pixelFormat) {
    case kCVPixelFormatType_32BGRA:
    case kCVPixelFormatType_422YpCbCr8_yuvs:
    case kCVPixelFormatType_422YpCbCr8:
      return 1;
    case kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange:
    case kCVPixelFormatType_420YpCbCr8BiPlanarFullRange:
      return 2;
    case kCVPixelFormatType_420YpCbCr8Planar:
      return 3;
    default:
      return 0;
  }
}

// For the packed 4:2:2 formats 2 is the average over a pair, so width times this falls short for
// odd widths: 5 pixels give 10, while the row needs 12 bytes.
int PixelBuffer::bytesPerPixelFor(uint32_t pixelFormat) {
  switch (pixelFormat) {
    case kCVPixelFormatType_32BGRA:
      return 4;
    case kCVPixelFormatType_422YpCbCr8_yuvs:
    case kCVPixelFormatType_422YpCbCr8:
      return 2;
    case kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange:
    case kCVPixelFormatType_420YpCbCr8BiPlanarFullRange:
    case kCVPixelFormatType_420YpCbCr8Planar:
      return 1;
    default:
      return 0;
  }
}

int PixelBuffer::planeHeight(int plane) const {
  if (plane < 0 || plane >= _planeCount) return 0;
  // Planes after the first exist only in the 4:2:0 formats, so they are always halved: 5 rows of
  // luma go with 3 of chroma.
  return plane == 0 ? _height : (_height + 1) / 2;
}

int PixelBuffer::planeWidth(int plane) const {
  if (plane < 0 || plane >= _planeCount) return 0;
  return plane == 0 ? _width : (_width + 1) / 2;
}

size_t PixelBuffer::planeSize(int plane) const {
  // The range check also guards the array index, and the size includes the padding at the end of
  // each row.
  return plane < 0 || plane >= _planeCount ? 0 : _bytesPerRow[plane] * size_t(planeHeight(plane));
}

std::shared_ptr<PixelBuffer> PixelBuffer::make(uint32_t pixelFormat, int width, int height) {
  const int planes = planeCountFor(pixelFormat);
  if (planes == 0) throw PlatformException("pixel buffer: unsupported pixel format " + formatText(pixelFormat));
  // The limit keeps every size computation far from overflow (a 64k x 64k BGRA frame is 16 GiB).
  if (width <= 0 || height <= 0 || width > 65536 || height > 65536) {
    throw PlatformException("pixel buffer: invalid size " + std::to_string(width) + "x" + std::to_string(height));
  }
  // The constructor is private, which rules out std::make_shared.
  std::shared_ptr<PixelBuffer> b(new PixelBuffer());
  b->_format = pixelFormat;
  b->_width = width;
  b->_height = height;
  // planeHeight reads _height and _planeCount, so both must be set before the loop below; with a
  // count of 0 each plane would measure 0 rows.
  b->_planeCount = planes;
  size_t offsets[kMaxPlanes] = {};
  size_t total = 0;
  for (int p = 0; p < planes; ++p) {
    // Strides are multiples of 64, so the plane offsets are too. NV12 at 100x50 has rows of 128
    // bytes in both planes: the second starts at 6400, and the total is 6400 + 3200 = 9600.
    b->_bytesPerRow[p] = alignUp(minRowBytes(pixelFormat, width, p), kRowAlignment);
    offsets[p] = total;
    total += b->_bytesPerRow[p] * size_t(b->planeHeight(p));
  }
  // Zeroed, so that padding bytes handed to encoders are defined.
  b->_owned = std::make_unique<uint8_t[]>(total + kRowAlignment);
  auto base = reinterpret_cast<uintptr_t>(b->_owned.get());
  // Moves the start up by 0 to 63 bytes, which the extra kRowAlignment bytes cover. _owned keeps
  // the unshifted pointer, the one that must be freed.
  uint8_t* aligned = b->_owned.get() + (alignUp(base, kRowAlignment) - base);
  for (int p = 0; p < planes; ++p) b->_planes[p] = aligned + offsets[p];
  return b;
}

std::shared_ptr<PixelBuffer> PixelBuffer::wrap(uint32_t pixelFormat, int width, int height, int planeCount,
                                               uint8_t* const planes[], const size_t bytesPerRow[],
                                               std::function<void()> release) {
  const int expected = planeCountFor(pixelFormat);
  if (expected == 0) throw PlatformException("pixel buffer: unsupported pixel format " + formatText(pixelFormat));
  if (width <= 0 || height <= 0 || width > 65536 || height > 65536) {
    throw PlatformException("pixel buffer: invalid size " + std::to_string(width) + "x" + std::to_string(height));
  }
  if (planeCount != expected) {
    throw PlatformException("pixel buffer: format " + formatText(pixelFormat) + " has " +
                            std::to_string(expected) + " planes, got " + std::to_string(planeCount));
  }
  for (int p = 0; p < planeCount; ++p) {
    if (!planes || !planes[p]) throw PlatformException("pixel buffer: plane " + std::to_string(p) + " is null");
    // Only the minimum is required; a caller's rows need not be aligned to 64 as those of make
    // are.
    if (!bytesPerRow || bytesPerRow[p] < minRowBytes(pixelFormat, width, p)) {
      throw PlatformException("pixel buffer: bytes per row of plane " + std::to_string(p) +
                              " too small for width " + std::to_string(width));
    }
  }
  std::shared_ptr<PixelBuffer> b(new PixelBuffer());
  b->_format = pixelFormat;
  b->_width = width;
  b->_height = height;
  b->_planeCount = planeCount;
  for (int p = 0; p < planeCount; ++p) {
    b->_planes[p] = planes[p];
    b->_bytesPerRow[p] = bytesPerRow[p];
  }
  // Stored last, after all checks have passed, so a throw above cannot run it and the memory stays
  // with the caller.
  b->_release = std::move(release);
  return b;
}

PixelBuffer::~PixelBuffer() {
  // Empty for buffers from make, and for wrapped ones given no callback; calling an empty
  // std::function would throw.
  if (_release) _release();
}

}  // namespace brevant

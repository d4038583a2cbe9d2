/*
 * Asks an open node what it can capture and turns the answers into device formats.
 * enumerateV4L2Formats walks three nested lists: pixel formats, the sizes of each, and the frame
 * rates of each size. A combination becomes a format only if its pixel format is known here and it
 * has a usable rate. The driver's own pixel format code travels along as an extension, where
 * v4l2PixelFormatOf finds it again when a stream is opened.
 */
#include "Platform/Capture/V4L2Formats.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <numeric>

namespace brevant {

namespace {

constexpr uint32_t kMaxEntries = 64;  // a driver that never says "no more" is not followed further
constexpr uint32_t kMaxSide = 16384;

struct Size {
  uint32_t width, height;
  bool operator==(const Size&) const = default;
};

std::vector<Size> frameSizes(V4L2Device& device, int fd, uint32_t pixelFormat) {
  std::vector<Size> sizes;
  auto add = [&](uint32_t w, uint32_t h) {
    // Sizes of zero or beyond the limit are left out, and a size the driver repeats is listed
    // once.
    if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide) return;
    if (std::find(sizes.begin(), sizes.end(), Size{w, h}) == sizes.end()) sizes.push_back({w, h});
  };
  for (uint32_t i = 0; i < kMaxEntries; ++i) {
    v4l2_frmsizeenum e{};
    e.index = i;
    e.pixel_format = pixelFormat;
    if (xioctl(device, fd, VIDIOC_ENUM_FRAMESIZES, &e) < 0) break;
    if (e.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
      add(e.discrete.width, e.discrete.height);
      continue;
    }
    // A range of sizes: the common sizes inside it, and its largest.
    const auto& s = e.stepwise;
    // A step of 0 counts as 1, since the remainders below divide by it.
    const uint32_t stepW = std::max<uint32_t>(s.step_width, 1), stepH = std::max<uint32_t>(s.step_height, 1);
    static constexpr Size kCommon[] = {{320, 240}, {640, 480}, {1280, 720}, {1920, 1080}, {3840, 2160}};
    for (const Size& c : kCommon) {
      // The range is tested first, so the unsigned subtractions cannot wrap. With a minimum width
      // of 160 and a step of 16, 640 fits: 480 is 30 steps. With a step of 36 it would not.
      if (c.width >= s.min_width && c.width <= s.max_width && c.height >= s.min_height &&
          c.height <= s.max_height && (c.width - s.min_width) % stepW == 0 && (c.height - s.min_height) % stepH == 0)
        add(c.width, c.height);
    }
    // The largest size may also be a common one; add() then drops the repeat.
    add(s.max_width, s.max_height);
    break;  // a stepwise or continuous answer is the only one
  }
  return sizes;
}

// The shortest interval gives the highest rate: 1/60 and 1/15 make a range of 15 to 60 frames per
// second. Both fractions must have passed usable(), as the numerators are divided by and the
// values go into signed fields.
FrameRateRange rangeOf(const v4l2_fract& shortest, const v4l2_fract& longest) {
  FrameRateRange r;
  r.maxFrameRate = double(shortest.denominator) / shortest.numerator;
  r.minFrameRate = double(longest.denominator) / longest.numerator;
  r.minFrameDuration = MediaTime::make(shortest.numerator, int32_t(shortest.denominator));
  r.maxFrameDuration = MediaTime::make(longest.numerator, int32_t(longest.denominator));
  return r;
}

bool usable(const v4l2_fract& f) {
  return f.numerator > 0 && f.denominator > 0 && f.denominator <= uint32_t(INT32_MAX) && f.numerator <= uint32_t(INT32_MAX);
}

std::vector<FrameRateRange> frameRates(V4L2Device& device, int fd, uint32_t pixelFormat, const Size& size) {
  std::vector<FrameRateRange> ranges;
  auto add = [&](const FrameRateRange& r) {
    if (std::find(ranges.begin(), ranges.end(), r) == ranges.end()) ranges.push_back(r);
  };
  for (uint32_t i = 0; i < kMaxEntries; ++i) {
    v4l2_frmivalenum e{};
    e.index = i;
    e.pixel_format = pixelFormat;
    e.width = size.width;
    e.height = size.height;
    if (xioctl(device, fd, VIDIOC_ENUM_FRAMEINTERVALS, &e) < 0) break;
    if (e.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
      // A single interval becomes a range whose two ends are equal.
      if (usable(e.discrete)) add(rangeOf(e.discrete, e.discrete));
      continue;
    }
    // Both ends have to be usable, and a range with its ends swapped is dropped. Either way the
    // loop ends, since such an answer covers all intervals.
    if (usable(e.stepwise.min) && usable(e.stepwise.max)) {
      FrameRateRange r = rangeOf(e.stepwise.min, e.stepwise.max);
      if (r.minFrameRate <= r.maxFrameRate) add(r);
    }
    break;
  }
  return ranges;
}

int32_t fieldCount(V4L2Device& device, int fd, uint32_t pixelFormat, const Size& size) {
  v4l2_format f{};
  f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  f.fmt.pix.pixelformat = pixelFormat;
  f.fmt.pix.width = size.width;
  f.fmt.pix.height = size.height;
  f.fmt.pix.field = V4L2_FIELD_ANY;
  // VIDIOC_TRY_FMT answers what the driver would choose without changing the node. If it refuses,
  // the frames count as progressive.
  if (xioctl(device, fd, VIDIOC_TRY_FMT, &f) < 0) return 1;
  switch (f.fmt.pix.field) {
    // Two fields for interlaced frames, and also for layouts that deliver single or alternating
    // fields.
    case V4L2_FIELD_INTERLACED:
    case V4L2_FIELD_INTERLACED_TB:
    case V4L2_FIELD_INTERLACED_BT:
    case V4L2_FIELD_SEQ_TB:
    case V4L2_FIELD_SEQ_BT:
    case V4L2_FIELD_ALTERNATE:
    case V4L2_FIELD_TOP:
    case V4L2_FIELD_BOTTOM:
      return 2;
    default:
      return 1;
  }
}

}  // namespace

// Returns 0 for a pixel format not handled here, which makes the enumeration skip it. Both JPEG
// codes share one subtype, so the way back from a subtype would be ambiguous.
uint32_t subtypeForV4L2(uint32_t v4l2PixelFormat) {
  switch (v4l2PixelFormat) {
    case V4L2_PIX_FMT_YUYV:
      return kCVPixelFormatType_422YpCbCr8_yuvs;
    case V4L2_PIX_FMT_UYVY:
      return kCVPixelFormatType_422YpCbCr8;
    case V4L2_PIX_FMT_NV12:
      return kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_JPEG:
      return fourCC("dmb1");
    default:
      return 0;
  }
}

uint32_t v4l2PixelFormatOf(const CaptureDeviceFormat& format) {
  if (!format.formatDescription) return 0;
  const Value v = format.formatDescription->extension(kV4L2PixelFormatExtension);
  // 0 also stands for a format without the extension, such as one not made here; the stream
  // refuses it.
  return v.is_number_unsigned() ? v.get<uint32_t>() : 0;
}

std::vector<CaptureDeviceFormatPtr> enumerateV4L2Formats(V4L2Device& device, int fd) {
  std::vector<CaptureDeviceFormatPtr> formats;
  std::vector<uint32_t> seen;
  for (uint32_t i = 0; i < kMaxEntries; ++i) {
    v4l2_fmtdesc d{};
    d.index = i;
    d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(device, fd, VIDIOC_ENUM_FMT, &d) < 0) break;
    const uint32_t subtype = subtypeForV4L2(d.pixelformat);
    // A pixel format the driver lists twice is taken once, or its sizes would all appear again.
    if (!subtype || std::find(seen.begin(), seen.end(), d.pixelformat) != seen.end()) continue;
    seen.push_back(d.pixelformat);
    for (const Size& size : frameSizes(device, fd, d.pixelformat)) {
      auto ranges = frameRates(device, fd, d.pixelformat, size);
      // Without a usable frame rate the size is not offered. If that leaves a node with no formats
      // at all, the backend does not list it as a camera.
      if (ranges.empty()) continue;
      Value extensions = Value::object();
      extensions[kCMFormatDescriptionExtension_FieldCount] = fieldCount(device, fd, d.pixelformat, size);
      // Kept as an unsigned number, the only kind v4l2PixelFormatOf accepts.
      extensions[kV4L2PixelFormatExtension] = d.pixelformat;
      auto format = std::make_shared<CaptureDeviceFormat>();
      format->mediaType = MediaType::video;
      format->formatDescription =
          FormatDescription::makeVideo(subtype, int32_t(size.width), int32_t(size.height), std::move(extensions));
      format->videoSupportedFrameRateRanges = std::move(ranges);
      // The driver's order is kept, and the camera starts with the first entry as its active
      // format.
      formats.push_back(std::move(format));
    }
  }
  return formats;
}

}  // namespace brevant

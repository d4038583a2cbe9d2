// The formats of a V4L2 capture node as capture formats: one per pixel format and frame size, with the
// frame rates of ENUM_FRAMEINTERVALS (a discrete interval is one rate, a stepwise or continuous one a
// range) and the field order that TRY_FMT gives. Any thread (one caller per open node).
#pragma once

#include <linux/videodev2.h>

#include <cstdint>
#include <vector>

#include "Platform/Capture/CaptureDevice.h"
#include "Platform/Capture/V4L2Device.h"

namespace brevant {

// Extension of a camera format's description: the V4L2 pixel format it is captured in.
inline constexpr const char* kV4L2PixelFormatExtension = "V4L2PixelFormat";

// The four-character code of a V4L2 pixel format ('yuvs' YUYV, '2vuy' UYVY, '420v' NV12, 'dmb1' MJPEG
// and JPEG); 0 for those the engine does not take.
uint32_t subtypeForV4L2(uint32_t v4l2PixelFormat);

// The formats of an open node, in the order the driver gives them. Answers that make no sense (sizes
// or intervals of 0, endless lists) are left out.
std::vector<CaptureDeviceFormatPtr> enumerateV4L2Formats(V4L2Device& device, int fd);

// The V4L2 pixel format of a camera format; 0 when it has none.
uint32_t v4l2PixelFormatOf(const CaptureDeviceFormat& format);

}  // namespace brevant

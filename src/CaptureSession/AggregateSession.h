// The capture session. For now only its class-level value used by the screen capture. Stateless.
#pragma once

#include <cstdint>

#include "Platform/Media/FourCC.h"

namespace brevant {

class AggregateSession {
 public:
  // The pixel format of screen frames: 32-bit BGRA ('BGRA').
  static constexpr uint32_t screenPixelFormat = kCVPixelFormatType_32BGRA;
  static uint32_t getScreenPixelFormat();
};

}  // namespace brevant

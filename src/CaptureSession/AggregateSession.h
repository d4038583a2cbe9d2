// The capture session. For now only its class-level value. Stateless.
#pragma once

#include <cstdint>

#include "DisplayInputStream/ScreenDevice.h"

namespace brevant {

class AggregateSession {
 public:
  // The pixel format of screen frames: 32-bit BGRA ('BGRA').
  static constexpr uint32_t screenPixelFormat = kScreenPixelFormat;
  static uint32_t getScreenPixelFormat();
};

}  // namespace brevant

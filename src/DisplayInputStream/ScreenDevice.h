// What screen capture and the capture sessions both name about a screen: the pixel format of its frames
// and its device id. Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "Platform/Media/FourCC.h"

namespace brevant {

// The pixel format of screen frames: 32-bit BGRA ('BGRA').
inline constexpr uint32_t kScreenPixelFormat = kCVPixelFormatType_32BGRA;

// "screen-" followed by the display UUID's canonical text (upper case).
std::string screenDeviceId(const std::string& displayUUID);

}  // namespace brevant

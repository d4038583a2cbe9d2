// The platform's status code of codec and converter calls.
#pragma once

#include <cstdint>

namespace brevant {

using OSStatus = int32_t;
inline constexpr OSStatus noErr = 0;

}  // namespace brevant

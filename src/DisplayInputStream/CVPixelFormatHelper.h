// Readable names of pixel-format codes. Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace brevant {

// The pixel format's name ("32BGRA" for 'BGRA'); a code without a name gives its four characters in
// single quotes, as file-type texts are written ('jpeg').
std::string CVPixelBufferGetPixelFormatName(uint32_t pixelFormat);

}  // namespace brevant

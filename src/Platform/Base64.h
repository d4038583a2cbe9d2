// Base64 texts (RFC 4648 alphabet, with padding, no line breaks). Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace brevant {

std::string base64Encode(const uint8_t* data, size_t size);

}  // namespace brevant

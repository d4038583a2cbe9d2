/*
 * Copies text one UTF-8 sequence at a time, checking length, continuation bytes and code point
 * range before it appends a sequence whole.
 */
#include "Platform/Capture/DeviceText.h"

#include <cstdint>

namespace brevant {

std::string validUtf8(std::string_view text) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const auto b = uint8_t(text[i]);
    if (b == 0) break;
    if (b < 0x80) {
      out.push_back(char(b));
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t cp = 0;
    uint32_t min = 0;
    if ((b & 0xE0) == 0xC0) {
      len = 2, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, cp = b & 0x07, min = 0x10000;
    }
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    size_t k = 1;
    for (; k < len && i + k < n; ++k) {
      const auto c = uint8_t(text[i + k]);
      if ((c & 0xC0) != 0x80) break;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (k < len && i + k == n) break;  // cut off at the end
    // The minimum catches overlong forms: C0 80 decodes to 0, below 0x80. Only the first byte is
    // skipped and the rest is examined again, so E2 41 followed by more text gives U+FFFD and then
    // A.
    if (k < len || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out += kReplacement;
      ++i;
      continue;
    }
    out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace brevant

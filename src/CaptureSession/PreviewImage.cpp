/*
 * Parses the two size settings as whole-text numbers and caps an image's width and height by them.
 */
#include "CaptureSession/PreviewImage.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace brevant {

std::optional<float> floatFromText(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const char* begin = text.data();
  const char* end = begin + text.size();
  // std::from_chars takes no leading plus sign, so "+320" is read from its second character.
  if (*begin == '+') ++begin;
  float value = 0;
  const auto res = std::from_chars(begin, end, value, std::chars_format::general);
  // Parsing must reach the end: "320px" stops at the p and gives none.
  if (res.ec != std::errc() || res.ptr != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<Size> previewImageTarget(const Size& image, const Value& maxWidth, const Value& maxHeight) {
  if (!maxWidth.is_string() || !maxHeight.is_string()) return image;
  const auto w = floatFromText(maxWidth.get<std::string>());
  const auto h = floatFromText(maxHeight.get<std::string>());
  if (!w || !h) return std::nullopt;
  // Each side is capped on its own: 1920 x 1080 in a box of 1280 x 1280 gives 1280 x 1080.
  return Size{double(std::min(*w, float(image.width))), double(std::min(*h, float(image.height)))};
}

}  // namespace brevant

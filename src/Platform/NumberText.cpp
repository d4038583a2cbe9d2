#include "Platform/NumberText.h"

#include <charconv>
#include <cmath>

namespace brevant {

std::string secondsText(double seconds) {
  if (std::isnan(seconds)) return "nan";
  if (std::isinf(seconds)) return seconds > 0 ? "inf" : "-inf";
  char buf[64];
  const double mag = std::fabs(seconds);
  // Plain decimals between 1e-4 and 2^53, exponent form outside (1e-05, 1e+16).
  const bool plain = mag == 0 || (mag >= 1e-4 && mag < 9007199254740992.0);
  auto res = std::to_chars(buf, buf + sizeof buf, seconds,
                           plain ? std::chars_format::fixed : std::chars_format::scientific);
  std::string text(buf, res.ptr);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string secondsText(const MediaTime& time) {
  return secondsText(time.seconds());
}

}  // namespace brevant

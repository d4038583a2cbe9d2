/*
 * Writes seconds as text and reads numbers from the start of a text, independently of the process
 * locale, so the decimal separator is a point. The readers accept ASCII blanks and digits, stop at
 * the first character that does not fit and report no error: a text without a number gives 0, just
 * as "0" does.
 */
#include "Platform/NumberText.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

namespace brevant {

std::string secondsText(double seconds) {
  if (std::isnan(seconds)) return "nan";
  if (std::isinf(seconds)) return seconds > 0 ? "inf" : "-inf";
  char buf[64];
  const double mag = std::fabs(seconds);
  // Plain decimals between 1e-4 and 2^53, exponent form outside (1e-05, 1e+16).
  const bool plain = mag == 0 || (mag >= 1e-4 && mag < 9007199254740992.0);
  // Without a precision, to_chars writes the fewest digits that read back exactly; in both forms
  // these fit in the buffer.
  auto res = std::to_chars(buf, buf + sizeof buf, seconds,
                           plain ? std::chars_format::fixed : std::chars_format::scientific);
  std::string text(buf, res.ptr);
  // 2 becomes 2.0, while 1e+16 already has its e and stays.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string secondsText(const MediaTime& time) {
  return secondsText(time.seconds());
}

namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

int64_t integerValueOfText(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && isBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Accumulated as a negative number, whose range reaches one further than the positive one.
  int64_t value = 0;
  bool saturated = false;
  for (; i < text.size() && isDigit(text[i]); ++i) {
    const int digit = text[i] - '0';
    if (saturated) continue;
    // Tests the next step before it can overflow: from -922337203685477580, digit 8 gives exactly
    // INT64_MIN and passes, while 9 saturates.
    if (value < (INT64_MIN + digit) / 10) {
      saturated = true;
      continue;
    }
    value = value * 10 - digit;
  }
  if (saturated) return negative ? INT64_MIN : INT64_MAX;
  if (negative) return value;
  // INT64_MIN has no positive counterpart, so an unsigned 9223372036854775808 is held at
  // INT64_MAX.
  return value == INT64_MIN ? INT64_MAX : -value;
}

double doubleValueOfText(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && isBlank(text[i])) ++i;
  const size_t start = i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const size_t digitsStart = i;
  while (i < text.size() && isDigit(text[i])) ++i;
  size_t mantissaDigits = i - digitsStart;
  if (i < text.size() && text[i] == '.') {
    const size_t fraction = ++i;
    while (i < text.size() && isDigit(text[i])) ++i;
    mantissaDigits += i - fraction;
  }
  // Digits on either side of the point are enough: "5." and ".5" are numbers, a lone sign or point
  // is not.
  if (mantissaDigits == 0) return 0;
  size_t end = i;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    const size_t expDigits = j;
    while (j < text.size() && isDigit(text[j])) ++j;
    // An exponent counts only with digits, so "1e+" reads as 1.
    if (j > expDigits) end = j;
  }
  // from_chars takes no leading '+'.
  size_t from = start;
  if (text[from] == '+') ++from;
  double value = 0;
  const auto res = std::from_chars(text.data() + from, text.data() + end, value);
  if (res.ec == std::errc::result_out_of_range) {
    // Beyond the range of a double: strtod in the C locale gives infinity or zero with the sign.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    // strtod_l needs a terminated string, which a view does not promise.
    const std::string copy(text.substr(start, end - start));
    return strtod_l(copy.c_str(), nullptr, cLocale);
  }
  return value;
}

}  // namespace brevant

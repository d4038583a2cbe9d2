// Number values read from the start of texts, as tables.
#include <gtest/gtest.h>

#include <cmath>

#include "Platform/NumberText.h"

namespace brevant {
namespace {

// Blanks and one sign may come before the digits, and reading stops at the first other character.
// The digits must follow the sign directly, so " + 5" gives 0. Values out of range are clamped:
// one above INT64_MAX still gives INT64_MAX.
TEST(NumberText, IntegerValueOfText) {
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"1920", 1920},
      {"  42abc", 42},
      {"\t-17 ", -17},
      {"+8", 8},
      {"1280 720 p 30", 1280},
      {"", 0},
      {"abc", 0},
      {"-", 0},
      {" + 5", 0},
      {"3.9", 3},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", INT64_MAX},
      {"99999999999999999999999", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-99999999999999999999999", INT64_MIN},
      {"007", 7},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(integerValueOfText(text), value) << "'" << text << "'";
}

// An exponent without digits is dropped and the number before it kept: "2e+" gives 2. The words
// nan and inf count as no number and give 0, unlike with strtod.
TEST(NumberText, DoubleValueOfText) {
  const std::vector<std::pair<std::string, double>> cases = {
      {"29.97", 29.97},
      {"  -1.5e3x", -1500.0},
      {"+.5", 0.5},
      {"5.", 5.0},
      {"1e", 1.0},
      {"2e+", 2.0},
      {"", 0.0},
      {".", 0.0},
      {"-", 0.0},
      {"x1", 0.0},
      {"nan", 0.0},
      {"inf", 0.0},
      {"1e-400", 0.0},
      {"0.000000000000000000001", 1e-21},
  };
  for (const auto& [text, value] : cases) EXPECT_DOUBLE_EQ(doubleValueOfText(text), value) << "'" << text << "'";
  // Too large a value becomes infinity with its sign, where the integer reader clamps.
  EXPECT_TRUE(std::isinf(doubleValueOfText("1e400")) && doubleValueOfText("1e400") > 0);
  EXPECT_TRUE(std::isinf(doubleValueOfText("-1e400")) && doubleValueOfText("-1e400") < 0);
  EXPECT_TRUE(std::isinf(doubleValueOfText(std::string(400, '9'))));
}

}  // namespace
}  // namespace brevant

// Pixel-format names: the named codes (four-character and plain numbers alike) and the text of others.
#include <gtest/gtest.h>

#include "DisplayInputStream/CVPixelFormatHelper.h"
#include "DisplayInputStream/ScreenDevice.h"
#include "Platform/Media/FourCC.h"

namespace brevant {
namespace {

// A code outside the named ones comes back as its four characters in single quotes, with an
// unprintable byte written as a backslash and three octal digits; code 0 therefore gives four
// times \000.
TEST(CVPixelFormatHelperTest, NamesFollowTheTable) {
  const std::vector<std::pair<uint32_t, std::string>> table = {
      {fourCC("BGRA"), "32BGRA"},
      {32, "32ARGB"},
      {1, "1Monochrome"},
      {33, "1IndexedGray_WhiteIsZero"},
      {16, "16BE555"},
      {fourCC("420v"), "420YpCbCr8BiPlanarVideoRange"},
      {fourCC("420f"), "420YpCbCr8BiPlanarFullRange"},
      {fourCC("yuvs"), "422YpCbCr8_yuvs"},
      {fourCC("2vuy"), "422YpCbCr8"},
      {fourCC("gbr4"), "14Bayer_GBRG"},
      {fourCC("jpeg"), "'jpeg'"},
      {0, "'\\000\\000\\000\\000'"},
  };
  for (auto& [code, name] : table) EXPECT_EQ(CVPixelBufferGetPixelFormatName(code), name) << code;
}

// The device id is the UUID in capitals behind "screen-". The pixel format is compared as a number
// whose bytes 42 47 52 41 are the letters BGRA.
TEST(CVPixelFormatHelperTest, ScreenDeviceIdsAndPixelFormat) {
  EXPECT_EQ(screenDeviceId("a1b2c3d4-0000-1111-2222-333344445555"),
            "screen-A1B2C3D4-0000-1111-2222-333344445555");
  EXPECT_EQ(kScreenPixelFormat, 0x42475241u);
}

}  // namespace
}  // namespace brevant

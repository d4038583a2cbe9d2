/*
 * Looks a pixel format code up in a fixed table of names and, when no row matches, spells out the
 * code's own four bytes as quoted text. No code makes the lookup fail, so callers can put the
 * result straight into a log line.
 */
#include "DisplayInputStream/CVPixelFormatHelper.h"

#include <array>
#include <cstdio>
#include <utility>

#include "Platform/Media/FourCC.h"

namespace brevant {

namespace {

struct Named {
  uint32_t code;
  const char* name;
};

// Codes are small integers or four packed characters, each listed once, so row order does not
// affect the result. The size is part of the type: a new row needs it raised, and a size above the
// row count would leave entries with code 0 and a null name.
constexpr std::array<Named, 53> kNames{{
    {1, "1Monochrome"},
    {2, "2Indexed"},
    {4, "4Indexed"},
    {8, "8Indexed"},
    {33, "1IndexedGray_WhiteIsZero"},
    {34, "2IndexedGray_WhiteIsZero"},
    {36, "4IndexedGray_WhiteIsZero"},
    {40, "8IndexedGray_WhiteIsZero"},
    {16, "16BE555"},
    {fourCC("L555"), "16LE555"},
    {fourCC("5551"), "16LE5551"},
    {fourCC("B565"), "16BE565"},
    {fourCC("L565"), "16LE565"},
    {24, "24RGB"},
    {fourCC("24BG"), "24BGR"},
    {32, "32ARGB"},
    {fourCC("BGRA"), "32BGRA"},
    {fourCC("ABGR"), "32ABGR"},
    {fourCC("RGBA"), "32RGBA"},
    {fourCC("b64a"), "64ARGB"},
    {fourCC("b48r"), "48RGB"},
    {fourCC("b32a"), "32AlphaGray"},
    {fourCC("b16g"), "16Gray"},
    {fourCC("R10k"), "30RGB"},
    {fourCC("2vuy"), "422YpCbCr8"},
    {fourCC("v408"), "4444YpCbCrA8"},
    {fourCC("r408"), "4444YpCbCrA8R"},
    {fourCC("y408"), "4444AYpCbCr8"},
    {fourCC("y416"), "4444AYpCbCr16"},
    {fourCC("v308"), "444YpCbCr8"},
    {fourCC("v216"), "422YpCbCr16"},
    {fourCC("v210"), "422YpCbCr10"},
    {fourCC("v410"), "444YpCbCr10"},
    {fourCC("y420"), "420YpCbCr8Planar"},
    {fourCC("f420"), "420YpCbCr8PlanarFullRange"},
    {fourCC("a2vy"), "422YpCbCr_4A_8BiPlanar"},
    {fourCC("420v"), "420YpCbCr8BiPlanarVideoRange"},
    {fourCC("420f"), "420YpCbCr8BiPlanarFullRange"},
    {fourCC("yuvs"), "422YpCbCr8_yuvs"},
    {fourCC("yuvf"), "422YpCbCr8FullRange"},
    {fourCC("L008"), "OneComponent8"},
    {fourCC("2C08"), "TwoComponent8"},
    {fourCC("w30r"), "30RGBLEPackedWideGamut"},
    {fourCC("L00h"), "OneComponent16Half"},
    {fourCC("L00f"), "OneComponent32Float"},
    {fourCC("2C0h"), "TwoComponent16Half"},
    {fourCC("2C0f"), "TwoComponent32Float"},
    {fourCC("RGhA"), "64RGBAHalf"},
    {fourCC("RGfA"), "128RGBAFloat"},
    {fourCC("grb4"), "14Bayer_GRBG"},
    {fourCC("rgg4"), "14Bayer_RGGB"},
    {fourCC("bgg4"), "14Bayer_BGGR"},
    {fourCC("gbr4"), "14Bayer_GBRG"},
}};

// The file-type text of a four-character code: its characters in single quotes. Bytes that are not
// printable are written as the platform writes them, as octal escapes.
std::string fileTypeForCode(uint32_t code) {
  std::string s = "'";
  // The highest byte goes first, so 0x6A706567 reads 'jpeg' on any byte order.
  for (int shift = 24; shift >= 0; shift -= 8) {
    const unsigned char c = static_cast<unsigned char>((code >> shift) & 0xFF);
    if (c >= 0x20 && c < 0x7F) {
      s.push_back(char(c));
    } else {
      // Room for a backslash, three octal digits and the terminator. The unsigned byte never
      // exceeds \377, and zero padding keeps it three digits: code 3 gives '\000\000\000\003'.
      char esc[5];
      snprintf(esc, sizeof esc, "\\%03o", c);
      s += esc;
    }
  }
  return s + "'";
}

}  // namespace

std::string CVPixelBufferGetPixelFormatName(uint32_t pixelFormat) {
  for (const Named& n : kNames)
    if (n.code == pixelFormat) return n.name;
  return fileTypeForCode(pixelFormat);
}

}  // namespace brevant

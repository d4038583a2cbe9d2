// Four-character codes of media subtypes, pixel formats and audio formats.
#pragma once

#include <cstdint>
#include <string>

namespace brevant {

constexpr uint32_t fourCC(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
         (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}
// The four characters of a code, big-endian ("avc1").
std::string fourCCString(uint32_t code);

enum class MediaType : uint32_t {
  video = fourCC("vide"),
  audio = fourCC("soun"),
};

// Video codecs.
inline constexpr uint32_t kCMVideoCodecType_H264 = fourCC("avc1");
inline constexpr uint32_t kCMVideoCodecType_JPEG = fourCC("jpeg");
// Pixel formats (CoreVideo's codes).
inline constexpr uint32_t kCVPixelFormatType_32BGRA = fourCC("BGRA");
inline constexpr uint32_t kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange = fourCC("420v");  // NV12
inline constexpr uint32_t kCVPixelFormatType_420YpCbCr8BiPlanarFullRange = fourCC("420f");   // NV12 full
inline constexpr uint32_t kCVPixelFormatType_420YpCbCr8Planar = fourCC("y420");              // I420
inline constexpr uint32_t kCVPixelFormatType_422YpCbCr8_yuvs = fourCC("yuvs");               // YUY2
inline constexpr uint32_t kCVPixelFormatType_422YpCbCr8 = fourCC("2vuy");                    // UYVY
// Audio formats (AudioToolbox's codes).
inline constexpr uint32_t kAudioFormatLinearPCM = fourCC("lpcm");
inline constexpr uint32_t kAudioFormatMPEG4AAC = fourCC("aac ");
inline constexpr uint32_t kAudioFormatMPEGLayer3 = fourCC(".mp3");
// Linear PCM format flags.
inline constexpr uint32_t kAudioFormatFlagIsFloat = 1u << 0;
inline constexpr uint32_t kAudioFormatFlagIsBigEndian = 1u << 1;
inline constexpr uint32_t kAudioFormatFlagIsSignedInteger = 1u << 2;
inline constexpr uint32_t kAudioFormatFlagIsPacked = 1u << 3;
inline constexpr uint32_t kAudioFormatFlagIsNonInterleaved = 1u << 5;

}  // namespace brevant

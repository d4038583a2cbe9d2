/*
 * Measures the average power of each channel in a PCM buffer. The format is checked first, then
 * the samples are read in place from one contiguous copy, scaled to full scale, squared and
 * averaged per channel. Layout and sample type only affect where a sample is found and how it is
 * read.
 */
#include "Platform/Capture/AudioChannelLevels.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "Platform/Media/FourCC.h"

namespace brevant {

namespace {

// Copies the bytes out, as the pointer need not be aligned for the type. An int16 of 16384 becomes
// 0.5.
double sampleValue(const uint8_t* p, uint32_t bits, bool isFloat) {
  if (isFloat) {
    float f;
    std::memcpy(&f, p, sizeof f);
    // A single NaN or infinity would spoil the whole channel's sum, so it counts as silence.
    return std::isfinite(f) ? double(f) : 0.0;
  }
  if (bits == 16) {
    int16_t v;
    std::memcpy(&v, p, sizeof v);
    return double(v) / 32768.0;
  }
  int32_t v;
  std::memcpy(&v, p, sizeof v);
  return double(v) / 2147483648.0;
}

}  // namespace

std::vector<float> averagePowerLevels(const SampleBuffer& pcm) {
  const FormatDescriptionPtr& format = pcm.formatDescription();
  const AudioStreamBasicDescription* asbd = format ? format->audioStreamBasicDescription() : nullptr;
  if (!asbd || asbd->mFormatID != kAudioFormatLinearPCM || !pcm.dataBuffer()) return {};
  const bool isFloat = asbd->mFormatFlags & kAudioFormatFlagIsFloat;
  const bool bigEndian = asbd->mFormatFlags & kAudioFormatFlagIsBigEndian;
  const uint32_t bits = asbd->mBitsPerChannel;
  const uint32_t channels = asbd->mChannelsPerFrame;
  if (bigEndian || channels == 0 || channels > 64 || !(bits == 16 || bits == 32) || (isFloat && bits != 32))
    return {};
  const bool planar = asbd->mFormatFlags & kAudioFormatFlagIsNonInterleaved;
  const std::vector<uint8_t> bytes = pcm.dataBuffer()->contiguousCopy();
  const size_t sampleSize = bits / 8;
  // Rounds down, leaving out an incomplete last frame: 10 bytes of 16-bit stereo are 2 frames.
  const size_t frames = bytes.size() / (sampleSize * channels);

  std::vector<float> levels(channels, -std::numeric_limits<float>::infinity());
  if (frames == 0) return levels;
  for (uint32_t c = 0; c < channels; ++c) {
    double sum = 0;
    for (size_t i = 0; i < frames; ++i) {
      // For sample 3 of channel 1 in 480 stereo frames, the planar index is 483 and the
      // interleaved one 7.
      const size_t index = planar ? c * frames + i : i * channels + c;
      const double v = sampleValue(bytes.data() + index * sampleSize, bits, isFloat);
      sum += v * v;
    }
    const double meanSquare = sum / double(frames);
    // Silence keeps its preset minus infinity. A constant 0.5 has a mean square of 0.25, about -6
    // dB.
    if (meanSquare > 0) levels[c] = float(10.0 * std::log10(meanSquare));
  }
  return levels;
}

}  // namespace brevant

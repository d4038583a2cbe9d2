/*
 * Translates PulseAudio sample specs into linear PCM descriptions and back. A source's spec
 * becomes the list of formats it offers, and the format chosen from them becomes the spec to
 * record with. The way back yields little-endian specs only, so a big-endian source is recorded in
 * the other byte order.
 */
#include "Platform/Capture/Pulse/PulseFormat.h"

#include <algorithm>
#include <cmath>

namespace brevant {

AudioStreamBasicDescription pulseStreamDescription(const pa_sample_spec& spec) {
  AudioStreamBasicDescription a;
  a.mSampleRate = spec.rate;
  a.mFormatID = kAudioFormatLinearPCM;
  switch (spec.format) {
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE:
      a.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
      a.mBitsPerChannel = 32;
      break;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
    // 24-bit samples are described as 32-bit integers, which hold them without loss.
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE:
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
      a.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
      a.mBitsPerChannel = 32;
      break;
    default:
      a.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
      a.mBitsPerChannel = 16;
      break;
  }
  a.mChannelsPerFrame = spec.channels;
  // Stereo at 16 bits gives 16 / 8 * 2 = 4 bytes, for the frame and for its one-frame packet.
  a.mBytesPerFrame = a.mBytesPerPacket = a.mBitsPerChannel / 8 * a.mChannelsPerFrame;
  a.mFramesPerPacket = 1;
  return a;
}

std::vector<AudioStreamBasicDescription> pulseSourceFormats(const pa_sample_spec& spec) {
  constexpr uint32_t kRates[] = {48000, 44100, 16000};
  constexpr uint8_t kMaxChannels = 8;
  std::vector<AudioStreamBasicDescription> formats;
  if (spec.channels < 1 || spec.channels > kMaxChannels) return formats;
  // The source's own format goes first. Float stereo at 44100 Hz offers that, then 16-bit at 48000
  // and 16000; a source at 96000 Hz offers just the three 16-bit formats.
  if (std::find(std::begin(kRates), std::end(kRates), spec.rate) != std::end(kRates))
    formats.push_back(pulseStreamDescription(spec));
  for (const uint32_t rate : kRates) {
    if (std::any_of(formats.begin(), formats.end(), [&](const auto& f) { return f.mSampleRate == rate; }))
      continue;
    formats.push_back(pulseStreamDescription(pa_sample_spec{PA_SAMPLE_S16LE, rate, spec.channels}));
  }
  return formats;
}

std::optional<pa_sample_spec> pulseSampleSpec(const AudioStreamBasicDescription& a) {
  if (a.mFormatID != kAudioFormatLinearPCM) return std::nullopt;
  if (a.mFormatFlags & (kAudioFormatFlagIsNonInterleaved | kAudioFormatFlagIsBigEndian)) return std::nullopt;
  // The rate must be a whole number in range, so that the cast to uint32_t below is exact; NaN and
  // infinity are refused first.
  if (!std::isfinite(a.mSampleRate) || a.mSampleRate < 1 || a.mSampleRate > PA_RATE_MAX ||
      a.mSampleRate != std::floor(a.mSampleRate))
    return std::nullopt;
  if (a.mChannelsPerFrame < 1 || a.mChannelsPerFrame > PA_CHANNELS_MAX) return std::nullopt;
  pa_sample_spec spec;
  spec.rate = uint32_t(a.mSampleRate);
  spec.channels = uint8_t(a.mChannelsPerFrame);
  if (a.mFormatFlags & kAudioFormatFlagIsFloat) {
    if (a.mBitsPerChannel != 32) return std::nullopt;
    spec.format = PA_SAMPLE_FLOAT32LE;
  } else if (a.mBitsPerChannel == 16) {
    spec.format = PA_SAMPLE_S16LE;
  } else if (a.mBitsPerChannel == 32) {
    spec.format = PA_SAMPLE_S32LE;
  } else {
    return std::nullopt;
  }
  if (!pa_sample_spec_valid(&spec)) return std::nullopt;
  return spec;
}

}  // namespace brevant

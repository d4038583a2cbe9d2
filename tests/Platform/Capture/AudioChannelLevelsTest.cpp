// Channel loudness of PCM buffers: full scale, half amplitude and silence per layout, and buffers that
// are no linear PCM.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "Platform/Capture/AudioChannelLevels.h"
#include "Platform/Media/FourCC.h"

namespace brevant {
namespace {

// A buffer of `frames` frames whose channel c holds a square wave of amplitude amps[c].
SampleBufferPtr squareWave(const std::vector<double>& amps, size_t frames, uint32_t bits, bool isFloat, bool planar) {
  AudioStreamBasicDescription asbd;
  asbd.mSampleRate = 48000;
  asbd.mFormatID = kAudioFormatLinearPCM;
  asbd.mFormatFlags = (isFloat ? kAudioFormatFlagIsFloat : kAudioFormatFlagIsSignedInteger) | kAudioFormatFlagIsPacked |
                      (planar ? kAudioFormatFlagIsNonInterleaved : 0);
  asbd.mChannelsPerFrame = uint32_t(amps.size());
  asbd.mBitsPerChannel = bits;
  asbd.mFramesPerPacket = 1;
  // Without interleaving, a frame's byte count covers one channel: three 32-bit channels give 4
  // bytes planar and 12 interleaved.
  asbd.mBytesPerFrame = planar ? bits / 8 : bits / 8 * uint32_t(amps.size());
  asbd.mBytesPerPacket = asbd.mBytesPerFrame;
  const size_t n = amps.size();
  std::vector<uint8_t> bytes(frames * n * bits / 8);
  for (size_t i = 0; i < frames; ++i) {
    for (size_t c = 0; c < n; ++c) {
      const double v = (i % 2 ? -1.0 : 1.0) * amps[c];
      // Planar data holds all frames of channel 0, then channel 1. With 3 channels and 480 frames,
      // frame 2 of channel 1 is sample 482 planar and 7 interleaved.
      const size_t index = planar ? c * frames + i : i * n + c;
      uint8_t* p = bytes.data() + index * bits / 8;
      if (isFloat) {
        const float f = float(v);
        std::memcpy(p, &f, 4);
      } else if (bits == 16) {
        // Full scale is asymmetric: +1.0 would give 32768, one more than int16_t holds, so it is
        // capped at 32767, while -1.0 fits exactly as -32768.
        const int16_t s = int16_t(std::lround(std::min(v * 32768.0, 32767.0)));
        std::memcpy(p, &s, 2);
      } else {
        // Same cap for 32 bits; llround is used because long may have only 32 bits.
        const int32_t s = int32_t(std::llround(std::min(v * 2147483648.0, 2147483647.0)));
        std::memcpy(p, &s, 4);
      }
    }
  }
  return SampleBuffer::make(BlockBuffer::make(std::move(bytes)), FormatDescription::makeAudio(asbd), frames,
                            {{MediaTime(1, 48000), MediaTime::zero(), MediaTime::invalid()}}, {asbd.mBytesPerFrame});
}

TEST(AudioChannelLevels, FullHalfAndSilencePerLayout) {
  struct Layout {
    uint32_t bits;
    bool isFloat;
    bool planar;
  };
  for (Layout l : {Layout{16, false, false}, Layout{32, false, false}, Layout{32, true, false}, Layout{32, true, true}}) {
    SCOPED_TRACE(std::to_string(l.bits) + (l.isFloat ? " float" : " int") + (l.planar ? " planar" : ""));
    // A square wave's mean power equals its amplitude squared, so the expected levels follow
    // directly from the amplitudes.
    const auto levels = averagePowerLevels(*squareWave({1.0, 0.5, 0.0}, 480, l.bits, l.isFloat, l.planar));
    ASSERT_EQ(levels.size(), 3u);
    EXPECT_NEAR(levels[0], 0.0, 0.01);
    // 20 * log10(0.5) is -6.0206 dB. The capped positive peaks shift the full-scale level by far
    // less than the 0.01 allowed.
    EXPECT_NEAR(levels[1], -6.0206, 0.01);
    EXPECT_TRUE(std::isinf(levels[2]) && levels[2] < 0);
  }
}

TEST(AudioChannelLevels, NoPcmOrNoFramesGivesNothingOrSilence) {
  // With no frames there is nothing to average, yet the result still has one entry per channel, at
  // minus infinity.
  const auto empty = averagePowerLevels(*squareWave({1.0, 1.0}, 0, 16, false, false));
  ASSERT_EQ(empty.size(), 2u);
  EXPECT_TRUE(std::isinf(empty[0]));

  AudioStreamBasicDescription aac;
  aac.mSampleRate = 48000;
  aac.mFormatID = kAudioFormatMPEG4AAC;
  aac.mChannelsPerFrame = 2;
  // The payload bytes are arbitrary: the encoded format alone must lead to an empty result, which
  // differs from the silent levels above.
  auto encoded = SampleBuffer::make(BlockBuffer::make({1, 2, 3, 4}), FormatDescription::makeAudio(aac), 1,
                                    {{MediaTime(1024, 48000), MediaTime::zero(), MediaTime::invalid()}});
  EXPECT_TRUE(averagePowerLevels(*encoded).empty());

  // Copies a valid PCM description and changes only the bit depth, so the empty result must come
  // from the 8 bits and not from the format ID.
  auto pcm8 = squareWave({1.0}, 4, 16, false, false);
  AudioStreamBasicDescription odd = *pcm8->formatDescription()->audioStreamBasicDescription();
  odd.mBitsPerChannel = 8;
  auto eight = SampleBuffer::make(BlockBuffer::make({1, 2, 3, 4}), FormatDescription::makeAudio(odd), 4,
                                  {{MediaTime(1, 48000), MediaTime::zero(), MediaTime::invalid()}});
  EXPECT_TRUE(averagePowerLevels(*eight).empty());
}

}  // namespace
}  // namespace brevant

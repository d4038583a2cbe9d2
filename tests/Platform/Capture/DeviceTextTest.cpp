/*
 * Runs two conversions over tables of inputs and expected results: text from devices into valid
 * UTF-8, and PulseAudio sample specs into stream descriptions and back. The second test goes both
 * ways, so each row also names the format that returns, which differs where the description widens
 * the samples. It ends with descriptions that must yield no spec, each one change away from a good
 * one.
 */
#include "Platform/Capture/DeviceText.h"

#include <gtest/gtest.h>

#include "Platform/Capture/Pulse/PulseFormat.h"

namespace brevant {
namespace {

TEST(DeviceText, ValidUtf8KeepsGoodTextAndMendsTheRest) {
  // U+FFFD in UTF-8. The table expects one per undecodable byte, so the three-byte surrogate gives
  // three, while a character cut off at the very end is dropped without one.
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"HD Webcam C270", "HD Webcam C270"},
      {"Caméra \xE2\x82\xAC \xF0\x9F\x8E\xA5", "Caméra \xE2\x82\xAC \xF0\x9F\x8E\xA5"},
      {"Cam\xC3", "Cam"},                      // cut in the middle of a character
      {"Cam\xF0\x9F\x8E", "Cam"},              // cut in a four-byte character
      {"a\x80z", "a" + R + "z"},               // stray continuation byte
      {"a\xC0\xAFz", "a" + R + R + "z"},       // overlong "/"
      {"a\xED\xA0\x80z", "a" + R + R + R + "z"},  // surrogate
      {"a\xF4\x90\x80\x80z", "a" + R + R + R + R + "z"},  // above U+10FFFF
      {"a\xC3z", "a" + R + "z"},               // lead byte without its continuation
      {"a\xFFz", "a" + R + "z"},
      {std::string("ab\0cd", 5), "ab"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(validUtf8(c.in), c.out) << c.in;
}

TEST(PulseFormat, SampleSpecsAsStreamDescriptionsAndBack) {
  struct Case {
    pa_sample_format_t format;
    uint32_t bits, flags;
    pa_sample_format_t recorded;
  };
  // Only the first three formats return as they went in. S24LE is described as 32 bits and returns
  // as S32LE; U8 and ALAW become signed 16 bits.
  const Case cases[] = {
      {PA_SAMPLE_S16LE, 16, kAudioFormatFlagIsSignedInteger, PA_SAMPLE_S16LE},
      {PA_SAMPLE_FLOAT32LE, 32, kAudioFormatFlagIsFloat, PA_SAMPLE_FLOAT32LE},
      {PA_SAMPLE_S32LE, 32, kAudioFormatFlagIsSignedInteger, PA_SAMPLE_S32LE},
      {PA_SAMPLE_S24LE, 32, kAudioFormatFlagIsSignedInteger, PA_SAMPLE_S32LE},
      {PA_SAMPLE_U8, 16, kAudioFormatFlagIsSignedInteger, PA_SAMPLE_S16LE},
      {PA_SAMPLE_ALAW, 16, kAudioFormatFlagIsSignedInteger, PA_SAMPLE_S16LE},
  };
  for (const auto& c : cases) {
    const pa_sample_spec spec{c.format, 44100, 6};
    const auto a = pulseStreamDescription(spec);
    EXPECT_EQ(a.mFormatID, kAudioFormatLinearPCM);
    EXPECT_EQ(a.mSampleRate, 44100);
    EXPECT_EQ(a.mChannelsPerFrame, 6u);
    EXPECT_EQ(a.mBitsPerChannel, c.bits);
    EXPECT_EQ(a.mFormatFlags, c.flags | kAudioFormatFlagIsPacked);
    // Six interleaved channels: 16 / 8 * 6 = 12 bytes a frame, or 24 for the 32-bit rows.
    EXPECT_EQ(a.mBytesPerFrame, c.bits / 8 * 6);
    const auto back = pulseSampleSpec(a);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->format, c.recorded);
    EXPECT_EQ(back->rate, 44100u);
    EXPECT_EQ(back->channels, 6);
  }

  AudioStreamBasicDescription good = pulseStreamDescription({PA_SAMPLE_S16LE, 48000, 2});
  // Changes a copy, so each check below starts from the good description and fails for its own
  // change alone.
  auto bad = [&](auto change) {
    AudioStreamBasicDescription a = good;
    change(a);
    return !pulseSampleSpec(a).has_value();
  };
  EXPECT_TRUE(bad([](auto& a) { a.mFormatID = kAudioFormatMPEG4AAC; }));
  EXPECT_TRUE(bad([](auto& a) { a.mFormatFlags |= kAudioFormatFlagIsNonInterleaved; }));
  EXPECT_TRUE(bad([](auto& a) { a.mFormatFlags |= kAudioFormatFlagIsBigEndian; }));
  EXPECT_TRUE(bad([](auto& a) { a.mSampleRate = 0; }));
  // A pa_sample_spec holds its rate as a 32-bit integer, so a fraction, NaN or 1e12 has no spec.
  EXPECT_TRUE(bad([](auto& a) { a.mSampleRate = 44100.5; }));
  EXPECT_TRUE(bad([](auto& a) { a.mSampleRate = std::nan(""); }));
  EXPECT_TRUE(bad([](auto& a) { a.mSampleRate = 1e12; }));
  EXPECT_TRUE(bad([](auto& a) { a.mChannelsPerFrame = 0; }));
  EXPECT_TRUE(bad([](auto& a) { a.mChannelsPerFrame = 33; }));
  EXPECT_TRUE(bad([](auto& a) { a.mBitsPerChannel = 24; }));
  EXPECT_TRUE(bad([](auto& a) { a.mFormatFlags = kAudioFormatFlagIsFloat; a.mBitsPerChannel = 64; }));
  // The control: unchanged, the description converts.
  EXPECT_FALSE(bad([](auto&) {}));
}

}  // namespace
}  // namespace brevant

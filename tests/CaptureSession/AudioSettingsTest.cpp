// Microphone formats accepted and offered, audio types chosen, and the encoder lists and configuration.
#include <gtest/gtest.h>

#include "CaptureSession/AudioSettings.h"
#include "CaptureSession/VideoSettings.h"
#include "Platform/Media/FourCC.h"
#include "Platform/Media/MediaSettingsKeys.h"

namespace brevant {
namespace {

// Checks the path from a microphone's formats to encoder settings, and the merging of an encoder
// configuration into the default video settings. A format that passes the check is listed under a
// text of rate, bits and channels, such as "48000.0 16 2". That text is then the key for the later
// steps: the matcher finds the device format by it, and the settings step parses it. The tests
// share only this builder of packed signed PCM formats and keep no state between them.
CaptureDeviceFormatPtr pcm(double rate, uint32_t bits, uint32_t channels) {
  AudioStreamBasicDescription asbd;
  asbd.mSampleRate = rate;
  asbd.mFormatID = kAudioFormatLinearPCM;
  asbd.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
  asbd.mBitsPerChannel = bits;
  asbd.mChannelsPerFrame = channels;
  asbd.mFramesPerPacket = 1;
  // With one frame to a packet both sizes are the same: 16 bits and 2 channels give 16 / 8 * 2 = 4
  // bytes.
  asbd.mBytesPerFrame = asbd.mBytesPerPacket = bits / 8 * channels;
  auto f = std::make_shared<CaptureDeviceFormat>();
  f->mediaType = MediaType::audio;
  f->formatDescription = FormatDescription::makeAudio(asbd);
  return f;
}

TEST(AudioSettings, AcceptedRatesAndChannels) {
  struct Case {
    double rate;
    uint32_t channels;
    bool accepted;
  };
  // The refused cases sit next to accepted ones: 8 channels pass while 9 and 0 fail, and 48000.5
  // fails because the rate is not rounded to 48000 first.
  for (const Case& c : {Case{16000, 1, true}, Case{48000, 2, true}, Case{44100, 8, true}, Case{22050, 2, false},
                        Case{96000, 2, false}, Case{48000, 0, false}, Case{48000, 9, false}, Case{48000.5, 2, false}}) {
    EXPECT_EQ(checkAudioFormat(*pcm(c.rate, 16, c.channels)), c.accepted) << c.rate << " Hz, " << c.channels;
  }
  CaptureDeviceFormat video;
  video.formatDescription = FormatDescription::makeVideo(fourCC("420v"), 640, 480);
  EXPECT_FALSE(checkAudioFormat(video));
  EXPECT_FALSE(checkAudioFormat(CaptureDeviceFormat{}));
}

TEST(AudioSettings, ListOffersAcceptedFormatsOnceInDeviceOrder) {
  const auto first48 = pcm(48000, 16, 2);
  // Of the five formats, 96000 is refused and the second 48000 has the text of the first, so three
  // entries remain.
  const std::vector<CaptureDeviceFormatPtr> formats = {pcm(44100, 16, 2), first48, pcm(96000, 16, 2), pcm(48000, 16, 2),
                                                       pcm(16000, 32, 1)};
  const Value list = audioInputTypesForMicrophone(formats);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["description"], "44100.0 16 2");
  EXPECT_EQ(list[1]["description"], "48000.0 16 2");
  EXPECT_EQ(list[2]["description"], "16000.0 32 1");
  EXPECT_EQ(list[1]["samplesPerSec"], 48000.0);
  EXPECT_TRUE(list[1]["samplesPerSec"].is_number_float());
  EXPECT_EQ(list[1]["bitsPerSample"], 16u);
  EXPECT_EQ(list[1]["channels"], 2u);

  // The result is compared by pointer, so this also fixes which of two formats with the same text
  // is taken: the first.
  EXPECT_EQ(matchMicrophoneFormat(formats, "48000.0 16 2"), first48);
  EXPECT_EQ(matchMicrophoneFormat(formats, "96000.0 16 2"), formats[2]);  // not offered, still chosen
  // Matching compares the whole text, so a rate written without ".0" finds nothing.
  EXPECT_EQ(matchMicrophoneFormat(formats, "48000 16 2"), nullptr);
}

TEST(AudioSettings, ChosenTypeSetsThreeKeysAndKeepsTheOthers) {
  Value settings = Value::object();
  applyAudioType(settings, "48000.0 16 2");
  EXPECT_EQ(settings, (Value{{AVFormatIDKey, 1633772320u}, {AVSampleRateKey, 48000.0}, {AVNumberOfChannelsKey, 2}}));
  EXPECT_TRUE(settings[AVSampleRateKey].is_number_float());

  settings["audioFormat"] = "kept";
  // Parsing is looser than matching: "44100" without ".0" is read as 44100.0.
  applyAudioType(settings, "44100 16 1");
  EXPECT_EQ(settings[AVSampleRateKey], 44100.0);
  EXPECT_EQ(settings[AVNumberOfChannelsKey], 1);
  EXPECT_EQ(settings["audioFormat"], "kept");

  // A null value becomes an object, and parts that are not numbers read as 0 instead of failing,
  // as long as there are three of them.
  Value absent;
  applyAudioType(absent, "x y z");
  EXPECT_EQ(absent[AVSampleRateKey], 0.0);
  EXPECT_EQ(absent[AVNumberOfChannelsKey], 0);

  // Fewer than three parts throw, and the settings must be as before, so the text is checked
  // before a key is written.
  for (const char* bad : {"", "48000.0 16", "48000.0"}) {
    Value unchanged = Value{{"a", 1}};
    try {
      applyAudioType(unchanged, bad);
      ADD_FAILURE() << bad;
    } catch (const Error& e) {
      EXPECT_EQ(e.localizedDescription(), std::string("Invalid format ") + bad);
    }
    EXPECT_EQ(unchanged, (Value{{"a", 1}}));
  }
}

TEST(AudioSettings, EncoderListsAndVideoEncoderConfiguration) {
  EXPECT_EQ(videoEncoderList().dump(), R"([{"encoder_id":"avc1","friendly_name":"H264 Encoder"}])");
  EXPECT_EQ(audioEncoderList().dump(), R"([{"encoder_id":1633772320,"friendly_name":"MPEG AAC"}])");

  struct Case {
    Value config;
    Value bitRate;  // null: as the defaults
    Value profile;  // null: removed
  };
  // Profile names are matched exactly: "Base" is known, while "high" and "Baseline" are not and
  // remove the key. A value of the wrong type, such as 1.5 or 7, is ignored and the default stays.
  const std::vector<Case> cases = {
      {Value{{"bitrate", 2000000}, {"profile", "High"}}, 2000000, "H264_High_AutoLevel"},
      {Value{{"profile", "Main"}}, 9216000, "H264_Main_AutoLevel"},
      {Value{{"profile", "Base"}, {"other", 1}}, 9216000, "H264_Baseline_AutoLevel"},
      {Value{{"profile", "high"}}, 9216000, Value()},
      {Value{{"profile", "Baseline"}}, 9216000, Value()},
      {Value{{"bitrate", 1.5}, {"profile", 7}}, 9216000, "H264_Baseline_AutoLevel"},
      {Value(), 9216000, "H264_Baseline_AutoLevel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config.dump());
    // The configuration is merged in place, so each case starts from fresh defaults.
    Value settings = defaultVideoSettings();
    applyVideoEncoderConfig(settings, c.config);
    const Value& p = settings[AVVideoCompressionPropertiesKey];
    EXPECT_EQ(p[AVVideoAverageBitRateKey], c.bitRate);
    if (c.profile.is_null())
      EXPECT_FALSE(p.contains(AVVideoProfileLevelKey));
    else
      EXPECT_EQ(p[AVVideoProfileLevelKey], c.profile);
    EXPECT_EQ(p[AVVideoMaxKeyFrameIntervalKey], 30);
    EXPECT_EQ(settings[AVVideoWidthKey], 1280);
  }
}

}  // namespace
}  // namespace brevant

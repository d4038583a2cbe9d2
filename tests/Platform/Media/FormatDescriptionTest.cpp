/*
 * Checks how video and audio format descriptions are built, compared and queried. Equality is
 * tested by changing one part at a time against a base description, in both directions. The
 * accessors are then used on descriptions that have the requested part and on ones that lack it,
 * which answer with an error status or null. H.264 input that can't be used is refused earlier, by
 * an exception at construction.
 */
#include "Platform/Media/FormatDescription.h"

#include <gtest/gtest.h>

#include "Platform/Error.h"

namespace brevant {
namespace {

// The two sets differ in length, 6 and 4 bytes, so handing out the wrong one shows in the size as
// well as in the contents.
const std::vector<uint8_t> kSps = {0x67, 0x64, 0x00, 0x1f, 0xac, 0xd9};
const std::vector<uint8_t> kPps = {0x68, 0xeb, 0xe3, 0xcb};

// The sizes depend on each other: 2 channels of 32 bits make 2 * 4 = 8 bytes per frame, and with
// one frame per packet the packet is 8 bytes too.
AudioStreamBasicDescription pcm48k() {
  AudioStreamBasicDescription a;
  a.mSampleRate = 48000;
  a.mFormatID = kAudioFormatLinearPCM;
  a.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  a.mBytesPerPacket = 8;
  a.mFramesPerPacket = 1;
  a.mBytesPerFrame = 8;
  a.mChannelsPerFrame = 2;
  a.mBitsPerChannel = 32;
  return a;
}

TEST(FormatDescription, EqualityComparesEveryPart) {
  const Value ext = {{"FieldCount", 1}, {"Depth", 24}};
  const Value extReordered = {{"Depth", 24}, {"FieldCount", 1}};
  const auto base = FormatDescription::makeH264({kSps, kPps}, 1280, 720, 4, ext);
  AudioStreamBasicDescription mono = pcm48k();
  // Only the channel count changes and the byte sizes stay as they were, so the last check of this
  // test hangs on that single field.
  mono.mChannelsPerFrame = 1;
  struct Case {
    const char* name;
    FormatDescriptionPtr other;
    bool equal;
  };
  // The extra set is a duplicate of the PPS, so the number of sets counts even when the added
  // bytes are already there. The row without parameter sets keeps the codec, size and extensions
  // of the base.
  const Case cases[] = {
      {"same parts", FormatDescription::makeH264({kSps, kPps}, 1280, 720, 4, ext), true},
      {"extensions in another order", FormatDescription::makeH264({kSps, kPps}, 1280, 720, 4, extReordered),
       true},
      {"other size", FormatDescription::makeH264({kSps, kPps}, 1280, 722, 4, ext), false},
      {"other PPS", FormatDescription::makeH264({kSps, {0x68, 0x01}}, 1280, 720, 4, ext), false},
      {"extra parameter set", FormatDescription::makeH264({kSps, kPps, kPps}, 1280, 720, 4, ext), false},
      {"other NAL length", FormatDescription::makeH264({kSps, kPps}, 1280, 720, 2, ext), false},
      {"other extension value", FormatDescription::makeH264({kSps, kPps}, 1280, 720, 4, {{"FieldCount", 2}, {"Depth", 24}}), false},
      {"no extensions", FormatDescription::makeH264({kSps, kPps}, 1280, 720, 4), false},
      {"video without parameter sets", FormatDescription::makeVideo(kCMVideoCodecType_H264, 1280, 720, ext), false},
      {"audio", FormatDescription::makeAudio(pcm48k()), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Asked from both sides because equality must be symmetric: a comparison that walked only its
    // own sets would miss the extra one when called on the shorter list.
    EXPECT_EQ(base->equals(*c.other), c.equal);
    EXPECT_EQ(c.other->equals(*base), c.equal);
  }
  EXPECT_TRUE(base->equals(*base));

  // The cookie and the stream description are varied separately, so neither can hide a missing
  // comparison of the other.
  const auto audio = FormatDescription::makeAudio(pcm48k(), {1, 2, 3});
  EXPECT_TRUE(audio->equals(*FormatDescription::makeAudio(pcm48k(), {1, 2, 3})));
  EXPECT_FALSE(audio->equals(*FormatDescription::makeAudio(pcm48k(), {1, 2, 4})));
  EXPECT_FALSE(audio->equals(*FormatDescription::makeAudio(mono, {1, 2, 3})));
}

TEST(FormatDescription, H264ParameterSetAccess) {
  const auto d = FormatDescription::makeH264({kSps, kPps}, 1920, 1080);
  EXPECT_EQ(d->mediaType(), MediaType::video);
  EXPECT_EQ(d->mediaSubType(), kCMVideoCodecType_H264);
  EXPECT_EQ(d->dimensions(), (VideoDimensions{1920, 1080}));
  for (size_t i = 0; i < 2; ++i) {
    const uint8_t* data = nullptr;
    size_t size = 0, count = 0;
    int nal = 0;
    ASSERT_EQ(d->h264ParameterSetAtIndex(i, &data, &size, &count, &nal), 0);
    // Sets come back in the order they were given to makeH264.
    const auto& expected = i == 0 ? kSps : kPps;
    EXPECT_EQ(std::vector<uint8_t>(data, data + size), expected);
    EXPECT_EQ(count, 2u);
    // makeH264 was called without a NAL length, so 4 is its default.
    EXPECT_EQ(nal, 4);
  }
  // Only the count, as the engine asks for it.
  size_t count = 0;
  EXPECT_EQ(d->h264ParameterSetAtIndex(0, nullptr, nullptr, &count, nullptr), 0);
  EXPECT_EQ(count, 2u);

  const uint8_t* data = nullptr;
  size_t size = 0;
  count = 0;
  // Index 2 is one past the last set. The count is filled in even though the call fails, which
  // lets a caller learn the valid range from it.
  EXPECT_EQ(d->h264ParameterSetAtIndex(2, &data, &size, &count), kCMFormatDescriptionError_InvalidParameter);
  EXPECT_EQ(count, 2u);
  // Descriptions without parameter sets report the same status as a bad index; they don't throw.
  EXPECT_EQ(FormatDescription::makeVideo(kCVPixelFormatType_32BGRA, 64, 64)->h264ParameterSetAtIndex(0, &data, &size),
            kCMFormatDescriptionError_InvalidParameter);
  EXPECT_EQ(FormatDescription::makeAudio(pcm48k())->h264ParameterSetAtIndex(0, &data, &size),
            kCMFormatDescriptionError_InvalidParameter);
}

TEST(FormatDescription, H264WithoutUsableParameterSetsIsRefused) {
  // One set is too few: an SPS needs a PPS beside it.
  EXPECT_THROW(FormatDescription::makeH264({kSps}, 64, 64), PlatformException);
  // An empty set doesn't count as present, even though the list has two entries.
  EXPECT_THROW(FormatDescription::makeH264({kSps, {}}, 64, 64), PlatformException);
  // A NAL length of 3 is refused, while 4 and 2 are accepted in the equality test.
  EXPECT_THROW(FormatDescription::makeH264({kSps, kPps}, 64, 64, 3), PlatformException);
}

TEST(FormatDescription, AudioAndExtensions) {
  const auto d = FormatDescription::makeAudio(pcm48k(), {0x12, 0x10}, {{"BitRatePerChannel", 64000}});
  EXPECT_EQ(d->mediaType(), MediaType::audio);
  EXPECT_EQ(d->mediaSubType(), kAudioFormatLinearPCM);
  // Stops the test on null, since the next line dereferences the pointer.
  ASSERT_NE(d->audioStreamBasicDescription(), nullptr);
  EXPECT_EQ(*d->audioStreamBasicDescription(), pcm48k());
  EXPECT_EQ(d->magicCookie(), (std::vector<uint8_t>{0x12, 0x10}));
  EXPECT_EQ(d->extension("BitRatePerChannel"), 64000);
  // An unknown key gives a null value, not an exception.
  EXPECT_TRUE(d->extension("Missing").is_null());

  const auto v = FormatDescription::makeVideo(kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 640, 480,
                                              {{kCMFormatDescriptionExtension_FieldCount, 1}});
  // The accessor returns null for video, so callers must check it before use.
  EXPECT_EQ(v->audioStreamBasicDescription(), nullptr);
  EXPECT_EQ(v->extension(kCMFormatDescriptionExtension_FieldCount), 1);
  EXPECT_EQ(fourCCString(v->mediaSubType()), "420v");
  // Null passed as extensions still yields an object.
  EXPECT_TRUE(FormatDescription::makeVideo(kCMVideoCodecType_JPEG, 1, 1, nullptr)->extensions().is_object());
}

}  // namespace
}  // namespace brevant

/*
 * Checks how SampleBuffer derives durations, time stamps and sizes from its entry lists, and which
 * lists it refuses. A list holds either one entry that stands for all samples or one entry per
 * sample; timing and sizes may also be left out. The remaining tests cover the not-sync
 * attachment, retimed copies that share the payload but not the attachments, and samples that
 * carry a pixel buffer in place of a data block.
 */
#include "Platform/Media/SampleBuffer.h"

#include <gtest/gtest.h>

#include "Platform/Error.h"

namespace brevant {
namespace {

// Leaving out dts gives an invalid decode time, for which decodeTimeStamp() is expected to answer
// with the presentation time.
SampleTimingInfo timing(MediaTime duration, MediaTime pts, MediaTime dts = MediaTime::invalid()) {
  return {duration, pts, dts};
}

// Stands in wherever a test needs a format description; the sample counts and sizes used with it
// need not match its 4-byte frames.
FormatDescriptionPtr pcmFormat() {
  AudioStreamBasicDescription a;
  a.mSampleRate = 48000;
  a.mFormatID = kAudioFormatLinearPCM;
  a.mBytesPerFrame = 4;
  a.mChannelsPerFrame = 2;
  return FormatDescription::makeAudio(a);
}

TEST(SampleBuffer, DurationAndTimesFromTheTimingEntries) {
  const MediaTime t0(900, 30000);
  struct Case {
    const char* name;
    size_t numSamples;
    std::vector<SampleTimingInfo> timing;
    MediaTime duration, pts, dts;
  };
  // A single entry is multiplied: 1024 samples of 1/48000 last 1024/48000. Entries per sample are
  // added up: 1/30 + 1/30 + 2/60 = 3/30. In that case the presentation time is the earliest of
  // 3/30, 1/30 and 2/30, while the decode time comes from the first entry, 3/30. One invalid
  // duration makes the whole sum invalid.
  const Case cases[] = {
      // PCM: one entry whose duration is that of one sample.
      {"one entry for all", 1024, {timing(MediaTime(1, 48000), MediaTime(480, 48000))}, MediaTime(1024, 48000),
       MediaTime(480, 48000), MediaTime(480, 48000)},
      {"one sample", 1, {timing(MediaTime(1001, 30000), t0)}, MediaTime(1001, 30000), t0, t0},
      {"decode time given", 1, {timing(MediaTime(1, 30), t0, MediaTime(0, 30000))}, MediaTime(1, 30), t0,
       MediaTime(0, 30000)},
      {"per sample, summed across timescales", 3,
       {timing(MediaTime(1, 30), MediaTime(3, 30)), timing(MediaTime(1, 30), MediaTime(1, 30)),
        timing(MediaTime(2, 60), MediaTime(2, 30))},
       MediaTime(3, 30), MediaTime(1, 30), MediaTime(3, 30)},
      {"per sample, one duration invalid", 2,
       {timing(MediaTime(1, 30), t0), timing(MediaTime::invalid(), t0)}, MediaTime::invalid(), t0, t0},
      {"no timing", 1, {}, MediaTime::invalid(), MediaTime::invalid(), MediaTime::invalid()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = SampleBuffer::make(BlockBuffer::make(std::vector<uint8_t>(4096)), pcmFormat(), c.numSamples,
                                c.timing);
    const MediaTime d = s->duration();
    EXPECT_EQ(d.isValid(), c.duration.isValid());
    if (c.duration.isValid()) {
      EXPECT_EQ(d, c.duration) << d.description();
      // Adding thirtieths and sixtieths must stay exact, so the rounded flag may not be set.
      EXPECT_FALSE(d.hasBeenRounded());
    }
    // A result of 0 is also expected when both times are invalid, as in the case without timing.
    EXPECT_EQ(MediaTime::compare(s->presentationTimeStamp(), c.pts), 0) << s->presentationTimeStamp().description();
    EXPECT_EQ(MediaTime::compare(s->decodeTimeStamp(), c.dts), 0) << s->decodeTimeStamp().description();
  }
}

TEST(SampleBuffer, SampleSizes) {
  auto data = BlockBuffer::make(std::vector<uint8_t>(100));
  const auto fmt = pcmFormat();
  const SampleTimingInfo t = timing(MediaTime(1, 30), MediaTime(0, 30));
  // One size for all samples: 25 * 4 = 100 bytes, the whole block.
  auto same = SampleBuffer::make(data, fmt, 25, {t}, {4});
  EXPECT_EQ(same->totalSampleSize(), 100u);
  EXPECT_EQ(same->sampleSize(24), 4u);
  // Valid indexes end at 24; the one after gives 0 and does not throw.
  EXPECT_EQ(same->sampleSize(25), 0u);
  // The total is the sum of the sizes, 10 + 20 + 30, even though the block holds 100 bytes.
  auto each = SampleBuffer::make(data, fmt, 3, {t}, {10, 20, 30});
  EXPECT_EQ(each->totalSampleSize(), 60u);
  EXPECT_EQ(each->sampleSize(1), 20u);
  // Without sizes the single sample counts as the whole block.
  auto unknown = SampleBuffer::make(data, fmt, 1, {t});
  EXPECT_EQ(unknown->totalSampleSize(), 100u);
  EXPECT_EQ(unknown->sampleSize(0), 100u);
}

TEST(SampleBuffer, RefusesEntryCountsThatMatchNoSamples) {
  auto data = BlockBuffer::make(std::vector<uint8_t>(10));
  const SampleTimingInfo t = timing(MediaTime(1, 30), MediaTime(0, 30));
  // Two entries for three samples are neither one for all nor one each.
  EXPECT_THROW(SampleBuffer::make(data, pcmFormat(), 3, {t, t}), PlatformException);
  EXPECT_THROW(SampleBuffer::make(data, pcmFormat(), 3, {t}, {1, 2}), PlatformException);
  EXPECT_THROW(SampleBuffer::make(data, pcmFormat(), 3, {t}, {4}), PlatformException);  // 12 > 10 bytes
  // SIZE_MAX + 2 wraps round to 1, which would seem to fit in the 10 bytes, so the sum has to be
  // checked for overflow.
  EXPECT_THROW(SampleBuffer::make(data, pcmFormat(), 2, {t}, {SIZE_MAX, 2}), PlatformException);
  // Here the product overflows: twice SIZE_MAX / 2 + 1 wraps to 0.
  EXPECT_THROW(SampleBuffer::make(data, pcmFormat(), 2, {t}, {SIZE_MAX / 2 + 1}), PlatformException);
  auto s = SampleBuffer::make(data, pcmFormat(), 3, {t});
  // Retiming follows the same count rule as make().
  EXPECT_THROW(s->copyWithNewTiming({t, t}), PlatformException);
}

TEST(SampleBuffer, NotSyncAttachment) {
  auto s = SampleBuffer::make(BlockBuffer::make({1, 2}), nullptr, 1, {timing(MediaTime(1, 30), MediaTime(0, 30))});
  EXPECT_FALSE(s->isNotSync());
  s->setNotSync(true);
  EXPECT_TRUE(s->isNotSync());
  EXPECT_EQ(s->attachments()[kCMSampleAttachmentKey_NotSync], true);
  // Clearing the flag removes the key, it does not store false.
  s->setNotSync(false);
  EXPECT_FALSE(s->isNotSync());
  EXPECT_FALSE(s->attachments().contains(kCMSampleAttachmentKey_NotSync));
  // A false stored by hand reads the same as a missing key.
  s->attachments()[kCMSampleAttachmentKey_NotSync] = false;
  EXPECT_FALSE(s->isNotSync());
}

TEST(SampleBuffer, CopyWithNewTimingSharesDataAndKeepsAttachments) {
  auto s = SampleBuffer::make(BlockBuffer::make({1, 2, 3}), pcmFormat(), 1,
                              {timing(MediaTime(1, 30), MediaTime(10, 30))});
  s->setNotSync(true);
  auto c = s->copyWithNewTiming({timing(MediaTime(2, 30), MediaTime(40, 30), MediaTime(39, 30))});
  // Equal pointers: the copy refers to the same block and format description, no bytes are
  // duplicated.
  EXPECT_EQ(c->dataBuffer(), s->dataBuffer());
  EXPECT_EQ(c->formatDescription(), s->formatDescription());
  EXPECT_TRUE(c->isNotSync());
  EXPECT_EQ(c->presentationTimeStamp(), MediaTime(40, 30));
  EXPECT_EQ(c->decodeTimeStamp(), MediaTime(39, 30));
  EXPECT_EQ(c->duration(), MediaTime(2, 30));
  // The original is untouched.
  EXPECT_EQ(s->presentationTimeStamp(), MediaTime(10, 30));
  // The attachments are the copy's own, so changing them must not reach the original.
  c->setNotSync(false);
  EXPECT_TRUE(s->isNotSync());
}

TEST(SampleBuffer, ImageSamples) {
  auto px = PixelBuffer::make(kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 320, 240);
  // With a null format description one is derived from the pixel buffer: its pixel format becomes
  // the media subtype and its size the dimensions.
  auto s = SampleBuffer::makeForImage(px, nullptr, timing(MediaTime(1, 60), MediaTime(5, 60)));
  EXPECT_EQ(s->imageBuffer(), px);
  EXPECT_EQ(s->dataBuffer(), nullptr);
  EXPECT_EQ(s->numSamples(), 1u);
  EXPECT_EQ(s->duration(), MediaTime(1, 60));
  // Fatal when null, since the next checks dereference it.
  ASSERT_NE(s->formatDescription(), nullptr);
  EXPECT_EQ(s->formatDescription()->mediaSubType(), kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
  EXPECT_EQ(s->formatDescription()->dimensions(), (VideoDimensions{320, 240}));
  EXPECT_THROW(SampleBuffer::makeForImage(nullptr, nullptr, {}), PlatformException);
}

}  // namespace
}  // namespace brevant

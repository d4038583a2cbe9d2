// The buffer-list helper: the sample's own list without a copy, the silence list in front of it, list
// storage growth, and failures of the list query and of the body.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Mp4Writer/Encoders/AudioBufferListHelper.h"
#include "Utils/EngineError.h"
#include "support/AudioCheck.h"

namespace brevant {
namespace {

// mBytesPerFrame counts a single channel when the format is planar: 2 bytes, against 4 for
// interleaved stereo. The size and offset sums below depend on this difference.
AudioStreamBasicDescription pcm16(uint32_t channels, bool planar) {
  return audiocheck::pcmFormat(
      48000, channels, 16, kAudioFormatFlagIsSignedInteger | (planar ? kAudioFormatFlagIsNonInterleaved : 0));
}

// `frames` frames whose bytes count up from `seed`; the block is split in two pieces when asked.
SampleBufferPtr sample(const AudioStreamBasicDescription& a, size_t frames, uint8_t seed = 1,
                       bool twoPieces = false) {
  // A non-interleaved frame size covers one channel, so it is multiplied by the channel count: 100
  // planar stereo frames are 100 * 2 * 2 = 400 bytes, the same as 100 * 4 * 1 interleaved.
  const size_t bytes = frames * a.mBytesPerFrame *
                       (a.mFormatFlags & kAudioFormatFlagIsNonInterleaved ? a.mChannelsPerFrame : 1);
  std::vector<uint8_t> data(bytes);
  // The count wraps at 256, so any length can be filled.
  for (size_t i = 0; i < bytes; ++i) data[i] = uint8_t(seed + i);
  BlockBufferPtr block;
  if (twoPieces) {
    block = BlockBuffer::makeEmpty();
    // Cutting at a third puts the seam inside a frame: 400 bytes split into 133 and 267, and 133
    // is 33 frames of 4 bytes plus one byte.
    block->appendPiece(std::vector<uint8_t>(data.begin(), data.begin() + bytes / 3));
    block->appendPiece(std::vector<uint8_t>(data.begin() + bytes / 3, data.end()));
  } else {
    block = BlockBuffer::make(data);
  }
  return SampleBuffer::make(block, FormatDescription::makeAudio(a), frames,
                            {{MediaTime(1, 48000), MediaTime(0, 48000), MediaTime::invalid()}});
}

// What one run of the body saw.
struct Seen {
  uint32_t buffers = 0;
  std::vector<uint32_t> channels;
  std::vector<std::vector<uint8_t>> bytes;
  // Kept to compare addresses only; nothing reads through them once the body has returned.
  std::vector<const void*> pointers;
};

// Copies the contents of each buffer while the body runs, so the checks can be made after the
// helper has returned.
Seen look(const AudioBufferList* l) {
  Seen s;
  s.buffers = l->mNumberBuffers;
  for (uint32_t i = 0; i < l->mNumberBuffers; ++i) {
    const AudioBuffer& b = l->buffer(i);
    s.channels.push_back(b.mNumberChannels);
    const auto* p = static_cast<const uint8_t*>(b.mData);
    s.bytes.emplace_back(p, p + b.mDataByteSize);
    s.pointers.push_back(b.mData);
  }
  return s;
}

TEST(AudioBufferListHelper, LendsTheSampleListWithoutCopyAndGrowsOnce) {
  AudioBufferListHelper helper;
  EXPECT_EQ(helper.storageSize(), 0u);
  auto first = sample(pcm16(2, false), 480);
  std::vector<Seen> seen;
  // Without silence the body runs once, and its return value comes back through the helper, here
  // as an int and in the next test as a string.
  const int result = helper.withUnsafeABL(first, 0, [&](AudioBufferList* l) {
    seen.push_back(look(l));
    return 7;
  });
  EXPECT_EQ(result, 7);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].buffers, 1u);
  EXPECT_EQ(seen[0].channels[0], 2u);
  EXPECT_EQ(seen[0].bytes[0], first->dataBuffer()->contiguousCopy());
  EXPECT_EQ(seen[0].pointers[0], first->dataBuffer()->pieceData(0));  // no copy
  const size_t grown = helper.storageSize();
  // Storage starts at zero and grows to the size of a list with one buffer, which is what
  // interleaved data needs whatever its channel count.
  EXPECT_EQ(grown, AudioBufferList::byteSize(1));

  // Same layout, negative pad: one run, no growth.
  seen.clear();
  helper.withUnsafeABL(sample(pcm16(2, false), 960), -5,
                       [&](AudioBufferList* l) { seen.push_back(look(l)); });
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(helper.storageSize(), grown);
}

TEST(AudioBufferListHelper, SilenceComesFirstInTheSampleLayout) {
  AudioBufferListHelper helper;
  auto planar = sample(pcm16(2, true), 100, 9);
  std::vector<Seen> seen;
  // A positive pad makes the body run twice, silence first. The value handed back is that of the
  // second run, hence "2".
  const std::string result = helper.withUnsafeABL(planar, 512, [&](AudioBufferList* l) {
    seen.push_back(look(l));
    return std::to_string(seen.size());
  });
  EXPECT_EQ(result, "2");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].buffers, 2u);
  for (uint32_t i = 0; i < 2; ++i) {
    // The pad is a byte count per buffer, not for the whole list: both channel buffers hold 512
    // zero bytes.
    EXPECT_EQ(seen[0].bytes[i], std::vector<uint8_t>(512, 0)) << i;
    EXPECT_EQ(seen[0].channels[i], 1u);
  }
  EXPECT_EQ(seen[0].pointers[0], seen[0].pointers[1]);  // one zero block
  // 400 bytes in all: the first channel's 200 lie in front of the second channel's 200.
  const std::vector<uint8_t> all = planar->dataBuffer()->contiguousCopy();
  EXPECT_EQ(seen[1].bytes[0], std::vector<uint8_t>(all.begin(), all.begin() + 200));
  EXPECT_EQ(seen[1].bytes[1], std::vector<uint8_t>(all.begin() + 200, all.end()));

  // A smaller list after a larger one: the storage keeps its size, the silence takes this sample's own
  // layout (one interleaved buffer), never the previous sample's.
  const size_t large = helper.storageSize();
  seen.clear();
  auto interleaved = sample(pcm16(2, false), 100, 3, /*twoPieces=*/true);
  helper.withUnsafeABL(interleaved, 64, [&](AudioBufferList* l) { seen.push_back(look(l)); });
  EXPECT_EQ(helper.storageSize(), large);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].buffers, 1u);
  EXPECT_EQ(seen[0].channels[0], 2u);
  EXPECT_EQ(seen[0].bytes[0], std::vector<uint8_t>(64, 0));
  // Data in two pieces reaches the body whole.
  EXPECT_EQ(seen[1].bytes[0], interleaved->dataBuffer()->contiguousCopy());
}

TEST(AudioBufferListHelper, FailuresOfTheBodyAndOfTheListQuery) {
  AudioBufferListHelper helper;
  int runs = 0;
  try {
    // The pad of 40 makes the silence run come first, so the exception leaves from there and must
    // stop the second run.
    helper.withUnsafeABL(sample(pcm16(2, false), 10), 40, [&](AudioBufferList*) {
      ++runs;
      throw EngineError::unspecified("body failed");
    });
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.localizedDescription(), "body failed");
  }
  EXPECT_EQ(runs, 1);  // the sample's own list never ran

  struct Case {
    const char* what;
    SampleBufferPtr sample;
    int64_t status;
  };
  // Each sample below makes the list query fail for a different reason, and the status tells them
  // apart.
  auto invalidated = sample(pcm16(2, false), 10);
  invalidated->invalidate();
  AudioStreamBasicDescription aac;
  aac.mSampleRate = 48000;
  aac.mFormatID = kAudioFormatMPEG4AAC;
  aac.mChannelsPerFrame = 2;
  auto encoded = SampleBuffer::make(BlockBuffer::make({1, 2, 3}), FormatDescription::makeAudio(aac), 1,
                                    {{MediaTime(1024, 48000), MediaTime(0, 48000), MediaTime::invalid()}});
  // 3 bytes of 4-byte frames.
  auto ragged =
      SampleBuffer::make(BlockBuffer::make({1, 2, 3}), FormatDescription::makeAudio(pcm16(2, false)), 1,
                         {{MediaTime(1, 48000), MediaTime(0, 48000), MediaTime::invalid()}});
  const Case cases[] = {
      {"not ready", invalidated, kCMSampleBufferError_Invalidated},
      {"not PCM", encoded, kCMSampleBufferError_InvalidMediaFormat},
      {"partial frame", ragged, kCMSampleBufferError_InvalidSampleData},
  };
  // The same helper serves every case, so a body that threw or a query that failed must leave it
  // usable.
  for (const Case& c : cases) {
    runs = 0;
    try {
      helper.withUnsafeABL(c.sample, 0, [&](AudioBufferList*) { ++runs; });
      ADD_FAILURE() << c.what;
    } catch (const Error& e) {
      // The outer error names the call that failed; the status itself travels in the underlying
      // error.
      EXPECT_EQ(e.localizedDescription(), "CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer")
          << c.what;
      ASSERT_TRUE(e.underlying()) << c.what;
      EXPECT_EQ(e.underlying()->code(), c.status) << c.what;
    }
    // The query comes before the body, so a failed query means no run at all.
    EXPECT_EQ(runs, 0) << c.what;
  }
}

}  // namespace
}  // namespace brevant

// The bridge between the recording writer and its sink: creation reports, conversions of durations and
// properties, behaviour without a sink, recovery errors.
#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "Mp4Writer/Mp4SinkImpl.h"
#include "Mp4Writer/Mp4SinkInternal.h"
#include "Utils/GlobalSettings.h"
#include "support/MediaFixtures.h"
#include "support/SinkTestDelegate.h"
#include "support/SinkTestSamples.h"
#include "support/TestFiles.h"

namespace brevant {
namespace {

using testing::SinkTestDelegate;
using testing::taggedSample;

constexpr auto kNew = MF_FILE_OPENMODE::MF_FILE_OPENMODE_NEW;
constexpr auto kAppend = MF_FILE_OPENMODE::MF_OPENMODE_APPEND_IF_EXIST;

// What the creation callback delivered. The callback keeps a reference to it, so a test declares
// it before the bridge and it outlives the bridge. The counter shows a report that is missing or
// doubled.
struct Report {
  int calls = 0;
  std::optional<Error> error;
  uint64_t duration = 0;
};

class SinkImplTest : public ::testing::Test {
 protected:
  // The bridge is made on the writer queue, as the recording writer makes it.
  std::unique_ptr<Mp4SinkImpl> open(MF_FILE_OPENMODE mode, DictRefPtr video, DictRefPtr audio,
                                    Report& report) {
    std::unique_ptr<Mp4SinkImpl> impl;
    // The lambda writes to a local by reference, and the bridge is returned right after, so the
    // work must be finished when onQueue returns.
    delegate->onQueue([&] {
      impl = std::make_unique<Mp4SinkImpl>(delegate, path, mode, video, audio, 1000,
                                           [&](const std::optional<Error>& e, uint64_t d) {
                                             ++report.calls;
                                             report.error = e;
                                             report.duration = d;
                                           });
    });
    return impl;
  }
  std::unique_ptr<Mp4SinkImpl> openBoth(Report& report, MF_FILE_OPENMODE mode = kNew) {
    return open(mode, testing::makeVideoSettings(), testing::makeAudioSettings(), report);
  }
  // 31 video frames at 30 fps (1000 ms indexed) and 40 AAC packets at 48 kHz (832 ms indexed), then a
  // stop. A track's last sample is only indexed at finalisation.
  void recordSecond(Mp4SinkImpl& impl, int64_t firstFrame = 0, int64_t firstPacket = 0) {
    // Video and audio alternate for the first 31 rounds, and the last nine are audio only. Frame n
    // starts at n * 1000/30000 s and packet n at n * 1024/48000 s; the two offsets shift these
    // times, not the tags.
    delegate->onQueue([&] {
      impl.start(MediaTime::zero());
      for (int64_t i = 0; i < 40; ++i) {
        if (i < 31)
          impl.append(taggedSample(vfmt, MediaTime::make((firstFrame + i) * 1000, 30000),
                                   MediaTime::make(1000, 30000), 'v', uint32_t(i), i == 0));
        impl.append(taggedSample(afmt, MediaTime::make((firstPacket + i) * 1024, 48000),
                                 MediaTime::make(1024, 48000), 'a', uint32_t(i)));
      }
      impl.stop();
    });
    // Lets the queued work finish, so that callers can read the delegate's counters and the file
    // straight away.
    delegate->drain();
  }

  testing::TempDir dir;
  // Built from dir, so it must be declared after it: members are initialised in the order of
  // declaration.
  std::string path = dir.file("bridge.mp4");
  std::shared_ptr<SinkTestDelegate> delegate = SinkTestDelegate::make();
  FormatDescriptionPtr vfmt = testing::syntheticVideoFormat();
  FormatDescriptionPtr afmt = testing::syntheticAudioFormat();
};

TEST_F(SinkImplTest, FailedCreationReportsOnceWithTheStatus) {
  DictRefPtr noCodec = testing::makeVideoSettings();
  // The key is set to a null value, which must count as no codec at all.
  noCodec->set(AVVideoCodecKey, Value());
  struct Case {
    const char* name;
    MF_FILE_OPENMODE mode;
    DictRefPtr video;
    int64_t code;
  } cases[] = {
      {"open mode 5", static_cast<MF_FILE_OPENMODE>(5), testing::makeVideoSettings(), -22},
      {"video without codec", kNew, noCodec, -22},
      {"append to a file that cannot be opened", MF_FILE_OPENMODE::MF_OPENMODE_FAIL_IF_NOT_EXIST,
       testing::makeVideoSettings(), -14},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Report report;
    auto impl = open(c.mode, c.video, nullptr, report);
    EXPECT_EQ(report.calls, 1);
    ASSERT_TRUE(report.error);
    EXPECT_EQ(report.error->domain(), NSOSStatusErrorDomain);
    // For the file that cannot be opened any negative status will do; the other two cases must
    // give exactly -22.
    if (c.code == -14) {
      EXPECT_LT(report.error->code(), 0);
    } else {
      EXPECT_EQ(report.error->code(), c.code);
    }
    EXPECT_EQ(report.duration, 0u);
    // The bridge object exists even after a failed creation, and its getters answer with zero,
    // invalid or null values.
    EXPECT_EQ(impl->getDuration(), MediaTime::zero());
    EXPECT_FALSE(impl->getStreamDurationForType(AVMediaTypeVideo).isValid());
    EXPECT_FALSE(impl->getStreamPropertiesForType(AVMediaTypeVideo));
    impl->start(MediaTime::zero());  // without a sink: nothing happens
    impl->finalize(std::nullopt);
    impl->shutdown();
  }
  delegate->drain();
  // The failure reaches the creation callback alone; the delegate hears nothing of it.
  EXPECT_TRUE(delegate->errors().empty());
}

TEST_F(SinkImplTest, AppendModeHandsOutTheExistingDuration) {
  Report first;
  auto impl = openBoth(first);
  ASSERT_FALSE(first.error);
  EXPECT_EQ(first.duration, 0u);
  recordSecond(*impl);
  EXPECT_EQ(delegate->endOfSegmentCount(), 1);
  // Thirty of the 31 frames are indexed, 30 * 1000/30000 s, which makes 1000 ms.
  EXPECT_EQ(impl->getStreamDurationForType(AVMediaTypeVideo), MediaTime::make(1000, 1000));
  EXPECT_FALSE(impl->getStreamDurationForType("text").isValid());
  // Shut down without finalising, so that the second bridge has a file to continue. The first must
  // have let go of it before the reopening.
  delegate->onQueue([&] { impl->shutdown(); });
  EXPECT_EQ(impl->getDuration(), MediaTime::zero());

  Report again;
  auto reopened = openBoth(again, kAppend);
  EXPECT_EQ(again.calls, 1);
  ASSERT_FALSE(again.error);
  // The callback hands out whole milliseconds, the same length the first bridge measured.
  EXPECT_EQ(again.duration, 1000u);
  const MediaTime d = reopened->duration();
  // Value and timescale are checked apart, to pin the scale of 1000 and not just the length.
  EXPECT_EQ(d.value, 1000);
  EXPECT_EQ(d.timescale, 1000);
  auto props = reopened->getStreamPropertiesForType(AVMediaTypeVideo);
  ASSERT_TRUE(props);
  // The fallback is 0, so a missing frame rate fails the check as well.
  EXPECT_EQ(props->value(AVVideoExpectedSourceFrameRateKey, 0), 30);
  EXPECT_FALSE(reopened->getStreamPropertiesForType("text"));
  delegate->onQueue([&] { reopened->shutdown(); });
  delegate->drain();
}

TEST_F(SinkImplTest, FinaliseWithoutTextWritesAnEmptyProducerEntry) {
  Report report;
  auto impl = openBoth(report);
  recordSecond(*impl);
  delegate->onQueue([&] { impl->finalize(std::nullopt); });
  delegate->drain();
  EXPECT_EQ(delegate->finalizeCount(), 1);
  const auto bytes = fixtures::readFileBytes(path);
  const std::string text(bytes.begin(), bytes.end());
  const size_t at = text.find("\xA9prd");
  ASSERT_NE(at, std::string::npos);
  // Keeps at - 4 from wrapping round below zero.
  ASSERT_GE(at, 4u);
  // The four bytes before the type hold the size, big-endian: 8 is four bytes of size and four of
  // type, with no content. The explicit length is needed because the literal contains zero bytes.
  EXPECT_EQ(text.substr(at - 4, 4), std::string("\0\0\0\x08", 4));  // a box of its header alone
  delegate->onQueue([&] { impl->shutdown(); });
  delegate->drain();
}

TEST_F(SinkImplTest, WithoutASinkEveryCallIsInert) {
  Report report;
  auto impl = openBoth(report);
  delegate->onQueue([&] {
    impl->shutdown();
    // A second shutdown must do no harm.
    impl->shutdown();
    impl->append(taggedSample(vfmt, MediaTime::zero(), MediaTime::make(1, 30), 'v', 0));
    impl->stop();
  });
  delegate->drain();
  EXPECT_EQ(impl->getDuration(), MediaTime::zero());
  EXPECT_FALSE(impl->getStreamDurationForType(AVMediaTypeAudio).isValid());
  // The sample appended after shutdown has added nothing: the file still has the 48 bytes it was
  // created with.
  EXPECT_EQ(std::filesystem::file_size(path), 48u);
  EXPECT_TRUE(delegate->errors().empty());
}

// duration is read on any thread; a read racing with shutdown sees the sink or no sink, never a torn one.
TEST_F(SinkImplTest, DurationReadsRaceWithShutdown) {
  Report report;
  auto impl = openBoth(report);
  recordSecond(*impl);
  std::atomic<bool> done{false};
  // The shutdown waits for 100 reads, so that it falls while the reader is running and not before
  // it has begun.
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      const MediaTime d = impl->duration();
      // Only the full recorded length and zero are allowed, as the read meets either the sink or
      // none.
      EXPECT_TRUE(d == MediaTime::make(1000, 1000) || d == MediaTime::zero());
      ++reads;
    }
  });
  while (reads.load() < 100) std::this_thread::yield();
  delegate->onQueue([&] { impl->shutdown(); });
  // Set after the shutdown, so the reader can still meet the state without a sink. No ASSERT may
  // stand between starting the thread and joining it: an early return would destroy a joinable
  // thread and end the process.
  done = true;
  reader.join();
  EXPECT_EQ(impl->duration(), MediaTime::zero());
}

TEST_F(SinkImplTest, SamplesWithoutFormatOrStreamAreDropped) {
  Report report;
  // Without video settings there is no video stream, so the video sample below has nowhere to go.
  auto impl = open(kNew, nullptr, testing::makeAudioSettings(), report);  // audio only
  delegate->onQueue([&] {
    impl->start(MediaTime::zero());
    impl->append(nullptr);
    impl->append(taggedSample(nullptr, MediaTime::zero(), MediaTime::make(1, 30), 'n', 0));
    impl->append(taggedSample(vfmt, MediaTime::zero(), MediaTime::make(1, 30), 'v', 0));
    impl->append(taggedSample(afmt, MediaTime::zero(), MediaTime::make(1024, 48000), 'a', 0));
    impl->append(taggedSample(afmt, MediaTime::make(1024, 48000), MediaTime::make(1024, 48000), 'a', 1));
  });
  delegate->drain();
  // Only the two audio samples arrive, in order; the three dropped before them neither leave data
  // nor block what follows.
  EXPECT_EQ(testing::dataFileOrder(path), (std::vector<std::string>{"a0", "a1"}));
  delegate->onQueue([&] { impl->shutdown(); });
  delegate->drain();
}

TEST_F(SinkImplTest, RecoveryWithoutSideFilesFailsInTheCocoaDomain) {
  fixtures::writeFileBytes(path, std::vector<uint8_t>(48, 0));
  // Filled beforehand to show that recover replaces an old error instead of keeping it.
  std::optional<Error> error = Error("stale", 1);
  EXPECT_FALSE(Mp4SinkImpl::recover(path, std::string("{}"), error));
  ASSERT_TRUE(error);
  // Recovery reports in another domain than creation, which uses NSOSStatusErrorDomain.
  EXPECT_EQ(error->domain(), NSCocoaErrorDomain);
  EXPECT_EQ(error->code(), -14);
  // The failed attempt leaves the length of the file as it was.
  EXPECT_EQ(fixtures::readFileBytes(path).size(), 48u);
}

TEST_F(SinkImplTest, RecoveryClosesAnInterruptedFileWithTheInformation) {
  Report report;
  auto impl = openBoth(report);
  recordSecond(*impl);
  // Shutting down without finalising stands in for the interruption and leaves the side files that
  // recovery works from.
  delegate->onQueue([&] { impl->shutdown(); });
  delegate->drain();
  // The old error must be cleared on success, otherwise a caller would take the recovery for a
  // failure.
  std::optional<Error> error = Error("stale", 1);
  ASSERT_TRUE(Mp4SinkImpl::recover(path, std::string("{\"recovered\":true}"), error));
  EXPECT_FALSE(error);
  EXPECT_FALSE(std::filesystem::exists(path + ".metadata"));
  EXPECT_FALSE(std::filesystem::exists(path + ".mediatypes"));
  const auto bytes = fixtures::readFileBytes(path);
  // The information text is found in the file word for word.
  EXPECT_NE(std::string(bytes.begin(), bytes.end()).find("{\"recovered\":true}"), std::string::npos);
}

}  // namespace
}  // namespace brevant

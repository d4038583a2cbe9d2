// Real H.264 and AAC made by ffmpeg, through the bridge and the sink into a file that ffprobe and
// ffmpeg must accept: two segments (a pause between them), then finalisation with the stop information.
#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "Mp4Writer/Mp4SinkImpl.h"
#include "support/MediaFixtures.h"
#include "support/SinkTestDelegate.h"
#include "support/SinkTestSamples.h"
#include "support/TestFiles.h"

namespace brevant {
namespace {

using testing::SinkTestDelegate;

// The sort is stable, so samples with equal decoding times keep `a` before `b`: at time 0 the
// video frame comes ahead of the audio packet. `a` is taken by value because it becomes the
// result; the samples themselves stay shared.
std::vector<SampleBufferPtr> interleaved(std::vector<SampleBufferPtr> a,
                                         const std::vector<SampleBufferPtr>& b) {
  a.insert(a.end(), b.begin(), b.end());
  std::stable_sort(a.begin(), a.end(), [](const SampleBufferPtr& x, const SampleBufferPtr& y) {
    return x->decodeTimeStamp() < y->decodeTimeStamp();
  });
  return a;
}

class SinkMediaTest : public ::testing::Test {
 protected:
  // The media is made once for the suite. When ffmpeg is missing or cannot make it, an optional
  // stays empty and SetUp skips the test, so a test body may dereference both.
  static void SetUpTestSuite() {
    if (!fixtures::haveFfmpeg()) return;
    video_ = fixtures::makeH264(640, 360, 30, 2.0, 30);
    audio_ = fixtures::makeAac(48000, 2, 2.0);
  }
  void SetUp() override {
    if (!video_ || !audio_) GTEST_SKIP() << "ffmpeg cannot make the media";
  }

  static inline std::optional<fixtures::H264Stream> video_;
  static inline std::optional<fixtures::AacStream> audio_;
  testing::TempDir dir;
  std::shared_ptr<SinkTestDelegate> delegate = SinkTestDelegate::make();
};

TEST_F(SinkMediaTest, TwoSegmentsAndTheStopInformationMakeAFilePlayersAccept) {
  const std::string path = dir.file("segments.mp4");
  const size_t nv = video_->frames.size();
  const size_t na = audio_->frames.size();
  std::unique_ptr<Mp4SinkImpl> impl;
  // Starts as an error, so the assertion below also fails if the sink never calls its opening
  // callback.
  std::optional<Error> openError = Error("unset", 1);
  delegate->onQueue([&] {
    impl =
        std::make_unique<Mp4SinkImpl>(delegate, path, MF_FILE_OPENMODE::MF_FILE_OPENMODE_NEW,
                                      testing::makeVideoSettings(video_->width, video_->height, video_->fps),
                                      testing::makeAudioSettings(48000, 2, 64000), 1000,
                                      [&](const std::optional<Error>& e, uint64_t) { openError = e; });
  });
  ASSERT_FALSE(openError);

  // The second segment continues where the first ended on the file's time line.
  const int64_t secondPacket = int64_t(na);
  // Each track continues from its own count, because frames and packets differ in length. If a
  // segment has 60 frames at 30 per second, the next one begins at frame 60, which is 2.0 s.
  const int64_t secondFrame = int64_t(nv);
  const std::vector<std::vector<SampleBufferPtr>> segments = {
      interleaved(fixtures::makeVideoSamples(*video_, 0), fixtures::makeAudioSamples(*audio_, 64000, 0)),
      interleaved(fixtures::makeVideoSamples(*video_, secondFrame),
                  fixtures::makeAudioSamples(*audio_, 64000, secondPacket)),
  };
  int segmentsDone = 0;
  for (const auto& samples : segments) {
    delegate->onQueue([&] {
      impl->start(MediaTime::zero());
      for (const auto& s : samples) impl->append(s);
      impl->stop();
    });
    // The end of a segment is reported by work queued behind `stop`, so the queue has to run empty
    // before the count is read and before the next start.
    delegate->drain();
    EXPECT_EQ(delegate->endOfSegmentCount(), ++segmentsDone);
  }
  const std::string info = R"({"stopReason":"user","segments":2,"title":"Quarterly review"})";
  delegate->onQueue([&] { impl->finalize(info); });
  delegate->drain();
  EXPECT_EQ(delegate->finalizeCount(), 1);
  EXPECT_TRUE(delegate->errors().empty());
  delegate->onQueue([&] { impl->shutdown(); });
  delegate->drain();
  // Finalisation removes the side files. A shutdown without it would leave them for recovery.
  EXPECT_FALSE(std::filesystem::exists(path + ".metadata"));
  EXPECT_FALSE(std::filesystem::exists(path + ".mediatypes"));

  const auto probe = fixtures::probe(path);
  ASSERT_TRUE(probe.ok) << probe.raw;
  ASSERT_EQ(probe.streams.size(), 2u) << probe.raw;
  for (const auto& st : probe.streams) {
    if (st.codecType == "video") {
      EXPECT_EQ(st.codecName, "h264");
      // Twice the frames of one segment: none may be lost or doubled at the seam.
      EXPECT_EQ(st.frames, int64_t(2 * nv));
      EXPECT_NEAR(st.duration, 2.0 * nv / 30.0, 0.05);
      EXPECT_EQ(st.width, video_->width);
      EXPECT_EQ(st.height, video_->height);
    } else {
      EXPECT_EQ(st.codecName, "aac");
      EXPECT_EQ(st.frames, int64_t(2 * na));
      // An AAC packet holds 1024 samples. With 94 packets in a segment the track lasts 188 * 1024
      // / 48000 = 4.01 s; a gap at the seam would lengthen it.
      EXPECT_NEAR(st.duration, 2.0 * na * 1024 / 48000.0, 0.05);
      EXPECT_EQ(st.sampleRate, 48000);
      EXPECT_EQ(st.channels, 2);
    }
  }
  // Both segments carry the same frames, so the key flags of one are expected twice in a row.
  std::vector<bool> expectedKeys;
  for (int seg = 0; seg < 2; ++seg)
    for (const auto& f : video_->frames) expectedKeys.push_back(f.key);
  EXPECT_EQ(fixtures::probeVideoKeyFlags(path), expectedKeys);
  EXPECT_EQ(fixtures::decodeErrors(path), std::vector<std::string>{});
  const auto bytes = fixtures::readFileBytes(path);
  // The text must stand in the file byte for byte, so a plain search finds it.
  EXPECT_NE(std::string(bytes.begin(), bytes.end()).find(info), std::string::npos);
}

}  // namespace
}  // namespace brevant

// Video encoder sample path: the copies that fill the gap after a start, the refusal at the padding
// limit, forced key-frame times, the hand-over of encoded, dropped and failed frames, and a real H.264
// recording of two segments that libavcodec and ffmpeg decode frame for frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "Mp4Writer/Encoders/VideoEncoder.h"
#include "Utils/EngineError.h"
#include "VideoEncoderTestSupport.h"
#include "support/H264Decoder.h"
#include "support/MediaFixtures.h"
#include "support/TestFiles.h"

namespace brevant {
namespace {

using namespace videotest;

struct Copy {
  int64_t startMs;
  int64_t durationMs;
};

struct PadCase {
  const char* name;
  int64_t frameMs;            // the first frame's time on the recording's time line; the track holds 10 s
  size_t copies;              // number of copies before the frame itself
  std::vector<Copy> leading;  // the first copies, in order
  std::optional<Copy> last;   // the last copy
  const char* logLine;        // the padding or refusal line after the encoder's name
  Value maxPadded;            // "maxPaddedDurationSec"; null: not set
  bool unknownFrameDuration = false;
};

void PrintTo(const PadCase& c, std::ostream* os) {
  *os << c.name;
}

class VideoEncoderPaddingTest : public ::testing::TestWithParam<PadCase> {};

// The copies start where the track ends, last one frame duration each, the last shortened to end at
// the frame; a remainder of 0.01 s or less stays open; a gap of the limit or more is not padded.
TEST_P(VideoEncoderPaddingTest, CopiesFillTheGapAfterStart) {
  const PadCase& c = GetParam();
  ScopedGlobalSettings global(c.maxPadded.is_null() ? Value::object()
                                                    : Value{{"maxPaddedDurationSec", c.maxPadded}});
  auto encoder = VideoEncoder::make("rec", videoSettings(), nullptr);
  auto session = installRecordingSession(encoder);
  if (c.unknownFrameDuration) {
    encoder->workerQueue()->sync([&] { encoder->setExpectedFrameDuration(MediaTime::invalid()); });
  }
  LogCapture log;
  // Start at 100 s of capture time, 10 s into the recording, with 10 s already in the track.
  encoder->start(ms(100000), ms(10000), ms(10000)).wait();
  encoder->append(frameSample(ms(100000 + c.frameMs - 10000), ms(33), bgraFrame(64, 48, 100, 0)));
  encoder->stop().wait();
  drain(encoder);

  EXPECT_TRUE(log.contains(std::string("rec_video ") + c.logLine)) << log.all();
  auto submitted = session->submitted();
  ASSERT_EQ(submitted.size(), c.copies + 1);
  // The frame itself comes last, at its own time and duration.
  EXPECT_EQ(submitted.back().pts, ms(c.frameMs));
  EXPECT_EQ(submitted.back().duration, ms(33));
  MediaTime cursor = ms(10000);
  for (size_t i = 0; i < c.copies; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(submitted[i].pts, cursor);
    if (i + 1 < c.copies && !c.unknownFrameDuration) {
      EXPECT_EQ(submitted[i].duration, ms(33));
    }
    cursor = cursor + submitted[i].duration;
  }
  for (size_t i = 0; i < c.leading.size(); ++i) {
    EXPECT_EQ(submitted[i].pts, ms(c.leading[i].startMs)) << i;
    EXPECT_EQ(submitted[i].duration, ms(c.leading[i].durationMs)) << i;
  }
  if (c.last) {
    EXPECT_EQ(submitted[c.copies - 1].pts, ms(c.last->startMs));
    EXPECT_EQ(submitted[c.copies - 1].duration, ms(c.last->durationMs));
  }
  encoder->shutdown().wait();
}

INSTANTIATE_TEST_SUITE_P(
    Table, VideoEncoderPaddingTest,
    ::testing::Values(
        PadCase{"ThreeFullCopies",
                10100,
                3,
                {{10000, 33}, {10033, 33}, {10066, 33}},
                {},
                "padding: 10.0 to 10.1  sessionDuration: 10.0",
                {}},
        PadCase{"LastShortened",
                10080,
                3,
                {{10000, 33}, {10033, 33}, {10066, 14}},
                {},
                "padding: 10.0 to 10.08  sessionDuration: 10.0",
                {}},
        PadCase{"OneCopy", 10040, 1, {{10000, 33}}, {}, "padding: 10.0 to 10.04", {}},
        PadCase{"JustOverEpsilon", 10011, 1, {{10000, 11}}, {}, "padding: 10.0 to 10.011", {}},
        PadCase{"EpsilonGap", 10010, 0, {}, {}, "padding: 10.0 to 10.01", {}},
        PadCase{"TinyGap", 10005, 0, {}, {}, "padding: 10.0 to 10.005", {}},
        PadCase{"NoGap", 10000, 0, {}, {}, "padding: 10.0 to 10.0", {}},
        PadCase{"NegativeGap", 9900, 0, {}, {}, "padding: 10.0 to 9.9", {}},
        PadCase{"JustUnderLimit", 14999, 152, {{10000, 33}}, Copy{14983, 16}, "padding: 10.0 to 14.999", {}},
        PadCase{"AtLimit",
                15000,
                0,
                {},
                {},
                "won't pad - padding interval is too large perhaps due to a BUG 5.0 - threshold 5.0",
                {}},
        PadCase{"OverLimit",
                25000,
                0,
                {},
                {},
                "won't pad - padding interval is too large perhaps due to a BUG 15.0 - threshold 5.0",
                {}},
        PadCase{"SetLimitRefuses",
                11000,
                0,
                {},
                {},
                "won't pad - padding interval is too large perhaps due to a BUG 1.0 - threshold 1.0",
                1.0},
        PadCase{"SetLimitPads", 10999, 30, {{10000, 33}}, Copy{10957, 33}, "padding: 10.0 to 10.999", 1.0},
        PadCase{"LimitNotANumber", 14999, 152, {}, Copy{14983, 16}, "padding: 10.0 to 14.999", "ten"},
        PadCase{"UnknownFrameDuration", 10100, 1, {{10000, 100}}, {}, "padding: 10.0 to 10.1", {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Frames through the real H.264 session at 30 frames a second, after a start with 10 s in the track.
// Times at timescale 30000 (one frame period is 1000).
MediaTime at30k(int64_t value) {
  return MediaTime(value, 30000);
}

struct GateFrame {
  MediaTime at;  // on the recording's time line
  MediaTime duration;
  int image;  // frames of one image share their buffer, as a screen's repeats do
};
struct GateOut {
  MediaTime pts;
  MediaTime duration;
};
struct GateCase {
  const char* name;
  std::vector<GateFrame> frames;
  std::vector<GateOut> kept;       // every encoded frame, in order, but those that may be dropped
  std::vector<MediaTime> mayDrop;  // frames the session may leave out as coming before their turn
};

void PrintTo(const GateCase& c, std::ostream* os) {
  *os << c.name;
}

// Copies of 0.033 s from 10 s on, the last one shortened to end at `frameMs`.
std::vector<GateOut> copiesUntil(int64_t frameMs) {
  std::vector<GateOut> out;
  for (int64_t t = 10000; t < frameMs - 10; t += 33)
    out.push_back({ms(t), ms(std::min<int64_t>(33, frameMs - t))});
  return out;
}

std::vector<GateOut> operator+(std::vector<GateOut> a, const std::vector<GateOut>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<GateCase> gateCases() {
  return {
      // 152 copies, the last at 14.983 s lasting 0.016 s, then the frame at its own time and the next
      // one at its turn.
      {"PaddedGapJustUnderTheLimit",
       {{ms(14999), ms(33), 0}, {ms(15032), ms(33), 1}},
       copiesUntil(14999) + std::vector<GateOut>{{ms(14999), ms(33)}, {ms(15032), ms(33)}},
       {}},
      // One copy shorter than a period, then the frame 0.020 s after it.
      {"GapShorterThanAPeriod",
       {{ms(10020), ms(33), 0}},
       std::vector<GateOut>{{ms(10000), ms(20)}, {ms(10020), ms(33)}},
       {}},
      {"FrameExactlyAtItsTurn",
       {{at30k(300000), ms(33), 0}, {at30k(301000), ms(33), 1}, {at30k(302000), ms(33), 2}},
       {{at30k(300000), ms(33)}, {at30k(301000), ms(33)}, {at30k(302000), ms(33)}},
       {}},
      // A screen's repeat of the image half a period after it may be left out.
      {"RepeatBeforeItsTurn",
       {{at30k(300000), ms(33), 0}, {at30k(300500), at30k(500), 0}, {at30k(301000), ms(33), 1}},
       {{at30k(300000), ms(33)}, {at30k(301000), ms(33)}},
       {at30k(300500)}},
      // A new image 0.010 s after the last frame, then the stop: it is the segment's last frame.
      {"LastImageBeforeAStop",
       {{at30k(300000), ms(33), 0}, {at30k(301000), ms(33), 1}, {at30k(301300), ms(33), 2}},
       {{at30k(300000), ms(33)}, {at30k(301000), ms(33)}, {at30k(301300), ms(33)}},
       {}},
      // The same with a repeat of the last image.
      {"LastRepeatBeforeAStop",
       {{at30k(300000), ms(33), 0}, {at30k(301000), ms(33), 1}, {at30k(301500), at30k(500), 1}},
       {{at30k(300000), ms(33)}, {at30k(301000), ms(33)}, {at30k(301500), at30k(500)}},
       {}},
  };
}

class VideoEncoderFrameRateTest : public ::testing::TestWithParam<GateCase> {};

// The session may leave out frames before their turn, never a padding copy, the frame that ends the
// gap or the last image before a stop; what it keeps decodes.
TEST_P(VideoEncoderFrameRateTest, FramesKeptAtTheExpectedRate) {
  const GateCase& c = GetParam();
  CallbackRecord record;
  auto encoder = VideoEncoder::make("rec", videoSettings(), record.callback());
  record.queue = encoder->workerQueue().get();
  encoder->start(ms(100000), ms(10000), ms(10000)).wait();
  std::map<int, PixelBufferPtr> images;
  for (const GateFrame& f : c.frames) {
    PixelBufferPtr& image = images[f.image];
    if (!image) image = bgraFrame(64, 48, 60 + 40 * f.image, f.image);
    encoder->append(frameSample(f.at + ms(90000), f.duration, image));
  }
  encoder->stop().wait();
  drain(encoder);
  const auto samples = record.samples();
  EXPECT_EQ(record.size(), samples.size()) << "no errors";
  std::vector<SampleBufferPtr> kept;
  for (const auto& s : samples) {
    const bool optional = std::any_of(c.mayDrop.begin(), c.mayDrop.end(),
                                      [&](const MediaTime& t) { return t == s->presentationTimeStamp(); });
    if (!optional) kept.push_back(s);
  }
  ASSERT_EQ(kept.size(), c.kept.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(kept[i]->presentationTimeStamp(), c.kept[i].pts) << kept[i]->presentationTimeStamp().seconds();
    EXPECT_EQ(kept[i]->duration(), c.kept[i].duration) << kept[i]->duration().seconds();
  }
  auto decoded = testing::decodeH264Samples(samples);
  EXPECT_EQ(decoded.errors, 0) << decoded.firstError;
  EXPECT_EQ(decoded.frames.size(), samples.size());
  encoder->shutdown().wait();
}

INSTANTIATE_TEST_SUITE_P(Table, VideoEncoderFrameRateTest, ::testing::ValuesIn(gateCases()),
                         [](const auto& info) { return std::string(info.param.name); });

struct JumpCase {
  const char* name;
  std::vector<int64_t> framesMs;     // after a start at 10 s with 10 s in the track
  std::vector<int64_t> submittedMs;  // what reaches the session
  int refused;                       // the frame refused and reported; -1: none
};

void PrintTo(const JumpCase& c, std::ostream* os) {
  *os << c.name;
}

class VideoEncoderJumpTest : public ::testing::TestWithParam<JumpCase> {};

// A frame the padding limit or more past the stream's end is held: the next frame tells whether the time
// line moved there (both encoded) or the jump was a stray time (refused as (error, that input sample),
// the stream going on as before it). A stop that comes first refuses it.
TEST_P(VideoEncoderJumpTest, AFrameFarAheadIsKeptOnlyWhenTheNextOneFollowsIt) {
  const JumpCase& c = GetParam();
  CallbackRecord record;
  auto encoder = VideoEncoder::make("rec", videoSettings(), record.callback());
  auto session = installRecordingSession(encoder);
  LogCapture log;
  encoder->start(ms(100000), ms(10000), ms(10000)).wait();
  std::vector<SampleBufferPtr> inputs;
  for (int64_t t : c.framesMs) {
    inputs.push_back(frameSample(ms(t + 90000), ms(33), bgraFrame(64, 48, 100, int(inputs.size()))));
    encoder->append(inputs.back());
  }
  encoder->stop().wait();
  drain(encoder);
  std::vector<int64_t> submitted;
  for (const auto& f : session->submitted()) submitted.push_back(f.pts.convertScale(1000).value);
  EXPECT_EQ(submitted, c.submittedMs);
  std::vector<CallbackRecord::Call> errors;
  {
    std::lock_guard lock(record.mutex);
    for (const auto& call : record.calls)
      if (call.error) errors.push_back(call);
  }
  if (c.refused < 0) {
    EXPECT_TRUE(errors.empty());
  } else {
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].sample, inputs[size_t(c.refused)]);
    EXPECT_NE(errors[0].error->localizedDescription().find("refused"), std::string::npos);
    EXPECT_TRUE(log.contains("held until the next frame")) << log.all();
  }
  encoder->shutdown().wait();
}

INSTANTIATE_TEST_SUITE_P(
    Table, VideoEncoderJumpTest,
    ::testing::Values(
        JumpCase{
            "StrayFrameAnHourAhead", {10000, 10033, 3610066, 10066, 10099}, {10000, 10033, 10066, 10099}, 2},
        JumpCase{"RealJump", {10000, 10033, 20000, 20033}, {10000, 10033, 20000, 20033}, -1},
        JumpCase{"JumpThenStop", {10000, 10033, 3610066}, {10000, 10033}, 2},
        JumpCase{"JustUnderTheLimit", {10000, 10033, 15065, 15098}, {10000, 10033, 15065, 15098}, -1},
        JumpCase{"AtTheLimitThenBack", {10000, 10033, 15066, 10099}, {10000, 10033, 10099}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusedFirstCase {
  const char* name;
  MediaTime refusedDuration;  // duration of the image-less sample at 10.050 s
  std::vector<Copy> copies;   // before the good frame at 10.200 s
  const char* logLine;
};

void PrintTo(const RefusedFirstCase& c, std::ostream* os) {
  *os << c.name;
}

class VideoEncoderRefusedFirstTest : public ::testing::TestWithParam<RefusedFirstCase> {};

// A sample without an image keeps the padding state but moves the end of the input; padding happens
// once per start only.
TEST_P(VideoEncoderRefusedFirstTest, NextGoodFramePadsFromRefusedSample) {
  const RefusedFirstCase& c = GetParam();
  auto encoder = VideoEncoder::make("rec", videoSettings(), nullptr);
  auto session = installRecordingSession(encoder);
  LogCapture log;
  encoder->start(ms(100000), ms(10000), ms(10000)).wait();
  encoder->append(imagelessSample(ms(100050), c.refusedDuration));
  encoder->append(frameSample(ms(100200), ms(33), bgraFrame(64, 48, 100, 0)));
  // A later gap is not padded.
  encoder->append(frameSample(ms(101000), ms(33), bgraFrame(64, 48, 100, 1)));
  encoder->stop().wait();
  drain(encoder);
  EXPECT_TRUE(log.contains("rec_video sample is not a valid image buffer"));
  EXPECT_TRUE(log.contains(std::string("rec_video ") + c.logLine)) << log.all();
  auto submitted = session->submitted();
  ASSERT_EQ(submitted.size(), c.copies.size() + 2);
  for (size_t i = 0; i < c.copies.size(); ++i) {
    EXPECT_EQ(submitted[i].pts, ms(c.copies[i].startMs)) << i;
    EXPECT_EQ(submitted[i].duration, ms(c.copies[i].durationMs)) << i;
  }
  EXPECT_EQ(submitted[c.copies.size()].pts, ms(10200));
  EXPECT_EQ(submitted[c.copies.size() + 1].pts, ms(11000));
  encoder->shutdown().wait();
}

INSTANTIATE_TEST_SUITE_P(
    Table, VideoEncoderRefusedFirstTest,
    ::testing::Values(RefusedFirstCase{"ValidDuration",
                                       ms(33),
                                       {{10083, 33}, {10116, 33}, {10149, 33}, {10182, 18}},
                                       "padding: 10.083 to 10.2"},
                      RefusedFirstCase{
                          "InvalidDuration",
                          MediaTime::invalid(),
                          {},
                          "won't pad - padding interval is too large perhaps due to a BUG nan - threshold "
                          "5.0"}),
    [](const auto& info) { return std::string(info.param.name); });

struct KeyCase {
  const char* name;
  Value properties;
  std::vector<int64_t> frameMs;   // frames of the first segment (start at 0)
  std::vector<int64_t> forcedMs;  // the frames submitted with a forced key frame
};

void PrintTo(const KeyCase& c, std::ostream* os) {
  *os << c.name;
}

std::vector<int64_t> everyMs(int64_t step, int64_t until) {
  std::vector<int64_t> v;
  for (int64_t t = 0; t <= until; t += step) v.push_back(t);
  return v;
}

Value withoutInterval() {
  Value p = recordingProperties();
  p.erase("MaxKeyFrameInterval");
  return p;
}

class VideoEncoderKeyFrameTest : public ::testing::TestWithParam<KeyCase> {};

// Forced key frames: the first frame of each segment, then the first frame at or after one period from
// the last forced one. A second start forces again, on the first copy when there is padding.
TEST_P(VideoEncoderKeyFrameTest, ForcedKeyFrameTimes) {
  const KeyCase& c = GetParam();
  auto encoder = VideoEncoder::make("rec", videoSettings(c.properties), nullptr);
  auto session = installRecordingSession(encoder);
  encoder->start(ms(0), ms(0), ms(0)).wait();
  for (int64_t t : c.frameMs) encoder->append(frameSample(ms(t), ms(33), bgraFrame(64, 48, 100, 0)));
  encoder->stop().wait();
  const int64_t end = c.frameMs.back() + 33;
  // Second segment: 0.1 s of gap, padded with copies.
  encoder->start(ms(50000), ms(end), ms(end)).wait();
  encoder->append(frameSample(ms(50100), ms(33), bgraFrame(64, 48, 100, 0)));
  encoder->stop().wait();
  drain(encoder);

  auto submitted = session->submitted();
  ASSERT_EQ(submitted.size(), c.frameMs.size() + 4);
  std::vector<int64_t> forced;
  for (size_t i = 0; i < c.frameMs.size(); ++i)
    if (submitted[i].forced) forced.push_back(submitted[i].pts.convertScale(1000).value);
  EXPECT_EQ(forced, c.forcedMs);
  const bool periodic = !c.forcedMs.empty();
  // Copies at end, +33, +66, then the frame at end + 100.
  for (size_t i = c.frameMs.size(); i < submitted.size(); ++i)
    EXPECT_EQ(submitted[i].forced, periodic && i == c.frameMs.size()) << i;
  EXPECT_EQ(submitted[c.frameMs.size()].pts, ms(end));
  encoder->shutdown().wait();
}

INSTANTIATE_TEST_SUITE_P(
    Table, VideoEncoderKeyFrameTest,
    ::testing::Values(
        KeyCase{"Every33ms", recordingProperties(), everyMs(33, 3300), {0, 1023, 2046, 3069}},
        KeyCase{"ExactlyDue", recordingProperties(), {0, 500, 1000, 1999, 2000, 2999}, {0, 1000, 2000}},
        KeyCase{"TwoSecondPeriod", recordingProperties(60, 30), everyMs(100, 5000), {0, 2000, 4000}},
        KeyCase{"NoPeriod", withoutInterval(), everyMs(33, 1500), {}}),
    [](const auto& info) { return std::string(info.param.name); });

// What the session hands back reaches the sample callback on the worker queue: an encoded frame as
// (none, sample), a failed frame as (error, none), a dropped frame not at all; after shut-down nothing.
TEST(VideoEncoderHandOverTest, EncodedDroppedAndFailedFrames) {
  CallbackRecord record;
  auto encoder = VideoEncoder::make("rec", videoSettings(), record.callback());
  record.queue = encoder->workerQueue().get();
  LogCapture log;
  auto sample = SampleBuffer::make(BlockBuffer::make({0, 0, 0, 1, 0x65}),
                                   FormatDescription::makeVideo(kCMVideoCodecType_H264, 64, 48), 1,
                                   {SampleTimingInfo{ms(33), ms(0), MediaTime::invalid()}}, {5});
  auto* context = static_cast<void*>(encoder.get());
  VideoEncoder::compressionOutputCallback(context, nullptr, noErr, 0, sample);
  VideoEncoder::compressionOutputCallback(context, nullptr, noErr, kVTEncodeInfo_FrameDropped, nullptr);
  VideoEncoder::compressionOutputCallback(context, nullptr, kVTVideoEncoderMalfunctionErr, 0, sample);
  drain(encoder);
  ASSERT_EQ(record.size(), 2u);
  EXPECT_FALSE(record.calls[0].error);
  EXPECT_EQ(record.calls[0].sample, sample);
  ASSERT_TRUE(record.calls[1].error);
  EXPECT_FALSE(record.calls[1].sample);
  EXPECT_EQ(record.calls[1].error->domain(), EngineError::domain());
  EXPECT_EQ(record.calls[1].error->localizedDescription(), "VTCompressionSession.frameCallback");
  ASSERT_TRUE(record.calls[1].error->underlying());
  EXPECT_EQ(record.calls[1].error->underlying()->code(), kVTVideoEncoderMalfunctionErr);
  EXPECT_EQ(record.offQueue.load(), 0);
  EXPECT_TRUE(log.contains("rec_video sampleBuffer is nil!"));
  EXPECT_TRUE(log.contains("rec_video error on frameReady -12912"));
  // A frame flagged as dropped (a session at its frame rate drops up to every other frame) is logged at
  // debug level; a missing sample without the flag is an error.
  EXPECT_EQ(log.count("<E> VideoEncoder.cpp:brevant::VideoEncoder::frameReady - rec_video sampleBuffer is nil!"), 0u)
      << log.all();
  VideoEncoder::compressionOutputCallback(context, nullptr, noErr, 0, nullptr);
  drain(encoder);
  EXPECT_EQ(record.size(), 2u);
  EXPECT_EQ(log.count("<E> VideoEncoder.cpp:brevant::VideoEncoder::frameReady - rec_video sampleBuffer is nil!"), 1u)
      << log.all();

  encoder->shutdown().wait();
  VideoEncoder::compressionOutputCallback(context, nullptr, noErr, 0, sample);
  VideoEncoder::compressionOutputCallback(context, nullptr, kVTVideoEncoderMalfunctionErr, 0, nullptr);
  drain(encoder);
  EXPECT_EQ(record.size(), 2u);
  EXPECT_TRUE(log.contains("rec_video sampleCallback is not set"));
}

// Frames before a start and after a stop are dropped by the base; a submission the session refuses is
// only logged and the next frame goes on.
TEST(VideoEncoderHandOverTest, RefusedSubmissionIsOnlyLogged) {
  CallbackRecord record;
  auto encoder = VideoEncoder::make("rec", videoSettings(), record.callback());
  LogCapture log;
  encoder->append(frameSample(ms(0), ms(33), bgraFrame(64, 48, 100, 0)));
  encoder->start(ms(0), ms(0), ms(0)).wait();
  encoder->append(frameSample(MediaTime::positiveInfinity(), ms(33), bgraFrame(64, 48, 100, 0)));
  encoder->append(frameSample(ms(33), ms(33), bgraFrame(64, 48, 100, 1)));
  encoder->stop().wait();
  encoder->append(frameSample(ms(66), ms(33), bgraFrame(64, 48, 100, 2)));
  drain(encoder);
  EXPECT_TRUE(log.contains("rec_video failed to VTCompressionSessionEncodeFrame: -12902")) << log.all();
  EXPECT_EQ(record.size(), 1u);
  EXPECT_EQ(record.samples().at(0)->presentationTimeStamp(), ms(33));
  encoder->shutdown().wait();
}

// A screen frame says it may stay 1 s; the encoded frame lasts one frame period, so that the last frame
// of a segment does not carry the segment past its end. Durations near the period and unknown ones pass;
// a shorter one (a re-send between grabs) becomes one period in the session, which takes frames at the
// expected rate.
TEST(VideoEncoderHandOverTest, FrameDurationsAreKeptToTheFramePeriod) {
  CallbackRecord record;
  auto encoder = VideoEncoder::make("rec", videoSettings(recordingProperties(30, 30)), record.callback());
  record.queue = encoder->workerQueue().get();
  encoder->start(ms(0), ms(0), ms(0)).wait();
  encoder->append(frameSample(ms(0), MediaTime(1, 1), bgraFrame(64, 48, 100, 0)));
  encoder->append(frameSample(ms(33), ms(20), bgraFrame(64, 48, 100, 1)));
  encoder->append(frameSample(ms(66), MediaTime::invalid(), bgraFrame(64, 48, 100, 2)));
  encoder->append(frameSample(ms(99), MediaTime(1, 30), bgraFrame(64, 48, 100, 3)));
  encoder->stop().wait();
  drain(encoder);
  const auto samples = record.samples();
  ASSERT_EQ(samples.size(), 4u);
  EXPECT_EQ(samples[0]->duration(), ms(33));
  EXPECT_EQ(samples[1]->duration(), MediaTime(1, 30));
  EXPECT_FALSE(samples[2]->duration().isNumeric());
  EXPECT_EQ(samples[3]->duration(), MediaTime(1, 30));
  encoder->shutdown().wait();
}

// Frames captured before the recording's start have no place on the file's time line: they are dropped,
// and the first frame after them pads from 0.
TEST(VideoEncoderHandOverTest, FramesBeforeTheRecordingsStartAreDropped) {
  auto encoder = VideoEncoder::make("rec", videoSettings(), nullptr);
  auto session = installRecordingSession(encoder);
  LogCapture log;
  encoder->start(ms(1000), ms(0), ms(0)).wait();
  for (int64_t t : {947, 980, 1013, 1046})
    encoder->append(frameSample(ms(t), ms(33), bgraFrame(64, 48, 100, 0)));
  encoder->stop().wait();
  drain(encoder);
  const auto submitted = session->submitted();
  ASSERT_EQ(submitted.size(), 3u);
  EXPECT_EQ(submitted[0].pts, ms(0));
  EXPECT_EQ(submitted[0].duration, ms(13));
  EXPECT_EQ(submitted[1].pts, ms(13));
  EXPECT_EQ(submitted[2].pts, ms(46));
  EXPECT_EQ(log.count("dropped: it comes before the recording's start"), 2) << log.all();
  encoder->shutdown().wait();
}

// Frames whose time does not rise past the last encoded one by a millisecond (two captures stamped
// alike, one from before, one a few microseconds later) are dropped with a warning.
TEST(VideoEncoderHandOverTest, FramesWhoseTimeDoesNotRiseAreDropped) {
  CallbackRecord record;
  LogCapture log;
  auto encoder = VideoEncoder::make("rec", videoSettings(recordingProperties(30, 30)), record.callback());
  record.queue = encoder->workerQueue().get();
  encoder->start(ms(0), ms(0), ms(0)).wait();
  for (MediaTime t : {ms(0), ms(33), ms(33), ms(20), MediaTime(333333, 10000000), ms(66)})
    encoder->append(frameSample(t, ms(33), bgraFrame(64, 48, 100, int(t.seconds() * 1000))));
  encoder->stop().wait();
  drain(encoder);
  const auto samples = record.samples();
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[0]->presentationTimeStamp(), ms(0));
  EXPECT_EQ(samples[1]->presentationTimeStamp(), ms(33));
  EXPECT_EQ(samples[2]->presentationTimeStamp(), ms(66));
  EXPECT_EQ(log.count("dropped: its time does not rise"), 3) << log.all();
  encoder->shutdown().wait();
}

// Two segments of real H.264: every sample decodes, frame for frame, with libavcodec and ffmpeg; key
// frames at each segment's first submission and where the period forced them, the not-sync attachment
// exactly on the frames the decoder sees as non-key; stop hands over everything at once.
TEST(VideoEncoderRecordingTest, TwoSegmentsDecodeFrameForFrame) {
  CallbackRecord record;
  auto encoder =
      VideoEncoder::make("rec", videoSettings(recordingProperties(30, 30), 96, 64), record.callback());
  record.queue = encoder->workerQueue().get();
  std::vector<MediaTime> expectedPts;
  std::vector<size_t> forcedIndex;

  encoder->start(ms(50000), ms(0), ms(0)).wait();
  for (int i = 0; i < 40; ++i) {
    encoder->append(frameSample(ms(50000 + 33 * i), ms(33), bgraFrame(96, 64, 40 + 4 * i, i)));
    expectedPts.push_back(ms(33 * i));
  }
  forcedIndex = {0, 31};
  encoder->stop().wait();
  drain(encoder);
  ASSERT_EQ(record.size(), 40u);

  // 0.2 s later on the recording's time line: six copies of the first frame fill the gap.
  encoder->start(ms(90000), ms(1320), ms(1320)).wait();
  for (int64_t t = 1320; t < 1500; t += 33) expectedPts.push_back(ms(t));
  forcedIndex.push_back(expectedPts.size() - 6);
  for (int i = 0; i < 30; ++i) {
    encoder->append(frameSample(ms(90200 + 33 * i), ms(33), bgraFrame(96, 64, 200 - 4 * i, i)));
    expectedPts.push_back(ms(1520 + 33 * i));
  }
  forcedIndex.push_back(expectedPts.size() - 30 + 25);  // 1.520 + 25 * 0.033 = 2.345 >= 1.320 + 1.0
  encoder->stop().wait();
  drain(encoder);

  auto samples = record.samples();
  ASSERT_EQ(samples.size(), expectedPts.size());
  EXPECT_EQ(record.offQueue.load(), 0);
  for (size_t i = 0; i < samples.size(); ++i)
    EXPECT_EQ(samples[i]->presentationTimeStamp(), expectedPts[i]) << i;
  auto decoded = testing::decodeH264Samples(samples);
  EXPECT_EQ(decoded.errors, 0) << decoded.firstError;
  ASSERT_EQ(decoded.frames.size(), samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(decoded.frames[i].key, !samples[i]->isNotSync()) << i;
    EXPECT_EQ(decoded.frames[i].width, 96);
  }
  for (size_t i : forcedIndex) EXPECT_TRUE(decoded.frames[i].key) << i;
  // The copies show the second segment's first frame.
  EXPECT_NEAR(decoded.frames[40].meanY, decoded.frames[46].meanY, 2.0);

  if (fixtures::haveFfmpeg()) {
    testing::TempDir dir;
    std::vector<uint8_t> annexB;
    for (size_t i = 0; i < samples.size(); ++i) {
      auto bytes = testing::avccToAnnexB(*samples[i], i == 0);
      annexB.insert(annexB.end(), bytes.begin(), bytes.end());
    }
    const std::string path = dir.file("rec.h264");
    fixtures::writeFileBytes(path, annexB);
    EXPECT_TRUE(fixtures::decodeErrors(path).empty());
    // The decoder's key flag of every frame, as ffprobe reports it.
    std::string out;
    ASSERT_EQ(testing::runCommand(
                  "ffprobe -v error -select_streams v:0 -show_entries frame=key_frame -of csv=p=0 " +
                      testing::shellQuote(path),
                  &out),
              0);
    std::vector<bool> keys;
    for (char ch : out)
      if (ch == '0' || ch == '1') keys.push_back(ch == '1');
    ASSERT_EQ(keys.size(), samples.size());
    for (size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(keys[i], !samples[i]->isNotSync()) << i;
  }
  encoder->shutdown().wait();
}

}  // namespace
}  // namespace brevant

// The recording writer end to end: synthetic frames and real PCM go in on the capture clock, the file
// that comes out is checked with ffprobe and ffmpeg (tracks, durations, the stop information, the
// thumbnail and its frame), across pauses, a later process continuing the file and a killed recording.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "Mp4Writer/Mp4AssetWriterTestSupport.h"
#include "Mp4Writer/Mp4FileHelper.h"
#include "Utils/EngineError.h"
#include "Utils/GlobalSettings.h"
#include "Utils/Log.h"
#include "support/ChildProcess.h"

extern char** environ;

namespace brevant {
namespace {

using namespace testing;

constexpr const char* kSession = "writer-test";
constexpr double kAudioPacket = 1024.0 / 48000.0;
// What a stop leaves in the audio converter: its coding delay and the unfinished last packet.
constexpr double kAudioTail = 2 * kAudioPacket;

const Rgb kRed{0xe0, 0x20, 0x20}, kGreen{0x20, 0xe0, 0x20}, kBlue{0x20, 0x20, 0xe0}, kWhite{0xf0, 0xf0, 0xf0};

// The centre pixel of a JPEG decoded by ffmpeg, with its size.
struct Picture {
  int width = 0, height = 0;
  Rgb centre;
};
std::optional<Picture> readJpeg(const std::string& path) {
  std::string size;
  if (runCommand("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 " +
                     shellQuote(path),
                 &size) != 0) {
    return std::nullopt;
  }
  Picture p;
  char comma = 0;
  std::istringstream(size) >> p.width >> comma >> p.height;
  const std::string raw = path + ".rgb";
  if (runCommand("ffmpeg -nostdin -v error -i " + shellQuote(path) + " -f rawvideo -pix_fmt rgb24 -y " +
                 shellQuote(raw)) != 0) {
    return std::nullopt;
  }
  const auto bytes = fixtures::readFileBytes(raw);
  std::filesystem::remove(raw);
  const size_t at = (size_t(p.height / 2) * size_t(p.width) + size_t(p.width / 2)) * 3;
  if (p.width <= 0 || p.height <= 0 || bytes.size() < at + 3) return std::nullopt;
  p.centre = Rgb{bytes[at], bytes[at + 1], bytes[at + 2]};
  return p;
}

bool near(const Rgb& a, const Rgb& b) {
  return std::abs(a.r - b.r) < 40 && std::abs(a.g - b.g) < 40 && std::abs(a.b - b.b) < 40;
}

// Presentation times and durations of the packets of the first stream of a kind.
std::vector<std::pair<double, double>> packetTimes(const std::string& path, const std::string& kind) {
  std::string out;
  runCommand("ffprobe -v error -select_streams " + kind + ":0 -show_entries packet=pts_time,duration_time -of csv=p=0 " +
                 shellQuote(path),
             &out);
  std::vector<std::pair<double, double>> packets;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    double pts = 0, dur = 0;
    char comma = 0;
    std::istringstream fields(line);
    if (fields >> pts >> comma >> dur) packets.emplace_back(pts, dur);
  }
  std::sort(packets.begin(), packets.end());
  return packets;
}

// The decode check of every recording; the raw producer text may draw a warning about the user-data
// box, nothing else may appear.
void expectDecodesCleanly(const std::string& path) {
  for (const std::string& line : fixtures::decodeErrors(path)) {
    if (line.find("udta") != std::string::npos || line.find("prd") != std::string::npos) continue;
    ADD_FAILURE() << path << ": " << line;
  }
}

FeedPlan videoOnly() {
  FeedPlan plan;
  plan.audio = false;
  return plan;
}

class Mp4AssetWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fixtures::haveFfmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    settings(Value{{"enable", true}});
    Log::setLevel(2);
  }
  void TearDown() override {
    Log::setCaptureForTesting(nullptr);
    TimeAligner::instance().unregisterSession(kSession);
    TimeAligner::instance().unregisterSession("other");
  }
  void settings(Value thumbnail) {
    Value all{{"logsDir", dir.path()}};
    if (!thumbnail.is_null()) all["thumbnail"] = std::move(thumbnail);
    GlobalSettings::setInstance(std::move(all));
  }

  // Opens a writer on `path` as the capture session does; registers the returned length.
  std::shared_ptr<Mp4AssetWriter> open(const std::string& path, const FeedPlan& plan = {},
                                       MediaTime* length = nullptr) {
    auto writer = Mp4AssetWriter::make();
    std::optional<DictRef> video, audio;
    if (plan.video) video = videoSettings(plan.width, plan.height, plan.fps);
    if (plan.audio) audio = audioSettings(plan.sampleRate);
    auto opened = writer->open(events, path, video, audio, Mp4AssetWriter::movieFragmentInterval());
    MediaTime got;
    try {
      got = opened.wait();
    } catch (const Error& e) {
      ADD_FAILURE() << "open: " << e.localizedDescription();
      return nullptr;
    }
    TimeAligner::instance().registerSession(kSession, got);
    if (length) *length = got;
    return writer;
  }
  // One segment of `seconds` from capture time `at`; the session re-registers the file's length first,
  // as its start of recording does.
  void segment(const std::shared_ptr<Mp4AssetWriter>& writer, Feeder& feeder, const MediaTime& at, double seconds) {
    TimeAligner::instance().registerSession(kSession, writer->duration());
    ASSERT_EQ(failureOf(writer->start(at)), std::nullopt);
    feeder.feed(at, seconds);
    const auto stopped = failureOf(writer->stop());
    ASSERT_FALSE(stopped) << messageOf(stopped);
  }
  void finish(const std::shared_ptr<Mp4AssetWriter>& writer, const std::optional<Value>& info = std::nullopt) {
    const auto finalized = failureOf(writer->finalize(info));
    EXPECT_FALSE(finalized) << messageOf(finalized);
    EXPECT_FALSE(failureOf(writer->shutdown()));
  }
  // A new video-only recording on `path`, started at `at`; none when it could not be.
  std::shared_ptr<Mp4AssetWriter> startVideoOnly(const std::string& path, const MediaTime& at) {
    auto writer = open(path, videoOnly());
    const auto started = writer ? failureOf(writer->start(at)) : std::nullopt;
    EXPECT_FALSE(started) << messageOf(started);
    return started ? nullptr : writer;
  }
  // A new file with one segment of `seconds`: finalised, or only shut down (it stays recoverable).
  void recordFile(const std::string& path, double seconds, const FeedPlan& plan = {}, bool finalise = true) {
    auto writer = open(path, plan);
    ASSERT_TRUE(writer);
    Feeder feeder(writer, plan);
    segment(writer, feeder, captureNow(), seconds);
    if (finalise) {
      finish(writer);
    } else {
      EXPECT_FALSE(failureOf(writer->shutdown()));
    }
  }

  TempDir dir;
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
};

TEST_F(Mp4AssetWriterTest, NewRecordingHoldsBothTracksTheStopInformationAndAThumbnailOfTheFourthSample) {
  const std::string path = dir.file("new.mp4");
  FeedPlan plan;
  plan.width = 1920;
  plan.height = 1080;
  MediaTime length;
  auto writer = open(path, plan, &length);
  ASSERT_TRUE(writer);
  EXPECT_EQ(length, MediaTime(0, 1000));
  Feeder feeder(writer, plan);
  // Samples go in as V0 A A A A V1 ...: the countdown of 3 runs out on the fourth, so V1 is the frame.
  feeder.colour = [](int64_t i) { return i == 0 ? kRed : i == 1 ? kGreen : kBlue; };
  segment(writer, feeder, captureNow(), 2.0);
  finish(writer, Value{{"title", "a b/c"}, {"count", 3}, {"list", Value::array({1, 2})}});

  const auto probe = fixtures::probe(path);
  ASSERT_TRUE(probe.ok) << probe.raw;
  ASSERT_EQ(probe.streams.size(), 2u) << probe.raw;
  const auto* video = streamOf(probe, "video");
  const auto* audio = streamOf(probe, "audio");
  ASSERT_TRUE(video && audio);
  EXPECT_EQ(video->codecName, "h264");
  EXPECT_EQ(video->width, 1920);
  EXPECT_EQ(video->height, 1080);
  EXPECT_EQ(video->frames, 60);
  EXPECT_NEAR(video->duration, 2.0, 1.0 / 30 + 1e-3);
  EXPECT_EQ(audio->codecName, "aac");
  EXPECT_EQ(audio->sampleRate, 48000);
  EXPECT_EQ(audio->channels, 2);
  EXPECT_NEAR(audio->duration, 2.0, kAudioTail);
  EXPECT_EQ(producerText(path), std::string(R"({"title":"a b/c","count":3,"list":[1,2]})"));
  expectDecodesCleanly(path);
  EXPECT_FALSE(fileExists(path + ".metadata"));
  EXPECT_FALSE(fileExists(path + ".mediatypes"));

  const auto thumb = readJpeg(dir.file("new.jpg"));
  ASSERT_TRUE(thumb);
  EXPECT_EQ(thumb->width, 352);
  EXPECT_EQ(thumb->height, 198);
  EXPECT_TRUE(near(thumb->centre, kGreen)) << int(thumb->centre.r) << "," << int(thumb->centre.g) << ","
                                           << int(thumb->centre.b);
  EXPECT_TRUE(events->errors().empty());
}

// Which video frame becomes the thumbnail for an order of samples and a countdown.
struct CountdownCase {
  const char* name;
  std::optional<int> minimumFrameIndex;  // none: the key is absent (3)
  std::string order;                     // 'A' audio, 'V' video
  int thumbnailFrame;                    // index among the video frames
};

class Mp4AssetWriterCountdownTest : public Mp4AssetWriterTest, public ::testing::WithParamInterface<CountdownCase> {};

TEST_P(Mp4AssetWriterCountdownTest, TheFrameAfterTheCountdownIsTheThumbnail) {
  const CountdownCase& c = GetParam();
  Value thumbnail{{"enable", true}};
  if (c.minimumFrameIndex) thumbnail["minimumFrameIndex"] = *c.minimumFrameIndex;
  settings(thumbnail);
  const std::string path = dir.file("count.mp4");
  FeedPlan plan;
  auto writer = open(path, plan);
  ASSERT_TRUE(writer);
  Feeder feeder(writer, plan);
  const Rgb colours[] = {kRed, kGreen, kBlue, kWhite};
  feeder.colour = [&](int64_t i) { return colours[std::min<int64_t>(i, 3)]; };
  const MediaTime at = captureNow();
  TimeAligner::instance().registerSession(kSession, writer->duration());
  ASSERT_FALSE(failureOf(writer->start(at)));
  int64_t audioBuffers = 0;
  for (size_t i = 0; i < c.order.size(); ++i) {
    const MediaTime t = plusSeconds(at, 0.01 * double(i));
    if (c.order[i] == 'V') {
      feeder.appendFrame(t);
    } else {
      feeder.appendAudio(t);
      ++audioBuffers;
    }
  }
  feeder.feed(plusSeconds(at, 0.01 * double(c.order.size())), 0.3);
  ASSERT_FALSE(failureOf(writer->stop()));
  finish(writer);
  const auto thumb = readJpeg(dir.file("count.jpg"));
  ASSERT_TRUE(thumb);
  EXPECT_EQ(thumb->width, 352);
  EXPECT_EQ(thumb->height, 264);
  EXPECT_TRUE(near(thumb->centre, colours[c.thumbnailFrame]))
      << int(thumb->centre.r) << "," << int(thumb->centre.g) << "," << int(thumb->centre.b);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, Mp4AssetWriterCountdownTest,
    ::testing::Values(CountdownCase{"DefaultAudioFirst", std::nullopt, "AVAAV", 1},
                      CountdownCase{"DefaultThreeAudioThenVideo", std::nullopt, "AAAV", 0},
                      CountdownCase{"ExplicitThree", 3, "VVVVV", 3},
                      CountdownCase{"ZeroVideoFirst", 0, "VV", 0},
                      CountdownCase{"ZeroAudioFirst", 0, "AVV", 0},
                      CountdownCase{"OneVideoFirst", 1, "VVV", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Mp4AssetWriterTest, PauseAndResumeContinueBothTracksAtTheEndOfTheFirstSegment) {
  const std::string path = dir.file("paused.mp4");
  FeedPlan plan;
  auto writer = open(path, plan);
  ASSERT_TRUE(writer);
  Feeder feeder(writer, plan);
  const MediaTime first = captureNow();
  segment(writer, feeder, first, 2.0);
  const MediaTime afterPause = writer->duration();
  EXPECT_NEAR(afterPause.seconds(), 2.0, 0.05);
  // Resumed ten seconds of capture time later: the pause leaves no hole in the file.
  segment(writer, feeder, plusSeconds(first, 12.0), 1.5);
  finish(writer);

  const auto probe = fixtures::probe(path);
  ASSERT_TRUE(probe.ok) << probe.raw;
  const auto* video = streamOf(probe, "video");
  ASSERT_TRUE(video);
  EXPECT_EQ(video->frames, 105);
  EXPECT_NEAR(streamEnd(path, "v"), 3.5, 1.0 / 30 + 1e-3);
  EXPECT_NEAR(streamEnd(path, "a"), 3.5, 2 * kAudioPacket);
  EXPECT_LT(probe.formatDuration, 3.6);
  // Video frames strictly in order; audio packets back to back with no hole at the resume.
  const auto v = packetTimes(path, "v");
  for (size_t i = 1; i < v.size(); ++i) EXPECT_GT(v[i].first, v[i - 1].first) << "frame " << i;
  const auto a = packetTimes(path, "a");
  ASSERT_GT(a.size(), 100u);
  for (size_t i = 1; i < a.size(); ++i) {
    EXPECT_NEAR(a[i].first, a[i - 1].first + a[i - 1].second, 0.002) << "audio packet " << i;
  }
  expectDecodesCleanly(path);
  EXPECT_TRUE(events->errors().empty());
}

// Audio and video from one clock end together, with and without pauses.
struct SyncCase {
  const char* name;
  int segments;
  double secondsEach;
};

class Mp4AssetWriterSyncTest : public Mp4AssetWriterTest, public ::testing::WithParamInterface<SyncCase> {};

TEST_P(Mp4AssetWriterSyncTest, TracksEndWithinFiftyMilliseconds) {
  const SyncCase& c = GetParam();
  const std::string path = dir.file("sync.mp4");
  FeedPlan plan;
  auto writer = open(path, plan);
  ASSERT_TRUE(writer);
  Feeder feeder(writer, plan);
  const MediaTime origin = captureNow();
  for (int s = 0; s < c.segments; ++s) {
    segment(writer, feeder, plusSeconds(origin, s * (c.secondsEach + 7.3)), c.secondsEach);
    const double held = writer->duration().seconds();
    EXPECT_NEAR(held, (s + 1) * c.secondsEach, 0.05) << "after segment " << s;
  }
  finish(writer);
  const double videoEnd = streamEnd(path, "v"), audioEnd = streamEnd(path, "a");
  const double total = c.segments * c.secondsEach;
  EXPECT_NEAR(videoEnd, total, 0.05);
  EXPECT_NEAR(audioEnd, total, 0.05);
  EXPECT_NEAR(videoEnd, audioEnd, 0.05);
  expectDecodesCleanly(path);
}

INSTANTIATE_TEST_SUITE_P(OneClock, Mp4AssetWriterSyncTest,
                         ::testing::Values(SyncCase{"OneMinute", 1, 60.0}, SyncCase{"ThreePauses", 4, 15.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Mp4AssetWriterTest, ASegmentNeverStartsInsideWhatTheFileHoldsWhenAnotherSessionIsShorter) {
  const std::string path = dir.file("longer.mp4");
  FeedPlan plan;
  auto writer = open(path, plan);
  ASSERT_TRUE(writer);
  Feeder feeder(writer, plan);
  const MediaTime origin = captureNow();
  segment(writer, feeder, origin, 2.0);
  // A second session whose file is still empty: the aligner's offset is 0, this file holds 2 s.
  TimeAligner::instance().registerSession("other", MediaTime(0, 1000));
  ASSERT_EQ(TimeAligner::instance().sessionDurationMax(), MediaTime(0, 1000));
  ASSERT_FALSE(failureOf(writer->start(plusSeconds(origin, 5.0))));
  feeder.feed(plusSeconds(origin, 5.0), 2.0);
  ASSERT_FALSE(failureOf(writer->stop()));
  finish(writer);
  const auto v = packetTimes(path, "v");
  ASSERT_EQ(v.size(), 120u);
  for (size_t i = 1; i < v.size(); ++i) EXPECT_NEAR(v[i].first - v[i - 1].first, 1.0 / 30, 2e-3) << "frame " << i;
  EXPECT_NEAR(streamEnd(path, "v"), 4.0, 0.05);
  EXPECT_NEAR(streamEnd(path, "a"), 4.0, 0.05);
  expectDecodesCleanly(path);
}

// Another session's file ends inside this file's last samples (a frame and an audio packet reach 10 ms
// past it): the next segment begins at that common end, those samples are cut there, and both files go
// on in step.
TEST_F(Mp4AssetWriterTest, ASegmentBeginsAtTheCommonEndWhenOnlyTheLastSamplesReachPastIt) {
  const std::string path = dir.file("common.mp4");
  FeedPlan plan;
  auto writer = open(path, plan);
  ASSERT_TRUE(writer);
  Feeder feeder(writer, plan);
  const MediaTime origin = captureNow();
  segment(writer, feeder, origin, 2.0);
  EXPECT_NEAR(writer->duration().seconds(), 2.0, 1e-3);  // the last frame and packet included
  const MediaTime common(1990, 1000);
  TimeAligner::instance().registerSession("other", common);
  TimeAligner::instance().registerSession(kSession, writer->duration());
  ASSERT_FALSE(failureOf(writer->start(plusSeconds(origin, 5.0))));
  EXPECT_EQ(writer->appliedOffset(), common);
  feeder.feed(plusSeconds(origin, 5.0), 1.0);
  ASSERT_FALSE(failureOf(writer->stop()));
  finish(writer);
  const auto v = packetTimes(path, "v");
  ASSERT_EQ(v.size(), 90u);
  EXPECT_NEAR(v[60].first, 1.99, 2e-3);
  for (size_t i = 1; i < v.size(); ++i) EXPECT_GT(v[i].first, v[i - 1].first) << "frame " << i;
  EXPECT_NEAR(streamEnd(path, "v"), 2.99, 0.005);
  EXPECT_NEAR(streamEnd(path, "a"), 2.99, 0.005);
  expectDecodesCleanly(path);
}

TEST_F(Mp4AssetWriterTest, RecordingsWithOneMediaTypeHaveOneTrackAndEmptyStopInformation) {
  struct Case {
    bool video, audio;
    const char* codec;
    const char* missingLine;
  };
  for (const Case& c : {Case{true, false, "h264", "audioSettings are missing - no audio stream will be created"},
                        Case{false, true, "aac", "videoSettings are missing - no video stream will be created"}}) {
    SCOPED_TRACE(c.codec);
    LogLines lines;
    const std::string path = dir.file(std::string("one-") + c.codec + ".mp4");
    FeedPlan plan;
    plan.video = c.video;
    plan.audio = c.audio;
    recordFile(path, 1.0, plan);
    const auto probe = fixtures::probe(path);
    ASSERT_TRUE(probe.ok) << probe.raw;
    ASSERT_EQ(probe.streams.size(), 1u);
    EXPECT_EQ(probe.streams[0].codecName, c.codec);
    EXPECT_NEAR(probe.streams[0].duration, 1.0, c.video ? 1.0 / 30 + 1e-3 : kAudioTail);
    EXPECT_EQ(producerText(path), std::string("{}"));
    expectDecodesCleanly(path);
    Log::flushForTesting();
    EXPECT_EQ(lines.count(c.missingLine), 1);
  }
}

// A region fitted to an odd size (1920x1080 with a 1366x768 region gives 1920x1079) still records: the
// file holds the even size below.
TEST_F(Mp4AssetWriterTest, AnOddOutputSizeRecordsAtTheEvenSizeBelow) {
  const std::string path = dir.file("odd.mp4");
  FeedPlan plan;
  plan.width = 321;
  plan.height = 241;
  recordFile(path, 1.0, plan);
  const auto probe = fixtures::probe(path);
  ASSERT_TRUE(probe.ok) << probe.raw;
  ASSERT_EQ(probe.streams.size(), 2u);
  const auto& video = probe.streams[0].codecType == "video" ? probe.streams[0] : probe.streams[1];
  EXPECT_EQ(video.width, 320);
  EXPECT_EQ(video.height, 240);
  expectDecodesCleanly(path);
}

TEST_F(Mp4AssetWriterTest, FailuresOfOpeningAndOfCallsWithoutASink) {
  // Neither settings: refused before the events delegate is stored.
  {
    auto writer = Mp4AssetWriter::make();
    auto e = failureOf(writer->open(events, dir.file("none.mp4"), std::nullopt, std::nullopt, MediaTime(5000, 1000)));
    EXPECT_EQ(messageOf(e), "either video or audio settings should be present");
    EXPECT_FALSE(fileExists(dir.file("none.mp4")));
  }
  // Video settings the encoder refuses (no width).
  {
    auto writer = Mp4AssetWriter::make();
    auto e = failureOf(writer->open(events, dir.file("odd.mp4"), videoSettings(0, 240), audioSettings(),
                                    MediaTime(5000, 1000)));
    EXPECT_TRUE(e);
    // What the opening had made (the sink, the audio encoder holding the writer) goes with the
    // shut-down, as the capture session does with a recording it drops.
    EXPECT_FALSE(failureOf(writer->shutdown()));
    EXPECT_EQ(writer->duration(), MediaTime(0, 1000));
  }
  const std::string path = dir.file("calls.mp4");
  auto writer = open(path);
  ASSERT_TRUE(writer);
  // A second opening of the same writer.
  EXPECT_EQ(messageOf(failureOf(writer->open(events, path, videoSettings(320, 240), audioSettings(),
                                             MediaTime(5000, 1000)))),
            "mp4sink already initialized");
  // No session registered with the aligner: the start is refused.
  TimeAligner::instance().unregisterSession(kSession);
  EXPECT_EQ(messageOf(failureOf(writer->start(captureNow()))), "maxSessionDuration is undefined");
  EXPECT_FALSE(failureOf(writer->stop()));
  EXPECT_FALSE(failureOf(writer->shutdown()));
  EXPECT_FALSE(failureOf(writer->shutdown()));
  EXPECT_EQ(writer->duration(), MediaTime(0, 1000));
  for (auto* name : {"start", "stop", "finalize"}) {
    SCOPED_TRACE(name);
    std::optional<Error> e = std::string(name) == "start" ? failureOf(writer->start(captureNow()))
                             : std::string(name) == "stop" ? failureOf(writer->stop())
                                                           : failureOf(writer->finalize(std::nullopt));
    EXPECT_EQ(messageOf(e), "mp4sink not initialized");
  }
  // Samples after the shut-down are dropped with a warning.
  LogLines lines;
  writer->append(makeVideoFrame(320, 240, 0, 0, 0, captureNow()), AVMediaTypeVideo);
  writer->writerQueue()->sync([] {});
  EXPECT_EQ(lines.count("encoder not initialized"), 1);
  // Nothing was ever written to the shut-down file: it is not left behind as a head without samples.
  EXPECT_FALSE(fileExists(path));
  EXPECT_FALSE(fileExists(path + ".metadata"));
  EXPECT_FALSE(fileExists(path + ".mediatypes"));
}

TEST_F(Mp4AssetWriterTest, OpeningAFinalisedFileIsRefusedAndLeavesItAsItWas) {
  const std::string path = dir.file("done.mp4");
  recordFile(path, 0.5);
  const auto before = fixtures::readFileBytes(path);
  auto again = Mp4AssetWriter::make();
  auto e = failureOf(again->open(events, path, videoSettings(320, 240), audioSettings(), MediaTime(5000, 1000)));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->domain(), "NSOSStatusErrorDomain");
  EXPECT_EQ(again->duration(), MediaTime(0, 1000));
  EXPECT_EQ(messageOf(failureOf(again->start(captureNow()))), "mp4sink not initialized");
  EXPECT_EQ(fixtures::readFileBytes(path), before);
}

TEST_F(Mp4AssetWriterTest, ARecordingNamedLikeItsThumbnailGetsNone) {
  const std::string path = dir.file("clip.jpg");
  recordFile(path, 1.0);
  const auto probe = fixtures::probe(path);
  ASSERT_TRUE(probe.ok) << probe.raw;
  EXPECT_EQ(probe.streams.size(), 2u);
  expectDecodesCleanly(path);
}

TEST_F(Mp4AssetWriterTest, ThumbnailThatCannotBeMadeNeitherFailsTheStopNorIsRetried) {
  settings(Value());  // no "thumbnail": the frame thumbnail is refused
  LogLines lines;
  const std::string path = dir.file("nothumb.mp4");
  FeedPlan plan;
  auto writer = open(path, plan);
  ASSERT_TRUE(writer);
  Feeder feeder(writer, plan);
  const MediaTime origin = captureNow();
  segment(writer, feeder, origin, 0.5);
  segment(writer, feeder, plusSeconds(origin, 3), 0.5);
  finish(writer);
  EXPECT_FALSE(fileExists(dir.file("nothumb.jpg")));
  Log::flushForTesting();
  EXPECT_EQ(lines.count("failed to create thumb - thumbnailSettings not specified"), 1);
}

// ---- a later process, and a killed one -------------------------------------------------------------

// The first line of the child's output that starts with `prefix` or reports an error; empty when the
// output ends first.
std::string waitFor(ChildProcess& child, const std::string& prefix) {
  for (std::string line = child.readLine(); !line.empty(); line = child.readLine()) {
    if (line.rfind(prefix, 0) == 0 || line.rfind("ERROR", 0) == 0) return line;
  }
  return {};
}

TEST_F(Mp4AssetWriterTest, ALaterProcessContinuesTheFileWithoutANewThumbnail) {
  const std::string path = dir.file("later.mp4");
  {
    ChildProcess child(std::string(BREVANT_BINARY_DIR) + "/asset_writer_child", {"--out", path, "--seconds", "2", "--then", "shutdown", "--logs", dir.path()});
    ASSERT_TRUE(child.started());
    EXPECT_EQ(waitFor(child, "OPENED"), "OPENED 0");
    const std::string done = waitFor(child, "DONE");
    ASSERT_EQ(done.rfind("DONE ", 0), 0u) << done;
    const int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ASSERT_TRUE(fileExists(path + ".metadata"));
  const auto thumb = readJpeg(dir.file("later.jpg"));
  ASSERT_TRUE(thumb);
  std::filesystem::remove(dir.file("later.jpg"));

  // Settings that ask for a key frame every 10 frames; the file's video track was begun with one every
  // 60, and its stored properties win.
  FeedPlan plan;
  MediaTime length;
  auto writer = Mp4AssetWriter::make();
  DictRef video = videoSettings(320, 240);
  Value props = video.get(AVVideoCompressionPropertiesKey);
  props["MaxKeyFrameInterval"] = 10;
  video.updateValue(props, AVVideoCompressionPropertiesKey);
  try {
    length = writer->open(events, path, video, audioSettings(), MediaTime(5000, 1000)).wait();
  } catch (const Error& e) {
    FAIL() << e.localizedDescription();
  }
  TimeAligner::instance().registerSession(kSession, length);
  EXPECT_EQ(length.timescale, 1000);
  EXPECT_NEAR(length.seconds(), 2.0, 0.05);
  EXPECT_EQ(writer->duration(), length);
  Feeder feeder(writer, plan);
  segment(writer, feeder, captureNow(), 2.0);
  finish(writer, Value{{"segments", 2}});

  const auto probe = fixtures::probe(path);
  ASSERT_TRUE(probe.ok) << probe.raw;
  ASSERT_EQ(probe.streams.size(), 2u);
  // The last sample of each track in the first process had no index record yet (its duration waits
  // for the next sample), so the reopened file goes on without it: after 59 frames and 2 s less the
  // last audio packet (768 frames), so one copy of the first new frame fills the video up to there.
  // The first new frame itself ends that padded gap: it is kept at its own time, though it comes
  // within half a frame period of the copy.
  EXPECT_NEAR(length.seconds(), 2.0 - 768.0 / 48000, 1e-3);
  EXPECT_EQ(streamOf(probe, "video")->frames, 120);
  const double videoEnd = streamEnd(path, "v");
  EXPECT_NEAR(videoEnd, length.seconds() + 2.0, 0.005);
  EXPECT_NEAR(streamEnd(path, "a"), videoEnd, 0.005);
  EXPECT_EQ(producerText(path), std::string(R"({"segments":2})"));
  const auto keys = fixtures::probeVideoKeyFlags(path);
  ASSERT_EQ(keys.size(), 120u);
  // The second segment's key frames: its first frame (the copy), then one every 60 frames (its 61st,
  // the last), not every 10.
  std::vector<size_t> keyAt;
  for (size_t i = 59; i < keys.size(); ++i) {
    if (keys[i]) keyAt.push_back(i);
  }
  EXPECT_EQ(keyAt, (std::vector<size_t>{59, 119})) << "key frames of the second segment";
  expectDecodesCleanly(path);
  EXPECT_FALSE(fileExists(dir.file("later.jpg")));
}

TEST_F(Mp4AssetWriterTest, AWriteFailureReachesTheEventsAtOnceAndFailsTheStop) {
  const std::string path = dir.file("full.mp4");
  // Room for the head and some samples, not for two seconds of them.
  ChildProcess child(std::string(BREVANT_BINARY_DIR) + "/asset_writer_child", {"--out", path, "--seconds", "2", "--then", "shutdown", "--logs", dir.path(), "--fsize", "8000"});
  ASSERT_TRUE(child.started());
  EXPECT_EQ(waitFor(child, "OPENED"), "OPENED 0");
  const std::string reported = waitFor(child, "REPORTED");
  ASSERT_EQ(reported.rfind("REPORTED NSOSStatusErrorDomain ", 0), 0u) << reported;
  const std::string stop = waitFor(child, "STOP");
  EXPECT_EQ(stop.substr(4), reported.substr(8)) << "the stop fails with the reported error";
  ASSERT_EQ(waitFor(child, "DONE").rfind("DONE ", 0), 0u);
  const int status = child.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // What reached the disk before the failure is still recoverable.
  ASSERT_FALSE(failureOf(Mp4AssetWriter::recover(events, path, std::nullopt)));
  const auto probe = fixtures::probe(path);
  ASSERT_TRUE(probe.ok) << probe.raw;
  EXPECT_FALSE(probe.streams.empty());
  expectDecodesCleanly(path);
}

TEST_F(Mp4AssetWriterTest, ARecordingKilledMidwayIsRecoveredWithItsInformation) {
  const std::string path = dir.file("killed.mp4");
  {
    ChildProcess child(std::string(BREVANT_BINARY_DIR) + "/asset_writer_child", {"--out", path, "--seconds", "3", "--then", "record-until-killed", "--logs", dir.path()});
    ASSERT_TRUE(child.started());
    ASSERT_EQ(waitFor(child, "READY"), "READY");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int status = child.kill9();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }
  ASSERT_TRUE(fileExists(path + ".metadata"));
  EXPECT_FALSE(fixtures::probe(path).ok && !fixtures::probe(path).streams.empty() &&
               fixtures::decodeErrors(path).empty());  // no index yet
  const auto recovered = failureOf(Mp4AssetWriter::recover(events, path, Value{{"recovered", true}}));
  ASSERT_FALSE(recovered) << messageOf(recovered);
  const auto probe = fixtures::probe(path);
  ASSERT_TRUE(probe.ok) << probe.raw;
  ASSERT_EQ(probe.streams.size(), 2u);
  EXPECT_GE(streamEnd(path, "v"), 2.5);
  EXPECT_GE(streamEnd(path, "a"), 2.5);
  EXPECT_NEAR(streamEnd(path, "v"), streamEnd(path, "a"), 0.5);
  EXPECT_EQ(producerText(path), std::string(R"({"recovered":true})"));
  expectDecodesCleanly(path);
  EXPECT_FALSE(fileExists(path + ".metadata"));
  EXPECT_FALSE(fileExists(path + ".mediatypes"));

  // Nothing left to recover from now.
  const auto again = failureOf(Mp4AssetWriter::recover(events, path, std::nullopt));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->domain(), "NSCocoaErrorDomain");
  EXPECT_EQ(again->code(), -14);
}

TEST_F(Mp4AssetWriterTest, RecoveryWithoutInformationWritesAnEmptyObject) {
  const std::string path = dir.file("shut.mp4");
  recordFile(path, 1.0, {}, false);
  ASSERT_FALSE(failureOf(Mp4AssetWriter::recover(events, path, std::nullopt)));
  EXPECT_EQ(producerText(path), std::string("{}"));
  EXPECT_NEAR(streamEnd(path, "v"), 1.0, 0.05);
  expectDecodesCleanly(path);
}

// An error about one sample, from an encoder or from the sink, fails the stop; the stop still settles only
// once the sink has ended the segment, so a start right after it records the next segment.
TEST_F(Mp4AssetWriterTest, AnErrorForOneSampleReachesTheEventsAndFailsTheStop) {
  struct Case {
    const char* name;
    std::function<void(const std::shared_ptr<Mp4AssetWriter>&, const MediaTime&)> fail;
  } cases[] = {
      {"the audio encoder refuses PCM without a format description",
       [](const std::shared_ptr<Mp4AssetWriter>& writer, const MediaTime& at) {
         writer->append(SampleBuffer::make(BlockBuffer::make(std::vector<uint8_t>(1920)), nullptr, 480,
                                           {SampleTimingInfo{MediaTime(1, 48000), at, MediaTime::invalid()}}, {4}),
                        AVMediaTypeAudio);
       }},
      {"the sink refuses a sample",
       [](const std::shared_ptr<Mp4AssetWriter>& writer, const MediaTime&) {
         writer->writerQueue()->sync([&] { writer->onSampleRefused(Error(NSOSStatusErrorDomain, E_INVALIDARG)); });
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events = std::make_shared<RecordingEvents>();
    const std::string path = dir.file("bad-sample-" + std::to_string(++n) + ".mp4");
    FeedPlan plan;
    auto writer = open(path, plan);
    ASSERT_TRUE(writer);
    Feeder feeder(writer, plan);
    const MediaTime at = captureNow();
    ASSERT_FALSE(failureOf(writer->start(at)));
    feeder.feed(at, 0.5);
    c.fail(writer, plusSeconds(at, 0.5));
    feeder.feed(plusSeconds(at, 0.51), 0.2);
    const auto stopped = failureOf(writer->stop());
    ASSERT_TRUE(stopped);
    const auto reported = events->errors();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].localizedDescription(), stopped->localizedDescription());
    // The recording goes on after the failure: the next segment and the file are sound.
    segment(writer, feeder, plusSeconds(at, 3), 0.5);
    finish(writer);
    EXPECT_NEAR(streamEnd(path, "v"), 1.2, 0.05);
    expectDecodesCleanly(path);
    TimeAligner::instance().unregisterSession(kSession);
  }
}

// One live writer per file in this process, by whatever path the file is named; a recovery is a writer
// too. The file is free again once its writer is over: shut down (a later writer continues it),
// finalised (a later writer finds it complete), or its opening failed.
TEST_F(Mp4AssetWriterTest, AFileALiveWriterHoldsIsRefusedToASecondWriterByAnyPath_FreeOnceItIsOver) {
  std::filesystem::create_directory(dir.file("sub"));
  std::filesystem::create_directory_symlink(dir.path(), dir.file("link"));
  std::filesystem::create_symlink(dir.file("held.mp4"), dir.file("alias.mp4"));
  const std::string path = dir.file("held.mp4");
  auto first = open(path);
  ASSERT_TRUE(first);
  Feeder feeder(first, FeedPlan{});
  const MediaTime at = captureNow();
  segment(first, feeder, at, 0.5);
  const auto data = fixtures::readFileBytes(path);
  const auto metadata = fixtures::readFileBytes(path + ".metadata");

  const std::vector<std::string> names = {path,
                                          dir.file("./held.mp4"),
                                          dir.file("sub/../held.mp4"),
                                          dir.file("link/held.mp4"),
                                          dir.file("link/sub/../held.mp4"),
                                          dir.file("alias.mp4")};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    auto second = Mp4AssetWriter::make();
    auto refused = failureOf(
        second->open(events, name, videoSettings(320, 240), audioSettings(), MediaTime(5000, 1000)));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->domain(), EngineError::domain());
    EXPECT_EQ(messageOf(refused), "the file is being recorded by another writer: " + name);
    EXPECT_EQ(second->duration(), MediaTime(0, 1000));
    EXPECT_FALSE(failureOf(second->shutdown()));
    EXPECT_EQ(messageOf(failureOf(Mp4AssetWriter::recover(events, name, std::nullopt))),
              "the file is being recorded by another writer: " + name);
  }
  EXPECT_EQ(fixtures::readFileBytes(path), data);
  EXPECT_EQ(fixtures::readFileBytes(path + ".metadata"), metadata);
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("sub")));

  // Shut down: a second writer continues the file where the first left it.
  EXPECT_FALSE(failureOf(first->shutdown()));
  MediaTime length;
  auto second = open(dir.file("link/held.mp4"), {}, &length);
  ASSERT_TRUE(second);
  EXPECT_NEAR(length.seconds(), 0.5, 0.05);
  Feeder more(second, FeedPlan{});
  segment(second, more, plusSeconds(at, 2), 0.5);
  // Finalised, the file is complete: a third writer is refused by the file itself, not for a live writer.
  ASSERT_FALSE(failureOf(second->finalize(std::nullopt)));
  auto third = Mp4AssetWriter::make();
  auto complete =
      failureOf(third->open(events, path, videoSettings(320, 240), audioSettings(), MediaTime(5000, 1000)));
  ASSERT_TRUE(complete);
  EXPECT_EQ(complete->domain(), "NSOSStatusErrorDomain");
  EXPECT_FALSE(failureOf(second->shutdown()));
  EXPECT_NEAR(streamEnd(path, "v"), 1.0, 0.05);
  expectDecodesCleanly(path);

  // An opening that failed holds nothing.
  const std::string other = dir.file("other.mp4");
  auto failed = Mp4AssetWriter::make();
  ASSERT_TRUE(
      failureOf(failed->open(events, other, videoSettings(0, 240), audioSettings(), MediaTime(5000, 1000))));
  auto after = open(other);
  ASSERT_TRUE(after);
  EXPECT_FALSE(failureOf(after->shutdown()));
  EXPECT_FALSE(failureOf(failed->shutdown()));
}

// The system takes a path up to its first NUL byte. Every route by which a name reaches a file refuses
// such a name and leaves the file of the cut name as it was.
TEST_F(Mp4AssetWriterTest, NamesWithANulByteAreRefusedAndTheFileOfTheCutNameIsLeftAlone) {
  const std::string cut = dir.file("take");
  recordFile(cut, 0.5);
  const auto data = fixtures::readFileBytes(cut);
  const std::string name = cut + std::string("\0one.mp4", 8);

  auto writer = Mp4AssetWriter::make();
  auto opened =
      failureOf(writer->open(events, name, videoSettings(320, 240), audioSettings(), MediaTime(5000, 1000)));
  EXPECT_EQ(messageOf(opened), "the file name holds a NUL byte");
  EXPECT_FALSE(failureOf(writer->shutdown()));
  EXPECT_EQ(messageOf(failureOf(Mp4AssetWriter::recover(events, name, std::nullopt))),
            "the file name holds a NUL byte");
  EXPECT_TRUE(failureOf(Mp4FileHelper::getMediaFileDuration(name)));
  Mp4FileHelper::removeMediaFiles(name).wait();
  Mp4FileHelper::removeMediaFiles(std::vector<std::string>{name}).wait();

  EXPECT_EQ(fixtures::readFileBytes(cut), data);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.path().extension() != ".log") names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"take", "take.jpg"}));
}

// A writer over with nothing written leaves no file; one that continued a file with content leaves it.
TEST_F(Mp4AssetWriterTest, AWriterOverWithNothingWrittenLeavesNoFile_AContinuedFileKeepsItsContent) {
  for (const char* how : {"shut down", "stopped, finalised and shut down"}) {
    SCOPED_TRACE(how);
    const std::string path = dir.file("empty.mp4");
    auto writer = open(path);
    ASSERT_TRUE(writer);
    ASSERT_EQ(fileSize(path), 48);
    if (std::string(how) != "shut down") {
      (void)failureOf(writer->stop());
      EXPECT_TRUE(failureOf(writer->finalize(std::nullopt))) << "nothing to finalise";
    }
    EXPECT_FALSE(failureOf(writer->shutdown()));
    for (const char* ext : {"", ".metadata", ".mediatypes", ".mediatypes.temp"})
      EXPECT_FALSE(fileExists(path + ext)) << ext;
  }

  const std::string path = dir.file("continued.mp4");
  recordFile(path, 1.0, {}, false);
  const long long before = fileSize(path);
  for (const char* how : {"shut down", "stopped, finalised and shut down"}) {
    SCOPED_TRACE(how);
    MediaTime length;
    auto writer = open(path, {}, &length);
    ASSERT_TRUE(writer);
    EXPECT_NEAR(length.seconds(), 1.0, 0.05);
    if (std::string(how) != "shut down") {
      (void)failureOf(writer->stop());
      (void)failureOf(writer->finalize(std::nullopt));
    }
    EXPECT_FALSE(failureOf(writer->shutdown()));
    EXPECT_GE(fileSize(path), before);
  }
  if (fileExists(path + ".metadata")) {
    ASSERT_FALSE(failureOf(Mp4AssetWriter::recover(events, path, std::nullopt)));
  }
  EXPECT_NEAR(streamEnd(path, "v"), 1.0, 0.05);
}

// Presentation times of the decoded frames of the video stream, as ffprobe shows them.
std::vector<double> decodedFrameTimes(const std::string& path) {
  std::string out;
  runCommand("ffprobe -v error -select_streams v:0 -show_frames -show_entries frame=pts_time -of csv=p=0 " +
                 shellQuote(path),
             &out);
  std::vector<double> times;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    double t = 0;
    if (std::istringstream(line) >> t) times.push_back(t);
  }
  return times;
}

// An image handed in 10 ms after the last frame, before its turn at 30 frames a second, and then the
// stop: the file ends with that image at its own time.
TEST_F(Mp4AssetWriterTest, TheLastImageBeforeAStopIsInTheFileAtItsOwnTime) {
  const std::string path = dir.file("last-image.mp4");
  const MediaTime at = captureNow();
  auto writer = startVideoOnly(path, at);
  ASSERT_TRUE(writer);
  Feeder feeder(writer, videoOnly());
  feeder.colour = [](int64_t i) { return i < 30 ? kBlue : kRed; };
  feeder.feed(at, 1.0);
  const double lastAt = 29 / 30.0 + 0.010;
  feeder.appendFrame(plusSeconds(at, lastAt));
  const auto stopped = failureOf(writer->stop());
  ASSERT_FALSE(stopped) << messageOf(stopped);
  finish(writer);
  const auto times = decodedFrameTimes(path);
  ASSERT_EQ(times.size(), 31u);
  EXPECT_NEAR(times.back(), lastAt, 0.001);
  EXPECT_TRUE(events->errors().empty());
  // The last two frames lie 10 ms apart: ffmpeg's default output at the stream's 30 frames a second
  // would put both on one tick, so this decode keeps the frames' own times and time base.
  std::string out;
  EXPECT_EQ(runCommand("ffmpeg -hide_banner -nostdin -v error -i " + shellQuote(path) +
                           " -fps_mode passthrough -enc_time_base -1 -f null - 2>&1",
                       &out),
            0);
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.find("udta") != std::string::npos || line.find("prd") != std::string::npos)
      continue;
    ADD_FAILURE() << line;
  }
}

// One frame stamped an hour ahead among 30 good ones: that frame is refused and reported to the events,
// the stop succeeds, and the file holds the 30 good frames, one second of video.
TEST_F(Mp4AssetWriterTest, AFrameStampedAnHourAheadIsRefusedAndTheGoodFramesAfterItAreKept) {
  const std::string path = dir.file("hour-ahead.mp4");
  const MediaTime at = captureNow();
  auto writer = startVideoOnly(path, at);
  ASSERT_TRUE(writer);
  Feeder feeder(writer, videoOnly());
  for (int i = 0; i < 30; ++i) {
    if (i == 16) feeder.appendFrame(plusSeconds(at, 3600));
    feeder.appendFrame(plusSeconds(at, i / 30.0));
  }
  const auto stopped = failureOf(writer->stop());
  ASSERT_FALSE(stopped) << messageOf(stopped);
  const auto reported = events->errors();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_NE(reported[0].localizedDescription().find("refused"), std::string::npos)
      << reported[0].localizedDescription();
  finish(writer);
  const auto probe = fixtures::probe(path);
  ASSERT_TRUE(probe.ok) << probe.raw;
  ASSERT_EQ(probe.streams.size(), 1u);
  EXPECT_EQ(probe.streams[0].frames, 30);
  EXPECT_NEAR(probe.streams[0].duration, 1.0, 0.002);
  const auto times = decodedFrameTimes(path);
  ASSERT_EQ(times.size(), 30u);
  EXPECT_NEAR(times.back(), 29 / 30.0, 0.001);
  expectDecodesCleanly(path);
}

TEST_F(Mp4AssetWriterTest, QueuedUnitsRunLaterInOrderEvenFromTheWriterQueue) {
  auto writer = Mp4AssetWriter::make();
  std::vector<int> order;  // writer queue only
  writer->writerQueue()->sync([&] {
    writer->queueAsyncOperation([&] { order.push_back(2); });
    writer->queueAsyncOperation([&] { order.push_back(3); });
    order.push_back(1);
  });
  writer->writerQueue()->sync([] {});
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(Mp4AssetWriterTest, SaveIntervalAndFragmentIntervalSettings) {
  struct Case {
    Value setting;
    int64_t ms;
  };
  for (const Case& c : {Case{Value(), 5000}, Case{Value(2), 2000}, Case{Value(2.5), 5000}, Case{Value("3"), 5000}}) {
    SCOPED_TRACE(c.setting.dump());
    Value all{{"logsDir", dir.path()}};
    if (!c.setting.is_null()) all["movieFragmentIntervalSec"] = c.setting;
    GlobalSettings::setInstance(all);
    EXPECT_EQ(Mp4AssetWriter::movieFragmentInterval(), MediaTime(c.ms, 1000));
  }
  auto writer = Mp4AssetWriter::make();
  EXPECT_FALSE(writer->saveInterval().isValid());
  writer->setSaveInterval(MediaTime(1500, 1000));
  EXPECT_EQ(writer->saveInterval(), MediaTime(1500, 1000));
}

}  // namespace
}  // namespace brevant

namespace brevant {
namespace {

using namespace testing;

class Mp4AssetWriterRefusalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fixtures::haveFfmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    GlobalSettings::setInstance(Value{{"logsDir", dir.path()}, {"thumbnail", Value{{"enable", false}}}});
  }
  void TearDown() override { TimeAligner::instance().unregisterSession("refusal"); }
  bool anyFileOf(const std::string& path) const {
    return fileExists(path) || fileExists(path + ".metadata") || fileExists(path + ".mediatypes") ||
           fileExists(path + ".mediatypes.temp");
  }
  TempDir dir;
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
};

// A promise that stays pending is the fault here: every wait is bounded.
template <class T>
std::optional<std::optional<Error>> settledWithin(Promise<T> p, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto done = std::make_shared<std::promise<std::optional<Error>>>();
  auto future = done->get_future();
  // A waiting thread that is left behind when the promise never settles; the test fails then anyway.
  std::thread([p, done] { done->set_value(failureOf(p)); }).detach();
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

TEST_F(Mp4AssetWriterRefusalTest, OperationsTheSinkRefusesAreRejectedAndNeverLeftPending) {
  const std::string path = dir.file("refused.mp4");
  auto writer = Mp4AssetWriter::make();
  const auto opened = writer->open(events, path, videoSettings(320, 240), audioSettings(), MediaTime(5000, 1000));
  ASSERT_EQ(failureOf(opened), std::nullopt);
  TimeAligner::instance().registerSession("refusal", MediaTime(0, 1000));

  // A start without a valid time is refused before anything starts.
  auto invalidStart = settledWithin(writer->start(MediaTime::invalid()));
  ASSERT_TRUE(invalidStart) << "start(invalid) never settled";
  EXPECT_TRUE(*invalidStart) << "start(invalid) was fulfilled";

  Feeder feeder(writer, FeedPlan{});
  const MediaTime at = captureNow();
  ASSERT_EQ(failureOf(writer->start(at)), std::nullopt);
  feeder.feed(at, 0.5);
  ASSERT_EQ(failureOf(writer->stop()), std::nullopt);
  ASSERT_EQ(failureOf(writer->finalize(std::nullopt)), std::nullopt);
  const auto finalised = fixtures::readFileBytes(path);

  struct Step {
    const char* name;
    std::function<Promise<void>()> call;
  } steps[] = {
      {"a second finalisation", [&] { return writer->finalize(std::nullopt); }},
      {"a start after the finalisation", [&] { return writer->start(captureNow()); }},
      {"a stop after the finalisation", [&] { return writer->stop(); }},
      {"a third finalisation", [&] { return writer->finalize(std::nullopt); }},
  };
  for (auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto settled = settledWithin(s.call());
    ASSERT_TRUE(settled) << "never settled";
    ASSERT_TRUE(*settled) << "fulfilled although the sink refused it";
    EXPECT_EQ((*settled)->domain(), "NSOSStatusErrorDomain");
    EXPECT_EQ((*settled)->code(), -45);
  }
  EXPECT_EQ(failureOf(writer->shutdown()), std::nullopt);
  EXPECT_EQ(fixtures::readFileBytes(path), finalised);
  expectDecodesCleanly(path);
}

TEST_F(Mp4AssetWriterRefusalTest, AnOpeningRefusedForItsVideoSettingsLeavesNoFile) {
  auto with = [](const char* key, Value v) {
    DictRef s = videoSettings(320, 240);
    if (std::string(key).rfind("props.", 0) == 0) {
      Value props = s.get(AVVideoCompressionPropertiesKey);
      props[std::string(key).substr(6)] = std::move(v);
      s.updateValue(props, AVVideoCompressionPropertiesKey);
    } else {
      s.updateValue(std::move(v), key);
    }
    return s;
  };
  struct Case {
    const char* name;
    DictRef settings;
  } cases[] = {
      {"width 0", with("AVVideoWidthKey", 0)},
      {"width 1e9", with("AVVideoWidthKey", 1000000000)},
      {"width 70000", with("AVVideoWidthKey", 70000)},
      {"bit rate -1", with("props.AverageBitRate", -1)},
      {"bit rate 0", with("props.AverageBitRate", 0)},
      {"bit rate 1e12", with("props.AverageBitRate", 1e12)},
      {"bit rate as text", with("props.AverageBitRate", "fast")},
      {"key-frame interval -1", with("props.MaxKeyFrameInterval", -1)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("bad.mp4");
    auto writer = Mp4AssetWriter::make();
    auto settled = settledWithin(writer->open(events, path, c.settings, audioSettings(), MediaTime(5000, 1000)));
    ASSERT_TRUE(settled) << "never settled";
    EXPECT_TRUE(*settled) << "opened";
    (void)failureOf(writer->shutdown());
    if (*settled) {
      EXPECT_FALSE(anyFileOf(path)) << "a refused opening left files behind";
    }
    std::filesystem::remove(path);
    for (auto* ext : {".metadata", ".mediatypes", ".mediatypes.temp"}) std::filesystem::remove(path + ext);
  }
  // Continuing an existing recording whose video settings are refused leaves that recording as it was.
  const std::string existing = dir.file("existing.mp4");
  {
    auto writer = Mp4AssetWriter::make();
    ASSERT_EQ(failureOf(writer->open(events, existing, videoSettings(320, 240), audioSettings(), MediaTime(5000, 1000))),
              std::nullopt);
    TimeAligner::instance().registerSession("refusal", MediaTime(0, 1000));
    Feeder feeder(writer, FeedPlan{});
    const MediaTime at = captureNow();
    ASSERT_EQ(failureOf(writer->start(at)), std::nullopt);
    feeder.feed(at, 0.5);
    ASSERT_EQ(failureOf(writer->stop()), std::nullopt);
    EXPECT_EQ(failureOf(writer->shutdown()), std::nullopt);
  }
  ASSERT_GT(fileSize(existing), 48);
  const auto data = fixtures::readFileBytes(existing);
  auto writer = Mp4AssetWriter::make();
  // (A width: the compression properties stored with the recording would win over refused ones.)
  EXPECT_TRUE(failureOf(
      writer->open(events, existing, with("AVVideoWidthKey", 0), audioSettings(), MediaTime(5000, 1000))));
  (void)failureOf(writer->shutdown());
  EXPECT_EQ(fixtures::readFileBytes(existing), data);
  EXPECT_TRUE(fileExists(existing + ".metadata"));
  EXPECT_TRUE(fileExists(existing + ".mediatypes"));
}

}  // namespace
}  // namespace brevant

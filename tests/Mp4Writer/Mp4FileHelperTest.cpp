// The media file helper: thumbnail paths and sizes (checked by decoding the JPEGs with ffmpeg), the
// duration of recordings and of files ffmpeg made, and the removal of a recording with its thumbnail and
// side files.
#include <filesystem>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "Mp4Writer/Mp4FileHelper.h"
#include "Mp4Writer/Mp4AssetWriterTestSupport.h"
#include "Utils/GlobalSettings.h"
#include "Utils/Log.h"

namespace brevant {
namespace {

using namespace testing;

// Registered by record and dropped again in TearDown, so one test's session does not carry over
// into the next.
constexpr const char* kSession = "helper-test";

// Returns the picture size, {0, 0} when ffprobe fails and {-1, -1} when the stream is not a JPEG.
// Neither pair equals a size the tests expect, so a failed comparison also tells what went wrong.
std::pair<int, int> jpegSize(const std::string& path) {
  std::string out;
  if (runCommand("ffprobe -v error -select_streams v:0 -show_entries stream=width,height,codec_name -of csv=p=0 " +
                     shellQuote(path),
                 &out) != 0) {
    return {0, 0};
  }
  std::istringstream fields(out);
  // ffprobe prints the fields in its own order, not the requested one: "mjpeg,352,198" gives the
  // codec up to the first comma, then width and height.
  std::string codec;
  std::getline(fields, codec, ',');
  if (codec != "mjpeg") return {-1, -1};
  int w = 0, h = 0;
  char comma = 0;
  fields >> w >> comma >> h;
  return {w, h};
}

class Mp4FileHelperTest : public ::testing::Test {
 protected:
  // A skip here returns before the settings are installed, and the test body does not run.
  void SetUp() override {
    if (!fixtures::haveFfmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    settings(Value{{"enable", true}});
    Log::setLevel(2);
  }
  // Runs after every test of the fixture, also after those that never called record and so never
  // registered the session.
  void TearDown() override { TimeAligner::instance().unregisterSession(kSession); }
  // Replaces the whole global settings, not just the thumbnail part. A null value leaves the key
  // out, which is how the tests get absent settings rather than disabled ones.
  void settings(Value thumbnail) {
    Value all{{"logsDir", dir.path()}};
    if (!thumbnail.is_null()) all["thumbnail"] = std::move(thumbnail);
    GlobalSettings::setInstance(std::move(all));
  }
  // A file made by ffmpeg from its test pattern.
  std::string ffmpegFile(const std::string& name, const std::string& input, double seconds, const std::string& codec) {
    const std::string path = dir.file(name);
    std::ostringstream cmd;
    // The codec argument holds several options and goes in unquoted so that the shell splits it;
    // only the path is quoted. Without -nostdin ffmpeg would read the input of the test run.
    cmd << "ffmpeg -nostdin -v error -f lavfi -i " << input << " -t " << seconds << " " << codec << " -y "
        << shellQuote(path);
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
    // The path comes back even when ffmpeg failed.
    EXPECT_EQ(runCommand(cmd.str()), 0) << cmd.str();
    return path;
  }
  // A recording of `seconds` by the writer; finalised, or only shut down (it keeps its side files).
  std::string record(const std::string& name, double seconds, bool finalise) {
    const std::string path = dir.file(name);
    auto writer = Mp4AssetWriter::make();
    auto length = writer->open(std::make_shared<RecordingEvents>(), path, videoSettings(320, 240), audioSettings(),
                               MediaTime(1000, 1000));
    EXPECT_FALSE(failureOf(length));
    TimeAligner::instance().registerSession(kSession, MediaTime(0, 1000));
    const MediaTime at = captureNow();
    EXPECT_FALSE(failureOf(writer->start(at)));
    Feeder(writer, FeedPlan{}).feed(at, seconds);
    EXPECT_FALSE(failureOf(writer->stop()));
    // Leaving this step out gives the state of an interrupted recording, which the duration
    // failure and removal tests start from.
    if (finalise) {
      EXPECT_FALSE(failureOf(writer->finalize(std::nullopt)));
    }
    EXPECT_FALSE(failureOf(writer->shutdown()));
    return path;
  }

  TempDir dir;
};

// A plain TEST without the fixture: only strings are handled, so it runs even where ffmpeg is not
// installed.
TEST(Mp4FileHelperPathTest, ThumbnailPathReplacesTheLastExtensionOfTheFileName) {
  // A dot in a directory name or at the start of the file name does not begin an extension. A .jpg
  // path maps to itself, a case that export and removal must handle apart.
  const std::pair<const char*, const char*> cases[] = {
      {"/rec/a.mp4", "/rec/a.jpg"}, {"/rec/a", "/rec/a.jpg"},       {"/rec/a.b.mp4", "/rec/a.b.jpg"},
      {"/rec.d/a", "/rec.d/a.jpg"}, {"a.mp4", "a.jpg"},             {"/rec/x.jpg", "/rec/x.jpg"},
      {"/rec/.hidden", "/rec/.hidden.jpg"}};
  for (const auto& [path, thumb] : cases) EXPECT_EQ(Mp4FileHelper::createThumbURLFromFilePath(path), thumb) << path;
}

TEST_F(Mp4FileHelperTest, FrameThumbnailsFitTheBox) {
  struct Case {
    int width, height;
    Value thumbnail;
    int expectW, expectH;
  };
  const Value defaults{{"enable", true}};
  // The smaller of the two scales counts, and the default box is 352 by 288. For 1280x1024 that is
  // 352/1280 = 0.275, and 1024 * 0.275 = 281.6 is cut to 281. Small frames are enlarged: 100x50
  // becomes 352x176. A maxWidth given as a string is ignored in favour of the default.
  const Case cases[] = {
      {1920, 1080, defaults, 352, 198},
      {1080, 1920, defaults, 162, 288},
      {1280, 1024, defaults, 352, 281},
      {100, 50, defaults, 352, 176},
      {1920, 1080, Value{{"enable", true}, {"maxWidth", "200"}}, 352, 198},
      {640, 480, Value{{"enable", true}, {"maxWidth", 160}, {"maxHeight", 160}}, 160, 120},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " " + c.thumbnail.dump());
    settings(c.thumbnail);
    // A new name for each case, so that jpegSize cannot measure the picture of an earlier one.
    const std::string path = dir.file("frame" + std::to_string(n++) + ".jpg");
    auto frame = makeVideoFrame(c.width, c.height, 0x30, 0x60, 0x90, MediaTime(7, 1));
    const auto e = failureOf(Mp4FileHelper::saveThumbFromSample(frame, path));
    ASSERT_FALSE(e) << messageOf(e);
    EXPECT_EQ(jpegSize(path), std::make_pair(c.expectW, c.expectH));
  }
}

TEST_F(Mp4FileHelperTest, FrameThumbnailSettingsAndInputsThatGiveNone) {
  const std::string path = dir.file("none.jpg");
  auto frame = makeVideoFrame(320, 240, 0, 0, 0, MediaTime(1, 1));
  settings(Value());
  EXPECT_EQ(messageOf(failureOf(Mp4FileHelper::saveThumbFromSample(frame, path))), "thumbnailSettings not specified");
  // A string is not taken as a boolean: the result is the same error as with no settings, not a
  // disabled thumbnail.
  settings(Value{{"enable", "yes"}});
  EXPECT_EQ(messageOf(failureOf(Mp4FileHelper::saveThumbFromSample(frame, path))), "thumbnailSettings not specified");
  // Switched off is a success without a file, unlike the two cases before.
  settings(Value{{"enable", false}});
  EXPECT_FALSE(failureOf(Mp4FileHelper::saveThumbFromSample(frame, path)));
  settings(Value{{"enable", true}});
  EXPECT_EQ(messageOf(failureOf(Mp4FileHelper::saveThumbFromSample(makePcmBuffer(480, 0, MediaTime(1, 1)), path))),
            "failed to  get pixelBuffer");
  // A box without a whole thumbnail size.
  settings(Value{{"enable", true}, {"maxWidth", 0}, {"maxHeight", 0}});
  EXPECT_TRUE(failureOf(Mp4FileHelper::saveThumbFromSample(frame, path)));
  // One check at the end covers all five calls, as they share the path and none may leave a file.
  EXPECT_FALSE(fileExists(path));
}

TEST_F(Mp4FileHelperTest, MediaFileThumbnailFillsTheBoxAtHalfASecond) {
  const std::string clip = ffmpegFile("clip.mp4", "testsrc=size=1920x1080:rate=10", 1.0, "-c:v libx264 -pix_fmt yuv420p");
  const auto e = failureOf(Mp4FileHelper::exportThumbFromMediaFile(clip));
  ASSERT_FALSE(e) << messageOf(e);
  // Here the larger scale counts: 288/1080 gives 512x288, which covers the 352x288 box, where a
  // frame thumbnail of the same size would be 352x198.
  EXPECT_EQ(jpegSize(dir.file("clip.jpg")), std::make_pair(512, 288));

  // Disabled or absent settings: nothing is written, and that is no failure.
  std::filesystem::remove(dir.file("clip.jpg"));
  for (const Value& thumbnail : {Value{{"enable", false}}, Value()}) {
    settings(thumbnail);
    EXPECT_FALSE(failureOf(Mp4FileHelper::exportThumbFromMediaFile(clip)));
    EXPECT_FALSE(fileExists(dir.file("clip.jpg")));
  }
  // Thumbnails must be on again, otherwise the missing file would count as a success like the
  // cases above.
  settings(Value{{"enable", true}});
  {
    LogLines lines;
    EXPECT_TRUE(failureOf(Mp4FileHelper::exportThumbFromMediaFile(dir.file("missing.mp4"))));
    // Flushed before counting, so that the line is there to be counted.
    Log::flushForTesting();
    EXPECT_EQ(lines.count("failed to export thumbnail for file " + dir.file("missing.mp4")), 1);
  }
  // A media file named like its thumbnail is never overwritten by it.
  const std::string named = dir.file("movie.jpg");
  // A copy of a clip that exported well above, so the failure comes from the name and not from the
  // content.
  std::filesystem::copy_file(clip, named);
  const auto before = fixtures::readFileBytes(named);
  EXPECT_TRUE(failureOf(Mp4FileHelper::exportThumbFromMediaFile(named)));
  EXPECT_EQ(fixtures::readFileBytes(named), before);
}

TEST_F(Mp4FileHelperTest, MediaFileDurationOfRecordingsAndOfFfmpegFiles) {
  struct Case {
    std::string name, input, codec;
    double seconds;
  };
  // The long clip is tiny and has two frames a second, 247 in all, to keep encoding cheap.
  const Case cases[] = {
      {"one-and-a-half.mp4", "testsrc=size=160x120:rate=10", "-c:v libx264 -pix_fmt yuv420p", 1.5},
      {"long.mp4", "testsrc=size=64x64:rate=2", "-c:v libx264 -pix_fmt yuv420p", 123.5},
      {"tone.m4a", "sine=frequency=440:sample_rate=48000", "-c:a aac", 2.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = ffmpegFile(c.name, c.input, c.seconds, c.codec);
    const double got = Mp4FileHelper::getMediaFileDuration(path).wait();
    // AAC is coded in packets of 1024 samples, about 21 ms at 48 kHz, and two seconds are 93.75
    // packets. The audio file therefore gets a wider tolerance.
    EXPECT_NEAR(got, c.seconds, c.codec == "-c:a aac" ? 0.05 : 1e-3);
  }
  const std::string recording = record("rec.mp4", 2.0, true);
  const auto probe = fixtures::probe(recording);
  ASSERT_TRUE(probe.ok);
  // The helper is held closely to what ffprobe reads; the next check holds the recording itself to
  // its nominal length, more loosely.
  EXPECT_NEAR(Mp4FileHelper::getMediaFileDuration(recording).wait(), probe.formatDuration, 2e-3);
  EXPECT_NEAR(probe.formatDuration, 2.0, 0.05);
}

TEST_F(Mp4FileHelperTest, MediaFileDurationFailures) {
  const std::string missing = dir.file("missing.mp4");
  const auto e = failureOf(Mp4FileHelper::getMediaFileDuration(missing));
  ASSERT_TRUE(e);
  // rfind with position 0 tests for a prefix; the reason after it is left open.
  EXPECT_EQ(messageOf(e).rfind("getMediaFileDuration(" + missing + ") Failed to load key: duration, error: ", 0), 0u)
      << messageOf(e);
  // A recording that was never finalised has no index yet.
  const std::string open = record("open.mp4", 0.5, false);
  // Confirms the premise: the side file is still there, so the recording was not finalised.
  ASSERT_TRUE(fileExists(open + ".metadata"));
  const auto noIndex = failureOf(Mp4FileHelper::getMediaFileDuration(open));
  ASSERT_TRUE(noIndex);
  EXPECT_EQ(messageOf(noIndex).rfind("getMediaFileDuration(" + open + ") Failed to load key: duration, error: ", 0), 0u)
      << messageOf(noIndex);
}

TEST_F(Mp4FileHelperTest, RemovingARecordingTakesItsThumbnailAndSideFiles) {
  // A cancelled recording: shut down, not finalised, so both side files are there.
  const std::string path = record("cancel.mp4", 1.0, false);
  const std::vector<std::string> files = {path, dir.file("cancel.jpg"), path + ".mediatypes", path + ".metadata"};
  // Without this check the removal below could pass on files that never existed. The thumbnail is
  // there because SetUp enables it.
  for (const auto& f : files) ASSERT_TRUE(fileExists(f)) << f;
  const std::string other = dir.file("other.mp4");
  fixtures::writeFileBytes(other, {1, 2, 3});
  // Made before the first removal and counted at the end, so it covers all three calls.
  LogLines lines;
  EXPECT_FALSE(failureOf(Mp4FileHelper::removeMediaFiles(path)));
  for (const auto& f : files) EXPECT_FALSE(fileExists(f)) << f;
  EXPECT_TRUE(fileExists(other));
  // Nothing left: fulfilled, and nothing to complain about.
  EXPECT_FALSE(failureOf(Mp4FileHelper::removeMediaFiles(path)));
  // A recording named like its thumbnail is removed once.
  const std::string jpgNamed = dir.file("shot.jpg");
  fixtures::writeFileBytes(jpgNamed, {1});
  EXPECT_FALSE(failureOf(Mp4FileHelper::removeMediaFiles(jpgNamed)));
  EXPECT_FALSE(fileExists(jpgNamed));
  Log::flushForTesting();
  EXPECT_EQ(lines.count("error deleting file"), 0);
}

TEST_F(Mp4FileHelperTest, AListRemovalGoesOnPastWhatCannotBeRemoved) {
  const std::string a = dir.file("a.bin"), b = dir.file("b.bin"), busy = dir.file("busy");
  fixtures::writeFileBytes(a, {1});
  fixtures::writeFileBytes(b, {2});
  std::filesystem::create_directory(busy);
  // A directory with something in it cannot be removed by a plain remove, which gives a dependable
  // failure.
  fixtures::writeFileBytes(busy + "/inside", {3});
  LogLines lines;
  // The failing entries stand between a and b, so b only goes if the loop carries on. The result
  // is still a success, and failures show only in the log. Unlike the removal of a single
  // recording, a missing file is logged here.
  EXPECT_FALSE(failureOf(Mp4FileHelper::removeMediaFiles(std::vector<std::string>{a, busy, dir.file("gone"), b})));
  EXPECT_FALSE(fileExists(a));
  EXPECT_FALSE(fileExists(b));
  Log::flushForTesting();
  EXPECT_EQ(lines.count("error deleting file " + busy + " : "), 1);
  EXPECT_EQ(lines.count("error deleting file " + dir.file("gone") + " : "), 1);
  EXPECT_FALSE(failureOf(Mp4FileHelper::removeMediaFiles(std::vector<std::string>{})));
}

}  // namespace
}  // namespace brevant

// Crash safety for real: a child process records real H.264 + AAC through the sink and is killed with
// SIGKILL at a table of moments, or runs out of file space; what it leaves must be recovered (or reopened)
// into a file that ffprobe and ffmpeg accept, holding every sample that has an index record.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "Mp4Writer/Mp4SinkImpl.h"
#include "support/ChildProcess.h"
#include "support/MediaFixtures.h"
#include "support/TestFiles.h"

namespace brevant {
namespace {

constexpr int kWidth = 640, kHeight = 360, kFps = 30;
const std::string kChild = std::string(BREVANT_BINARY_DIR) + "/mp4_sink_child";

// Index records in `.metadata` per track id (little-endian u16 at byte 26 of each 32-byte record).
std::map<int, int64_t> recordsPerTrack(const std::string& metadataPath) {
  std::map<int, int64_t> counts;
  const auto bytes = fixtures::readFileBytes(metadataPath);
  for (size_t at = 0; at + 32 <= bytes.size(); at += 32) ++counts[bytes[at + 26] | (bytes[at + 27] << 8)];
  return counts;
}

int64_t framesOf(const fixtures::ProbeResult& p, const std::string& type) {
  for (const auto& s : p.streams)
    if (s.codecType == type) return s.frames;
  return 0;
}

class CrashSafetyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!fixtures::haveFfmpeg()) return;
    media_ = std::make_unique<testing::TempDir>();
    const std::string v = media_->file("clip.h264"), a = media_->file("clip.aac");
    const bool ok = testing::runCommand(
                        "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=640x360:rate=30 -t 2 -c:v libx264 "
                        "-preset veryfast -bf 0 -g 30 -pix_fmt yuv420p -f h264 -y " +
                        testing::shellQuote(v)) == 0 &&
                    testing::runCommand(
                        "ffmpeg -nostdin -v error -f lavfi -i sine=frequency=440:sample_rate=48000 -ac 2 "
                        "-t 2 -c:a aac -b:a 128k -f adts -y " +
                        testing::shellQuote(a)) == 0;
    if (!ok) media_.reset();
  }
  static void TearDownTestSuite() { media_.reset(); }
  void SetUp() override {
    if (!media_) GTEST_SKIP() << "ffmpeg cannot make the media";
  }

  std::vector<std::string> args(std::vector<std::string> extra) const {
    std::vector<std::string> a = {"--out",    path,
                                  "--h264",   media_->file("clip.h264"),
                                  "--adts",   media_->file("clip.aac"),
                                  "--width",  std::to_string(kWidth),
                                  "--height", std::to_string(kHeight),
                                  "--fps",    std::to_string(kFps)};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  // Runs the child to its moment and kills it there.
  void runAndKill(std::vector<std::string> extra) {
    testing::ChildProcess child(kChild, args(std::move(extra)));
    ASSERT_TRUE(child.started());
    ASSERT_FALSE(child.readUntil("READY").empty()) << "the child ended before its moment";
    const int status = child.kill9();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }
  // Runs the child to its end; returns its output.
  std::vector<std::string> runToEnd(std::vector<std::string> extra) {
    testing::ChildProcess child(kChild, args(std::move(extra)));
    EXPECT_TRUE(child.started());
    auto lines = child.readUntil("DONE");
    const int status = child.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return lines;
  }
  bool sideFilesExist() const {
    return std::filesystem::exists(path + ".metadata") && std::filesystem::exists(path + ".mediatypes");
  }
  // The file decodes cleanly and holds exactly the indexed samples of each track.
  void expectPlayable(int64_t videoFrames, int64_t audioFrames) {
    const auto p = fixtures::probe(path);
    ASSERT_TRUE(p.ok) << p.raw;
    EXPECT_EQ(framesOf(p, "video"), videoFrames) << p.raw;
    EXPECT_EQ(framesOf(p, "audio"), audioFrames) << p.raw;
    EXPECT_EQ(fixtures::decodeErrors(path), std::vector<std::string>{});
  }

  static inline std::unique_ptr<testing::TempDir> media_;
  testing::TempDir dir;
  std::string path = dir.file("crash.mp4");
};

TEST_F(CrashSafetyTest, KilledAtAnyMomentTheFileIsRecoveredWithEveryIndexedSample) {
  struct Moment {
    const char* name;
    std::vector<std::string> extra;
  } moments[] = {
      {"before the first sample", {"--pause-at", "before-first"}},
      {"just after the first save point", {"--seconds", "1.1", "--pause-at", "after-samples"}},
      {"mid-run, the clip looped", {"--seconds", "3.5", "--pause-at", "after-samples"}},
      {"during finalisation",
       {"--seconds", "3", "--finalize", "{\"stop\":\"user\"}", "--pause-at", "finalize"}},
  };
  for (auto& m : moments) {
    SCOPED_TRACE(m.name);
    std::filesystem::remove(path);
    runAndKill(m.extra);
    if (!sideFilesExist()) {
      // The kill came after the finalisation had completed: the file is whole already.
      expectPlayable(3 * kFps, std::llround(3 * 48000 / 1024.0));
      continue;
    }
    auto records = recordsPerTrack(path + ".metadata");
    std::optional<Error> error;
    const bool recovered = Mp4SinkImpl::recover(path, std::string("{\"recovered\":true}"), error);
    if (records.empty()) {
      // Nothing indexed: no track can be written, and recovery says so.
      EXPECT_FALSE(recovered);
      ASSERT_TRUE(error);
      EXPECT_EQ(error->domain(), NSCocoaErrorDomain);
      continue;
    }
    ASSERT_TRUE(recovered) << (error ? error->fullDescription() : "");
    EXPECT_FALSE(sideFilesExist());
    expectPlayable(records[1], records[2]);
  }
}

TEST_F(CrashSafetyTest, AFileReopenedAfterAKillTakesAFurtherSegmentThatPlaysAfterTheFirst) {
  runAndKill({"--seconds", "2.5", "--pause-at", "after-samples"});
  auto records = recordsPerTrack(path + ".metadata");
  ASSERT_GT(records[1], 0);
  ASSERT_GT(records[2], 0);

  auto lines = runToEnd({"--append", "--seconds", "2", "--finalize", "{\"segments\":2}"});
  ASSERT_FALSE(lines.empty());
  ASSERT_EQ(lines[0].rfind("OPENED ", 0), 0u);
  const int64_t existingMs = std::stoll(lines[0].substr(7));
  EXPECT_NEAR(double(existingMs), records[2] * 1024 * 1000.0 / 48000, 40.0);  // audio runs longest here
  EXPECT_NE(std::find(lines.begin(), lines.end(), "FINALIZED 1"), lines.end());
  for (const auto& l : lines) EXPECT_NE(l.rfind("ERROR", 0), 0u) << l;

  EXPECT_FALSE(sideFilesExist());
  expectPlayable(records[1] + 2 * kFps, records[2] + std::llround(2 * 48000 / 1024.0));
  const auto p = fixtures::probe(path);
  for (const auto& s : p.streams) {
    if (s.codecType == "video") {
      EXPECT_NEAR(s.duration, existingMs / 1000.0 + 2.0, 0.1);
    }
  }
  // The second segment starts with a key frame right after the first segment's frames.
  const auto keys = fixtures::probeVideoKeyFlags(path);
  ASSERT_EQ(int64_t(keys.size()), records[1] + 2 * kFps);
  EXPECT_TRUE(keys[size_t(records[1])]);
}

// A kill inside finalisation can leave the "mdat" size patched and part of the index written behind the
// data; recovery rewrites both.
TEST_F(CrashSafetyTest, RecoveryRepairsAFinalisationCutShort) {
  runAndKill({"--seconds", "2", "--pause-at", "after-samples"});
  auto records = recordsPerTrack(path + ".metadata");
  auto bytes = fixtures::readFileBytes(path);
  const uint64_t mdat = bytes.size() - 32;
  for (int i = 0; i < 8; ++i) bytes[40 + i] = uint8_t(mdat >> (56 - 8 * i));
  const uint8_t partialMoov[] = {0x00, 0x00, 0x40, 0x00, 'm',  'o', 'o',
                                 'v',  0x00, 0x00, 0x00, 0x1A, 'u', 'd'};
  bytes.insert(bytes.end(), std::begin(partialMoov), std::end(partialMoov));
  fixtures::writeFileBytes(path, bytes);

  std::optional<Error> error;
  ASSERT_TRUE(Mp4SinkImpl::recover(path, std::nullopt, error));
  expectPlayable(records[1], records[2]);
}

// Out of file space (RLIMIT_FSIZE, SIGXFSZ ignored): the failure reaches onError and the file up to the
// last good sample stays recoverable.
TEST_F(CrashSafetyTest, DiskFullIsReportedAndTheGoodPartStaysRecoverable) {
  constexpr uint64_t kLimit = 96 * 1024;
  auto lines = runToEnd({"--seconds", "4", "--fsize", std::to_string(kLimit), "--finalize", "{}"});
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "ERROR NSOSStatusErrorDomain -27"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "FINALIZED 0"), lines.end());
  EXPECT_LE(std::filesystem::file_size(path), kLimit);
  ASSERT_TRUE(sideFilesExist());

  auto records = recordsPerTrack(path + ".metadata");
  ASSERT_GT(records[1] + records[2], 0);
  std::optional<Error> error;
  ASSERT_TRUE(Mp4SinkImpl::recover(path, std::string("{}"), error))
      << (error ? error->fullDescription() : "");
  expectPlayable(records[1], records[2]);
}

// Past the early write-back window (pages pushed to storage and blocks reserved ahead in the
// background): a kill still leaves every indexed sample recoverable, the recovered file keeps no
// reserved blocks, and a file-size limit is reported and kept to.
TEST_F(CrashSafetyTest, PastTheWriteBackWindowAKillOrAFullDiskStaysRecoverable) {
  // Noise costs about 190 KB a frame: four seconds come to some 22 MB.
  const std::string noise = media_->file("noise.h264");
  if (!std::filesystem::exists(noise)) {
    ASSERT_EQ(testing::runCommand("ffmpeg -nostdin -v error -f lavfi -i \"nullsrc=s=640x360:r=30,"
                                  "geq=lum='random(1)*255':cb=128:cr=128\" -t 1 -c:v libx264 -preset "
                                  "ultrafast -qp 20 -bf 0 -g 30 -pix_fmt yuv420p -f h264 -y " +
                                  testing::shellQuote(noise)),
              0);
  }
  auto noisy = [&](std::vector<std::string> extra) {
    auto a = args(std::move(extra));
    for (size_t i = 0; i + 1 < a.size(); ++i)
      if (a[i] == "--h264") a[i + 1] = noise;
    return a;
  };
  auto noReservedBlocks = [&] {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_LE(uint64_t(st.st_blocks) * 512, uint64_t(st.st_size) + (1u << 20));
  };

  {
    SCOPED_TRACE("killed");
    testing::ChildProcess child(kChild, noisy({"--seconds", "4", "--pause-at", "after-samples"}));
    ASSERT_TRUE(child.started());
    ASSERT_FALSE(child.readUntil("READY").empty());
    child.kill9();
    ASSERT_GT(std::filesystem::file_size(path), 12u << 20);
    auto records = recordsPerTrack(path + ".metadata");
    std::optional<Error> error;
    ASSERT_TRUE(Mp4SinkImpl::recover(path, std::string("{}"), error))
        << (error ? error->fullDescription() : "");
    expectPlayable(records[1], records[2]);
    noReservedBlocks();
  }
  {
    SCOPED_TRACE("file-size limit");
    std::filesystem::remove(path);
    constexpr uint64_t kLimit = 10u << 20;
    testing::ChildProcess child(
        kChild, noisy({"--seconds", "4", "--fsize", std::to_string(kLimit), "--finalize", "{}"}));
    ASSERT_TRUE(child.started());
    const auto lines = child.readUntil("DONE");
    const int status = child.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "ERROR NSOSStatusErrorDomain -27"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "FINALIZED 0"), lines.end());
    EXPECT_LE(std::filesystem::file_size(path), kLimit);
    auto records = recordsPerTrack(path + ".metadata");
    ASSERT_GT(records[1], 0);
    std::optional<Error> error;
    ASSERT_TRUE(Mp4SinkImpl::recover(path, std::string("{}"), error))
        << (error ? error->fullDescription() : "");
    expectPlayable(records[1], records[2]);
    noReservedBlocks();
  }
}

}  // namespace
}  // namespace brevant

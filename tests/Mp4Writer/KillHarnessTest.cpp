// The kill harness: a child recording (real H.264 + AAC through the sink) is killed with SIGKILL before
// each file call of its creation and of its finalisation in turn, by a preloaded library that counts
// those calls. Every outcome must be a file that plays after recovery, or a path that opens anew and
// takes a recording; never a path that stays blocked.
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "Mp4Writer/Mp4SinkImpl.h"
#include "support/ChildProcess.h"
#include "support/MediaFixtures.h"
#include "support/TestFiles.h"

namespace brevant {
namespace {

constexpr int kWidth = 320, kHeight = 240, kFps = 30;
constexpr const char* kSeconds = "0.4";
constexpr int64_t kFrames = 12;  // 0.4 s at 30 fps
const std::string kChild = std::string(BREVANT_BINARY_DIR) + "/mp4_sink_child";
const std::string kKiller = std::string(BREVANT_BINARY_DIR) + "/file_call_killer.so";

struct Call {
  long n = 0;
  std::string name, file;  // file: "data", ".metadata", ".mediatypes", ".mediatypes.temp"
};

class KillHarnessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!fixtures::haveFfmpeg()) return;
    media_ = std::make_unique<testing::TempDir>();
    const bool ok =
        testing::runCommand("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=320x240:rate=30 -t 1 -c:v libx264 "
                            "-preset veryfast -bf 0 -g 30 -pix_fmt yuv420p -f h264 -y " +
                            testing::shellQuote(media_->file("clip.h264"))) == 0 &&
        testing::runCommand("ffmpeg -nostdin -v error -f lavfi -i sine=frequency=440:sample_rate=48000 -ac 2 -t 1 "
                            "-c:a aac -b:a 128k -f adts -y " +
                            testing::shellQuote(media_->file("clip.aac"))) == 0;
    if (!ok) media_.reset();
  }
  static void TearDownTestSuite() { media_.reset(); }
  void SetUp() override {
    if (!media_) GTEST_SKIP() << "ffmpeg cannot make the media";
    if (!std::filesystem::exists(kKiller)) GTEST_SKIP() << "the preload library is not built";
  }

  std::vector<std::string> childArgs(std::vector<std::string> extra) const {
    std::vector<std::string> a = {"--out",   path, "--h264",   media_->file("clip.h264"), "--adts",
                                  media_->file("clip.aac"), "--width", std::to_string(kWidth), "--height",
                                  std::to_string(kHeight), "--fps", std::to_string(kFps)};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  // The child under the preloaded killer, through env(1) so that this process's environment stays as
  // it is.
  int runKilled(long at, bool after, const std::string& log = {}) {
    std::vector<std::string> a = {"BREVANT_KILL_PREFIX=" + path, "BREVANT_KILL_AT=" + std::to_string(at),
                                  std::string("BREVANT_KILL_AFTER=") + (after ? "1" : "0"),
                                  "LD_PRELOAD=" + kKiller,
                                  "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
    if (!log.empty()) a.push_back("BREVANT_KILL_LOG=" + log);
    a.push_back(kChild);
    for (auto& s : childArgs({"--seconds", kSeconds, "--finalize", "{\"k\":1}"})) a.push_back(s);
    testing::ChildProcess child("/usr/bin/env", a);
    EXPECT_TRUE(child.started());
    child.readUntil("DONE");
    return child.wait();
  }
  std::vector<Call> countCalls() {
    const std::string log = dir.file("calls.log");
    const int status = runKilled(0, false, log);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::vector<Call> calls;
    std::ifstream in(log);
    for (Call c; in >> c.n >> c.name >> c.file;) calls.push_back(c);
    return calls;
  }
  bool anySideFile() const {
    for (const char* ext : {".metadata", ".mediatypes", ".mediatypes.temp"})
      if (std::filesystem::exists(path + ext)) return true;
    return false;
  }
  void removeAll() {
    for (const char* ext : {"", ".metadata", ".mediatypes", ".mediatypes.temp"}) std::filesystem::remove(path + ext);
  }
  // Plays in ffprobe and decodes without an error in ffmpeg (the raw producer text may draw a warning).
  bool plays(std::string* why) const {
    if (!std::filesystem::exists(path)) return *why = "no file", false;
    const auto p = fixtures::probe(path);
    if (!p.ok || p.streams.empty()) return *why = "ffprobe: " + p.raw, false;
    for (const std::string& line : fixtures::decodeErrors(path)) {
      if (line.find("udta") != std::string::npos || line.find("prd") != std::string::npos) continue;
      return *why = "ffmpeg: " + line, false;
    }
    return true;
  }
  int64_t videoFrames() const {
    for (const auto& s : fixtures::probe(path).streams)
      if (s.codecType == "video") return s.frames;
    return 0;
  }

  static inline std::unique_ptr<testing::TempDir> media_;
  testing::TempDir dir;
  std::string path = dir.file("kill.mp4");
};

TEST_F(KillHarnessTest, KilledAtEachFileCallOfCreationAndFinalisationThePathStaysUsable) {
  const std::vector<Call> calls = countCalls();
  ASSERT_FALSE(calls.empty()) << "no file call was counted";
  std::string why;
  ASSERT_TRUE(plays(&why)) << why;
  ASSERT_EQ(videoFrames(), kFrames);
  // Creation: up to the first index record. Finalisation: from the data file's first push to storage
  // to the end; from its shortening on, the index in the file is complete.
  long creationEnd = 0, finalStart = 0, truncated = 0;
  for (const Call& c : calls) {
    if (!creationEnd && c.name == "write" && c.file == ".metadata") creationEnd = c.n;
    if (!finalStart && c.name == "fsync" && c.file == "data") finalStart = c.n;
    if (finalStart && !truncated && c.name == "ftruncate" && c.file == "data") truncated = c.n;
  }
  ASSERT_GT(creationEnd, 0);
  ASSERT_GT(finalStart, creationEnd);
  ASSERT_GT(truncated, finalStart);
  struct Point {
    long at;
    bool after;
  };
  // Within a run of the same call on the same file (the pieces of one record) a kill leaves the same
  // kind of state; the first call of each run stands for it, and a kill before the call after a run is
  // a kill after its last.
  std::vector<Point> points;
  auto runStart = [&](long n) {
    const Call& c = calls[size_t(n - 1)];
    return n == 1 || c.name != calls[size_t(n - 2)].name || c.file != calls[size_t(n - 2)].file;
  };
  for (long n = 1; n <= long(calls.size()); ++n) {
    if ((n <= creationEnd || n >= finalStart) && runStart(n)) points.push_back({n, false});
  }
  points.push_back({long(calls.size()), true});

  for (const Point& p : points) {
    const Call& c = calls[size_t(p.at - 1)];
    SCOPED_TRACE(std::string(p.after ? "after" : "before") + " call " + std::to_string(p.at) + " (" + c.name + " " +
                 c.file + ")");
    removeAll();
    const int status = runKilled(p.at, p.after);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "not killed: status " << status;
    if (anySideFile()) {
      std::optional<Error> error;
      (void)Mp4SinkImpl::recover(path, std::string("{}"), error);
    }
    if (plays(&why) && !anySideFile()) {
      // Killed once finalisation had begun: every sample is in the file, the last of each track too.
      if (p.at >= finalStart) {
        EXPECT_EQ(videoFrames(), kFrames);
      }
      continue;
    }
    // Nothing to play: the path must take a new recording.
    testing::ChildProcess again(kChild, childArgs({"--append", "--seconds", "0.2", "--finalize", "{}"}));
    const auto lines = again.readUntil("DONE");
    EXPECT_EQ(again.wait(), 0);
    std::ostringstream out;
    for (const auto& l : lines) out << l << "\n";
    EXPECT_NE(std::find(lines.begin(), lines.end(), "FINALIZED 1"), lines.end()) << "the path stays blocked:\n"
                                                                                 << out.str();
    EXPECT_TRUE(plays(&why)) << why;
    EXPECT_FALSE(anySideFile());
  }
}

// Killed before or after each gathered write of a run of samples and each write of the records that
// follow it: every sample that has a record is in the data file, and recovery makes a file that plays
// exactly those samples.
TEST_F(KillHarnessTest, KilledAroundEachWriteOfASampleRunEveryIndexedSampleIsRecovered) {
  const std::vector<Call> calls = countCalls();
  // The sample writes (write and writev count as "write"): after the data file's head, before the
  // finalisation's first push to storage.
  long head = 0, finalStart = 0, dataWrites = 0, recordWrites = 0;
  for (const Call& c : calls) {
    if (!head && c.name == "write" && c.file == "data") head = c.n;
    if (!finalStart && c.name == "fsync" && c.file == "data") finalStart = c.n;
  }
  ASSERT_GT(head, 0);
  ASSERT_GT(finalStart, head);
  auto sampleWrite = [&](const Call& c) {
    return c.n > head && c.n < finalStart && c.name == "write" && (c.file == "data" || c.file == ".metadata");
  };
  for (const Call& c : calls)
    if (sampleWrite(c)) ++(c.file == "data" ? dataWrites : recordWrites);
  // The child hands the sink 16 samples at a time: their bytes go in fewer writes than there are samples.
  EXPECT_GT(dataWrites, 0);
  EXPECT_LT(dataWrites, kFrames);
  EXPECT_GT(recordWrites, 0);

  for (const Call& c : calls) {
    if (!sampleWrite(c)) continue;
    const long n = c.n;
    for (const bool after : {false, true}) {
      SCOPED_TRACE(std::string(after ? "after" : "before") + " call " + std::to_string(n) + " (" + c.name +
                   " " + c.file + ")");
      removeAll();
      const int status = runKilled(n, after);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "not killed: status " << status;
      std::map<int, int64_t> records;  // per track id (little-endian u16 at byte 26 of each record)
      const auto bytes = fixtures::readFileBytes(path + ".metadata");
      for (size_t at = 0; at + 32 <= bytes.size(); at += 32)
        ++records[bytes[at + 26] | (bytes[at + 27] << 8)];
      std::optional<Error> error;
      const bool recovered = Mp4SinkImpl::recover(path, std::string("{}"), error);
      if (records.empty()) {
        EXPECT_FALSE(recovered);
        continue;
      }
      ASSERT_TRUE(recovered) << (error ? error->fullDescription() : "");
      std::string why;
      ASSERT_TRUE(plays(&why)) << why;
      const auto p = fixtures::probe(path);
      for (const auto& st : p.streams) {
        if (st.codecType == "video") {
          EXPECT_EQ(st.frames, records[1]);
        } else if (st.codecType == "audio") {
          EXPECT_EQ(st.frames, records[2]);
        }
      }
    }
  }
}

}  // namespace
}  // namespace brevant

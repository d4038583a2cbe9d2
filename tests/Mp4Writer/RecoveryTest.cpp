// Recovery of interrupted recordings from their side files: the rebuilt index equals the live one, real
// recordings interrupted (dropped writer, killed process, full disk) play after recovery, a reopened
// file takes a second segment, and damaged side files fail cleanly.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>

#include "Mp4Writer/Mp4Internal.h"
#include "Mp4Writer/Mp4TrakWriter.h"
#include "Mp4Writer/Mp4Writer.h"
#include "Mp4WriterTestSupport.h"
#include "support/ChildProcess.h"
#include "support/MediaFixtures.h"
#include "support/SinkTestSamples.h"
#include "support/TestFiles.h"

namespace brevant {
namespace {

using mp4test::findBox;
using mp4test::LogCapture;
using testing::fileExists;
using testing::makeAudioSettings;
using testing::makeVideoSettings;
using testing::syntheticAudioFormat;
using testing::syntheticVideoFormat;
using testing::TempDir;

std::unique_ptr<IMp4FileWriter> open(const std::string& path, MF_FILE_OPENMODE mode,
                                     std::vector<DictRefPtr> settings) {
  std::unique_ptr<IMp4FileWriter> w;
  EXPECT_EQ(Mp4FileWriterCreate(CMp4FileNames(path), mode, settings, 1000, filenameFromPath(path), w), S_OK);
  return w;
}

std::vector<DictRefPtr> avSettings(int w = 320, int h = 240, int fps = 30) {
  return {makeVideoSettings(w, h, fps), makeAudioSettings(48000, 2, 64000)};
}

struct Timed {
  uint32_t stream;
  SampleBufferPtr sample;
};

// Samples of both streams in decoding order, as the sink hands them on.
std::vector<Timed> interleave(const std::vector<SampleBufferPtr>& video,
                              const std::vector<SampleBufferPtr>& audio) {
  std::vector<Timed> out;
  size_t vi = 0, ai = 0;
  while (vi < video.size() || ai < audio.size()) {
    const bool v = ai >= audio.size() ||
                   (vi < video.size() && video[vi]->decodeTimeStamp() <= audio[ai]->decodeTimeStamp());
    out.push_back(v ? Timed{0, video[vi++]} : Timed{1, audio[ai++]});
  }
  return out;
}

void writeAll(IMp4FileWriter& w, const std::vector<Timed>& samples, bool setTypes = true) {
  bool typed[2] = {!setTypes, !setTypes};
  for (const auto& t : samples) {
    if (!typed[t.stream]) {
      ASSERT_EQ(w.SetMediaType(t.stream, t.sample->formatDescription()), S_OK);
      typed[t.stream] = true;
    }
    ASSERT_EQ(w.WriteSample(t.stream, t.sample), S_OK);
  }
}

SampleBufferPtr synthetic(const FormatDescriptionPtr& f, size_t size, MediaTime pts, MediaTime duration,
                          bool key, uint8_t fill) {
  SampleTimingInfo timing{duration, pts, MediaTime::invalid()};
  auto s = SampleBuffer::make(BlockBuffer::make(std::vector<uint8_t>(size, fill)), f, 1, {timing}, {size});
  if (!key) s->setNotSync(true);
  return s;
}

// Video and audio samples of `frames` / 30 s with varying sizes and key frames every 10 frames. With a
// tail, one more sample per track comes last, at the exact end of its track's last sample, so that
// every other sample lies where it does without the tail and gets the duration it has without it.
std::vector<Timed> syntheticRecording(int frames, bool withTail) {
  const auto vf = syntheticVideoFormat(320, 240);
  const auto af = syntheticAudioFormat(48000, 2, 64000);
  std::vector<SampleBufferPtr> video, audio;
  for (int i = 0; i < frames; ++i)
    video.push_back(synthetic(vf, 200 + (i * 37) % 300, MediaTime(i, 30), MediaTime(1, 30), i % 10 == 0,
                              static_cast<uint8_t>(i)));
  const int packets = frames * 48000 / 30 / 1024;
  for (int i = 0; i < packets; ++i)
    audio.push_back(synthetic(af, 100 + i % 50, MediaTime(1024 * i, 48000), MediaTime(1024, 48000), true,
                              static_cast<uint8_t>(0x80 + i)));
  auto all = interleave(video, audio);
  if (withTail) {
    auto tail = [](const SampleBufferPtr& last, const FormatDescriptionPtr& f) {
      const int64_t end =
          CMTimeTo100NsUnits(last->presentationTimeStamp()) + CMTimeTo100NsUnits(last->duration());
      return synthetic(f, 16, MediaTime(end, 10000000), last->duration(), true, 0xEE);
    };
    all.push_back({0, tail(video.back(), vf)});
    all.push_back({1, tail(audio.back(), af)});
  }
  return all;
}

TEST(Mp4Recovery, RecoveredFileEqualsTheLiveFinalisedFile) {
  TempDir dir;
  const std::string live = dir.file("live.mp4");
  const std::string crashed = dir.file("crashed.mp4");
  const std::string info = R"({"duration":1.0,"reason":"recovered"})";
  {
    auto w = open(live, MF_FILE_OPENMODE::MF_FILE_OPENMODE_NEW, avSettings());
    writeAll(*w, syntheticRecording(30, false));
    ASSERT_EQ(w->Finalize(info), S_OK);
  }
  {
    // The same samples and one more per track, whose times give the others their durations; the writer
    // is dropped as by a crash, so the extra samples are never indexed.
    auto w = open(crashed, MF_FILE_OPENMODE::MF_FILE_OPENMODE_NEW, avSettings());
    writeAll(*w, syntheticRecording(30, true));
  }
  ASSERT_TRUE(fileExists(crashed + ".metadata"));
  ASSERT_EQ(Mp4FileWriterRecover(CMp4FileNames(crashed, info)), S_OK);
  EXPECT_FALSE(fileExists(crashed + ".metadata"));
  EXPECT_FALSE(fileExists(crashed + ".mediatypes"));
  const auto a = fixtures::readFileBytes(live);
  const auto b = fixtures::readFileBytes(crashed);
  EXPECT_GT(a.size(), 10000u);
  EXPECT_TRUE(a == b) << "live " << a.size() << " bytes, recovered " << b.size() << " bytes";
}

// A real recording of `seconds` of H.264 and AAC.
struct RealMedia {
  std::vector<SampleBufferPtr> video, audio;
};
std::optional<RealMedia> realMedia(double seconds, int64_t startFrame = 0, int64_t startPacket = 0) {
  auto h264 = fixtures::makeH264(320, 240, 30, seconds, 30);
  auto aac = fixtures::makeAac(48000, 2, seconds);
  if (!h264 || !aac) return std::nullopt;
  return RealMedia{fixtures::makeVideoSamples(*h264, startFrame),
                   fixtures::makeAudioSamples(*aac, 64000, startPacket)};
}

void expectPlays(const std::string& path, int64_t videoFrames, int64_t audioPackets, double seconds) {
  const auto p = fixtures::probe(path);
  ASSERT_TRUE(p.ok) << p.raw;
  ASSERT_EQ(p.streams.size(), 2u) << p.raw;
  EXPECT_EQ(p.streams[0].codecName, "h264");
  EXPECT_EQ(p.streams[0].frames, videoFrames);
  EXPECT_NEAR(p.streams[0].duration, seconds, 0.05);
  EXPECT_EQ(p.streams[1].codecName, "aac");
  EXPECT_EQ(p.streams[1].frames, audioPackets);
  EXPECT_EQ(fixtures::decodeErrors(path), std::vector<std::string>{});
}

TEST(Mp4Recovery, InterruptedRealRecordingPlaysAfterRecovery) {
  if (!fixtures::haveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  auto media = realMedia(2.0);
  ASSERT_TRUE(media);
  TempDir dir;
  const std::string path = dir.file("crash.mp4");
  {
    auto w = open(path, MF_FILE_OPENMODE::MF_FILE_OPENMODE_NEW, avSettings());
    writeAll(*w, interleave(media->video, media->audio));
  }  // no finalisation: the last sample of each track has no record
  ASSERT_EQ(Mp4FileWriterRecover(CMp4FileNames(path, R"({"recovered":true})")), S_OK);
  expectPlays(path, static_cast<int64_t>(media->video.size()) - 1,
              static_cast<int64_t>(media->audio.size()) - 1, (media->video.size() - 1) / 30.0);
  const auto keys = fixtures::probeVideoKeyFlags(path);
  ASSERT_FALSE(keys.empty());
  EXPECT_TRUE(keys[0]);
  EXPECT_TRUE(keys[30]);
  EXPECT_FALSE(keys[1]);
  const auto bytes = fixtures::readFileBytes(path);
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_NE(text.find(R"({"recovered":true})"), std::string::npos);
}

TEST(Mp4Recovery, KilledWriterProcessLeavesARecoverableFile) {
  if (!fixtures::haveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  auto media = realMedia(2.0);
  ASSERT_TRUE(media);
  TempDir dir;
  const std::string path = dir.file("killed.mp4");
  const auto samples = interleave(media->video, media->audio);
  const size_t killAfter = samples.size() / 2;
  int videoWritten = 0, audioWritten = 0;
  for (size_t i = 0; i < killAfter; ++i) (samples[i].stream == 0 ? videoWritten : audioWritten)++;

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::unique_ptr<IMp4FileWriter> w;
    if (FAILED(Mp4FileWriterCreate(CMp4FileNames(path), MF_FILE_OPENMODE::MF_FILE_OPENMODE_NEW, avSettings(),
                                   1000, "killed.mp4", w)))
      _exit(2);
    bool typed[2] = {false, false};
    for (size_t i = 0; i < killAfter; ++i) {
      const auto& t = samples[i];
      if (!typed[t.stream] && FAILED(w->SetMediaType(t.stream, t.sample->formatDescription()))) _exit(3);
      typed[t.stream] = true;
      if (FAILED(w->WriteSample(t.stream, t.sample))) _exit(4);
    }
    raise(SIGKILL);
    _exit(5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
  ASSERT_EQ(Mp4FileWriterRecover(CMp4FileNames(path, "{}")), S_OK);
  expectPlays(path, videoWritten - 1, audioWritten - 1, (videoWritten - 1) / 30.0);
}

TEST(Mp4Recovery, ReopenedFileTakesASecondSegmentThatPlaysAfterTheFirst) {
  if (!fixtures::haveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  auto first = realMedia(1.0);
  ASSERT_TRUE(first);
  TempDir dir;
  const std::string path = dir.file("segments.mp4");
  {
    auto w = open(path, MF_FILE_OPENMODE::MF_FILE_OPENMODE_NEW, avSettings());
    writeAll(*w, interleave(first->video, first->audio));
  }
  // The second segment starts where each track's indexed part ends.
  auto w = open(path, MF_FILE_OPENMODE::MF_OPENMODE_APPEND_IF_EXIST, avSettings());
  uint32_t major = 0;
  uint64_t videoMs = 0, audioMs = 0;
  ASSERT_EQ(w->GetTrakInfo(0, major, videoMs), S_OK);
  ASSERT_EQ(w->GetTrakInfo(1, major, audioMs), S_OK);
  const int64_t framesKept = static_cast<int64_t>(first->video.size()) - 1;
  const int64_t packetsKept = static_cast<int64_t>(first->audio.size()) - 1;
  EXPECT_NEAR(static_cast<double>(videoMs), framesKept * 1000.0 / 30, 1.0);
  auto second = realMedia(1.0, framesKept, packetsKept);
  ASSERT_TRUE(second);
  writeAll(*w, interleave(second->video, second->audio));
  ASSERT_EQ(w->Finalize("{}"), S_OK);
  w.reset();
  expectPlays(path, framesKept + static_cast<int64_t>(second->video.size()),
              packetsKept + static_cast<int64_t>(second->audio.size()),
              (framesKept + second->video.size()) / 30.0);
  // Presentation times keep increasing across the join.
  std::string out;
  testing::runCommand("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -of csv=p=0 " +
                          testing::shellQuote(path) + " 2>/dev/null",
                      &out);
  std::istringstream lines(out);
  double last = -1;
  int count = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    const double t = std::stod(line);
    EXPECT_GT(t, last) << "packet " << count;
    last = t;
    ++count;
  }
  EXPECT_EQ(count, framesKept + static_cast<int64_t>(second->video.size()));
}

TEST(Mp4Recovery, NothingFollowsTheMovieBoxOfARecoveredFile) {
  // The last sample's bytes (never indexed) are longer than the index written over them.
  TempDir dir;
  const std::string path = dir.file("tail.mp4");
  const auto af = syntheticAudioFormat(48000, 2, 64000);
  {
    auto w = open(path, MF_FILE_OPENMODE::MF_FILE_OPENMODE_NEW, {makeAudioSettings(48000, 2, 64000)});
    ASSERT_EQ(w->SetMediaType(0, af), S_OK);
    for (int i = 0; i < 4; ++i)
      ASSERT_EQ(w->WriteSample(0, synthetic(af, i < 3 ? 20 : 50000, MediaTime(1024 * i, 48000),
                                            MediaTime(1024, 48000), true, 1)),
                S_OK);
  }
  ASSERT_EQ(Mp4FileWriterRecover(CMp4FileNames(path, "{}")), S_OK);
  const auto f = fixtures::readFileBytes(path);
  EXPECT_EQ(mp4test::be64(f, 40), 16u + 3u * 20u);  // the "mdat" box: header and the indexed samples
  const auto top = mp4test::boxesIn(f, 0, f.size());
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[2].type, "moov");
  EXPECT_EQ(top[2].offset + top[2].size, f.size());
}

TEST(Mp4Recovery, DamagedSideFilesFailWithoutChangingAnything) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> damage;
  };
  auto replace = [](const std::string& file, std::vector<uint8_t> bytes) {
    fixtures::writeFileBytes(file, bytes);
  };
  auto edit = [](const std::string& file, const std::function<void(std::vector<uint8_t>&)>& fx) {
    auto b = fixtures::readFileBytes(file);
    fx(b);
    fixtures::writeFileBytes(file, b);
  };
  const Case cases[] = {
      {"empty media types", [&](const std::string& p) { replace(p + ".mediatypes", {}); }},
      {"garbage media types",
       [&](const std::string& p) {
         std::vector<uint8_t> g(300);
         for (size_t i = 0; i < g.size(); ++i) g[i] = static_cast<uint8_t>(i * 131 + 7);
         replace(p + ".mediatypes", g);
       }},
      {"huge track count",
       [&](const std::string& p) { edit(p + ".mediatypes", [](auto& b) { b[3] = 0x40; }); }},
      {"media types cut in a record",
       [&](const std::string& p) { edit(p + ".mediatypes", [](auto& b) { b.resize(b.size() - 3); }); }},
      {"user data length past the end",
       [&](const std::string& p) { edit(p + ".mediatypes", [](auto& b) { b[4 + 60 + 2] = 0x10; }); }},
      {"empty metadata", [&](const std::string& p) { replace(p + ".metadata", {}); }},
      {"record inside the head",
       [&](const std::string& p) {
         edit(p + ".metadata", [](auto& b) {
           b[32] = 8;
           b[33] = 0;
           b[34] = 0;
           b[35] = 0;
         });
       }},
      {"data file shorter than its head",
       [&](const std::string& p) {
         replace(p, {0, 0, 0, 0x20});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("damaged.mp4");
    {
      auto w = open(path, MF_FILE_OPENMODE::MF_FILE_OPENMODE_NEW, avSettings());
      writeAll(*w, syntheticRecording(10, false));
    }
    c.damage(path);
    const auto data = fixtures::readFileBytes(path);
    const auto meta = fixtures::readFileBytes(path + ".metadata");
    const auto types = fixtures::readFileBytes(path + ".mediatypes");
    EXPECT_LT(Mp4FileWriterRecover(CMp4FileNames(path, "{}")), 0);
    EXPECT_EQ(fixtures::readFileBytes(path), data);
    EXPECT_EQ(fixtures::readFileBytes(path + ".metadata"), meta);
    EXPECT_EQ(fixtures::readFileBytes(path + ".mediatypes"), types);
  }
}

TEST(Mp4Recovery, DamagedRecordsAreSkippedOrEndTheIndex) {
  // Records that the reading skips (track ids out of range), stops at (a sample past the end of the data)
  // or ignores (a partial record): the recovered file holds the records before them.
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>& meta, std::vector<uint8_t>& data)> damage;
    int lostRecords;
  };
  const Case cases[] = {
      {"track ids out of range",
       [](auto& m, auto&) {
         m[26] = 0;
         m[32 + 26] = 9;
       },
       2},
      {"partial last record", [](auto& m, auto&) { m.resize(m.size() - 5); }, 1},
      {"data cut short", [](auto&, auto& d) { d.resize(d.size() - 3000); }, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("records.mp4");
    {
      auto w = open(path, MF_FILE_OPENMODE::MF_FILE_OPENMODE_NEW, avSettings());
      writeAll(*w, syntheticRecording(20, false));
    }
    auto meta = fixtures::readFileBytes(path + ".metadata");
    auto data = fixtures::readFileBytes(path);
    const size_t records = meta.size() / 32;
    c.damage(meta, data);
    fixtures::writeFileBytes(path + ".metadata", meta);
    fixtures::writeFileBytes(path, data);
    ASSERT_EQ(Mp4FileWriterRecover(CMp4FileNames(path, "{}")), S_OK);
    const auto f = fixtures::readFileBytes(path);
    const auto moov = mp4test::boxesIn(f, static_cast<size_t>(mp4test::be64(f, 40)) + 32, f.size());
    ASSERT_EQ(moov.size(), 1u);
    const std::vector<uint8_t> m(f.begin() + static_cast<ptrdiff_t>(moov[0].offset), f.end());
    size_t indexed = 0;
    for (size_t t = 0; t < 2; ++t) {
      auto stsz = findBox(m, "moov/trak/mdia/minf/stbl/stsz", 0);
      if (t == 1) {
        auto trak = findBox(m, "moov/trak", 1);
        ASSERT_TRUE(trak);
        const std::vector<uint8_t> second(m.begin() + static_cast<ptrdiff_t>(trak->offset),
                                          m.begin() + static_cast<ptrdiff_t>(trak->offset + trak->size));
        stsz = findBox(second, "trak/mdia/minf/stbl/stsz");
        indexed += mp4test::be32(second, stsz->offset + 16);
      } else {
        indexed += mp4test::be32(m, stsz->offset + 16);
      }
    }
    if (c.lostRecords >= 0)
      EXPECT_EQ(indexed, records - static_cast<size_t>(c.lostRecords));
    else
      EXPECT_LT(indexed, records);
    // Every indexed sample lies inside the data.
    EXPECT_LE(mp4test::be64(f, 40) + 32, moov[0].offset);
  }
}

TEST(Mp4Recovery, FullDiskFailsTheWriteAndKeepsTheFileRecoverable) {
  if (!fixtures::haveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  auto media = realMedia(2.0);
  ASSERT_TRUE(media);
  const auto samples = interleave(media->video, media->audio);
  size_t total = 0;
  for (const auto& s : samples) total += s.sample->dataBuffer()->dataLength();
  TempDir dir;
  const std::string path = dir.file("full.mp4");
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipefd[0]);
    // Files may not grow past half of the recording: the data file hits the limit mid-sample.
    signal(SIGXFSZ, SIG_IGN);
    const rlim_t limit = 48 + total / 2;
    struct rlimit rl = {limit, limit};
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(2);
    std::unique_ptr<IMp4FileWriter> w;
    if (FAILED(Mp4FileWriterCreate(CMp4FileNames(path), MF_FILE_OPENMODE::MF_FILE_OPENMODE_NEW, avSettings(),
                                   1000, "full.mp4", w)))
      _exit(3);
    bool typed[2] = {false, false};
    int32_t counts[3] = {0, 0, 0};  // good video samples, good audio samples, failure status
    for (const auto& t : samples) {
      if (!typed[t.stream] && FAILED(w->SetMediaType(t.stream, t.sample->formatDescription()))) _exit(4);
      typed[t.stream] = true;
      const HRESULT hr = w->WriteSample(t.stream, t.sample);
      if (FAILED(hr)) {
        counts[2] = hr;
        break;
      }
      counts[t.stream]++;
    }
    if (write(pipefd[1], counts, sizeof(counts)) != sizeof(counts)) _exit(5);
    _exit(0);  // as a crash: no finalisation
  }
  close(pipefd[1]);
  int32_t counts[3] = {0, 0, 0};
  ASSERT_EQ(read(pipefd[0], counts, sizeof(counts)), static_cast<ssize_t>(sizeof(counts)));
  close(pipefd[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_EQ(counts[2], HRESULT_FROM_ERRNO(EFBIG));
  ASSERT_GT(counts[0], 2);
  ASSERT_GT(counts[1], 2);
  ASSERT_EQ(Mp4FileWriterRecover(CMp4FileNames(path, "{}")), S_OK);
  expectPlays(path, counts[0] - 1, counts[1] - 1, (counts[0] - 1) / 30.0);
}

// A run of samples handed over at once, cut by a full disk inside one of its samples: the samples before
// it are written and indexed, every record on file names bytes in the file, the cut sample and those
// after it leave no trace, and given again once there is room they make the very file of a run that
// never failed. The writing runs in a fresh process (this test program again): a fork of a test process
// that has run other tests may hold their threads, which a writer's background queue cannot follow under
// ThreadSanitizer.
constexpr const char* kRunCutDir = "BREVANT_RUN_CUT_DIR";

TEST(Mp4Recovery, ARunCutByAFullDiskKeepsItsWrittenPartAndTakesTheRestAgain) {
  if (!fixtures::haveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  if (const char* childDir = ::getenv(kRunCutDir)) {
    // The child: writes cut.mp4 under a file-size limit, then again with room, and reference.mp4.
    auto media = realMedia(2.0);
    if (!media) _exit(2);
    std::vector<CMp4StreamSample> run;
    for (const auto& t : interleave(media->video, media->audio)) run.push_back({t.stream, t.sample});
    auto writeRun = [&](IMp4FileWriter& w, size_t from, size_t* done) {
      if (FAILED(w.SetMediaType(0, media->video[0]->formatDescription())) ||
          FAILED(w.SetMediaType(1, media->audio[0]->formatDescription())))
        _exit(3);
      return w.WriteSamples(run.data() + from, run.size() - from, done);
    };
    // The cut: inside a video frame past the middle (one that later frames depend on).
    size_t cut = run.size() / 2;
    while (run[cut].dwStreamId != 0) ++cut;
    uint64_t before = 0;
    for (size_t i = 0; i < cut; ++i) before += run[i].spSample->dataBuffer()->dataLength();
    const std::string path = std::string(childDir) + "/cut.mp4";
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl {};
    if (getrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(4);
    const rlim_t hard = rl.rlim_max;
    rl.rlim_cur = 48 + before + run[cut].spSample->dataBuffer()->dataLength() / 2;
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(4);
    std::unique_ptr<IMp4FileWriter> w;
    if (FAILED(Mp4FileWriterCreate(CMp4FileNames(path), MF_FILE_OPENMODE::MF_FILE_OPENMODE_NEW, avSettings(),
                                   1000, "cut.mp4", w)))
      _exit(5);
    size_t done = 0;
    const HRESULT hrCut = writeRun(*w, 0, &done);
    const size_t doneCut = done;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) _exit(6);
    std::error_code ec;
    std::filesystem::copy_file(path + ".metadata", path + ".cut", ec);
    if (ec) _exit(6);
    rl.rlim_cur = hard;
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(7);
    const HRESULT hrRest = w->WriteSamples(run.data() + doneCut, run.size() - doneCut, &done);
    const HRESULT hrFinal = w->Finalize("{}");
    w.reset();
    auto ref =
        open(std::string(childDir) + "/reference.mp4", MF_FILE_OPENMODE::MF_FILE_OPENMODE_NEW, avSettings());
    size_t doneRef = 0;
    const HRESULT hrRef = writeRun(*ref, 0, &doneRef);
    if (FAILED(hrRef) || doneRef != run.size() || FAILED(ref->Finalize("{}"))) _exit(8);
    std::printf("RESULT %d %zu %zu %lld %lld %d %zu %d %zu %zu\n", int(hrCut), doneCut, cut,
                static_cast<long long>(48 + before), static_cast<long long>(st.st_size), int(hrRest), done,
                int(hrFinal), media->video.size(), media->audio.size());
    std::printf("DONE\n");
    std::fflush(stdout);
    _exit(0);
  }

  TempDir dir;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  testing::ChildProcess child(
      "/usr/bin/env",
      {std::string(kRunCutDir) + "=" + dir.path(), self,
       "--gtest_filter=Mp4Recovery.ARunCutByAFullDiskKeepsItsWrittenPartAndTakesTheRestAgain"});
  ASSERT_TRUE(child.started());
  std::string result;
  for (const auto& line : child.readUntil("DONE"))
    if (line.rfind("RESULT ", 0) == 0) result = line.substr(7);
  const int status = child.wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  std::istringstream in(result);
  int hrCut = 0, hrRest = 0, hrFinal = 0;
  size_t doneCut = 0, cut = 0, doneRest = 0, videoFrames = 0, audioPackets = 0;
  long long cutStart = 0, sizeAfterCut = 0;
  ASSERT_TRUE(in >> hrCut >> doneCut >> cut >> cutStart >> sizeAfterCut >> hrRest >> doneRest >> hrFinal >>
              videoFrames >> audioPackets)
      << "child said: " << result;

  EXPECT_EQ(hrCut, HRESULT_FROM_ERRNO(EFBIG));
  EXPECT_EQ(doneCut, cut);
  EXPECT_EQ(sizeAfterCut, cutStart);  // cut back to where the failed frame began
  const std::string path = dir.file("cut.mp4");
  const auto records = fixtures::readFileBytes(path + ".cut");
  EXPECT_GT(records.size(), 0u);
  EXPECT_EQ(records.size() % CMp4Sample::kSize, 0u);
  for (size_t at = 0; at + CMp4Sample::kSize <= records.size(); at += CMp4Sample::kSize) {
    const CMp4Sample r = CMp4Sample::Deserialize(records.data() + at);
    EXPECT_LE(r.ullOffset + r.dwSize, uint64_t(sizeAfterCut)) << "record " << at / CMp4Sample::kSize;
  }
  EXPECT_EQ(hrRest, S_OK);
  EXPECT_EQ(doneRest, videoFrames + audioPackets - cut);
  EXPECT_EQ(hrFinal, S_OK);
  EXPECT_TRUE(fixtures::readFileBytes(path) == fixtures::readFileBytes(dir.file("reference.mp4")))
      << "the file differs from the one written without a failure";
  expectPlays(path, int64_t(videoFrames), int64_t(audioPackets), videoFrames / 30.0);
}

}  // namespace
}  // namespace brevant

namespace brevant {
namespace {

// A finalisation cut short after its index was written leaves a complete file beside side files: with
// both side files (killed before the unlinks) or with `.mediatypes` alone (killed between them).
TEST(Mp4Recovery, AFinalisedFileWithSideFilesLeftBesideItKeepsItsCompleteIndex) {
  for (const bool keepMetadata : {true, false}) {
    SCOPED_TRACE(keepMetadata ? "both side files" : ".mediatypes alone");
    TempDir dir;
    const std::string path = dir.file("rec.mp4");
    std::vector<uint8_t> metadata, mediaTypes;
    {
      auto w = open(path, MF_FILE_OPENMODE::MF_FILE_OPENMODE_NEW, avSettings());
      writeAll(*w, syntheticRecording(30, false));
      metadata = fixtures::readFileBytes(path + ".metadata");
      mediaTypes = fixtures::readFileBytes(path + ".mediatypes");
      ASSERT_EQ(w->Finalize("{\"stop\":\"user\"}"), S_OK);
    }
    const auto finalised = fixtures::readFileBytes(path);
    auto leaveSideFiles = [&] {
      if (keepMetadata) fixtures::writeFileBytes(path + ".metadata", metadata);
      fixtures::writeFileBytes(path + ".mediatypes", mediaTypes);
    };
    // Recovery finds the file complete: it keeps every track's last sample and clears the side files.
    leaveSideFiles();
    EXPECT_EQ(Mp4FileWriterRecover(CMp4FileNames(path, "{}")), S_OK);
    EXPECT_EQ(fixtures::readFileBytes(path), finalised);
    EXPECT_FALSE(fileExists(path + ".metadata"));
    EXPECT_FALSE(fileExists(path + ".mediatypes"));
    // Reopening clears them too; the file is then refused as any finalised file is, and stays as it was.
    leaveSideFiles();
    std::unique_ptr<IMp4FileWriter> w;
    EXPECT_EQ(Mp4FileWriterCreate(CMp4FileNames(path), MF_FILE_OPENMODE::MF_OPENMODE_APPEND_IF_EXIST,
                                  avSettings(), 1000, "rec.mp4", w),
              E_POINTER);
    EXPECT_EQ(fixtures::readFileBytes(path), finalised);
    EXPECT_FALSE(fileExists(path + ".metadata"));
    EXPECT_FALSE(fileExists(path + ".mediatypes"));
    EXPECT_EQ(Mp4FileWriterRecover(CMp4FileNames(path, "{}")), E_POINTER) << "nothing is left to recover";
  }
}

// A creation killed in its first moments: a data file of 0 or 48 bytes, `.metadata`, and the side file
// of media types still under its temporary name.
TEST(Mp4Recovery, ACreationCutShortDoesNotBlockItsPath) {
  const std::vector<uint8_t> head(mp4Header, mp4Header + kMp4HeaderSize);
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    bool mediaTypesRenamed;
  } cases[] = {
      {"empty data file", {}, false},
      {"a part of the head", std::vector<uint8_t>(head.begin(), head.begin() + 20), false},
      {"the whole head", head, false},
      {"the whole head, side files complete", head, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("rec.mp4");
    std::vector<uint8_t> mediaTypes;
    {
      auto w = open(path, MF_FILE_OPENMODE::MF_FILE_OPENMODE_NEW, avSettings());
      mediaTypes = fixtures::readFileBytes(path + ".mediatypes");
    }
    fixtures::writeFileBytes(path, c.data);
    fixtures::writeFileBytes(path + ".metadata", {});
    ::unlink((path + ".mediatypes").c_str());
    fixtures::writeFileBytes(path + (c.mediaTypesRenamed ? ".mediatypes" : ".mediatypes.temp"),
                             c.mediaTypesRenamed ? mediaTypes : std::vector<uint8_t>(mediaTypes.begin(),
                                                                                     mediaTypes.begin() + 10));
    // Nothing to recover; the path opens anew and takes a recording.
    EXPECT_NE(Mp4FileWriterRecover(CMp4FileNames(path, "{}")), S_OK);
    auto w = open(path, MF_FILE_OPENMODE::MF_OPENMODE_APPEND_IF_EXIST, avSettings());
    ASSERT_TRUE(w);
    writeAll(*w, syntheticRecording(10, false));
    ASSERT_EQ(w->Finalize("{}"), S_OK);
    EXPECT_FALSE(fileExists(path + ".metadata"));
    EXPECT_FALSE(fileExists(path + ".mediatypes"));
    EXPECT_FALSE(fileExists(path + ".mediatypes.temp"));
    EXPECT_TRUE(findBox(fixtures::readFileBytes(path), "moov/trak", 1));
  }
  // A short file that is not ours is still never overwritten.
  TempDir dir;
  const std::string other = dir.file("other.mp4");
  fixtures::writeFileBytes(other, mp4test::textBytes("not a recording"));
  std::unique_ptr<IMp4FileWriter> w;
  EXPECT_NE(Mp4FileWriterCreate(CMp4FileNames(other), MF_FILE_OPENMODE::MF_OPENMODE_APPEND_IF_EXIST,
                                avSettings(), 1000, "other.mp4", w),
            S_OK);
  EXPECT_EQ(fixtures::readFileBytes(other), mp4test::textBytes("not a recording"));
}

}  // namespace
}  // namespace brevant

// Writes 10 minutes of 1080p30 H.264 + 48 kHz AAC packets through the sink into a crash-safe MP4 and, in
// the same run, remuxes the same packets with `ffmpeg -c copy` and writes the same bytes with one
// write(2) per sample followed by one fdatasync; prints the ratios of the wall times (medians of
// alternating trials). Then times the recovery of a one-hour recording from its side files.
//
//   bench_mp4_writer [--minutes N] [--trials N] [--keep DIR] [--save-interval MS] [--only sink|raw]
//
// --keep reuses the clips made in DIR by an earlier run; --only runs one trial of one kind, for a
// profiler (`perf record -g bench_mp4_writer --only sink --keep DIR`, `strace -f -c ...`).
//
// Where the time goes (10 minutes, 467 MB, 18000 + 28125 samples, ext4 on a virtio disk, 23 GB RAM):
// - The benchmark hands the sink one clip length (about 770 samples) per unit of the writer queue, as a
//   loaded machine would; the sink takes what is ready in one run and writes the run's bytes in
//   gathered writes of up to 256 KB, then the records the run completes in one write (data always
//   before the records that name it). A live recording at ~45 samples/s keeps runs of one sample.
// - System calls of one sink run (strace -c): 1860 writev of the sample bytes, about 150 write (60 of
//   them the runs' records, the rest `.mediatypes` and the head), 68 fsync (save points, `.mediatypes`
//   rewrites, finalisation), 60 sync_file_range, 16 fallocate. One write(2) per sample and one per
//   record made 92340 calls; each costs ~10 us whatever its size (the syscall and ext4's per-write
//   inode and block work), so the sink went from 0.62 s to 0.29 s.
// - Larger gathered writes are slower, not faster: the page cache gives a large write large folios,
//   whose allocation costs more than the calls saved (one writev per run, 7.8 MB each, took 1.5 s; dd
//   shows the same on this disk: bs=256K 0.14 s, bs=8M 0.4-0.66 s for 480 MB).
// - Each file pushes itself to storage on a queue of its own ("mp4.sync"): save points there, the
//   data file written back 4 MB at a time (sync_file_range) with blocks reserved 32 MB ahead
//   (fallocate, size kept). It still pays: without it the sink took 0.53-0.61 s, 0.2-0.27 s of it in
//   finalisation's fsync of the data file. With it finalisation takes about 0.01 s.
// - perf record -g of the writer queue: about two thirds in the kernel's buffered write path (of
//   which a third copying into the page cache, half folio allocation and ext4 block reservation in
//   write_begin), a quarter in our code (the sink's queues and interleaving, the sample tables,
//   reading each sample's buffers), the rest the `.mediatypes` rewrites' and finalisation's fsyncs.
// - Left on purpose: no user-space buffer holds sample bytes past the unit of work that took them
//   from their streams, so a kill loses nothing that a record already names; and the records are not
//   written through a shared mapping of `.metadata`: a store that faults on a file system that has
//   shut down (a removed disk, an aborted journal) kills the process with SIGBUS where write(2)
//   reports an error.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Mp4Writer/Mp4SinkImpl.h"
#include "Utils/Log.h"
#include "support/MediaFixtures.h"
#include "support/SinkTestDelegate.h"
#include "support/SinkTestSamples.h"
#include "support/TestFiles.h"

using namespace brevant;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWidth = 1920, kHeight = 1080, kFps = 30, kRate = 48000, kChannels = 2;
constexpr int kBitRatePerChannel = 64000;
uint32_t gSaveIntervalMsec = 5000;  // the recording writer's default save interval
constexpr double kClipSeconds = 10;

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Processor time of the calling thread.
double threadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

bool run(const std::string& command) {
  if (testing::runCommand(command) == 0) return true;
  std::fprintf(stderr, "failed: %s\n", command.c_str());
  return false;
}

// The packets as an encoder hands them over (in memory, one clip length per round, the two streams
// interleaved by time). With `payload` every sample carries those bytes instead (same timing and
// formats: for the index, where the data size does not enter the work).
std::vector<std::vector<SampleBufferPtr>> makeRounds(const fixtures::H264Stream& video,
                                                     const fixtures::AacStream& audio, int64_t videoFrames,
                                                     int64_t audioPackets,
                                                     const std::vector<uint8_t>* payload = nullptr) {
  const auto nv = int64_t(video.frames.size());
  const auto na = int64_t(audio.frames.size());
  std::vector<std::vector<SampleBufferPtr>> rounds;
  for (int64_t round = 0; round * nv < videoFrames; ++round) {
    auto v = fixtures::makeVideoSamples(video, round * nv);
    v.resize(size_t(std::min<int64_t>(nv, videoFrames - round * nv)));
    const int64_t firstPacket = int64_t(std::llround(double(round * nv) / kFps * kRate / 1024));
    const int64_t lastPacket =
        std::min(audioPackets, int64_t(std::llround(double((round + 1) * nv) / kFps * kRate / 1024)));
    std::vector<SampleBufferPtr> a;
    for (int64_t p = firstPacket; p < lastPacket; p += na) {
      auto chunk = fixtures::makeAudioSamples(audio, kBitRatePerChannel, p);
      chunk.resize(size_t(std::min<int64_t>(na, lastPacket - p)));
      a.insert(a.end(), chunk.begin(), chunk.end());
    }
    if (payload) {
      auto shrink = [&](std::vector<SampleBufferPtr>& list) {
        for (auto& s : list) {
          auto copy = SampleBuffer::make(BlockBuffer::copy(payload->data(), payload->size()),
                                         s->formatDescription(), 1, s->timingInfo(), {payload->size()});
          copy->attachments() = s->attachments();
          s = copy;
        }
      };
      shrink(v);
      shrink(a);
    }
    std::vector<SampleBufferPtr> merged;
    size_t i = 0, j = 0;
    while (i < v.size() || j < a.size()) {
      if (j >= a.size() || (i < v.size() && v[i]->decodeTimeStamp() <= a[j]->decodeTimeStamp()))
        merged.push_back(v[i++]);
      else
        merged.push_back(a[j++]);
    }
    rounds.push_back(std::move(merged));
  }
  return rounds;
}

// Writes the rounds through a new sink as the recording writer does (start, samples, stop, finalise)
// and returns the wall time, or a negative value on failure. With `finalize` false the sink is shut
// down instead, leaving the side files.
double writeThroughSink(const std::string& path, const std::vector<std::vector<SampleBufferPtr>>& rounds,
                        bool finalize, double* finalizeSeconds = nullptr, double* queueCpuSeconds = nullptr) {
  auto delegate = testing::SinkTestDelegate::make("bench.writer");
  std::unique_ptr<Mp4SinkImpl> impl;
  bool opened = false;
  double cpu0 = 0;
  const auto t0 = Clock::now();
  delegate->onQueue([&] {
    cpu0 = threadCpuSeconds();
    impl = std::make_unique<Mp4SinkImpl>(delegate, path, MF_FILE_OPENMODE::MF_FILE_OPENMODE_NEW,
                                         testing::makeVideoSettings(kWidth, kHeight, kFps),
                                         testing::makeAudioSettings(kRate, kChannels, kBitRatePerChannel),
                                         gSaveIntervalMsec,
                                         [&](const std::optional<Error>& e, uint64_t) { opened = !e; });
    impl->start(MediaTime::zero());
  });
  if (!opened) return -1;
  for (const auto& samples : rounds) {
    delegate->onQueue([&] {
      for (const auto& s : samples) impl->append(s);
    });
  }
  delegate->onQueue([&] { impl->stop(); });
  delegate->drain();
  const auto tFinal = Clock::now();
  if (finalize) delegate->onQueue([&] { impl->finalize(std::string(R"({"stopReason":"bench"})")); });
  delegate->drain();
  const double elapsed = secondsSince(t0);
  if (finalizeSeconds) *finalizeSeconds = secondsSince(tFinal);
  delegate->onQueue([&] {
    if (queueCpuSeconds) *queueCpuSeconds = threadCpuSeconds() - cpu0;
  });
  delegate->onQueue([&] { impl->shutdown(); });
  delegate->drain();
  if (!delegate->errors().empty() || (finalize && delegate->finalizeCount() != 1)) {
    for (const auto& e : delegate->errors())
      std::fprintf(stderr, "sink error: %s\n", e.fullDescription().c_str());
    return -1;
  }
  return elapsed;
}

// The floor: the same sample bytes in the same order, one write(2) per sample, then one fdatasync
// when `sync`. Returns the wall time, or a negative value on failure.
double writeRaw(const std::string& path, const std::vector<std::vector<SampleBufferPtr>>& rounds, bool sync) {
  const auto t0 = Clock::now();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  for (const auto& samples : rounds) {
    for (const auto& s : samples) {
      size_t length = 0;
      const uint8_t* bytes = nullptr;
      if (s->dataBuffer()->getDataPointer(0, &length, nullptr, &bytes) != 0) {
        ::close(fd);
        return -1;
      }
      size_t done = 0;
      while (done < length) {
        const ssize_t n = ::write(fd, bytes + done, length - done);
        if (n <= 0) {
          ::close(fd);
          return -1;
        }
        done += size_t(n);
      }
    }
  }
  if (sync && ::fdatasync(fd) != 0) {
    ::close(fd);
    return -1;
  }
  ::close(fd);
  return secondsSince(t0);
}

}  // namespace

int main(int argc, char** argv) {
  double minutes = 10;
  int trials = 5;
  std::string keep, only;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--minutes") minutes = std::atof(argv[i + 1]);
    if (a == "--keep") keep = argv[i + 1];
    if (a == "--save-interval") gSaveIntervalMsec = uint32_t(std::atoi(argv[i + 1]));
    if (a == "--trials") trials = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--only") only = argv[i + 1];
  }
  Log::setLevel(1);  // errors only: the per-sample info lines would time the logger, not the writer
  testing::TempDir tmp;
  const std::string dir = keep.empty() ? tmp.path() : keep;
  std::filesystem::create_directories(dir);

  // The packets, made once.
  const std::string clipV = dir + "/clip.h264", clipA = dir + "/clip.aac";
  const bool haveClips = !keep.empty() && std::filesystem::exists(clipV) && std::filesystem::exists(clipA);
  if (!haveClips &&
      (!run("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=1920x1080:rate=30 -t " +
            std::to_string(kClipSeconds) +
            " -c:v libx264 -preset ultrafast -tune zerolatency -bf 0 -g 60 -b:v 6M -pix_fmt yuv420p -f h264 "
            "-y " +
            testing::shellQuote(clipV)) ||
       !run("ffmpeg -nostdin -v error -f lavfi -i sine=frequency=440:sample_rate=48000 -ac 2 -t " +
            std::to_string(kClipSeconds) + " -c:a aac -b:a 128k -f adts -y " + testing::shellQuote(clipA))))
    return 1;
  const auto video = fixtures::parseAnnexBStream(fixtures::readFileBytes(clipV), kWidth, kHeight, kFps);
  const auto audio = fixtures::parseAdts(fixtures::readFileBytes(clipA));
  if (video.frames.empty() || audio.frames.empty()) return 1;
  const int64_t videoFrames = std::llround(minutes * 60 * kFps);
  const int64_t audioPackets = std::llround(minutes * 60 * kRate / 1024.0);
  const auto rounds = makeRounds(video, audio, videoFrames, audioPackets);
  const std::string ours = dir + "/sink.mp4", theirs = dir + "/ffmpeg.mp4", raw = dir + "/raw.bin";

  // One kind of trial alone, for a profiler: --only sink | raw.
  if (!only.empty()) {
    ::sync();
    double tFinalize = 0, cpu = 0;
    const double t =
        only == "raw" ? writeRaw(raw, rounds, true) : writeThroughSink(ours, rounds, true, &tFinalize, &cpu);
    std::printf("%s: %.3f s (finalisation %.3f s, writer queue processor time %.3f s)\n", only.c_str(), t,
                tFinalize, cpu);
    std::filesystem::remove(ours);
    std::filesystem::remove(raw);
    return t < 0 ? 1 : 0;
  }

  // The reference input: the same packets, the raw clip repeated, for ffmpeg to remux.
  const int repeats = int(std::ceil(double(videoFrames) / double(video.frames.size())));
  const std::string longV = dir + "/long.h264", longA = dir + "/long.aac";
  {
    const auto bv = fixtures::readFileBytes(clipV), ba = fixtures::readFileBytes(clipA);
    std::vector<uint8_t> lv, la;
    lv.reserve(bv.size() * size_t(repeats));
    la.reserve(ba.size() * size_t(repeats));
    for (int r = 0; r < repeats; ++r) {
      lv.insert(lv.end(), bv.begin(), bv.end());
      la.insert(la.end(), ba.begin(), ba.end());
    }
    fixtures::writeFileBytes(longV, lv);
    fixtures::writeFileBytes(longA, la);
  }

  // Alternating trials, each on a settled disk (sync before it); the medians are compared.
  std::vector<double> tOurs, tFfmpeg, tRaw, tRawNoSync, tFinal, tCpu;
  int64_t framesOurs = 0;
  double mb = 0;
  bool probed = false;
  for (int trial = 0; trial < trials; ++trial) {
    ::sync();
    double tFinalize = 0, cpu = 0;
    const double t = writeThroughSink(ours, rounds, true, &tFinalize, &cpu);
    if (t < 0) return 1;
    tOurs.push_back(t);
    tFinal.push_back(tFinalize);
    tCpu.push_back(cpu);
    if (!probed) {
      const auto probe = fixtures::probe(ours);
      for (const auto& st : probe.streams)
        if (st.codecType == "video") framesOurs = st.frames;
      mb = double(std::filesystem::file_size(ours)) / 1e6;
      probed = true;
      if (!probe.ok || framesOurs != videoFrames)
        std::printf("WARNING: the sink's file did not probe as expected\n");
    }
    std::filesystem::remove(ours);

    ::sync();
    const auto t0 = Clock::now();
    if (!run("ffmpeg -nostdin -v error -framerate 30 -i " + testing::shellQuote(longV) + " -i " +
             testing::shellQuote(longA) + " -map 0:v -map 1:a -c copy -frames:v " +
             std::to_string(videoFrames) + " -y " + testing::shellQuote(theirs)))
      return 1;
    tFfmpeg.push_back(secondsSince(t0));
    std::filesystem::remove(theirs);

    ::sync();
    const double r = writeRaw(raw, rounds, true);
    if (r < 0) return 1;
    tRaw.push_back(r);
    std::filesystem::remove(raw);

    ::sync();
    const double rn = writeRaw(raw, rounds, false);
    if (rn < 0) return 1;
    tRawNoSync.push_back(rn);
    std::filesystem::remove(raw);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf(
      "write %.1f min of 1080p30 H.264 + 48 kHz AAC (%.0f MB, %lld video frames in the file), save interval "
      "%u ms, median of %d\n",
      minutes, mb, static_cast<long long>(framesOurs), gSaveIntervalMsec, trials);
  std::printf(
      "  sink (crash-safe, side files, save points, synced):  %.3f s, of which finalisation %.3f s; writer "
      "queue busy %.3f s\n",
      median(tOurs), median(tFinal), median(tCpu));
  std::printf("  ffmpeg -c copy remux of the same packets:            %.3f s\n", median(tFfmpeg));
  std::printf("  write(2) per sample of the same bytes + fdatasync:   %.3f s\n", median(tRaw));
  std::printf("  write(2) per sample of the same bytes, no sync:      %.3f s\n", median(tRawNoSync));
  std::printf("  ratio ffmpeg / sink: %.2fx (goal >= 2.00x)\n", median(tFfmpeg) / median(tOurs));
  std::printf("  ratio sink / (write(2) + fdatasync): %.2fx (goal <= 1.20x)\n", median(tOurs) / median(tRaw));
  std::filesystem::remove(longV);
  std::filesystem::remove(longA);

  // Recovery of one hour: real timing and formats, 16-byte bodies (the data size does not enter the work).
  const std::string hour = dir + "/hour.mp4";
  const std::vector<uint8_t> body(16, 0);
  if (writeThroughSink(hour,
                       makeRounds(video, audio, int64_t(60) * 60 * kFps,
                                  int64_t(std::llround(3600.0 * kRate / 1024)), &body),
                       false) < 0)
    return 1;
  const auto records = std::filesystem::file_size(hour + ".metadata") / 32;
  const auto r0 = Clock::now();
  std::optional<Error> error;
  const bool recovered = Mp4SinkImpl::recover(hour, std::string(R"({"recovered":true})"), error);
  const double tRecover = secondsSince(r0);
  if (!recovered) {
    std::fprintf(stderr, "recovery failed: %s\n", error ? error->fullDescription().c_str() : "");
    return 1;
  }
  std::printf(
      "recover a 1 h recording from its side files (%llu records): %.3f s (goal < 0.200 s, %.2fx of it)\n",
      static_cast<unsigned long long>(records), tRecover, tRecover / 0.2);
  return 0;
}

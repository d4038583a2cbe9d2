// Encoding cost: 1080p30 BGRA screen frames through the engine's H.264 session against the same frames
// through the ffmpeg command-line tool with libx264 at the same preset, tuning, bit rate and threads,
// measured in the same run as processor time per frame (this process against its child). Then the
// audio encoder's benchmark.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Codec/H264Session.h"

#if __has_include("AudioBench.h")
#include "AudioBench.h"
// Defined only when the header is found, so the video part builds without the audio benchmark.
#define HAVE_AUDIO_BENCH 1
#endif

using namespace brevant;

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 30;
// Ten seconds of video; each of the 12 distinct images is encoded 25 times.
constexpr int kFrames = 300;
constexpr int kDistinct = 12;  // frames made up front and cycled, so that making them costs nothing later
constexpr int kBitRate = 9216000;

// User plus system time. RUSAGE_SELF sums all threads of this process, so the encoder's own
// threads count. RUSAGE_CHILDREN covers only children already waited for.
double cpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The starting point of this clock is arbitrary; only differences between two calls mean anything.
double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A desktop-like frame: a gradient, window-like rectangles that move with the index, and text-like
// noise in one of them.
PixelBufferPtr makeScreenFrame(int index) {
  auto pb = PixelBuffer::make(kCVPixelFormatType_32BGRA, kWidth, kHeight);
  // Restarted for each frame. The window stays inside the picture for all 12 indices, so the same
  // draws land on the same places in it and the text moves along with the window.
  uint32_t seed = 12345;
  for (int y = 0; y < kHeight; ++y) {
    // Rows are addressed by the buffer's own stride, which may be larger than 1920 * 4 bytes.
    uint8_t* row = pb->baseAddress(0) + size_t(y) * pb->bytesPerRow(0);
    for (int x = 0; x < kWidth; ++x) {
      // Multiplying before dividing keeps the gradient in integers: blue runs from 80 to 179,
      // green from 60 to 139.
      uint8_t b = uint8_t(80 + x * 100 / kWidth);
      uint8_t g = uint8_t(60 + y * 80 / kHeight);
      uint8_t r = 40;
      // The left edge runs from 200 at index 0 to 464 at index 11.
      const int wx = 200 + index * 24;
      if (x >= wx && x < wx + 800 && y >= 150 && y < 750) {
        b = g = r = 235;
        // Bands of 18 rows alternate between text and blank, like lines on a page. The first text
        // band is rows 216 to 233.
        if (y > 200 && (y / 18) % 2 == 0 && x > wx + 20 && x < wx + 780) {
          seed = seed * 1664525u + 1013904223u;
          // The top four bits give 0 to 15, so 5 of 16 pixels come out dark.
          const uint8_t ink = (seed >> 28) < 5 ? 30 : 235;
          b = g = r = ink;
        }
      }
      // Drawn second, so it covers the window where they overlap, which happens from index 5 on,
      // when the window's right edge reaches 1120.
      const int by = 300 + index * 16;
      if (x >= 1100 && x < 1700 && y >= by && y < by + 300) {
        b = 200;
        g = uint8_t(100 + index * 8);
        r = 60;
      }
      row[4 * x] = b;
      row[4 * x + 1] = g;
      row[4 * x + 2] = r;
      row[4 * x + 3] = 255;
    }
  }
  return pb;
}

// Totals for one run. `frames` counts every callback, failed ones included, so a frame that never
// comes back shows up as a shortfall.
struct Counter {
  std::mutex mutex;
  std::condition_variable done;
  int frames = 0;
  size_t bytes = 0;
  int failures = 0;
  // refCon is the Counter that runOurs passed to create. It is declared before the session there
  // and so outlives it.
  static void callback(void* refCon, void*, OSStatus status, VTEncodeInfoFlags, SampleBufferPtr sample) {
    auto* self = static_cast<Counter*>(refCon);
    std::lock_guard lock(self->mutex);
    ++self->frames;
    if (status != noErr || !sample)
      ++self->failures;
    else
      self->bytes += sample->totalSampleSize();
  }
};

// `ok` starts false, so a plain `return {}` reports failure.
struct Result {
  double cpuPerFrame = 0;
  double fps = 0;
  bool ok = false;
};

Result runOurs(const std::vector<PixelBufferPtr>& frames) {
  Counter counter;
  CompressionSessionPtr session;
  // The properties are set only if the session was created, because || stops at the first failure.
  if (CompressionSession::create(
          kWidth, kHeight, kCMVideoCodecType_H264,
          Value{{kVTVideoEncoderSpecification_EnableHardwareAcceleratedVideoEncoder, true}},
          &Counter::callback, &counter, session) != noErr ||
      session->setProperties(
          Value{{kVTCompressionPropertyKey_AverageBitRate, kBitRate},
                {kVTCompressionPropertyKey_ProfileLevel, kVTProfileLevel_H264_Baseline_AutoLevel},
                {kVTCompressionPropertyKey_MaxKeyFrameInterval, kFps},
                {kVTCompressionPropertyKey_ExpectedFrameRate, kFps},
                {kVTCompressionPropertyKey_RealTime, true}}) != noErr) {
    std::fprintf(stderr, "could not make the H.264 session\n");
    return {};
  }
  // Read after the session is set up, so its creation is not charged to the frames.
  const double cpu0 = cpuSeconds(RUSAGE_SELF);
  const double wall0 = wallSeconds();
  for (int i = 0; i < kFrames; ++i) {
    // Images repeat every 12 frames while time stamps keep rising: frame 45 shows image 9 at 45/30
    // = 1.5 s.
    if (session->encodeFrame(frames[size_t(i % kDistinct)], MediaTime(i, kFps), MediaTime(1, kFps), nullptr,
                             nullptr, nullptr) != noErr) {
      std::fprintf(stderr, "frame %d refused\n", i);
      return {};
    }
  }
  // An invalid time means all pending frames. Without this wait the clocks would stop while frames
  // were still being encoded, and the counter would be read too early.
  session->completeFrames(MediaTime::invalid());
  const double wall = wallSeconds() - wall0;
  const double cpu = cpuSeconds(RUSAGE_SELF) - cpu0;
  session->invalidate();
  if (counter.frames != kFrames || counter.failures) {
    std::fprintf(stderr, "ours: %d frames back, %d failed\n", counter.frames, counter.failures);
    return {};
  }
  // For example, 11520000 bytes over 300 frames at 30 fps is 9216 kbit/s.
  std::printf("ours:   %d frames, %.1f kbit/s, %.1f fps wall\n", counter.frames,
              double(counter.bytes) * 8 * kFps / kFrames / 1000, kFrames / wall);
  return {cpu / kFrames, kFrames / wall, true};
}

Result runFfmpeg(const std::vector<PixelBufferPtr>& frames) {
  int pipeFds[2];
  // Close-on-exec matters for the write end: if ffmpeg inherited it, its input would never end and
  // waitpid would block for good.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return {};
  const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
  const std::string rate = std::to_string(kFps);
  const std::string bitrate = std::to_string(kBitRate / 1000) + "k";
  const std::string threads = std::to_string(H264Session::kThreads);
  const std::string gop = std::to_string(kFps);
  // Options before `-i` describe the raw input, those after it the output, hence two `-pix_fmt`.
  // Bit rate, key frame interval and baseline profile mirror the settings in runOurs and must
  // change with them. Writing to /dev/null keeps the disk out of the figures.
  std::vector<std::string> args = {"ffmpeg",
                                   "-hide_banner",
                                   "-nostats",
                                   "-loglevel",
                                   "error",
                                   "-f",
                                   "rawvideo",
                                   "-pix_fmt",
                                   "bgra",
                                   "-s",
                                   size,
                                   "-r",
                                   rate,
                                   "-i",
                                   "-",
                                   "-c:v",
                                   "libx264",
                                   "-preset",
                                   H264Session::kPreset,
                                   "-tune",
                                   H264Session::kTune,
                                   "-b:v",
                                   bitrate,
                                   "-threads",
                                   threads,
                                   "-g",
                                   gop,
                                   "-bf",
                                   "0",
                                   "-pix_fmt",
                                   "yuv420p",
                                   "-profile:v",
                                   "baseline",
                                   "-f",
                                   "h264",
                                   "-y",
                                   "/dev/null"};
  // The children's total grows with each round, so this run's share is the difference from here.
  // It spans ffmpeg's whole life, start-up included.
  const double cpu0 = cpuSeconds(RUSAGE_CHILDREN);
  const double wall0 = wallSeconds();
  const pid_t pid = fork();
  if (pid < 0) return {};
  if (pid == 0) {
    // The copy on descriptor 0 does not carry the close-on-exec flag, so it survives as ffmpeg's
    // standard input.
    dup2(pipeFds[0], 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp("ffmpeg", argv.data());
    // Reached only if ffmpeg could not be started. _exit skips the parent's exit handlers and
    // buffered output, and 127 makes the status check below fail.
    _exit(127);
  }
  // With no reader left here, a write fails once ffmpeg is gone instead of blocking on a full
  // pipe.
  close(pipeFds[0]);
  // A write to a closed pipe then returns an error rather than killing the benchmark.
  signal(SIGPIPE, SIG_IGN);
  bool written = true;
  for (int i = 0; i < kFrames && written; ++i) {
    const PixelBuffer& pb = *frames[size_t(i % kDistinct)];
    // Sent row by row because rawvideo input expects packed rows of 7680 bytes, without any
    // padding from the stride.
    for (int y = 0; y < kHeight && written; ++y) {
      const uint8_t* row = pb.baseAddress(0) + size_t(y) * pb.bytesPerRow(0);
      size_t left = size_t(kWidth) * 4;
      while (left > 0) {
        // A write to the pipe may take only part of the row, so the loop goes on from where it
        // stopped.
        const ssize_t n = write(pipeFds[1], row, left);
        if (n <= 0) {
          written = false;
          break;
        }
        row += n;
        left -= size_t(n);
      }
    }
  }
  // This is the end of input for ffmpeg. It must come before waitpid, or each process would wait
  // for the other.
  close(pipeFds[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  const double wall = wallSeconds() - wall0;
  // Must follow waitpid, since the child's time is added to the total only then.
  const double cpu = cpuSeconds(RUSAGE_CHILDREN) - cpu0;
  if (!written || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "ffmpeg failed (status %d)\n", status);
    return {};
  }
  std::printf("ffmpeg: %d frames, %.1f fps wall\n", kFrames, kFrames / wall);
  return {cpu / kFrames, kFrames / wall, true};
}

}  // namespace

// Returns 0 when the goals are met, 1 when one is missed and 2 when an H.264 run fails.
int main() {
  std::printf("H.264, %dx%d BGRA at %d fps, %d frames, preset %s, tune %s, %d bit/s, threads %d\n", kWidth,
              kHeight, kFps, kFrames, H264Session::kPreset, H264Session::kTune, kBitRate,
              H264Session::kThreads);
  std::vector<PixelBufferPtr> frames;
  for (int i = 0; i < kDistinct; ++i) frames.push_back(makeScreenFrame(i));

  // Warm up the libraries and the frames' pages once; then the best of three rounds each.
  runOurs(frames);
  Result ours, reference;
  for (int round = 0; round < 3; ++round) {
    Result a = runOurs(frames);
    Result b = runFfmpeg(frames);
    // A failed run on either side ends the benchmark, as no fair ratio can be formed.
    if (!a.ok || !b.ok) return 2;
    // The first round is taken as it is; otherwise the default of 0 would beat every real time.
    if (!ours.ok || a.cpuPerFrame < ours.cpuPerFrame) ours = a;
    if (!reference.ok || b.cpuPerFrame < reference.cpuPerFrame) reference = b;
  }
  // Below 1 means the engine's session uses less processor time: 1.8 ms against 2.4 ms gives 0.75.
  const double ratio = ours.cpuPerFrame / reference.cpuPerFrame;
  std::printf("processor time per frame: ours %.2f ms, ffmpeg %.2f ms\n", ours.cpuPerFrame * 1000,
              reference.cpuPerFrame * 1000);
  std::printf("ratio: %.2f (goal: at most 0.9)\n", ratio);
  int rc = ratio <= 0.9 ? 0 : 1;

#ifdef HAVE_AUDIO_BENCH
  // Runs even when the video goal was missed; a miss on either side makes the exit code 1.
  rc |= runAudioEncodeBench();
#else
  std::printf("audio encoder benchmark not built yet (AudioBench.h missing)\n");
#endif
  return rc;
}

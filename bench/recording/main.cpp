// Recording benchmark: a capture session recording a changing 1920x1080 screen at 30 fps and a 48 kHz
// stereo microphone into an MP4 file, against ffmpeg recording the same display and source in the same
// run (x11grab + pulse, libx264 veryfast/zerolatency at the same bit rate, AAC at 128 kbit/s). Prints the
// ratio of CPU seconds (ours / ffmpeg's; goal at most 0.8x) and our resident memory at 10 s and at the
// end (goal: growth under 5 MB).
//
// Runs on a desktop with a microphone: `tests/env/with-desktop build/bench_recording` (the test desktop
// has the microphone "brevant_mic"). BENCH_RECORDING_SECONDS sets each run's length (60 by default).
// The changing screen is drawn by a child process, so that its work counts for neither recorder.
//
// It also prints how many video frames each file holds, so that the two encoders are seen to do the
// same work.
//
// Before (12 s runs): ours 29.3 CPU s, ffmpeg 14.1 CPU s, 2.1x on an 8-core VM; 20.5 against 9.2 CPU s,
// 2.2x on the 15-core machine below. A profile (perf record -g, per thread) put two thirds of all
// samples in our h264-session thread: x264 encoded every frame the screen input handed over (it
// re-sends its last frame between grabs at twice the frame rate: up to 60 frames a second where
// x11grab hands libx264 30), and x264's own thread count (1.5 a core as slice threads) spent as much
// again in the kernel waking and joining slices; the BGRA to I420 conversion (libyuv) was some 3 % of
// our samples.
// Now (15-core machine shared with other helpers): the H.264 session takes frames at the expected
// frame rate (those before their turn are dropped, 30.6 encoded a second against ffmpeg's 30.0) and
// x264 runs four slice threads. 60 s: ours 53.8 CPU s, ffmpeg 71.3 CPU s, 0.75x (12 s runs: 0.63x to
// 0.77x as the machine's load moves ffmpeg's count); resident memory grew 0.1 MB. x264 is now some 80 %
// of our samples and spends about what ffmpeg's x264 spends; the conversion stays near 4 %; the rest is
// the capture, the queues and PulseAudio. Converting the same buffer again (a repeat that gets encoded)
// is rare at this rate and is not skipped.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "CaptureSession/AggregateSession.h"
#include "Platform/Display/DisplayBackend.h"
#include "Utils/GlobalSettings.h"
#include "Utils/Log.h"
#include "support/SessionWaiter.h"

using namespace brevant;

namespace {

double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double residentMegabytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

// A child that keeps the whole screen changing: bands of colour moving across it, 30 times a second.
pid_t startPainter(const std::string& display) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, s->root, 0, nullptr);
  for (uint32_t frame = 0;; ++frame) {
    for (int band = 0; band < 8; ++band) {
      const uint32_t colour = (frame * 2654435761u + uint32_t(band) * 40503u) & 0xffffff;
      xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
      const xcb_rectangle_t r{int16_t((frame * 16 + band * 240) % 1920), 0, 240, 1080};
      xcb_poly_fill_rectangle(c, s->root, gc, 1, &r);
    }
    xcb_flush(c);
    std::this_thread::sleep_for(std::chrono::milliseconds(33));
  }
}

struct Ours {
  bool ok = false;
  double cpu = 0, rssAt10 = 0, rssAtEnd = 0;
};

Ours recordOurs(const std::string& path, const std::string& microphone, int seconds) {
  Ours result;
  auto backend = DisplayBackend::current();
  if (!backend) return result;
  const std::string uuid = *backend->uuidFromDisplayId(backend->mainDisplay());
  auto session = AggregateSession::make();
  auto waiter = std::make_shared<bench::SessionWaiter>("bench_recording");
  session->setDelegate(waiter);
  auto run = [&](const std::function<void(AggregateSession&)>& op) {
    return waiter->call([session, op] { op(*session); });
  };
  if (!run([&](AggregateSession& s) { s.setVideoDevice("screen-" + uuid); }) ||
      !run([&](AggregateSession& s) { s.setAudioDevice(microphone); }) ||
      !run([](AggregateSession& s) { s.setVideoType("1920 1080 p 30 1111970369"); }) ||
      !run([](AggregateSession& s) { s.setAudioType("48000.0 16 2"); }) ||
      !run([&](AggregateSession& s) {
        s.setRecordFilename(path);
        s.buildRecord();
      }))
    return result;
  const double cpu0 = processCpuSeconds();
  if (!run([](AggregateSession& s) { s.startRecord(); })) return result;
  std::this_thread::sleep_for(std::chrono::seconds(std::min(seconds, 10)));
  result.rssAt10 = residentMegabytes();
  if (seconds > 10) std::this_thread::sleep_for(std::chrono::seconds(seconds - 10));
  result.rssAtEnd = residentMegabytes();
  if (!run([](AggregateSession& s) { s.stopRecord(); })) return result;
  result.cpu = processCpuSeconds() - cpu0;
  run([](AggregateSession& s) { s.shutDown(); });
  result.ok = true;
  return result;
}

double recordFfmpeg(const std::string& path, const std::string& display, const std::string& microphone, int seconds) {
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string t = std::to_string(seconds);
    execlp("ffmpeg", "ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "x11grab", "-framerate", "30", "-video_size",
           "1920x1080", "-i", display.c_str(), "-f", "pulse", "-i", microphone.c_str(), "-c:v", "libx264", "-preset",
           "veryfast", "-tune", "zerolatency", "-b:v", "9216k", "-c:a", "aac", "-b:a", "128k", "-t", t.c_str(),
           path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The number of video frames in a file and their rate over the video's duration (ffprobe); frames -1
// when the file cannot be read.
struct VideoCount {
  long frames = -1;
  double rate = 0;
};
VideoCount videoFrames(const std::string& path) {
  const std::string command = "ffprobe -v error -select_streams v:0 -count_packets -show_entries "
                              "stream=nb_read_packets,duration -of csv=p=0 '" + path + "'";
  VideoCount count;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return count;
  double duration = 0;
  // csv order: duration, nb_read_packets.
  if (fscanf(pipe, "%lf,%ld", &duration, &count.frames) != 2) count.frames = -1;
  pclose(pipe);
  if (duration > 0) count.rate = double(count.frames) / duration;
  return count;
}

}  // namespace

int main() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    fprintf(stderr, "bench_recording: needs a desktop; run it as tests/env/with-desktop build/bench_recording\n");
    return 2;
  }
  const char* secondsText = std::getenv("BENCH_RECORDING_SECONDS");
  const int seconds = secondsText ? std::max(2, std::atoi(secondsText)) : 60;
  const char* micText = std::getenv("BENCH_RECORDING_MICROPHONE");
  const std::string microphone = micText ? micText : "brevant_mic";
  char folder[] = "/tmp/bench-recording.XXXXXX";
  if (!mkdtemp(folder)) return 1;
  GlobalSettings::setInstance(Value{{"logLevel", "error"}});
  Log::setLevel(int(Log::Levels::error));

  const pid_t painter = startPainter(display);
  const Ours ours = recordOurs(std::string(folder) + "/ours.mp4", microphone, seconds);
  const double theirs = recordFfmpeg(std::string(folder) + "/ffmpeg.mp4", display, microphone, seconds);
  kill(painter, SIGKILL);
  waitpid(painter, nullptr, 0);
  if (!ours.ok || theirs <= 0) {
    fprintf(stderr, "bench_recording: a run failed (ours %s, ffmpeg %.2f s)\n", ours.ok ? "ok" : "failed", theirs);
    return 1;
  }
  printf("recording %d s of a changing 1920x1080 screen at 30 fps and a 48 kHz stereo microphone\n", seconds);
  printf("  ours:   %.2f CPU s\n  ffmpeg: %.2f CPU s\n  ratio (ours / ffmpeg): %.2fx (goal <= 0.8x)\n", ours.cpu,
         theirs, ours.cpu / theirs);
  const VideoCount ourFrames = videoFrames(std::string(folder) + "/ours.mp4");
  const VideoCount theirFrames = videoFrames(std::string(folder) + "/ffmpeg.mp4");
  printf("  video frames: ours %ld (%.1f a second), ffmpeg %ld (%.1f a second)\n", ourFrames.frames,
         ourFrames.rate, theirFrames.frames, theirFrames.rate);
  printf("  resident memory: %.1f MB at 10 s, %.1f MB at %d s, growth %.1f MB (goal < 5 MB)\n", ours.rssAt10,
         ours.rssAtEnd, seconds, ours.rssAtEnd - ours.rssAt10);
  std::filesystem::remove_all(folder);
  return 0;
}

// Screen capture benchmark, against references measured in the same run on the same private X server:
//   1. CPU time per captured frame of a 1920x1080 display at 30 fps while a 256x256 corner keeps changing,
//      against ffmpeg's x11grab at 30 fps (goal: ours at most 1.0x);
//   2. CPU time over the same window on an idle screen, where x11grab still grabs every frame (goal: ours
//      at most 0.2x); both once for the shared display stream alone and once with the screen input's
//      repeat timer, as a capture session uses it;
//   3. the processor crop of 1280x720 out of 1920x1080, against a plain memcpy of the same bytes (goal:
//      within 1.5x).
// CPU is read from each process's CPU clock (all threads, to the nanosecond); ours is also printed per
// thread. BENCH_SCREEN_SECONDS sets each capture run's length (30 s by default), BENCH_SCREEN_CASES
// ("moving", "idle") picks the screens.
//
// Where the time goes (perf record -g and strace -c on the threads of this process; Xvfb on a shared
// 8-core VM under a load of 15-20):
//   - Wake-ups dominate: finish_task_switch was 30 % of all samples of the process, memmove and
//     libyuv's alpha fill 15 %, everything else small. A frame costs the wake-ups it takes: x11grab
//     wakes about twice per frame (its tick, the grab's reply) and copies nothing (its packets point
//     into the shared memory; the server does the copy for both of us).
//   - Before: per moving frame the grab thread made 9 system calls (a timed condition-variable wait,
//     reads of the socket until it ran dry, the round trip, a futex to hand the frame on) and woke twice;
//     the stream's queue and the screen input's worker queue woke once more each. On an idle screen the
//     grab thread still woke every tick to ask for the pointer (7 calls, 2 wake-ups, 30 times a second),
//     and the display registry's thread re-read the monitor list every 150 ms. Moving: 1.16x-1.25x;
//     idle: 0.54x.
//   - Next: on an idle screen the grab thread sleeps on its X connection; damage, XFixes shape changes and
//     XInput 2 raw motion wake it, a pointer poll every 200 ms catches warps (which raise no motion), and
//     the registry re-reads its monitors every 300 ms. A moving frame takes 7 calls on the grab thread
//     (the pacing sleep, one read of the events, xcb's poll and writev for the requests, poll and read
//     for the replies, a futex to the worker queue): the cursor's queries share the grabs' round trip,
//     the cursor image is fetched only after XFixes reported a new one, small changes are copied out of
//     the scratch segment with their alpha in one pass, and the frame is handed to the shared display
//     stream on the grab thread (no hop through the stream's queue).
//   - After that: the copy of small changes out of the scratch segment with their alpha (copyOpaque) was a
//     quarter of all samples of the process, memory bound (the server had just written the pixels on
//     another core, and the surfaces of the pool are cold); moving: 1.14x.
//   - Now: the server has RENDER and shared pixmaps, so every surface of the pool is also a depth-32
//     pixmap over its own memory and each tick's changes are composited from the root (a source without
//     alpha is opaque) straight into the surface, as their bounding box: the server does the copy and
//     the alpha, nothing of the pixels is touched here but the cursor. The cursor's queries go out after
//     the composites, so their replies also say that the composites are done: still one round trip,
//     with the same 7 calls on the grab thread and 2 futex calls on the worker queue per frame. In the
//     profile copyOpaque is gone; what is left is wake-ups (finish_task_switch: 14 % of the samples on
//     the grab thread, 9 % on the worker queue), xcb's locking and the socket calls. Moving: 0.78x-0.89x
//     (grab thread 0.21 ms per frame, from 0.31 ms). ShmGetImage and the scratch copy remain for a
//     server without RENDER or shared pixmaps. On an idle screen a pointer poll that finds nothing now
//     goes straight back to sleep on the connection (it used to sleep until the next tick first and
//     read the socket again: 2 ppoll and 3 reads per poll, now 1 and 2): idle 0.19x before, 0.14x now.
//   - What is left of a moving frame: the grab thread's two wake-ups (the pacing sleep and the round
//     trip: a grab's content is of its tick, so the request cannot be sent ahead of it), and the worker
//     queue's, which the screen input needs. The repeat timer ticks at twice the frame rate and re-sends
//     the last frame each time, through the dispatch timer's thread and the worker queue: that, not the
//     capture, is what an idle screen costs a capture session.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <dirent.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DisplayInputStream/CGDisplayStreamAdaptor.h"
#include "DisplayInputStream/DisplayInputStream.h"
#include "DisplayInputStream/OGLHelper.h"
#include "Platform/Display/DisplayBackend.h"
#include "Platform/Media/FourCC.h"
#include "Utils/Ext.h"
#include "Utils/Log.h"

extern char** environ;

using namespace brevant;

namespace {

// CPU seconds of a process (all its threads, also those that ended), to the nanosecond.
double cpuOfClock(clockid_t clock) {
  timespec t{};
  if (clock_gettime(clock, &t) != 0) return -1;
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}
double selfCpu() { return cpuOfClock(CLOCK_PROCESS_CPUTIME_ID); }

// CPU seconds per thread of this process, by thread name (summed over threads of one name).
std::map<std::string, double> threadCpu() {
  std::map<std::string, double> out;
  DIR* d = opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + e->d_name;
    char name[64] = {0};
    if (FILE* f = fopen((task + "/comm").c_str(), "r")) {
      if (!fgets(name, sizeof name, f)) name[0] = 0;
      fclose(f);
    }
    name[strcspn(name, "\n")] = 0;
    unsigned long long ns = 0;
    if (FILE* f = fopen((task + "/schedstat").c_str(), "r")) {
      if (fscanf(f, "%llu", &ns) != 1) ns = 0;
      fclose(f);
    }
    out[name] += double(ns) / 1e9;
  }
  closedir(d);
  return out;
}

pid_t spawn(std::vector<std::string> args, int stdoutFd = -1, int stderrFd = -1, int extraFd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
  if (stderrFd >= 0) posix_spawn_file_actions_adddup2(&actions, stderrFd, 2);
  if (extraFd >= 0) posix_spawn_file_actions_adddup2(&actions, extraFd, 3);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// A private Xvfb; returns its display name, or "" (pid in *pid).
std::string startXvfb(pid_t* pid) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "";
  const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  *pid = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "+extension", "RANDR", "-nolisten", "tcp",
                "-noreset"},
               devnull, devnull, fds[1]);
  close(fds[1]);
  close(devnull);
  std::string number;
  for (int i = 0; i < 100 && number.find('\n') == std::string::npos; ++i) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[32];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, size_t(n));
  }
  close(fds[0]);
  while (!number.empty() && (number.back() == '\n')) number.pop_back();
  return number.empty() ? "" : ":" + number;
}

void stopChild(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status;
  waitpid(pid, &status, 0);
}

// Keeps a 256x256 corner of the screen changing, from a child process, so that both capturers see a
// moving screen and the drawing's cost is nobody's.
pid_t startAnimator(const std::string& display) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c)) _exit(1);
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, s->root, 0, nullptr);
  std::vector<uint32_t> px(256 * 64);
  for (uint32_t n = 0;; ++n) {
    for (size_t i = 0; i < px.size(); ++i) px[i] = (n * 2654435761u + uint32_t(i)) & 0xFFFFFF;
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, s->root, gc, 256, 64, 100, int16_t(100 + (n % 4) * 64), 0, 24,
                  uint32_t(px.size() * 4), reinterpret_cast<const uint8_t*>(px.data()));
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    usleep(5000);
  }
}

class NullDelegate : public AppEventsDelegate {
 public:
  void onSuccess(std::optional<Value>) override {}
  void onError(const Error&) override {}
  void onRaiseEvent(const std::string&, const Value&) override {}
  void onShutdown() override {}
};

// ffmpeg's x11grab on the same display, running beside ours: its CPU time from /proc and its frame count
// from its progress file, both read at the edges of the measuring window.
class Ffmpeg {
 public:
  Ffmpeg(const std::string& display, double seconds) {
    char path[] = "/tmp/brevant-bench-progress-XXXXXX";
    const int fd = mkstemp(path);
    if (fd >= 0) close(fd);
    _progress = path;
    const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    _pid = spawn({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-progress", _progress, "-f", "x11grab",
                  "-framerate", "30", "-video_size", "1920x1080", "-i", display, "-t", secondsText(seconds), "-f",
                  "null", "-"},
                 devnull, devnull);
    close(devnull);
  }
  ~Ffmpeg() {
    if (_pid > 0) {
      kill(_pid, SIGTERM);
      int status;
      waitpid(_pid, &status, 0);
    }
    unlink(_progress.c_str());
  }
  bool running() const { return _pid > 0 && kill(_pid, 0) == 0; }
  // user + system seconds so far, of all its threads (its CPU clock, as precise as ours)
  double cpu() const {
    clockid_t clock;
    if (_pid <= 0 || clock_getcpuclockid(_pid, &clock) != 0) return -1;
    return cpuOfClock(clock);
  }
  size_t frames() const {
    FILE* f = fopen(_progress.c_str(), "r");
    if (!f) return 0;
    size_t last = 0;
    char line[256];
    while (fgets(line, sizeof line, f))
      if (strncmp(line, "frame=", 6) == 0) last = size_t(strtoul(line + 6, nullptr, 10));
    fclose(f);
    return last;
  }

 private:
  pid_t _pid = -1;
  std::string _progress;
};

struct Result {
  std::map<std::string, double> oursThreads;  // CPU seconds in the window, by thread name
  double oursCpu = 0;
  size_t oursFrames = 0;
  size_t oursDelivered = 0;
  double refCpu = 0;
  size_t refFrames = 0;
  bool refOk = false;
};

// `repeats`: the screen input as a capture session uses it (frames plus repeats from its timer); without,
// a started target of the shared display stream alone. ffmpeg runs over the same window.
Result measure(const std::string& display, double duration, bool repeats) {
  Result r;
  Ffmpeg ffmpeg(display, duration + 6);
  auto backend = makeX11DisplayBackend(display);
  DisplayBackend::setCurrent(backend);
  auto worker = makeQueue("bench.screen.worker");
  auto s = DisplayInputStream::make(*backend->uuidFromDisplayId(backend->onlineDisplays().at(0)),
                                    std::make_shared<NullDelegate>(), worker);
  s->setMinFrameDuration(MediaTime::make(1, 30));
  std::mutex m;
  const PixelBuffer* lastImage = nullptr;
  size_t distinct = 0, delivered = 0;
  s->setCallback([&](const SampleBufferPtr& sample) {
    std::lock_guard<std::mutex> l(m);
    ++delivered;
    // Repeats share the image of the frame they repeat: count the frames captured.
    if (sample->imageBuffer().get() != lastImage) ++distinct;
    lastImage = sample->imageBuffer().get();
  });
  if (repeats) {
    s->start().wait();
  } else {
    s->setState(DisplayInputStream::State::Started);
    s->attachedStream()->addStream(s);
    s->attachedStream()->start().wait();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // warm-up of both
  size_t frames0, delivered0;
  {
    std::lock_guard<std::mutex> l(m);
    frames0 = distinct;
    delivered0 = delivered;
  }
  const auto threads0 = threadCpu();
  const double cpu0 = selfCpu(), refCpu0 = ffmpeg.cpu();
  const size_t refFrames0 = ffmpeg.frames();
  std::this_thread::sleep_for(std::chrono::duration<double>(duration));
  const double cpu1 = selfCpu(), refCpu1 = ffmpeg.cpu();
  const size_t refFrames1 = ffmpeg.frames();
  for (const auto& [name, cpu] : threadCpu()) {
    const auto before = threads0.find(name);
    r.oursThreads[name] = cpu - (before == threads0.end() ? 0 : before->second);
  }
  {
    std::lock_guard<std::mutex> l(m);
    r.oursFrames = distinct - frames0;
    r.oursDelivered = delivered - delivered0;
  }
  r.oursCpu = cpu1 - cpu0;
  r.refOk = ffmpeg.running() && refCpu0 >= 0 && refCpu1 >= 0 && refFrames1 > refFrames0;
  r.refCpu = refCpu1 - refCpu0;
  r.refFrames = refFrames1 - refFrames0;
  s->shutdown().wait();
  DisplayBackend::setCurrent(nullptr);
  return r;
}

// Seconds per call, best of a few rounds.
template <class F>
double timePerCall(F&& f, int calls) {
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) f();
    const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / calls;
    best = std::min(best, dt);
  }
  return best;
}

}  // namespace

int main() {
  double duration = 30;
  if (const char* env = getenv("BENCH_SCREEN_SECONDS")) duration = std::max(1.0, atof(env));
  Log::setLevel(1);  // the comparison is of capturing, not of writing info lines

  pid_t xvfb = -1;
  const std::string display = startXvfb(&xvfb);
  if (display.empty()) {
    fprintf(stderr, "bench_screen: cannot start Xvfb\n");
    return 1;
  }
  // BENCH_SCREEN_CASES: "moving", "idle" or both (the default), for profiling one of them.
  const std::string cases = getenv("BENCH_SCREEN_CASES") ? getenv("BENCH_SCREEN_CASES") : "moving,idle";

  printf("screen capture, 1920x1080 at 30 fps, %s s per run, ffmpeg x11grab on the same display over the same "
         "window, display %s\n",
         secondsText(duration).c_str(), display.c_str());
  int rc = 0;
  for (const bool idle : {false, true}) {
    if (cases.find(idle ? "idle" : "moving") == std::string::npos) continue;
    const pid_t animator = idle ? -1 : startAnimator(display);
    printf("%s\n", idle ? "an idle screen (x11grab still grabs every frame):"
                        : "a moving screen (a 256x256 corner redrawn every 5 ms):");
    for (const bool repeats : {false, true}) {
      const Result r = measure(display, duration, repeats);
      const double ours = r.oursFrames ? r.oursCpu / double(r.oursFrames) : 0;
      printf("  %s:\n", repeats ? "screen input with its repeat timer (as a capture session uses it)"
                                 : "capture: the shared display stream alone");
      printf("    ours:   %zu frames captured, %zu delivered, %.4f s CPU, %.3f ms CPU per captured frame\n",
             r.oursFrames, r.oursDelivered, r.oursCpu, ours * 1e3);
      std::vector<std::pair<double, std::string>> byCpu;
      for (const auto& [name, cpu] : r.oursThreads)
        if (cpu > 0.0005) byCpu.emplace_back(cpu, name);
      std::sort(byCpu.rbegin(), byCpu.rend());
      printf("    ours by thread:");
      for (const auto& [cpu, name] : byCpu) printf(" %s %.4f s;", name.c_str(), cpu);
      printf("\n");
      if (!r.refOk) {
        printf("    ffmpeg x11grab: did not run; no ratio\n");
        rc = 1;
        continue;
      }
      const double ref = r.refCpu / double(r.refFrames);
      printf("    ffmpeg: %zu frames, %.4f s CPU, %.3f ms CPU per frame\n", r.refFrames, r.refCpu, ref * 1e3);
      if (idle) {
        // Nothing to capture: what each costs over the same window, while x11grab grabs every frame.
        printf("    ratio (ours / ffmpeg, CPU over the same window): %.3fx%s\n", r.oursCpu / r.refCpu,
               repeats ? "" : " (goal <= 0.2x)");
        continue;
      }
      printf("    ratio (ours / ffmpeg, CPU per captured frame): %.2fx%s\n", ours / ref,
             repeats ? "" : " (goal <= 1.0x)");
      if (repeats)
        printf("    ratio (ours / ffmpeg, CPU per delivered frame): %.2fx\n",
               (r.oursDelivered ? r.oursCpu / double(r.oursDelivered) : 0) / ref);
    }
    stopChild(animator);
  }
  stopChild(xvfb);

  // Processor crop against memcpy of the same bytes.
  OGLHelper helper([]() -> std::unique_ptr<GpuContext> { return nullptr; });
  auto src = Surface::make(1920, 1080, 4, kCVPixelFormatType_32BGRA, 1920 * 4);
  auto dst = Surface::make(1280, 720, 4, kCVPixelFormatType_32BGRA);
  memset(src->baseAddress(), 0x5A, src->allocationSize());
  std::vector<uint8_t> from(size_t(1280) * 720 * 4, 0x5A), to(from.size());
  const Rect rect{320, 180, 1280, 720};
  const double crop = timePerCall([&] { helper.copySubRectOnCPU(src, dst, rect); }, 200);
  const double copy = timePerCall([&] { memcpy(to.data(), from.data(), from.size()); asm volatile("" ::: "memory"); }, 200);
  printf("processor crop 1280x720 of 1920x1080: %.3f ms; memcpy of the same %zu bytes: %.3f ms\n", crop * 1e3,
         from.size(), copy * 1e3);
  printf("  ratio (crop / memcpy): %.2fx (goal <= 1.5x)\n", crop / copy);
  return rc;
}

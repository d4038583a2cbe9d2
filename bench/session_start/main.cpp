// Start-up benchmark: the time from a capture session's `buildRecord` and `startPreview` to their
// reports when a microphone takes part (goal: under 0.2 s each), against the same build of the screen
// alone, measured in the same run (no microphone, so none of the sound server's round trips). Each is
// the median of BENCH_SESSION_START_RUNS runs (5 by default), each run on a new session.
//
// Runs on a desktop with a microphone: `tests/env/with-desktop build/bench_session_start` (the test
// desktop has the microphone "brevant_mic"; BENCH_SESSION_START_MICROPHONE names another).
//
// Before (3 runs): build with the microphone alone 3024 ms, with the screen too 3012 ms, preview with the
// microphone 3001 ms, against 2.1 ms for the screen alone: the start of the microphone's stream sat out
// the sound server's whole 3 s wait bound, as nothing woke the wait when the server had answered.
// Now (5 runs, the 15-core machine shared with other builds): 4.3 ms, 4.0 ms and 0.7 ms, against 2.4 ms
// for the screen alone.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "CaptureSession/AggregateSession.h"
#include "Platform/Display/DisplayBackend.h"
#include "Utils/GlobalSettings.h"
#include "Utils/Log.h"
#include "support/SessionWaiter.h"

using namespace brevant;

namespace {

struct Setup {
  std::string screen;      // "" for none
  std::string microphone;  // "" for none
};

// The time from the measured operation to its report on a new session set up as asked; negative when a
// step failed.
double timeOnce(const Setup& setup, bool preview, const std::string& file) {
  auto session = AggregateSession::make();
  auto waiter = std::make_shared<bench::SessionWaiter>("bench_session_start");
  session->setDelegate(waiter);
  auto run = [&](const std::function<void(AggregateSession&)>& op, double* seconds = nullptr) {
    return waiter->call([session, op] { op(*session); }, seconds);
  };
  double seconds = -1;
  bool ok = true;
  if (!setup.screen.empty())
    ok = run([&](AggregateSession& s) { s.setVideoDevice(setup.screen); }) &&
         run([](AggregateSession& s) { s.setVideoType("1920 1080 p 30 1111970369"); });
  if (ok && !setup.microphone.empty())
    ok = run([&](AggregateSession& s) { s.setAudioDevice(setup.microphone); }) &&
         run([](AggregateSession& s) { s.setAudioType("48000.0 16 2"); });
  if (ok && preview) {
    ok = run([](AggregateSession& s) { s.startPreview(0); }, &seconds) &&
         run([](AggregateSession& s) { s.stopPreview(); });
  } else if (ok) {
    ok = run(
             [&](AggregateSession& s) {
               s.setRecordFilename(file);  // reports nothing
               s.buildRecord();
             },
             &seconds) &&
         run([](AggregateSession& s) { s.cancelRecord(); });
  }
  run([](AggregateSession& s) { s.shutDown(); });
  return ok ? seconds : -1;
}

double median(const Setup& setup, bool preview, const std::string& file, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const double t = timeOnce(setup, preview, file);
    if (t < 0) return -1;
    times.push_back(t);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    fprintf(
        stderr,
        "bench_session_start: needs a desktop; run it as tests/env/with-desktop build/bench_session_start\n");
    return 2;
  }
  const char* runsText = std::getenv("BENCH_SESSION_START_RUNS");
  const int runs = runsText ? std::max(1, std::atoi(runsText)) : 5;
  const char* micText = std::getenv("BENCH_SESSION_START_MICROPHONE");
  const std::string microphone = micText ? micText : "brevant_mic";
  char folder[] = "/tmp/bench-session-start.XXXXXX";
  if (!mkdtemp(folder)) return 1;
  GlobalSettings::setInstance(Value{{"logLevel", "error"}, {"recordingsDir", std::string(folder)}});
  Log::setLevel(int(Log::Levels::error));

  auto backend = DisplayBackend::current();
  if (!backend) {
    fprintf(stderr, "bench_session_start: no display\n");
    return 1;
  }
  const std::string screen = "screen-" + *backend->uuidFromDisplayId(backend->mainDisplay());
  struct Measure {
    const char* what;
    Setup setup;
    bool preview;
    double seconds = -1;
  };
  Measure measures[] = {
      {"buildRecord, screen alone (reference)", {screen, ""}, false},
      {"buildRecord, microphone alone", {"", microphone}, false},
      {"buildRecord, screen and microphone", {screen, microphone}, false},
      {"startPreview, microphone alone", {"", microphone}, true},
  };
  for (auto& m : measures) {
    m.seconds = median(m.setup, m.preview, "start.mp4", runs);
    if (m.seconds < 0) {
      fprintf(stderr, "bench_session_start: %s failed\n", m.what);
      return 1;
    }
  }
  printf("time from the call to its report, median of %d runs (goal with a microphone: < 200 ms)\n", runs);
  for (const auto& m : measures)
    printf("  %-40s %7.1f ms  (%.1fx the reference)\n", m.what, m.seconds * 1000,
           m.seconds / measures[0].seconds);
  std::filesystem::remove_all(folder);
  return 0;
}

// A recording process for the recording writer's tests: opens a new file with H.264 + AAC through the
// recording writer, records synthetic frames and PCM, and then either shuts down without finalising
// (the file stays open for a later process) or keeps recording in real time until it is killed.
//
//   asset_writer_child --out F [--seconds T] [--then shutdown|record-until-killed] [--logs DIR]
//                      [--fsize BYTES]
//
// Prints "OPENED <ms>", then "DONE <ms>" after the shut-down, or "READY" once T seconds are in the file
// (it then records on until killed or its standard input closes), and "ERROR <text>" for any failure.
// With --fsize the process may not write files beyond BYTES: the writer's failures are then printed as
// "REPORTED <domain> <code>" (the first error its events delegate received, after the stop) and
// "STOP <domain> <code>" (the stop's rejection) before the shut-down.
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "Mp4Writer/Mp4AssetWriterTestSupport.h"
#include "Utils/GlobalSettings.h"
#include "Utils/Log.h"

using namespace brevant;
using namespace brevant::testing;

namespace {

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

[[noreturn]] void fail(const std::string& what) {
  say("ERROR " + what);
  std::exit(1);
}

bool stdinClosed() {
  pollfd p{0, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;  // readable means the parent wrote or closed: either ends the recording
}

}  // namespace

int main(int argc, char** argv) {
  std::string out, then = "shutdown", logs = "/tmp";
  double seconds = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--out") out = v;
    else if (a == "--seconds") seconds = std::stod(v);
    else if (a == "--then") then = v;
    else if (a == "--logs") logs = v;
    else if (a == "--fsize") {
      // A write past the limit fails with EFBIG instead of ending the process.
      std::signal(SIGXFSZ, SIG_IGN);
      const rlim_t bytes = std::stoull(v);
      const rlimit limit{bytes, bytes};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) fail("setrlimit");
    }
    else fail("bad argument " + a);
  }
  if (out.empty()) fail("--out missing");
  GlobalSettings::setInstance(Value{{"logsDir", logs}, {"thumbnail", Value{{"enable", true}}}});
  Log::setLevel(2);

  auto events = std::make_shared<RecordingEvents>();
  auto writer = Mp4AssetWriter::make();
  MediaTime length;
  try {
    length = writer->open(events, out, videoSettings(320, 240), audioSettings(), MediaTime(1000, 1000)).wait();
  } catch (const Error& e) {
    fail("open " + e.localizedDescription());
  }
  say("OPENED " + std::to_string(std::llround(length.seconds() * 1000)));
  TimeAligner::instance().registerSession("child", length);

  const MediaTime start = captureNow();
  Feeder feeder(writer, FeedPlan{});
  feeder.colour = [](int64_t i) { return i < 4 ? Rgb{0x20, 0xd0, 0x20} : Rgb{0x20, 0x20, 0xd0}; };
  if (auto e = failureOf(writer->start(start))) fail("start " + messageOf(e));
  feeder.feed(start, seconds);

  if (then == "shutdown") {
    if (auto e = failureOf(writer->stop())) {
      const auto reported = events->errors();
      if (reported.empty()) fail("stop " + messageOf(e));
      say("REPORTED " + reported.front().domain() + " " + std::to_string(reported.front().code()));
      say("STOP " + e->domain() + " " + std::to_string(e->code()));
    }
    const MediaTime duration = writer->duration();
    if (auto e = failureOf(writer->shutdown())) fail("shutdown " + messageOf(e));
    Log::flushForTesting();
    say("DONE " + std::to_string(std::llround(duration.seconds() * 1000)));
    return 0;
  }
  if (then != "record-until-killed") fail("bad --then " + then);

  // Wait (bounded) until the fed seconds have reached the file, then go on in real time: the kill
  // comes in the middle of a recording.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (writer->duration().seconds() < seconds - 0.5) {
    if (std::chrono::steady_clock::now() > deadline) fail("the file did not grow");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  say("READY");
  const auto wallStart = std::chrono::steady_clock::now();
  for (int64_t chunk = 0; !stdinClosed(); ++chunk) {
    feeder.feed(plusSeconds(start, seconds + 0.1 * double(chunk)), 0.1);
    std::this_thread::sleep_until(wallStart + std::chrono::milliseconds(100 * (chunk + 1)));
  }
  return 0;
}

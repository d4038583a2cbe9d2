// A recording process for crash tests: writes real H.264 + AAC packets (an Annex-B and an ADTS file,
// looped with rising times) through the sink bridge, and can stop at a moment to be killed there.
//
//   mp4_sink_child --out F --h264 V --adts A --width W --height H --fps N
//                  [--append] [--seconds T] [--pause-at before-first|after-samples|finalize]
//                  [--finalize INFO] [--fsize BYTES] [--save-interval MS] [--log-level N]
//
// Prints "OPENED <ms>" (the existing file's length), "READY" when it waits at its moment (it then
// blocks until killed or its standard input closes), "ERROR <domain> <code>" for every reported error,
// "EOS <count>", "FINALIZED <count>" and "DONE".
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Mp4Writer/Mp4SinkImpl.h"
#include "Utils/Log.h"
#include "support/MediaFixtures.h"
#include "support/SinkTestDelegate.h"
#include "support/SinkTestSamples.h"

using namespace brevant;

namespace {

struct Options {
  std::string out, h264, adts, pauseAt, finalizeInfo;
  int width = 0, height = 0, fps = 30;
  bool append = false, finalize = false;
  double seconds = 0;  // 0: one pass of the clip
  uint64_t fsize = 0;
  uint32_t saveInterval = 1000;
  int logLevel = 0;  // the parent reads our standard output; no log files in its folder by default
};

[[noreturn]] void usage(const char* what) {
  std::fprintf(stderr, "mp4_sink_child: bad argument %s\n", what);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) usage(a.c_str());
      return argv[++i];
    };
    if (a == "--out")
      o.out = next();
    else if (a == "--h264")
      o.h264 = next();
    else if (a == "--adts")
      o.adts = next();
    else if (a == "--width")
      o.width = std::stoi(next());
    else if (a == "--height")
      o.height = std::stoi(next());
    else if (a == "--fps")
      o.fps = std::stoi(next());
    else if (a == "--append")
      o.append = true;
    else if (a == "--seconds")
      o.seconds = std::stod(next());
    else if (a == "--pause-at")
      o.pauseAt = next();
    else if (a == "--finalize") {
      o.finalize = true;
      o.finalizeInfo = next();
    } else if (a == "--fsize")
      o.fsize = std::stoull(next());
    else if (a == "--log-level")
      o.logLevel = std::stoi(next());
    else if (a == "--save-interval")
      o.saveInterval = static_cast<uint32_t>(std::stoul(next()));
    else
      usage(a.c_str());
  }
  if (o.out.empty() || o.h264.empty() || o.adts.empty() || o.width <= 0 || o.height <= 0) usage("(missing)");
  return o;
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Waits to be killed; returns when the parent closes our standard input.
void waitHere() {
  say("READY");
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  Log::setLevel(o.logLevel);
  const auto video = fixtures::parseAnnexBStream(fixtures::readFileBytes(o.h264), o.width, o.height, o.fps);
  const auto audio = fixtures::parseAdts(fixtures::readFileBytes(o.adts));
  if (video.frames.empty() || audio.frames.empty() || audio.sampleRate <= 0) usage("(media)");
  constexpr int kBitRatePerChannel = 64000;

  if (o.fsize) {
    std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
    struct rlimit limit {
      o.fsize, o.fsize
    };
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) usage("--fsize");
  }

  auto delegate = testing::SinkTestDelegate::make("child.writer");
  std::unique_ptr<Mp4SinkImpl> impl;
  std::optional<Error> openError;
  uint64_t existingMs = 0;
  delegate->onQueue([&] {
    impl = std::make_unique<Mp4SinkImpl>(
        delegate, o.out,
        o.append ? MF_FILE_OPENMODE::MF_OPENMODE_APPEND_IF_EXIST : MF_FILE_OPENMODE::MF_FILE_OPENMODE_NEW,
        testing::makeVideoSettings(o.width, o.height, o.fps),
        testing::makeAudioSettings(audio.sampleRate, audio.channels, kBitRatePerChannel), o.saveInterval,
        [&](const std::optional<Error>& e, uint64_t ms) {
          openError = e;
          existingMs = ms;
        });
  });
  if (openError) {
    say("ERROR " + openError->domain() + " " + std::to_string(openError->code()));
    return 1;
  }
  say("OPENED " + std::to_string(existingMs));

  // Both tracks continue at the file's length.
  const int64_t firstFrame = (int64_t(existingMs) * o.fps + 999) / 1000;
  const int64_t firstPacket = (int64_t(existingMs) * audio.sampleRate / 1024 + 999) / 1000;
  const double seconds = o.seconds > 0 ? o.seconds : double(video.frames.size()) / o.fps;
  const auto nv = int64_t(video.frames.size());
  const auto na = int64_t(audio.frames.size());
  const int64_t wantVideo = std::llround(seconds * o.fps);
  const int64_t wantAudio = std::llround(seconds * audio.sampleRate / 1024.0);
  std::vector<SampleBufferPtr> samples;
  for (int64_t k = 0; k * nv < wantVideo; ++k) {
    auto v = fixtures::makeVideoSamples(video, firstFrame + k * nv);
    for (int64_t i = 0; i < nv && k * nv + i < wantVideo; ++i) samples.push_back(v[size_t(i)]);
  }
  for (int64_t k = 0; k * na < wantAudio; ++k) {
    auto a = fixtures::makeAudioSamples(audio, kBitRatePerChannel, firstPacket + k * na);
    for (int64_t i = 0; i < na && k * na + i < wantAudio; ++i) samples.push_back(a[size_t(i)]);
  }
  std::stable_sort(samples.begin(), samples.end(), [](const SampleBufferPtr& x, const SampleBufferPtr& y) {
    return x->decodeTimeStamp() < y->decodeTimeStamp();
  });

  delegate->onQueue([&] { impl->start(MediaTime::zero()); });
  delegate->drain();
  if (o.pauseAt == "before-first") waitHere();
  for (size_t i = 0; i < samples.size(); i += 16) {
    delegate->onQueue([&] {
      for (size_t j = i; j < std::min(samples.size(), i + 16); ++j) impl->append(samples[j]);
    });
  }
  delegate->drain();
  if (o.pauseAt == "after-samples") waitHere();
  delegate->onQueue([&] { impl->stop(); });
  delegate->drain();
  if (o.finalize) {
    delegate->onQueue([&] { impl->finalize(o.finalizeInfo); });
    if (o.pauseAt == "finalize") waitHere();
    delegate->drain();
  }
  delegate->onQueue([&] { impl->shutdown(); });
  delegate->drain();
  for (const auto& e : delegate->errors()) say("ERROR " + e.domain() + " " + std::to_string(e.code()));
  say("EOS " + std::to_string(delegate->endOfSegmentCount()));
  say("FINALIZED " + std::to_string(delegate->finalizeCount()));
  say("DONE");
  Log::flushForTesting();
  return 0;
}

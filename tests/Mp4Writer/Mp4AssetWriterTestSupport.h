// Driving a recording writer as the capture session does, for the writer's tests and its child program:
// an events delegate that keeps the reported errors, a feeder that appends synthetic frames and PCM on a
// capture clock it stamps itself (so a test can feed faster than real time), and readers of what the
// file holds (ffprobe packet times, the producer text of the user-data box). Test thread only, except
// the events delegate, which any thread may call.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "Mp4Writer/TimeAligner.h"
#include "Mp4Writer/Mp4AssetWriter.h"
#include "Platform/Media/MediaSettingsKeys.h"
#include "Platform/Media/MediaTime.h"
#include "Utils/Log.h"
#include "support/MediaFixtures.h"
#include "support/RecordingInputs.h"
#include "support/TestFiles.h"

namespace brevant::testing {

class RecordingEvents : public AppEventsDelegate {
 public:
  void onSuccess(std::optional<Value>) override {}
  void onError(const Error& error) override {
    std::lock_guard lock(_mutex);
    _errors.push_back(error);
  }
  void onRaiseEvent(const std::string&, const Value&) override {}
  void onShutdown() override {}
  std::vector<Error> errors() const {
    std::lock_guard lock(_mutex);
    return _errors;
  }

 private:
  mutable std::mutex _mutex;
  std::vector<Error> _errors;
};

// Every log line composed while it lives (at the levels the logger lets through).
class LogLines {
 public:
  LogLines() {
    Log::setCaptureForTesting([this](const std::string& line) {
      std::lock_guard lock(_mutex);
      _lines.push_back(line);
    });
  }
  ~LogLines() { Log::setCaptureForTesting(nullptr); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;
  // How many lines hold `text`.
  int count(const std::string& text) {
    std::lock_guard lock(_mutex);
    return int(std::count_if(_lines.begin(), _lines.end(),
                             [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }

 private:
  std::mutex _mutex;
  std::vector<std::string> _lines;
};

// The outcome of a promise: waits for it; the error when it was rejected.
template <class T>
std::optional<Error> failureOf(const Promise<T>& promise) {
  try {
    promise.wait();
    return std::nullopt;
  } catch (const Error& e) {
    return e;
  }
}

inline std::string messageOf(const std::optional<Error>& error) {
  return error ? error->localizedDescription() : std::string("(no error)");
}

// Now on the capture clock (CLOCK_MONOTONIC), in nanoseconds.
inline MediaTime captureNow() { return MediaTime(monotonicNanoseconds(), 1000000000); }
inline MediaTime plusSeconds(const MediaTime& t, double seconds) {
  return t + MediaTime(std::llround(seconds * 1e9), 1000000000);
}

struct Rgb {
  uint8_t r = 0x80, g = 0x80, b = 0x80;
  bool operator<(const Rgb& o) const { return std::tie(r, g, b) < std::tie(o.r, o.g, o.b); }
};

struct FeedPlan {
  int width = 320, height = 240;
  double fps = 30;
  int audioFrames = 480;  // 10 ms at 48 kHz
  int sampleRate = 48000;
  bool video = true, audio = true;
};

// Appends captured samples to a writer in time order. Frames of one colour share their pixels, so a long
// fast feed costs little memory.
class Feeder {
 public:
  Feeder(std::shared_ptr<Mp4AssetWriter> writer, FeedPlan plan) : _writer(std::move(writer)), _plan(plan) {}

  // The colour of video frame number i (counted over the feeder's life).
  std::function<Rgb(int64_t)> colour = [](int64_t) { return Rgb{}; };

  // `seconds` of capture from capture time `from`: frames at from + i / fps, PCM buffers back to back.
  void feed(const MediaTime& from, double seconds) {
    const int64_t frames = _plan.video ? std::llround(seconds * _plan.fps) : 0;
    const int64_t buffers = _plan.audio ? std::llround(seconds * _plan.sampleRate / _plan.audioFrames) : 0;
    int64_t i = 0, k = 0;
    while (i < frames || k < buffers) {
      const double tv = i < frames ? double(i) / _plan.fps : INFINITY;
      const double ta = k < buffers ? double(k) * _plan.audioFrames / _plan.sampleRate : INFINITY;
      if (tv <= ta) {
        appendFrame(plusSeconds(from, tv));
        ++i;
      } else {
        appendAudio(from + MediaTime(k * _plan.audioFrames, _plan.sampleRate));
        ++k;
      }
    }
  }
  void appendFrame(const MediaTime& pts) {
    const Rgb c = colour(_framesFed++);
    auto& frame = _frames[c];
    if (!frame) frame = makeVideoFrame(_plan.width, _plan.height, c.b, c.g, c.r, MediaTime::zero());
    auto sample = SampleBuffer::makeForImage(frame->imageBuffer(), frame->formatDescription(),
                                             SampleTimingInfo{MediaTime(1000, int32_t(std::lround(_plan.fps * 1000))),
                                                              pts, MediaTime::invalid()});
    _writer->append(sample, AVMediaTypeVideo);
  }
  void appendAudio(const MediaTime& pts) {
    _writer->append(makePcmBuffer(_plan.audioFrames, _audioFramesFed, pts, _plan.sampleRate), AVMediaTypeAudio);
    _audioFramesFed += _plan.audioFrames;
  }
  int64_t framesFed() const { return _framesFed; }

 private:
  std::shared_ptr<Mp4AssetWriter> _writer;
  FeedPlan _plan;
  std::map<Rgb, SampleBufferPtr> _frames;
  int64_t _framesFed = 0;
  int64_t _audioFramesFed = 0;
};

// The end of the last packet of the first stream of a kind ("v" or "a"), in seconds: the largest
// pts + duration; -1 when ffprobe finds none.
inline double streamEnd(const std::string& path, const std::string& kind) {
  std::string out;
  if (runCommand("ffprobe -v error -select_streams " + kind + ":0 -show_entries packet=pts_time,duration_time -of csv=p=0 " +
                     shellQuote(path),
                 &out) != 0) {
    return -1;
  }
  double end = -1;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    double pts = 0, dur = 0;
    char comma = 0;
    std::istringstream fields(line);
    if (fields >> pts >> comma >> dur) end = std::max(end, pts + dur);
  }
  return end;
}

// The text of the producer entry of the user-data box (the stop information); none without the entry.
inline std::optional<std::string> producerText(const std::string& path) {
  const auto bytes = fixtures::readFileBytes(path);
  const std::string text(bytes.begin(), bytes.end());
  const size_t at = text.rfind(std::string("\xA9prd", 4));
  if (at == std::string::npos || at < 4) return std::nullopt;
  const auto* p = reinterpret_cast<const uint8_t*>(text.data() + at - 4);
  const size_t size = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | p[3];
  if (size < 8 || at - 4 + size > text.size()) return std::nullopt;
  return text.substr(at + 4, size - 8);
}

inline const fixtures::ProbeStream* streamOf(const fixtures::ProbeResult& probe, const std::string& type) {
  for (const auto& s : probe.streams)
    if (s.codecType == type) return &s;
  return nullptr;
}

}  // namespace brevant::testing

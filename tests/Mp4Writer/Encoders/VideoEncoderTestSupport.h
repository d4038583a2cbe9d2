// Fixtures of the video encoder's tests: settings, raw frames, a log capture, a recorder of the sample
// callback, and a compression session that records what is submitted to it. Test thread unless said.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "Mp4Writer/Encoders/VideoEncoder.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Media/MediaSettingsKeys.h"
#include "Utils/GlobalSettings.h"
#include "Utils/Log.h"

namespace brevant::videotest {

inline Value recordingProperties(int64_t maxKeyFrameInterval = 30, int64_t frameRate = 30) {
  return Value{{"AverageBitRate", 600000},
               {"ProfileLevel", "H264_Baseline_AutoLevel"},
               {"MaxKeyFrameInterval", maxKeyFrameInterval},
               {"ExpectedFrameRate", frameRate}};
}

inline DictRefPtr videoSettings(Value properties = recordingProperties(), int width = 64, int height = 48,
                                const std::string& codec = "avc1") {
  return std::make_shared<DictRef>(Value{{AVVideoCodecKey, codec},
                                         {AVVideoWidthKey, width},
                                         {AVVideoHeightKey, height},
                                         {AVVideoCompressionPropertiesKey, std::move(properties)}});
}

// A BGRA frame of one grey level with a bright block at a place that depends on `index`.
inline PixelBufferPtr bgraFrame(int width, int height, int grey, int index) {
  auto pb = PixelBuffer::make(kCVPixelFormatType_32BGRA, width, height);
  const int bx = (index * 2) % std::max(1, width - 8);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = pb->baseAddress(0) + size_t(y) * pb->bytesPerRow(0);
    for (int x = 0; x < width; ++x) {
      const uint8_t v = (x >= bx && x < bx + 8 && y < 8) ? 250 : uint8_t(grey);
      row[4 * x] = row[4 * x + 1] = row[4 * x + 2] = v;
      row[4 * x + 3] = 255;
    }
  }
  return pb;
}

inline SampleBufferPtr frameSample(const MediaTime& pts, const MediaTime& duration, PixelBufferPtr image) {
  auto format = FormatDescription::makeVideo(image->pixelFormat(), image->width(), image->height());
  return SampleBuffer::makeForImage(std::move(image), std::move(format),
                                    SampleTimingInfo{duration, pts, MediaTime::invalid()});
}

// A captured sample with a format but no image buffer.
inline SampleBufferPtr imagelessSample(const MediaTime& pts, const MediaTime& duration) {
  auto format = FormatDescription::makeVideo(kCVPixelFormatType_32BGRA, 64, 48);
  return SampleBuffer::make(BlockBuffer::make({1, 2, 3}), std::move(format), 1,
                            {SampleTimingInfo{duration, pts, MediaTime::invalid()}}, {3});
}

inline MediaTime ms(int64_t milliseconds) {
  return MediaTime(milliseconds, 1000);
}

// Collects every composed log line while it lives (any thread).
class LogCapture {
 public:
  LogCapture() {
    Log::setCaptureForTesting([this](const std::string& line) {
      std::lock_guard lock(_mutex);
      _lines.push_back(line);
    });
  }
  ~LogCapture() { Log::setCaptureForTesting(nullptr); }
  int count(const std::string& text) const {
    std::lock_guard lock(_mutex);
    int n = 0;
    for (const auto& l : _lines) n += l.find(text) != std::string::npos;
    return n;
  }
  bool contains(const std::string& text) const { return count(text) > 0; }
  std::string all() const {
    std::lock_guard lock(_mutex);
    std::string out;
    for (const auto& l : _lines) out += l + "\n";
    return out;
  }

 private:
  mutable std::mutex _mutex;
  std::vector<std::string> _lines;
};

// Sets process-wide settings for one test and restores the previous ones.
class ScopedGlobalSettings {
 public:
  explicit ScopedGlobalSettings(Value dict) : _previous(*GlobalSettings::instance()) {
    GlobalSettings::setInstance(std::move(dict));
  }
  ~ScopedGlobalSettings() { GlobalSettings::setInstance(_previous); }

 private:
  Value _previous;
};

// What reached the sample callback; checks that every call runs on the encoder's worker queue.
struct CallbackRecord {
  struct Call {
    std::optional<Error> error;
    SampleBufferPtr sample;
  };
  std::mutex mutex;
  std::vector<Call> calls;
  std::atomic<DispatchQueue*> queue{nullptr};
  std::atomic<int> offQueue{0};

  EncoderSampleCallback callback() {
    return [this](std::optional<Error> error, SampleBufferPtr sample) {
      if (DispatchQueue::current() != queue.load()) ++offQueue;
      std::lock_guard lock(mutex);
      calls.push_back({std::move(error), std::move(sample)});
    };
  }
  std::vector<SampleBufferPtr> samples() {
    std::lock_guard lock(mutex);
    std::vector<SampleBufferPtr> out;
    for (auto& c : calls)
      if (c.sample) out.push_back(c.sample);
    return out;
  }
  size_t size() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
};

// Runs every block already queued on the encoder's worker queue (hand-overs included).
inline void drain(const std::shared_ptr<VideoEncoder>& encoder) {
  encoder->workerQueue()->sync([] {});
}

// A session that encodes nothing: it records each submitted frame and emits a small sample with the
// frame's times. Stands in for the H.264 session where a test looks at what the encoder submits.
class RecordingSession final : public CompressionSession {
 public:
  struct Submitted {
    MediaTime pts;
    MediaTime duration;
    bool forced = false;
  };

  explicit RecordingSession(VideoEncoder* encoder, int width = 64, int height = 48)
      : CompressionSession(width, height, kCMVideoCodecType_H264, &VideoEncoder::compressionOutputCallback,
                           encoder) {}
  ~RecordingSession() override { invalidate(); }

  std::vector<Submitted> submitted() {
    std::lock_guard lock(_mutex);
    return _submitted;
  }

 protected:
  OSStatus applyProperty(const std::string&, const Value&) override { return noErr; }
  OSStatus readProperty(const std::string& key, Value& value) const override {
    if (key == kVTCompressionPropertyKey_ExpectedFrameRate) value = 30;
    return noErr;
  }
  Output encode(const Frame& frame) override {
    {
      std::lock_guard lock(_mutex);
      _submitted.push_back({frame.pts, frame.duration, frame.forceKeyFrame});
    }
    auto format = FormatDescription::makeVideo(kCMVideoCodecType_H264, width(), height());
    auto sample =
        SampleBuffer::make(BlockBuffer::make({0, 0, 0, 1, 0x65}), format, 1,
                           {SampleTimingInfo{frame.duration, frame.pts, MediaTime::invalid()}}, {5});
    return {noErr, std::move(sample)};
  }
  bool acceptsPixelFormat(uint32_t) const override { return true; }

 private:
  std::mutex _mutex;
  std::vector<Submitted> _submitted;
};

// An encoder whose session is replaced by a recording one (on its worker queue).
inline std::shared_ptr<RecordingSession> installRecordingSession(
    const std::shared_ptr<VideoEncoder>& encoder) {
  auto session = std::make_shared<RecordingSession>(encoder.get());
  encoder->workerQueue()->sync([&] {
    if (encoder->compressionSession()) encoder->compressionSession()->invalidate();
    encoder->setCompressionSession(session);
  });
  return session;
}

}  // namespace brevant::videotest

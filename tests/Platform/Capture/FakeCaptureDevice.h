// A capture device of tests: canned formats, and streams that hand on numbered samples from a thread
// of their own until stopped, or fail when told. The device is configured on the test thread; its
// streams run on their own threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "Platform/Capture/CaptureDevice.h"

namespace brevant::test {

class FakeCaptureStream;

class FakeCaptureDevice : public CaptureDevice, public std::enable_shared_from_this<FakeCaptureDevice> {
 public:
  FakeCaptureDevice(std::string id, MediaType type) : _id(std::move(id)), _type(type) {
    if (type == MediaType::video) {
      auto f = std::make_shared<CaptureDeviceFormat>();
      f->mediaType = MediaType::video;
      f->formatDescription = FormatDescription::makeVideo(kCVPixelFormatType_422YpCbCr8_yuvs, 640, 480);
      // A single fixed rate: 30 frames a second as both minimum and maximum, so both durations are
      // 1/30 s.
      f->videoSupportedFrameRateRanges = {{30, 30, MediaTime(1, 30), MediaTime(1, 30)}};
      _formats.push_back(f);
    } else {
      AudioStreamBasicDescription a;
      a.mSampleRate = 48000;
      a.mFormatID = kAudioFormatLinearPCM;
      a.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
      a.mChannelsPerFrame = 2;
      a.mBitsPerChannel = 16;
      // Two channels of 16 bits make 4 bytes a frame, and with one frame to a packet the packet
      // has the same size.
      a.mBytesPerFrame = a.mBytesPerPacket = 4;
      a.mFramesPerPacket = 1;
      auto f = std::make_shared<CaptureDeviceFormat>();
      f->mediaType = MediaType::audio;
      f->formatDescription = FormatDescription::makeAudio(a);
      _formats.push_back(f);
    }
    _active = _formats.front();
  }

  std::string uniqueID() const override { return _id; }
  std::string localizedName() const override { return "Fake " + _id; }
  std::string modelID() const override { return "fake"; }
  MediaType mediaType() const override { return _type; }
  bool isConnected() const override { return connected; }
  bool isSuspended() const override { return false; }
  std::vector<CaptureDeviceFormatPtr> formats() const override { return _formats; }
  CaptureDeviceFormatPtr activeFormat() const override { return _active; }
  MediaTime activeVideoMinFrameDuration() const override { return _frameDuration; }
  void lockForConfiguration() override {}
  void unlockForConfiguration() override {}
  // Takes whatever it is given: neither the lock nor membership in formats() is checked here.
  void setActiveFormat(const CaptureDeviceFormatPtr& format) override { _active = format; }
  void setActiveVideoMinFrameDuration(const MediaTime& d) override { _frameDuration = d; }
  std::unique_ptr<CaptureStream> openStream(const CaptureStreamConfig& config) override;

  std::atomic<bool> connected{true};
  std::optional<std::string> failOpen;   // openStream throws this
  // Read by the stream's thread without a lock, as is failAfter, so both must be set before the
  // stream starts.
  std::optional<std::string> failLater;  // the stream reports this after `failAfter` samples
  int failAfter = 3;
  // Set before failOpen is looked at, so a refused opening leaves its configuration here too,
  // while opened counts only the streams handed out.
  std::optional<CaptureStreamConfig> lastConfig;
  std::atomic<int> opened{0};

 private:
  std::string _id;
  MediaType _type;
  std::vector<CaptureDeviceFormatPtr> _formats;
  CaptureDeviceFormatPtr _active;
  MediaTime _frameDuration = MediaTime::invalid();
};

// Numbered samples: the presentation time's value is the number (timescale 1000).
class FakeCaptureStream : public CaptureStream {
 public:
  // Keeps a plain reference, so the device must outlive its streams.
  FakeCaptureStream(FakeCaptureDevice& device, CaptureDeviceFormatPtr format)
      : _device(device), _format(std::move(format)) {}
  ~FakeCaptureStream() override { stop(); }

  void start(CaptureSampleHandler onSample, CaptureErrorHandler onError) override {
    // Meant to be started once: assigning over a running std::thread ends the program, and _stop
    // is not cleared again after a stop.
    _thread = std::thread([this, onSample = std::move(onSample), onError = std::move(onError)] {
      for (int64_t n = 0; !_stop.load(); ++n) {
        // Tested before the sample is made, so the error takes the place of sample failAfter: with
        // 3, samples 0, 1 and 2 arrive, then the error, then nothing.
        if (_device.failLater && n == _device.failAfter) {
          onError(Error(NSPOSIXErrorDomain, 19, {{NSLocalizedDescriptionKey, *_device.failLater}}));
          return;
        }
        // The sample has timing and a format but no data: sample 7 is stamped 7/1000 s and lasts
        // 1/1000 s.
        auto sample = SampleBuffer::make(nullptr, _format->formatDescription, 1,
                                         {{MediaTime(1, 1000), MediaTime(n, 1000), MediaTime::invalid()}});
        onSample(sample);
        // At least 0.2 ms passes for each 1 ms of stamped time, so the stamps can run ahead of the
        // real clock.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  // Returns once the thread has ended, so no handler runs afterwards. It must not be called from a
  // handler, as a thread cannot join itself; a second call finds nothing to join.
  void stop() override {
    _stop = true;
    if (_thread.joinable()) _thread.join();
  }

 private:
  FakeCaptureDevice& _device;
  CaptureDeviceFormatPtr _format;
  std::thread _thread;
  std::atomic<bool> _stop{false};
};

// Defined down here because make_unique needs the complete FakeCaptureStream, and inline because
// the header may be included by several sources.
inline std::unique_ptr<CaptureStream> FakeCaptureDevice::openStream(const CaptureStreamConfig& config) {
  lastConfig = config;
  if (failOpen) throw PlatformException(*failOpen);
  ++opened;
  return std::make_unique<FakeCaptureStream>(*this, config.format);
}

}  // namespace brevant::test

// Fakes of the capture backends for session tests: cameras that send numbered BGRA frames, microphones
// that send a 1 kHz tone of a set amplitude as 16-bit PCM, both stamped on the engine clock from a thread of
// their own; a device list; a screen-lock source the test fires. Configured on the test thread; streams run
// on their own threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Capture/CaptureDevice.h"
#include "Platform/System/SystemEvents.h"

namespace brevant::test {

// The frame number of a fake camera frame (1 for its first) is written as 16 blocks in a 4 x 4 grid, bit 0
// top-left, white for a set bit; this reads it back from an 8-bit luma picture of the frame's size.
int readFrameNumber(const uint8_t* luma, int width, int height);

class FakeCaptureDevice : public CaptureDevice, public std::enable_shared_from_this<FakeCaptureDevice> {
 public:
  static std::shared_ptr<FakeCaptureDevice> camera(std::string id, int width = 320, int height = 240,
                                                   double fps = 30);
  static std::shared_ptr<FakeCaptureDevice> microphone(std::string id, int sampleRate = 48000,
                                                       int channels = 2);

  std::string uniqueID() const override { return _id; }
  std::string localizedName() const override { return "Fake " + _id; }
  std::string modelID() const override { return "fake"; }
  MediaType mediaType() const override { return _type; }
  bool isConnected() const override { return connected; }
  bool isSuspended() const override { return suspended; }
  std::vector<CaptureDeviceFormatPtr> formats() const override { return {_format}; }
  CaptureDeviceFormatPtr activeFormat() const override;
  MediaTime activeVideoMinFrameDuration() const override { return MediaTime::invalid(); }
  void lockForConfiguration() override;
  void unlockForConfiguration() override;
  void setActiveFormat(const CaptureDeviceFormatPtr& format) override;
  void setActiveVideoMinFrameDuration(const MediaTime&) override {}
  std::unique_ptr<CaptureStream> openStream(const CaptureStreamConfig& config) override;

  // Ends every running stream of the device with this error, as an unplugged device does.
  void failStreams(const std::string& description);

  std::atomic<bool> connected{true};
  std::atomic<bool> suspended{false};
  std::atomic<bool> refuseLock{false};
  // Microphones: the peak of the tone (full scale 1), read at each buffer; while `withhold` is set, the
  // streams keep their pace but send nothing (a device that has not begun to deliver).
  std::atomic<double> amplitude{0.25};
  std::atomic<bool> withhold{false};
  // Samples sent by all streams of the device so far, and how many streams run now.
  std::atomic<int64_t> delivered{0};
  std::atomic<int> running{0};
  std::atomic<int> locked{0};
  const double fps;

 private:
  friend class FakeCaptureStream;
  FakeCaptureDevice(std::string id, MediaType type, FormatDescriptionPtr format, double fps);

  const std::string _id;
  const MediaType _type;
  const CaptureDeviceFormatPtr _format;
  mutable std::mutex _mutex;
  CaptureDeviceFormatPtr _active;
  std::vector<std::weak_ptr<class FakeStreamState>> _streams;
};
using FakeCaptureDevicePtr = std::shared_ptr<FakeCaptureDevice>;

class FakeDeviceBackend : public CaptureDeviceBackend {
 public:
  explicit FakeDeviceBackend(MediaType type, std::vector<CaptureDevicePtr> devices = {})
      : _type(type), _devices(std::move(devices)) {}
  MediaType mediaType() const override { return _type; }
  std::vector<CaptureDevicePtr> devices() override {
    std::lock_guard<std::mutex> lock(_mutex);
    return _devices;
  }
  CaptureDevicePtr deviceWithUniqueID(const std::string& uniqueID) override {
    for (auto& d : devices())
      if (d->uniqueID() == uniqueID) return d;
    return nullptr;
  }
  uint64_t addChangeObserver(std::function<void()>) override { return 1; }
  void removeChangeObserver(uint64_t) override {}
  void add(CaptureDevicePtr device) {
    std::lock_guard<std::mutex> lock(_mutex);
    _devices.push_back(std::move(device));
  }

 private:
  const MediaType _type;
  std::mutex _mutex;
  std::vector<CaptureDevicePtr> _devices;
};

class FakeSystemEvents : public SystemEventSource {
 public:
  uint64_t addScreenLockObserver(std::function<void(bool locked)> observer) override;
  uint64_t addSleepObserver(std::function<void(bool sleeping)> observer) override;
  void removeObserver(uint64_t token) override;
  // Calls every screen-lock observer on the calling thread.
  void fireScreenLock(bool locked);
  size_t observerCount() const;

 private:
  mutable std::mutex _mutex;
  uint64_t _next = 0;
  std::map<uint64_t, std::function<void(bool)>> _lock;
  std::map<uint64_t, std::function<void(bool)>> _sleep;
};

// The backends of a test: one camera list and one microphone list.
struct FakeDevices {
  std::shared_ptr<FakeDeviceBackend> cameras = std::make_shared<FakeDeviceBackend>(MediaType::video);
  std::shared_ptr<FakeDeviceBackend> microphones = std::make_shared<FakeDeviceBackend>(MediaType::audio);
  CaptureDevices devices() const { return CaptureDevices{cameras, microphones}; }
};

}  // namespace brevant::test

// Placeholder backends of the machine: no cameras, no microphones, no sleep or lock events. Stands in
// until the V4L2, PulseAudio and logind backends are part of the build.
#include <atomic>
#include <mutex>

#include "Platform/Capture/CaptureDevice.h"
#include "Platform/System/SystemEvents.h"

namespace brevant {

namespace {

class EmptyBackend final : public CaptureDeviceBackend {
 public:
  explicit EmptyBackend(MediaType type) : _type(type) {}
  MediaType mediaType() const override { return _type; }
  std::vector<CaptureDevicePtr> devices() override { return {}; }
  uint64_t addChangeObserver(std::function<void()>) override { return ++_next; }
  void removeChangeObserver(uint64_t) override {}

 private:
  const MediaType _type;
  std::atomic<uint64_t> _next{0};
};

class SilentEvents final : public SystemEventSource {
 public:
  uint64_t addScreenLockObserver(std::function<void(bool)>) override { return ++_next; }
  uint64_t addSleepObserver(std::function<void(bool)>) override { return ++_next; }
  void removeObserver(uint64_t) override {}

 private:
  std::atomic<uint64_t> _next{0};
};

}  // namespace

CaptureDevicePtr CaptureDeviceBackend::deviceWithUniqueID(const std::string& uniqueID) {
  for (auto& device : devices())
    if (device && device->uniqueID() == uniqueID) return device;
  return nullptr;
}

CaptureDevices CaptureDevices::system() {
  static const CaptureDevices devices{std::make_shared<EmptyBackend>(MediaType::video),
                                      std::make_shared<EmptyBackend>(MediaType::audio)};
  return devices;
}

std::shared_ptr<SystemEventSource> SystemEventSource::system() {
  static const auto source = std::make_shared<SilentEvents>();
  return source;
}

}  // namespace brevant

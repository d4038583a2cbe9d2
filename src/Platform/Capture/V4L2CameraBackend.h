// Cameras from V4L2: the capture nodes named video* in a device folder (/dev unless told otherwise),
// reached through a V4L2Device (the system's calls unless told otherwise). A camera's uniqueID comes
// from its bus (the same camera in the same port keeps it), never from the node's number. Hot-plug
// from inotify on the folder.
//
// Any thread; change observers run on the folder watcher's thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Platform/Capture/CaptureDevice.h"
#include "Platform/Capture/DeviceFolderWatcher.h"
#include "Platform/Capture/V4L2Device.h"

namespace brevant {

class V4L2CameraBackend : public CaptureDeviceBackend {
 public:
  explicit V4L2CameraBackend(std::string folder = "/dev", V4L2DevicePtr device = V4L2Device::system());
  ~V4L2CameraBackend() override;

  MediaType mediaType() const override { return MediaType::video; }
  std::vector<CaptureDevicePtr> devices() override;
  uint64_t addChangeObserver(std::function<void()> onChange) override;
  // Not from inside an observer (the last removal joins the watcher's thread).
  void removeChangeObserver(uint64_t token) override;

  const std::string& folder() const { return _folder; }

 private:
  const std::string _folder;
  const V4L2DevicePtr _device;

  std::mutex _mutex;
  std::map<uint64_t, std::function<void()>> _observers;
  uint64_t _next = 1;
  std::unique_ptr<DeviceFolderWatcher> _watcher;  // while there are observers
  bool _warnedNoFolder = false;
};

}  // namespace brevant

/*
 * Lists the cameras of a device folder and reports changes in it. devices() scans afresh on each
 * call: it collects the video* names, sorts them, probes each node and builds new camera objects
 * for those with usable formats. The folder watcher lives from the first change observer to the
 * last one's removal. _mutex guards the observers, the watcher and the warning flag, and is not
 * held while nodes are probed or observers called.
 */
#include "Platform/Capture/V4L2CameraBackend.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Platform/Capture/V4L2Camera.h"
#include "Platform/LogSink.h"

namespace brevant {

namespace {
// video0 < video2 < video10.
bool byNodeNumber(const std::string& a, const std::string& b) {
  // A shorter name has the smaller number; plain text order would put video10 before video2.
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}
}  // namespace

V4L2CameraBackend::V4L2CameraBackend(std::string folder, V4L2DevicePtr device)
    : _folder(std::move(folder)), _device(device ? std::move(device) : V4L2Device::system()) {}

V4L2CameraBackend::~V4L2CameraBackend() {
  std::unique_ptr<DeviceFolderWatcher> watcher;
  {
    std::lock_guard lock(_mutex);
    watcher = std::move(_watcher);
  }
}

std::vector<CaptureDevicePtr> V4L2CameraBackend::devices() {
  std::vector<std::string> names;
  if (DIR* dir = opendir(_folder.c_str())) {
    while (const dirent* e = readdir(dir)) {
      if (std::strncmp(e->d_name, "video", 5) == 0) names.emplace_back(e->d_name);
    }
    closedir(dir);
  } else {
    std::lock_guard lock(_mutex);
    // Logged once per backend, since devices() may be called again and again.
    if (!_warnedNoFolder) PLOG_WARN("V4L2: cannot read %s: %s: no cameras", _folder.c_str(), std::strerror(errno));
    _warnedNoFolder = true;
    return {};
  }
  std::sort(names.begin(), names.end(), byNodeNumber);

  std::vector<CaptureDevicePtr> cameras;
  std::map<std::string, int> perBus;  // capture nodes seen on one bus: a second one gets a suffix
  for (const auto& name : names) {
    V4L2NodeInfo info;
    if (!probeV4L2Node(*_device, _folder + "/" + name, &info)) continue;
    if (info.formats.empty()) continue;
    const std::string bus = info.busInfo.empty() ? "node:" + name : info.busInfo;
    // The first node on a bus gets no suffix: two nodes on bus "usb-1" become "v4l2:usb-1" and
    // "v4l2:usb-1#1". The sort above decides which one is first.
    const int n = perBus[bus]++;
    info.uniqueID = "v4l2:" + bus + (n ? "#" + std::to_string(n) : "");
    cameras.push_back(std::make_shared<V4L2Camera>(std::move(info), _device));
  }
  return cameras;
}

uint64_t V4L2CameraBackend::addChangeObserver(std::function<void()> onChange) {
  std::lock_guard lock(_mutex);
  const uint64_t token = _next++;
  _observers.emplace(token, std::move(onChange));
  // If the watcher cannot start, the observer stays registered and the next call of
  // addChangeObserver tries again.
  if (!_watcher) {
    try {
      _watcher = std::make_unique<DeviceFolderWatcher>(_folder, "video", [this](const std::string&) {
        std::vector<std::function<void()>> calls;
        {
          // Copied under the lock and called outside it, so that an observer can call back into
          // this backend, for instance to add another observer.
          std::lock_guard lock(_mutex);
          for (const auto& [t, fn] : _observers) calls.push_back(fn);
        }
        for (const auto& fn : calls) fn();
      });
    } catch (const PlatformException& e) {
      PLOG_WARN("V4L2: no camera hot-plug: %s", e.description().c_str());
    }
  }
  return token;
}

void V4L2CameraBackend::removeChangeObserver(uint64_t token) {
  std::unique_ptr<DeviceFolderWatcher> watcher;
  {
    std::lock_guard lock(_mutex);
    _observers.erase(token);
    if (_observers.empty()) watcher = std::move(_watcher);
  }
  // Joined outside the lock: its thread may be waiting for the lock right now.
}

}  // namespace brevant

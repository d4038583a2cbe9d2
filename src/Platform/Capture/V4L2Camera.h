// One V4L2 capture node as a capture device, with the values of the scan that made it. It is suspended
// while its privacy control is on; while observed, a watch of its own follows the control's events.
// Any thread.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Platform/Capture/CaptureDevice.h"
#include "Platform/Capture/V4L2Device.h"
#include "Platform/Capture/V4L2PrivacyWatch.h"

namespace brevant {

struct V4L2NodeInfo {
  std::string path;     // the node, e.g. /dev/video0
  std::string uniqueID;  // from the bus the camera sits on: the same after re-plugging into that port
  std::string card;     // the name, as the driver gives it (made valid UTF-8)
  std::string driver;
  std::string busInfo;
  std::vector<CaptureDeviceFormatPtr> formats;
};

class V4L2Camera : public CaptureDevice {
 public:
  V4L2Camera(V4L2NodeInfo info, V4L2DevicePtr device);
  ~V4L2Camera() override;

  std::string uniqueID() const override { return _info.uniqueID; }
  std::string localizedName() const override { return _info.card; }
  std::string modelID() const override { return _info.driver; }
  MediaType mediaType() const override { return MediaType::video; }
  // The node is still there and still the same camera.
  bool isConnected() const override;
  // The privacy control is on: as its last event said while observed, else read from the node now.
  bool isSuspended() const override;
  // The first observer starts the watch of the control (none for a camera without one), the last one's
  // removal ends it.
  uint64_t addSuspendedObserver(std::function<void()> onChange) override;
  void removeSuspendedObserver(uint64_t token) override;

  std::vector<CaptureDeviceFormatPtr> formats() const override { return _info.formats; }
  CaptureDeviceFormatPtr activeFormat() const override;
  MediaTime activeVideoMinFrameDuration() const override;

  void lockForConfiguration() override;
  void unlockForConfiguration() override;
  void setActiveFormat(const CaptureDeviceFormatPtr& format) override;
  void setActiveVideoMinFrameDuration(const MediaTime& duration) override;

  std::unique_ptr<CaptureStream> openStream(const CaptureStreamConfig& config) override;

  const V4L2NodeInfo& info() const { return _info; }

 private:
  CaptureDeviceFormatPtr ownFormat(const CaptureDeviceFormatPtr& format) const;

  const V4L2NodeInfo _info;
  const V4L2DevicePtr _device;
  mutable std::mutex _mutex;
  CaptureDeviceFormatPtr _active;
  MediaTime _minFrameDuration = MediaTime::invalid();
  bool _locked = false;

  // Held while observers are called on the watch's thread, so that a removal waits for a running call.
  mutable std::mutex _observerMutex;
  std::map<uint64_t, std::function<void()>> _suspendedObservers;  // guarded by _observerMutex
  uint64_t _nextObserver = 1;
  std::unique_ptr<V4L2PrivacyWatch> _privacyWatch;  // guarded by _observerMutex, while observed
  std::atomic<bool> _watching{false};               // the watch runs: _privacyOn is the control's value
  std::atomic<bool> _privacyOn{false};
};

// Reads a node: its capabilities (a capture node that streams, not a metadata node) and formats. False
// when the node is no camera the engine can use. Any thread.
bool probeV4L2Node(V4L2Device& device, const std::string& path, V4L2NodeInfo* info);

}  // namespace brevant

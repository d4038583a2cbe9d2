// The device manager: the lists of cameras, screens and microphones, the device, power and mouse events,
// and the recovery and duration of recordings. Made on any thread (its first device scan runs there);
// after that every operation, scan and event runs on `workerQueue` (the main queue), except
// "mouse-click", raised on the mouse monitor's thread.
//
// A device manager is never destroyed: its device and sleep observers hold it and stay installed for the
// life of the process, so once its delegate is gone its events go nowhere. Every manager subscribes to
// the one mouse monitor of the process; the subscription holds the manager weakly and ends with it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Capture/CaptureDevice.h"
#include "Platform/Display/DisplayBackend.h"
#include "Platform/System/MouseMonitor.h"
#include "Platform/System/SystemEvents.h"
#include "Platform/Value.h"
#include "Utils/AppComponent.h"

namespace brevant {

class CaptureManager : public AppComponent, public std::enable_shared_from_this<CaptureManager> {
  struct Passkey {};

 public:
  // Sets the delegate, reads "deviceBlackList", installs the observers and runs the first device scan on
  // the calling thread, without events or log lines. The delegate is set first so that a device that comes
  // during construction (a scan queued behind the first one) is not reported to no one. `displays` null:
  // the display registry in use at each list. `mouseMonitor` null: no mouse clicks.
  static std::shared_ptr<CaptureManager> create(
      std::weak_ptr<AppEventsDelegate> delegate = {}, CaptureDevices devices = CaptureDevices::system(),
      SystemEventSourcePtr systemEvents = SystemEventSource::system(), DisplayBackendPtr displays = nullptr,
      MouseMonitorPtr mouseMonitor = MouseMonitor::forDisplay());
  // Where a list finds the display registry, asked at each list; a null answer: there is none.
  using DisplaySource = std::function<DisplayBackendPtr()>;
  static std::shared_ptr<CaptureManager> create(std::weak_ptr<AppEventsDelegate> delegate,
                                                CaptureDevices devices, SystemEventSourcePtr systemEvents,
                                                DisplaySource displays, MouseMonitorPtr mouseMonitor);
  CaptureManager(Passkey, CaptureDevices devices, SystemEventSourcePtr systemEvents, DisplaySource displays);
  ~CaptureManager() override;

  // Each reports once to the delegate, on the main queue.
  // Cameras then screens: {"friendly_name", "device_id", "capture_type", "bounds"}; fails with
  // "Failed to enumerate display list" when there is no display registry.
  void getVideoDeviceList();
  // Microphones with at least one accepted format.
  void getAudioDeviceList();
  // Closes an interrupted recording from its side files; success without a value.
  void recoverMP4File(const std::string& path, const std::optional<Value>& info);
  // Does nothing and reports nothing.
  void ping(const Value& value);
  // The file's duration in seconds.
  void getMediaFileDuration(const std::string& path);
  // Success without a value, then onShutdown. Stops nothing: the lists and events go on.
  void shutDown();

  // "screen-" followed by the display UUID's canonical text (upper case). Any thread.
  static std::string DeviceIdFromDisplayUUID(const std::string& displayUUID);
  // The device id of a display of the registry (null: the one in use). Throws the engine error
  // "CGDisplayCreateUUIDFromDisplayID failed for displayId N" when the display has no UUID. Any thread.
  static std::string DeviceIdFromDisplayID(DisplayId displayId, const DisplayBackendPtr& displays = nullptr);

  // The lowercased entries of "deviceBlackList" as they were when the manager was made.
  const std::vector<std::string>& deviceBlackList() const { return _deviceBlackList; }
  // The devices of the last scan (any thread; tests).
  std::vector<CaptureDevicePtr> deviceList() const;

  const DispatchQueuePtr workerQueue;

 private:
  void install(const MouseMonitorPtr& mouseMonitor);
  void onCaptureDeviceConnectionChanged(bool surpressEvents = false);
  // "suspended" is followed from the scan that lists a device until the scan that drops it.
  void observeSuspension(const CaptureDevicePtr& device);
  void endSuspensionObservation(const std::string& deviceId);
  void onSuspendedChanged(const CaptureDevice& device);
  void onSleep(bool sleeping);
  void onMouseUp(double x, double y);
  void raise(const std::string& name, const Value& data);
  bool excluded(const std::string& name) const;
  Value videoDeviceList();
  Value audioDeviceList();

  const CaptureDevices _devices;
  const SystemEventSourcePtr _systemEvents;
  const DisplaySource _displays;
  const std::vector<std::string> _deviceBlackList;
  // One scan at a time: the first runs on the constructing thread, so a scan queued meanwhile waits here.
  mutable std::mutex _scanMutex;
  std::vector<CaptureDevicePtr> _deviceList;  // guarded by _scanMutex
  struct SuspensionObservation {
    CaptureDevicePtr device;  // the object observed: that of the scan that listed the device first
    uint64_t token = 0;
  };
  // By device id; guarded by _scanMutex.
  std::map<std::string, SuspensionObservation> _suspensionObservations;
  std::unique_ptr<MouseMonitor::Subscription> _mouseSubscription;
};

}  // namespace brevant

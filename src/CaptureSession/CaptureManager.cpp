/*
 * Keeps a list of the attached capture devices and turns device, sleep and mouse changes into
 * delegate events. A backend change is posted to the worker queue, where a scan compares the
 * devices found with `_deviceList`, raises the differences and starts or ends the suspension
 * observers. The list calls start from the last scan's devices, but ask for connection, suspension
 * and displays at the time of the call. Scans and readers of the list share `_scanMutex`.
 * Observers can be installed only once a shared_ptr owns the manager, which is why create does it
 * and the constructor does not.
 */
#include "CaptureSession/CaptureManager.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>

#include "CaptureSession/AudioSettings.h"
#include "DisplayInputStream/ScreenDevice.h"
#include "Mp4Writer/Mp4AssetWriter.h"
#include "Mp4Writer/Mp4FileHelper.h"
#include "Platform/NumberText.h"
#include "Utils/EngineError.h"
#include "Utils/GlobalSettings.h"
#include "Utils/Log.h"
#include "Utils/TryCatch.h"

namespace brevant {

namespace {

constexpr const char* kScanFunction = "onCaptureDeviceConnectionChanged(notification:surpressEvents:)";
constexpr const char* kDeviceEvent = "on-device-status-change";

// Full Unicode lowercasing of a UTF-8 text.
std::string lowercased(const std::string& text) {
  std::string out;
  // toUTF8String appends, so `out` has to start empty. The root locale keeps the result
  // independent of the user's language: "I" becomes "i" on a Turkish system too.
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// A device's text as valid UTF-8: a name cut mid-character by its driver gets U+FFFD there.
std::string validUtf8(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toUTF8String(out);
  return out;
}

std::vector<std::string> readBlackList() {
  std::vector<std::string> entries =
      GlobalSettings::getStringArray("deviceBlackList").value_or(std::vector<std::string>{});
  // Lowercased once here, because `excluded` lowercases only the device name before it compares.
  for (auto& e : entries) e = lowercased(e);
  return entries;
}

// Keeps every device manager for the life of the process (they are never released: their observers
// hold them), also where the observers' holders are themselves unreachable.
void keepForever(std::shared_ptr<CaptureManager> manager) {
  // Both objects are allocated and never freed, so no static destructor releases the managers at
  // exit while other threads may still be calling them.
  static auto* mutex = new std::mutex();
  static auto* kept = new std::vector<std::shared_ptr<CaptureManager>>();
  std::lock_guard<std::mutex> lock(*mutex);
  kept->push_back(std::move(manager));
}

// The id is cleaned in the same way as in the device events, so an id from a list equals the one
// in an event.
Value deviceEntry(const std::string& name, const std::string& id, const char* type) {
  Value entry = Value::object();
  entry["friendly_name"] = validUtf8(name);
  entry["device_id"] = validUtf8(id);
  entry["capture_type"] = type;
  return entry;
}

}  // namespace

CaptureManager::CaptureManager(Passkey, CaptureDevices devices, SystemEventSourcePtr systemEvents,
                               DisplaySource displays)
    : workerQueue(DispatchQueue::main()),
      _devices(std::move(devices)),
      _systemEvents(std::move(systemEvents)),
      _displays(std::move(displays)),
      _deviceBlackList(readBlackList()) {}

CaptureManager::~CaptureManager() {
  // Each removal is guarded on its own, so a failure at one device does not keep the others from
  // being removed.
  for (const auto& [id, observation] : _suspensionObservations)
    interopDoCatchNoThrow([&] { observation.device->removeSuspendedObserver(observation.token); });
}

std::shared_ptr<CaptureManager> CaptureManager::create(std::weak_ptr<AppEventsDelegate> delegate,
                                                       CaptureDevices devices,
                                                       SystemEventSourcePtr systemEvents,
                                                       DisplayBackendPtr displays,
                                                       MouseMonitorPtr mouseMonitor) {
  DisplaySource source = DisplayBackend::current;
  if (displays) source = [displays] { return displays; };
  return create(std::move(delegate), std::move(devices), std::move(systemEvents), std::move(source),
                std::move(mouseMonitor));
}

std::shared_ptr<CaptureManager> CaptureManager::create(std::weak_ptr<AppEventsDelegate> delegate,
                                                       CaptureDevices devices,
                                                       SystemEventSourcePtr systemEvents,
                                                       DisplaySource displays, MouseMonitorPtr mouseMonitor) {
  auto manager = std::make_shared<CaptureManager>(Passkey{}, std::move(devices), std::move(systemEvents),
                                                  std::move(displays));
  manager->setDelegate(std::move(delegate));
  manager->install(mouseMonitor);
  // The handlers exist already: a device that comes now is taken up by a scan queued behind this one.
  manager->onCaptureDeviceConnectionChanged(true);
  keepForever(manager);
  return manager;
}

void CaptureManager::install(const MouseMonitorPtr& mouseMonitor) {
  auto self = shared_from_this();
  for (const auto& backend : {_devices.cameras, _devices.microphones}) {
    if (!backend) continue;
    // The change is posted, not handled in place, so the backend's thread does not have to wait
    // for `_scanMutex` or for the device queries.
    backend->addChangeObserver(
        [self] { asyncSafe(self->workerQueue, [self] { self->onCaptureDeviceConnectionChanged(false); }); });
  }
  if (_systemEvents) _systemEvents->addSleepObserver([self](bool sleeping) { self->onSleep(sleeping); });
  // Held weakly: the monitor is the process's, and outlives any one manager.
  std::weak_ptr<CaptureManager> weak = self;
  if (mouseMonitor)
    _mouseSubscription = mouseMonitor->subscribe([weak](double x, double y) {
      if (auto manager = weak.lock()) manager->onMouseUp(x, y);
    });
}

// Returns a copy made under the lock, so a caller can walk it while a scan replaces the list.
std::vector<CaptureDevicePtr> CaptureManager::deviceList() const {
  std::lock_guard<std::mutex> lock(_scanMutex);
  return _deviceList;
}

bool CaptureManager::excluded(const std::string& name) const {
  if (_deviceBlackList.empty()) return false;
  const std::string lower = lowercased(name);
  // An entry matches anywhere in the name: "cam" excludes "USB Camera". Empty entries are skipped
  // because an empty text is found in every name and would exclude all devices.
  return std::any_of(_deviceBlackList.begin(), _deviceBlackList.end(),
                     [&](const std::string& e) { return !e.empty() && lower.find(e) != std::string::npos; });
}

void CaptureManager::raise(const std::string& name, const Value& data) {
  if (auto d = delegate()) d->onRaiseEvent(name, data);
}

// Compares the old and new lists both ways by id. With A and B listed before and B and C found
// now, C is raised as "Added", then A as "Removed", and B keeps its observer. The mutex is held
// while events are raised, so a delegate must not call deviceList() from inside one of them.
void CaptureManager::onCaptureDeviceConnectionChanged(bool surpressEvents) {
  std::lock_guard<std::mutex> lock(_scanMutex);
  std::vector<CaptureDevicePtr> kept;
  for (const auto& backend : {_devices.cameras, _devices.microphones}) {
    if (!backend) continue;
    for (auto& device : backend->devices())
      if (device && !excluded(device->localizedName())) kept.push_back(device);
  }
  // Devices are rebuilt by every scan: the same device is the same id.
  auto listed = [](const std::vector<CaptureDevicePtr>& list, const CaptureDevicePtr& device) {
    const std::string id = device->uniqueID();
    return std::any_of(list.begin(), list.end(),
                       [&](const CaptureDevicePtr& d) { return d->uniqueID() == id; });
  };
  for (auto& device : kept) {
    if (listed(_deviceList, device)) continue;
    // Comes before the test for silence, since the devices found by the first, silent scan have to
    // be followed too.
    observeSuspension(device);
    if (surpressEvents) continue;
    raise(kDeviceEvent, Value{{"state", "Added"}, {"device_id", validUtf8(device->uniqueID())}});
    if (Log::IsINFOEnabled()) Log::info("added device " + device->localizedName(), __FILE__, kScanFunction);
  }
  for (auto& device : _deviceList) {
    if (listed(kept, device)) continue;
    endSuspensionObservation(device->uniqueID());
    if (surpressEvents) continue;
    raise(kDeviceEvent, Value{{"state", "Removed"}, {"device_id", validUtf8(device->uniqueID())}});
    if (Log::IsWARNEnabled())
      Log::warning("removed device " + device->localizedName(), __FILE__, kScanFunction);
  }
  // Replaced last, because both loops need the old list. Devices that stayed are now represented
  // by the new scan's objects.
  _deviceList = std::move(kept);
}

void CaptureManager::observeSuspension(const CaptureDevicePtr& device) {
  // Ends an observation still held under this id; otherwise the entry written below would
  // overwrite its token, and the old observer could no longer be removed.
  endSuspensionObservation(device->uniqueID());
  std::weak_ptr<CaptureManager> weak = weak_from_this();
  // A strong pointer to the device inside its own handler could keep the device alive through
  // itself.
  std::weak_ptr<CaptureDevice> weakDevice = device;
  interopDoCatchNoThrow([&] {
    const uint64_t token = device->addSuspendedObserver([weak, weakDevice] {
      auto self = weak.lock();
      auto observed = weakDevice.lock();
      if (self && observed) self->onSuspendedChanged(*observed);
    });
    // Stored only after the observer was added, so a failed attempt leaves no entry to remove. The
    // entry also keeps the observed object alive when later scans put a new object in the list.
    _suspensionObservations[device->uniqueID()] = SuspensionObservation{device, token};
  });
}

void CaptureManager::endSuspensionObservation(const std::string& deviceId) {
  auto it = _suspensionObservations.find(deviceId);
  if (it == _suspensionObservations.end()) return;
  // Copied before the erase, which destroys the entry; the copy keeps the device alive until its
  // observer is removed.
  const SuspensionObservation observation = it->second;
  _suspensionObservations.erase(it);
  interopDoCatchNoThrow([&] { observation.device->removeSuspendedObserver(observation.token); });
}

// Suspension uses the same event as plugging and unplugging, but `_deviceList` stays as it is: a
// suspended device is still listed there, and the list calls leave it out by their own test.
void CaptureManager::onSuspendedChanged(const CaptureDevice& device) {
  // Read here, at once, on the device's thread; raised on the worker queue.
  const char* state = device.isSuspended() ? "Removed" : "Added";
  const std::string id = validUtf8(device.uniqueID());
  auto self = shared_from_this();
  asyncSafe(workerQueue, [self, state, id] {
    self->raise(kDeviceEvent, Value{{"state", state}, {"device_id", id}});
  });
}

void CaptureManager::onSleep(bool sleeping) {
  // Called on the event source's thread. Going to sleep, it waits (a little) until the event is out,
  // since the machine may sleep as soon as this returns.
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared, not on the stack: if the wait below times out, the queued block still sets the flag
  // after this call has returned.
  auto done = std::make_shared<Done>();
  auto self = shared_from_this();
  asyncSafe(workerQueue, [self, sleeping, done] {
    Log::info("", __FILE__,
              sleeping ? "onWillSleepNotification(notification:)" : "onDidWakeNotification(notification:)");
    self->raise("power-sleep", Value(sleeping));
    std::lock_guard<std::mutex> lock(done->mutex);
    done->done = true;
    done->cv.notify_all();
  });
  // On the worker queue itself, waiting would hold up the very block that is waited for. Waking
  // needs no wait.
  if (!sleeping || workerQueue->isCurrent()) return;
  std::unique_lock<std::mutex> lock(done->mutex);
  // The predicate handles a block that finished before the wait began, and wakeups without a
  // notification.
  done->cv.wait_for(lock, std::chrono::seconds(2), [&] { return done->done; });
}

void CaptureManager::onMouseUp(double x, double y) {
  const std::string xs = secondsText(x), ys = secondsText(y);
  if (Log::IsINFOEnabled()) Log::info("mouse-click (" + xs + ", " + ys + ")", __FILE__, "init()");
  // The data is JSON text held in a string, not an object: x 10.5 and y 20 give
  // {"x":10.5,"y":20.0}.
  raise("mouse-click", Value("{\"x\":" + xs + ",\"y\":" + ys + "}"));
}

Value CaptureManager::videoDeviceList() {
  Log::debug("", __FILE__, __LINE__, "getVideoDeviceList()");
  Value list = Value::array();
  for (auto& device : deviceList()) {
    if (!device->hasMediaType(MediaType::video) || !device->isConnected() || device->isSuspended()) continue;
    list.push_back(deviceEntry(device->localizedName(), device->uniqueID(), "video"));
  }
  DisplayBackendPtr displays = _displays ? _displays() : nullptr;
  // Without a registry the call gives no list at all, not even the cameras gathered above.
  if (!displays) throw EngineError::unspecified("Failed to enumerate display list", "getVideoDeviceList()");
  for (DisplayId id : displays->onlineDisplays()) {
    // A mirroring display shows the same picture as its source, so only the source is listed.
    if (displays->mirrorsDisplay(id) != kNullDisplayId) {
      Log::info(std::to_string(id) + " is mirroring another display, skipping", __FILE__,
                "getVideoDeviceList()");
      continue;
    }
    const std::optional<std::string> uuid = displays->uuidFromDisplayId(id);
    if (!uuid) {
      Log::error("failed to retrieve UUIDRef for display " + std::to_string(id), __FILE__,
                 "getVideoDeviceList()");
      continue;
    }
    const std::string deviceId = DeviceIdFromDisplayUUID(*uuid);
    // Cuts off the seven characters of "screen-", so "screen-AB12" becomes "Display AB12". The
    // blacklist is tested against this name: an entry "display" excludes every screen, and part of
    // a UUID excludes a single one.
    const std::string name = "Display " + deviceId.substr(7);  // the UUID's canonical text
    if (excluded(name)) continue;
    const Rect b = displays->bounds(id);
    Value entry = deviceEntry(name, deviceId, "screen");
    entry["bounds"] = Value{{"x", b.x}, {"y", b.y}, {"width", b.width}, {"height", b.height}};
    list.push_back(std::move(entry));
  }
  if (Log::IsINFOEnabled())
    Log::info("video devices " + list.dump(-1, ' ', false, Value::error_handler_t::replace), __FILE__,
              "getVideoDeviceList()");
  return list;
}

Value CaptureManager::audioDeviceList() {
  Log::debug("", __FILE__, __LINE__, "getAudioDeviceList()");
  Value list = Value::array();
  for (auto& device : deviceList()) {
    if (!device->hasMediaType(MediaType::audio) || !device->isConnected() || device->isSuspended()) continue;
    if (excluded(device->localizedName())) continue;
    const auto formats = device->formats();
    // none_of is true for an empty list, so a device without formats is left out as well.
    if (std::none_of(formats.begin(), formats.end(),
                     [](const CaptureDeviceFormatPtr& f) { return f && checkAudioFormat(*f); }))
      continue;
    list.push_back(deviceEntry(device->localizedName(), device->uniqueID(), "audio"));
  }
  return list;
}

void CaptureManager::getVideoDeviceList() {
  auto self = shared_from_this();
  exec(workerQueue, [self] { return self->videoDeviceList(); });
}

void CaptureManager::getAudioDeviceList() {
  auto self = shared_from_this();
  exec(workerQueue, [self] { return self->audioDeviceList(); });
}

void CaptureManager::recoverMP4File(const std::string& path, const std::optional<Value>& info) {
  auto self = shared_from_this();
  // The delegate is fetched when the block runs, so one set after the call was queued is the one
  // used.
  exec(workerQueue, [self, path, info] { return Mp4AssetWriter::recover(self->delegate(), path, info); });
}

void CaptureManager::ping(const Value&) {}

void CaptureManager::getMediaFileDuration(const std::string& path) {
  exec(workerQueue, [path] { return Mp4FileHelper::getMediaFileDuration(path); });
}

void CaptureManager::shutDown() {
  exec(
      workerQueue, [] { Log::info("", __FILE__, "shutDown()"); }, true);
}

std::string CaptureManager::DeviceIdFromDisplayUUID(const std::string& displayUUID) {
  return screenDeviceId(displayUUID);
}

std::string CaptureManager::DeviceIdFromDisplayID(DisplayId displayId, const DisplayBackendPtr& displays) {
  DisplayBackendPtr registry = displays ? displays : DisplayBackend::current();
  // A missing registry and a display without a UUID both end in the error below; for display 5 its
  // text ends in "displayId 5".
  std::optional<std::string> uuid = registry ? registry->uuidFromDisplayId(displayId) : std::nullopt;
  if (!uuid)
    throw EngineError::unspecified(
        "CGDisplayCreateUUIDFromDisplayID failed for displayId " + std::to_string(displayId),
        "DeviceIdFromDisplayID(_:)");
  return DeviceIdFromDisplayUUID(*uuid);
}

}  // namespace brevant

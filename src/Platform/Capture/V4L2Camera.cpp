/*
 * Turns a V4L2 node into a camera device. probeV4L2Node fills a V4L2NodeInfo from the open node;
 * the camera keeps that record unchanged and reopens the node briefly for its connection and
 * privacy checks. Two mutexes split the changing state: _mutex guards the configuration,
 * _observerMutex the privacy observers and their watch. The setters need lockForConfiguration
 * first and only store values here. openStream hands the node's path and one of the camera's own
 * formats to a new stream, which opens the node for itself.
 */
#include "Platform/Capture/V4L2Camera.h"

#include <fcntl.h>
#include <linux/videodev2.h>

#include <cstring>

#include "Platform/Capture/DeviceText.h"
#include "Platform/Capture/V4L2CaptureStream.h"
#include "Platform/Capture/V4L2Formats.h"

namespace brevant {

namespace {
// The driver's text fields have a fixed size, so the length is capped at it in case no terminator
// is found.
std::string fixedText(const __u8* text, size_t size) {
  const auto* c = reinterpret_cast<const char*>(text);
  return validUtf8(std::string_view(c, strnlen(c, size)));
}

// Closes the node on every way out of a scope; a failed open leaves -1, which is not closed.
struct Fd {
  V4L2Device& device;
  int fd;
  ~Fd() {
    if (fd >= 0) device.close(fd);
  }
};
}  // namespace

bool probeV4L2Node(V4L2Device& device, const std::string& path, V4L2NodeInfo* info) {
  Fd node{device, device.open(path.c_str(), O_RDWR | O_NONBLOCK)};
  if (node.fd < 0) return false;
  v4l2_capability cap{};
  if (xioctl(device, node.fd, VIDIOC_QUERYCAP, &cap) < 0) return false;
  // device_caps describes this node alone, while capabilities covers the whole device: a camera's
  // metadata node would show video capture there too.
  const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
  if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING)) return false;  // metadata, output, ...
  info->path = path;
  info->card = fixedText(cap.card, sizeof(cap.card));
  info->driver = fixedText(cap.driver, sizeof(cap.driver));
  info->busInfo = fixedText(cap.bus_info, sizeof(cap.bus_info));
  // An empty name falls back to the driver's, then to the path, since the camera's error messages
  // use it.
  if (info->card.empty()) info->card = info->driver.empty() ? path : info->driver;
  info->formats = enumerateV4L2Formats(device, node.fd);
  return true;
}

V4L2Camera::V4L2Camera(V4L2NodeInfo info, V4L2DevicePtr device)
    : _info(std::move(info)), _device(std::move(device)) {
  // The first format the driver listed is the starting one; without formats _active stays null.
  if (!_info.formats.empty()) _active = _info.formats.front();
}

bool V4L2Camera::isConnected() const {
  Fd node{*_device, _device->open(_info.path.c_str(), O_RDWR | O_NONBLOCK)};
  if (node.fd < 0) return false;
  v4l2_capability cap{};
  if (xioctl(*_device, node.fd, VIDIOC_QUERYCAP, &cap) < 0) return false;
  // The path alone proves nothing: after re-plugging, another camera may have got the same node.
  return fixedText(cap.bus_info, sizeof(cap.bus_info)) == _info.busInfo &&
         fixedText(cap.card, sizeof(cap.card)) == _info.card;
}

V4L2Camera::~V4L2Camera() {
  // Declared outside the block so that the watch ends after the lock is released, as in
  // removeSuspendedObserver.
  std::unique_ptr<V4L2PrivacyWatch> watch;
  {
    std::lock_guard lock(_observerMutex);
    watch = std::move(_privacyWatch);
  }
}

bool V4L2Camera::isSuspended() const {
  // Without a watch the control is read from the node now. A node that cannot be opened, or gives
  // no value, counts as not suspended.
  if (_watching.load()) return _privacyOn.load();
  Fd node{*_device, _device->open(_info.path.c_str(), O_RDWR | O_NONBLOCK)};
  return node.fd >= 0 && readV4L2Privacy(*_device, node.fd).value_or(false);
}

uint64_t V4L2Camera::addSuspendedObserver(std::function<void()> onChange) {
  std::lock_guard lock(_observerMutex);
  const uint64_t token = _nextObserver++;
  _suspendedObservers.emplace(token, std::move(onChange));
  if (_suspendedObservers.size() == 1) {
    // The value is stored before the observers run, so one that asks isSuspended gets the new
    // state. They run with _observerMutex held, which is not recursive: an observer must not add
    // or remove observers.
    _privacyWatch = V4L2PrivacyWatch::start(_device, _info.path, [this](bool on) {
      _privacyOn = on;
      std::lock_guard lock(_observerMutex);
      for (const auto& [t, fn] : _suspendedObservers) fn();
    });
    if (_privacyWatch) {
      // The value comes before _watching, so that isSuspended never takes one left from an earlier
      // watch.
      _privacyOn = _privacyWatch->on();
      _watching = true;
    }
  }
  return token;
}

void V4L2Camera::removeSuspendedObserver(uint64_t token) {
  std::unique_ptr<V4L2PrivacyWatch> watch;
  {
    std::lock_guard lock(_observerMutex);
    if (!_suspendedObservers.erase(token)) return;
    if (_suspendedObservers.empty()) {
      _watching = false;
      watch = std::move(_privacyWatch);
    }
  }
  // Ended outside the lock: its thread may be waiting for the lock right now.
}

CaptureDeviceFormatPtr V4L2Camera::activeFormat() const {
  std::lock_guard lock(_mutex);
  return _active;
}

MediaTime V4L2Camera::activeVideoMinFrameDuration() const {
  std::lock_guard lock(_mutex);
  return _minFrameDuration;
}

void V4L2Camera::lockForConfiguration() {
  if (!isConnected()) throw PlatformException("The camera " + _info.card + " is not connected");
  std::lock_guard lock(_mutex);
  _locked = true;
}

void V4L2Camera::unlockForConfiguration() {
  std::lock_guard lock(_mutex);
  _locked = false;
}

CaptureDeviceFormatPtr V4L2Camera::ownFormat(const CaptureDeviceFormatPtr& format) const {
  if (!format || !format->formatDescription) return nullptr;
  // Compared by content as well as by pointer: a new scan builds new format objects, and one from
  // an earlier scan still has to match.
  for (const auto& f : _info.formats) {
    if (f == format || (f->formatDescription->equals(*format->formatDescription) &&
                        f->videoSupportedFrameRateRanges == format->videoSupportedFrameRateRanges))
      return f;
  }
  return nullptr;
}

void V4L2Camera::setActiveFormat(const CaptureDeviceFormatPtr& format) {
  // Looked up before the lock is taken: _info is const and needs none.
  const auto own = ownFormat(format);
  std::lock_guard lock(_mutex);
  if (!_locked) throw PlatformException("The camera " + _info.card + " is not locked for configuration");
  if (!own) throw PlatformException("The camera " + _info.card + " does not offer that format");
  // A duration chosen for the old format may lie outside the new one's ranges, so it is reset.
  // Setting the same format again keeps it.
  if (own != _active) _minFrameDuration = MediaTime::invalid();
  _active = own;
}

void V4L2Camera::setActiveVideoMinFrameDuration(const MediaTime& duration) {
  std::lock_guard lock(_mutex);
  if (!_locked) throw PlatformException("The camera " + _info.card + " is not locked for configuration");
  if (!duration.isValid()) {
    _minFrameDuration = MediaTime::invalid();
    return;
  }
  // One matching range is enough. A discrete rate has equal ends: a range of 1/30 to 1/30 takes
  // 1/30 and refuses 1/25.
  bool inRange = false;
  if (_active && duration.isNumeric()) {
    for (const auto& r : _active->videoSupportedFrameRateRanges)
      inRange |= duration >= r.minFrameDuration && duration <= r.maxFrameDuration;
  }
  if (!inRange) throw PlatformException("The camera " + _info.card + " does not offer that frame rate");
  _minFrameDuration = duration;
}

std::unique_ptr<CaptureStream> V4L2Camera::openStream(const CaptureStreamConfig& config) {
  CaptureStreamConfig c = config;
  // activeFormat takes _mutex itself, so it must not be held here.
  c.format = ownFormat(config.format ? config.format : activeFormat());
  if (!c.format) throw PlatformException("The camera " + _info.card + " was given a format it does not offer");
  return std::make_unique<V4L2CaptureStream>(_device, _info.path, _info.card, c);
}

}  // namespace brevant

/*
 * Supplies shared capture device code: building errors, observer functions that do nothing, and a
 * lookup by identifier.
 */
#include "Platform/Capture/CaptureDevice.h"

namespace brevant {

Error captureError(int64_t code, const std::string& description) {
  Value info = Value::object();
  info[NSLocalizedDescriptionKey] = description;
  return Error(CaptureErrorDomain, code, std::move(info));
}

// Drops the handler without calling it; 0 stands for no registration.
uint64_t CaptureDevice::addSuspendedObserver(std::function<void()>) {
  return 0;
}

void CaptureDevice::removeSuspendedObserver(uint64_t) {}

// Returns the first match, skipping null entries, or null when there is none.
CaptureDevicePtr CaptureDeviceBackend::deviceWithUniqueID(const std::string& uniqueID) {
  for (const auto& device : devices()) {
    if (device && device->uniqueID() == uniqueID) return device;
  }
  return nullptr;
}

}  // namespace brevant

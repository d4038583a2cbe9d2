#include "Platform/Capture/CaptureDevice.h"

namespace brevant {

CaptureDevicePtr CaptureDeviceBackend::deviceWithUniqueID(const std::string& uniqueID) {
  for (const auto& device : devices()) {
    if (device && device->uniqueID() == uniqueID) return device;
  }
  return nullptr;
}

}  // namespace brevant

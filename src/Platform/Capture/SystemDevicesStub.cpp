// Stand-in for the machine's device backends until they are built: no backend, so nothing is listed.
// Goes away with them.
#include "Platform/Capture/CaptureDevice.h"

namespace brevant {

CaptureDevicePtr CaptureDeviceBackend::deviceWithUniqueID(const std::string& uniqueID) {
  for (auto& d : devices())
    if (d->uniqueID() == uniqueID) return d;
  return nullptr;
}

CaptureDevices CaptureDevices::system() {
  return {};
}

}  // namespace brevant

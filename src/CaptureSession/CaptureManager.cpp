#include "CaptureSession/CaptureManager.h"

#include "DisplayInputStream/ScreenDevice.h"

namespace brevant {

std::string CaptureManager::DeviceIdFromDisplayUUID(const std::string& displayUUID) {
  return screenDeviceId(displayUUID);
}

}  // namespace brevant

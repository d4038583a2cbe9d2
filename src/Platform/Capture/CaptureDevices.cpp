#include "Platform/Capture/CaptureDevice.h"
#include "Platform/Capture/Pulse/PulseMicrophoneBackend.h"
#include "Platform/Capture/V4L2CameraBackend.h"

namespace brevant {

CaptureDevices CaptureDevices::system() {
  // Made on first use and kept for the process, so that every user lists and opens the same devices.
  static const CaptureDevices devices{std::make_shared<V4L2CameraBackend>("/dev"),
                                      std::make_shared<PulseMicrophoneBackend>()};
  return devices;
}

}  // namespace brevant

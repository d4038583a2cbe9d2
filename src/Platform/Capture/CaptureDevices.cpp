#include "Platform/Capture/CaptureDevice.h"
#include "Platform/Capture/Pulse/PulseMicrophoneBackend.h"
#include "Platform/Capture/V4L2CameraBackend.h"

namespace brevant {

CaptureDevices CaptureDevices::system() {
  // Made on first use and kept for the process (never destroyed: their threads may still be needed
  // while other objects go at exit), so that every user lists and opens the same devices.
  static const auto* devices = new CaptureDevices{std::make_shared<V4L2CameraBackend>("/dev"),
                                                  std::make_shared<PulseMicrophoneBackend>()};
  return *devices;
}

}  // namespace brevant

// The device manager. For now only its class-level helper. Stateless; any thread.
#pragma once

#include <string>

namespace brevant {

class CaptureManager {
 public:
  // "screen-" followed by the display UUID's canonical text (upper case).
  static std::string DeviceIdFromDisplayUUID(const std::string& displayUUID);
};

}  // namespace brevant

// The stand-in device manager of the addon's test build (see StandIn.h).
#pragma once

#include <memory>

#include "CaptureSession/StandIn.h"

namespace brevant {

// Holds no devices and no state of its own: each operation only echoes its arguments through
// answer().
class CaptureManager : public StandInComponent {
 public:
  static std::shared_ptr<CaptureManager> create() { return std::make_shared<CaptureManager>(); }
  void getVideoDeviceList() { answer("getVideoDeviceList", Value::array()); }
  void getAudioDeviceList() { answer("getAudioDeviceList", Value::array()); }
  // Only the path can ask for a failure, since answer() compares the first argument with "fail".
  // Missing options come back as null in second place.
  void recoverMP4File(const std::string& path, const std::optional<Value>& options) {
    answer("recoverMP4File", Value::array({path, opt(options)}));
  }
  void getMediaFileDuration(const std::string& path) { answer("getMediaFileDuration", Value::array({path})); }
  void shutDown() { answer("shutDown", Value::array()); }
};

}  // namespace brevant

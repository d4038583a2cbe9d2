// A camera's privacy control (V4L2_CID_PRIVACY), the switch or shutter that blinds it: read once, or
// followed through its control events (V4L2_EVENT_CTRL). A camera without the control is never private.
//
// The watch lives on one thread of its own, which owns its file descriptor (another than any stream's)
// and calls `onChange`; made and destroyed on the owner's thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "Platform/Capture/V4L2Device.h"

namespace brevant {

// The control's value on an open node; none when the node has no such control.
std::optional<bool> readV4L2Privacy(V4L2Device& device, int fd);

class V4L2PrivacyWatch {
  struct Passkey {};

 public:
  // Opens `path` and subscribes to the control's events. Null when the node cannot be opened, has no
  // privacy control or sends no control events (then the control can only be read).
  static std::unique_ptr<V4L2PrivacyWatch> start(V4L2DevicePtr device, const std::string& path,
                                                 std::function<void(bool on)> onChange);
  // No `onChange` runs after it returns. Not from inside `onChange`.
  ~V4L2PrivacyWatch();
  V4L2PrivacyWatch(const V4L2PrivacyWatch&) = delete;
  V4L2PrivacyWatch& operator=(const V4L2PrivacyWatch&) = delete;

  // The value of the last event (or of the start); set before `onChange` is called with it.
  bool on() const { return _on.load(); }

  V4L2PrivacyWatch(Passkey, V4L2DevicePtr device, int fd, bool on, std::function<void(bool)> onChange);

 private:
  void run();

  const V4L2DevicePtr _device;
  const int _fd;
  const std::function<void(bool)> _onChange;
  std::atomic<bool> _on;
  std::atomic<bool> _stop{false};
  std::thread _thread;
};

}  // namespace brevant

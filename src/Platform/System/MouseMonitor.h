// The global release of the left mouse button, wherever the pointer is: XInput2 raw button releases on
// the root window for the master devices (version 2.1 or later announced, so that they come also while
// another client holds a grab). One thread and X connection of its own per monitor; the handler runs on
// that thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace brevant {

class MouseMonitor {
 public:
  // The pointer position at the release, in the global display space: root-window pixels less the main
  // display's origin (the primary monitor, else the first monitor of an output, else the first one).
  using Handler = std::function<void(double x, double y)>;

  virtual ~MouseMonitor() = default;

  // Watches the X server `displayName` ("" : $DISPLAY). Null, with one warning in the log, when the
  // server cannot be reached or lacks XInput 2.1.
  static std::unique_ptr<MouseMonitor> startLeftMouseUp(Handler handler, const std::string& displayName = {});
};

// Makes the monitor an engine object installs; tests hand in one for a server of their own.
using MouseMonitorFactory = std::function<std::unique_ptr<MouseMonitor>(MouseMonitor::Handler handler)>;

}  // namespace brevant

// The on-screen window list and images of windows (the stand-in for CGWindowListCopyWindowInfo and
// CGWindowListCreateImageFromArray). One interface, one X11 implementation; tests may put a fake in its
// place. Thread-safe: calls are serialised inside, so the list may be asked from any queue.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Display/Geometry.h"
#include "Platform/Media/Image.h"
#include "Platform/Value.h"

namespace brevant {

// Keys of one window-information dictionary.
inline constexpr const char* kCGWindowNumber = "kCGWindowNumber";        // unsigned: the X window id
inline constexpr const char* kCGWindowOwnerName = "kCGWindowOwnerName";  // text: WM_CLASS or process name
inline constexpr const char* kCGWindowOwnerPID = "kCGWindowOwnerPID";    // integer: _NET_WM_PID (absent: unknown)
inline constexpr const char* kCGWindowName = "kCGWindowName";            // text: the window's title
inline constexpr const char* kCGWindowLayer = "kCGWindowLayer";          // integer: 0, or 3 when kept above
inline constexpr const char* kCGWindowBounds = "kCGWindowBounds";        // {"X", "Y", "Width", "Height"}

// The rectangle of a kCGWindowBounds value; false when the value is not such a dictionary.
bool rectFromWindowBounds(const Value& bounds, Rect& out);
Value windowBoundsValue(const Rect& r);

class WindowList {
 public:
  virtual ~WindowList() = default;

  // The viewable top-level client windows, front to back, each as a window-information dictionary.
  // Bounds are root coordinates minus the primary display's origin. Empty when the server is gone.
  virtual std::vector<Value> onScreenWindows() = 0;
  // The windows' own pixels (what covers them left out), drawn in list order onto the smallest rectangle
  // enclosing them all, opaque. Null when the list is empty or any window is gone or cannot be read.
  virtual ImagePtr imageOfWindows(const std::vector<uint32_t>& windowNumbers) = 0;

  // The monitors' rectangles in the same coordinates as the windows' bounds.
  virtual std::vector<Rect> monitors() = 0;
  // A rectangle in root coordinates in the list's coordinates.
  virtual Rect fromRootCoordinates(const Rect& root) = 0;

  // The X11 list on `displayName` (empty: $DISPLAY). Never null: without a server it lists nothing.
  static std::shared_ptr<WindowList> createX11(const std::string& displayName = {});
};

}  // namespace brevant

// The host application's top-level X11 windows: style bits, window levels, stacking order, raising,
// and a notice when a window is destroyed.
//
// Style bits are written as Motif hints (what window managers read) and, so that they read back exactly,
// as the window's own property _BREVANT_STYLE_MASK. Levels are written as EWMH state (_NET_WM_STATE_ABOVE
// for a level above 0, _BELOW under it: asked of the window manager while it manages the window, set on
// the window otherwise) and as the property _BREVANT_WINDOW_LEVEL. Within the above layer a higher level
// stays in front of a lower one, as the host's levels do: for the windows given a level above 0 here,
// orderFront raises the higher ones again after a lower one, and while they have more than one level a
// watcher undoes every restacking (a click, an activation) that puts one behind a lower level. Such a
// window that is hidden (withdrawn) and shown again comes back in the above layer, although a window
// manager forgets the state of a withdrawn window. X errors (a window id that names no window) give "no
// such window" results, never a call of Xlib's default handler.
//
// A HostWindows object is used by one thread at a time (the JavaScript thread); the watcher has a
// connection and a thread of its own, on which close handlers run and the level order is kept.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brevant {

class XConnection;

// The style bits of a window as the host speaks them.
enum WindowStyle : uint32_t {
  WindowStyleTitled = 1,
  WindowStyleClosable = 2,
  WindowStyleMiniaturizable = 4,
  WindowStyleResizable = 8,
  WindowStyleTexturedBackground = 256,
};
// A window that never had its style set reads as an ordinary decorated window.
inline constexpr uint32_t kDefaultWindowStyle =
    WindowStyleTitled | WindowStyleClosable | WindowStyleMiniaturizable | WindowStyleResizable;

struct HostWindowInfo {
  uint32_t id = 0;
  std::string title;
  int level = 0;
  bool visible = false;  // mapped and viewable
  // Position of its top-level frame among the root's children: 0 is the back-most.
  int stackPosition = 0;
};

class HostWindows {
 public:
  // `displayName` empty: $DISPLAY. `pid`: the process whose windows (by _NET_WM_PID) are the
  // application's.
  explicit HostWindows(std::string displayName = {}, pid_t pid = getpid());
  ~HostWindows();
  HostWindows(const HostWindows&) = delete;
  HostWindows& operator=(const HostWindows&) = delete;

  const std::string& displayName() const { return _displayName; }
  pid_t pid() const { return _pid; }

  // False also when no X server can be reached.
  bool exists(uint32_t window);

  // The style bits: those last set by setStyleMask, else read from Motif hints, else the default.
  std::optional<uint32_t> styleMask(uint32_t window);
  bool setStyleMask(uint32_t window, uint32_t mask);

  // The level last set (0 when never set).
  std::optional<int> level(uint32_t window);
  bool setLevel(uint32_t window, int level);

  // Brings the window to the front of its level: in front of every other window, but behind the shown
  // windows of higher levels (above 0) that were given their level here.
  bool orderFront(uint32_t window);

  // A window manager handles level and stacking requests in its own time. This waits (at most about a
  // second) until it has handled every request made here before: it answers a request for the frame
  // extents of a window of our own, not yet mapped, after them. False when no window manager runs or
  // none answered.
  bool waitForWindowManager();

  // The application's windows, in no particular order.
  std::vector<HostWindowInfo> applicationWindows();
  std::optional<HostWindowInfo> info(uint32_t window);

  // Calls `handler` once on the watcher's thread when `window` is destroyed; every call adds one more
  // handler. The handlers of a window are dropped once they have run. False when the window is gone.
  bool onClose(uint32_t window, std::function<void()> handler);

 private:
  XConnection* connection();
  uint32_t atom(const char* name);
  // The first 32-bit value of a property of that type.
  std::optional<uint32_t> cardinal(uint32_t window, uint32_t property, uint32_t type = 6 /* CARDINAL */);
  std::string title(uint32_t window);
  std::optional<uint32_t> windowPid(uint32_t window);
  std::optional<uint32_t> topLevelOf(uint32_t window);
  bool setNetState(uint32_t window, uint32_t stateAtom, bool on);
  bool windowManagerRunning();
  bool managed(uint32_t window);
  void sendToRoot(uint32_t window, uint32_t type, std::array<uint32_t, 5> data);

  class Watcher;
  std::string _displayName;
  pid_t _pid;
  std::unique_ptr<XConnection> _x;
  bool _triedConnect = false;
  std::shared_ptr<Watcher> _watcher;
};

}  // namespace brevant

// The X11 display backend (internal to the display layer): RandR 1.5 monitors as displays, watched by an
// event thread of its own; its streams grab with MIT-SHM. The display table is guarded by one mutex;
// callbacks run on the event thread without it.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "Platform/Display/DisplayBackend.h"
#include "Platform/Display/XConnection.h"

namespace brevant {

class X11DisplayBackend : public DisplayBackend, public std::enable_shared_from_this<X11DisplayBackend> {
 public:
  // The monitor as the server has it, in root-window pixels (clipped to the root).
  struct Monitor {
    std::string uuid;
    std::string key;  // what the UUID is made from
    Rect root;
    bool primary = false;
    bool automatic = false;  // the monitor of an output, not one set by hand
    double refresh = 60.0;
  };
  struct Known {
    DisplayId id = kNullDisplayId;
    std::string uuid;
    bool online = false;
    Monitor monitor;
    DisplayId mirrorOf = kNullDisplayId;
    Rect bounds;  // global points
  };

  explicit X11DisplayBackend(std::unique_ptr<XConnection> conn);
  ~X11DisplayBackend() override;
  void startWatching();

  std::vector<DisplayId> onlineDisplays() override;
  DisplayId mainDisplay() override;
  Rect bounds(DisplayId display) override;
  std::optional<DisplayMode> currentMode(DisplayId display) override;
  DisplayId mirrorsDisplay(DisplayId display) override;
  std::optional<std::string> uuidFromDisplayId(DisplayId display) override;
  DisplayId displayIdFromUuid(const std::string& uuid) override;
  DisplayStreamPtr createDisplayStream(DisplayId display, int outputWidth, int outputHeight, int32_t pixelFormat,
                                       const DisplayStreamProperties& props, DispatchQueuePtr queue,
                                       DisplayStreamFrameHandler handler) override;

  // The display's rectangle in root-window pixels while it is online.
  std::optional<Rect> rootRect(DisplayId display);
  const std::string& displayName() const { return _displayName; }
  // Re-reads the monitors now and reports what changed (also called by the event thread).
  void refresh();

 private:
  std::vector<Monitor> queryMonitors();
  void watch();

  std::unique_ptr<XConnection> _conn;  // used by the event thread, and by the constructor before it
  std::string _displayName;
  std::mutex _mutex;  // guards the table below
  std::map<DisplayId, Known> _known;
  std::vector<DisplayId> _order;  // online displays, in the server's monitor order
  DisplayId _main = kNullDisplayId;
  std::mutex _refreshMutex;  // one refresh at a time
  std::atomic<bool> _stop{false};
  int _wakeFd = -1;
  std::thread _thread;
};

DisplayStreamPtr makeX11DisplayStream(std::shared_ptr<X11DisplayBackend> backend, DisplayId display,
                                      int outputWidth, int outputHeight, const DisplayStreamProperties& props,
                                      DispatchQueuePtr queue, DisplayStreamFrameHandler handler);

}  // namespace brevant

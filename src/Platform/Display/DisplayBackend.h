// The displays of the machine and their streams (the stand-in for CoreGraphics' display services and
// CGDisplayStream): one interface with one X11 implementation (RandR monitors, MIT-SHM grabs); tests may
// put a fake in its place. Every method may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Display/Geometry.h"
#include "Platform/Display/Surface.h"

namespace brevant {

using DisplayId = uint32_t;
inline constexpr DisplayId kNullDisplayId = 0;

// Status codes of the display calls (0 is success).
inline constexpr int32_t kDisplaySuccess = 0;
inline constexpr int32_t kDisplayErrorFailure = 1000;
inline constexpr int32_t kDisplayErrorIllegalArgument = 1001;
inline constexpr int32_t kDisplayErrorCannotComplete = 1004;

struct DisplayMode {
  int width = 0;   // pixels
  int height = 0;  // pixels
  double refreshRate = 60.0;  // Hz; a server that reports none counts as 60
};

// Bits of a reconfiguration report.
namespace DisplayChange {
inline constexpr uint32_t beginConfiguration = 0x1;
inline constexpr uint32_t moved = 0x2;
inline constexpr uint32_t setMain = 0x4;
inline constexpr uint32_t setMode = 0x8;
inline constexpr uint32_t add = 0x10;
inline constexpr uint32_t remove = 0x20;
inline constexpr uint32_t enabled = 0x100;
inline constexpr uint32_t disabled = 0x200;
inline constexpr uint32_t mirror = 0x400;
inline constexpr uint32_t unMirror = 0x800;
inline constexpr uint32_t desktopShapeChanged = 0x1000;
}  // namespace DisplayChange

// Called on the backend's own event thread, once with only `beginConfiguration` for every display about
// to change, then once per changed display with its summary.
using DisplayReconfigurationCallback = void (*)(DisplayId display, uint32_t flags, void* userInfo);

enum class DisplayStreamFrameStatus : int32_t { frameComplete = 0, frameIdle = 1, frameBlank = 2, stopped = 3 };

struct DisplayStreamUpdate {
  std::vector<Rect> dirtyRects;  // pixels of the frame
  uint64_t dropCount = 0;        // grabs skipped since the previous frame (no free surface)
};

struct DisplayStreamProperties {
  bool preserveAspectRatio = true;
  int queueDepth = 3;           // surfaces in the pool
  bool showCursor = false;
  double minimumFrameTime = 0;  // seconds; 0: as often as the display refreshes
  // The frames may be handed to the handler on the stream's own grab thread, without a hop to the
  // queue (a handler that is safe on any thread and never waits for the stream). The `stopped` report
  // still comes on the queue.
  bool deliverOnGrabThread = false;
};

// Called on the stream's queue (or, when asked, on its grab thread). The surface is marked in use for the
// duration of the call.
using DisplayStreamFrameHandler = std::function<void(DisplayStreamFrameStatus status, uint64_t displayTime,
                                                     const SurfacePtr& surface,
                                                     const DisplayStreamUpdate* update)>;

class DisplayStream {
 public:
  virtual ~DisplayStream() = default;
  // 0 on success.
  virtual int32_t start() = 0;
  // Stops grabbing; the handler gets one `stopped` call. 0 on success.
  virtual int32_t stop() = 0;
  // The shortest frame interval its consumers ask for (seconds); grabs are not made more often than
  // that, nor than the display refreshes. 0: the display's refresh.
  virtual void setFrameInterval(double seconds) = 0;
  // The whole display is grabbed and handed on at the next tick, whether or not anything changed on it:
  // what a consumer joining a running stream sees first. No effect on a stream that is not running.
  virtual void requestFrame() = 0;
};
using DisplayStreamPtr = std::shared_ptr<DisplayStream>;

class DisplayBackend {
 public:
  virtual ~DisplayBackend() = default;

  // The backend in use: the X11 one for $DISPLAY, made on first use, unless one was set. Null when no X
  // server can be reached.
  static std::shared_ptr<DisplayBackend> current();
  static void setCurrent(std::shared_ptr<DisplayBackend> backend);

  // Reconfiguration callbacks are kept here, not per backend, so that they follow the current backend.
  // Returns 0, or kDisplayErrorIllegalArgument for a null callback.
  static int32_t registerReconfigurationCallback(DisplayReconfigurationCallback cb, void* userInfo);
  static int32_t removeReconfigurationCallback(DisplayReconfigurationCallback cb, void* userInfo);
  // Called by a backend: hands the report to every callback, when `from` is the current backend.
  static void notifyReconfiguration(const DisplayBackend* from, DisplayId display, uint32_t flags);

  virtual std::vector<DisplayId> onlineDisplays() = 0;
  virtual DisplayId mainDisplay() = 0;
  // Points in the global space whose origin is the main display's top-left; the zero rectangle for a
  // display that is not online.
  virtual Rect bounds(DisplayId display) = 0;
  virtual std::optional<DisplayMode> currentMode(DisplayId display) = 0;
  // The display that `display` mirrors, or kNullDisplayId.
  virtual DisplayId mirrorsDisplay(DisplayId display) = 0;
  // A display keeps its UUID (and its id) for the life of the backend, also while it is away.
  virtual std::optional<std::string> uuidFromDisplayId(DisplayId display) = 0;
  // kNullDisplayId when no online display has the UUID.
  virtual DisplayId displayIdFromUuid(const std::string& uuid) = 0;

  // Null when the stream cannot be made (unknown display, bad size or format).
  virtual DisplayStreamPtr createDisplayStream(DisplayId display, int outputWidth, int outputHeight,
                                               int32_t pixelFormat, const DisplayStreamProperties& props,
                                               DispatchQueuePtr queue, DisplayStreamFrameHandler handler) = 0;
};
using DisplayBackendPtr = std::shared_ptr<DisplayBackend>;

// The X11 backend for an X display name ("" or null: $DISPLAY). Throws PlatformException when the server
// cannot be reached or lacks RandR 1.5.
DisplayBackendPtr makeX11DisplayBackend(const std::string& displayName);

}  // namespace brevant

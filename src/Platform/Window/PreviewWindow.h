// A preview surface inside the host application's window: an X11 child window of the host window (given
// by its X11 id), drawn with MIT-SHM put-image. One interface, one X11 implementation; tests may put a
// fake in its place. Used by one thread at a time (the preview's owner, the main queue).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Platform/Display/Geometry.h"

namespace brevant {

class PreviewWindow {
 public:
  virtual ~PreviewWindow() = default;

  using Factory = std::function<std::unique_ptr<PreviewWindow>(uint64_t hostWindow, const Rect& frame)>;
  // Creates the child window of `hostWindow` at `frame` (the host's pixels) on $DISPLAY, or through the
  // factory set for tests. Throws PlatformException: "no window" when the host window does not exist,
  // another text when the X server cannot be reached.
  static std::unique_ptr<PreviewWindow> create(uint64_t hostWindow, const Rect& frame);
  static void setFactory(Factory factory);
  // The X11 implementation on a given display.
  static std::unique_ptr<PreviewWindow> createX11(uint64_t hostWindow, const Rect& frame, const std::string& display);

  virtual uint32_t windowId() const = 0;
  virtual Rect frame() const = 0;
  virtual void setFrame(const Rect& frame) = 0;
  virtual void setHidden(bool hidden) = 0;
  // Shows a BGRA image fitted into the window, keeping its aspect ratio, centred between black bars.
  // False when the server refused it (the error is logged).
  virtual bool showFitted(const uint8_t* bgra, int width, int height, size_t bytesPerRow) = 0;
  // Shows a BGRA image of the window's own size, as it is.
  virtual bool showExact(const uint8_t* bgra, int width, int height, size_t bytesPerRow) = 0;
};

}  // namespace brevant

// Preview layers: what shows captured video frames inside the host application's window. A layer is a
// child window of the host window, placed by the capture session; `render` hands it each frame.
//
// Threads: created, placed and fed on the main queue, one call at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Platform/Display/Geometry.h"
#include "Platform/Media/SampleBuffer.h"
#include "Platform/Window/PreviewWindow.h"

namespace brevant {

class PreviewLayer {
 public:
  virtual ~PreviewLayer() = default;
  // Shows the sample's frame; never reports a failure.
  virtual void render(const SampleBufferPtr& sample) = 0;

  // Puts the layer into the host window (its X11 id) at `frame` (the host's pixels). Throws an engine
  // error ("no window" when the id names no window).
  void attachToHostWindow(uint64_t hostWindow, const Rect& frame);
  void removeFromHostWindow();
  bool isAttached() const { return _window != nullptr; }
  void setFrame(const Rect& frame);
  Rect frame() const { return _frame; }
  Rect bounds() const { return Rect{0, 0, _frame.width, _frame.height}; }
  void setHidden(bool hidden);
  // The X11 id of the layer's own window, 0 while not attached.
  uint32_t windowId() const { return _window ? _window->windowId() : 0; }

 protected:
  PreviewWindow* window() const { return _window.get(); }
  // Draws what the layer holds into its window (after attaching and after a new frame or size).
  virtual void display() = 0;

 private:
  std::unique_ptr<PreviewWindow> _window;
  Rect _frame;
};

// The version of the system the layers run on: the platform layer here offers what 10.12 offered to the
// contents layer, so the contents layer is the default.
struct SystemVersion {
  int major = 10;
  int minor = 12;
  int patch = 0;
  static SystemVersion current() { return SystemVersion{}; }
  bool atLeast(int ma, int mi, int pa) const {
    if (major != ma) return major > ma;
    if (minor != mi) return minor > mi;
    return patch >= pa;
  }
};

class PreviewLayerFactory {
 public:
  // The contents layer from 10.12.0 on, the OpenGL layer before.
  static std::shared_ptr<PreviewLayer> createInstance(const std::string& name,
                                                      const SystemVersion& version = SystemVersion::current());
};

}  // namespace brevant

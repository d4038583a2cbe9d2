// A GPU context that copies a sub-rectangle of one surface into another through a framebuffer (the
// stand-in for an OpenGL context over IOSurfaces). One interface, one EGL implementation; tests put
// fakes behind it. A context is used by one thread at a time, with makeCurrent()/clearCurrent() around.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Display/Geometry.h"
#include "Platform/Display/Surface.h"

namespace brevant {

struct GpuCopyResult {
  enum class Failure { none, glError, textureBinding };
  Failure failure = Failure::none;
  int32_t code = 0;             // the GL error, or the binding's status
  uint32_t framebufferStatus = 0x8CD5;  // GL_FRAMEBUFFER_COMPLETE unless the source framebuffer was not
};

class GpuContext {
 public:
  virtual ~GpuContext() = default;
  // The EGL context; null when none can be had (`why` says what failed).
  static std::unique_ptr<GpuContext> makeDefault(std::string* why = nullptr);

  virtual bool makeCurrent() = 0;
  virtual void clearCurrent() = 0;
  // With the context current: copies `rect` (whole pixels, inside `src`) of `src` to the origin of `dst`
  // (at least as large as `rect`). Both surfaces are BGRA; their bytes per row are honoured.
  virtual GpuCopyResult copySubRect(Surface& src, Surface& dst, const Rect& rect) = 0;
};

}  // namespace brevant

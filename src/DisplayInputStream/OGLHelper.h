// Crops display surfaces: hands back the surface itself when the whole of it is wanted, otherwise a new
// surface holding the region, copied through the GPU context with a row copy on the processor as the
// fallback. Created by its shared display stream and used only on that stream's serial queue.
#pragma once

#include <functional>
#include <memory>

#include "Platform/Display/Geometry.h"
#include "Platform/Display/GpuContext.h"
#include "Platform/Display/Surface.h"

namespace brevant {

class OGLHelper {
 public:
  using ContextFactory = std::function<std::unique_ptr<GpuContext>()>;
  // The default factory makes the platform's GPU context.
  OGLHelper();
  explicit OGLHelper(ContextFactory factory);

  // The cropped frame: the source itself for an empty rectangle or one of the source's full size (at
  // any origin); otherwise a new surface of the rectangle clipped to the source, or null when nothing of
  // it lies on the source. Throws an engine error when no copy can be made.
  SurfacePtr getCroppedSurface(const SurfacePtr& surface, const Rect& cropRect);

  // Both copy `subrect` (whole pixels inside `from`) to the origin of `to`; they throw engine errors.
  void copySubRectOnGPU(const SurfacePtr& from, const SurfacePtr& to, const Rect& subrect);
  void copySubRectOnCPU(const SurfacePtr& from, const SurfacePtr& to, const Rect& subrect);

  // The context, made on first need; null while none can be made (a later call tries again).
  GpuContext* GetGLContext();
  // Runs `body` with the context current on this thread and clears it afterwards; throws an engine
  // error when there is no context, so that a caller never takes an untouched result for a copy.
  void usingContext(const std::function<void(GpuContext&)>& body);

 private:
  ContextFactory _factory;
  std::unique_ptr<GpuContext> cglContext_;
};

}  // namespace brevant

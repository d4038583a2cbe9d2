/*
 * Cuts a region out of a display surface, trying the GPU first and the processor second.
 * getCroppedSurface clips the region, makes the destination and starts the copy. The GPU copy runs
 * inside usingContext, which gets the context and keeps it current only for that copy. GPU
 * failures travel as engine errors, and such an error is what sets off the row copy.
 */
#include "DisplayInputStream/OGLHelper.h"

#include <cmath>
#include <cstring>

#include "DisplayInputStream/ScreenLog.h"
#include "Utils/EngineError.h"
#include "Utils/Ext.h"

namespace brevant {

namespace {
constexpr const char* kGpuFn = "copySubRectOnGPU(from:to:subrect:)";
constexpr uint32_t kFramebufferComplete = 0x8CD5;

// "<file> <function> OGL error <code>", as the GL checks report.
Error glError(int32_t code, const char* function) {
  std::string file = __FILE__;
  if (auto slash = file.rfind('/'); slash != std::string::npos) file = file.substr(slash + 1);
  return EngineError::osError(file + " " + function + " OGL error " + std::to_string(code), code);
}
}  // namespace

OGLHelper::OGLHelper() : OGLHelper([] { return GpuContext::makeDefault(); }) {}

OGLHelper::OGLHelper(ContextFactory factory) : _factory(std::move(factory)) {}

GpuContext* OGLHelper::GetGLContext() {
  if (!cglContext_ && _factory) cglContext_ = _factory();
  return cglContext_.get();
}

void OGLHelper::usingContext(const std::function<void(GpuContext&)>& body) {
  GpuContext* ctx = GetGLContext();
  if (!ctx) throw EngineError::unspecified("no OpenGL context");
  if (!ctx->makeCurrent()) throw EngineError::unspecified("no OpenGL context could be made current");
  // Clears the current context on every way out, also when body throws.
  struct Clear {
    GpuContext* c;
    ~Clear() { c->clearCurrent(); }
  } clear{ctx};
  body(*ctx);
}

void OGLHelper::copySubRectOnGPU(const SurfacePtr& from, const SurfacePtr& to, const Rect& subrect) {
  usingContext([&](GpuContext& ctx) {
    SLOG_INFO(kGpuFn, "copying subrect %s to texture of size %dx%d", subrect.text().c_str(), to->width(),
              to->height());
    const GpuCopyResult r = ctx.copySubRect(*from, *to, subrect);
    if (r.framebufferStatus != kFramebufferComplete)
      SLOG_ERROR(kGpuFn, "glCheckFramebufferStatus: %u", r.framebufferStatus);
    // Each failure becomes an Error, the type getCroppedSurface catches to fall back on the row
    // copy.
    switch (r.failure) {
      case GpuCopyResult::Failure::none:
        return;
      case GpuCopyResult::Failure::textureBinding:
        throw EngineError::osError("CGLTexImageIOSurface2D", r.code);
      case GpuCopyResult::Failure::glError:
        throw glError(r.code, kGpuFn);
    }
  });
}

void OGLHelper::copySubRectOnCPU(const SurfacePtr& from, const SurfacePtr& to, const Rect& subrect) {
  if (int32_t s = from->lock(Surface::kLockReadOnly); s != 0)
    throw EngineError::osError("IOSurfaceLock(src,.readOnly,nil)", s);
  if (int32_t s = to->lock(0); s != 0) {
    // The source is already locked here, so it has to be released before the error leaves.
    from->unlock(Surface::kLockReadOnly);
    throw EngineError::osError("IOSurfaceLock(dst,dstLockOpt,nil)", s);
  }
  const size_t bpe = size_t(from->bytesPerElement());
  const size_t x = size_t(std::trunc(subrect.x)), y = size_t(std::trunc(subrect.y));
  const size_t w = size_t(std::trunc(subrect.width)), h = size_t(std::trunc(subrect.height));
  // With 4 bytes per element, 4096 bytes per row and a region at (10, 5), the copy starts at byte
  // 5 * 4096 + 10 * 4 = 20520.
  const uint8_t* src = from->baseAddress() + y * from->bytesPerRow() + x * bpe;
  uint8_t* dst = to->baseAddress();
  // Goes row by row because the two surfaces may have different row lengths; each pointer advances
  // by its own, and padding is not copied.
  for (size_t row = 0; row < h; ++row) {
    memcpy(dst, src, w * bpe);
    src += from->bytesPerRow();
    dst += to->bytesPerRow();
  }
  to->bumpSeed();
  from->unlock(Surface::kLockReadOnly);
  to->unlock(0);
}

SurfacePtr OGLHelper::getCroppedSurface(const SurfacePtr& surface, const Rect& cropRect) {
  if (cropRect.isEmpty()) return surface;
  if (cropRect.width == surface->width() && cropRect.height == surface->height()) return surface;
  // Only pixels of the source are copied: the part of the rectangle beyond the source is cut off.
  const Rect clipped = Rect{std::floor(cropRect.x), std::floor(cropRect.y), std::floor(cropRect.width),
                            std::floor(cropRect.height)}
                           .intersection(Rect{0, 0, double(surface->width()), double(surface->height())});
  // Example: a region at (100.6, 50.2) of 400.9 x 300 on a 450 x 1000 surface is floored to (100,
  // 50) and 400 x 300, then cut to 350 x 300.
  if (clipped.isEmpty()) return nullptr;
  // Reached by a region larger than the source, such as 2000 x 1200 at (-10, -10) over 1920 x
  // 1080, which clips to the whole surface and needs no copy.
  if (clipped.width == surface->width() && clipped.height == surface->height()) return surface;
  SurfacePtr dst = Surface::make(int(clipped.width), int(clipped.height), surface->bytesPerElement(),
                                 surface->pixelFormat());
  if (!dst) throw EngineError::unspecified("IOSurfaceCreate");
  try {
    copySubRectOnGPU(surface, dst, clipped);
  } catch (const Error& gpuError) {
    SLOG_WARN("getCroppedSurface(_:cropRect:)", "taking sub rect on gpu failed %s falling back on cpu copy",
              gpuError.fullDescription().c_str());
    // dst has exactly the clipped size, so the row copy overwrites whatever the GPU attempt left
    // in it.
    copySubRectOnCPU(surface, dst, clipped);  // its error reaches the caller; dst is released with it
  }
  return dst;
}

}  // namespace brevant

/*
 * Copies a rectangle between two surfaces through OpenGL on a windowless EGL context. The pixels
 * go from the source surface into a texture, through a framebuffer into a second texture, and from
 * there back into the destination surface. copySubRect() does not make the context current itself,
 * so the caller does that first, on the same thread; makeDefault() returns the context not
 * current.
 */
#include "Platform/Display/GpuContext.h"

#include "Platform/Display/EglContext.h"
#include "Platform/Display/GlFunctions.h"

namespace brevant {

namespace {

class EglGpuContext : public GpuContext {
 public:
  explicit EglGpuContext(std::unique_ptr<EglContext> egl) : _egl(std::move(egl)) {}
  bool makeCurrent() override { return _egl->makeCurrent(); }
  void clearCurrent() override { _egl->clearCurrent(); }

  // The steps run inside a lambda that returns at the first GL error, so the clean-up after it is
  // reached on each path. The framebuffer status is only recorded in the result; an incomplete one
  // does not end the copy by itself.
  GpuCopyResult copySubRect(Surface& src, Surface& dst, const Rect& rect) override {
    // Not null here, since EglContext::create() hands out no context unless the table was loaded.
    const gl::Functions& g = *gl::functions();
    GpuCopyResult result;
    const GLint x = GLint(rect.x), y = GLint(rect.y);
    const GLsizei w = GLsizei(rect.width), h = GLsizei(rect.height);
    GLuint tex[2] = {0, 0};
    GLuint fbo = 0;
    g.GetError();  // a stale error of an earlier user is not ours
    g.GenTextures(2, tex);
    g.GenFramebuffers(1, &fbo);
    auto fail = [&](GpuCopyResult::Failure f, int32_t code) {
      result.failure = f;
      result.code = code;
    };
    auto check = [&]() {
      const GLenum e = g.GetError();
      if (e != GL_NO_ERROR) fail(GpuCopyResult::Failure::glError, int32_t(e));
      return e == GL_NO_ERROR;
    };
    [&] {
      // The source: the rectangle's pixels, read with the surface's own row length.
      g.BindTexture(GL_TEXTURE_RECTANGLE, tex[0]);
      if (!check()) return;
      src.lock(Surface::kLockReadOnly);
      // The row length is counted in pixels of 4 bytes, so 7680 bytes per row give 1920. The two
      // skips then move the start of the read to (x, y) within the surface.
      g.PixelStorei(GL_UNPACK_ROW_LENGTH, GLint(src.bytesPerRow() / 4));
      g.PixelStorei(GL_UNPACK_SKIP_PIXELS, x);
      g.PixelStorei(GL_UNPACK_SKIP_ROWS, y);
      g.TexImage2D(GL_TEXTURE_RECTANGLE, 0, GL_RGBA8, w, h, 0, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV,
                   src.baseAddress());
      // Pixel store settings belong to the context and would skew later uploads, so they go back
      // to their default of 0.
      g.PixelStorei(GL_UNPACK_ROW_LENGTH, 0);
      g.PixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
      g.PixelStorei(GL_UNPACK_SKIP_ROWS, 0);
      src.unlock(Surface::kLockReadOnly);
      if (GLenum e = g.GetError(); e != GL_NO_ERROR) return fail(GpuCopyResult::Failure::textureBinding, int32_t(e));
      g.BindFramebuffer(GL_FRAMEBUFFER, fbo);
      if (!check()) return;
      g.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_RECTANGLE, tex[0], 0);
      if (!check()) return;
      result.framebufferStatus = g.CheckFramebufferStatus(GL_FRAMEBUFFER);
      // The destination texture, then the framebuffer copy into it.
      g.BindTexture(GL_TEXTURE_RECTANGLE, tex[1]);
      // The null pointer allocates storage without filling it; CopyTexSubImage2D fills it below.
      g.TexImage2D(GL_TEXTURE_RECTANGLE, 0, GL_RGBA8, w, h, 0, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, nullptr);
      if (GLenum e = g.GetError(); e != GL_NO_ERROR) return fail(GpuCopyResult::Failure::textureBinding, int32_t(e));
      g.BindTexture(GL_TEXTURE_RECTANGLE, tex[1]);
      if (!check()) return;
      g.CopyTexSubImage2D(GL_TEXTURE_RECTANGLE, 0, 0, 0, 0, 0, w, h);
      if (!check()) return;
      // Without shared memory between GPU and surface, the destination texture is read back into the
      // destination surface, with its row length.
      g.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_RECTANGLE, tex[1], 0);
      if (!check()) return;
      dst.lock(0);
      g.PixelStorei(GL_PACK_ROW_LENGTH, GLint(dst.bytesPerRow() / 4));
      // Reads the framebuffer, whose attachment is now the second texture. The rectangle lands at
      // the start of the destination surface, not at (x, y).
      g.ReadPixels(0, 0, w, h, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, dst.baseAddress());
      g.PixelStorei(GL_PACK_ROW_LENGTH, 0);
      dst.bumpSeed();
      dst.unlock(0);
      if (!check()) return;
      g.Flush();
    }();
    g.BindTexture(GL_TEXTURE_RECTANGLE, 0);
    g.BindFramebuffer(GL_FRAMEBUFFER, 0);
    g.DeleteTextures(1, &tex[0]);
    g.DeleteTextures(1, &tex[1]);
    g.DeleteFramebuffers(1, &fbo);
    return result;
  }

 private:
  std::unique_ptr<EglContext> _egl;
};

}  // namespace

std::unique_ptr<GpuContext> GpuContext::makeDefault(std::string* why) {
  auto egl = EglContext::create(why);
  if (!egl) return nullptr;
  return std::make_unique<EglGpuContext>(std::move(egl));
}

}  // namespace brevant

#include "Platform/Window/GlCanvas.h"

#include <cstring>

#include "Platform/Display/EglContext.h"
#include "Platform/Display/GlFunctions.h"

namespace brevant {

std::unique_ptr<GlCanvas> GlCanvas::create() {
  auto ctx = EglContext::create();
  if (!ctx) return nullptr;
  std::unique_ptr<GlCanvas> c(new GlCanvas());
  c->_context = std::move(ctx);
  return c;
}

GlCanvas::~GlCanvas() {
  if (_context && (_fbo || _color) && _context->makeCurrent()) {
    const gl::Functions& g = *gl::functions();
    g.DeleteFramebuffers(1, &_fbo);
    g.DeleteRenderbuffers(1, &_color);
    _context->clearCurrent();
  }
}

bool GlCanvas::begin(int width, int height) {
  if (width <= 0 || height <= 0 || !_context->makeCurrent()) return false;
  const gl::Functions& g = *gl::functions();
  if (!_fbo) {
    g.GenFramebuffers(1, &_fbo);
    g.GenRenderbuffers(1, &_color);
  }
  g.BindFramebuffer(GL_FRAMEBUFFER, _fbo);
  if (width != _width || height != _height) {
    g.BindRenderbuffer(GL_RENDERBUFFER, _color);
    g.RenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width, height);
    g.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, _color);
    _width = width;
    _height = height;
  }
  g.Viewport(0, 0, width, height);
  return g.CheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
}

std::vector<uint8_t> GlCanvas::end() {
  const gl::Functions& g = *gl::functions();
  std::vector<uint8_t> pixels(size_t(_width) * size_t(_height) * 4);
  g.Finish();
  g.ReadPixels(0, 0, _width, _height, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, pixels.data());
  // GL's row 0 is the bottom one; the window's is the top one.
  const size_t row = size_t(_width) * 4;
  std::vector<uint8_t> tmp(row);
  for (int y = 0; y < _height / 2; ++y) {
    uint8_t* a = pixels.data() + size_t(y) * row;
    uint8_t* b = pixels.data() + size_t(_height - 1 - y) * row;
    memcpy(tmp.data(), a, row);
    memcpy(a, b, row);
    memcpy(b, tmp.data(), row);
  }
  g.BindFramebuffer(GL_FRAMEBUFFER, 0);
  _context->clearCurrent();
  return pixels;
}

}  // namespace brevant

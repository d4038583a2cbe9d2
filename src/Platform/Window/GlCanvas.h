// An offscreen OpenGL drawing target for a layer: an EGL context (surfaceless) with a framebuffer of the
// layer's size; after drawing, its pixels are read back for the preview window. Used by one thread at a
// time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace brevant {

class EglContext;

class GlCanvas {
 public:
  // Null when no GL context can be had.
  static std::unique_ptr<GlCanvas> create();
  ~GlCanvas();

  // Makes the context current with a framebuffer of the size bound and the viewport set to all of it.
  bool begin(int width, int height);
  // Reads the framebuffer back (BGRA, top row first, `width` × 4 bytes per row) and leaves the context.
  std::vector<uint8_t> end();
  int width() const { return _width; }
  int height() const { return _height; }

 private:
  GlCanvas() = default;
  std::unique_ptr<EglContext> _context;
  uint32_t _fbo = 0;
  uint32_t _color = 0;
  int _width = 0;
  int _height = 0;
};

}  // namespace brevant

// The X11 display stream's surface pool (internal to the display layer; used on the grab thread).
#pragma once

#include <xcb/shm.h>

#include <cstddef>
#include <functional>
#include <vector>

#include "Platform/Display/Geometry.h"
#include "Platform/Display/Surface.h"

namespace brevant::x11 {

// What changed on screen since a surface was last written (frame pixels). A new surface lacks all.
class StaleRegion {
 public:
  // More rectangles than this become their bounding box.
  static constexpr size_t kMaxRects = 16;
  void add(const Rect& r);
  void markAll() { _all = true; }
  void clear() {
    _rects.clear();
    _all = false;
  }
  bool all() const { return _all; }
  const std::vector<Rect>& rects() const { return _rects; }

 private:
  std::vector<Rect> _rects;
  bool _all = true;
};

// A surface of the pool: its memory as attached to the server, and what it lacks of the screen.
struct PooledSurface {
  SurfacePtr surface;
  xcb_shm_seg_t seg = 0;
  StaleRegion stale;
};

// The stream's surfaces: a surface in use by a consumer is never handed out, and the pool grows up to
// its depth.
class SurfacePool {
 public:
  // Makes a surface's memory known to the server; its segment, or 0 on failure.
  using Attach = std::function<xcb_shm_seg_t(const Surface&)>;
  SurfacePool(int width, int height, int depth, Attach attach);
  // A surface that nobody uses, or a new one while the pool is below its depth; null when none. The
  // pointer is valid until the next call.
  PooledSurface* freeEntry();
  // What changed on screen, for every surface; `all` marks all of each as stale.
  void markChanged(const std::vector<Rect>& pixels, bool all);
  std::vector<PooledSurface>& entries() { return _entries; }

 private:
  const int _width;
  const int _height;
  const int _depth;
  Attach _attach;
  std::vector<PooledSurface> _entries;
};

}  // namespace brevant::x11

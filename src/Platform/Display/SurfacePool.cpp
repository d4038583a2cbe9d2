/*
 * Keeps a bounded set of attached surfaces and records for each what it lacks of the screen.
 * freeEntry() reuses an idle surface before it makes another, and markChanged() also reaches
 * surfaces in use, so they know what they missed when they come back.
 */
#include "Platform/Display/SurfacePool.h"

#include <algorithm>

#include "Platform/Display/FramePixels.h"
#include "Platform/Media/FourCC.h"

namespace brevant::x11 {

void StaleRegion::add(const Rect& r) {
  if (_all || r.isEmpty()) return;
  _rects.push_back(r);
  // The 17th rectangle triggers this and leaves a single one.
  if (_rects.size() > kMaxRects) _rects = {boundingBox(_rects)};  // many small changes: their box
}

SurfacePool::SurfacePool(int width, int height, int depth, Attach attach)
    : _width(width), _height(height), _depth(std::max(1, depth)), _attach(std::move(attach)) {
  _entries.reserve(size_t(_depth));
}

PooledSurface* SurfacePool::freeEntry() {
  for (PooledSurface& p : _entries)
    if (!p.surface->isInUse()) return &p;
  if (int(_entries.size()) >= _depth) return nullptr;
  PooledSurface e;
  e.surface = Surface::make(_width, _height, 4, kCVPixelFormatType_32BGRA, size_t(_width) * 4);
  if (!e.surface) return nullptr;
  e.seg = _attach(*e.surface);
  // The pool has not grown yet, so a later call can try again.
  if (!e.seg) return nullptr;
  _entries.push_back(std::move(e));
  return &_entries.back();
}

void SurfacePool::markChanged(const std::vector<Rect>& pixels, bool all) {
  for (PooledSurface& p : _entries) {
    // Goes first: add() ignores rectangles once everything is stale.
    if (all) p.stale.markAll();
    for (const Rect& r : pixels) p.stale.add(r);
  }
}

}  // namespace brevant::x11

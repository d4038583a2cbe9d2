/*
 * Does the rectangle and pixel work of a frame: turns a screen change into dirty and whole-pixel
 * rectangles, copies pixels with their alpha forced to 255, and blends the cursor in.
 * FrameChanges::add() builds on pixelRect(); the other functions stand alone, and the only thing
 * kept between calls is a constant row of 0xFF bytes.
 */
#include "Platform/Display/FramePixels.h"

#include <libyuv.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace brevant::x11 {

Rect pixelRect(const Rect& r, int width, int height) {
  // Rounds outwards so that partly covered pixels count: x 10.4 with width 5.2 ends at 15.6 and
  // becomes x 10, width 6.
  const double x0 = std::max(0.0, std::floor(r.x)), y0 = std::max(0.0, std::floor(r.y));
  const double x1 = std::min(double(width), std::ceil(r.x + r.width));
  const double y1 = std::min(double(height), std::ceil(r.y + r.height));
  if (x1 <= x0 || y1 <= y0) return Rect{};
  return Rect{x0, y0, x1 - x0, y1 - y0};
}

Rect boundingBox(const std::vector<Rect>& rects) {
  if (rects.empty()) return Rect{};
  Rect box = rects[0];
  for (const Rect& o : rects) {
    const double x0 = std::min(box.x, o.x), y0 = std::min(box.y, o.y);
    const double x1 = std::max(box.x + box.width, o.x + o.width), y1 = std::max(box.y + box.height, o.y + o.height);
    box = Rect{x0, y0, x1 - x0, y1 - y0};
  }
  return box;
}

void setOpaque(uint8_t* base, size_t bytesPerRow, int width, int height) {
  // One row is enough, because the source stride of 0 makes libyuv read it again for each line.
  // Wider frames take the plain loop below.
  static const std::vector<uint8_t> opaque(8192, 0xFF);
  if (width <= int(opaque.size())) {
    libyuv::ARGBCopyYToAlpha(opaque.data(), 0, base, int(bytesPerRow), width, height);
    return;
  }
  for (int y = 0; y < height; ++y) {
    uint32_t* row = reinterpret_cast<uint32_t*>(base + size_t(y) * bytesPerRow);
    for (int x = 0; x < width; ++x) row[x] |= 0xFF000000u;
  }
}

void copyOpaque(const uint8_t* src, size_t srcBytesPerRow, uint8_t* dst, size_t dstBytesPerRow, int width,
                int height) {
  // Four pixels at a time (the compiler does not vectorise a loop of unknown length at -O2).
  typedef uint32_t Quad __attribute__((vector_size(16)));
  const Quad opaque = {0xFF000000u, 0xFF000000u, 0xFF000000u, 0xFF000000u};
  for (int y = 0; y < height; ++y) {
    const uint8_t* from = src + size_t(y) * srcBytesPerRow;
    uint8_t* to = dst + size_t(y) * dstBytesPerRow;
    int x = 0;
    for (; x + 4 <= width; x += 4) {
      Quad q;
      // memcpy, because the rows need not have the 16-byte alignment that direct access to a Quad
      // requires.
      memcpy(&q, from + size_t(x) * 4, sizeof q);
      q |= opaque;
      memcpy(to + size_t(x) * 4, &q, sizeof q);
    }
    // The last width % 4 pixels, such as 2 for a width of 10.
    for (; x < width; ++x) {
      uint32_t p;
      memcpy(&p, from + size_t(x) * 4, 4);
      p |= 0xFF000000u;
      memcpy(to + size_t(x) * 4, &p, 4);
    }
  }
}

void blendCursor(uint8_t* base, size_t bytesPerRow, int width, int height, const std::vector<Rect>& clip,
                 const uint32_t* pixels, int cw, int ch, int left, int top) {
  for (int j = 0; j < ch; ++j) {
    const int y = top + j;
    if (y < 0 || y >= height) continue;
    uint32_t* row = reinterpret_cast<uint32_t*>(base + size_t(y) * bytesPerRow);
    for (int i = 0; i < cw; ++i) {
      const int x = left + i;
      if (x < 0 || x >= width) continue;
      bool inside = false;
      // Stops at the first hit, so overlapping clip rectangles do not blend a pixel twice.
      for (const Rect& r : clip)
        if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) {
          inside = true;
          break;
        }
      if (!inside) continue;
      const uint32_t s = pixels[size_t(j) * size_t(cw) + size_t(i)];
      const uint32_t a = s >> 24;
      if (a == 0) continue;
      const uint32_t d = row[x];
      uint32_t out = 0xFF000000u;
      for (int shift = 0; shift < 24; shift += 8) {
        const uint32_t sc = (s >> shift) & 0xFF, dc = (d >> shift) & 0xFF;
        // The source is already multiplied by its alpha, so only the destination is scaled, and
        // 127 makes the division round to nearest. With sc 64, a 128 and dc 200 this gives 64 +
        // 25527 / 255 = 164.
        const uint32_t c = std::min<uint32_t>(255, sc + (dc * (255 - a) + 127) / 255);
        out |= c << shift;
      }
      row[x] = out;
    }
  }
}

void FrameChanges::add(const Rect& changed, const Rect& display, int width, int height) {
  const Rect d = changed.intersection(display);
  if (d.isNull()) return;
  // From root to frame coordinates: a change at x 2000 on a display that starts at 1920 lands at x
  // 80.
  const Rect local = d.offsetBy(-display.x, -display.y);
  dirty.push_back(local);
  const Rect px = pixelRect(local, width, height);
  if (!px.isEmpty()) pixels.push_back(px);
}

}  // namespace brevant::x11

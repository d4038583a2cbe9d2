// Pixel helpers of the X11 display stream's grab loop (internal to the display layer): frame
// rectangles, alpha and cursor blending, and what a change on screen means for a frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Platform/Display/Geometry.h"

namespace brevant::x11 {

// A frame rectangle in whole pixels, clipped to a frame of `width` × `height`; the zero rectangle when
// nothing is left.
Rect pixelRect(const Rect& r, int width, int height);
// The smallest rectangle holding all of `rects`; the zero rectangle for none.
Rect boundingBox(const std::vector<Rect>& rects);
// X gives B, G, R and a pad byte of 0: makes the pad an opaque alpha in a block of BGRA pixels.
void setOpaque(uint8_t* base, size_t bytesPerRow, int width, int height);
// Copies a block of pixels X gave into a BGRA frame, with an opaque alpha: one pass over the memory.
void copyOpaque(const uint8_t* src, size_t srcBytesPerRow, uint8_t* dst, size_t dstBytesPerRow, int width,
                int height);
// Blends a premultiplied ARGB image of `cw` × `ch` onto a BGRA frame of `width` × `height` with its
// top-left at (left, top), only on pixels inside `clip` (frame pixels), each pixel once.
void blendCursor(uint8_t* base, size_t bytesPerRow, int width, int height, const std::vector<Rect>& clip,
                 const uint32_t* pixels, int cw, int ch, int left, int top);

// What a change on screen means for a frame of a display: its rectangles in frame coordinates (the
// update's dirty rectangles) and in whole frame pixels (what has to be grabbed again).
struct FrameChanges {
  std::vector<Rect> dirty;
  std::vector<Rect> pixels;
  // `changed` and `display` in root pixels; the part outside the display is dropped.
  void add(const Rect& changed, const Rect& display, int width, int height);
};

}  // namespace brevant::x11

// The X11 display stream's shared-memory grabber (internal to the display layer; used on the grab thread).
#pragma once

#include <xcb/render.h>
#include <xcb/shm.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "Platform/Display/Geometry.h"
#include "Platform/Display/Surface.h"
#include "Platform/Display/SurfacePool.h"
#include "Platform/Display/XConnection.h"

namespace brevant::x11 {

// Which grab fetches what a surface lacks: the bounding box of small changes through the scratch
// segment, whole rows straight into the surface otherwise.
struct GrabPlan {
  enum class Kind { none, viaScratch, rows };
  Kind kind = Kind::none;
  Rect rect;  // frame pixels: the box, or the rows at the frame's full width
};
// Changes whose box covers at most this part of the frame go through the scratch segment.
inline constexpr double kSmallChange = 0.3;
bool isSmallChange(const std::vector<Rect>& rects, bool all, int width, int height);
// `scratchFree`: bytes left in the scratch segment (0 when there is none).
GrabPlan planGrab(const std::vector<Rect>& rects, bool all, int width, int height, size_t scratchFree);

// MIT-SHM grabs of the root window into surfaces. Where the server has RENDER and shared pixmaps, a
// surface's memory is also a depth-32 pixmap and the server composites what changed straight into it,
// opaque (a source without alpha is opaque): nothing is copied or touched here. Otherwise ShmGetImage
// fetches it, small changes through a scratch segment. The grabs of a tick are sent together and
// awaited together, with the requests that follow them (the cursor's queries): one round trip.
class ShmGrabber {
 public:
  enum class Method {
    best,      // composite where the server allows it, else ShmGetImage
    getImage,  // ShmGetImage only
  };
  ShmGrabber(XConnection& conn, int width, int height, Method method = Method::best);
  ~ShmGrabber();
  ShmGrabber(const ShmGrabber&) = delete;
  ShmGrabber& operator=(const ShmGrabber&) = delete;

  // Makes a surface's memory known to the server; its segment, or 0 on failure.
  xcb_shm_seg_t attach(const Surface& surface);
  void detach(xcb_shm_seg_t seg);
  // Sends what `rects` (frame pixels; all of the frame when `all`) need of the display at `display` (root
  // pixels, of the frame's size) into `into`.
  void request(const PooledSurface& into, const Rect& display, const std::vector<Rect>& rects, bool all);
  // Waits for the grabs sent, moves them into place and makes them opaque. False when one failed;
  // `written` gets the rectangles filled (frame pixels).
  bool finish(Surface& into, std::vector<Rect>& written);
  // Grabs the display at `display` (root pixels, of another size than the frame) and scales it into
  // `into`, keeping the aspect ratio when asked (the rest black); the placement of the picture in the
  // frame goes to scale and offset.
  bool grabScaled(Surface& into, const Rect& display, bool preserveAspectRatio, double& scaleX, double& scaleY,
                  double& offsetX, double& offsetY);
  // Whether grabs go through RENDER (known after the first request).
  bool composites() const { return _render == Render::ready; }
  // The root window's size changed (its ConfigureNotify). A composite would read beyond the root where
  // ShmGetImage refuses: grabs that reach beyond it go through ShmGetImage.
  void rootResized(int width, int height) {
    _rootWidth = width;
    _rootHeight = height;
  }

 private:
  enum class Via { scratch, rows, composite };
  struct Pending {
    xcb_shm_get_image_cookie_t cookie;  // for ShmGetImage
    xcb_void_cookie_t composite;        // for a composite
    Rect rect;                          // frame pixels
    Via via;
    size_t scratchOffset;
  };
  struct Scratch {
    SurfacePtr surface;
    xcb_shm_seg_t seg = 0;
  };
  // A surface's segment as a RENDER destination.
  struct Target {
    xcb_pixmap_t pixmap = 0;
    xcb_render_picture_t picture = 0;
  };
  enum class Render { unknown, ready, unavailable };
  xcb_shm_get_image_cookie_t send(xcb_shm_seg_t seg, const Rect& rootRect, uint32_t offset);
  bool makeScratch(Scratch& s, int width, int height);
  void dropScratch(Scratch& s);
  // Sets up the root picture once; false when the server cannot composite into shared memory.
  bool startRender();
  // The picture over a pooled surface's segment (made on first use); 0 when it cannot be had.
  xcb_render_picture_t targetFor(const PooledSurface& into);

  XConnection& _conn;
  const int _width;
  const int _height;
  std::vector<Pending> _pending;
  size_t _scratchUsed = 0;
  Scratch _rectScratch;  // changed rectangles on their way into a surface
  Scratch _scaleScratch;  // a whole display, for scaling
  Render _render;
  xcb_render_picture_t _rootPicture = 0;
  xcb_render_pictformat_t _argbFormat = 0;
  std::map<xcb_shm_seg_t, Target> _targets;
  int _rootWidth;
  int _rootHeight;
};

}  // namespace brevant::x11

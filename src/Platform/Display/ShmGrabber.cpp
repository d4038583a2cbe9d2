/*
 * Fetches parts of the X root window into shared-memory surfaces and leaves them opaque. request()
 * picks a route, sends the grab without waiting and notes it in _pending; finish() collects the
 * answers, moves scratch pixels into place, then resets the pending list and the scratch use.
 * Requests made between two calls of finish() must therefore be for the one surface that finish()
 * is given. The RENDER route is set up when a request first needs it and given up for good when a
 * composite fails. grabScaled() stays outside this queue and waits for its own reply.
 */
#include "Platform/Display/ShmGrabber.h"

#include <libyuv.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "Platform/Display/FramePixels.h"
#include "Platform/LogSink.h"
#include "Platform/Media/FourCC.h"

namespace brevant::x11 {

// Measures one box around the changes, so two tiny changes in opposite corners count as large. In
// a 1920 × 1080 frame the limit is 2073600 × 0.3 = 622080 pixels: a 400 × 300 box (120000) is
// small, an 800 × 800 box (640000) is not.
bool isSmallChange(const std::vector<Rect>& rects, bool all, int width, int height) {
  if (all || rects.empty()) return false;
  const Rect box = boundingBox(rects);
  return box.width * box.height <= double(width) * double(height) * kSmallChange;
}

GrabPlan planGrab(const std::vector<Rect>& rects, bool all, int width, int height, size_t scratchFree) {
  if (rects.empty() && !all) return {};
  const Rect box = boundingBox(rects);
  const size_t bytes = size_t(box.width) * size_t(box.height) * 4;
  // The box is stored packed, 4 bytes a pixel, so 400 × 300 needs 480000 free bytes. A small box
  // that no longer fits falls through to whole rows, as does any change when scratchFree is 0.
  if (isSmallChange(rects, all, width, height) && bytes <= scratchFree) return {GrabPlan::Kind::viaScratch, box};
  int top = 0, bottom = height;
  if (!all) {
    // Rounds outward so that a partly covered row is fetched whole: y = 100.5 with height 50 gives
    // top 100 and bottom 151, which is 51 rows. Clamping keeps the grab within the frame; a box
    // wholly above or below it ends with top >= bottom and no grab.
    top = std::max(0, int(std::floor(box.y)));
    bottom = std::min(height, int(std::ceil(box.y + box.height)));
  }
  if (top >= bottom) return {};
  return {GrabPlan::Kind::rows, Rect{0, double(top), double(width), double(bottom - top)}};
}

// Method::getImage starts out as unavailable, so startRender() returns false without asking the
// server; Method::best stays unknown until a request needs the answer.
ShmGrabber::ShmGrabber(XConnection& conn, int width, int height, Method method)
    : _conn(conn),
      _width(width),
      _height(height),
      _render(method == Method::best ? Render::unknown : Render::unavailable),
      _rootWidth(conn.screen()->width_in_pixels),
      _rootHeight(conn.screen()->height_in_pixels) {}

ShmGrabber::~ShmGrabber() {
  for (auto& [seg, target] : _targets) {
    xcb_render_free_picture(_conn.get(), target.picture);
    xcb_free_pixmap(_conn.get(), target.pixmap);
  }
  _targets.clear();
  if (_rootPicture) xcb_render_free_picture(_conn.get(), _rootPicture);
  dropScratch(_rectScratch);
  dropScratch(_scaleScratch);
}

xcb_shm_seg_t ShmGrabber::attach(const Surface& surface) {
  xcb_connection_t* c = _conn.get();
  const xcb_shm_seg_t seg = xcb_generate_id(c);
  // The surface goes on owning its own descriptor; the duplicate is the one given away to xcb.
  const int fd = dup(surface.fd());
  if (fd < 0) return 0;
  if (auto err = _conn.check(xcb_shm_attach_fd_checked(c, seg, fd, 0))) {  // xcb closes the fd
    PLOG_ERROR("ShmAttachFd: %s", err->text().c_str());
    return 0;
  }
  return seg;
}

void ShmGrabber::detach(xcb_shm_seg_t seg) {
  if (!seg) return;
  // A segment used as a composite target also has a picture and a pixmap over its memory. They go
  // before the segment, and the map entry with them, so that targetFor() cannot return a freed
  // picture.
  if (auto t = _targets.find(seg); t != _targets.end()) {
    xcb_render_free_picture(_conn.get(), t->second.picture);
    xcb_free_pixmap(_conn.get(), t->second.pixmap);
    _targets.erase(t);
  }
  xcb_shm_detach(_conn.get(), seg);
}

bool ShmGrabber::startRender() {
  if (_render != Render::unknown) return _render == Render::ready;
  // Set before the checks, so that any early return below is final and later requests do not
  // repeat these round trips.
  _render = Render::unavailable;
  xcb_connection_t* c = _conn.get();
  // A root of depth 32 may carry an alpha that a composite would keep: ShmGetImage makes that opaque.
  if (_conn.screen()->root_depth != 24 || !_conn.hasExtension(&xcb_render_id)) return false;
  // Pixmaps over a segment need the server's consent, and their layout must be Z: this code
  // addresses the same memory as packed 4-byte pixels.
  auto shmv = takeReply(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
  if (!shmv || !shmv->shared_pixmaps || shmv->pixmap_format != XCB_IMAGE_FORMAT_Z_PIXMAP) return false;
  bool depth32 = false;
  for (auto f = xcb_setup_pixmap_formats_iterator(xcb_get_setup(c)); f.rem; xcb_format_next(&f))
    depth32 = depth32 || (f.data->depth == 32 && f.data->bits_per_pixel == 32);
  if (!depth32) return false;
  free(xcb_render_query_version_reply(c, xcb_render_query_version(c, 0, 11), nullptr));  // before any use
  auto formats = takeReply(xcb_render_query_pict_formats_reply(c, xcb_render_query_pict_formats(c), nullptr));
  if (!formats) return false;
  // The destination: 8 bits each of alpha, red, green and blue, from the top (B, G, R, A in memory).
  for (auto f = xcb_render_query_pict_formats_formats_iterator(formats.get()); f.rem;
       xcb_render_pictforminfo_next(&f)) {
    const xcb_render_directformat_t& d = f.data->direct;
    if (f.data->type == XCB_RENDER_PICT_TYPE_DIRECT && f.data->depth == 32 && d.alpha_shift == 24 &&
        d.alpha_mask == 0xFF && d.red_shift == 16 && d.red_mask == 0xFF && d.green_shift == 8 &&
        d.green_mask == 0xFF && d.blue_shift == 0 && d.blue_mask == 0xFF) {
      _argbFormat = f.data->id;
      break;
    }
  }
  // The source: the root window's visual, with what its children show on it (as GetImage gives it).
  xcb_render_pictformat_t rootFormat = 0;
  const xcb_visualid_t rootVisual = _conn.screen()->root_visual;
  for (auto s = xcb_render_query_pict_formats_screens_iterator(formats.get()); s.rem && !rootFormat;
       xcb_render_pictscreen_next(&s))
    for (auto d = xcb_render_pictscreen_depths_iterator(s.data); d.rem && !rootFormat; xcb_render_pictdepth_next(&d))
      for (auto v = xcb_render_pictdepth_visuals_iterator(d.data); v.rem; xcb_render_pictvisual_next(&v))
        if (v.data->visual == rootVisual) {
          rootFormat = v.data->format;
          break;
        }
  if (!_argbFormat || !rootFormat) return false;
  const xcb_render_picture_t root = xcb_generate_id(c);
  const uint32_t mode = XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS;
  if (auto err = _conn.check(
          xcb_render_create_picture_checked(c, root, _conn.root(), rootFormat, XCB_RENDER_CP_SUBWINDOW_MODE, &mode))) {
    PLOG_WARN("RenderCreatePicture of the root: %s; grabbing with ShmGetImage", err->text().c_str());
    return false;
  }
  // Stored only once the server has accepted it, so the destructor never frees a picture that was
  // refused.
  _rootPicture = root;
  _render = Render::ready;
  return true;
}

// Pictures are cached by segment, so the checked requests below cost their round trips once for a
// surface. A return of 0 is no error for the caller: request() then uses ShmGetImage. A failure
// here is not cached, so the next request for this surface tries again.
xcb_render_picture_t ShmGrabber::targetFor(const PooledSurface& into) {
  if (!into.seg || !startRender()) return 0;
  if (auto t = _targets.find(into.seg); t != _targets.end()) return t->second.picture;
  const Surface& s = *into.surface;
  // A shared pixmap's rows are its width × 4 bytes: only a surface of the frame's own layout qualifies.
  if (s.width() != _width || s.height() != _height || s.bytesPerRow() != size_t(_width) * 4) return 0;
  xcb_connection_t* c = _conn.get();
  Target t;
  t.pixmap = xcb_generate_id(c);
  if (auto err = _conn.check(xcb_shm_create_pixmap_checked(c, t.pixmap, _conn.root(), uint16_t(_width),
                                                           uint16_t(_height), 32, into.seg, 0))) {
    PLOG_WARN("ShmCreatePixmap: %s", err->text().c_str());
    return 0;
  }
  t.picture = xcb_generate_id(c);
  if (auto err = _conn.check(xcb_render_create_picture_checked(c, t.picture, t.pixmap, _argbFormat, 0, nullptr))) {
    PLOG_WARN("RenderCreatePicture: %s", err->text().c_str());
    xcb_free_pixmap(c, t.pixmap);
    return 0;
  }
  _targets[into.seg] = t;
  return t.picture;
}

// Either both the surface and its segment exist afterwards or the scratch is empty, so callers
// need to test only seg. The row length is given explicitly to keep rows unpadded.
bool ShmGrabber::makeScratch(Scratch& s, int width, int height) {
  s.surface = Surface::make(width, height, 4, kCVPixelFormatType_32BGRA, size_t(width) * 4);
  s.seg = s.surface ? attach(*s.surface) : 0;
  if (!s.seg) s = {};
  return s.seg != 0;
}

void ShmGrabber::dropScratch(Scratch& s) {
  detach(s.seg);
  s = {};
}

// Only sends: the pixels are in the segment once the reply for the returned cookie has come.
// Coordinates are root pixels, and the offset is where in the segment the first row starts. The
// mask ~0u asks for all planes.
xcb_shm_get_image_cookie_t ShmGrabber::send(xcb_shm_seg_t seg, const Rect& r, uint32_t offset) {
  return xcb_shm_get_image(_conn.get(), _conn.root(), int16_t(r.x), int16_t(r.y), uint16_t(r.width),
                           uint16_t(r.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg, offset);
}

void ShmGrabber::request(const PooledSurface& into, const Rect& display, const std::vector<Rect>& rects, bool all) {
  if (rects.empty() && !all) return;
  // The box of the changes, composited in place: rows of the frame's stride are not needed here.
  const Rect box = pixelRect(all ? Rect{0, 0, double(_width), double(_height)} : boundingBox(rects), _width, _height);
  // The box is in frame pixels and the root check needs root pixels: with the display at x = 1920,
  // a box at x = 100 starts at root x = 2020. A box that reaches outside skips targetFor() and
  // goes on to ShmGetImage.
  const bool insideRoot = display.x + box.x >= 0 && display.y + box.y >= 0 &&
                          display.x + box.x + box.width <= _rootWidth && display.y + box.y + box.height <= _rootHeight;
  if (const xcb_render_picture_t target = insideRoot ? targetFor(into) : 0) {
    if (box.isEmpty()) return;
    const xcb_void_cookie_t cookie = xcb_render_composite_checked(
        _conn.get(), XCB_RENDER_PICT_OP_SRC, _rootPicture, XCB_NONE, target, int16_t(display.x + box.x),
        int16_t(display.y + box.y), 0, 0, int16_t(box.x), int16_t(box.y), uint16_t(box.width), uint16_t(box.height));
    _pending.push_back({{}, cookie, box, Via::composite, 0});
    return;
  }
  size_t scratchFree = 0;
  // The scratch segment is made on the first small change and kept. It is as large as the frame,
  // so several boxes of one round fit behind each other; if it cannot be made, scratchFree stays 0
  // and the plan becomes rows.
  if (isSmallChange(rects, all, _width, _height) && (_rectScratch.seg || makeScratch(_rectScratch, _width, _height)))
    scratchFree = _rectScratch.surface->allocationSize() - _scratchUsed;
  const GrabPlan plan = planGrab(rects, all, _width, _height, scratchFree);
  const Rect& r = plan.rect;
  switch (plan.kind) {
    case GrabPlan::Kind::none:
      return;
    case GrabPlan::Kind::viaScratch:
      _pending.push_back({send(_rectScratch.seg, r.offsetBy(display.x, display.y), uint32_t(_scratchUsed)), {}, r,
                          Via::scratch, _scratchUsed});
      // Moves the next box of this round behind this one. The entry above has kept the old offset,
      // which finish() needs to find the pixels.
      _scratchUsed += size_t(r.width) * size_t(r.height) * 4;
      return;
    case GrabPlan::Kind::rows:
      // Rows land in the same rows of the surface, whose rows are the frame's width × 4 bytes.
      _pending.push_back({send(into.seg, r.offsetBy(display.x, display.y),
                               uint32_t(size_t(r.y) * into.surface->bytesPerRow())),
                          {}, r, Via::rows, 0});
      return;
  }
}

bool ShmGrabber::finish(Surface& into, std::vector<Rect>& written) {
  xcb_connection_t* c = _conn.get();
  bool ok = true;
  // A composite has no reply: its check costs no round trip when a later request's reply has come (the
  // cursor's queries follow the grabs), else it waits for one.
  bool compositeFailed = false;
  for (const Pending& p : _pending) {
    if (p.via == Via::composite) {
      if (xcb_generic_error_t* e = xcb_request_check(c, p.composite)) {
        if (!compositeFailed) PLOG_ERROR("RenderComposite: X error %d; grabbing with ShmGetImage", int(e->error_code));
        free(e);
        compositeFailed = true;
        ok = false;
      }
    } else {
      // The reply is taken before ok is tested; with the operands swapped, one failure would leave
      // the later replies unread.
      ok = takeReply(xcb_shm_get_image_reply(c, p.cookie, nullptr)) != nullptr && ok;
    }
  }
  // One failed grab discards the round: nothing is added to `written`, even for grabs that
  // succeeded, so the caller must not count any of it as fetched.
  if (ok) {
    for (const Pending& p : _pending) {
      const int x = int(p.rect.x), y = int(p.rect.y), w = int(p.rect.width), h = int(p.rect.height);
      uint8_t* dst = into.baseAddress() + size_t(y) * into.bytesPerRow() + size_t(x) * 4;
      if (p.via == Via::scratch)
        copyOpaque(_rectScratch.surface->baseAddress() + p.scratchOffset, size_t(w) * 4, dst, into.bytesPerRow(), w, h);
      else if (p.via == Via::rows)
        setOpaque(dst, into.bytesPerRow(), w, h);
      written.push_back(p.rect);
    }
  }
  _pending.clear();
  // The scratch can be refilled from its start only now, after the copies above have read it.
  _scratchUsed = 0;
  if (compositeFailed) {
    // The next grabs (the surface is all stale now) go through ShmGetImage instead of failing again.
    for (auto& [seg, target] : _targets) {
      xcb_render_free_picture(c, target.picture);
      xcb_free_pixmap(c, target.pixmap);
    }
    // With _render unavailable, targetFor() returns 0 before it looks at the map. The root picture
    // stays until the destructor.
    _targets.clear();
    _render = Render::unavailable;
  }
  return ok;
}

bool ShmGrabber::grabScaled(Surface& into, const Rect& display, bool preserveAspectRatio, double& scaleX,
                            double& scaleY, double& offsetX, double& offsetY) {
  const int w = int(display.width), h = int(display.height);
  Scratch& s = _scaleScratch;
  // The scratch is kept between calls and replaced only when the display's size changes.
  if (!s.surface || s.surface->width() != w || s.surface->height() != h) {
    dropScratch(s);
    if (!makeScratch(s, w, h)) return false;
  }
  if (!takeReply(xcb_shm_get_image_reply(_conn.get(), send(s.seg, Rect{display.x, display.y, double(w), double(h)}, 0),
                                         nullptr)))
    return false;
  int dw = _width, dh = _height, dx = 0, dy = 0;
  if (preserveAspectRatio) {
    // The smaller ratio makes both sides fit. A 2560 × 1440 display in a 1000 × 1000 frame gives
    // min(0.390625, 0.694) = 0.390625, so the picture is 1000 × 562 with dx = 0 and dy = 219. At
    // least one pixel is kept for very narrow displays.
    const double fit = std::min(double(_width) / w, double(_height) / h);
    dw = std::max(1, int(w * fit));
    dh = std::max(1, int(h * fit));
    dx = (_width - dw) / 2;
    dy = (_height - dh) / 2;
    // Clears what an earlier frame left where the bars will be. Without the aspect ratio the
    // picture covers the whole frame, and no clearing is needed.
    memset(into.baseAddress(), 0, into.allocationSize());
  }
  uint8_t* dst = into.baseAddress() + size_t(dy) * into.bytesPerRow() + size_t(dx) * 4;
  libyuv::ARGBScale(s.surface->baseAddress(), int(s.surface->bytesPerRow()), w, h, dst, int(into.bytesPerRow()), dw,
                    dh, libyuv::kFilterBilinear);
  // Covers the whole frame and not just the picture, since the cleared bars have alpha 0.
  setOpaque(into.baseAddress(), into.bytesPerRow(), _width, _height);
  // Taken from the rounded size, not from `fit`, so that it matches the pixels drawn: 562 / 1440
  // is about 0.3903 in the example above.
  scaleX = double(dw) / w;
  scaleY = double(dh) / h;
  offsetX = dx;
  offsetY = dy;
  return true;
}

}  // namespace brevant::x11

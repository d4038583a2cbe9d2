#include "Platform/Display/X11DisplayStream.h"

#include <libyuv.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstring>

#include "Platform/LogSink.h"
#include "Platform/Media/FourCC.h"
#include "Platform/Media/MediaTime.h"

namespace brevant {
namespace x11 {

Rect pixelRect(const Rect& r, int width, int height) {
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
      memcpy(&q, from + size_t(x) * 4, sizeof q);
      q |= opaque;
      memcpy(to + size_t(x) * 4, &q, sizeof q);
    }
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
        const uint32_t c = std::min<uint32_t>(255, sc + (dc * (255 - a) + 127) / 255);
        out |= c << shift;
      }
      row[x] = out;
    }
  }
}

// Pacing.

double FramePacer::interval(double minimumFrameTime, double frameInterval, double refreshRate) {
  const double asked = std::max(minimumFrameTime, frameInterval);
  const double refreshPeriod = refreshRate > 0 ? 1.0 / refreshRate : 1.0 / 60.0;
  return std::max(asked, refreshPeriod);
}

void FramePacer::advance(Clock::duration period, Clock::time_point now) {
  _next += period;
  if (_next + period < now) _next = now + period;
}

// Changes.

void FrameChanges::add(const Rect& changed, const Rect& display, int width, int height) {
  const Rect d = changed.intersection(display);
  if (d.isNull()) return;
  const Rect local = d.offsetBy(-display.x, -display.y);
  dirty.push_back(local);
  const Rect px = pixelRect(local, width, height);
  if (!px.isEmpty()) pixels.push_back(px);
}

void StaleRegion::add(const Rect& r) {
  if (_all || r.isEmpty()) return;
  _rects.push_back(r);
  if (_rects.size() > kMaxRects) _rects = {boundingBox(_rects)};  // many small changes: their box
}

bool DamageTracker::start(XConnection& conn, std::string* why) {
  xcb_connection_t* c = conn.get();
  free(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));  // before any use
  _damage = xcb_generate_id(c);
  _event = uint8_t(xcb_get_extension_data(c, &xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY);
  if (auto e = conn.check(xcb_damage_create_checked(c, _damage, conn.root(), XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES))) {
    if (why) *why = "DamageCreate: " + e->text();
    return false;
  }
  return true;
}

void DamageTracker::stop(XConnection& conn) { xcb_damage_destroy(conn.get(), _damage); }

bool DamageTracker::handle(const xcb_generic_event_t* event) {
  if ((event->response_type & 0x7F) != _event) return false;
  const auto* d = reinterpret_cast<const xcb_damage_notify_event_t*>(event);
  _reported.push_back(Rect{double(d->area.x), double(d->area.y), double(d->area.width), double(d->area.height)});
  return true;
}

// Cursor.

bool cursorImageIsWhole(const xcb_xfixes_get_cursor_image_reply_t& reply) {
  // The pixels follow the 32 bytes of the reply; `length` counts the 4-byte words after those.
  return size_t(reply.width) * size_t(reply.height) <= size_t(reply.length);
}

void CursorOverlay::start(XConnection& conn) {
  xcb_connection_t* c = conn.get();
  free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));  // before any use
  _event = uint8_t(xcb_get_extension_data(c, &xcb_xfixes_id)->first_event + XCB_XFIXES_CURSOR_NOTIFY);
  xcb_xfixes_select_cursor_input(c, conn.root(), XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
  // Raw motion of the master pointers, wherever the pointer is (on the root, events of every window).
  _xiOpcode = 0;
  if (conn.hasExtension(&xcb_input_id)) {
    auto v = takeReply(xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
    if (v && v->major_version >= 2) {
      struct {
        xcb_input_event_mask_t head;
        uint32_t bits;
      } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_MOTION};
      if (!conn.check(xcb_input_xi_select_events_checked(c, conn.root(), 1, &mask.head)))
        _xiOpcode = xcb_get_extension_data(c, &xcb_input_id)->major_opcode;
    }
  }
  _image.reset();
  _shapeChanged = true;
  _moved = false;
  _lastX = _lastY = -1;
  _lastSerial = 0;
  _lastRect = Rect{};
}

bool CursorOverlay::handle(const xcb_generic_event_t* event) {
  const uint8_t type = event->response_type & 0x7F;
  if (type == _event) {
    _shapeChanged = true;
    return true;
  }
  if (type == XCB_GE_GENERIC && _xiOpcode) {
    const auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
    if (ge->extension == _xiOpcode && ge->event_type == XCB_INPUT_RAW_MOTION) {
      _moved = true;
      return true;
    }
  }
  return false;
}

void CursorOverlay::request(XConnection& conn) {
  xcb_connection_t* c = conn.get();
  _imageAsked = _shapeChanged || !_image;
  if (_imageAsked) {
    _imageCookie = xcb_xfixes_get_cursor_image(c);
    _shapeChanged = false;
  }
  _moved = false;
  _pointerCookie = xcb_query_pointer(c, conn.root());
}

std::vector<Rect> CursorOverlay::receive(XConnection& conn) {
  xcb_connection_t* c = conn.get();
  if (_imageAsked) {
    if (auto image = takeReply(xcb_xfixes_get_cursor_image_reply(c, _imageCookie, nullptr))) {
      if (cursorImageIsWhole(*image))
        _image = std::move(image);
      else
        PLOG_WARN("cursor image of %ux%u with %u pixels ignored", unsigned(image->width), unsigned(image->height),
                  unsigned(image->length));
    }
    _imageAsked = false;
  }
  auto pointer = takeReply(xcb_query_pointer_reply(c, _pointerCookie, nullptr));
  if (!_image) return {};
  _x = pointer ? pointer->root_x : _image->x;
  _y = pointer ? pointer->root_y : _image->y;
  const Rect now{double(_x - _image->xhot), double(_y - _image->yhot), double(_image->width), double(_image->height)};
  std::vector<Rect> changed;
  if (_x != _lastX || _y != _lastY || _image->cursor_serial != _lastSerial) changed = {now, _lastRect};
  _lastX = _x;
  _lastY = _y;
  _lastSerial = _image->cursor_serial;
  _lastRect = now;
  return changed;
}

void CursorOverlay::draw(Surface& frame, const std::vector<Rect>& written, const Rect& display, double scaleX,
                         double scaleY, double offsetX, double offsetY) const {
  if (!visible()) return;
  const int left = int(offsetX + double(_x - _image->xhot - int(display.x)) * scaleX);
  const int top = int(offsetY + double(_y - _image->yhot - int(display.y)) * scaleY);
  blendCursor(frame.baseAddress(), frame.bytesPerRow(), frame.width(), frame.height(), written,
              xcb_xfixes_get_cursor_image_cursor_image(_image.get()), _image->width, _image->height, left, top);
}

// Surfaces.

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
  if (!e.seg) return nullptr;
  _entries.push_back(std::move(e));
  return &_entries.back();
}

void SurfacePool::markChanged(const std::vector<Rect>& pixels, bool all) {
  for (PooledSurface& p : _entries) {
    if (all) p.stale.markAll();
    for (const Rect& r : pixels) p.stale.add(r);
  }
}

// Grabs.

bool isSmallChange(const std::vector<Rect>& rects, bool all, int width, int height) {
  if (all || rects.empty()) return false;
  const Rect box = boundingBox(rects);
  return box.width * box.height <= double(width) * double(height) * kSmallChange;
}

GrabPlan planGrab(const std::vector<Rect>& rects, bool all, int width, int height, size_t scratchFree) {
  if (rects.empty() && !all) return {};
  const Rect box = boundingBox(rects);
  const size_t bytes = size_t(box.width) * size_t(box.height) * 4;
  if (isSmallChange(rects, all, width, height) && bytes <= scratchFree) return {GrabPlan::Kind::viaScratch, box};
  int top = 0, bottom = height;
  if (!all) {
    top = std::max(0, int(std::floor(box.y)));
    bottom = std::min(height, int(std::ceil(box.y + box.height)));
  }
  if (top >= bottom) return {};
  return {GrabPlan::Kind::rows, Rect{0, double(top), double(width), double(bottom - top)}};
}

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
  if (auto t = _targets.find(seg); t != _targets.end()) {
    xcb_render_free_picture(_conn.get(), t->second.picture);
    xcb_free_pixmap(_conn.get(), t->second.pixmap);
    _targets.erase(t);
  }
  xcb_shm_detach(_conn.get(), seg);
}

bool ShmGrabber::startRender() {
  if (_render != Render::unknown) return _render == Render::ready;
  _render = Render::unavailable;
  xcb_connection_t* c = _conn.get();
  // A root of depth 32 may carry an alpha that a composite would keep: ShmGetImage makes that opaque.
  if (_conn.screen()->root_depth != 24 || !_conn.hasExtension(&xcb_render_id)) return false;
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
  _rootPicture = root;
  _render = Render::ready;
  return true;
}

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

xcb_shm_get_image_cookie_t ShmGrabber::send(xcb_shm_seg_t seg, const Rect& r, uint32_t offset) {
  return xcb_shm_get_image(_conn.get(), _conn.root(), int16_t(r.x), int16_t(r.y), uint16_t(r.width),
                           uint16_t(r.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg, offset);
}

void ShmGrabber::request(const PooledSurface& into, const Rect& display, const std::vector<Rect>& rects, bool all) {
  if (rects.empty() && !all) return;
  // The box of the changes, composited in place: rows of the frame's stride are not needed here.
  const Rect box = pixelRect(all ? Rect{0, 0, double(_width), double(_height)} : boundingBox(rects), _width, _height);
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
      ok = takeReply(xcb_shm_get_image_reply(c, p.cookie, nullptr)) != nullptr && ok;
    }
  }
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
  _scratchUsed = 0;
  if (compositeFailed) {
    // The next grabs (the surface is all stale now) go through ShmGetImage instead of failing again.
    for (auto& [seg, target] : _targets) {
      xcb_render_free_picture(c, target.picture);
      xcb_free_pixmap(c, target.pixmap);
    }
    _targets.clear();
    _render = Render::unavailable;
  }
  return ok;
}

bool ShmGrabber::grabScaled(Surface& into, const Rect& display, bool preserveAspectRatio, double& scaleX,
                            double& scaleY, double& offsetX, double& offsetY) {
  const int w = int(display.width), h = int(display.height);
  Scratch& s = _scaleScratch;
  if (!s.surface || s.surface->width() != w || s.surface->height() != h) {
    dropScratch(s);
    if (!makeScratch(s, w, h)) return false;
  }
  if (!takeReply(xcb_shm_get_image_reply(_conn.get(), send(s.seg, Rect{display.x, display.y, double(w), double(h)}, 0),
                                         nullptr)))
    return false;
  int dw = _width, dh = _height, dx = 0, dy = 0;
  if (preserveAspectRatio) {
    const double fit = std::min(double(_width) / w, double(_height) / h);
    dw = std::max(1, int(w * fit));
    dh = std::max(1, int(h * fit));
    dx = (_width - dw) / 2;
    dy = (_height - dh) / 2;
    memset(into.baseAddress(), 0, into.allocationSize());
  }
  uint8_t* dst = into.baseAddress() + size_t(dy) * into.bytesPerRow() + size_t(dx) * 4;
  libyuv::ARGBScale(s.surface->baseAddress(), int(s.surface->bytesPerRow()), w, h, dst, int(into.bytesPerRow()), dw,
                    dh, libyuv::kFilterBilinear);
  setOpaque(into.baseAddress(), into.bytesPerRow(), _width, _height);
  scaleX = double(dw) / w;
  scaleY = double(dh) / h;
  offsetX = dx;
  offsetY = dy;
  return true;
}

// The stream.

X11DisplayStream::X11DisplayStream(std::shared_ptr<X11DisplayBackend> backend, DisplayId display, int width,
                                   int height, DisplayStreamProperties props, DispatchQueuePtr queue,
                                   DisplayStreamFrameHandler handler)
    : _backend(std::move(backend)),
      _display(display),
      _width(width),
      _height(height),
      _props(props),
      _queue(std::move(queue)),
      _handler(std::move(handler)) {
  if (_props.queueDepth < 1) _props.queueDepth = 1;
}

X11DisplayStream::~X11DisplayStream() {
  stopThread(false);
  if (_wakeFd >= 0) close(_wakeFd);
}

int32_t X11DisplayStream::start() {
  std::lock_guard<std::mutex> lock(_controlMutex);
  if (_thread.joinable()) return kDisplaySuccess;
  auto conn = XConnection::open(_backend->displayName().empty() ? nullptr : _backend->displayName().c_str());
  if (!conn) return kDisplayErrorCannotComplete;
  xcb_connection_t* c = conn->get();
  if (!conn->hasExtension(&xcb_shm_id) || !conn->hasExtension(&xcb_damage_id) || !conn->hasExtension(&xcb_xfixes_id)) {
    PLOG_ERROR("X server lacks MIT-SHM, DAMAGE or XFIXES");
    return kDisplayErrorCannotComplete;
  }
  if (conn->screen()->root_depth != 24 && conn->screen()->root_depth != 32) {
    PLOG_ERROR("root depth %d is not a 32-bit pixel format", int(conn->screen()->root_depth));
    return kDisplayErrorCannotComplete;
  }
  auto shmv = takeReply(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
  if (!shmv || (shmv->major_version == 1 && shmv->minor_version < 2)) {
    PLOG_ERROR("MIT-SHM 1.2 (file descriptors) is needed");
    return kDisplayErrorCannotComplete;
  }
  if (_wakeFd < 0) _wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (_wakeFd < 0) {
    PLOG_ERROR("eventfd: %s", strerror(errno));
    return kDisplayErrorCannotComplete;
  }
  auto grab = std::make_unique<Grab>();
  std::string why;
  if (!grab->damage.start(*conn, &why)) {
    PLOG_ERROR("%s", why.c_str());
    return kDisplayErrorCannotComplete;
  }
  grab->cursor.start(*conn);
  // The root's size, for the grabber: a mode change resizes it before the display registry knows.
  const uint32_t structure = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(c, conn->root(), XCB_CW_EVENT_MASK, &structure);
  grab->grabber = std::make_unique<ShmGrabber>(*conn, _width, _height);
  ShmGrabber* grabber = grab->grabber.get();
  grab->pool = std::make_unique<SurfacePool>(_width, _height, _props.queueDepth,
                                             [grabber](const Surface& s) { return grabber->attach(s); });
  grab->conn = std::move(conn);
  _grab = std::move(grab);
  _stopping = false;
  uint64_t count;
  while (read(_wakeFd, &count, sizeof count) > 0) {
  }
  _thread = std::thread([this] { run(); });
  return kDisplaySuccess;
}

int32_t X11DisplayStream::stop() {
  stopThread(true);
  return kDisplaySuccess;
}

void X11DisplayStream::setFrameInterval(double seconds) {
  if (std::isfinite(seconds) && seconds >= 0) _frameInterval.store(seconds);
}

void X11DisplayStream::requestFrame() {
  std::lock_guard<std::mutex> lock(_controlMutex);
  if (!_thread.joinable()) return;
  _frameRequested = true;
  const uint64_t one = 1;
  (void)!write(_wakeFd, &one, sizeof one);
}

void X11DisplayStream::stopThread(bool report) {
  std::lock_guard<std::mutex> lock(_controlMutex);
  if (!_thread.joinable()) return;
  _stopping = true;
  const uint64_t one = 1;
  (void)!write(_wakeFd, &one, sizeof one);
  _thread.join();
  Grab& g = *_grab;
  for (PooledSurface& p : g.pool->entries()) g.grabber->detach(p.seg);
  g.pool.reset();
  g.grabber.reset();  // its scratch segments
  g.damage.stop(*g.conn);
  xcb_flush(g.conn->get());
  _grab.reset();
  if (report) {
    auto handler = _handler;
    _queue->async([handler] { handler(DisplayStreamFrameStatus::stopped, 0, nullptr, nullptr); });
  }
}

bool X11DisplayStream::sleep(FramePacer::Clock::time_point until, bool onConnection) {
  using Clock = FramePacer::Clock;
  pollfd fds[2] = {{_wakeFd, POLLIN, 0}, {onConnection ? xcb_get_file_descriptor(_grab->conn->get()) : -1, POLLIN, 0}};
  while (!_stopping) {
    const auto now = Clock::now();
    if (until <= now) return true;
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now).count();
    const timespec ts{time_t(left / 1000000000), long(left % 1000000000)};
    const int n = ppoll(fds, onConnection ? 2 : 1, until == Clock::time_point::max() ? nullptr : &ts, nullptr);
    if (n < 0 && errno != EINTR) return !_stopping;
    if (n > 0 && fds[0].revents && !_stopping) {
      // A frame was asked for: a sleep for changes ends now, a sleep for the pacer's time goes on.
      uint64_t count;
      while (read(_wakeFd, &count, sizeof count) > 0) {
      }
      if (onConnection) return true;
    }
    if (n > 0 && fds[1].revents) return true;
  }
  return false;
}

bool X11DisplayStream::takeEvents() {
  Grab& g = *_grab;
  xcb_connection_t* c = g.conn->get();
  // What earlier replies brought along, then one read of the socket and what it brought.
  while (xcb_generic_event_t* e = xcb_poll_for_queued_event(c)) handleEvent(e);
  if (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
    handleEvent(e);
    while (xcb_generic_event_t* more = xcb_poll_for_queued_event(c)) handleEvent(more);
  }
  return !g.conn->hasError();
}

void X11DisplayStream::handleEvent(xcb_generic_event_t* e) {
  Grab& g = *_grab;
  if ((e->response_type & 0x7F) == XCB_CONFIGURE_NOTIFY) {
    const auto* c = reinterpret_cast<const xcb_configure_notify_event_t*>(e);
    if (c->window == g.conn->root()) g.grabber->rootResized(c->width, c->height);
  } else if (!g.damage.handle(e)) {
    g.cursor.handle(e);
  }
  free(e);
}

void X11DisplayStream::run() {
  pthread_setname_np(pthread_self(), "brevant.grab");
  using Clock = FramePacer::Clock;
  Grab& g = *_grab;
  FramePacer pacer(Clock::now());
  auto lastPointerQuery = Clock::time_point::min();
  while (true) {
    const std::optional<Rect> display = _backend->rootRect(_display);
    const auto mode = _backend->currentMode(_display);
    const double interval =
        FramePacer::interval(_props.minimumFrameTime, _frameInterval.load(), mode ? mode->refreshRate : 60.0);
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(interval));
    if (!sleep(pacer.next(), false)) return;  // no grab before its time
    if (!takeEvents()) {
      PLOG_ERROR("X connection lost; the display stream ends");
      return;
    }
    if (_frameRequested.exchange(false)) g.first = true;
    const auto now = Clock::now();
    const bool queryPointer = wantsPointer(now, lastPointerQuery);
    if (!g.first && !g.damage.pending() && !queryPointer) {
      if (!sleepUntilChange(lastPointerQuery)) return;
      continue;
    }
    pacer.advance(period, now);
    if (queryPointer) lastPointerQuery = now;
    if (!display) {
      g.damage.take();  // the display is away: what changed on it is of no use
      continue;
    }
    if (tick(*display, queryPointer)) continue;
    // A tick that grabbed nothing (the pointer's poll on an idle screen): unless its replies brought
    // something along, sleep on the connection now rather than first until the next tick is due.
    while (xcb_generic_event_t* e = xcb_poll_for_queued_event(g.conn->get())) handleEvent(e);
    if (!g.damage.pending() && !wantsPointer(Clock::now(), lastPointerQuery) && !sleepUntilChange(lastPointerQuery))
      return;
  }
}

bool X11DisplayStream::wantsPointer(FramePacer::Clock::time_point now,
                                    FramePacer::Clock::time_point lastQuery) const {
  const Grab& g = *_grab;
  return _props.showCursor && (!g.cursor.followsMotion() || g.cursor.pending() || g.damage.pending() ||
                               now >= lastQuery + CursorOverlay::kPointerPoll);
}

bool X11DisplayStream::sleepUntilChange(FramePacer::Clock::time_point lastPointerQuery) {
  // Nothing changed: sleep on the connection until it says something, or until the pointer is due.
  using Clock = FramePacer::Clock;
  const auto until = _props.showCursor ? lastPointerQuery + CursorOverlay::kPointerPoll : Clock::time_point::max();
  return sleep(until, true);
}

bool X11DisplayStream::tick(const Rect& display, bool queryPointer) {
  Grab& g = *_grab;
  // A display of another size than the frame (its mode changed) is grabbed whole and scaled.
  const bool direct = int(display.width) == _width && int(display.height) == _height;
  FrameChanges changes;
  for (const Rect& r : g.damage.take()) changes.add(r, display, _width, _height);
  DisplayStreamUpdate update;
  update.dirtyRects = changes.dirty;
  const bool everything = g.first || (!direct && !changes.pixels.empty());
  g.pool->markChanged(changes.pixels, everything);

  PooledSurface* entry = nullptr;
  bool dropped = false;
  auto beginGrab = [&] {
    entry = g.pool->freeEntry();
    if (!entry) {
      dropped = true;
      return;
    }
    entry->surface->lock(0);
    if (direct) g.grabber->request(*entry, display, entry->stale.rects(), entry->stale.all());
  };
  if (everything || !changes.pixels.empty()) beginGrab();
  // The cursor's queries go out after the grabs: their replies also say that the grabs are done.
  if (queryPointer) g.cursor.request(*g.conn);

  if (queryPointer) {
    FrameChanges moved;
    for (const Rect& r : g.cursor.receive(*g.conn)) moved.add(r, display, _width, _height);
    update.dirtyRects.insert(update.dirtyRects.end(), moved.dirty.begin(), moved.dirty.end());
    g.pool->markChanged(moved.pixels, !direct && !moved.pixels.empty());
    if (!moved.pixels.empty()) {
      if (!entry && !dropped)
        beginGrab();
      else if (entry && direct && !entry->stale.all())
        g.grabber->request(*entry, display, moved.pixels, false);  // rows the cursor crossed
    }
  }
  if (dropped) ++g.dropped;
  if (!entry) return dropped;

  Surface& s = *entry->surface;
  double scaleX = 1, scaleY = 1, offsetX = 0, offsetY = 0;
  std::vector<Rect> written;
  bool ok;
  if (direct) {
    ok = g.grabber->finish(s, written);
  } else {
    ok = g.grabber->grabScaled(s, display, _props.preserveAspectRatio, scaleX, scaleY, offsetX, offsetY);
    written = {Rect{0, 0, double(_width), double(_height)}};
  }
  if (ok) {
    if (_props.showCursor && !written.empty()) g.cursor.draw(s, written, display, scaleX, scaleY, offsetX, offsetY);
    entry->stale.clear();
    s.bumpSeed();
  } else {
    entry->stale.markAll();
  }
  s.unlock(0);
  if (!ok) return true;
  g.first = false;
  update.dropCount = g.dropped;
  g.dropped = 0;
  deliver(entry->surface, std::move(update));
  return true;
}

void X11DisplayStream::deliver(const SurfacePtr& surface, DisplayStreamUpdate update) {
  const uint64_t displayTime = uint64_t(monotonicNanoseconds());
  if (_props.deliverOnGrabThread) {
    SurfaceUse use(surface);
    _handler(DisplayStreamFrameStatus::frameComplete, displayTime, surface, &update);
    return;
  }
  surface->incrementUseCount();  // in flight until the handler has returned
  auto handler = _handler;
  _queue->async([handler, surface, displayTime, update = std::move(update)] {
    struct Done {
      Surface* s;
      ~Done() { s->decrementUseCount(); }
    } done{surface.get()};
    handler(DisplayStreamFrameStatus::frameComplete, displayTime, surface, &update);
  });
}

}  // namespace x11

DisplayStreamPtr makeX11DisplayStream(std::shared_ptr<X11DisplayBackend> backend, DisplayId display,
                                      int outputWidth, int outputHeight, const DisplayStreamProperties& props,
                                      DispatchQueuePtr queue, DisplayStreamFrameHandler handler) {
  return std::make_shared<x11::X11DisplayStream>(std::move(backend), display, outputWidth, outputHeight, props,
                                                 std::move(queue), std::move(handler));
}

}  // namespace brevant

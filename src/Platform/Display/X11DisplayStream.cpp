// The X11 display stream: a grab thread of its own with its own X connection. Each tick (the shortest
// interval asked, never faster than the display refreshes) it asks XDamage what changed and XFixes where
// the cursor is; when something did, it grabs the display with MIT-SHM into a free surface of its pool,
// sets alpha, draws the cursor and hands the surface to the handler on the stream's queue.
#include <libyuv.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cmath>
#include <vector>
#include <chrono>
#include <condition_variable>
#include <cstring>

#include "Platform/Display/X11Display.h"
#include "Platform/Media/FourCC.h"
#include "Platform/Media/MediaTime.h"
#include "Platform/LogSink.h"

namespace brevant {

namespace {

// Rows [top, bottom) of a frame; empty when top >= bottom.
struct Band {
  int top = 0;
  int bottom = 0;
  bool empty() const { return top >= bottom; }
  void add(const Band& b) {
    if (b.empty()) return;
    if (empty()) {
      *this = b;
      return;
    }
    top = std::min(top, b.top);
    bottom = std::max(bottom, b.bottom);
  }
};

struct PoolEntry {
  SurfacePtr surface;
  xcb_shm_seg_t seg = 0;
  // What changed on screen since this surface was last written (frame pixels); a new surface is all
  // stale.
  std::vector<Rect> stale;
  bool allStale = true;

  void addStale(const Rect& r) {
    if (allStale || r.isEmpty()) return;
    stale.push_back(r);
    if (stale.size() > 16) {  // many small changes: their bounding box
      Rect box = stale[0];
      for (const Rect& o : stale) {
        const double x0 = std::min(box.x, o.x), y0 = std::min(box.y, o.y);
        const double x1 = std::max(box.x + box.width, o.x + o.width), y1 = std::max(box.y + box.height, o.y + o.height);
        box = Rect{x0, y0, x1 - x0, y1 - y0};
      }
      stale = {box};
    }
  }
};

// A frame rectangle in whole pixels, clipped to the frame; the zero rectangle when nothing is left.
Rect pixelRect(const Rect& r, int width, int height) {
  const double x0 = std::max(0.0, std::floor(r.x)), y0 = std::max(0.0, std::floor(r.y));
  const double x1 = std::min(double(width), std::ceil(r.x + r.width)), y1 = std::min(double(height), std::ceil(r.y + r.height));
  if (x1 <= x0 || y1 <= y0) return Rect{};
  return Rect{x0, y0, x1 - x0, y1 - y0};
}

// X gives B, G, R and a pad byte of 0: make the pad an opaque alpha.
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

// Blends a premultiplied ARGB cursor image onto a BGRA frame at (left, top), only on pixels inside the
// rectangles just grabbed (elsewhere the frame already holds the cursor where it was drawn), each pixel
// once.
void drawCursor(uint8_t* base, size_t bytesPerRow, const std::vector<Rect>& clip, const uint32_t* pixels, int cw,
                int ch, int left, int top) {
  for (int j = 0; j < ch; ++j) {
    const int y = top + j;
    uint32_t* row = reinterpret_cast<uint32_t*>(base + size_t(y) * bytesPerRow);
    for (int i = 0; i < cw; ++i) {
      const int x = left + i;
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

class X11DisplayStream : public DisplayStream {
 public:
  X11DisplayStream(std::shared_ptr<X11DisplayBackend> backend, DisplayId display, int w, int h,
                   DisplayStreamProperties props, DispatchQueuePtr queue, DisplayStreamFrameHandler handler)
      : _backend(std::move(backend)),
        _display(display),
        _width(w),
        _height(h),
        _props(props),
        _queue(std::move(queue)),
        _handler(std::move(handler)) {
    if (_props.queueDepth < 1) _props.queueDepth = 1;
  }
  ~X11DisplayStream() override { stopThread(false); }

  int32_t start() override {
    std::lock_guard<std::mutex> lock(_controlMutex);
    if (_thread.joinable()) return kDisplaySuccess;
    auto conn = XConnection::open(_backend->displayName().empty() ? nullptr : _backend->displayName().c_str());
    if (!conn) return kDisplayErrorCannotComplete;
    xcb_connection_t* c = conn->get();
    if (!conn->hasExtension(&xcb_shm_id) || !conn->hasExtension(&xcb_damage_id) ||
        !conn->hasExtension(&xcb_xfixes_id)) {
      PLOG_ERROR("X server lacks MIT-SHM, DAMAGE or XFIXES");
      return kDisplayErrorCannotComplete;
    }
    if (conn->screen()->root_depth != 24 && conn->screen()->root_depth != 32) {
      PLOG_ERROR("root depth %d is not a 32-bit pixel format", int(conn->screen()->root_depth));
      return kDisplayErrorCannotComplete;
    }
    free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
    free(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
    auto shmv = takeReply(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
    if (!shmv || (shmv->major_version == 1 && shmv->minor_version < 2)) {
      PLOG_ERROR("MIT-SHM 1.2 (file descriptors) is needed");
      return kDisplayErrorCannotComplete;
    }
    _damage = xcb_generate_id(c);
    // Every drawing is reported as an event with its rectangle: what changed is known without asking.
    _damageEvent = xcb_get_extension_data(c, &xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY;
    if (auto e = conn->check(xcb_damage_create_checked(c, _damage, conn->root(),
                                                       XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES))) {
      PLOG_ERROR("DamageCreate: %s", e->text().c_str());
      return kDisplayErrorCannotComplete;
    }
    // The cursor's shape is fetched when it changes; its position is asked for on every tick.
    _cursorEvent = xcb_get_extension_data(c, &xcb_xfixes_id)->first_event + XCB_XFIXES_CURSOR_NOTIFY;
    xcb_xfixes_select_cursor_input(c, conn->root(), XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
    _cursorImage.reset();
    _conn = std::move(conn);
    _stopping = false;
    _first = true;
    _thread = std::thread([this] { run(); });
    return kDisplaySuccess;
  }

  int32_t stop() override {
    stopThread(true);
    return kDisplaySuccess;
  }

  void setFrameInterval(double seconds) override {
    if (std::isfinite(seconds) && seconds >= 0) _frameInterval.store(seconds);
  }

 private:
  void stopThread(bool report) {
    std::lock_guard<std::mutex> lock(_controlMutex);
    if (!_thread.joinable()) return;
    {
      std::lock_guard<std::mutex> l(_waitMutex);
      _stopping = true;
    }
    _cv.notify_all();
    _thread.join();
    xcb_connection_t* c = _conn->get();
    for (PoolEntry& p : _pool) xcb_shm_detach(c, p.seg);
    if (_scratch.seg) xcb_shm_detach(c, _scratch.seg);
    if (_rectScratch.seg) xcb_shm_detach(c, _rectScratch.seg);
    xcb_damage_destroy(c, _damage);
    xcb_flush(c);
    _pool.clear();
    _scratch = {};
    _rectScratch = {};
    _conn.reset();
    if (report) {
      auto handler = _handler;
      _queue->async([handler] { handler(DisplayStreamFrameStatus::stopped, 0, nullptr, nullptr); });
    }
  }

  double interval(double refresh) const {
    double i = std::max(_props.minimumFrameTime, _frameInterval.load());
    const double refreshPeriod = refresh > 0 ? 1.0 / refresh : 1.0 / 60.0;
    return std::max(i, refreshPeriod);
  }

  bool attach(PoolEntry& e) {
    xcb_connection_t* c = _conn->get();
    e.seg = xcb_generate_id(c);
    const int fd = dup(e.surface->fd());
    if (fd < 0) return false;
    if (auto err = _conn->check(xcb_shm_attach_fd_checked(c, e.seg, fd, 0))) {
      PLOG_ERROR("ShmAttachFd: %s", err->text().c_str());
      return false;
    }
    return true;
  }

  // A pool surface that nobody uses, or a new one while the pool is below its depth.
  PoolEntry* freeEntry() {
    for (PoolEntry& p : _pool)
      if (!p.surface->isInUse()) return &p;
    if (int(_pool.size()) >= _props.queueDepth) return nullptr;
    PoolEntry e;
    e.surface = Surface::make(_width, _height, 4, kCVPixelFormatType_32BGRA, size_t(_width) * 4);
    if (!e.surface || !attach(e)) return nullptr;
    _pool.push_back(e);
    return &_pool.back();
  }

  Band bandOf(const Rect& r) const { return Band{int(std::floor(r.y)), int(std::ceil(r.y + r.height))}; }
  void clip(Band& b) const {
    b.top = std::max(b.top, 0);
    b.bottom = std::min(b.bottom, _height);
  }

  // Asks for rows [band) of the rectangle into the same rows of the surface; the reply says it is done.
  xcb_shm_get_image_cookie_t sendGrab(const PoolEntry& into, const Rect& r, const Band& band) {
    return xcb_shm_get_image(_conn->get(), _conn->root(), int16_t(r.x), int16_t(r.y + band.top), uint16_t(r.width),
                             uint16_t(band.bottom - band.top), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, into.seg,
                             uint32_t(size_t(band.top) * into.surface->bytesPerRow()));
  }

  // Grabs rows [band) of the rectangle into the same rows of the surface (rows are width × 4 bytes).
  bool grab(const PoolEntry& into, const Rect& r, const Band& band) {
    xcb_connection_t* c = _conn->get();
    auto reply = takeReply(xcb_shm_get_image_reply(
        c,
        xcb_shm_get_image(c, _conn->root(), int16_t(r.x), int16_t(r.y + band.top), uint16_t(r.width),
                          uint16_t(band.bottom - band.top), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, into.seg,
                          uint32_t(size_t(band.top) * into.surface->bytesPerRow())),
        nullptr));
    return reply != nullptr;
  }

  // A grab on its way: rows straight into the surface, or a rectangle into the scratch segment.
  struct PendingGrab {
    xcb_shm_get_image_cookie_t cookie;
    Rect rect;            // frame pixels
    bool viaScratch;
    size_t scratchOffset;
  };

  bool ensureRectScratch() {
    if (_rectScratch.surface) return true;
    _rectScratch.surface = Surface::make(_width, _height, 4, kCVPixelFormatType_32BGRA, size_t(_width) * 4);
    if (!_rectScratch.surface || !attach(_rectScratch)) {
      _rectScratch = {};
      return false;
    }
    return true;
  }

  // Asks for what `rects` (or all of the frame) need, in one request: their bounding box through the
  // scratch segment while it is small, else whole rows straight into the surface.
  void planGrabs(const PoolEntry& entry, const Rect& root, const std::vector<Rect>& rects, bool all,
                 std::vector<PendingGrab>& grabs, size_t& scratchUsed) {
    if (rects.empty() && !all) return;
    Rect box = rects.empty() ? Rect{} : rects[0];
    for (const Rect& o : rects) {
      const double x0 = std::min(box.x, o.x), y0 = std::min(box.y, o.y);
      const double x1 = std::max(box.x + box.width, o.x + o.width), y1 = std::max(box.y + box.height, o.y + o.height);
      box = Rect{x0, y0, x1 - x0, y1 - y0};
    }
    const size_t bytes = size_t(box.width) * size_t(box.height) * 4;
    const bool small = !all && box.width * box.height <= double(_width) * double(_height) * 0.3;
    if (small && ensureRectScratch() && scratchUsed + bytes <= _rectScratch.surface->allocationSize()) {
      grabs.push_back({xcb_shm_get_image(_conn->get(), _conn->root(), int16_t(root.x + box.x), int16_t(root.y + box.y),
                                         uint16_t(box.width), uint16_t(box.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                         _rectScratch.seg, uint32_t(scratchUsed)),
                       box, true, scratchUsed});
      scratchUsed += bytes;
      return;
    }
    Band band = all ? Band{0, _height} : bandOf(box);
    clip(band);
    if (band.empty()) return;
    grabs.push_back({sendGrab(entry, root, band), Rect{0, double(band.top), double(_width), double(band.bottom - band.top)},
                     false, 0});
  }

  void run() {
    using Clock = std::chrono::steady_clock;
    xcb_connection_t* c = _conn->get();
    auto next = Clock::now();
    int16_t lastCursorX = -1, lastCursorY = -1;
    uint32_t lastCursorSerial = 0;
    Rect lastCursorRect;
    while (true) {
      const std::optional<Rect> root = _backend->rootRect(_display);
      const double refresh = [&] {
        auto m = _backend->currentMode(_display);
        return m ? m->refreshRate : 60.0;
      }();
      const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(interval(refresh)));
      {
        std::unique_lock<std::mutex> l(_waitMutex);
        if (_cv.wait_until(l, next, [this] { return _stopping; })) return;
      }
      next += period;
      const auto now = Clock::now();
      if (next + period < now) next = now + period;  // fell behind: no burst to catch up
      std::vector<Rect> damaged;
      bool shapeChanged = !_cursorImage;
      while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
        if ((e->response_type & 0x7F) == _damageEvent) {
          const auto* d = reinterpret_cast<const xcb_damage_notify_event_t*>(e);
          damaged.push_back(Rect{double(d->area.x), double(d->area.y), double(d->area.width), double(d->area.height)});
        } else if ((e->response_type & 0x7F) == _cursorEvent) {
          shapeChanged = true;
        }
        free(e);
      }
      if (_conn->hasError()) {
        PLOG_ERROR("X connection lost; the display stream ends");
        return;
      }
      if (!root) continue;  // the display is away

      const bool direct = int(root->width) == _width && int(root->height) == _height;
      DisplayStreamUpdate update;
      std::vector<Rect> changed;
      for (const Rect& r : damaged) {
        const Rect d = r.intersection(*root);
        if (d.isNull()) continue;
        const Rect local = d.offsetBy(-root->x, -root->y);
        update.dirtyRects.push_back(local);
        const Rect px = pixelRect(local, _width, _height);
        if (!px.isEmpty()) changed.push_back(px);
      }
      // The cursor is asked for, and when the screen changed the grab is sent with it: one round trip.
      xcb_xfixes_get_cursor_image_cookie_t cursorCookie{};
      xcb_query_pointer_cookie_t pointerCookie{};
      if (_props.showCursor) {
        if (shapeChanged) cursorCookie = xcb_xfixes_get_cursor_image(c);
        pointerCookie = xcb_query_pointer(c, _conn->root());
      }
      const bool everything = _first || (!direct && !changed.empty());
      for (PoolEntry& p : _pool) {
        if (everything) p.allStale = true;
        for (const Rect& r : changed) p.addStale(r);
      }

      PoolEntry* entry = nullptr;
      std::vector<PendingGrab> grabs;
      size_t scratchUsed = 0;
      bool dropped = false;
      auto beginGrab = [&]() {
        entry = freeEntry();
        if (!entry) {
          dropped = true;
          return;
        }
        entry->surface->lock(0);
        if (direct) planGrabs(*entry, *root, entry->stale, entry->allStale, grabs, scratchUsed);
      };
      if (everything || !changed.empty()) beginGrab();

      const xcb_xfixes_get_cursor_image_reply_t* cursor = nullptr;
      int16_t cursorX = 0, cursorY = 0;
      if (_props.showCursor) {
        if (shapeChanged)
          if (auto image = takeReply(xcb_xfixes_get_cursor_image_reply(c, cursorCookie, nullptr))) _cursorImage = std::move(image);
        auto pointer = takeReply(xcb_query_pointer_reply(c, pointerCookie, nullptr));
        cursor = _cursorImage.get();
        if (cursor && pointer) {
          cursorX = pointer->root_x;
          cursorY = pointer->root_y;
        } else if (cursor) {
          cursorX = cursor->x;
          cursorY = cursor->y;
        }
        if (cursor) {
          const Rect cr{double(cursorX - cursor->xhot), double(cursorY - cursor->yhot), double(cursor->width),
                        double(cursor->height)};
          if (cursorX != lastCursorX || cursorY != lastCursorY || cursor->cursor_serial != lastCursorSerial) {
            std::vector<Rect> moved;
            for (const Rect& r : {cr.intersection(*root), lastCursorRect.intersection(*root)}) {
              if (r.isNull()) continue;
              const Rect local = r.offsetBy(-root->x, -root->y);
              update.dirtyRects.push_back(local);
              const Rect px = pixelRect(local, _width, _height);
              if (!px.isEmpty()) moved.push_back(px);
            }
            const bool movedAll = !direct && !moved.empty();
            for (PoolEntry& p : _pool) {
              if (movedAll) p.allStale = true;
              for (const Rect& r : moved) p.addStale(r);
            }
            if (!moved.empty()) {
              if (!entry && !dropped)
                beginGrab();
              else if (entry && direct && !entry->allStale)
                planGrabs(*entry, *root, moved, false, grabs, scratchUsed);  // rows the cursor crossed
            }
          }
          lastCursorX = cursorX;
          lastCursorY = cursorY;
          lastCursorSerial = cursor->cursor_serial;
          lastCursorRect = cr;
        }
      }
      if (dropped) ++_dropped;
      if (!entry) continue;

      const SurfacePtr& s = entry->surface;
      double scaleX = 1, scaleY = 1, offX = 0, offY = 0;
      bool ok = true;
      for (const PendingGrab& g : grabs) ok = takeReply(xcb_shm_get_image_reply(c, g.cookie, nullptr)) != nullptr && ok;
      std::vector<Rect> written;
      if (!direct) {
        // The display's size differs from the stream's (its mode changed): grab at the display's size and
        // scale into the frame, keeping the aspect ratio when asked.
        ok = grabScaled(*entry, *root, scaleX, scaleY, offX, offY);
        written = {Rect{0, 0, double(_width), double(_height)}};
        if (ok) setOpaque(s->baseAddress(), s->bytesPerRow(), _width, _height);
      } else if (ok) {
        for (const PendingGrab& g : grabs) {
          const int x = int(g.rect.x), y = int(g.rect.y), w = int(g.rect.width), h = int(g.rect.height);
          uint8_t* dst = s->baseAddress() + size_t(y) * s->bytesPerRow() + size_t(x) * 4;
          if (g.viaScratch) {
            const uint8_t* src = _rectScratch.surface->baseAddress() + g.scratchOffset;
            for (int row = 0; row < h; ++row)
              memcpy(dst + size_t(row) * s->bytesPerRow(), src + size_t(row) * size_t(w) * 4, size_t(w) * 4);
          }
          setOpaque(dst, s->bytesPerRow(), w, h);
          written.push_back(g.rect);
        }
      }
      if (ok) {
        if (cursor && cursor->width && cursor->height && !written.empty()) {
          const uint32_t* px = xcb_xfixes_get_cursor_image_cursor_image(cursor);
          const int left = int(offX + double(cursorX - cursor->xhot - int(root->x)) * scaleX);
          const int top = int(offY + double(cursorY - cursor->yhot - int(root->y)) * scaleY);
          drawCursor(s->baseAddress(), s->bytesPerRow(), written, px, cursor->width, cursor->height, left, top);
        }
        entry->stale.clear();
        entry->allStale = false;
        s->bumpSeed();
      } else {
        entry->allStale = true;
      }
      s->unlock(0);
      if (!ok) continue;
      _first = false;
      const uint64_t displayTime = uint64_t(monotonicNanoseconds());
      update.dropCount = _dropped;
      _dropped = 0;
      s->incrementUseCount();  // in flight until the handler has returned
      SurfacePtr surface = s;
      auto handler = _handler;
      _queue->async([handler, surface, displayTime, update = std::move(update)] {
        struct Done {
          Surface* s;
          ~Done() { s->decrementUseCount(); }
        } done{surface.get()};
        handler(DisplayStreamFrameStatus::frameComplete, displayTime, surface, &update);
      });
    }
  }

  bool grabScaled(const PoolEntry& into, const Rect& root, double& sx, double& sy, double& ox, double& oy) {
    const int w = int(root.width), h = int(root.height);
    if (!_scratch.surface || _scratch.surface->width() != w || _scratch.surface->height() != h) {
      if (_scratch.seg) xcb_shm_detach(_conn->get(), _scratch.seg);
      _scratch = {};
      _scratch.surface = Surface::make(w, h, 4, kCVPixelFormatType_32BGRA, size_t(w) * 4);
      if (!_scratch.surface || !attach(_scratch)) {
        _scratch = {};
        return false;
      }
    }
    if (!grab(_scratch, root, Band{0, h})) return false;
    int dw = _width, dh = _height, dx = 0, dy = 0;
    if (_props.preserveAspectRatio) {
      const double fit = std::min(double(_width) / w, double(_height) / h);
      dw = std::max(1, int(w * fit));
      dh = std::max(1, int(h * fit));
      dx = (_width - dw) / 2;
      dy = (_height - dh) / 2;
      memset(into.surface->baseAddress(), 0, into.surface->allocationSize());
    }
    uint8_t* dst = into.surface->baseAddress() + size_t(dy) * into.surface->bytesPerRow() + size_t(dx) * 4;
    libyuv::ARGBScale(_scratch.surface->baseAddress(), int(_scratch.surface->bytesPerRow()), w, h, dst,
                      int(into.surface->bytesPerRow()), dw, dh, libyuv::kFilterBilinear);
    sx = double(dw) / w;
    sy = double(dh) / h;
    ox = dx;
    oy = dy;
    return true;
  }

  std::shared_ptr<X11DisplayBackend> _backend;
  const DisplayId _display;
  const int _width;
  const int _height;
  DisplayStreamProperties _props;
  DispatchQueuePtr _queue;
  DisplayStreamFrameHandler _handler;
  std::atomic<double> _frameInterval{0};

  std::mutex _controlMutex;  // start and stop
  std::mutex _waitMutex;
  std::condition_variable _cv;
  bool _stopping = false;
  std::thread _thread;

  // Grab thread only (and stop, after the join).
  std::unique_ptr<XConnection> _conn;
  xcb_damage_damage_t _damage = 0;
  uint8_t _damageEvent = 0;
  uint8_t _cursorEvent = 0;
  XReply<xcb_xfixes_get_cursor_image_reply_t>::Ptr _cursorImage;  // the current shape, with its hot spot
  std::vector<PoolEntry> _pool;
  PoolEntry _scratch;      // a whole display, for scaling
  PoolEntry _rectScratch;  // changed rectangles on their way into a surface
  bool _first = true;
  uint64_t _dropped = 0;
};

}  // namespace

DisplayStreamPtr makeX11DisplayStream(std::shared_ptr<X11DisplayBackend> backend, DisplayId display,
                                      int outputWidth, int outputHeight, const DisplayStreamProperties& props,
                                      DispatchQueuePtr queue, DisplayStreamFrameHandler handler) {
  return std::make_shared<X11DisplayStream>(std::move(backend), display, outputWidth, outputHeight, props,
                                            std::move(queue), std::move(handler));
}

}  // namespace brevant

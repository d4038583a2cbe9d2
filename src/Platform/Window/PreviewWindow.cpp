/*
 * Shows BGRA pictures in a child X11 window placed inside a host window. Creation goes to an
 * installed factory if there is one; otherwise it opens a connection, confirms that the host
 * exists, creates and maps the child, and hands both to an object that owns them. Drawing takes
 * three steps: get a buffer of the right size, fill it, send it to the server. That buffer is kept
 * between pictures and, where MIT-SHM works, is the very memory the server reads.
 */
#include "Platform/Window/PreviewWindow.h"

#include <libyuv.h>
#include <unistd.h>
#include <xcb/shm.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "Platform/Display/Surface.h"
#include "Platform/Display/XConnection.h"
#include "Platform/Error.h"
#include "Platform/Media/FourCC.h"
#include "Platform/LogSink.h"

namespace brevant {

namespace {

std::mutex g_factoryMutex;
PreviewWindow::Factory g_factory;

class X11PreviewWindow : public PreviewWindow {
 public:
  // Takes over the connection and the window, which the destructor destroys. Finding the extension
  // does not settle that shared memory works: prepare clears _shm if attaching fails.
  X11PreviewWindow(std::unique_ptr<XConnection> conn, xcb_window_t window, Rect frame)
      : _conn(std::move(conn)), _window(window), _frame(frame) {
    _gc = xcb_generate_id(_conn->get());
    xcb_create_gc(_conn->get(), _gc, _window, 0, nullptr);
    _shm = _conn->hasExtension(&xcb_shm_id);
  }
  ~X11PreviewWindow() override {
    xcb_connection_t* c = _conn->get();
    if (_seg) xcb_shm_detach(c, _seg);
    xcb_free_gc(c, _gc);
    xcb_destroy_window(c, _window);
    // Requests are buffered, so the flush sends them while _conn, released after this body, is
    // still there.
    xcb_flush(c);
  }

  uint32_t windowId() const override { return _window; }
  Rect frame() const override { return _frame; }

  void setFrame(const Rect& frame) override {
    _frame = frame;
    // The values must follow the order of the mask bits: x, y, width, height. Going through
    // int32_t keeps negative positions intact, and X rejects a zero width or height, hence the
    // minimum of 1.
    const uint32_t values[] = {uint32_t(int32_t(frame.x)), uint32_t(int32_t(frame.y)),
                               uint32_t(std::max(1, int(frame.width))), uint32_t(std::max(1, int(frame.height)))};
    xcb_configure_window(_conn->get(), _window,
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                         values);
    xcb_flush(_conn->get());
  }

  void setHidden(bool hidden) override {
    if (hidden)
      xcb_unmap_window(_conn->get(), _window);
    else
      xcb_map_window(_conn->get(), _window);
    xcb_flush(_conn->get());
  }

  // Scales the picture to fit the frame with its proportions kept, centred on black. An empty
  // picture gives a black window.
  bool showFitted(const uint8_t* bgra, int width, int height, size_t bytesPerRow) override {
    const int W = std::max(1, int(_frame.width)), H = std::max(1, int(_frame.height));
    if (!prepare(W, H)) return false;
    uint8_t* dst = _image->baseAddress();
    // The buffer may still hold the previous picture, which would show in the bars.
    memset(dst, 0, _image->allocationSize());
    if (width > 0 && height > 0) {
      // The smaller ratio wins so that both sides fit: 800x400 in a 400x300 frame gives min(0.5,
      // 0.75) = 0.5, so 400x200 at dx 0, dy 50.
      const double fit = std::min(double(W) / width, double(H) / height);
      const int dw = std::max(1, int(width * fit)), dh = std::max(1, int(height * fit));
      const int dx = (W - dw) / 2, dy = (H - dh) / 2;
      libyuv::ARGBScale(bgra, int(bytesPerRow), width, height, dst + size_t(dy) * _image->bytesPerRow() + size_t(dx) * 4,
                        int(_image->bytesPerRow()), dw, dh, libyuv::kFilterBilinear);
    }
    return put(W, H);
  }

  // Draws unscaled from the window's top left corner, whatever the frame's size; the server clips
  // what lies outside. Rows are copied singly because the source may have padding between them.
  bool showExact(const uint8_t* bgra, int width, int height, size_t bytesPerRow) override {
    if (!prepare(width, height)) return false;
    for (int y = 0; y < height; ++y)
      memcpy(_image->baseAddress() + size_t(y) * _image->bytesPerRow(), bgra + size_t(y) * bytesPerRow,
             size_t(width) * 4);
    return put(width, height);
  }

 private:
  // An image buffer of the size, attached to the server when MIT-SHM is there.
  bool prepare(int w, int h) {
    if (_image && _image->width() == w && _image->height() == h) return true;
    xcb_connection_t* c = _conn->get();
    // The old segment is detached before its surface is replaced; _seg at 0 then sends put down
    // the plain path unless a new attach succeeds.
    if (_seg) xcb_shm_detach(c, _seg);
    _seg = 0;
    _image = Surface::make(w, h, 4, kCVPixelFormatType_32BGRA, size_t(w) * 4);
    if (!_image) return false;
    if (_shm) {
      _seg = xcb_generate_id(c);
      // xcb closes the descriptor it is given once sent, so it gets a duplicate and the surface
      // keeps its own.
      const int fd = dup(_image->fd());
      if (fd < 0 || _conn->check(xcb_shm_attach_fd_checked(c, _seg, fd, 0))) {
        _seg = 0;
        _shm = false;  // a server that cannot map our memory gets plain images
      }
    }
    return true;
  }

  bool put(int w, int h) {
    xcb_connection_t* c = _conn->get();
    std::optional<XErrorInfo> e;
    if (_seg) {
      e = _conn->check(xcb_shm_put_image_checked(c, _window, _gc, uint16_t(w), uint16_t(h), 0, 0, uint16_t(w),
                                                 uint16_t(h), 0, 0, 24, XCB_IMAGE_FORMAT_Z_PIXMAP, 0, _seg, 0));
    } else {
      // The limit counts 4-byte units, and 64 bytes are left for the request header. With a limit
      // of 65535 and a width of 640, 262076 / 2560 gives 102 rows, so 480 rows go out as four
      // bands of 102 and one of 72.
      const size_t maxBytes = size_t(xcb_get_maximum_request_length(c)) * 4 - 64;
      const int rows = std::max(1, int(maxBytes / (size_t(w) * 4)));
      for (int y = 0; y < h && !e; y += rows) {
        const int n = std::min(rows, h - y);
        e = _conn->check(xcb_put_image_checked(c, XCB_IMAGE_FORMAT_Z_PIXMAP, _window, _gc, uint16_t(w), uint16_t(n), 0,
                                               int16_t(y), 0, 24, uint32_t(size_t(w) * size_t(n) * 4),
                                               _image->baseAddress() + size_t(y) * _image->bytesPerRow()));
      }
    }
    if (e) {
      PLOG_ERROR("drawing the preview window 0x%x failed: %s", _window, e->text().c_str());
      return false;
    }
    return true;
  }

  std::unique_ptr<XConnection> _conn;
  xcb_window_t _window;
  xcb_gcontext_t _gc = 0;
  Rect _frame;
  bool _shm = false;
  SurfacePtr _image;
  xcb_shm_seg_t _seg = 0;
};

}  // namespace

// An empty factory brings back the X11 window for later create calls; existing windows are
// unaffected.
void PreviewWindow::setFactory(Factory factory) {
  std::lock_guard<std::mutex> l(g_factoryMutex);
  g_factory = std::move(factory);
}

std::unique_ptr<PreviewWindow> PreviewWindow::create(uint64_t hostWindow, const Rect& frame) {
  // The factory is copied and called with the mutex released, so it may itself call create or
  // setFactory without deadlock.
  Factory f;
  {
    std::lock_guard<std::mutex> l(g_factoryMutex);
    f = g_factory;
  }
  if (f) return f(hostWindow, frame);
  return createX11(hostWindow, frame, "");
}

std::unique_ptr<PreviewWindow> PreviewWindow::createX11(uint64_t hostWindow, const Rect& frame,
                                                        const std::string& display) {
  // X ids have 32 bits; a larger value would be cut by the cast below and could name another
  // window.
  if (hostWindow == 0 || hostWindow > 0xFFFFFFFFu) throw PlatformException("no window");
  auto conn = XConnection::open(display.empty() ? nullptr : display.c_str());
  if (!conn) throw PlatformException("cannot connect to the X display");
  xcb_connection_t* c = conn->get();
  const xcb_window_t host = xcb_window_t(hostWindow);
  // The host must exist; a wrong id comes back as an error value, never through a default handler.
  xcb_generic_error_t* err = nullptr;
  auto attrs = takeReply(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, host), &err));
  if (err || !attrs) {
    // The reply can also be missing without an error, when the connection breaks; err is then null
    // and free does nothing.
    free(err);
    throw PlatformException("no window");
  }
  const xcb_window_t win = xcb_generate_id(c);
  // Again in mask bit order: background pixel, then event mask. The zero mask selects no events.
  const uint32_t values[] = {conn->screen()->black_pixel, 0};
  const int w = std::max(1, int(frame.width)), h = std::max(1, int(frame.height));
  if (auto e = conn->check(xcb_create_window_checked(c, XCB_COPY_FROM_PARENT, win, host, int16_t(frame.x),
                                                     int16_t(frame.y), uint16_t(w), uint16_t(h), 0,
                                                     XCB_WINDOW_CLASS_INPUT_OUTPUT, conn->screen()->root_visual,
                                                     XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values))) {
    // Code 3 is BadWindow: the host can vanish between the check above and this request.
    throw PlatformException(e->code == 3 ? "no window" : "cannot create the preview window: " + e->text());
  }
  xcb_map_window(c, win);
  xcb_flush(c);
  // The stored frame carries the clamped size, matching the window just created.
  return std::make_unique<X11PreviewWindow>(std::move(conn), win, Rect{frame.x, frame.y, double(w), double(h)});
}

}  // namespace brevant

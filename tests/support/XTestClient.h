// A small X client for tests: draws known pixel patterns on the root window, keeps a corner changing
// (so that a display stream sees damage), moves the pointer, makes host windows. Header-only, over xcb;
// used from the test's thread (the animation runs on a thread of its own with its own connection).
#pragma once

#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Display/XConnection.h"

namespace brevant::test {

// The test pattern: B, G, R of pixel (x, y) of the root window, with the pad byte 0 as X stores it.
inline uint32_t patternPixel(int x, int y, uint32_t salt = 0) {
  const uint32_t b = uint32_t(x * 7 + y * 13 + salt) & 0xFF;
  const uint32_t g = uint32_t((x ^ y) + salt * 3) & 0xFF;
  const uint32_t r = uint32_t(x + y * 3 + salt * 5) & 0xFF;
  return b | (g << 8) | (r << 16);
}

class XTestClient {
 public:
  explicit XTestClient(const std::string& display) {
    _conn = xcbConnect(display.empty() ? nullptr : display.c_str());
    if (xcb_connection_has_error(_conn)) return;
    _screen = xcb_setup_roots_iterator(xcb_get_setup(_conn)).data;
    _gc = xcb_generate_id(_conn);
    xcb_create_gc(_conn, _gc, _screen->root, 0, nullptr);
  }
  ~XTestClient() {
    stopAnimation();
    if (_conn) xcb_disconnect(_conn);
  }
  bool ok() const { return _conn && !xcb_connection_has_error(_conn) && _screen; }
  xcb_connection_t* conn() const { return _conn; }
  xcb_window_t root() const { return _screen->root; }

  // Puts BGRX pixels (row after row, `w` per row) into a drawable at (x, y).
  void putPixels(xcb_drawable_t d, int x, int y, int w, int h, const std::vector<uint32_t>& px) {
    const size_t maxBytes = size_t(xcb_get_maximum_request_length(_conn)) * 4 - 64;
    const int rowsPerChunk = std::max(1, int(maxBytes / (size_t(w) * 4)));
    for (int row = 0; row < h; row += rowsPerChunk) {
      const int n = std::min(rowsPerChunk, h - row);
      xcb_put_image(_conn, XCB_IMAGE_FORMAT_Z_PIXMAP, d, _gc, uint16_t(w), uint16_t(n), int16_t(x),
                    int16_t(y + row), 0, 24, uint32_t(size_t(w) * size_t(n) * 4),
                    reinterpret_cast<const uint8_t*>(px.data() + size_t(row) * size_t(w)));
    }
  }

  // Fills a rectangle of the root with the pattern (pixel values of root coordinates).
  void drawPattern(int x, int y, int w, int h, uint32_t salt = 0) {
    std::vector<uint32_t> px(size_t(w) * size_t(h));
    for (int j = 0; j < h; ++j)
      for (int i = 0; i < w; ++i) px[size_t(j) * size_t(w) + size_t(i)] = patternPixel(x + i, y + j, salt);
    putPixels(_screen->root, x, y, w, h, px);
    sync();
  }

  void fill(xcb_drawable_t d, int x, int y, int w, int h, uint32_t bgrx) {
    std::vector<uint32_t> px(size_t(w) * size_t(h), bgrx);
    putPixels(d, x, y, w, h, px);
    sync();
  }

  void warpPointer(int x, int y) {
    xcb_warp_pointer(_conn, XCB_NONE, _screen->root, 0, 0, 0, 0, int16_t(x), int16_t(y));
    sync();
  }

  // A mapped top-level window (override-redirect: no window manager needed).
  xcb_window_t createWindow(int x, int y, int w, int h, uint32_t background = 0x202020) {
    const xcb_window_t win = xcb_generate_id(_conn);
    const uint32_t values[] = {background, 1};
    xcb_create_window(_conn, XCB_COPY_FROM_PARENT, win, _screen->root, int16_t(x), int16_t(y), uint16_t(w),
                      uint16_t(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, _screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(_conn, win);
    sync();
    return win;
  }

  void sync() { free(xcb_get_input_focus_reply(_conn, xcb_get_input_focus(_conn), nullptr)); }

  // Repaints a small square at (x, y) with a new colour every `periodMs` on a thread of its own, so
  // that the screen never goes idle.
  void startAnimation(const std::string& display, int x, int y, int size = 8, int periodMs = 4) {
    stopAnimation();
    _animate = true;
    _animation = std::thread([this, display, x, y, size, periodMs] {
      xcb_connection_t* c = xcbConnect(display.empty() ? nullptr : display.c_str());
      if (xcb_connection_has_error(c)) return;
      xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
      const xcb_gcontext_t gc = xcb_generate_id(c);
      xcb_create_gc(c, gc, s->root, 0, nullptr);
      uint32_t n = 0;
      std::vector<uint32_t> px(size_t(size) * size_t(size));
      while (_animate) {
        for (auto& p : px) p = (n * 2654435761u) & 0xFFFFFF;
        ++n;
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, s->root, gc, uint16_t(size), uint16_t(size), int16_t(x),
                      int16_t(y), 0, 24, uint32_t(px.size() * 4), reinterpret_cast<const uint8_t*>(px.data()));
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        std::this_thread::sleep_for(std::chrono::milliseconds(periodMs));
      }
      xcb_disconnect(c);
    });
  }
  void stopAnimation() {
    _animate = false;
    if (_animation.joinable()) _animation.join();
  }

 private:
  xcb_connection_t* _conn = nullptr;
  xcb_screen_t* _screen = nullptr;
  xcb_gcontext_t _gc = 0;
  std::atomic<bool> _animate{false};
  std::thread _animation;
};

}  // namespace brevant::test

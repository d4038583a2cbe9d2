// Test helpers of the slide capture: a fake presentation program behind the interface, X11 windows that
// look like its slide show window, and JPEG files read back with libjpeg. Header-only; the fake is
// thread-safe (the poll and the window search ask it from two queues).
#pragma once

#include <jpeglib.h>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/xcb.h>

#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Scripting/PresentationApp.h"

namespace brevant::test {

class FakePresentationApp final : public PresentationApp {
 public:
  struct Slide {
    std::vector<PresentationShape> shapes;
  };

  const std::string& identifier() const override { return _id; }
  bool isRunning() override {
    std::lock_guard l(_m);
    ++queries;
    return running;
  }
  std::optional<std::string> name() override { return value(std::optional<std::string>("Fake Impress")); }
  std::optional<std::string> version() override { return value(std::optional<std::string>("1.0")); }
  std::optional<std::string> description() override { return value(std::optional<std::string>("fake")); }
  std::optional<int64_t> processId() override { return value(pid); }
  std::optional<bool> activePresentationIsProtected() override { return value(std::optional<bool>(isProtected)); }
  std::optional<Rect> slideShowWindowBounds() override { return value(showBounds); }
  std::optional<int64_t> currentSlideIndex() override { return value(slideIndex); }
  std::optional<std::vector<PresentationShape>> slideShapes(int64_t index) override {
    std::lock_guard l(_m);
    ++queries;
    if (!running || index < 1 || index > int64_t(slides.size())) return std::nullopt;
    return slides[size_t(index - 1)].shapes;
  }
  void setFailureHandler(std::function<void(const Error&)> handler) override {
    std::lock_guard l(_m);
    onFailure = std::move(handler);
  }

  // Test side: change under the lock.
  template <class F>
  void update(F&& f) {
    std::lock_guard l(_m);
    f(*this);
  }
  int queryCount() {
    std::lock_guard l(_m);
    return queries;
  }

  bool running = true;
  bool isProtected = false;
  std::optional<int64_t> pid = int64_t(getpid());
  std::optional<Rect> showBounds;
  std::optional<int64_t> slideIndex;
  std::vector<Slide> slides;
  std::function<void(const Error&)> onFailure;
  int queries = 0;

 private:
  template <class T>
  std::optional<T> value(const std::optional<T>& v) {
    std::lock_guard l(_m);
    ++queries;
    if (!running) return std::nullopt;
    return v;
  }
  std::mutex _m;
  std::string _id = kPresentationAppIdentifier;
};

// Top-level windows with a solid background (the server paints them, so their pixels are known),
// _NET_WM_PID and WM_CLASS set like the program's. Test thread only.
class TestWindows {
 public:
  TestWindows() {
    _c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(_c)) return;
    _screen = xcb_setup_roots_iterator(xcb_get_setup(_c)).data;
    // Plays the compositing manager: windows keep their own pixels off screen while this lives.
    free(xcb_composite_query_version_reply(_c, xcb_composite_query_version(_c, 0, 4), nullptr));
    xcb_composite_redirect_subwindows(_c, _screen->root, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    xcb_flush(_c);
  }
  ~TestWindows() {
    if (_c) xcb_disconnect(_c);
  }
  bool ok() const { return _screen != nullptr; }

  // A mapped window of colour 0xRRGGBB; returns once the server reports it viewable.
  xcb_window_t open(int x, int y, int w, int h, uint32_t rgb, uint32_t pid, const char* wmClass = "fake\0Fake Impress") {
    const xcb_window_t win = xcb_generate_id(_c);
    const uint32_t values[] = {rgb, 1};
    xcb_create_window(_c, XCB_COPY_FROM_PARENT, win, _screen->root, int16_t(x), int16_t(y), uint16_t(w), uint16_t(h), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, _screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                      values);
    const xcb_atom_t pidAtom = atom("_NET_WM_PID");
    xcb_change_property(_c, XCB_PROP_MODE_REPLACE, win, pidAtom, XCB_ATOM_CARDINAL, 32, 1, &pid);
    const size_t classLen = std::strlen(wmClass) + 1 + std::strlen(wmClass + std::strlen(wmClass) + 1) + 1;
    xcb_change_property(_c, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, uint32_t(classLen), wmClass);
    xcb_map_window(_c, win);
    xcb_flush(_c);
    for (int i = 0; i < 400; ++i) {
      auto* a = xcb_get_window_attributes_reply(_c, xcb_get_window_attributes(_c, win), nullptr);
      const bool viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
      free(a);
      if (viewable) break;
      usleep(5000);
    }
    // A round trip after the map, so that the background has been painted.
    free(xcb_get_input_focus_reply(_c, xcb_get_input_focus(_c), nullptr));
    return win;
  }
  // Paints the whole window in colour 0xRRGGBB.
  void paint(xcb_window_t w, uint32_t rgb) {
    xcb_change_window_attributes(_c, w, XCB_CW_BACK_PIXEL, &rgb);
    xcb_clear_area(_c, 0, w, 0, 0, 0, 0);
    free(xcb_get_input_focus_reply(_c, xcb_get_input_focus(_c), nullptr));
  }
  void close(xcb_window_t w) {
    xcb_destroy_window(_c, w);
    free(xcb_get_input_focus_reply(_c, xcb_get_input_focus(_c), nullptr));
  }

 private:
  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(_c, xcb_intern_atom(_c, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : XCB_NONE;
    free(r);
    return a;
  }
  xcb_connection_t* _c = nullptr;
  xcb_screen_t* _screen = nullptr;
};

// A JPEG file decoded by libjpeg into R,G,B rows; nothing when it is not a whole JPEG.
struct JpegPicture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  // The pixel's channels at (x, y).
  const uint8_t* at(int x, int y) const { return &rgb[(size_t(y) * size_t(width) + size_t(x)) * 3]; }
};

inline std::optional<JpegPicture> readJpeg(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  struct ErrorMgr {
    jpeg_error_mgr pub;
    jmp_buf jump;
  } err{};
  jpeg_decompress_struct cinfo{};
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = [](j_common_ptr c) { longjmp(reinterpret_cast<ErrorMgr*>(c->err)->jump, 1); };
  JpegPicture pic;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    std::fclose(f);
    return std::nullopt;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, f);
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  pic.width = int(cinfo.output_width);
  pic.height = int(cinfo.output_height);
  pic.rgb.resize(size_t(pic.width) * size_t(pic.height) * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = &pic.rgb[size_t(cinfo.output_scanline) * size_t(pic.width) * 3];
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  std::fclose(f);
  return pic;
}

// True when the pixel is within `tol` of 0xRRGGBB on every channel (JPEG is lossy).
inline bool near(const uint8_t* px, uint32_t rgb, int tol = 24) {
  const int r = int((rgb >> 16) & 0xFF), g = int((rgb >> 8) & 0xFF), b = int(rgb & 0xFF);
  return std::abs(px[0] - r) <= tol && std::abs(px[1] - g) <= tol && std::abs(px[2] - b) <= tol;
}

}  // namespace brevant::test

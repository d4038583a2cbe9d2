// The X11 display stream (internal to the display layer) and the parts of its grab loop. The stream owns
// a grab thread with its own X connection; each tick the pacer says when, the damage tracker says what
// changed on screen, the cursor overlay where the cursor went, the surface pool which surface is free and
// what it lacks, and the shared-memory grabber fetches exactly that. Every part lives on the grab thread
// (or on the thread that starts and stops the stream, while the grab thread does not run).
#pragma once

#include <xcb/damage.h>
#include <xcb/render.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Display/X11Display.h"
#include "Platform/Display/XConnection.h"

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

// Whether a cursor image reply holds all the pixels its size says (xcb's accessors trust the size).
bool cursorImageIsWhole(const xcb_xfixes_get_cursor_image_reply_t& reply);

// When the next grab is due.
class FramePacer {
 public:
  using Clock = std::chrono::steady_clock;
  // Seconds between grabs: the longest of the stream's minimum frame time, its consumers' interval and
  // the display's refresh period (a display without a refresh rate counts as 60 Hz).
  static double interval(double minimumFrameTime, double frameInterval, double refreshRate);

  explicit FramePacer(Clock::time_point first) : _next(first) {}
  Clock::time_point next() const { return _next; }
  // After the tick that was due: the next one is a period later, or a period after `now` when the loop
  // fell more than a period behind (no burst to catch up).
  void advance(Clock::duration period, Clock::time_point now);

 private:
  Clock::time_point _next;
};

// What a change on screen means for a frame of a display: its rectangles in frame coordinates (the
// update's dirty rectangles) and in whole frame pixels (what has to be grabbed again).
struct FrameChanges {
  std::vector<Rect> dirty;
  std::vector<Rect> pixels;
  // `changed` and `display` in root pixels; the part outside the display is dropped.
  void add(const Rect& changed, const Rect& display, int width, int height);
};

// What changed on screen since a surface was last written (frame pixels). A new surface lacks all.
class StaleRegion {
 public:
  // More rectangles than this become their bounding box.
  static constexpr size_t kMaxRects = 16;
  void add(const Rect& r);
  void markAll() { _all = true; }
  void clear() {
    _rects.clear();
    _all = false;
  }
  bool all() const { return _all; }
  const std::vector<Rect>& rects() const { return _rects; }

 private:
  std::vector<Rect> _rects;
  bool _all = true;
};

// XDamage on the root window: every drawing comes as an event with its rectangle, so what changed is
// known without asking.
class DamageTracker {
 public:
  // Announces the extension's version and creates the damage object; false (and `why`) when the server
  // refuses.
  bool start(XConnection& conn, std::string* why);
  void stop(XConnection& conn);
  // Takes an event of the connection; false when it is not a damage report.
  bool handle(const xcb_generic_event_t* event);
  bool pending() const { return !_reported.empty(); }
  // The rectangles reported since the last call (root pixels).
  std::vector<Rect> take() { return std::move(_reported); }

 private:
  xcb_damage_damage_t _damage = 0;
  uint8_t _event = 0;
  std::vector<Rect> _reported;
};

// The cursor from XFixes: its shape is fetched only when XFixes reports a change of it. Its position is
// asked for in the round trip of a tick's grabs, and otherwise only when XInput 2 reports motion or,
// for a pointer warped by a program (which raises no motion), every kPointerPoll.
class CursorOverlay {
 public:
  static constexpr std::chrono::milliseconds kPointerPoll{200};
  // Announces the extensions' versions and asks for reports of shape changes and of pointer motion.
  void start(XConnection& conn);
  // Takes an event of the connection; false when it is not a cursor report.
  bool handle(const xcb_generic_event_t* event);
  // Whether the cursor may have changed since the last query (a report came, or none ever was made).
  bool pending() const { return _shapeChanged || _moved || !_image; }
  // Whether motion is reported; without it the position is asked for on every tick.
  bool followsMotion() const { return _xiOpcode != 0; }
  // Sends this tick's queries.
  void request(XConnection& conn);
  // Takes their replies. Returns the rectangles (root pixels) the cursor left and entered when it moved
  // or changed since the last tick, else none.
  std::vector<Rect> receive(XConnection& conn);
  // Whether there is a cursor image to draw.
  bool visible() const { return _image && _image->width && _image->height; }
  // Draws the cursor into `frame`, only on the `written` rectangles (frame pixels). The frame shows the
  // display at `display` (root pixels) scaled by (scaleX, scaleY) and moved by (offsetX, offsetY).
  void draw(Surface& frame, const std::vector<Rect>& written, const Rect& display, double scaleX = 1,
            double scaleY = 1, double offsetX = 0, double offsetY = 0) const;

 private:
  uint8_t _event = 0;
  uint8_t _xiOpcode = 0;  // XInput's major opcode once raw motion is selected
  bool _shapeChanged = true;
  bool _moved = false;
  xcb_xfixes_get_cursor_image_cookie_t _imageCookie{};
  xcb_query_pointer_cookie_t _pointerCookie{};
  bool _imageAsked = false;
  XReply<xcb_xfixes_get_cursor_image_reply_t>::Ptr _image;  // the current shape, with its hot spot
  int16_t _x = 0, _y = 0;  // where the cursor is now (root pixels)
  int16_t _lastX = -1, _lastY = -1;
  uint32_t _lastSerial = 0;
  Rect _lastRect;
};

// A surface of the pool: its memory as attached to the server, and what it lacks of the screen.
struct PooledSurface {
  SurfacePtr surface;
  xcb_shm_seg_t seg = 0;
  StaleRegion stale;
};

// The stream's surfaces: a surface in use by a consumer is never handed out, and the pool grows up to
// its depth.
class SurfacePool {
 public:
  // Makes a surface's memory known to the server; its segment, or 0 on failure.
  using Attach = std::function<xcb_shm_seg_t(const Surface&)>;
  SurfacePool(int width, int height, int depth, Attach attach);
  // A surface that nobody uses, or a new one while the pool is below its depth; null when none. The
  // pointer is valid until the next call.
  PooledSurface* freeEntry();
  // What changed on screen, for every surface; `all` marks all of each as stale.
  void markChanged(const std::vector<Rect>& pixels, bool all);
  std::vector<PooledSurface>& entries() { return _entries; }

 private:
  const int _width;
  const int _height;
  const int _depth;
  Attach _attach;
  std::vector<PooledSurface> _entries;
};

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

// The display stream: start and stop from any thread; frames are handed to the handler on its queue (or
// on the grab thread, when the properties allow it). The
// grab thread sleeps on its X connection while nothing changes: an idle screen costs no wake-ups but
// the cursor's occasional poll.
class X11DisplayStream : public DisplayStream {
 public:
  X11DisplayStream(std::shared_ptr<X11DisplayBackend> backend, DisplayId display, int width, int height,
                   DisplayStreamProperties props, DispatchQueuePtr queue, DisplayStreamFrameHandler handler);
  ~X11DisplayStream() override;

  int32_t start() override;
  int32_t stop() override;
  void setFrameInterval(double seconds) override;
  void requestFrame() override;

 private:
  // State of the grab thread, made by start() and dropped by stop() after the thread ended.
  struct Grab {
    std::unique_ptr<XConnection> conn;
    DamageTracker damage;
    CursorOverlay cursor;
    std::unique_ptr<ShmGrabber> grabber;
    std::unique_ptr<SurfacePool> pool;
    bool first = true;
    uint64_t dropped = 0;
  };
  void stopThread(bool report);
  void run();
  // Hands every event the connection has to the parts (one read of the socket); false when the
  // connection is lost.
  bool takeEvents();
  // Hands one event to the part it is for, and frees it.
  void handleEvent(xcb_generic_event_t* event);
  // Sleeps until `until` (or, with `onConnection`, until the X connection has something, whichever
  // comes first); false when the stream stops.
  bool sleep(FramePacer::Clock::time_point until, bool onConnection);
  // Whether the cursor's position is to be asked for now, the last time having been `lastQuery`.
  bool wantsPointer(FramePacer::Clock::time_point now, FramePacer::Clock::time_point lastQuery) const;
  // Sleeps on the connection until it has something or the pointer's poll is due; false when the
  // stream stops.
  bool sleepUntilChange(FramePacer::Clock::time_point lastPointerQuery);
  // One tick with the display at `display` (root pixels): what changed is grabbed and handed on.
  // `queryPointer`: whether the cursor's position is asked for. False when there was nothing to grab.
  bool tick(const Rect& display, bool queryPointer);
  void deliver(const SurfacePtr& surface, DisplayStreamUpdate update);

  const std::shared_ptr<X11DisplayBackend> _backend;
  const DisplayId _display;
  const int _width;
  const int _height;
  DisplayStreamProperties _props;
  const DispatchQueuePtr _queue;
  const DisplayStreamFrameHandler _handler;
  std::atomic<double> _frameInterval{0};

  std::mutex _controlMutex;  // start and stop
  std::atomic<bool> _stopping{false};
  std::atomic<bool> _frameRequested{false};  // requestFrame(): the next tick grabs everything
  int _wakeFd = -1;  // an eventfd: stop() and requestFrame() wake the grab thread's sleep through it
  std::thread _thread;
  std::unique_ptr<Grab> _grab;  // grab thread only while it runs
};

}  // namespace brevant::x11

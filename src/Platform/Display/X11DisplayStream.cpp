/*
 * Captures one display into pooled surfaces and delivers them as frames. start() checks the
 * server, builds the Grab state and launches run(), which waits for the pacer, takes events and
 * then either sleeps on the connection or calls tick(). A tick marks the changes stale in the
 * pool, brings a free surface up to date, draws the cursor and passes the surface to deliver().
 * The control methods reach the running thread through atomics and the eventfd, and stopThread()
 * joins it before it takes the Grab apart.
 */
#include "Platform/Display/X11DisplayStream.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Display/FramePixels.h"
#include "Platform/LogSink.h"
#include "Platform/Media/MediaTime.h"

namespace brevant {
namespace x11 {

X11DisplayStream::X11DisplayStream(std::shared_ptr<X11DisplayBackend> backend, DisplayId display, int width,
                                   int height, DisplayStreamProperties props, DispatchQueuePtr queue,
                                   DisplayStreamFrameHandler handler)
    : _backend(std::move(backend)),
      _display(display),
      _width(width),
      _height(height),
      _props(props),
      _queue(std::move(queue)),
      _handler(std::move(handler)),
      _wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (_props.queueDepth < 1) _props.queueDepth = 1;
}

X11DisplayStream::~X11DisplayStream() {
  // No `stopped` status is sent from here; only an explicit stop() reports it.
  stopThread(false);
  if (_wakeFd >= 0) close(_wakeFd);
}

int32_t X11DisplayStream::start() {
  std::lock_guard<std::mutex> lock(_controlMutex);
  // A thread that ended by itself, on a lost connection, is still joinable, so stop() has to come
  // before another start() takes effect.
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
  if (_wakeFd < 0) {
    PLOG_ERROR("eventfd: %s", strerror(errno));
    return kDisplayErrorCannotComplete;
  }
  // Built in a local and moved to _grab at the end, so a failed start leaves the stream as it was.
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
  // The pool's callback holds a bare pointer to the grabber, so the pool must go before the
  // grabber does; stopThread() keeps to that.
  grab->pool = std::make_unique<SurfacePool>(_width, _height, _props.queueDepth,
                                             [grabber](const Surface& s) { return grabber->attach(s); });
  // Only the owning pointer moves; the connection object that was passed to the parts by reference
  // stays where it is.
  grab->conn = std::move(conn);
  _grab = std::move(grab);
  _stopping = false;
  uint64_t count;
  // Clears wake-ups left from before this start. The descriptor is non-blocking, so the read fails
  // once the count is zero. A frame requested earlier is not lost, as _frameWanted is left alone.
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
  // NaN, infinity and negative values are ignored. run() loads the value on each pass, so a change
  // does not cut short a sleep under way.
  if (std::isfinite(seconds) && seconds >= 0) _frameInterval.store(seconds);
}

void X11DisplayStream::requestFrame() {
  // Set before the write, so that the woken thread sees it.
  _frameWanted = true;
  const uint64_t one = 1;
  if (_wakeFd >= 0) (void)!write(_wakeFd, &one, sizeof one);
}

// Joins the grab thread, so it must not be called on it: with deliverOnGrabThread the handler may
// not stop the stream. A second call finds no thread and reports nothing.
void X11DisplayStream::stopThread(bool report) {
  std::lock_guard<std::mutex> lock(_controlMutex);
  if (!_thread.joinable()) return;
  _stopping = true;
  const uint64_t one = 1;
  (void)!write(_wakeFd, &one, sizeof one);
  _thread.join();
  Grab& g = *_grab;
  // Segments are detached while grabber and connection still exist; the connection goes last, with
  // _grab.
  for (PooledSurface& p : g.pool->entries()) g.grabber->detach(p.seg);
  g.pool.reset();
  g.grabber.reset();  // its scratch segments
  g.damage.stop(*g.conn);
  xcb_flush(g.conn->get());
  _grab.reset();
  if (report) {
    // The callback holds a copy of the handler and not `this`, so the stream may be gone when it
    // runs. It is queued after the join, hence behind every queued frame.
    auto handler = _handler;
    _queue->async([handler] { handler(DisplayStreamFrameStatus::stopped, 0, nullptr, nullptr); });
  }
}

bool X11DisplayStream::sleep(FramePacer::Clock::time_point until, bool onConnection) {
  using Clock = FramePacer::Clock;
  // poll ignores a descriptor of -1, so without `onConnection` only the eventfd can wake the
  // thread.
  pollfd fds[2] = {{_wakeFd, POLLIN, 0}, {onConnection ? xcb_get_file_descriptor(_grab->conn->get()) : -1, POLLIN, 0}};
  while (!_stopping) {
    const auto now = Clock::now();
    if (until <= now) return true;
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now).count();
    // Split into seconds and the rest: 1500000000 ns becomes 1 s and 500000000 ns.
    const timespec ts{time_t(left / 1000000000), long(left % 1000000000)};
    const int n = ppoll(fds, onConnection ? 2 : 1, until == Clock::time_point::max() ? nullptr : &ts, nullptr);
    if (n < 0 && errno != EINTR) return !_stopping;
    if (n > 0 && fds[0].revents) {
      uint64_t count;
      // Without emptying the counter the next ppoll would return at once and the loop would spin.
      while (read(_wakeFd, &count, sizeof count) > 0) {
      }
    }
    // Hang-up and error bits count too, so a broken connection ends the wait and takeEvents() can
    // find the error.
    if (n > 0 && fds[1].revents) return true;
    // A frame asked for ends the wait for a change, not the wait for the grab's time.
    if (onConnection && _frameWanted) return true;
  }
  return false;
}

// Runs before each sleep on the connection, because events already in xcb's queue do not make the
// socket readable.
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
  // The top bit marks events sent by other clients; it is masked off to compare the type.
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
  // The earliest time there is, so the first query of the pointer is due at once.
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
    const auto now = Clock::now();
    const bool queryPointer = wantsPointer(now, lastPointerQuery);
    // With nothing to do the pacer is not advanced: its time has passed already, so the first
    // change after a rest is grabbed without waiting for a period.
    if (!g.first && !g.damage.pending() && !queryPointer && !_frameWanted) {
      if (!sleepUntilChange(lastPointerQuery)) return;
      continue;
    }
    pacer.advance(period, now);
    if (queryPointer) lastPointerQuery = now;
    if (!display) {
      // Damage left pending would be grabbed later with the display's new position.
      g.damage.take();  // the display is away: what changed on it is of no use
      _frameWanted = false;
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
  // A cursor that does not report motion is asked for on every tick. Otherwise a query needs a
  // cursor event, pending damage or the end of the poll time.
  return _props.showCursor && (!g.cursor.followsMotion() || g.cursor.pending() || g.damage.pending() ||
                               now >= lastQuery + CursorOverlay::kPointerPoll);
}

bool X11DisplayStream::sleepUntilChange(FramePacer::Clock::time_point lastPointerQuery) {
  // Nothing changed: sleep on the connection until it says something, or until the pointer is due.
  using Clock = FramePacer::Clock;
  const auto until = _props.showCursor ? lastPointerQuery + CursorOverlay::kPointerPoll : Clock::time_point::max();
  return sleep(until, true);
}

// Also returns true when the frame was dropped or the grab failed.
bool X11DisplayStream::tick(const Rect& display, bool queryPointer) {
  Grab& g = *_grab;
  // A display of another size than the frame (its mode changed) is grabbed whole and scaled.
  const bool direct = int(display.width) == _width && int(display.height) == _height;
  FrameChanges changes;
  for (const Rect& r : g.damage.take()) changes.add(r, display, _width, _height);
  DisplayStreamUpdate update;
  update.dirtyRects = changes.dirty;
  // A scaled grab fetches the whole display, so any change makes the whole surface stale.
  const bool everything = g.first || (!direct && !changes.pixels.empty());
  // A frame asked for: a free surface brought up to date (what it lacks, perhaps nothing) is delivered.
  const bool wanted = _frameWanted.exchange(false);
  // Has to precede beginGrab(), which requests what the entry's stale list holds. A dropped tick's
  // changes stay in those lists for a later frame.
  g.pool->markChanged(changes.pixels, everything);

  PooledSurface* entry = nullptr;
  bool dropped = false;
  auto beginGrab = [&] {
    entry = g.pool->freeEntry();
    if (!entry) {
      dropped = true;
      return;
    }
    // Held until unlock() below, which every path with an entry reaches.
    entry->surface->lock(0);
    if (direct) g.grabber->request(*entry, display, entry->stale.rects(), entry->stale.all());
  };
  if (everything || !changes.pixels.empty() || wanted) beginGrab();
  // The cursor's queries go out after the grabs: their replies also say that the grabs are done.
  if (queryPointer) g.cursor.request(*g.conn);

  if (queryPointer) {
    FrameChanges moved;
    for (const Rect& r : g.cursor.receive(*g.conn)) moved.add(r, display, _width, _height);
    update.dirtyRects.insert(update.dirtyRects.end(), moved.dirty.begin(), moved.dirty.end());
    // Where the cursor was and now is must be fetched again, since the old image is part of the
    // surface's pixels.
    g.pool->markChanged(moved.pixels, !direct && !moved.pixels.empty());
    if (!moved.pixels.empty()) {
      // If no grab has begun, one starts now and its stale list includes the cursor's areas. If
      // one is under way, just those areas are added, unless it fetches everything anyway.
      if (!entry && !dropped)
        beginGrab();
      else if (entry && direct && !entry->stale.all())
        g.grabber->request(*entry, display, moved.pixels, false);  // rows the cursor crossed
    }
  }
  // Dropped frames are counted up and reported with the next delivered one.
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
    // A failed grab may have written some of the pixels, so nothing in the surface counts as
    // current.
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
  // Counted before queueing, so that the surface is in use while the callback waits. Done takes
  // the count back even if the handler throws.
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
  // No X connection is opened here; start() does that.
  return std::make_shared<x11::X11DisplayStream>(std::move(backend), display, outputWidth, outputHeight, props,
                                                 std::move(queue), std::move(handler));
}

}  // namespace brevant

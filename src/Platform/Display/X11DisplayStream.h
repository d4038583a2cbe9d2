// The X11 display stream (internal to the display layer). The stream owns a grab thread with its own X
// connection; each tick the pacer says when, the damage tracker says what changed on screen, the cursor
// overlay where the cursor went, the surface pool which surface is free and what it lacks, and the
// shared-memory grabber fetches exactly that. Every part lives on the grab thread (or on the thread that
// starts and stops the stream, while the grab thread does not run).
#pragma once

#include <xcb/xcb.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "Platform/Display/CursorOverlay.h"
#include "Platform/Display/DamageTracker.h"
#include "Platform/Display/FramePacer.h"
#include "Platform/Display/ShmGrabber.h"
#include "Platform/Display/SurfacePool.h"
#include "Platform/Display/X11Display.h"
#include "Platform/Display/XConnection.h"

namespace brevant::x11 {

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
  std::atomic<bool> _frameWanted{false};  // requestFrame(): the next tick grabs and delivers, changed or not
  const int _wakeFd;  // an eventfd: stop() and requestFrame() wake the grab thread's sleep through it
  std::thread _thread;
  std::unique_ptr<Grab> _grab;  // grab thread only while it runs
};

}  // namespace brevant::x11

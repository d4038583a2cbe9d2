// The shared display stream of one display: captures it once and hands every paced frame, cropped per
// target, to each screen input that captures the display.
//
// Threads: its fields live on its queue "com.tesmora.display_adaptor.q" (start and stop steps);
// addStream, removeStream and shutdown run on the caller's thread with that queue held and the adaptor's
// lock taken, which every block of the queue takes too. The frame handler runs on the display stream's
// grab thread, under the same lock; the stream is stopped outside it.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "DisplayInputStream/DisplayInputStream.h"
#include "DisplayInputStream/OGLHelper.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Display/DisplayBackend.h"
#include "Platform/Media/MediaTime.h"
#include "Platform/Media/SampleBuffer.h"
#include "Platform/Promise/Promise.h"

namespace brevant {

class CGDisplayStreamAdaptor : public std::enable_shared_from_this<CGDisplayStreamAdaptor> {
 public:
  // An adaptor for the display; nothing is captured yet. Declared as one that may fail (it does not).
  static std::shared_ptr<CGDisplayStreamAdaptor> make(DisplayId displayId);
  // For tests: the crop helper with its own GPU context factory.
  static std::shared_ptr<CGDisplayStreamAdaptor> make(DisplayId displayId, OGLHelper::ContextFactory gpu);
  ~CGDisplayStreamAdaptor();
  CGDisplayStreamAdaptor(const CGDisplayStreamAdaptor&) = delete;
  CGDisplayStreamAdaptor& operator=(const CGDisplayStreamAdaptor&) = delete;

  void addStream(const DisplayInputStreamPtr& target);
  void removeStream(const DisplayInputStreamPtr& target);
  // Init without targets, Started while one target is started, Stopped otherwise.
  DisplayInputStream::State state() const;
  DisplayId displayId() const { return _displayId; }
  Promise<void> start();
  Promise<void> stop();
  // With no target left: lets the held surfaces go, stops and releases the display stream.
  void shutdown();
  // The smallest minimum frame duration of the targets (whatever their state); zero without targets.
  MediaTime minFrameDuration() const;
  // Asks the display stream for a frame of the screen as it is now, changed or not; every started
  // target gets it. Nothing happens without a display stream.
  void requestFrame();
  // The crop rectangle of `target` was rewritten: while it is a started target, the display stream is
  // asked for a frame, since a still screen would leave it the old region. Returns at once; the check
  // and the request run on the adaptor queue.
  void cropRectChanged(const DisplayInputStreamPtr& target);

  // Observations for tests.
  bool hasDisplayStream() const;
  size_t heldSurfaceCount() const;
  size_t targetCount() const;

 private:
  CGDisplayStreamAdaptor(DisplayId displayId, OGLHelper::ContextFactory gpu);
  using Targets = std::set<DisplayInputStreamPtr>;

  void startStep();
  void _createOnDemandAndStart();
  void clearStickySamples();
  void handleFrame(DisplayStreamFrameStatus status, uint64_t displayTime, const SurfacePtr& surface,
                   const DisplayStreamUpdate* update);
  bool _acceptSampleTime(const MediaTime& t);
  void _makeSampleAndDeliverLoop(const SurfacePtr& surface, const MediaTime& t);
  void _makeSampleAndDeliver(const DisplayInputStreamPtr& target, const SurfacePtr& piece, const MediaTime& t);
  SampleBufferPtr _wrapIOSurface(const SurfacePtr& piece, const MediaTime& t,
                                 std::shared_ptr<SurfaceUse> use) const;
  DisplayInputStream::State stateLocked() const;
  MediaTime minFrameDurationLocked() const;

  // What the display stream's handler calls: cleared first thing in the destructor, which waits for a
  // frame in progress. The handler holds no strong reference, so the adaptor never ends on the grab
  // thread (whose stream it would have to stop).
  struct FrameGate {
    std::mutex mutex;
    CGDisplayStreamAdaptor* adaptor = nullptr;
  };
  const std::shared_ptr<FrameGate> _gate = std::make_shared<FrameGate>();

  mutable std::recursive_mutex _lock;  // the fields below
  DisplayStreamPtr _stream;
  Targets _targets;
  const DispatchQueuePtr _workerQueue;
  const DisplayId _displayId;
  std::vector<SurfacePtr> _stickySurfaces;
  MediaTime _nextTimestamp = MediaTime::invalid();
  OGLHelper _oglHelper;
};
using CGDisplayStreamAdaptorPtr = std::shared_ptr<CGDisplayStreamAdaptor>;

}  // namespace brevant

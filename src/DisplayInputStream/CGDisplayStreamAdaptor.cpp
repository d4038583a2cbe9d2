/*
 * Feeds several input streams from one display stream. Targets are added first; start() then
 * creates the display stream on demand, and each complete frame is paced, cropped per target and
 * handed over as a sample on that target's own queue. stop() leaves the display stream running,
 * and shutdown() ends it once no target is left. Targets, stream, pacing mark and held surfaces
 * are shared between the worker queue and the thread that delivers frames, and are guarded by the
 * recursive `_lock`. A separate gate lets the frame handler outlive the adaptor.
 */
#include "DisplayInputStream/CGDisplayStreamAdaptor.h"

#include <algorithm>
#include <cmath>

#include "DisplayInputStream/ScreenDevice.h"
#include "DisplayInputStream/ScreenLog.h"
#include "Platform/Media/FormatDescription.h"
#include "Platform/Media/PixelBuffer.h"
#include "Utils/EngineError.h"
#include "Utils/Ext.h"
#include "Utils/PromiseSafe.h"
#include "Utils/TryCatch.h"
#include "Utils/Wallclock.h"

namespace brevant {

namespace {
constexpr const char* kFrameFn = "_createOnDemandAndStart()";
constexpr const char* kPaceFn = "_acceptSampleTime(_:)";
constexpr const char* kDeliverFn = "_makeSampleAndDeliver(_:surface:forTime:)";
constexpr int32_t kPixelBufferError = -6660;  // a pixel buffer that cannot be made over the surface
}  // namespace

std::shared_ptr<CGDisplayStreamAdaptor> CGDisplayStreamAdaptor::make(DisplayId displayId) {
  return make(displayId, [] { return GpuContext::makeDefault(); });
}

std::shared_ptr<CGDisplayStreamAdaptor> CGDisplayStreamAdaptor::make(DisplayId displayId,
                                                                     OGLHelper::ContextFactory gpu) {
  // The adaptor has to be owned by a shared_ptr, since starting, stopping, crop changes and
  // delivery call shared_from_this().
  return std::shared_ptr<CGDisplayStreamAdaptor>(new CGDisplayStreamAdaptor(displayId, std::move(gpu)));
}

CGDisplayStreamAdaptor::CGDisplayStreamAdaptor(DisplayId displayId, OGLHelper::ContextFactory gpu)
    : _workerQueue(makeQueue("com.tesmora.display_adaptor.q")), _displayId(displayId), _oglHelper(std::move(gpu)) {
  // The frame handler shares the gate, not the adaptor: it does not keep the adaptor alive, and
  // the destructor can cut it off.
  _gate->adaptor = this;
}

CGDisplayStreamAdaptor::~CGDisplayStreamAdaptor() {
  {
    // Waits for a frame that is being handled; later frames find null and do nothing. The block
    // ends before shutdown(), because stopping the stream waits for a frame in the handler, and
    // that frame may be waiting for this mutex.
    std::lock_guard<std::mutex> l(_gate->mutex);
    _gate->adaptor = nullptr;
  }
  SLOG_INFO("deinit", "%s", "");
  shutdown();
}

void CGDisplayStreamAdaptor::addStream(const DisplayInputStreamPtr& target) {
  if (!target) return;
  // Runs on the worker queue and is waited for, so the set does not change in the middle of a
  // start step and the captured references stay valid.
  ssync(_workerQueue, [&] {
    std::lock_guard<std::recursive_mutex> lock(_lock);
    _targets.insert(target);
  });
}

void CGDisplayStreamAdaptor::removeStream(const DisplayInputStreamPtr& target) {
  ssync(_workerQueue, [&] {
    std::lock_guard<std::recursive_mutex> lock(_lock);
    _targets.erase(target);
  });
}

DisplayInputStream::State CGDisplayStreamAdaptor::state() const {
  std::lock_guard<std::recursive_mutex> lock(_lock);
  return stateLocked();
}

DisplayInputStream::State CGDisplayStreamAdaptor::stateLocked() const {
  // Without targets the state is Init. One started target is enough for Started, whatever the
  // others do. `_lock` must be held.
  if (_targets.empty()) return DisplayInputStream::State::Init;
  for (const auto& t : _targets)
    if (t->state() == DisplayInputStream::State::Started) return DisplayInputStream::State::Started;
  return DisplayInputStream::State::Stopped;
}

MediaTime CGDisplayStreamAdaptor::minFrameDuration() const {
  std::lock_guard<std::recursive_mutex> lock(_lock);
  return minFrameDurationLocked();
}

MediaTime CGDisplayStreamAdaptor::minFrameDurationLocked() const {
  if (_targets.empty()) return MediaTime::zero();
  // The target with the shortest period sets the pace for all: with 1/30 s and 1/60 s the result
  // is 1/60 s. The set is not empty here, so `smallest` has a value at the end.
  std::optional<MediaTime> smallest;
  for (const auto& t : _targets) {
    const MediaTime d = t->minFrameDuration();
    if (!smallest || d < *smallest) smallest = d;
  }
  return *smallest;
}

void CGDisplayStreamAdaptor::requestFrame() {
  std::lock_guard<std::recursive_mutex> lock(_lock);
  if (_stream) _stream->requestFrame();
}

void CGDisplayStreamAdaptor::cropRectChanged(const DisplayInputStreamPtr& target) {
  // Not waited for: the start step holds the lock while it writes a target's crop on that target's queue.
  std::weak_ptr<DisplayInputStream> weakTarget = target;
  // The step holds the adaptor itself but the target only weakly, so a waiting step does not
  // prolong the target's life.
  asyncSafe(_workerQueue, [self = shared_from_this(), weakTarget] {
    const DisplayInputStreamPtr t = weakTarget.lock();
    std::lock_guard<std::recursive_mutex> lock(self->_lock);
    // Checked again here, because the target may have been removed or the stream released since
    // the step was queued.
    if (!t || !self->_stream || !self->_targets.count(t)) return;
    // On a still screen no frame would come by itself, so one is requested to show the new crop.
    if (t->state() == DisplayInputStream::State::Started) self->_stream->requestFrame();
  });
}

bool CGDisplayStreamAdaptor::hasDisplayStream() const {
  std::lock_guard<std::recursive_mutex> lock(_lock);
  return _stream != nullptr;
}

size_t CGDisplayStreamAdaptor::heldSurfaceCount() const {
  std::lock_guard<std::recursive_mutex> lock(_lock);
  return _stickySurfaces.size();
}

size_t CGDisplayStreamAdaptor::targetCount() const {
  std::lock_guard<std::recursive_mutex> lock(_lock);
  return _targets.size();
}

Promise<void> CGDisplayStreamAdaptor::start() {
  SLOG_INFO("start()", "%s", "");
  auto self = shared_from_this();
  return then_safe(Promise<void>::fulfilled(), _workerQueue, [self] { self->startStep(); });
}

void CGDisplayStreamAdaptor::startStep() {
  std::lock_guard<std::recursive_mutex> lock(_lock);
  // Noted before the next call, after which a stream exists in either case.
  const bool running = _stream != nullptr;
  _createOnDemandAndStart();
  const auto st = stateLocked();
  SLOG_INFO("start()", "%s %zu", DisplayInputStream::stateName(st), _stickySurfaces.size());
  // Forgets the pacing mark, so that the next frame to be paced sets it anew.
  if (st != DisplayInputStream::State::Started) _nextTimestamp = MediaTime::invalid();
  // Gives back the surfaces frozen while no target was started, so that the stream can draw into
  // them again.
  clearStickySamples();
  if (!_stream) return;
  _stream->setFrameInterval(minFrameDurationLocked().seconds());
  // A stream that kept running hands on only what changes: on a still screen a target starting now
  // would get no frame (what changed while no target was started is gone, its last frame has expired).
  // A new stream begins with the whole display; so does a running one for the target that starts.
  if (running) _stream->requestFrame();
}

void CGDisplayStreamAdaptor::_createOnDemandAndStart() {
  // Targets must therefore be added before start().
  if (_targets.empty()) throw EngineError::unspecified("target is nil");
  if (_stream) return;
  const DisplayBackendPtr backend = DisplayBackend::current();
  const std::optional<DisplayMode> mode = backend ? backend->currentMode(_displayId) : std::nullopt;
  if (!mode) throw EngineError::unspecified("CGDisplayCopyDisplayMode failed");
  DisplayStreamProperties props;
  props.preserveAspectRatio = true;
  props.queueDepth = 6;
  props.showCursor = true;
  props.minimumFrameTime = 0;
  props.deliverOnGrabThread = true;  // handleFrame takes the lock; the stream is never stopped under it

  const DisplayInputStreamPtr& first = *_targets.begin();
  // Called with `_lock` held and the worker queue busy, so nothing this leads to may wait for
  // either of them from another thread.
  if (first->cropRect().isEmpty()) first->setCropRect(Rect{0, 0, double(mode->width), double(mode->height)});

  _stream = backend->createDisplayStream(
      _displayId, mode->width, mode->height, int32_t(kScreenPixelFormat), props, _workerQueue,
      [gate = _gate](DisplayStreamFrameStatus status, uint64_t displayTime, const SurfacePtr& surface,
                     const DisplayStreamUpdate* update) {
        // Held for the whole of handleFrame(), so the adaptor cannot be destroyed halfway through
        // a frame. The order is gate first, then `_lock`; code holding `_lock` must not take the
        // gate's mutex, or the two threads could block each other.
        std::lock_guard<std::mutex> l(gate->mutex);
        if (gate->adaptor) gate->adaptor->handleFrame(status, displayTime, surface, update);
      });
  if (!_stream) throw EngineError::unspecified("_stream is nil");
  const int32_t status = _stream->start();
  if (status != kDisplaySuccess) {
    // Released at once, so that the next start tries again.
    _stream = nullptr;
    throw EngineError::osError("stream.start()", status);
  }
}

Promise<void> CGDisplayStreamAdaptor::stop() {
  SLOG_INFO("stop()", "%s", "");
  auto self = shared_from_this();
  // The display stream keeps running; once no target is started, frames freeze it.
  return then_safe(Promise<void>::fulfilled(), _workerQueue, [self] {});
}

void CGDisplayStreamAdaptor::shutdown() {
  SLOG_INFO("shutdown()", "%s", "");
  DisplayStreamPtr released;
  ssync(_workerQueue, [&] {
    std::lock_guard<std::recursive_mutex> lock(_lock);
    // Does nothing while a target remains, so the targets have to be removed first.
    if (!_targets.empty()) return;
    clearStickySamples();
    // Moved out under the lock, so a frame handled between here and stop() finds no stream and
    // returns.
    released = std::move(_stream);
    _stream = nullptr;
  });
  // Outside the lock: a frame in the handler on the grab thread waits for it, and stop() for the frame.
  if (released) released->stop();
}

void CGDisplayStreamAdaptor::clearStickySamples() {
  // Balances the one increment handleFrame() made for each surface in the list. `_lock` must be
  // held.
  for (const SurfacePtr& s : _stickySurfaces) s->decrementUseCount();
  _stickySurfaces.clear();
}

void CGDisplayStreamAdaptor::handleFrame(DisplayStreamFrameStatus status, uint64_t displayTime,
                                         const SurfacePtr& surface, const DisplayStreamUpdate* update) {
  // May run on the grab thread, at the same time as steps on the worker queue. The checks below
  // drop frames that have no taker, no stream or no picture.
  std::lock_guard<std::recursive_mutex> lock(_lock);
  if (_targets.empty()) {
    SLOG_DEBUG(kFrameFn, "_targets.isEmpty");
    return;
  }
  if (!_stream) {
    SLOG_INFO(kFrameFn, "self._stream != nil");
    return;
  }
  if (status != DisplayStreamFrameStatus::frameComplete) {
    SLOG_INFO(kFrameFn, "streamFrameStatus %d != .frameComplete", int(status));
    return;
  }
  if (!surface) {
    SLOG_INFO(kFrameFn, "!sampleRef");
    return;
  }
  const auto st = stateLocked();
  if (st != DisplayInputStream::State::Started) {
    SLOG_INFO(kFrameFn, "%s freezing sample %u", DisplayInputStream::stateName(st), surface->id());
    // A surface is marked and listed only once, so that clearStickySamples() undoes exactly what
    // was done here. Surfaces in use are not drawn into again, which is how the stream comes to a
    // halt until a start or shutdown releases them.
    if (std::find(_stickySurfaces.begin(), _stickySurfaces.end(), surface) == _stickySurfaces.end()) {
      surface->incrementUseCount();
      _stickySurfaces.push_back(surface);
    }
    return;
  }
  // The display time counts nanoseconds: 1500000000 is 1.5 s.
  const MediaTime t = MediaTime::make(int64_t(displayTime), 1000000000);
  // Set again at every delivered frame, since the targets' shortest period may have changed since
  // the start.
  _stream->setFrameInterval(minFrameDurationLocked().seconds());
  if (!_acceptSampleTime(t)) return;
  SLOG_DEBUG(kFrameFn, "iosurface %u %u %d sample ts= %s - frameTime= %llu jitter=%s # dropped %s", surface->id(),
             surface->seed(), surface->useCount(), secondsText(t).c_str(), (unsigned long long)displayTime,
             secondsText(Wallclock::currentTime() - t).c_str(),
             update ? std::to_string(update->dropCount).c_str() : "(no update)");
  // Errors end here, logged, and do not pass into the display stream's callback.
  try {
    _makeSampleAndDeliverLoop(surface, t);
  } catch (const Error& e) {
    SLOG_ERROR(kFrameFn, "%s", e.fullDescription().c_str());
  } catch (const std::exception& e) {
    SLOG_ERROR(kFrameFn, "%s", e.what());
  }
}

bool CGDisplayStreamAdaptor::_acceptSampleTime(const MediaTime& t) {
  if (_targets.empty()) return false;
  const MediaTime d = minFrameDurationLocked();
  // The mark starts one period before the first frame, so a period above 0 lets that frame
  // through.
  if (!_nextTimestamp.isValid()) _nextTimestamp = t - d;
  // Frames at or before the mark are dropped. With a period of 40 ms and frames at 1000, 1020,
  // 1040 and 1060 ms, the mark goes to 1000, then 1040, drops the third frame and goes to 1080.
  if (t <= _nextTimestamp) {
    SLOG_DEBUG(kPaceFn, "%s < %s", secondsText(t).c_str(), secondsText(_nextTimestamp).c_str());
    return false;
  }
  SLOG_DEBUG(kPaceFn, "%s vs %s duration %s", secondsText(t).c_str(), secondsText(_nextTimestamp).c_str(),
             secondsText(t - _nextTimestamp).c_str());
  // After a gap of more than half a second the mark jumps to the frame. Otherwise it would lag
  // behind and let every frame through until it had caught up: from 1000 ms, a frame at 3000 ms
  // moves it to 3040, not 1040.
  if (_nextTimestamp < t - MediaTime::makeWithSeconds(0.5, 1000)) {
    SLOG_DEBUG(kPaceFn, "timestamp behind the clock - catch up %s vs %s", secondsText(_nextTimestamp).c_str(),
               secondsText(t).c_str());
    _nextTimestamp = t;
  }
  // Advances by the period and not to the frame's time, so that jitter does not add up and the
  // average rate holds.
  _nextTimestamp = _nextTimestamp + d;
  return true;
}

void CGDisplayStreamAdaptor::_makeSampleAndDeliverLoop(const SurfacePtr& surface, const MediaTime& t) {
  // The copy keeps the targets alive, and the iteration valid, throughout the loop.
  const Targets targets = _targets;
  const double W = surface->width(), H = surface->height();
  for (const DisplayInputStreamPtr& target : targets) {
    const Rect rc = target->cropRectNormalized();
    // The crop is stored relative to the display and scaled to the surface's real size, each value
    // rounded down to whole pixels. A side of less than one pixel becomes 0, and the target is
    // skipped.
    const Rect crop{std::floor(rc.x * W), std::floor(rc.y * H), std::floor(rc.width * W), std::floor(rc.height * H)};
    if (crop.isEmpty()) continue;
    SurfacePtr piece = _oglHelper.getCroppedSurface(surface, crop);
    if (!piece) {
      SLOG_DEBUG(kFrameFn, "crop %s lies outside the frame", crop.text().c_str());
      continue;
    }
    _makeSampleAndDeliver(target, piece, t);
  }
}

void CGDisplayStreamAdaptor::_makeSampleAndDeliver(const DisplayInputStreamPtr& target, const SurfacePtr& piece,
                                                   const MediaTime& t) {
  // Taken once, before queueing: the step uses this callback even if the target's is replaced
  // meanwhile. A target without one costs no sample.
  DisplayInputStream::FrameEntry entry = target->callback();
  if (!entry) return;
  // The surface stays marked in use until its sample is gone, so the display stream never draws into a
  // frame a consumer still holds.
  auto use = std::make_shared<SurfaceUse>(piece);
  auto self = shared_from_this();
  // The step holds the adaptor, the surface and its use mark until it has run. Each target has a
  // step of its own, so an error loses only that target's sample.
  asyncSafe(target->workerQueue(), [self, piece, t, entry, use] {
    try {
      interopDoCatch([&] {
        SampleBufferPtr sample = self->_wrapIOSurface(piece, t, use);
        entry(sample);
      });
    } catch (const Error& e) {
      SLOG_INFO(kDeliverFn, "error %s", e.fullDescription().c_str());
    } catch (const std::exception& e) {
      SLOG_INFO(kDeliverFn, "error %s", e.what());
    }
  });
}

SampleBufferPtr CGDisplayStreamAdaptor::_wrapIOSurface(const SurfacePtr& piece, const MediaTime& t,
                                                       std::shared_ptr<SurfaceUse> use) const {
  PixelBufferPtr pixelBuffer;
  try {
    uint8_t* planes[1] = {piece->baseAddress()};
    size_t rows[1] = {piece->bytesPerRow()};
    // The release callback owns `use`, so the surface stays marked for as long as the pixel buffer
    // lives.
    pixelBuffer = PixelBuffer::wrap(piece->pixelFormat(), piece->width(), piece->height(), 1, planes, rows,
                                    [use = std::move(use)] {});
  } catch (const PlatformException&) {
    // A platform exception becomes a null buffer, so that both kinds of failure give the same
    // engine error below.
    pixelBuffer = nullptr;
  }
  if (!pixelBuffer) throw EngineError::osError("CVPixelBufferCreateWithIOSurface", kPixelBufferError);
  // Both time stamps are the frame's display time, the one the pacing judged.
  const SampleTimingInfo timing{MediaTime::make(1, 1), t, t};
  const DisplayBackendPtr backend = DisplayBackend::current();
  // The mode is only tested for being there: a display that went away while the step was queued
  // gives an error and no sample.
  if (!backend || !backend->currentMode(_displayId))
    throw EngineError::unspecified("failed to CGDisplayCopyDisplayMode(" + std::to_string(_displayId) + ")");
  auto format = FormatDescription::makeVideo(piece->pixelFormat(), piece->width(), piece->height());
  if (!format)
    throw EngineError::osError("CMVideoFormatDescriptionCreateForImageBuffer", kCMFormatDescriptionError_InvalidParameter);
  SampleBufferPtr sample = SampleBuffer::makeForImage(pixelBuffer, format, timing);
  if (!sample) throw EngineError::osError("CMSampleBufferCreateReadyWithImageBuffer", -12730);
  return sample;
}

}  // namespace brevant

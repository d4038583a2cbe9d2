/*
 * Feeds one consumer with frames of one display, named by its UUID, through a capture adaptor that
 * other inputs may share. Frames enter through the entry that callback() hands out, hop to the
 * worker queue, pass dispatchSample() and leave a record in _lastSampleInfo; a timer re-sends that
 * record with new times while the screen is still. Record and timer belong to the worker queue,
 * while _mutex guards the adaptor pointer and the callbacks. start(), stop() and shutdown() are
 * promise chains on that queue, and a display change can swap the adaptor between them.
 */
#include "DisplayInputStream/DisplayInputStream.h"

#include <cmath>

#include "DisplayInputStream/ScreenDevice.h"
#include "DisplayInputStream/CGDisplayStreamAdaptor.h"
#include "DisplayInputStream/DisplayInputStreamCache.h"
#include "DisplayInputStream/ScreenLog.h"
#include "Utils/EngineError.h"
#include "Utils/Ext.h"
#include "Utils/PromiseSafe.h"
#include "Utils/TryCatch.h"
#include "Utils/Wallclock.h"

namespace brevant {

namespace {
constexpr const char* kNewSampleFn = "handleNewSample(_:)";
constexpr const char* kDispatchFn = "dispatchSample(_:)";
constexpr const char* kTimerFn = "createRepeatedFrameTimer()";
constexpr const char* kChangeFn = "handleDisplayChange(for:displayId:flags:)";
constexpr const char* kRefreshFn = "refreshStream()";
constexpr int32_t kRetimingFailed = -12731;

// UUIDs are compared as plain text, so the own one and each reported one are brought to upper case
// first. The cast matters because toupper is undefined for negative char values.
std::string upperCase(std::string s) {
  for (char& c : s) c = char(toupper(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

const char* DisplayInputStream::stateName(State state) {
  switch (state) {
    case State::Init:
      return "Init";
    case State::Started:
      return "Started";
    case State::Stopped:
      return "Stopped";
  }
  return "?";
}

// The registration starts out rejected and is replaced by make().
DisplayInputStream::DisplayInputStream(const std::string& displayUUID, std::shared_ptr<AppEventsDelegate> appDelegate,
                                       DispatchQueuePtr queue)
    : _displayUIID(upperCase(displayUUID)),
      _workerQueue(std::move(queue)),
      _appDelegate(std::move(appDelegate)),
      _registration(Promise<void>::rejected(EngineError::unspecified("not registered"))),
      _name(_displayUIID) {}

// Attaching and registering happen after construction because they need the object to be owned by
// a shared_ptr already. The queue is mandatory, since frames, timer ticks and the start and stop
// steps all run on it.
DisplayInputStreamPtr DisplayInputStream::make(const std::string& displayUUID,
                                               std::shared_ptr<AppEventsDelegate> appDelegate, DispatchQueuePtr queue) {
  if (!queue) throw EngineError::unspecified("no worker queue");
  DisplayInputStreamPtr s(new DisplayInputStream(displayUUID, std::move(appDelegate), std::move(queue)));
  s->attachStream();
  s->_registration = DisplayInputStreamCache::instance().registerForChangeNotification(s);
  return s;
}

DisplayInputStream::~DisplayInputStream() {
  // Only the fields go; leaving the shared stream and the registry is shutdown()'s work.
  if (_maxFrameTimeWatchTimer) _maxFrameTimeWatchTimer->cancel();
}

// Resolved from the UUID at each call and not cached, because handleDisplayChange() and
// displayHasChanged() rely on seeing the id of this moment. The null id means there is no backend
// or the backend knows no such display.
DisplayId DisplayInputStream::displayId() const {
  const DisplayBackendPtr backend = DisplayBackend::current();
  return backend ? backend->displayIdFromUuid(_displayUIID) : kNullDisplayId;
}

std::shared_ptr<CGDisplayStreamAdaptor> DisplayInputStream::attachedStream() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _stream;
}

void DisplayInputStream::setAttachedStream(std::shared_ptr<CGDisplayStreamAdaptor> stream) {
  // Declared before the lock so that it is destroyed after it: if this was the last reference, the
  // adaptor's destructor runs with _mutex already released.
  std::shared_ptr<CGDisplayStreamAdaptor> old;
  std::lock_guard<std::mutex> lock(_mutex);
  old = std::move(_stream);
  _stream = std::move(stream);
}

// A display that mirrors another is captured through the display it mirrors. If display 2 mirrors
// display 1, the adaptor is the one for 1, so its displayId() can differ from the input's own;
// displayHasChanged() builds on that difference.
void DisplayInputStream::attachStream() {
  const DisplayId own = displayId();
  const DisplayBackendPtr backend = DisplayBackend::current();
  DisplayId target = backend ? backend->mirrorsDisplay(own) : kNullDisplayId;
  if (target == kNullDisplayId) target = own;
  SLOG_INFO("attachStream()", "%s:%u attaching to %u", _name.c_str(), own, target);
  setAttachedStream(DisplayInputStreamCache::instance().createDisplayStreamAdapter(target));
}

void DisplayInputStream::setCallback(SampleCallback callback) {
  std::weak_ptr<DisplayInputStream> weak = weak_from_this();
  DispatchQueuePtr queue = _workerQueue;
  // The entry holds only a weak reference, so whoever keeps it does not keep this input alive, and
  // a frame still queued when the input ends is dropped. The hop to the worker queue lets
  // handleNewSample() use the frame record without a lock.
  FrameEntry entry = [weak, queue](const SampleBufferPtr& sample) {
    asyncSafe(queue, [weak, sample] {
      if (auto self = weak.lock()) self->handleNewSample(sample);
    });
  };
  std::lock_guard<std::mutex> lock(_mutex);
  _privateCallback = std::move(callback);
  _callback = std::move(entry);
}

DisplayInputStream::FrameEntry DisplayInputStream::callback() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _callback;
}

// Takes a rectangle in the global coordinates of the displays and stores it twice: relative to the
// captured display, and as fractions of its size. start() calls this while already on the worker
// queue, so ssync must be able to run its block there without waiting for itself.
void DisplayInputStream::setCropRect(const Rect& newValue) {
  ssync(_workerQueue, [&] {
    SLOG_INFO("cropRect", "%s %s", _name.c_str(), newValue.text().c_str());
    const auto stream = attachedStream();
    if (!stream) {
      SLOG_ERROR("cropRect", "stream not set");
      return;
    }
    const DisplayBackendPtr backend = DisplayBackend::current();
    const Rect bounds = backend ? backend->bounds(stream->displayId()) : Rect{};
    // An empty rectangle stands for the whole display.
    const Rect chosen = newValue.isEmpty() ? bounds : newValue;
    SLOG_INFO("cropRect", "%s newValue=%s offsetting by rcDislay.origin=(%s, %s)", _name.c_str(),
              chosen.text().c_str(), secondsText(bounds.x).c_str(), secondsText(bounds.y).c_str());
    if (bounds.isEmpty()) {
      // No display to measure against: a fraction of nothing would be NaN or infinite.
      SLOG_ERROR("cropRect", "%s display %u has empty bounds %s", _name.c_str(), stream->displayId(),
                 bounds.text().c_str());
      return;
    }
    // With bounds at (1440, 0) sized 1920x1080, a crop at (1920, 270) sized 960x540 becomes (480,
    // 270) with the same size, and (0.25, 0.25, 0.5, 0.5) as fractions.
    const Rect relative = chosen.offsetBy(-bounds.x, -bounds.y);
    const Rect former = _cropRect.value();
    if (former == relative) return;
    _cropRect.setValue(relative);
    const double W = bounds.width, H = bounds.height;
    _rcNorm.setValue(Rect{relative.x / W, relative.y / H, relative.width / W, relative.height / H});
    // A first crop comes with the start, which gets its own frame; a new region on a still screen would
    // get none until something moved.
    if (!former.isEmpty()) stream->cropRectChanged(shared_from_this());
  });
}

// The value is kept in seconds and read back at 1000 units per second, so durations are handled in
// whole milliseconds from here on.
MediaTime DisplayInputStream::minFrameDuration() const {
  return MediaTime::makeWithSeconds(_minimumFrameTime.value(), 1000);
}

void DisplayInputStream::setMinFrameDuration(const MediaTime& duration) {
  ssync(_workerQueue, [&] {
    if (duration != minFrameDuration()) _minimumFrameTime.setValue(duration.seconds());
  });
}

MediaTime DisplayInputStream::maxFrameDuration() const { return MediaTime::makeWithSeconds(_maxFrameTime.value(), 1000); }

void DisplayInputStream::setMaxFrameDuration(const MediaTime& duration) {
  if (duration != maxFrameDuration()) _maxFrameTime.setValue(duration.seconds());
}

void DisplayInputStream::cancelTimer() {
  if (_maxFrameTimeWatchTimer) _maxFrameTimeWatchTimer->cancel();
  _maxFrameTimeWatchTimer = nullptr;
}

Promise<void> DisplayInputStream::start() {
  SLOG_INFO("start()", "%s", "");
  auto self = shared_from_this();
  // Both counters are changed on the caller's thread, before any queued step runs, so a step can
  // tell whether an opposite request came after its own. If _stops has moved from the value read
  // here, the timer is not created.
  ++_starts;
  const uint64_t stops = _stops.load();
  auto joined = then_safe(Promise<void>::fulfilled(), _workerQueue, [self]() -> Promise<void> {
    // The state must be Started before stream->start() runs, because the adaptor derives its own
    // state from the states of its targets.
    self->setState(State::Started);
    const auto stream = self->attachedStream();
    if (!stream) throw EngineError::unspecified("_stream is nil!");
    // An input whose crop was never written captures its whole display. Only the first target of a
    // new shared stream got that from the stream; a second session of the same screen got no frames.
    if (self->cropRect().isEmpty()) self->setCropRect(Rect{});
    // The target joins before the adaptor starts: an adaptor without targets counts as Init and
    // has nobody to deliver to.
    stream->addStream(self);
    return stream->start();
  });
  // A stop asked for meanwhile has cancelled the timer already and is not undone.
  return then_safe(joined, _workerQueue, [self, stops] {
    if (self->_stops.load() == stops) self->createRepeatedFrameTimer();
  });
}

Promise<void> DisplayInputStream::stop() {
  SLOG_INFO("stop()", "%s", "");
  auto self = shared_from_this();
  ++_stops;
  const uint64_t starts = _starts.load();
  auto left = then_safe(Promise<void>::fulfilled(), _workerQueue, [self]() -> Promise<void> {
    // The timer goes first, so that no repeat is sent while the adaptor is winding down.
    self->cancelTimer();
    const auto stream = self->attachedStream();
    if (!stream) throw EngineError::unspecified("_stream is nil!");
    stream->removeStream(self);
    return stream->stop();
  });
  // The state is settled on the main queue once the shared stream has stopped: a start asked for
  // meanwhile (a resume right after a pause) keeps its Started.
  return always_safe(
      left,
      [self, starts] {
        // With one start so far, stop() remembers 1; a resume raises the count to 2, the values
        // differ and the state is left alone.
        if (self->_starts.load() == starts) self->setState(State::Stopped);
      },
      DispatchQueue::main());
}

// Waits for the registration to settle before unregistering, so the two cannot overtake each
// other. The teardown in the second step runs even when unregistering fails.
Promise<void> DisplayInputStream::shutdown() {
  SLOG_INFO("shutdown()", "%s", "");
  auto self = shared_from_this();
  auto unregistered = then_safe(_registration, _workerQueue, [self]() -> Promise<void> {
    self->cancelTimer();
    return DisplayInputStreamCache::instance().unregisterForChangeNotification(self);
  });
  return always_safe(
      unregistered,
      [self] {
        self->setState(State::Init);
        if (const auto stream = self->attachedStream()) {
          // The order counts: the adaptor's shutdown() releases the display stream only when it
          // has no target left, so this input has to leave first. Other inputs of the same display
          // keep it running.
          stream->removeStream(self);
          stream->shutdown();
          self->setAttachedStream(nullptr);
          self->_lastSampleInfo.reset();
        }
      },
      _workerQueue);
}

// Frame timing.

void DisplayInputStream::setupRepeatedFrameTimes(LastSampleInfo& info) {
  info.captureTime = Wallclock::currentTime();
  info.expiryTime = info.captureTime + info.sampleDuration;
}

bool DisplayInputStream::isExpired(const LastSampleInfo& info) { return Wallclock::currentTime() > info.expiryTime; }

// Makes an accepted frame the new record to repeat. A refused frame ends here, though
// dispatchSample() may already have put its picture into the existing record.
void DisplayInputStream::handleNewSample(const SampleBufferPtr& sample) {
  if (!dispatchSample(sample)) return;
  const MediaTime pts = sample->presentationTimeStamp();
  const MediaTime d = sample->duration();
  const MediaTime minD = minFrameDuration();
  // The record stays fresh for twice the longer of the two durations: with a minimum of 40 ms and
  // a sample of 20 ms, that is 80 ms. The repeat timer fires about every 20 ms then, so several
  // ticks fit in before it expires.
  const MediaTime m = MediaTime::compare(minD, d) == 0 ? d : MediaTime::maximum(minD, d);
  LastSampleInfo info{sample, pts, m.multiply(2), {}, {}, pts};
  setupRepeatedFrameTimes(info);
  _lastSampleInfo = info;
  SLOG_INFO(kNewSampleFn, "%s time %s dur %s expires %s", _name.c_str(), secondsText(pts).c_str(),
            secondsText(info.sampleDuration).c_str(), secondsText(info.expiryTime).c_str());
}

// Sends a sample only if it is later than the last time sent, so the consumer sees strictly rising
// times. Repeats push forTime ahead of the real frames: after a frame at 10.000 was repeated as
// 10.016, a real frame at 10.010 is too late to send but newer than the picture held, so it
// replaces that picture for the next repeat. One at 9.990 is dropped. True means the consumer took
// the sample without throwing.
bool DisplayInputStream::dispatchSample(const SampleBufferPtr& sample) {
  const MediaTime pts = sample->presentationTimeStamp();
  const MediaTime d = sample->duration();
  if (!_lastSampleInfo || pts > _lastSampleInfo->forTime) {
    SLOG_INFO(kDispatchFn, "%s last_ts: %s pts: %s dur: %s", _name.c_str(),
              _lastSampleInfo ? secondsText(_lastSampleInfo->forTime).c_str() : "(none)", secondsText(pts).c_str(),
              secondsText(d).c_str());
    SampleCallback consumer;
    {
      // The consumer is copied and then called without the lock, so it may call setCallback() or
      // callback() itself without a deadlock.
      std::lock_guard<std::mutex> lock(_mutex);
      consumer = _privateCallback;
    }
    if (!consumer) {
      SLOG_INFO(kDispatchFn, "%s no consumer; sample not sent", _name.c_str());
      return false;
    }
    try {
      interopDoCatch([&] { consumer(sample); });
      return true;
    } catch (const Error& e) {
      SLOG_ERROR(kDispatchFn, "%s", e.fullDescription().c_str());
    } catch (const std::exception& e) {
      SLOG_ERROR(kDispatchFn, "%s", e.what());
    }
    return false;
  }
  if (pts > _lastSampleInfo->originalSampleTime) {
    SLOG_INFO(kDispatchFn,
              "%s sample will not be dispatched however sample is being preempted. originalSampleTime: %s "
              "sampleTime: %s dur: %s",
              _name.c_str(), secondsText(_lastSampleInfo->originalSampleTime).c_str(), secondsText(pts).c_str(),
              secondsText(d).c_str());
    // Only the picture, its duration and its original time change; forTime stays, as it marks what
    // the consumer has already received.
    _lastSampleInfo->sample = sample;
    _lastSampleInfo->sampleDuration = d;
    _lastSampleInfo->originalSampleTime = pts;
    return false;
  }
  const Error error = EngineError::unspecified(_name + " sample " + secondsText(pts) + " (< " +
                                               secondsText(_lastSampleInfo->forTime) +
                                               " is outdated and will be dropped");
  SLOG_ERROR(kDispatchFn, "%s", error.fullDescription().c_str());
  return false;
}

// Replaces a running timer, so repeated starts do not leave two of them ticking. Runs on the
// worker queue, as does cancelTimer() in the stop and shutdown steps.
void DisplayInputStream::createRepeatedFrameTimer() {
  cancelTimer();
  auto timer = DispatchTimer::make(_workerQueue);
  std::weak_ptr<DisplayInputStream> weak = weak_from_this();
  // Weak, because the input owns the timer and a strong reference would form a cycle.
  timer->setEventHandler([weak] {
    interopDoCatchNoThrow([&] {
      if (auto self = weak.lock()) self->repeatTick();
    });
  });
  const double s = minFrameDuration().seconds();
  SLOG_INFO(kTimerFn, "%s schedule timer every %s", _name.c_str(), secondsText(s).c_str());
  const std::optional<int64_t> periodMs = repeatPeriodMilliseconds(minFrameDuration());
  if (!periodMs) {
    SLOG_ERROR(kTimerFn, "%s no repeat timer for a minimum frame duration of %s", _name.c_str(),
               secondsText(s).c_str());
    return;
  }
  timer->schedule(0, double(*periodMs) / 1000.0);
  timer->resume();
  _maxFrameTimeWatchTimer = timer;
}

// Half the minimum frame duration in whole milliseconds: 0.04 s gives 20, and zero or a negative
// duration gives 1. Values that are not finite or exceed 1e9 seconds give none, which also keeps
// the conversion to an integer within range.
std::optional<int64_t> DisplayInputStream::repeatPeriodMilliseconds(const MediaTime& minFrameDuration) {
  const double s = minFrameDuration.seconds();
  if (!std::isfinite(s) || std::fabs(s) > 1e9) return std::nullopt;
  const int64_t period = int64_t(s * 1000.0) / 2;
  return period < 1 ? 1 : period;  // a zero period would spin the worker queue
}

void DisplayInputStream::repeatTick() {
  if (state() != State::Started) return;
  if (!callback()) return;
  if (!_lastSampleInfo || isExpired(*_lastSampleInfo)) {
    // Nothing to repeat: no frame came since the start, or the worker queue was held up past the
    // record's freshness. An idle screen sends nothing by itself, so the picture is asked for.
    askForFrame();
    return;
  }
  // Works on a copy, so the real record moves forward only when the consumer has accepted the
  // repeat. After a failure the next tick measures from the old capture time again.
  LastSampleInfo copy = *_lastSampleInfo;
  const MediaTime now = Wallclock::currentTime();
  const MediaTime delta = now - copy.captureTime;
  // The sample time advances by the wall time that has passed: a record for 10.000 captured 16 ms
  // ago is repeated as 10.016 with a duration of 0.016. originalSampleTime stays, so
  // dispatchSample() can still recognise a newer real frame.
  copy.forTime = copy.forTime + delta;
  setupRepeatedFrameTimes(copy);
  SLOG_INFO(kTimerFn, "%s reuse pts: %s last_ts: %s timeout: %s", _name.c_str(),
            secondsText(copy.sample->presentationTimeStamp()).c_str(), secondsText(copy.forTime).c_str(),
            secondsText(copy.expiryTime).c_str());
  SampleBufferPtr retimed = copy.sample->copyWithNewTiming({SampleTimingInfo{delta, copy.forTime, copy.forTime}});
  if (!retimed) {
    SLOG_ERROR(kTimerFn, "CMSampleBufferCreateCopyWithNewTiming failed with %d", kRetimingFailed);
    return;
  }
  if (dispatchSample(retimed)) _lastSampleInfo = copy;
}

// Ticks can come every few milliseconds, so requests are spaced by kFrameRequestInterval. The time
// is noted only once an adaptor is found; a tick without one does not use up the interval.
void DisplayInputStream::askForFrame() {
  const MediaTime now = Wallclock::currentTime();
  if (_lastFrameRequest.isValid() && now - _lastFrameRequest < MediaTime::makeWithSeconds(kFrameRequestInterval, 1000))
    return;
  const auto stream = attachedStream();
  if (!stream) return;
  _lastFrameRequest = now;
  SLOG_INFO(kTimerFn, "%s no fresh frame to repeat; asking the display stream for one", _name.c_str());
  stream->requestFrame();
}

// Display changes.

std::optional<std::string> DisplayInputStream::deviceState(uint32_t flags) {
  // Several flags can be set at once and the first match wins: a display added and mirrored in one
  // change counts as "Added". Flags that match nothing give no state, and the change is then
  // ignored.
  if (flags & (DisplayChange::add | DisplayChange::enabled)) return "Added";
  if (flags & (DisplayChange::remove | DisplayChange::disabled)) return "Removed";
  if (flags & DisplayChange::mirror) return "mirrored";
  if (flags & DisplayChange::unMirror) return "unMirrored";
  return std::nullopt;
}

bool DisplayInputStream::displayHasChanged() const {
  const auto stream = attachedStream();
  const DisplayId id = displayId();
  return stream && id != kNullDisplayId && id != stream->displayId();
}

// Handles changes of any display, not just the own one. The decision promise carries whether the
// app is told: changes of other displays are passed on without touching the adaptor, while a
// change of the own display may drop or replace it first.
void DisplayInputStream::handleDisplayChange(const std::optional<std::string>& uuid, DisplayId displayId,
                                             uint32_t flags) {
  if (!uuid) return;
  SLOG_INFO(kChangeFn, "%s %u -> %s", _name.c_str(), displayId, uuid->c_str());
  auto self = shared_from_this();
  const std::string changed = upperCase(*uuid);
  asyncSafe(_workerQueue, [self, changed, displayId, flags] {
    const std::optional<std::string> deviceState = DisplayInputStream::deviceState(flags);
    if (!deviceState) return;
    SLOG_INFO(kChangeFn, "%s %u , %s deviceState %s", self->_name.c_str(), displayId, changed.c_str(),
              deviceState->c_str());
    auto decision = firstly_safe([&]() -> Promise<bool> {
      if (changed != self->_displayUIID) return Promise<bool>::fulfilled(true);
      SLOG_INFO(kChangeFn, "%s hit our display UUID %s", self->_name.c_str(), self->_displayUIID.c_str());
      if (*deviceState == "Removed") {
        // The UUID still resolves to an id, so the display is back by the time this block runs,
        // and no removal is announced.
        if (self->displayId() != kNullDisplayId) {
          SLOG_INFO(kChangeFn, "display %s was reattached", changed.c_str());
          return Promise<bool>::fulfilled(false);
        }
        return Promise<bool>::fulfilled(true);
      }
      if (*deviceState == "mirrored") {
        if (const auto stream = self->attachedStream()) stream->removeStream(self);
        self->setAttachedStream(nullptr);
        SLOG_INFO(kChangeFn, "display %s was lost", changed.c_str());
        return Promise<bool>::fulfilled(true);
      }
      SLOG_INFO(kChangeFn, "display %s was %s", changed.c_str(), deviceState->c_str());
      return self->refreshStream();
    });
    auto raised = then_safe(decision, DispatchQueue::main(), [self, changed, deviceState](bool raise) {
      if (!raise || !self->_appDelegate) return;
      Value data = Value::object();
      data["state"] = *deviceState;
      data["device_id"] = screenDeviceId(changed);
      self->_appDelegate->onRaiseEvent("on-device-status-change", data);
    });
    catch_safe(
        raised,
        [self](const Error& error) {
          if (self->_appDelegate) self->_appDelegate->onError(error);
        },
        DispatchQueue::main());
  });
}

// Moves the input to another adaptor if its display now mirrors one or has a different id than the
// attached adaptor. The returned flag is worked out before any of that: true only when there was
// no adaptor and the display mirrors nothing.
Promise<bool> DisplayInputStream::refreshStream() {
  const DisplayId id = displayId();
  SLOG_DEBUG(kRefreshFn, "%u", id);
  if (id == kNullDisplayId) {
    SLOG_INFO(kRefreshFn, "%s self.displayId is kCGNullDirectDisplay", _name.c_str());
    return Promise<bool>::fulfilled(false);
  }
  const DisplayBackendPtr backend = DisplayBackend::current();
  const DisplayId master = backend ? backend->mirrorsDisplay(id) : kNullDisplayId;
  const bool mirroring = master != kNullDisplayId && master != id;
  const auto stream = attachedStream();
  const bool result = !mirroring && !stream;
  SLOG_INFO(kRefreshFn, "!self._stream ? %s isMirroring %s masterDisplayId %u", stream ? "false" : "true",
            mirroring ? "true" : "false", master);
  const bool needed = mirroring || displayHasChanged();
  if (!needed) {
    SLOG_INFO(kRefreshFn, "%s no changes needed", _name.c_str());
    return Promise<bool>::fulfilled(result);
  }
  // Read before stop() changes it, since it decides whether capture resumes afterwards.
  const State former = state();
  SLOG_INFO(kRefreshFn, "%s detaching from stream %s", _name.c_str(),
            stream ? std::to_string(stream->displayId()).c_str() : "(none)");
  auto self = shared_from_this();
  // The old adaptor is let go only after stop() has finished, because the stop step needs it to
  // remove this target. attachStream() follows on the worker queue once the pointer is cleared.
  auto stopped = always_safe(stop(), [self] { self->setAttachedStream(nullptr); }, DispatchQueue::main());
  auto attached = then_safe(stopped, _workerQueue, [self] { self->attachStream(); });
  auto restarted = then_safe(attached, _workerQueue, [self, former]() -> Promise<void> {
    // The second test avoids a double start: if someone called start() during the swap, the state
    // is Started already and nothing is done here.
    if (former == State::Started && self->state() == State::Stopped) {
      SLOG_INFO(kRefreshFn, "%s starting new stream", self->_name.c_str());
      return self->start();
    }
    return Promise<void>::fulfilled();
  });
  return then_safe(restarted, DispatchQueue::main(), [result] { return result; });
}

}  // namespace brevant

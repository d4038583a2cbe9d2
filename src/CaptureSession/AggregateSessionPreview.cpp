// The capture session's preview inside the host window and its audio level meter. Everything here runs
// on the main queue (`sessionQueue`), but the preview hook, which runs on `writerQueue` and only posts
// each frame to the main queue.
#include <cmath>
#include <utility>

#include "CaptureSession/AggregateSession.h"
#include "CaptureSession/CaptureView.h"
#include "CaptureSession/PreviewImage.h"
#include "DisplayInputStream/ScreenDevice.h"
#include "Platform/Base64.h"
#include "Platform/Media/Image.h"
#include "Platform/ValueConvert.h"
#include "Platform/Window/HostWindows.h"
#include "Utils/EngineError.h"
#include "Utils/Ext.h"
#include "Utils/GlobalSettings.h"
#include "Utils/Log.h"
#include "Utils/PromiseSafe.h"
#include "Utils/TryCatch.h"
#include "Utils/Wallclock.h"

namespace brevant {

namespace {

bool hostWindowExists(uint64_t window) {
  if (window == 0 || window > 0xffffffffu) return false;
  return HostWindows().exists(uint32_t(window));
}

}  // namespace

void AggregateSession::startPreview(uint64_t hostWindow) {
  auto self = shared_from_this();
  exec(sessionQueue(), [self, hostWindow] {
    Log::info("", __FILE__, "startPreview(_:)");
    const bool held = (uint8_t(self->sessionClients) & uint8_t(ClientType::clientTypePreview)) != 0;
    const std::optional<uint64_t> formerView = self->parentView;
    self->startSharedSession(ClientType::clientTypePreview);
    try {
      self->preparePreviewView(hostWindow);
      self->prepareAudioLevelPreview();
    } catch (...) {
      // A preview that failed leaves the session as it was: the client it took is given back (the
      // capture stops again when nothing else holds it).
      self->parentView = formerView;
      if (!held) self->stopSharedSession(ClientType::clientTypePreview);
      throw;
    }
  });
}

void AggregateSession::stopPreview() {
  auto self = shared_from_this();
  exec(sessionQueue(), [self] { self->stopPreviewInt(); });
}

void AggregateSession::updatePreviewPosition(const Rect& rect) {
  auto self = shared_from_this();
  exec(sessionQueue(), [self, rect] { self->updatePreviewPositionInt(rect); });
}

void AggregateSession::preparePreviewView(uint64_t hostWindow) {
  Log::debug("", __FILE__, __LINE__, "preparePreviewView(view:)");
  if (!isVideoDeviceSet()) {
    Log::info("Video device not configured", __FILE__, "preparePreviewView(view:)");
    return;
  }
  parentView = hostWindow;
  if (!hostWindowExists(hostWindow))
    throw EngineError::unspecified("Invalid NSView - no window available", "preparePreviewView(view:)");
  auto view = std::make_shared<CaptureView>();
  view->hostWindow = hostWindow;
  captureView = std::move(view);
}

void AggregateSession::removePreView() {
  if (captureView) captureView->removeAllSublayers();
}

void AggregateSession::updatePreviewPositionInt(const Rect& rect) {
  Log::info(sessionId + " " + secondsText(rect.width) + " " + secondsText(rect.height), __FILE__,
            "updatePreviewPositionInt(_:)");
  frame = rect;
  if (!captureView || !parentView || !hostWindowExists(*parentView)) return;
  // The child window takes the rectangle as given: X11's origin is the top-left already.
  captureView->setFrame(rect);
  if (captureVideoPreviewLayerTimer) {
    captureVideoPreviewLayerTimer->cancel();
    captureVideoPreviewLayerTimer = nullptr;
  }
  if (rect.width == 0 && rect.height == 0) {
    armPreviewReclaim();
    return;
  }
  TimeWatch total(sessionId + " - total", 0.2);
  if (captureView->sublayers.empty()) rebuildPreviewLayer(rect);
  if (captureView && !captureView->sublayers.empty()) {
    captureView->sublayers[0]->setFrame(rect);
    total.print(std::nullopt,
                sessionId + " self.captureView!.layer!.sublayers![0].frame = self.captureView!.layer!.bounds",
                true);
  }
  total.print(std::nullopt, "", false);
}

void AggregateSession::armPreviewReclaim() {
  const double delay = asDouble(GlobalSettings::get("reclaimHiddenPreviewAfterSec")).value_or(5.0);
  std::weak_ptr<AggregateSession> weak = weak_from_this();
  const std::string id = sessionId;
  auto proxy = std::make_shared<TimerProxy>([weak, id](const DispatchTimerPtr&) {
    Log::info(id + " eliminating preview", __FILE__, "updatePreviewPositionInt(_:)");
    auto self = weak.lock();
    if (!self) return;
    TimeWatch watch(id, 0.2);
    self->removePreView();
    // The control queue drops the hook and gives the client back while the main queue waits, so that no
    // frame reaches the hook after this.
    self->writerQueue->sync([self] {
      self->samplePreviewCallback = nullptr;
      self->stopSharedSession(ClientType::clientTypePreview);
    });
    watch.print(std::nullopt, "self?.captureView?.layer?.sublayers?.removeAll()", true);
  });
  auto timer = DispatchTimer::make(sessionQueue());
  std::weak_ptr<DispatchTimer> weakTimer = timer;
  timer->setEventHandler([proxy, weakTimer] {
    if (auto t = weakTimer.lock()) proxy->onTimer(t);
  });
  timer->schedule(std::isfinite(delay) && delay > 0 ? delay : 0, 0);
  timer->resume();
  captureVideoPreviewLayerTimer = std::move(timer);
}

void AggregateSession::rebuildPreviewLayer(const Rect& rect) {
  Log::info(sessionId + " regenerating preview session", __FILE__, "updatePreviewPositionInt(_:)");
  captureView->setFrame(Rect{});
  struct Restore {
    AggregateSession* self;
    Rect rect;
    ~Restore() {
      if (self->captureView) self->captureView->setFrame(rect);
    }
  } restore{this, rect};
  TimeWatch watch(sessionId, 0.2);
  try {
    startSharedSession(ClientType::clientTypePreview);
  } catch (...) {
    // The rebuild goes on without the client; the next rectangle tries again.
  }
  if (!captureSession) return;
  std::string name;
  if (displayID() != kNullDisplayId && displayUUID)
    name = screenDeviceId(*displayUUID);
  else if (captureVideoDevice)
    name = captureVideoDevice->localizedName();
  else
    return;
  auto layer = PreviewLayerFactory::createInstance(name);
  watch.print(std::nullopt, "let previewLayer = VideoPreviewLayer(session: captureSession)", true);
  try {
    layer->attachToHostWindow(captureView->hostWindow, rect);
  } catch (const Error& error) {
    Log::error(error.localizedDescription(), __FILE__, "updatePreviewPositionInt(_:)");
    return;
  }
  captureView->sublayers.push_back(layer);
  watch.print(std::nullopt, "self.captureView!.layer!.addSublayer(previewLayer)", true);

  std::weak_ptr<AggregateSession> weak = weak_from_this();
  asyncSafe(writerQueue, [weak] {
    auto self = weak.lock();
    if (!self) return;
    std::weak_ptr<AggregateSession> hookOwner = self;
    self->samplePreviewCallback = [hookOwner](const SampleBufferPtr& sample) {
      auto session = hookOwner.lock();
      if (!session) return;
      // Drawing is done on the main queue; the control queue only posts the frame.
      asyncSafe(sessionQueue(), [session, sample] {
        if (session->captureView && !session->captureView->sublayers.empty()) {
          session->captureView->sublayers[0]->render(sample);
          return;
        }
        asyncSafe(session->writerQueue, [session] { session->samplePreviewCallback = nullptr; });
      });
    };
  });
}

void AggregateSession::stopPreviewInt() {
  Log::info("", __FILE__, "stopPreviewInt()");
  if (captureView) captureView->setFrame(Rect{});
  removePreView();
  if (captureAudioPreviewTimer) captureAudioPreviewTimer->cancel();
  if (captureVideoPreviewLayerTimer) captureVideoPreviewLayerTimer->cancel();
  try {
    stopSharedSession(ClientType::clientTypePreview);
  } catch (...) {
  }
  captureAudioPreviewTimer = nullptr;
  captureVideoPreviewLayerTimer = nullptr;
  captureView = nullptr;
}

// ---- audio level meter -------------------------------------------------------------------------------

void AggregateSession::prepareAudioLevelPreview() {
  Log::debug("", __FILE__, __LINE__, "prepareAudioLevelPreview()");
  if (!isAudioDeviceSet()) {
    Log::info("Audio device not configured", __FILE__, "prepareAudioLevelPreview()");
    return;
  }
  std::weak_ptr<AggregateSession> weak = weak_from_this();
  auto proxy = std::make_shared<TimerProxy>([weak](const DispatchTimerPtr& timer) {
    if (auto self = weak.lock()) self->onTimer(timer);
  });
  latestAudioLevel.reset();
  if (captureAudioPreviewTimer) captureAudioPreviewTimer->cancel();
  auto timer = DispatchTimer::make(sessionQueue());
  std::weak_ptr<DispatchTimer> weakTimer = timer;
  timer->setEventHandler([proxy, weakTimer] {
    if (auto t = weakTimer.lock()) proxy->onTimer(t);
  });
  timer->schedule(0.05, 0.05);
  timer->resume();
  captureAudioPreviewTimer = std::move(timer);
}

std::vector<float> AggregateSession::audioLevelsFromPower(const std::vector<float>& decibels) {
  std::vector<float> levels;
  levels.reserve(decibels.size());
  // Silence (minus infinity) is 0; nothing is rounded or clamped.
  for (float p : decibels) levels.push_back(powf(10.0f, p / 20.0f) * 100.0f);
  return levels;
}

void AggregateSession::onTimer(const DispatchTimerPtr&) {
  if (!captureAudioConnection) return;
  // A microphone's channels are known from its first buffer of this capture: until then there is
  // nothing of this capture to report (an empty list would show as silence).
  const std::vector<float> decibels = captureAudioConnection->averagePowerLevels();
  if (decibels.empty()) return;
  std::vector<float> levels = audioLevelsFromPower(decibels);
  if (latestAudioLevel && *latestAudioLevel == levels) return;
  latestAudioLevel = levels;
  if (auto d = asAgSessionDelegate()) d->onAudioLevelChanged(levels);
}

// ---- preview still image -----------------------------------------------------------------------------

void AggregateSession::getPreviewStillImage() {
  auto self = shared_from_this();
  exec(sessionQueue(), [self]() -> Promise<std::string> {
    if (!self->isVideoDeviceSet())
      throw EngineError::unspecified("Still capture isn't available: video device not configured",
                                     "getPreviewStillImage()");
    if (!self->captureSession)
      throw EngineError::unspecified("Failed to add video still immage preview to session",
                                     "getPreviewStillImage()");
    // A screen source has no video connection in the capture graph.
    if (!self->captureVideoConnection)
      throw EngineError::unspecified("Still capture is unavailable", "getPreviewStillImage()");
    auto [promise, resolver] = Promise<std::string>::pending();
    // The camera output's next frame on the control queue becomes the still; it is processed on the
    // main queue. A request still waiting when the capture graph goes is rejected then.
    StillWaiter waiter{self->captureVideoConnection, Wallclock::currentTime(), nullptr};
    waiter.answer = [resolver](const SampleBufferPtr& sample) {
      asyncSafe(sessionQueue(), [sample, resolver] {
        try {
          interopDoCatch([&] {
            if (!sample || !sample->imageBuffer())
              throw EngineError::unspecified("Invalid sample for preview", "getPreviewStillImage()");
            auto image = Image::fromPixelBuffer(*sample->imageBuffer());
            if (!image)
              throw EngineError::unspecified("Failed to handle jpeg data", "getPreviewStillImage()");
            const Size size{double(image->width()), double(image->height())};
            const std::optional<Size> target =
                previewImageTarget(size, GlobalSettings::get("monitoring_PreviewImageMaxWidth"),
                                   GlobalSettings::get("monitoring_PreviewImageMaxHeight"));
            const std::vector<uint8_t> jpeg = scaledJpeg(*image, target, ScalingMode::aspectFit);
            resolver.fulfill(base64Encode(jpeg.data(), jpeg.size()));
          });
        } catch (const Error& error) {
          resolver.reject(error);
        }
      });
    };
    asyncSafe(self->writerQueue,
              [self, waiter = std::move(waiter)] { self->_stillWaiters.push_back(waiter); });
    return promise;
  });
}

void AggregateSession::takeStillWaiters(const SampleBufferPtr& sample, const CaptureDataOutput* source) {
  if (_stillWaiters.empty() || !source) return;
  std::vector<StillWaiter> waiting;
  std::vector<SampleFunction> answers;
  for (auto& waiter : _stillWaiters) {
    // A frame taken before the request may belong to an earlier build of the capture graph.
    if (waiter.output.get() == source && sample->presentationTimeStamp() >= waiter.notBefore)
      answers.push_back(std::move(waiter.answer));
    else
      waiting.push_back(std::move(waiter));
  }
  _stillWaiters = std::move(waiting);
  for (auto& answer : answers) answer(sample);
}

void AggregateSession::rejectStillWaiters() {
  // After the requests already queued, before any frame of a later capture graph.
  asyncSafe(writerQueue, [self = shared_from_this()] {
    auto waiters = std::exchange(self->_stillWaiters, {});
    for (auto& waiter : waiters) waiter.answer(nullptr);
  });
}

}  // namespace brevant

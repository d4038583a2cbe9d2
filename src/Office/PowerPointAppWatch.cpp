/*
 * Runs slide capture through one shared watch, which ties together a controller that notices slide
 * changes, a grabber that takes the picture and a writer that receives it. Making the watch
 * connects the controller, which calls back into onInit to build the grabber; starting a session
 * then adds the writer and the poll timer. Each tick asks the controller for a change, and a
 * change comes back through slideHasChanged as a grab. The static start and stop hop to the main
 * queue before they touch the shared watch, which needs no lock for that reason.
 */
#include "Office/PowerPointAppWatch.h"

#include "Office/OfficeLog.h"
#include "Utils/EngineError.h"
#include "Utils/GlobalSettings.h"
#include "Utils/PromiseSafe.h"
#include "Utils/TryCatch.h"

namespace brevant {

namespace {
constexpr const char* kFile = "PowerPointCapture";

// The current watch; touched on the main queue only.
std::shared_ptr<PowerPointAppWatch> s_instance;

// The slide folder is a single name below Slides/: nothing that leaves it.
bool isPlainName(const std::string& name) {
  // The dot names are compared as a whole, so "a..b" passes while ".." does not. A NUL character
  // is refused because C file calls would end the path there.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}
}  // namespace

bool PowerPointAppWatch::enabled() {
  return GlobalSettings::getBool("capturePowerPoint").value_or(false);
}

Promise<void> PowerPointAppWatch::startPowerPointCaptureSession(const std::string& sessionId,
                                                                SlideCaptureHandler handler,
                                                                PowerPointAppController::AppFactory apps) {
  Promise<void> done = Promise<void>::fulfilled();
  // Read on the caller's thread before anything is queued, so a disabled capture creates no watch.
  if (!enabled()) return done;
  return then_safe(
      done, slidePptQueue(),
      [sessionId, handler = std::move(handler), apps = std::move(apps)]() mutable -> Promise<void> {
        // The factory is used when a watch has to be made; an existing watch keeps the one it has.
        auto watch = pptInstance(std::move(apps));
        if (!watch)
          throw EngineError::unspecified("ppt instance is not accessible",
                                         "startPowerPointCaptureSession(_:slideCaptureHandler:)");
        return watch->startSession(sessionId, handler);
      });
}

Promise<void> PowerPointAppWatch::stopPowerPointCaptureSession() {
  return Promise<void>::fulfilled().then(slidePptQueue(), []() -> Promise<void> {
    OLOG_INFO(kFile, "stopPowerPointCaptureSession()", "%s", "");
    // stopSession() queues its cleanup with a strong reference to the watch, so the shared pointer
    // can be dropped right after. A start that follows makes a new watch, and the returned promise
    // stands for the cleanup.
    Promise<void> stopped = s_instance ? s_instance->stopSession() : Promise<void>::fulfilled();
    s_instance.reset();
    OLOG_INFO(kFile, "stopPowerPointCaptureSession()", "~");
    return stopped;
  });
}

std::shared_ptr<PowerPointAppWatch> PowerPointAppWatch::pptInstance(
    PowerPointAppController::AppFactory apps) {
  if (!s_instance) {
    try {
      s_instance = create(Backends{std::move(apps), nullptr});
    } catch (const std::exception& e) {
      // The failure is logged and the pointer stays null, which the start turns into an error. The
      // next call tries again.
      OLOG_WARN(kFile, "pptInstance", "%s", e.what());
    }
  }
  return s_instance;
}

std::shared_ptr<PowerPointAppWatch> PowerPointAppWatch::create(Backends backends) {
  std::shared_ptr<PowerPointAppWatch> watch(new PowerPointAppWatch(std::move(backends)));
  // A separate step because weak_from_this() gives an empty pointer inside the constructor. The
  // controller has to lock that pointer during the connect to deliver onInit.
  watch->init();
  return watch;
}

PowerPointAppWatch::PowerPointAppWatch(Backends backends) : _backends(std::move(backends)) {
  if (!_backends.appFactory) _backends.appFactory = PowerPointAppController::defaultAppFactory();
}

void PowerPointAppWatch::init() {
  _slideController = std::make_shared<PowerPointAppController>(weak_from_this(), _backends.appFactory);
  std::optional<Error> error;
  _slideController->connectToPptApp(error);
  // A failed connect does not prevent the watch. A session can still start and poll, but the
  // stopped controller has no view, so its checks find nothing to report.
  if (error) OLOG_WARN(kFile, "init(_:)", "no ppt app is available at this time: %s", error->fullDescription().c_str());
}

PowerPointAppWatch::~PowerPointAppWatch() {
  // The timer handler holds weak references, so the watch can be destroyed while the timer is
  // still set.
  if (_slideChangePollTimer) _slideChangePollTimer->cancel();
  OLOG_INFO(kFile, "deinit", "%s", "");
}

std::string PowerPointAppWatch::getPowerPointOutputDirectory(const std::string& sessionId) {
  auto dir = GlobalSettings::getString("recordingsDir");
  if (!dir) throw EngineError::recordingDirDoesNotExist("Recording directory does not exist", "getPowerPointOutputDirectory(sessionId:)");
  if (!isPlainName(sessionId))
    throw EngineError::unspecified("invalid slide session name", "getPowerPointOutputDirectory(sessionId:)");
  std::string root = *dir;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // A recordings directory "/rec//" and the session "s1" give "/rec/Slides/s1".
  return root + "/Slides/" + sessionId;
}

Promise<void> PowerPointAppWatch::startSession(const std::string& sessionId, SlideCaptureHandler handler) {
  auto self = shared_from_this();
  return promise_execute_safe<void>([self, sessionId, handler = std::move(handler)](Resolver<void> resolver) mutable {
    OLOG_INFO(kFile, "startSession(_:_:)", "%s", "");
    // Logs the leaving line on every way out, the early return and the throws included.
    struct Leave {
      ~Leave() { OLOG_INFO(kFile, "startSession(_:_:)", "~"); }
    } leave;
    const std::string folder = self->getPowerPointOutputDirectory(sessionId);
    // A watch that already has a writer keeps it: the call succeeds, but the new handler and
    // folder are not used.
    if (self->_slideImageReceiver) {
      resolver.fulfill();
      return;
    }
    std::shared_ptr<PptSlideWriter> writer;
    try {
      writer = PptSlideWriter::create(std::move(handler), folder);
    } catch (const std::exception& e) {
      OLOG_ERROR(kFile, "startSession(_:_:)", "%s", e.what());
      throw EngineError::unspecified("failed to initialize PptSlideWriter", "startSession(_:_:)");
    }
    self->_slideImageReceiver = writer;
    // The grabber was made during the connect, before there was a writer, so it gets its delegate
    // here. Polling starts after that, so the first slide already has a receiver.
    if (self->_imageGrabber) self->_imageGrabber->setDelegate(writer);
    self->startSlidePolling();
    resolver.fulfill();
  });
}

void PowerPointAppWatch::startSlidePolling() {
  OLOG_INFO(kFile, "startSlidePolling()", "%s", "");
  if (_slideChangePollTimer) _slideChangePollTimer->cancel();
  DispatchTimerPtr timer = DispatchTimer::make(slidePptQueue());
  std::weak_ptr<PowerPointAppWatch> weakSelf = weak_from_this();
  std::weak_ptr<DispatchTimer> weakTimer = timer;  // the watch owns the timer; no cycle through its handler
  timer->setEventHandler([weakSelf, weakTimer] {
    interopDoCatchNoThrow([&] {
      // Locked anew at each tick. Once the watch or its controller is gone, the timer cancels
      // itself below; a failed check is just logged, and polling goes on.
      auto self = weakSelf.lock();
      if (self && self->_slideController) {
        std::optional<Error> error;
        if (!self->_slideController->checkSlideChanged(error))
          OLOG_WARN(kFile, "startSlidePolling()", "checkSlideChanged - %s",
                    error ? error->localizedDescription().c_str() : "");
        return;
      }
      if (auto t = weakTimer.lock()) t->cancel();
    });
  });
  _slideChangePollTimer = timer;
  // The first check is due at once, then one every 0.1 seconds.
  timer->schedule(0, 0.1);
  timer->resume();
  OLOG_INFO(kFile, "startSlidePolling()", "~");
}

Promise<void> PowerPointAppWatch::stopSession() {
  OLOG_INFO(kFile, "stopSession()", "%s", "");
  auto self = shared_from_this();
  // The strong reference keeps the watch alive until this has run. The timer goes first, so no new
  // ticks are asked for while the grabber and controller are taken down.
  return then_safe(Promise<void>::fulfilled(), slidePptQueue(), [self] {
    if (self->_slideChangePollTimer) {
      self->_slideChangePollTimer->cancel();
      self->_slideChangePollTimer.reset();
    }
    self->_imageGrabber.reset();
    if (self->_slideController) {
      self->_slideController->stop();
      self->_slideController.reset();
    }
    OLOG_INFO(kFile, "stopSession()", "~");
  });
}

void PowerPointAppWatch::onInit(WindowPredicate predicate, std::optional<Error>& error) {
  try {
    std::shared_ptr<WindowList> windows = _backends.windows ? _backends.windows : WindowList::createX11();
    _imageGrabber = SWindowImageCapture::create(std::move(predicate), std::move(windows));
  } catch (const Error& e) {
    // The controller sees this error when the call returns, and stops itself.
    error = e;
    return;
  }
  // The receiver is still null when the connect runs from init(); startSession() sets the delegate
  // later.
  if (_imageGrabber) _imageGrabber->setDelegate(_slideImageReceiver);
}

bool PowerPointAppWatch::slideHasChanged(int64_t, const std::string& title, const std::string& description,
                                         std::optional<Error>&) {
  if (!_imageGrabber) return true;
  Value info = Value::object();
  info["title"] = title;
  info["description"] = description;
  // The grab finishes later, so its failure is logged here and cannot reach the controller, which
  // is told true in either case.
  catch_safe(
      _imageGrabber->grab(std::move(info)),
      [](const Error& e) { OLOG_WARN(kFile, "slideHasChanged(_:title:description:)", "grabber error %s", e.fullDescription().c_str()); },
      slidePptQueue());
  return true;
}

void PowerPointAppWatch::didFail(const std::optional<Error>& error) {
  OLOG_INFO(kFile, "didFail(_:)", "error %s", error ? error->localizedDescription().c_str() : "<null>");
}

}  // namespace brevant

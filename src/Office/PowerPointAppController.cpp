/*
 * Connects to the presentation program, hands its listener a test for the slide show window, and
 * turns changes of the slide index into reports with title and description. A connect has to come
 * first: it stores the references, and checkSlideChanged has nothing to query without the view. A
 * PlatformException from a query is caught and comes back through the error argument. The listener
 * is held weakly, so once it is gone a check returns before it queries anything. Stopping drops
 * the references, and a later connect asks the factory again.
 */
#include "Office/PowerPointAppController.h"

#include <cstdio>

#include "Office/OfficeLog.h"
#include "Platform/System/SystemLog.h"
#include "Platform/Window/WindowList.h"

namespace brevant {

namespace {
constexpr const char* kFile = "PowerPointCapture";

Error cocoaError(const std::string& description) {
  return Error(NSCocoaErrorDomain, -1, Value{{NSLocalizedDescriptionKey, description}});
}
}  // namespace

PowerPointAppController::AppFactory PowerPointAppController::defaultAppFactory() {
  return [](const std::string&) { return makeDefaultPresentationApp(); };
}

PowerPointAppController::PowerPointAppController(std::weak_ptr<PowerPointAppControllerEvents> events,
                                                 AppFactory appFactory)
    : _events(std::move(events)), _appFactory(std::move(appFactory)) {}

PowerPointAppController::~PowerPointAppController() {
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<void*>(this));
  OLOG_INFO(kFile, funcName("-[PowerPointAppController dealloc]"), "%s", address);
}

PresentationAppPtr PowerPointAppController::pptApp() const {
  std::lock_guard lock(_refsMutex);
  return _pptApp;
}
PresentationAppPtr PowerPointAppController::pptSlideShowView() const {
  std::lock_guard lock(_refsMutex);
  return _pptSlideShowView;
}
// Both references change under one lock, so no reader can run between the two assignments.
void PowerPointAppController::setRefs(PresentationAppPtr app, PresentationAppPtr view) {
  std::lock_guard lock(_refsMutex);
  _pptApp = std::move(app);
  _pptSlideShowView = std::move(view);
}

void PowerPointAppController::connectToPptApp(std::optional<Error>& error) {
  error.reset();
  // Declared before the try block, so its destructor runs after the catch has filled in the error.
  // Every return with an error set, including one that the listener set in onInit, therefore
  // leaves the controller stopped.
  struct StopAtEnd {
    PowerPointAppController* self;
    std::optional<Error>& error;
    ~StopAtEnd() {
      if (error) self->stop();
    }
  } stopAtEnd{this, error};

  try {
    PresentationAppPtr app = pptApp();
    if (!app) {
      app = _appFactory ? _appFactory(kPresentationAppIdentifier) : nullptr;
      // The lock ends with this block. isRunning() below takes the same non-recursive mutex
      // through pptApp(), and would deadlock if it were still held.
      std::lock_guard lock(_refsMutex);
      _pptApp = app;
    }
    // This also covers a factory that gave no application: isRunning() is false for a null
    // reference, so app is not null in the lines below.
    if (!isRunning()) {
      if (!error) error = cocoaError("ppt app is not running");
      return;
    }
    // The controller owns the application, which keeps this handler; a strong reference here would
    // form a cycle.
    std::weak_ptr<PowerPointAppController> weakSelf = weak_from_this();
    app->setFailureHandler([weakSelf](const Error& e) {
      if (auto self = weakSelf.lock()) self->eventDidFail(e);
    });
    const std::string version = app->version().value_or("(null)");
    const std::string name = app->name().value_or("");
    const std::string descr = app->description().value_or("(null)");
    systemLog("ppt app version %s name %s descr %s", version.c_str(), name.empty() ? "(null)" : name.c_str(),
              descr.c_str());

    // No answer counts as not protected. The throw is caught at the end of this method and becomes
    // the connect error.
    if (app->activePresentationIsProtected().value_or(false))
      throw PlatformException("activePresentation is protected", "NSGenericException");

    {
      std::lock_guard lock(_refsMutex);
      _pptSlideShowView = app;
    }
    // The owner test: on this platform the slide show window is the program's process's window, asked of
    // the program at each test like the window's bounds (the program may attach to its process only
    // later); the name stands in when the program gives no process.
    const std::string appName = name;
    PresentationAppPtr window = app;
    // The predicate holds its own reference to the application, so it keeps working after stop()
    // has cleared the controller's. A window passes when its owner matches, its bounds equal those
    // of the slide show, and it is not the presenter console. With a known process id the owner
    // name is not looked at.
    WindowPredicate predicate = [appName, window](const Value& info) -> bool {
      try {
        if (!info.is_object()) return false;
        const std::optional<int64_t> appPid = window ? window->processId() : std::nullopt;
        if (appPid) {
          auto pid = info.find(kCGWindowOwnerPID);
          if (pid == info.end() || !pid->is_number_integer() || pid->get<int64_t>() != *appPid) return false;
        } else {
          auto owner = info.find(kCGWindowOwnerName);
          if (owner == info.end() || !owner->is_string() || owner->get<std::string>() != appName)
            return false;
        }
        auto b = info.find(kCGWindowBounds);
        Rect bounds;
        if (b == info.end() || !rectFromWindowBounds(*b, bounds)) return false;
        const Rect show = window ? window->slideShowWindowBounds().value_or(Rect{}) : Rect{};
        if (bounds != show) return false;
        // The presenter console may cover the same screen; it is never the slide show window.
        const std::optional<std::string> console = window ? window->presenterConsoleTitle() : std::nullopt;
        return !console || info.value(kCGWindowName, std::string()) != *console;
      } catch (const PlatformException&) {
        // A query that fails while a window is being tested means no match, so the exception does
        // not reach whoever walks the window list.
        return false;
      }
    };
    if (auto events = _events.lock()) events->onInit(std::move(predicate), error);
  } catch (const PlatformException& e) {
    systemLog("exception %s : %s", e.name().c_str(), e.description().c_str());
    if (!error) error = cocoaError(e.description());
  }
}

bool PowerPointAppController::isRunning() {
  PresentationAppPtr app = pptApp();
  return app && app->isRunning();
}

bool PowerPointAppController::checkSlideChanged(std::optional<Error>& error) {
  error.reset();
  static const std::string fn = funcName("-[PowerPointAppController checkSlideChanged:]");
  try {
    // The strong reference keeps the listener alive until this check has ended.
    auto events = _events.lock();
    if (!events) return true;
    PresentationAppPtr view = pptSlideShowView();
    if (!view) return true;
    // A show that ended gives no index, which reads as 0: the next show is reported from its first slide.
    const int64_t index = view->currentSlideIndex().value_or(0);
    if (index == _curSlideIndex) return true;
    OLOG_INFO(kFile, fn, "slide index changed to %ld", long(index));
    // Stored before the report, so a failed report is not repeated at the next check. The sequence
    // 3, 0, 3 reports slide 3 twice: the 0 is stored and returns just below, and the second 3 then
    // differs from it.
    _curSlideIndex = index;
    if (_curSlideIndex <= 0) return true;

    std::string title;
    std::string description;
    bool first = true;
    for (const PresentationShape& shape :
         view->slideShapes(_curSlideIndex).value_or(std::vector<PresentationShape>{})) {
      // Hidden and empty shapes do not count, so the title is the first visible text. Shapes
      // "Plan", a hidden "x", "a" and "b" give the title "Plan" and a description of "a" and "b",
      // each followed by a line break.
      if (!shape.visible || shape.text.empty()) continue;
      if (first) {
        title = shape.text;
        first = false;
      } else {
        description += shape.text;
        description += '\n';
      }
    }
    if (!events->slideHasChanged(_curSlideIndex, title, description, error)) return false;
    // A listener that returns true but sets the error still counts as a failure.
    return !error;
  } catch (const PlatformException& e) {
    OLOG_WARN(kFile, fn, "exception %s : %s", e.name().c_str(), e.description().c_str());
    error = Error(NSCocoaErrorDomain, -1);
    return false;
  }
}

void PowerPointAppController::stop() {
  try {
    setRefs(nullptr, nullptr);
  } catch (const PlatformException& e) {
    systemLog("exception %s : %s", e.name().c_str(), e.description().c_str());
  }
}

// Passes the failure on without stopping the controller, so later checks go on.
void PowerPointAppController::eventDidFail(const Error& error) {
  if (auto events = _events.lock()) events->didFail(error);
}

}  // namespace brevant

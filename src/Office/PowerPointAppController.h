// The one place where the engine talks to the presentation program: connects to it, builds the predicate
// that finds the slide show window, and on each check compares the shown slide's index with the last one
// seen, reporting a change with the slide's title and description. Lives on the main queue: the slide
// watch creates, connects, checks and stops it there; it owns no queue or timer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Error.h"
#include "Platform/Scripting/PresentationApp.h"
#include "Platform/Value.h"

namespace brevant {

// True for the window-information dictionary of the slide show window.
using WindowPredicate = std::function<bool(const Value& windowInfo)>;

// The controller's reports, called synchronously on the controller's thread.
class PowerPointAppControllerEvents {
 public:
  virtual ~PowerPointAppControllerEvents() = default;
  // Once, by a successful connect; a failure goes into `error`.
  virtual void onInit(WindowPredicate predicate, std::optional<Error>& error) = 0;
  virtual bool slideHasChanged(int64_t index, const std::string& title, const std::string& description,
                               std::optional<Error>& error) = 0;
  virtual void didFail(const std::optional<Error>& error) = 0;
};

class PowerPointAppController : public std::enable_shared_from_this<PowerPointAppController> {
 public:
  // Gives the application for a bundle identifier without launching it.
  using AppFactory = std::function<PresentationAppPtr(const std::string& bundleIdentifier)>;
  static AppFactory defaultAppFactory();

  explicit PowerPointAppController(std::weak_ptr<PowerPointAppControllerEvents> events,
                                   AppFactory appFactory = defaultAppFactory());
  ~PowerPointAppController();
  PowerPointAppController(const PowerPointAppController&) = delete;
  PowerPointAppController& operator=(const PowerPointAppController&) = delete;

  // On failure `error` holds the error and the controller has been stopped.
  void connectToPptApp(std::optional<Error>& error);
  bool isRunning();
  // One slide check; false with `error` on a failure.
  bool checkSlideChanged(std::optional<Error>& error);
  void stop();
  // The failed-query callback of the application.
  void eventDidFail(const Error& error);

  int64_t curSlideIndex() const { return _curSlideIndex; }

 private:
  PresentationAppPtr pptApp() const;
  PresentationAppPtr pptSlideShowView() const;
  void setRefs(PresentationAppPtr app, PresentationAppPtr view);

  mutable std::mutex _refsMutex;  // the two references have atomic accessors
  PresentationAppPtr _pptApp;
  // The slide show view of the active presentation: a reference resolved at each query, so the
  // application itself stands for it.
  PresentationAppPtr _pptSlideShowView;
  int64_t _curSlideIndex = 0;
  std::weak_ptr<PowerPointAppControllerEvents> _events;
  AppFactory _appFactory;
};

}  // namespace brevant

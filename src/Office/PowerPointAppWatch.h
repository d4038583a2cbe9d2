// The slide watch for the length of one slide capture: owns the application controller, the window
// grabber, the slide writer and the 100 ms poll that asks the controller for slide changes. Its static
// members are the face of slide capture towards the capture sessions. Everything it does runs on the main
// queue; grabs continue on the grabber's queue and writing (with the slide handler) on the writer's queue.
#pragma once

#include <memory>
#include <string>

#include "Office/PowerPointAppController.h"
#include "Office/PptSlideWriter.h"
#include "Office/SWindowImageCapture.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Promise/Promise.h"
#include "Platform/Window/WindowList.h"

namespace brevant {

class PowerPointAppWatch final : public PowerPointAppControllerEvents,
                                 public std::enable_shared_from_this<PowerPointAppWatch> {
 public:
  // What the watch talks to; empty members mean the machine's own.
  struct Backends {
    PowerPointAppController::AppFactory appFactory;
    std::shared_ptr<WindowList> windows;
  };

  // The setting "capturePowerPoint" when it holds a Boolean, else false; read at each call.
  static bool enabled();
  // Starts a capture into <recordingsDir>/Slides/<sessionId> whose slides go to `handler`. Fulfils at
  // once, doing nothing, while `enabled()` is false. A watch made for it asks `apps` for the presentation
  // program (empty: the machine's). Any thread.
  static Promise<void> startPowerPointCaptureSession(const std::string& sessionId,
                                                     SlideCaptureHandler handler,
                                                     PowerPointAppController::AppFactory apps = {});
  // Ends the current capture, whatever the setting says. Any thread.
  static Promise<void> stopPowerPointCaptureSession();
  // The current watch, made (and connected) over `apps` when there is none. Main queue.
  static std::shared_ptr<PowerPointAppWatch> pptInstance(PowerPointAppController::AppFactory apps = {});
  static DispatchQueuePtr slidePptQueue() { return DispatchQueue::main(); }

  // A watch over the given backends, connected. Main queue.
  static std::shared_ptr<PowerPointAppWatch> create(Backends backends = {});
  ~PowerPointAppWatch() override;

  // The instance steps behind the static face (main queue).
  Promise<void> startSession(const std::string& sessionId, SlideCaptureHandler handler);
  Promise<void> stopSession();

  // PowerPointAppControllerEvents.
  void onInit(WindowPredicate predicate, std::optional<Error>& error) override;
  bool slideHasChanged(int64_t index, const std::string& title, const std::string& description,
                       std::optional<Error>& error) override;
  void didFail(const std::optional<Error>& error) override;

  // State, for tests (main queue).
  const std::shared_ptr<PowerPointAppController>& slideController() const { return _slideController; }
  const std::shared_ptr<PptSlideGrabber>& imageGrabber() const { return _imageGrabber; }
  const std::shared_ptr<PptSlideImageReceiver>& slideImageReceiver() const { return _slideImageReceiver; }
  bool polling() const { return _slideChangePollTimer != nullptr; }

 private:
  explicit PowerPointAppWatch(Backends backends);
  void init();
  std::string getPowerPointOutputDirectory(const std::string& sessionId);
  void startSlidePolling();

  Backends _backends;
  std::shared_ptr<PowerPointAppController> _slideController;
  std::shared_ptr<PptSlideGrabber> _imageGrabber;
  DispatchTimerPtr _slideChangePollTimer;
  std::shared_ptr<PptSlideImageReceiver> _slideImageReceiver;
};

}  // namespace brevant

// The delegate objects through which the engine objects report to their JavaScript proxies. The engine
// calls them on any thread; each report is handed to the closure set for it (none set: dropped). The
// closures are read and written under a lock, so a proxy can clear them while the engine reports.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Node/EngineOperations.h"
#include "Utils/AppComponent.h"
#if BREVANT_ENGINE_AggregateSessionDelegate
#include "CaptureSession/AggregateSession.h"
#endif

namespace brevant::node {

// The closures of a delegate; any thread.
class DelegateClosures {
 public:
  using SuccessCallback = std::function<void(std::optional<Value>)>;
  using ErrorCallback = std::function<void(const Error&)>;
  using EventCallback = std::function<void(const std::string&, const Value&)>;
  using ShutDownCallback = std::function<void()>;
  using AudioLevelCallback = std::function<void(const double* levels, uint64_t count)>;

  virtual ~DelegateClosures() = default;

  void setSuccessCallback(SuccessCallback cb);
  void setErrorCallback(ErrorCallback cb);
  void setEventCallback(EventCallback cb);
  void setShutDownCallback(ShutDownCallback cb);
  void setAudioLevelCallback(AudioLevelCallback cb);
  // Drops every closure; reports that come later go nowhere.
  void clearCallbacks();

 protected:
  // Each report copies its closure under the lock and calls it outside, so a closure may report again.
  void callSuccess(std::optional<Value> result);
  void callError(const Error& error);
  void callEvent(const std::string& name, const Value& data);
  void callShutDown();
  AudioLevelCallback audioLevelCallback() const;

 private:
  mutable std::mutex _mutex;
  SuccessCallback _success;
  ErrorCallback _error;
  EventCallback _event;
  ShutDownCallback _shutDown;
  AudioLevelCallback _audioLevel;
};

// The reporting interface `Interface` (AppEventsDelegate or one derived from it) answered through
// closures.
template <class Interface>
class AppEventsDelegateImplOf : public Interface, public DelegateClosures {
 public:
  ~AppEventsDelegateImplOf() override { logDestroyed(this); }
  void onSuccess(std::optional<Value> result) override { callSuccess(std::move(result)); }
  void onError(const Error& error) override { callError(error); }
  void onRaiseEvent(const std::string& name, const Value& data) override { callEvent(name, data); }
  void onShutdown() override { callShutDown(); }

 private:
  static void logDestroyed(const void* self);
};

void logDelegateDestroyed(const void* self);
template <class Interface>
void AppEventsDelegateImplOf<Interface>::logDestroyed(const void* self) {
  logDelegateDestroyed(self);
}

using AppEventsDelegateImpl = AppEventsDelegateImplOf<AppEventsDelegate>;

#if BREVANT_ENGINE_AggregateSessionDelegate
using SessionDelegateInterface = AggregateSessionDelegate;
#else
using SessionDelegateInterface = AppEventsDelegate;
#endif

// The session's delegate: also receives the audio levels, one per channel, which it keeps in a buffer of
// doubles reused while the channel count stays the same.
class AggregateSessionNodeProxyDelegate : public AppEventsDelegateImplOf<SessionDelegateInterface> {
 public:
#if BREVANT_ENGINE_AggregateSessionDelegate
  void onAudioLevelChanged(const std::vector<float>& levels) override;
#else
  void onAudioLevelChanged(const std::vector<float>& levels);
#endif

 private:
  std::vector<double> _result;  // guarded by _levelMutex
  std::mutex _levelMutex;
};

}  // namespace brevant::node

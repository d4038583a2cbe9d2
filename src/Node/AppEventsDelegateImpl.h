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

class AppEventsDelegateImpl : public AppEventsDelegate {
 public:
  using SuccessCallback = std::function<void(std::optional<Value>)>;
  using ErrorCallback = std::function<void(const Error&)>;
  using EventCallback = std::function<void(const std::string&, const Value&)>;
  using ShutDownCallback = std::function<void()>;

  AppEventsDelegateImpl() = default;
  ~AppEventsDelegateImpl() override;

  void setSuccessCallback(SuccessCallback cb);
  void setErrorCallback(ErrorCallback cb);
  void setEventCallback(EventCallback cb);
  void setShutDownCallback(ShutDownCallback cb);
  // Drops every closure; reports that come later go nowhere.
  virtual void clearCallbacks();

  void onSuccess(std::optional<Value> result) override;
  void onError(const Error& error) override;
  void onRaiseEvent(const std::string& name, const Value& data) override;
  void onShutdown() override;

 protected:
  mutable std::mutex _mutex;

 private:
  SuccessCallback _success;
  ErrorCallback _error;
  EventCallback _event;
  ShutDownCallback _shutDown;
};

// The session's delegate: also receives the audio levels, one per channel, which it keeps in a buffer of
// doubles reused while the channel count stays the same.
#if BREVANT_ENGINE_AggregateSessionDelegate
class AggregateSessionNodeProxyDelegate : public AppEventsDelegateImpl, public AggregateSessionDelegate {
#else
class AggregateSessionNodeProxyDelegate : public AppEventsDelegateImpl {
#endif
 public:
  using AudioLevelCallback = std::function<void(const double* levels, uint64_t count)>;

  ~AggregateSessionNodeProxyDelegate() override;

  void setAudioLevelCallback(AudioLevelCallback cb);
  void clearCallbacks() override;

#if BREVANT_ENGINE_AggregateSessionDelegate
  void onAudioLevelChanged(const std::vector<float>& levels) override;
#else
  void onAudioLevelChanged(const std::vector<float>& levels);
#endif

 private:
  AudioLevelCallback _audioLevel;
  std::vector<double> _result;  // guarded by _levelMutex
  std::mutex _levelMutex;
};

}  // namespace brevant::node

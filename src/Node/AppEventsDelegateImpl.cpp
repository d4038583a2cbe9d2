/*
 * Holds the closures through which the engine's reports leave for a proxy, and runs them. Setters
 * and clearCallbacks swap closures under _mutex; the call methods copy one under the same lock and
 * run the copy after releasing it, so a closure may set or clear closures without deadlock. Audio
 * levels take a separate path, with their own buffer and lock.
 */
#include "Node/AppEventsDelegateImpl.h"

#include "Utils/Log.h"

namespace brevant::node {

void logDelegateDestroyed(const void* self) {
  BLOG_INFO("%p", self);
}

void DelegateClosures::setSuccessCallback(SuccessCallback cb) {
  std::lock_guard<std::mutex> lock(_mutex);
  _success = std::move(cb);
}
void DelegateClosures::setErrorCallback(ErrorCallback cb) {
  std::lock_guard<std::mutex> lock(_mutex);
  _error = std::move(cb);
}
void DelegateClosures::setEventCallback(EventCallback cb) {
  std::lock_guard<std::mutex> lock(_mutex);
  _event = std::move(cb);
}
void DelegateClosures::setShutDownCallback(ShutDownCallback cb) {
  std::lock_guard<std::mutex> lock(_mutex);
  _shutDown = std::move(cb);
}
void DelegateClosures::setAudioLevelCallback(AudioLevelCallback cb) {
  std::lock_guard<std::mutex> lock(_mutex);
  _audioLevel = std::move(cb);
}

// Does not wait for a report in progress: a closure copied out just before the clearing can still
// run after this returns.
void DelegateClosures::clearCallbacks() {
  std::lock_guard<std::mutex> lock(_mutex);
  _success = nullptr;
  _error = nullptr;
  _event = nullptr;
  _shutDown = nullptr;
  _audioLevel = nullptr;
}

void DelegateClosures::callSuccess(std::optional<Value> result) {
  SuccessCallback cb;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    cb = _success;
  }
  if (cb) cb(std::move(result));
}

void DelegateClosures::callError(const Error& error) {
  ErrorCallback cb;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    cb = _error;
  }
  if (cb) cb(error);
}

void DelegateClosures::callEvent(const std::string& name, const Value& data) {
  EventCallback cb;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    cb = _event;
  }
  if (cb) cb(name, data);
}

void DelegateClosures::callShutDown() {
  ShutDownCallback cb;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    cb = _shutDown;
  }
  if (cb) cb();
}

DelegateClosures::AudioLevelCallback DelegateClosures::audioLevelCallback() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _audioLevel;
}

void AggregateSessionNodeProxyDelegate::onAudioLevelChanged(const std::vector<float>& levels) {
  const AudioLevelCallback cb = audioLevelCallback();
  // Held during the callback too, because cb receives a pointer into _result that is valid only
  // for that call. The mutex is not recursive, so the closure must not report levels again from
  // inside it.
  std::lock_guard<std::mutex> lock(_levelMutex);
  if (_result.size() != levels.size()) _result.assign(levels.size(), 0.0);
  for (size_t i = 0; i < levels.size(); ++i) _result[i] = static_cast<double>(levels[i]);
  if (cb) cb(_result.data(), _result.size());
}

}  // namespace brevant::node

#include "Node/AppEventsDelegateImpl.h"

#include "Utils/Log.h"

namespace brevant::node {

AppEventsDelegateImpl::~AppEventsDelegateImpl() {
  BLOG_INFO("%p", static_cast<void*>(this));
}

void AppEventsDelegateImpl::setSuccessCallback(SuccessCallback cb) {
  std::lock_guard<std::mutex> lock(_mutex);
  _success = std::move(cb);
}
void AppEventsDelegateImpl::setErrorCallback(ErrorCallback cb) {
  std::lock_guard<std::mutex> lock(_mutex);
  _error = std::move(cb);
}
void AppEventsDelegateImpl::setEventCallback(EventCallback cb) {
  std::lock_guard<std::mutex> lock(_mutex);
  _event = std::move(cb);
}
void AppEventsDelegateImpl::setShutDownCallback(ShutDownCallback cb) {
  std::lock_guard<std::mutex> lock(_mutex);
  _shutDown = std::move(cb);
}

void AppEventsDelegateImpl::clearCallbacks() {
  std::lock_guard<std::mutex> lock(_mutex);
  _success = nullptr;
  _error = nullptr;
  _event = nullptr;
  _shutDown = nullptr;
}

// Each report copies its closure under the lock and calls it outside, so a closure may report again.
void AppEventsDelegateImpl::onSuccess(std::optional<Value> result) {
  SuccessCallback cb;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    cb = _success;
  }
  if (cb) cb(std::move(result));
}

void AppEventsDelegateImpl::onError(const Error& error) {
  ErrorCallback cb;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    cb = _error;
  }
  if (cb) cb(error);
}

void AppEventsDelegateImpl::onRaiseEvent(const std::string& name, const Value& data) {
  EventCallback cb;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    cb = _event;
  }
  if (cb) cb(name, data);
}

void AppEventsDelegateImpl::onShutdown() {
  ShutDownCallback cb;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    cb = _shutDown;
  }
  if (cb) cb();
}

AggregateSessionNodeProxyDelegate::~AggregateSessionNodeProxyDelegate() {
  BLOG_INFO("%p", static_cast<void*>(this));
}

void AggregateSessionNodeProxyDelegate::setAudioLevelCallback(AudioLevelCallback cb) {
  std::lock_guard<std::mutex> lock(_mutex);
  _audioLevel = std::move(cb);
}

void AggregateSessionNodeProxyDelegate::clearCallbacks() {
  AppEventsDelegateImpl::clearCallbacks();
  std::lock_guard<std::mutex> lock(_mutex);
  _audioLevel = nullptr;
}

void AggregateSessionNodeProxyDelegate::onAudioLevelChanged(const std::vector<float>& levels) {
  AudioLevelCallback cb;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    cb = _audioLevel;
  }
  std::lock_guard<std::mutex> lock(_levelMutex);
  if (_result.size() != levels.size()) _result.assign(levels.size(), 0.0);
  for (size_t i = 0; i < levels.size(); ++i) _result[i] = static_cast<double>(levels[i]);
  if (cb) cb(_result.data(), _result.size());
}

}  // namespace brevant::node

#include "Node/NodeProxyBase.h"

namespace brevant::node {

ProxyCore* ProxyCore::unwrap(napi_env env, napi_value object) {
  void* data = nullptr;
  if (napi_unwrap(env, object, &data) != napi_ok || !data) {
    if (!exceptionPending(env)) ThrowTypeError(env, "Illegal invocation");
    return nullptr;
  }
  return static_cast<ProxyCore*>(data);
}

void ProxyCore::reportOn(const std::shared_ptr<DeliveryChannel>& channel, DeliveryChannel::Target target,
                         std::optional<Value> value, bool report) {
  if (channel) channel->dispatch(target, std::move(value), report);
}

void ProxyCore::success(std::optional<Value> value) {
  reportOn(_channel, DeliveryChannel::Target::success, std::move(value), true);
}

void ProxyCore::failure(const Error* error) {
  std::optional<Value> dict;
  if (error) dict = errorDictionary(*error);
  systemLog("Reporting failure: " + printableObject(dict));
  reportOn(_channel, DeliveryChannel::Target::error, std::move(dict), true);
}

void ProxyCore::notify(Value value) {
  reportOn(_channel, DeliveryChannel::Target::event, std::move(value), false);
}

// The engine reports the outcome of every operation on its main queue (AppComponent). What it raises on
// its own, such as a writer's error during a recording, comes from its other queues: delivered all the
// same, but the answer of no operation, so it ends no wait.
static bool isOperationOutcome() {
  return DispatchQueue::main()->isCurrent();
}

void ProxyCore::initClosures() {
  std::weak_ptr<DeliveryChannel> channel = _channel;
  const std::string name = proxyName();
  _closures->setSuccessCallback([channel, name](std::optional<Value> result) {
    BLOG_DEBUG("%s::onSuccess()", name.c_str());
    reportOn(channel.lock(), DeliveryChannel::Target::success, std::move(result), isOperationOutcome());
  });
  _closures->setErrorCallback([channel, name](const Error& error) {
    BLOG_DEBUG("%s::onError()", name.c_str());
    Value dict = errorDictionary(error);
    systemLog("Reporting failure: " + printableObject(dict));
    reportOn(channel.lock(), DeliveryChannel::Target::error, std::move(dict), isOperationOutcome());
  });
  _closures->setEventCallback([channel, name](const std::string& event, const Value& data) {
    BLOG_DEBUG("%s::onRaiseEvent()", name.c_str());
    reportOn(channel.lock(), DeliveryChannel::Target::event, Value{{"event", event}, {"data", data}}, false);
  });
}

}  // namespace brevant::node

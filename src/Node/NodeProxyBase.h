// The native side of the binding's JavaScript classes: a proxy owns its engine object and the delegate
// through which that object reports, and carries every report to the JavaScript callbacks given to the
// constructor.
//
// A proxy is made, called and destroyed on its environment's JavaScript thread; its delegate's closures
// run on the engine's threads and only queue deliveries on the proxy's channel.
#pragma once

#include <node_api.h>

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "Node/AppEventsDelegateImpl.h"
#include "Node/DeliveryChannel.h"
#include "Node/NodeConvert.h"
#include "Node/NodeValues.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Utils/AppComponent.h"
#include "Utils/EngineError.h"
#include "Utils/Log.h"

namespace brevant::node {

// The engine class behind a proxy, or the component base while that class is not one yet.
template <class E>
using EngineOf = std::conditional_t<std::is_base_of_v<AppComponent, E>, E, AppComponent>;

// What the proxies share whatever their engine class.
class ProxyCore {
 public:
  virtual ~ProxyCore() = default;
  ProxyCore(const ProxyCore&) = delete;
  ProxyCore& operator=(const ProxyCore&) = delete;

  // The proxy of a JavaScript object made by one of the binding's classes, or null with a TypeError
  // pending.
  static ProxyCore* unwrap(napi_env env, napi_value object);

  const std::string& sessionId() const { return _sessionId; }
  // The delegate as the engine sees it.
  const std::shared_ptr<AppEventsDelegate>& delegate() const { return _delegate; }
  DeliveryChannel& channel() { return *_channel; }
  std::shared_ptr<DeliveryChannel> channelPtr() const { return _channel; }

  // Reports to the callbacks (any thread).
  void success(std::optional<Value> value);
  // No error: the error callback is called without an argument.
  void failure(const Error* error);
  void notify(Value value);

 protected:
  ProxyCore() = default;
  virtual const char* proxyName() const = 0;
  // Sets the delegate's closures to this proxy's reports. The closures hold the channel, never the
  // proxy, so a report arriving while the proxy goes away is dropped by the closed channel.
  template <class D>
  void initDelegate(const std::shared_ptr<D>& delegate) {
    _delegate = delegate;
    _closures = delegate;
    initClosures();
  }
  void initClosures();
  // Runs `op` on the engine's main queue, in call order, and keeps Node alive until its report.
  template <class Engine, class Op>
  void forward(const std::shared_ptr<Engine>& engine, Op op);

  std::shared_ptr<DeliveryChannel> _channel;
  std::shared_ptr<AppEventsDelegate> _delegate;  // the engine holds it weakly
  std::shared_ptr<DelegateClosures> _closures;   // the same object
  std::string _sessionId;

  static void reportOn(const std::shared_ptr<DeliveryChannel>& channel, DeliveryChannel::Target target,
                       std::optional<Value> value, bool report);
};

template <class Engine, class Op>
void ProxyCore::forward(const std::shared_ptr<Engine>& engine, Op op) {
  _channel->expectReport();
  DispatchQueue::main()->async([engine, op = std::move(op)]() mutable {
    try {
      op(*engine);
    } catch (const Error& e) {
      if (auto d = engine->delegate()) d->onError(e);
    } catch (const std::exception& e) {
      if (auto d = engine->delegate()) d->onError(EngineError::unspecified(e.what()));
    }
  });
}

// One JavaScript class over one engine class. T supplies Name(), ProxyName(), a type tag, methods() (the
// prototype's methods) and a default constructor that makes the engine object.
template <class T>
class NodeProxyBase : public ProxyCore {
 public:
  // Defines the class on `exports` under T::Name().
  static bool Init(napi_env env, napi_value exports);

 protected:
  using Method = napi_value (T::*)(const CallArgs& args);
  struct MethodEntry {
    const char* name;
    napi_callback thunk;
  };

  template <Method M>
  static napi_value call(napi_env env, napi_callback_info info);
  static napi_value New(napi_env env, napi_callback_info info);
  static napi_value getSessionId(napi_env env, napi_callback_info info);
  static void Finalize(napi_env env, void* data, void* hint);
  const char* proxyName() const override { return T::ProxyName(); }
};

template <class T>
bool NodeProxyBase<T>::Init(napi_env env, napi_value exports) {
  std::vector<napi_property_descriptor> props;
  for (const auto& m : T::methods()) {
    napi_property_descriptor d{};
    d.utf8name = m.name;
    d.method = m.thunk;
    d.attributes = static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
    props.push_back(d);
  }
  napi_value cls;
  if (napi_define_class(env, T::Name(), NAPI_AUTO_LENGTH, New, nullptr, props.size(), props.data(), &cls) !=
      napi_ok)
    return false;
  napi_property_descriptor exported{};
  exported.utf8name = T::Name();
  exported.value = cls;
  exported.attributes =
      static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
  return napi_define_properties(env, exports, 1, &exported) == napi_ok;
}

template <class T>
napi_value NodeProxyBase<T>::New(napi_env env, napi_callback_info info) {
  auto args = CallArgs::read(env, info);
  if (!args) return nullptr;
  for (size_t i = 0; i < 3; ++i) {
    napi_valuetype t = napi_undefined;
    if (i >= args->count() || napi_typeof(env, args->argv[i], &t) != napi_ok || t != napi_function) {
      ThrowTypeError(env, "Expected 3 function objects");
      return nullptr;
    }
  }
  if (!args->newTarget) {
    ThrowTypeError(env, "Invalid implicit constructor call");
    return nullptr;
  }
  std::unique_ptr<T> proxy;
  try {
    proxy = std::make_unique<T>(env);
  } catch (const std::exception& e) {
    if (!exceptionPending(env)) ThrowTypeError(env, e.what());
    return nullptr;
  }
  auto failed = [env] {
    if (!exceptionPending(env)) ThrowTypeError(env, std::string("Failed to initialize ") + T::Name());
    return nullptr;
  };
  if (!proxy->_channel->setCallbacks(args->argv[0], args->argv[1], args->argv[2])) return failed();

  napi_property_descriptor sid{};
  sid.utf8name = "m_sessionId";
  sid.getter = getSessionId;
  sid.attributes = napi_default;  // read-only, not enumerable
  if (napi_define_properties(env, args->self, 1, &sid) != napi_ok) return failed();
  // The tag marks the object as this class's, so that a method never takes another native object.
  if (napi_type_tag_object(env, args->self, &T::typeTag) != napi_ok) return failed();
  ProxyCore* core = proxy.get();
  if (napi_wrap(env, args->self, core, Finalize, nullptr, nullptr) != napi_ok) return failed();
  proxy.release();
  return args->self;
}

template <class T>
void NodeProxyBase<T>::Finalize(napi_env, void* data, void*) {
  delete static_cast<ProxyCore*>(data);
}

template <class T>
napi_value NodeProxyBase<T>::getSessionId(napi_env env, napi_callback_info info) {
  auto args = CallArgs::read(env, info);
  if (!args) return nullptr;
  ProxyCore* core = ProxyCore::unwrap(env, args->self);
  if (!core) return nullptr;
  if (Log::IsDEBUGEnabled()) Log::debug();
  return makeString(env, core->sessionId());
}

template <class T>
template <typename NodeProxyBase<T>::Method M>
napi_value NodeProxyBase<T>::call(napi_env env, napi_callback_info info) {
  auto args = CallArgs::read(env, info);
  if (!args) return nullptr;
  bool tagged = false;
  napi_valuetype t;
  if (napi_typeof(env, args->self, &t) != napi_ok || t != napi_object ||
      napi_check_object_type_tag(env, args->self, &T::typeTag, &tagged) != napi_ok || !tagged) {
    ThrowTypeError(env, std::string("Illegal invocation: not a ") + T::Name());
    return nullptr;
  }
  ProxyCore* core = ProxyCore::unwrap(env, args->self);
  if (!core) return nullptr;
  try {
    napi_value r = (static_cast<T*>(core)->*M)(*args);
    return r ? r : undefinedValue(env);
  } catch (const std::exception& e) {
    if (!exceptionPending(env)) ThrowError(env, e.what());
    return nullptr;
  }
}

}  // namespace brevant::node

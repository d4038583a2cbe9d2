/*
 * Exposes one engine session to JavaScript. Each call converts its arguments first and then hands
 * the engine a lambda that owns the converted values, so nothing from the JavaScript call is
 * needed when the lambda runs. The methods return nullptr whether or not they succeed; audio
 * levels, for example, travel back as events through the delegate and the delivery channel. A
 * build flag per engine feature guards both the entry in the method table and the forwarding line,
 * so a build without the feature still compiles but does not list the method.
 */
#include "Node/AggregateSessionNodeProxy.h"

#include "Node/EngineOperations.h"
#include "Platform/Display/Geometry.h"

namespace brevant::node {

// Builds in dependency order: the channel, the engine, then the delegate that links them. Either
// of the first two failing throws std::runtime_error, and the engine's own error text goes only to
// the log.
AggregateSessionNodeProxy::AggregateSessionNodeProxy(napi_env env) {
  _channel = DeliveryChannel::create(env, Name());
  if (!_channel) throw std::runtime_error("Failure to initialize libuv loop");
  try {
    // The machine's own capture devices and system events.
    _engine = Engine::make();
  } catch (const std::exception& e) {
    // The destructor does not run for an object whose constructor throws, so the channel has to be
    // closed here.
    _channel->close();
    BLOG_ERROR("%s", e.what());
    throw std::runtime_error("Failed to initialize AggregateSession");
  }
  auto delegate = std::make_shared<AggregateSessionNodeProxyDelegate>();
  initDelegate(delegate);
  // The callback holds the channel weakly, so a delegate that outlives this proxy does not keep
  // the channel alive. Levels that arrive once it is gone are dropped.
  std::weak_ptr<DeliveryChannel> channel = _channel;
  delegate->setAudioLevelCallback([channel](const double* levels, uint64_t count) {
    if (auto c = channel.lock())
      c->dispatch(DeliveryChannel::Target::event,
                  Value{{"event", "audio-level"}, {"data", audioLevelData(levels, count)}}, false);
  });
  // Attached only after the audio-level callback is set, so the engine never sees a half-prepared
  // delegate.
  _engine->setDelegate(delegate);
  _sessionId = _engine->sessionId;
}

AggregateSessionNodeProxy::~AggregateSessionNodeProxy() {
  BLOG_INFO("AggregateSessionNodeProxy::~AggregateSessionNodeProxy() %p", static_cast<void*>(this));
  // Callbacks are cleared first because the engine lives on until the main queue reaches the block
  // below and could still report in the meantime. The channel is closed last, after the delegate
  // and the closures have been released.
  _closures->clearCallbacks();
  // The engine object is let go on the main queue, where its operations run.
  DispatchQueue::main()->async([engine = std::move(_engine)]() mutable { engine.reset(); });
  _delegate.reset();
  _closures.reset();
  _channel->close();
}

// Copies the levels into an object keyed Channel0, Channel1 and so on, so the `levels` pointer is
// not needed after the return. At least two channels are always present: one level of 0.5 gives
// Channel0 and Channel1 both 0.5, no levels give 0 for both, and three levels give three keys with
// nothing added.
Value AggregateSessionNodeProxy::audioLevelData(const double* levels, uint64_t count) {
  Value data = Value::object();
  for (uint64_t i = 0; i < count; ++i) data["Channel" + std::to_string(i)] = levels[i];
  if (data.size() < 2) {
    if (count == 0) data["Channel0"] = 0;
    if (!data.contains("Channel1")) data["Channel1"] = data["Channel0"];
  }
  return data;
}

// `location` is passed in because BREVANT_LOCATION() has to expand in the method that found the
// bad argument, not here. The report is announced to the channel before failure() is called, the
// same order as in setAudioEncoder.
void AggregateSessionNodeProxy::reportArgumentError(const std::string& location) {
  _channel->expectReport();
  const Error error = argumentError(location);
  failure(&error);
}

// Builds the table of JavaScript names and their handlers. The two unset methods share the flags
// of their set counterparts because they call the same engine operations. A new method needs its
// entry here and its body under the same flag.
std::vector<AggregateSessionNodeProxy::MethodEntry> AggregateSessionNodeProxy::methods() {
  using P = AggregateSessionNodeProxy;
  std::vector<MethodEntry> m;
#if BREVANT_ENGINE_AggregateSession_setVideoDevice
  m.push_back({"setVideoDevice", &call<&P::setVideoDevice>});
#endif
#if BREVANT_ENGINE_AggregateSession_setVideoDevice
  m.push_back({"unsetVideoDevice", &call<&P::unsetVideoDevice>});
#endif
#if BREVANT_ENGINE_AggregateSession_setAudioDevice
  m.push_back({"setAudioDevice", &call<&P::setAudioDevice>});
#endif
#if BREVANT_ENGINE_AggregateSession_setAudioDevice
  m.push_back({"unsetAudioDevice", &call<&P::unsetAudioDevice>});
#endif
#if BREVANT_ENGINE_AggregateSession_setVideoInputType
  m.push_back({"setVideoInputType", &call<&P::setVideoInputType>});
#endif
#if BREVANT_ENGINE_AggregateSession_getVideoInputTypeList
  m.push_back({"getVideoInputTypeList", &call<&P::getVideoInputTypeList>});
#endif
#if BREVANT_ENGINE_AggregateSession_setAudioInputType
  m.push_back({"setAudioInputType", &call<&P::setAudioInputType>});
#endif
#if BREVANT_ENGINE_AggregateSession_getAudioInputTypeList
  m.push_back({"getAudioInputTypeList", &call<&P::getAudioInputTypeList>});
#endif
#if BREVANT_ENGINE_AggregateSession_setVideoCaptureRegion
  m.push_back({"setVideoCaptureRegion", &call<&P::setVideoCaptureRegion>});
#endif
#if BREVANT_ENGINE_AggregateSession_getVideoEncoderList
  m.push_back({"getVideoEncoderList", &call<&P::getVideoEncoderList>});
#endif
#if BREVANT_ENGINE_AggregateSession_setVideoEncoder
  m.push_back({"setVideoEncoder", &call<&P::setVideoEncoder>});
#endif
#if BREVANT_ENGINE_AggregateSession_setVideoEncoderConfig
  m.push_back({"setVideoEncoderConfig", &call<&P::setVideoEncoderConfig>});
#endif
#if BREVANT_ENGINE_AggregateSession_getAudioEncoderList
  m.push_back({"getAudioEncoderList", &call<&P::getAudioEncoderList>});
#endif
  // These two carry no flag because their bodies never call the engine.
  m.push_back({"setAudioEncoder", &call<&P::setAudioEncoder>});
  m.push_back({"setAudioEncoderConfig", &call<&P::setAudioEncoderConfig>});
#if BREVANT_ENGINE_AggregateSession_startPreview
  m.push_back({"startPreview", &call<&P::startPreview>});
#endif
#if BREVANT_ENGINE_AggregateSession_stopPreview
  m.push_back({"stopPreview", &call<&P::stopPreview>});
#endif
#if BREVANT_ENGINE_AggregateSession_setVideoPosition
  m.push_back({"setVideoPosition", &call<&P::setVideoPosition>});
#endif
#if BREVANT_ENGINE_AggregateSession_getPreviewImage
  m.push_back({"getPreviewImage", &call<&P::getPreviewImage>});
#endif
#if BREVANT_ENGINE_AggregateSession_buildRecord
  m.push_back({"buildRecord", &call<&P::buildRecord>});
#endif
#if BREVANT_ENGINE_AggregateSession_startRecord
  m.push_back({"startRecord", &call<&P::startRecord>});
#endif
#if BREVANT_ENGINE_AggregateSession_pauseRecord
  m.push_back({"pauseRecord", &call<&P::pauseRecord>});
#endif
#if BREVANT_ENGINE_AggregateSession_stopRecord
  m.push_back({"stopRecord", &call<&P::stopRecord>});
#endif
#if BREVANT_ENGINE_AggregateSession_cancelRecord
  m.push_back({"cancelRecord", &call<&P::cancelRecord>});
#endif
#if BREVANT_ENGINE_AggregateSession_shutDown
  m.push_back({"shutDown", &call<&P::shutDown>});
#endif
  return m;
}

// This and the other methods without arguments only forward; with the flag off, the body does
// nothing and `args` is ignored.
napi_value AggregateSessionNodeProxy::stopPreview(const CallArgs& args) {
#if BREVANT_ENGINE_AggregateSession_stopPreview
  forward(_engine, [](Engine& e) { e.stopPreview(); });
#endif
  return nullptr;
}

napi_value AggregateSessionNodeProxy::getPreviewImage(const CallArgs& args) {
#if BREVANT_ENGINE_AggregateSession_getPreviewImage
  forward(_engine, [](Engine& e) { e.getPreviewStillImage(); });
#endif
  return nullptr;
}

napi_value AggregateSessionNodeProxy::startRecord(const CallArgs& args) {
#if BREVANT_ENGINE_AggregateSession_startRecord
  forward(_engine, [](Engine& e) { e.startRecord(); });
#endif
  return nullptr;
}

napi_value AggregateSessionNodeProxy::cancelRecord(const CallArgs& args) {
#if BREVANT_ENGINE_AggregateSession_cancelRecord
  forward(_engine, [](Engine& e) { e.cancelRecord(); });
#endif
  return nullptr;
}

napi_value AggregateSessionNodeProxy::pauseRecord(const CallArgs& args) {
#if BREVANT_ENGINE_AggregateSession_pauseRecord
  forward(_engine, [](Engine& e) { e.pauseRecord(); });
#endif
  return nullptr;
}

napi_value AggregateSessionNodeProxy::getVideoInputTypeList(const CallArgs& args) {
#if BREVANT_ENGINE_AggregateSession_getVideoInputTypeList
  forward(_engine, [](Engine& e) { e.getVideoInputTypeList(); });
#endif
  return nullptr;
}

napi_value AggregateSessionNodeProxy::getAudioInputTypeList(const CallArgs& args) {
#if BREVANT_ENGINE_AggregateSession_getAudioInputTypeList
  forward(_engine, [](Engine& e) { e.getAudioInputTypeList(); });
#endif
  return nullptr;
}

napi_value AggregateSessionNodeProxy::getVideoEncoderList(const CallArgs& args) {
#if BREVANT_ENGINE_AggregateSession_getVideoEncoderList
  forward(_engine, [](Engine& e) { e.getVideoEncoderList(); });
#endif
  return nullptr;
}

napi_value AggregateSessionNodeProxy::getAudioEncoderList(const CallArgs& args) {
#if BREVANT_ENGINE_AggregateSession_getAudioEncoderList
  forward(_engine, [](Engine& e) { e.getAudioEncoderList(); });
#endif
  return nullptr;
}

napi_value AggregateSessionNodeProxy::shutDown(const CallArgs& args) {
#if BREVANT_ENGINE_AggregateSession_shutDown
  forward(_engine, [](Engine& e) { e.shutDown(); });
#endif
  return nullptr;
}

napi_value AggregateSessionNodeProxy::setVideoDevice(const CallArgs& args) {
  // Conversion stays outside the flag, so a bad argument is treated alike in every build. When it
  // fails the method returns at once and the engine is not called.
  auto text = toUtf8(args.env, args.at(0));
  if (!text) return nullptr;
#if BREVANT_ENGINE_AggregateSession_setVideoDevice
  // The string is captured by value because the operation may run after this method has returned.
  // Wrapping it in an optional keeps it apart from the std::nullopt that unsetVideoDevice sends,
  // even when the text is empty.
  forward(_engine, [text = *text](Engine& e) { e.setVideoDevice(std::optional<std::string>(text)); });
#endif
  return nullptr;
}

napi_value AggregateSessionNodeProxy::setAudioDevice(const CallArgs& args) {
  auto text = toUtf8(args.env, args.at(0));
  if (!text) return nullptr;
#if BREVANT_ENGINE_AggregateSession_setAudioDevice
  forward(_engine, [text = *text](Engine& e) { e.setAudioDevice(std::optional<std::string>(text)); });
#endif
  return nullptr;
}

napi_value AggregateSessionNodeProxy::setVideoInputType(const CallArgs& args) {
  auto text = toUtf8(args.env, args.at(0));
  if (!text) return nullptr;
#if BREVANT_ENGINE_AggregateSession_setVideoInputType
  forward(_engine, [text = *text](Engine& e) { e.setVideoType(text); });
#endif
  return nullptr;
}

napi_value AggregateSessionNodeProxy::setAudioInputType(const CallArgs& args) {
  auto text = toUtf8(args.env, args.at(0));
  if (!text) return nullptr;
#if BREVANT_ENGINE_AggregateSession_setAudioInputType
  forward(_engine, [text = *text](Engine& e) { e.setAudioType(text); });
#endif
  return nullptr;
}

napi_value AggregateSessionNodeProxy::setVideoEncoder(const CallArgs& args) {
  auto text = toUtf8(args.env, args.at(0));
  if (!text) return nullptr;
#if BREVANT_ENGINE_AggregateSession_setVideoEncoder
  forward(_engine, [text = *text](Engine& e) { e.setVideoEncoder(text); });
#endif
  return nullptr;
}

napi_value AggregateSessionNodeProxy::setVideoCaptureRegion(const CallArgs& args) {
  // A failed conversion throws to the caller; the operation still runs, without the dictionary.
  auto dict = JSObjectToDict(args.env, args.at(0), BREVANT_LOCATION());
#if BREVANT_ENGINE_AggregateSession_setVideoCaptureRegion
  // After a failed conversion the engine receives a default-constructed Value, whereas the text
  // setters skip the call.
  forward(_engine, [dict](Engine& e) { e.setVideoCaptureRegion(dict.value_or(Value())); });
#endif
  return nullptr;
}

napi_value AggregateSessionNodeProxy::setVideoEncoderConfig(const CallArgs& args) {
  // A failed conversion throws to the caller; the operation still runs, without the dictionary.
  auto dict = JSObjectToDict(args.env, args.at(0), BREVANT_LOCATION());
#if BREVANT_ENGINE_AggregateSession_setVideoEncoderConfig
  forward(_engine, [dict](Engine& e) { e.setVideoEncoderConfig(dict.value_or(Value())); });
#endif
  return nullptr;
}

napi_value AggregateSessionNodeProxy::unsetVideoDevice(const CallArgs& args) {
#if BREVANT_ENGINE_AggregateSession_setVideoDevice
  // An optional without a value is how the engine is told to drop the device.
  forward(_engine, [](Engine& e) { e.setVideoDevice(std::nullopt); });
#endif
  return nullptr;
}

napi_value AggregateSessionNodeProxy::unsetAudioDevice(const CallArgs& args) {
#if BREVANT_ENGINE_AggregateSession_setAudioDevice
  forward(_engine, [](Engine& e) { e.setAudioDevice(std::nullopt); });
#endif
  return nullptr;
}

napi_value AggregateSessionNodeProxy::stopRecord(const CallArgs& args) {
  // Stays an optional all the way to the engine, unlike in the configuration setters, so a stop
  // without information differs from one with an empty object. The stop is forwarded even if the
  // conversion fails, so a bad argument does not leave the recording running.
  std::optional<Value> info;
  if (args.count() > 0) info = JSObjectToDict(args.env, args.at(0), BREVANT_LOCATION());
#if BREVANT_ENGINE_AggregateSession_stopRecord
  forward(_engine, [info](Engine& e) { e.stopRecord(info); });
#endif
  return nullptr;
}

napi_value AggregateSessionNodeProxy::buildRecord(const CallArgs& args) {
  std::string name;
  // The name is optional: without an argument the build goes ahead with an empty name, which also
  // replaces one set by an earlier call. An argument that cannot be converted cancels the build.
  if (args.count() > 0) {
    auto text = toUtf8(args.env, args.at(0));
    if (!text) return nullptr;
    name = *text;
  }
#if BREVANT_ENGINE_AggregateSession_buildRecord
  // Both calls share one lambda, so the name is in place right before the build that uses it.
  forward(_engine, [name](Engine& e) {
    e.setRecordFilename(name);
    e.buildRecord();
  });
#endif
  return nullptr;
}

napi_value AggregateSessionNodeProxy::startPreview(const CallArgs& args) {
  if (args.count() == 0) {
    reportArgumentError(BREVANT_LOCATION());
    return nullptr;
  }
  uint64_t window = 0;
  // A handle that cannot be read is reported like a missing argument, but with its own location.
  // The preview starts only with a handle that was read successfully.
  if (windowHandle(args.env, args.at(0), window) != HandleResult::ok) {
    reportArgumentError(BREVANT_LOCATION());
    return nullptr;
  }
#if BREVANT_ENGINE_AggregateSession_startPreview
  forward(_engine, [window](Engine& e) { e.startPreview(window); });
#endif
  return nullptr;
}

napi_value AggregateSessionNodeProxy::setVideoPosition(const CallArgs& args) {
  // The check also makes the direct argv reads below valid. Arguments past the fourth are ignored.
  if (args.count() < 4) {
    reportArgumentError(BREVANT_LOCATION());
    return nullptr;
  }
  int32_t v[4];
  for (int i = 0; i < 4; ++i) {
    // ToInt32: fractions cut, what is not a number gives 0; a Symbol or BigInt throws.
    napi_value number;
    // Any failure leaves before the forward, so the preview never moves to a partly read position.
    // Values wrap at 32 bits: 12.9 gives 12, and 4294967301 gives 5.
    if (napi_coerce_to_number(args.env, args.argv[i], &number) != napi_ok) return nullptr;
    if (napi_get_value_int32(args.env, number, &v[i]) != napi_ok) return nullptr;
  }
  // The first two arguments change places: a call with 10, 20, 300, 200 builds Rect{20, 10, 300,
  // 200}. The rectangle is unused when the flag is off, hence the attribute.
  [[maybe_unused]] const Rect rect{double(v[1]), double(v[0]), double(v[2]), double(v[3])};
#if BREVANT_ENGINE_AggregateSession_setVideoPosition
  forward(_engine, [rect](Engine& e) { e.updatePreviewPosition(rect); });
#endif
  return nullptr;
}

napi_value AggregateSessionNodeProxy::setAudioEncoder(const CallArgs& args) {
  // Not offered by the engine: the conversion runs (its exceptions stand), then a failure without error.
  if (!objectText(args.env, args.at(0))) return nullptr;
  // Reached only when the conversion worked, so a call ends either in an exception or in a
  // reported failure, not both.
  _channel->expectReport();
  failure(nullptr);
  return nullptr;
}

napi_value AggregateSessionNodeProxy::setAudioEncoderConfig(const CallArgs& args) {
  // Not offered by the engine: the conversion runs (its exceptions stand), then a failure without error.
  if (!objectText(args.env, args.at(0))) return nullptr;
  _channel->expectReport();
  failure(nullptr);
  return nullptr;
}

}  // namespace brevant::node

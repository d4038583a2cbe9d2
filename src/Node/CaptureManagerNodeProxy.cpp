/*
 * Turns calls on the JavaScript object into operations on the engine's device manager. A method
 * converts its arguments first, then hands forward a lambda that makes the engine call; outcomes
 * come back later through the delegate and the channel, not as return values. Construction goes
 * channel, engine, delegate, and destruction silences the delegate before it lets the engine go
 * and closes the channel.
 */
#include "Node/CaptureManagerNodeProxy.h"

#include "Node/EngineOperations.h"

namespace brevant::node {

CaptureManagerNodeProxy::CaptureManagerNodeProxy(napi_env env) {
  _channel = DeliveryChannel::create(env, Name());
  if (!_channel) throw std::runtime_error("Failure to initialize libuv loop");
  if (Log::IsINFOEnabled()) Log::info();
  try {
    // The machine's own devices, system events, displays and mouse monitor.
    _engine = Engine::create();
  } catch (const std::exception& e) {
    // The destructor does not run when a constructor throws, so the channel has to be closed here
    // to release its thread-safe function.
    _channel->close();
    BLOG_ERROR("%s", e.what());
    throw std::runtime_error("Failed to initialize CaptureManager");
  }
  // Has to come before setDelegate, which passes on the _delegate member.
  initDelegate(std::make_shared<AppEventsDelegateImpl>());
  _engine->setDelegate(_delegate);
  _sessionId = _engine->sessionId;
}

CaptureManagerNodeProxy::~CaptureManagerNodeProxy() {
  if (Log::IsINFOEnabled()) Log::info();
  // Comes first because the engine may outlive this object until the main queue runs the release
  // below; what it reports in between finds no closure.
  _closures->clearCallbacks();
  // The engine object is let go on the main queue, where its operations run.
  DispatchQueue::main()->async([engine = std::move(_engine)]() mutable { engine.reset(); });
  _delegate.reset();
  _closures.reset();
  _channel->close();
}

std::vector<CaptureManagerNodeProxy::MethodEntry> CaptureManagerNodeProxy::methods() {
  using P = CaptureManagerNodeProxy;
  std::vector<MethodEntry> m;
#if BREVANT_ENGINE_CaptureManager_getVideoDeviceList
  m.push_back({"getVideoDeviceList", &call<&P::getVideoDeviceList>});
#endif
#if BREVANT_ENGINE_CaptureManager_getAudioDeviceList
  m.push_back({"getAudioDeviceList", &call<&P::getAudioDeviceList>});
#endif
#if BREVANT_ENGINE_CaptureManager_recoverMP4File
  m.push_back({"recoverMP4File", &call<&P::recoverMP4File>});
#endif
#if BREVANT_ENGINE_CaptureManager_shutDown
  m.push_back({"shutDown", &call<&P::shutDown>});
#endif
  // Installed without a switch, since it calls no engine operation.
  m.push_back({"ping", &call<&P::ping>});
#if BREVANT_ENGINE_CaptureManager_getMediaFileDuration
  m.push_back({"getMediaFileDuration", &call<&P::getMediaFileDuration>});
#endif
  return m;
}

napi_value CaptureManagerNodeProxy::getVideoDeviceList(const CallArgs&) {
  if (Log::IsINFOEnabled()) Log::info();
#if BREVANT_ENGINE_CaptureManager_getVideoDeviceList
  forward(_engine, [](Engine& e) { e.getVideoDeviceList(); });
#endif
  return nullptr;
}

napi_value CaptureManagerNodeProxy::getAudioDeviceList(const CallArgs&) {
#if BREVANT_ENGINE_CaptureManager_getAudioDeviceList
  forward(_engine, [](Engine& e) { e.getAudioDeviceList(); });
#endif
  return nullptr;
}

napi_value CaptureManagerNodeProxy::recoverMP4File(const CallArgs& args) {
  if (Log::IsINFOEnabled()) Log::info();
  auto path = toUtf8(args.env, args.at(0));
  if (!path) return nullptr;  // String() threw: the engine is not called with half a value
  std::optional<Value> options;
  // A failed conversion throws to the caller; the recovery still runs, without options.
  if (args.count() > 1) options = JSObjectToDict(args.env, args.at(1), BREVANT_LOCATION());
#if BREVANT_ENGINE_CaptureManager_recoverMP4File
  // Path and options are captured by value, so the lambda does not depend on this call's locals.
  // With a single argument, options stays empty rather than holding a null value.
  forward(_engine, [path = *path, options](Engine& e) { e.recoverMP4File(path, options); });
#endif
  return nullptr;
}

napi_value CaptureManagerNodeProxy::shutDown(const CallArgs&) {
  if (Log::IsINFOEnabled()) Log::info();
#if BREVANT_ENGINE_CaptureManager_shutDown
  forward(_engine, [](Engine& e) { e.shutDown(); });
#endif
  return nullptr;
}

napi_value CaptureManagerNodeProxy::ping(const CallArgs&) {
  // Registers the wait itself because no engine operation is started here; the answer still
  // travels through the callbacks, and Node stays alive until it has been delivered.
  _channel->expectReport();
  success(std::nullopt);
  return nullptr;
}

napi_value CaptureManagerNodeProxy::getMediaFileDuration(const CallArgs& args) {
  if (Log::IsINFOEnabled()) Log::info();
  auto path = toUtf8(args.env, args.at(0));
  if (!path) return nullptr;
#if BREVANT_ENGINE_CaptureManager_getMediaFileDuration
  forward(_engine, [path = *path](Engine& e) { e.getMediaFileDuration(path); });
#endif
  return nullptr;
}

}  // namespace brevant::node

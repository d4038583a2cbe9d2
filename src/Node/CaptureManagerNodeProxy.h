// The JavaScript class CaptureManager over the engine's device manager. JavaScript thread; see
// NodeProxyBase.h.
#pragma once

#include "CaptureSession/CaptureManager.h"
#include "Node/NodeProxyBase.h"

namespace brevant::node {

// Owns its engine object together with a delivery channel. The constructor throws
// std::runtime_error when either cannot be made, so a constructed proxy has both.
class CaptureManagerNodeProxy : public NodeProxyBase<CaptureManagerNodeProxy> {
 public:
  using Engine = EngineOf<CaptureManager>;

  explicit CaptureManagerNodeProxy(napi_env env);
  ~CaptureManagerNodeProxy() override;

  static const char* Name() { return "CaptureManager"; }
  static const char* ProxyName() { return "CaptureManagerNodeProxy"; }
  // Tells this class's native objects from those of other proxies, so it must differ from their
  // tags; AggregateSessionNodeProxy uses 0x102 where this has 0x101.
  static inline const napi_type_tag typeTag = {0x6272657661ULL << 20 | 0x101, 0x43617074757265ULL};
  static std::vector<MethodEntry> methods();

 private:
  napi_value getVideoDeviceList(const CallArgs& args);
  napi_value getAudioDeviceList(const CallArgs& args);
  napi_value recoverMP4File(const CallArgs& args);
  napi_value shutDown(const CallArgs& args);
  napi_value ping(const CallArgs& args);
  napi_value getMediaFileDuration(const CallArgs& args);

  // Moved into a main queue task by the destructor, and empty from then on.
  std::shared_ptr<Engine> _engine;
};

}  // namespace brevant::node

// The JavaScript class AggregateSession over one capture session of the engine. JavaScript thread (the
// audio levels arrive on the engine's threads); see NodeProxyBase.h.
#pragma once

#include "CaptureSession/AggregateSession.h"
#include "Node/NodeProxyBase.h"

namespace brevant::node {

class AggregateSessionNodeProxy : public NodeProxyBase<AggregateSessionNodeProxy> {
 public:
  using Engine = EngineOf<AggregateSession>;

  explicit AggregateSessionNodeProxy(napi_env env);
  ~AggregateSessionNodeProxy() override;

  static const char* Name() { return "AggregateSession"; }
  static const char* ProxyName() { return "AggregateSessionNodeProxy"; }
  static inline const napi_type_tag typeTag = {0x6272657661ULL << 20 | 0x102, 0x41676772656761ULL};
  static std::vector<MethodEntry> methods();

  // The "audio-level" event: one key "Channel<i>" per level, and always Channel0 and Channel1 (a missing
  // Channel0 is 0, a missing Channel1 repeats Channel0). Any thread.
  static Value audioLevelData(const double* levels, uint64_t count);

 private:
  // Operations that report through the error callback count as started operations.
  void reportArgumentError(const std::string& location);

  napi_value setVideoDevice(const CallArgs& args);
  napi_value setAudioDevice(const CallArgs& args);
  napi_value unsetVideoDevice(const CallArgs& args);
  napi_value unsetAudioDevice(const CallArgs& args);
  napi_value startPreview(const CallArgs& args);
  napi_value stopPreview(const CallArgs& args);
  napi_value setVideoPosition(const CallArgs& args);
  napi_value getPreviewImage(const CallArgs& args);
  napi_value buildRecord(const CallArgs& args);
  napi_value startRecord(const CallArgs& args);
  napi_value stopRecord(const CallArgs& args);
  napi_value cancelRecord(const CallArgs& args);
  napi_value pauseRecord(const CallArgs& args);
  napi_value setVideoInputType(const CallArgs& args);
  napi_value getVideoInputTypeList(const CallArgs& args);
  napi_value setVideoCaptureRegion(const CallArgs& args);
  napi_value setAudioInputType(const CallArgs& args);
  napi_value getAudioInputTypeList(const CallArgs& args);
  napi_value getVideoEncoderList(const CallArgs& args);
  napi_value setVideoEncoder(const CallArgs& args);
  napi_value setVideoEncoderConfig(const CallArgs& args);
  napi_value getAudioEncoderList(const CallArgs& args);
  napi_value setAudioEncoder(const CallArgs& args);
  napi_value setAudioEncoderConfig(const CallArgs& args);
  napi_value shutDown(const CallArgs& args);

  std::shared_ptr<Engine> _engine;
};

}  // namespace brevant::node

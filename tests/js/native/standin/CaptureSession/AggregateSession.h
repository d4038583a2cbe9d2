// The stand-in capture session of the addon's test build (see StandIn.h).
#pragma once

#include <memory>
#include <vector>

#include "CaptureSession/StandIn.h"
#include "Platform/Display/Geometry.h"

namespace brevant {

class AggregateSessionDelegate : public AppEventsDelegate {
 public:
  virtual void onAudioLevelChanged(const std::vector<float>& levels) = 0;
};

// Apart from setRecordFilename, each operation hands its name and its arguments, in parameter
// order, to answer(). That looks at the first argument only, so setVideoType("fail") fails while
// another text comes back as args[0]. Operations without arguments pass an empty array and so
// cannot be made to fail this way.
class AggregateSession : public StandInComponent {
 public:
  static std::shared_ptr<AggregateSession> make() { return std::make_shared<AggregateSession>(); }

  // Kept as given, so that buildRecord answers with the name the binding passed.
  void setRecordFilename(const std::string& name) { recordFilename = name; }
  std::string recordFilename;

  // A missing id still takes its place in the array, so args is [null] and not [].
  void setVideoDevice(const std::optional<std::string>& id) {
    answer("setVideoDevice", Value::array({opt(id)}));
  }
  void setAudioDevice(const std::optional<std::string>& id) {
    answer("setAudioDevice", Value::array({opt(id)}));
  }
  void startPreview(uint64_t window) { answer("startPreview", Value::array({window})); }
  void stopPreview() { answer("stopPreview", Value::array()); }
  // Flattened to four numbers: x 10, y 20, width 300, height 200 come back as [10, 20, 300, 200].
  void updatePreviewPosition(const Rect& r) {
    answer("updatePreviewPosition", Value::array({r.x, r.y, r.width, r.height}));
  }
  void getPreviewStillImage() { answer("getPreviewStillImage", Value::array()); }
  // Uses the name set last. A name of "fail" makes this operation fail, not setRecordFilename,
  // which answers nothing.
  void buildRecord() { answer("buildRecord", Value::array({recordFilename})); }
  void startRecord() { answer("startRecord", Value::array()); }
  void pauseRecord() { answer("pauseRecord", Value::array()); }
  void stopRecord(const std::optional<Value>& info) { answer("stopRecord", Value::array({opt(info)})); }
  void cancelRecord() { answer("cancelRecord", Value::array()); }
  void setVideoType(const std::string& t) { answer("setVideoType", Value::array({t})); }
  void getVideoInputTypeList() { answer("getVideoInputTypeList", Value::array()); }
  void setVideoCaptureRegion(const Value& r) { answer("setVideoCaptureRegion", Value::array({r})); }
  void setAudioType(const std::string& t) { answer("setAudioType", Value::array({t})); }
  void getAudioInputTypeList() { answer("getAudioInputTypeList", Value::array()); }
  void getVideoEncoderList() { answer("getVideoEncoderList", Value::array()); }
  void setVideoEncoder(const std::string& id) { answer("setVideoEncoder", Value::array({id})); }
  void setVideoEncoderConfig(const Value& c) { answer("setVideoEncoderConfig", Value::array({c})); }
  void getAudioEncoderList() { answer("getAudioEncoderList", Value::array()); }
  void shutDown() { answer("shutDown", Value::array()); }
};

}  // namespace brevant

// The capture session's side of slide capture: the slide watch started for each segment of a recording
// and stopped by every pause, and each written slide raised as "capture-ppt" with its time on the
// recording's time line. The slide handler runs on the slide writer's queue and only posts to the
// control queue `writerQueue`, where the event is made.
#include <cmath>
#include <filesystem>

#include "CaptureSession/AggregateSession.h"
#include "Office/PowerPointAppWatch.h"
#include "Utils/Log.h"
#include "Utils/PromiseSafe.h"

namespace brevant {

namespace {

constexpr const char* kCreate = "createPowerPointCaptureSession(_:)";

}  // namespace

std::string AggregateSession::slideSessionName() const {
  return std::filesystem::path(_recordFilename).stem().string();
}

Promise<void> AggregateSession::createPowerPointCaptureSession(const MediaTime& startTime) {
  // The offset this writer applied at the start, kept with the start time for the whole slide session.
  auto writer = mp4AssetWriter();
  const MediaTime offset = writer ? writer->appliedOffset() : MediaTime(0, 1000);
  std::weak_ptr<AggregateSession> weak = weak_from_this();
  SlideCaptureHandler handler = [weak, startTime, offset](const Value& info, const MediaTime& slideTime) {
    auto self = weak.lock();
    if (!self) return;
    asyncSafe(self->writerQueue, [self, info, slideTime, startTime, offset] {
      self->raiseSlideEvent(info, slideTime, startTime, offset);
    });
  };
  return PowerPointAppWatch::startPowerPointCaptureSession(slideSessionName(), std::move(handler),
                                                           _presentationApps);
}

Promise<void> AggregateSession::stopPowerPointCaptureSession() {
  return PowerPointAppWatch::stopPowerPointCaptureSession();
}

void AggregateSession::raiseSlideEvent(const Value& info, const MediaTime& slideTime, const MediaTime& startTime,
                                       const MediaTime& offset) {
  const Value path = info.is_object() ? info.value("filePath", Value()) : Value();
  std::error_code ec;
  if (!path.is_string() || !std::filesystem::exists(path.get<std::string>(), ec)) {
    Log::error("bad slide file path", __FILE__, kCreate);
    return;
  }
  const std::string file = path.get<std::string>();
  // The slide file goes unless the event is raised.
  struct Deletion {
    std::string file;
    bool keep = false;
    ~Deletion() {
      std::error_code ignored;
      if (!keep) std::filesystem::remove(file, ignored);
    }
  } deletion{file};
  auto d = delegate();
  if (!d) {
    Log::error("unititialized slide callback", __FILE__, kCreate);
    return;
  }
  const std::optional<Value> data = slideEventData(info, slideTime, startTime, offset);
  if (!data) {
    Log::error("slide time out of range", __FILE__, kCreate);
    return;
  }
  d->onRaiseEvent("capture-ppt", *data);
  deletion.keep = true;
}

std::optional<Value> AggregateSession::slideEventData(const Value& info, const MediaTime& slideTime,
                                                      const MediaTime& startTime, const MediaTime& offset) {
  const double ms = (slideTime - startTime + offset).seconds() * 1000.0;
  if (!std::isfinite(ms) || std::fabs(ms) >= 9.2e18) return std::nullopt;
  auto text = [&](const char* key) {
    const Value v = info.is_object() ? info.value(key, Value()) : Value();
    return v.is_string() ? v.get<std::string>() : std::string();
  };
  Value data = Value::object();
  data["title"] = text("title");
  data["slide-path"] = text("filePath");
  data["description"] = text("description");
  data["timestamp"] = int64_t(ms);
  return data;
}

}  // namespace brevant

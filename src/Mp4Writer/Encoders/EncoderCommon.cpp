/*
 * Turns calls from arbitrary threads into steps on one queue, so that an encoder's state needs no
 * lock. Start, stop and shutdown set or clear the shared fields and then call the subclass hook,
 * while append checks a sample, moves its time onto the file's time line and passes both to the
 * hook. The optional start time is the gate: samples count only between a start and the next stop.
 */
#include "Mp4Writer/Encoders/EncoderCommon.h"

#include "Utils/EngineError.h"
#include "Utils/Ext.h"
#include "Utils/GlobalSettings.h"
#include "Utils/Log.h"
#include "Utils/PromiseSafe.h"
#include "Utils/TryCatch.h"
#include "Utils/Wallclock.h"

namespace brevant {

// Members are initialised in declaration order, so the queue label reads the name before the last
// initialiser moves it away. Keep _name declared after _workerQueue.
Encoder::Encoder(std::string name, EncoderSampleCallback sampleCallback)
    : _workerQueue(makeQueue("com.tesmora.brevant.encoder." + name)),
      _sampleCallback(std::move(sampleCallback)),
      _name(std::move(name)) {}

MediaTime Encoder::maxAllowedPadding() const {
  // A setting of 2.5 gives 2500/1000.
  const double seconds = GlobalSettings::getDouble("maxPaddedDurationSec").value_or(5.0);
  return MediaTime::makeWithSeconds(seconds, 1000);
}

std::string Encoder::getDerivedType() const {
  return "";
}

void Encoder::handleStart() {
  throw EngineError::unspecified("not implemented");
}
void Encoder::handleStop() {
  throw EngineError::unspecified("not implemented");
}
void Encoder::handleAppend(const SampleBufferPtr&, const MediaTime&) {
  throw EngineError::unspecified("not implemented");
}
void Encoder::handleShutdown() {
  throw EngineError::unspecified("not implemented");
}

Promise<void> Encoder::start(MediaTime startTime, MediaTime sessionDuration, MediaTime streamDuration) {
  BLOG_INFO("%s", _name.c_str());
  auto self = shared_from_this();
  return then_safe(Promise<void>::fulfilled(), _workerQueue,
                   [self, startTime, sessionDuration, streamDuration] {
                     // All three fields are set before the hook runs, because handleStart and the
                     // first append's gap handling rely on the new segment's values.
                     self->_sessionDuration = sessionDuration;
                     self->_startTime = startTime;
                     self->_lastInputSampleTime = streamDuration;
                     BLOG_INFO("%s startTime %s sessionDuration %s streamDuration %s", self->_name.c_str(),
                               secondsText(startTime).c_str(), secondsText(self->_sessionDuration).c_str(),
                               secondsText(streamDuration).c_str());
                     self->handleStart();
                   });
}

Promise<void> Encoder::stop() {
  BLOG_INFO("%s", _name.c_str());
  auto self = shared_from_this();
  return then_safe(Promise<void>::fulfilled(), _workerQueue, [self] {
    // Emptied before the hook, so even if handleStop throws, samples queued behind this step are
    // ignored until the next start.
    self->_startTime.reset();
    self->handleStop();
  });
}

Promise<void> Encoder::shutdown() {
  BLOG_INFO("%s", _name.c_str());
  auto self = shared_from_this();
  return then_safe(Promise<void>::fulfilled(), _workerQueue, [self] {
    // Cleared first, so nothing the hook or a later step produces reaches the recording's
    // callback.
    self->_sampleCallback = nullptr;
    self->handleShutdown();
  });
}

void Encoder::addSampleDiagnostics(const SampleBufferPtr& sample, const std::string& user) {
  if (!Log::IsDEBUGEnabled()) return;
  const MediaTime pts = sample->presentationTimeStamp();
  const MediaTime now = Wallclock::currentTime();
  BLOG_DEBUG("%s %s %s ts %s dur %s jitter %s", _name.c_str(), user.c_str(), _name.c_str(),
             secondsText(pts).c_str(), secondsText(sample->duration()).c_str(),
             secondsText(now - pts).c_str());
}

void Encoder::append(SampleBufferPtr sample) {
  auto self = shared_from_this();
  asyncSafe(_workerQueue, [self, sample = std::move(sample)] { self->appendStep(sample); });
}

void Encoder::appendStep(const SampleBufferPtr& sample) {
  if (!_startTime) {
    BLOG_INFO("start not called");
    return;
  }
  try {
    if (!sample || !sample->formatDescription())
      throw EngineError::unspecified("CMSampleBufferGetFormatDescription");
    addSampleDiagnostics(sample, "input");
    const MediaTime t = translateSampleTime(sample->presentationTimeStamp());
    const MediaTime duration = sample->duration();
    BLOG_INFO("%s encoding sample %s %s", _name.c_str(), secondsText(t).c_str(),
              secondsText(duration).c_str());
    // A platform exception is not caught here: it ends the step and the queue's catcher drops it.
    _sampleOffTimeLine = false;
    handleAppend(sample, t);
    // Moved only after the hook, which needs the previous end to measure the gap before this
    // sample. If the hook throws, the old end stays.
    if (!_sampleOffTimeLine) _lastInputSampleTime = t + duration;
  } catch (const Error& error) {
    BLOG_INFO("exception in Encoder::append");
    if (_sampleCallback) _sampleCallback(error, nullptr);
  }
}

MediaTime Encoder::translateSampleTime(const MediaTime& pts) {
  if (!_startTime) throw EngineError::unspecified("start not called");
  // With a start time of 100 s and a session duration of 12 s, a sample at 103.5 s lands at 15.5
  // s. One stamped before the start in a first segment, whose session duration is zero, comes out
  // negative.
  const MediaTime t = (pts - *_startTime) + _sessionDuration;
  BLOG_INFO("%s %s %s -> %s", getDerivedType().c_str(), _name.c_str(), secondsText(pts).c_str(),
            secondsText(t).c_str());
  return t;
}

}  // namespace brevant

/*
 * Gives recordings that run side by side one common start time. A start arms a shared promise and
 * a time-out, the waiting sessions report the presentation times of their samples, and once no
 * registered session is missing the promise is fulfilled and the latest reported time is handed
 * back. Sessions must be registered before they start, and a stop ends the wait for all of them.
 * The promise and the time-out item are set and dropped together, so either one shows that a start
 * is in progress.
 */
#include "Mp4Writer/TimeAligner.h"

#include <algorithm>
#include <chrono>

#include "Utils/EngineError.h"
#include "Utils/Ext.h"
#include "Utils/GlobalSettings.h"
#include "Utils/Log.h"
#include "Utils/PromiseSafe.h"

namespace brevant {

namespace {
constexpr int64_t kDefaultStartTimeoutMsec = 10000;
}

TimeAligner& TimeAligner::instance() {
  // Never destroyed: sessions may still ask it while the process exits.
  static TimeAligner* const aligner = new TimeAligner();
  return *aligner;
}

std::unique_ptr<TimeAligner> TimeAligner::makeForTesting() {
  return std::unique_ptr<TimeAligner>(new TimeAligner());
}

TimeAligner::TimeAligner() : _dispatch(makeQueue("com.tesmora.brevant.aligner")) {}

TimeAligner::~TimeAligner() {
  _dispatch->sync([this] {
    if (_startPromiseTuple) _startPromiseTuple->second.reject(EngineError::unspecified("time aligner: start cancelled"));
    stopTimer();
  });
}

std::optional<MediaTime> TimeAligner::sessionDurationMax() {
  std::optional<MediaTime> result;
  _dispatch->sync([&] {
    for (const auto& [id, duration] : _sessions) {
      // Keeps the shorter duration: 10 s and 4 s give 4 s.
      if (!result || MediaTime::compare(duration, *result) < 0) result = duration;
    }
  });
  return result;
}

void TimeAligner::registerSession(const std::string& sessionId, const MediaTime& duration) {
  Log::info(sessionId, __FILE__, "registerSession(_:_:)");
  _dispatch->sync([&] { _sessions[sessionId] = duration; });
}

void TimeAligner::unregisterSession(const std::string& sessionId) {
  Log::info(sessionId, __FILE__, "unregisterSession(_:)");
  _dispatch->sync([&] {
    _sessions.erase(sessionId);
    _startingTimes.erase(sessionId);
    _recordingSession.erase(sessionId);
  });
}

std::optional<MediaTime> TimeAligner::syncStartingTime(const MediaTime& time, const std::string& sessionId) {
  Log::info(sessionId, __FILE__, "syncStartingTime(with:for:)");
  std::optional<MediaTime> result;
  _dispatch->sync([&] {
    auto rec = _recordingSession.find(sessionId);
    if (rec == _recordingSession.end() || !rec->second) return;
    BLOG_INFO("setting startingTimes for session %s to %s", sessionId.c_str(), time.description().c_str());
    _startingTimes[sessionId] = time;
    // _startingTimes holds registered sessions only, so equal sizes mean that none is missing.
    // With A and B registered, A reporting 5.0 s gets none, B reporting 5.2 s gets 5.2 s, and A's
    // next report of 5.03 s gets 5.2 s as well.
    if (_sessions.size() != _startingTimes.size()) return;
    // Must come before stopTimer, which drops the resolver. Later reports find no promise here but
    // still get a time.
    if (_startPromiseTuple) _startPromiseTuple->second.fulfill();
    stopTimer();
    for (const auto& [id, t] : _startingTimes) {
      if (!result || MediaTime::compare(t, *result) > 0) result = t;
    }
  });
  return result;
}

Promise<void> TimeAligner::startRecord(const std::string& sessionId, const MediaTime& duration) {
  Log::info(sessionId, __FILE__, "startRecord(for:duration:)");
  return then_safe(Promise<void>::fulfilled(), _dispatch, [this, sessionId, duration]() -> Promise<void> {
    startTimer();
    auto it = _sessions.find(sessionId);
    // An unregistered session gets the shared promise too, but it is not marked as recording, so
    // its reports are ignored.
    if (it != _sessions.end()) {
      it->second = duration;
      _recordingSession[sessionId] = true;
    }
    return _startPromiseTuple->first;
  });
}

Promise<void> TimeAligner::stopRecord(const std::string& sessionId) {
  Log::info(sessionId, __FILE__, "stopRecord(for:)");
  return then_safe(Promise<void>::fulfilled(), _dispatch, [this, sessionId]() {
    if (_recordingSession.find(sessionId) == _recordingSession.end()) return;
    // Clears the mark of every session, not just this one: each has to call startRecord again
    // before its reports count.
    for (auto& [id, recording] : _recordingSession) recording = false;
    _startingTimes.clear();
    // Whoever still waits on the dropped start gets an answer.
    if (_startPromiseTuple) _startPromiseTuple->second.reject(EngineError::unspecified("time aligner: start cancelled"));
    stopTimer();
  });
}

void TimeAligner::startTimer() {
  Log::info("", __FILE__, "startTimer()");
  if (_wiDelayedReject) return;
  _startPromiseTuple = Promise<void>::pending();
  int64_t timeoutMsec = GlobalSettings::getInt64("sinkStartTimeout").value_or(kDefaultStartTimeoutMsec);
  timeoutMsec = std::max<int64_t>(timeoutMsec, 0);
  // Each start has its own item. The queued block is not withdrawn, so a late one from an earlier
  // start finds its own flag set and leaves the newer start alone. The flag is read before `this`
  // is used, because the block may run after the aligner is gone.
  auto item = std::make_shared<DelayedReject>();
  _wiDelayedReject = item;
  _dispatch->asyncAfter(DispatchQueue::Clock::now() + std::chrono::milliseconds(timeoutMsec),
                        [this, item, timeoutMsec] {
                          if (!item->cancelled) timeoutFired(item, timeoutMsec);
                        });
}

void TimeAligner::timeoutFired(const std::shared_ptr<DelayedReject>& item, int64_t timeoutMsec) {
  if (item->cancelled) return;
  for (const auto& [id, recording] : _recordingSession) {
    if (!recording) return;  // held: decided by a report or ended by a stop
  }
  if (!_startPromiseTuple) return;
  // Copied out first, because stopTimer resets the pair that holds it.
  Resolver<void> resolver = _startPromiseTuple->second;
  stopTimer();
  resolver.reject(EngineError::generate(
      EngineError::Values::unspecified,
      "time aligner: session timed out to start after " + std::to_string(timeoutMsec) + " msec", __FILE__,
      __LINE__, "startTimer()"));
}

void TimeAligner::stopTimer() {
  Log::info("", __FILE__, "stopTimer()");
  _startPromiseTuple.reset();
  if (_wiDelayedReject) _wiDelayedReject->cancelled = true;
  _wiDelayedReject.reset();
}

}  // namespace brevant

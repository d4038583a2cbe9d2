// The process-wide aligner of the start times of simultaneous recordings.
//
// Every field lives on the serial queue "com.tesmora.brevant.aligner": registration, reports and the
// duration read run synchronously on it (never call them from that queue's blocks), starts and stops run
// as promise steps on it, and so does the start time-out.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Media/MediaTime.h"
#include "Platform/Promise/Promise.h"

namespace brevant {

class TimeAligner {
 public:
  // The one shared aligner, made on first use.
  static TimeAligner& instance();
  // A private aligner for tests; the engine only ever uses instance().
  static std::unique_ptr<TimeAligner> makeForTesting();

  ~TimeAligner();
  TimeAligner(const TimeAligner&) = delete;
  TimeAligner& operator=(const TimeAligner&) = delete;

  // The smallest of the registered durations (the length that precedes a new segment in every file);
  // none when no session is registered.
  std::optional<MediaTime> sessionDurationMax();

  void registerSession(const std::string& sessionId, const MediaTime& duration);
  void unregisterSession(const std::string& sessionId);
  // Reports a sample's presentation time while the session waits to start; the start time of this
  // session once every registered session has reported, otherwise none (the caller drops the sample).
  std::optional<MediaTime> syncStartingTime(const MediaTime& time, const std::string& sessionId);
  // The one start that every waiting session shares: fulfilled when the start is decided, rejected on
  // the time-out ("sinkStartTimeout") or when a stop drops it.
  Promise<void> startRecord(const std::string& sessionId, const MediaTime& duration);
  Promise<void> stopRecord(const std::string& sessionId);

 private:
  TimeAligner();

  struct DelayedReject {
    bool cancelled = false;
  };

  void startTimer();
  void stopTimer();
  void timeoutFired(const std::shared_ptr<DelayedReject>& item, int64_t timeoutMsec);

  std::map<std::string, MediaTime> _sessions;
  std::map<std::string, bool> _recordingSession;
  std::map<std::string, MediaTime> _startingTimes;
  DispatchQueuePtr _dispatch;
  std::optional<std::pair<Promise<void>, Resolver<void>>> _startPromiseTuple;
  std::shared_ptr<DelayedReject> _wiDelayedReject;
};

}  // namespace brevant

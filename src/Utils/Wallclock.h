// The engine's clock (system uptime as a media time) and the elapsed-time probe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Platform/Media/MediaTime.h"

namespace brevant {

// Stateless; any thread.
class Wallclock {
 public:
  Wallclock() = delete;
  // The uptime (CLOCK_MONOTONIC) made into a media time with MediaTime::makeWithSeconds.
  static MediaTime currentTime() { return currentTime(30000); }
  static MediaTime currentTime(int32_t timescale);
};

// Seconds since 1970 on the wall clock.
double wallSeconds();

// Logs at info level when an operation took longer than a threshold. Not synchronised: one operation
// uses it at a time, on whatever thread that operation runs.
class TimeWatch {
 public:
  // threshold in seconds; since: start in seconds since 1970 (default now).
  explicit TimeWatch(std::string reason, double threshold = 0, std::optional<double> since = std::nullopt);

  // Logs "<reason> <message> elapsed <ms> ms" when (since - start) > threshold (given, else the
  // watch's own). reset: the start becomes the current time, read afresh.
  void print(std::optional<double> threshold = std::nullopt, const std::string& message = "",
             bool reset = false, std::optional<double> since = std::nullopt);

  double start() const { return _ti; }
  const std::string& reason() const { return _reason; }
  double threshold() const { return _threshold; }

 private:
  double _ti;
  std::string _reason;
  double _threshold;
};

}  // namespace brevant

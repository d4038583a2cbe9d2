/*
 * Reads the uptime and wall clocks, and logs an operation whose wall-clock duration exceeds a
 * limit.
 */
#include "Utils/Wallclock.h"

#include <time.h>

#include "Utils/Log.h"

namespace brevant {

MediaTime Wallclock::currentTime(int32_t timescale) {
  return MediaTime::makeWithSeconds(monotonicSeconds(), timescale);
}

double wallSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

TimeWatch::TimeWatch(std::string reason, double threshold, std::optional<double> since)
    : _ti(since ? *since : wallSeconds()), _reason(std::move(reason)), _threshold(threshold) {}

void TimeWatch::print(std::optional<double> threshold, const std::string& message, bool reset,
                      std::optional<double> since) {
  const double elapsed = (since ? *since : wallSeconds()) - _ti;
  // A given threshold of 0 counts as given, since presence is tested, not value. An elapsed time
  // equal to the limit stays silent.
  const double limit = threshold ? *threshold : _threshold;
  // NaN compares false, so it never reports.
  if (elapsed > limit && Log::IsINFOEnabled()) {
    // Cut, not rounded: 1.2345 s is logged as 1234 ms.
    const int64_t ms = int64_t(elapsed * 1000);
    Log::info(_reason + " " + message + " elapsed " + std::to_string(ms) + " ms", __FILE__,
              "print(threshold:message:reset:since:)");
  }
  // Runs whether or not a line was logged.
  if (reset) _ti = wallSeconds();
}

}  // namespace brevant

/*
 * Works out how far apart grabs are and when the next one is due.
 */
#include "Platform/Display/FramePacer.h"

#include <algorithm>

namespace brevant::x11 {

double FramePacer::interval(double minimumFrameTime, double frameInterval, double refreshRate) {
  const double asked = std::max(minimumFrameTime, frameInterval);
  const double refreshPeriod = refreshRate > 0 ? 1.0 / refreshRate : 1.0 / 60.0;
  return std::max(asked, refreshPeriod);
}

void FramePacer::advance(Clock::duration period, Clock::time_point now) {
  _next += period;
  // With a 10 ms period and `_next` now at 100, a `now` of 105 keeps 100, while 115 moves it to
  // 125.
  if (_next + period < now) _next = now + period;
}

}  // namespace brevant::x11

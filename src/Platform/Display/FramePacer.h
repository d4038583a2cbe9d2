// The X11 display stream's pacer (internal to the display layer; used on the grab thread).
#pragma once

#include <chrono>

namespace brevant::x11 {

// When the next grab is due.
class FramePacer {
 public:
  using Clock = std::chrono::steady_clock;
  // Seconds between grabs: the longest of the stream's minimum frame time, its consumers' interval and
  // the display's refresh period (a display without a refresh rate counts as 60 Hz).
  static double interval(double minimumFrameTime, double frameInterval, double refreshRate);

  explicit FramePacer(Clock::time_point first) : _next(first) {}
  Clock::time_point next() const { return _next; }
  // After the tick that was due: the next one is a period later, or a period after `now` when the loop
  // fell more than a period behind (no burst to catch up).
  void advance(Clock::duration period, Clock::time_point now);

 private:
  Clock::time_point _next;
};

}  // namespace brevant::x11

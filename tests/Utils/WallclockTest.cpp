// The uptime clock and the elapsed-time probe.
#include <gtest/gtest.h>

#include <cmath>

#include "Utils/Wallclock.h"
#include "UtilsTestSupport.h"

namespace brevant {
namespace {

// Checks the uptime clock and the probe that logs how long something took. The clock has no fixed
// expected value, so its readings are held between two plain monotonic readings. TimeWatch
// receives its start and end as arguments, which makes the elapsed time exact without real delays.
// A threshold given to print takes the place of the watch's own.
TEST(Wallclock, UptimeInTheAskedTimescale) {
  const double before = monotonicSeconds();
  const MediaTime t = Wallclock::currentTime();
  const MediaTime ms = Wallclock::currentTime(1000);
  const double after = monotonicSeconds();
  EXPECT_EQ(t.timescale, 30000);
  EXPECT_TRUE(t.isNumeric());
  EXPECT_EQ(t.epoch, 0);
  // The lower bound is rounded down to a whole tick, because the conversion may place the reading
  // up to one tick below the time it was taken from.
  EXPECT_GE(t.seconds(), std::floor(before * 30000) / 30000);
  EXPECT_LE(t.seconds(), after + 1.0 / 30000);
  EXPECT_EQ(ms.timescale, 1000);
  EXPECT_LE(ms.seconds(), after + 0.001);
  EXPECT_EQ(MediaTime::makeWithSeconds(1.5, 30000).value, 45000);  // the conversion currentTime uses
}

TEST(TimeWatch, ReportsOnlyStrictlyAboveTheThreshold) {
  struct Case {
    double threshold;
    std::optional<double> given;
    double elapsed;
    const char* message;
    const char* expected;  // null: nothing logged
  };
  // The comparison uses the exact time, not the printed one: 0.1004 s is above 0.1 and is logged,
  // though it reads 100 ms. In the last two threshold cases the given value decides: 0.375 passes
  // 0.2 despite the watch's 5, and 0.3 fails 0.5 despite its 0. A negative time is never above the
  // threshold, and NaN compares false with everything.
  const Case cases[] = {
      {0.1,
       {},
       0.25,
       "stop",
       "<I> Wallclock.cpp:print(threshold:message:reset:since:) - op stop elapsed 250 ms"},
      {0.1, {}, 0.25, "", "<I> Wallclock.cpp:print(threshold:message:reset:since:) - op  elapsed 250 ms"},
      {0.1, {}, 0.1, "m", nullptr},
      {0.1, {}, 0.1004, "m", "<I> Wallclock.cpp:print(threshold:message:reset:since:) - op m elapsed 100 ms"},
      {0, {}, 0.0625, "m", "<I> Wallclock.cpp:print(threshold:message:reset:since:) - op m elapsed 62 ms"},
      {0, {}, -0.5, "m", nullptr},
      {0, {}, 0, "m", nullptr},
      {5, 0.2, 0.375, "m", "<I> Wallclock.cpp:print(threshold:message:reset:since:) - op m elapsed 375 ms"},
      {0, 0.5, 0.3, "m", nullptr},
      {0, {}, std::nan(""), "m", nullptr},
  };
  const double start = 1024.0;  // sums with the elapsed times below stay exact
  for (const auto& c : cases) {
    test::LogCapture capture;
    TimeWatch watch("op", c.threshold, start);
    watch.print(c.given, c.message, false, start + c.elapsed);
    const auto messages = capture.messages();
    if (c.expected) {
      // Asserted because the next line reads the first message.
      ASSERT_EQ(messages.size(), 1u) << c.elapsed;
      EXPECT_EQ(messages[0], c.expected);
    } else {
      EXPECT_TRUE(messages.empty()) << c.elapsed << " " << (messages.empty() ? "" : messages[0]);
    }
  }
}

TEST(TimeWatch, ResetRestartsFromTheCurrentTime) {
  TimeWatch watch("op", 0, 1000.0);  // started long ago
  const double before = wallSeconds();
  watch.print(std::nullopt, "", true, 2000.0);
  EXPECT_GE(watch.start(), before) << "the new start is now, not the given end";
  // Created after the resetting print, so only the second print is counted.
  test::LogCapture capture;
  // The end is derived from the new start, so the result is 200 ms however long the test itself
  // takes.
  watch.print(std::nullopt, "m", false, watch.start() + 0.2);
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_NE(capture.messages()[0].find(" elapsed 200 ms"), std::string::npos) << capture.messages()[0];
}

}  // namespace
}  // namespace brevant

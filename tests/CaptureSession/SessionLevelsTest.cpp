// The audio level meter across captures of one session, with the fake microphone and a host window on
// the test desktop: the levels a meter reports are those of the capture it runs on, never ones left
// from an earlier capture of the same microphone.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "SessionTestSupport.h"
#include "support/XTestClient.h"

namespace brevant::test {
namespace {

// The level of the fake microphone's tone on both its channels: the RMS of a sine, in percent.
bool isTone(const std::vector<float>& levels, double amplitude) {
  const double level = amplitude / std::sqrt(2.0) * 100;
  return levels.size() == 2 && std::fabs(levels[0] - level) < 0.2 && std::fabs(levels[1] - level) < 0.2;
}

class SessionLevelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "needs the test desktop (tests/env/with-desktop)";
    x = std::make_unique<XTestClient>(display);
    ASSERT_TRUE(x->ok());
    host = x->createWindow(0, 0, 320, 240);
    fakes.microphones->add(mic);
    sut = std::make_unique<SessionUnderTest>(fakes.devices());
    sut->delegate = recorder;
    sut->session->setDelegate(recorder);
    ASSERT_TRUE(sut->call([](AggregateSession& s) { s.setAudioDevice("mic"); }).ok);
  }
  void TearDown() override {
    if (sut) sut->shutDown();
  }
  void startPreview() {
    const Report r = sut->call([this](AggregateSession& s) { s.startPreview(host); });
    ASSERT_TRUE(r.ok) << r.text();
  }
  void stopPreview() {
    ASSERT_TRUE(sut->call([](AggregateSession& s) { s.stopPreview(); }).ok);
  }
  // The reports from `from` on, once one of them is the tone at `amplitude`.
  std::vector<std::vector<float>> untilTone(size_t from, double amplitude) {
    auto since = [&] {
      const auto all = recorder->values();
      return std::vector<std::vector<float>>(all.begin() + long(std::min(from, all.size())), all.end());
    };
    EXPECT_TRUE(eventually(
        [&] {
          for (const auto& l : since())
            if (isTone(l, amplitude)) return true;
          return false;
        },
        10))
        << "no level of the tone at " << amplitude;
    return since();
  }

  std::unique_ptr<XTestClient> x;
  xcb_window_t host = 0;
  FakeDevices fakes;
  FakeCaptureDevicePtr mic = FakeCaptureDevice::microphone("mic");
  std::shared_ptr<LevelDelegate> recorder = std::make_shared<LevelDelegate>();
  std::unique_ptr<SessionUnderTest> sut;
};

TEST_F(SessionLevelsTest, TheFirstLevelsOfACaptureAreItsOwn) {
  constexpr double kLoud = 0.5, kQuiet = 0.05;
  mic->amplitude = kLoud;
  ASSERT_NO_FATAL_FAILURE(startPreview());
  untilTone(0, kLoud);
  ASSERT_NO_FATAL_FAILURE(stopPreview());

  // A new capture whose microphone has sent nothing yet has no levels to report: its ticks report
  // nothing (neither the capture before nor silence) until its own come.
  mic->amplitude = kQuiet;
  mic->withhold = true;
  size_t from = recorder->count();
  ASSERT_NO_FATAL_FAILURE(startPreview());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // six ticks
  EXPECT_EQ(recorder->count(), from) << "a tick before the new capture's first buffer reported";
  mic->withhold = false;
  const auto reports = untilTone(from, kQuiet);
  ASSERT_FALSE(reports.empty());
  EXPECT_TRUE(isTone(reports.front(), kQuiet)) << "the first report of the new capture";
  for (const auto& l : reports) EXPECT_FALSE(isTone(l, kLoud)) << "a level of the capture before";

  // The meter started again on the running capture reports its levels at once, also while no new
  // buffer comes.
  mic->withhold = true;
  from = recorder->count();
  ASSERT_NO_FATAL_FAILURE(startPreview());
  ASSERT_TRUE(eventually([&] { return recorder->count() > from; }, 10));
  EXPECT_TRUE(isTone(recorder->values()[from], kQuiet)) << "the first tick of the started meter";
  mic->withhold = false;
  ASSERT_NO_FATAL_FAILURE(stopPreview());
}

}  // namespace
}  // namespace brevant::test

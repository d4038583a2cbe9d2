// Left-button releases on a private X server, made with xdotool: one report per release of button 1 at
// the pointer's position in the display space, none for other buttons.
#include <gtest/gtest.h>

#include <mutex>
#include <utility>
#include <vector>

#include "Platform/System/MouseMonitor.h"
#include "support/Eventually.h"
#include "support/XvfbServer.h"

namespace brevant {
namespace {

class MouseMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server = test::XvfbServer::start(1920, 1080, &why);
    if (!server) GTEST_SKIP() << why;
    monitor = MouseMonitor::startLeftMouseUp(
        [this](double x, double y) {
          std::lock_guard<std::mutex> lock(mutex);
          clicks.emplace_back(x, y);
        },
        server->display());
    ASSERT_TRUE(monitor);
  }
  void run(const std::vector<std::string>& argv) { ASSERT_EQ(server->run(argv), 0); }
  std::vector<std::pair<double, double>> seen() {
    std::lock_guard<std::mutex> lock(mutex);
    return clicks;
  }

  std::unique_ptr<test::XvfbServer> server;
  std::unique_ptr<MouseMonitor> monitor;
  std::mutex mutex;
  std::vector<std::pair<double, double>> clicks;
};

TEST_F(MouseMonitorTest, OneReportPerLeftReleaseOnlyAtThePointer) {
  run({"xdotool", "mousemove", "512", "300", "click", "3", "click", "2", "click", "1"});
  ASSERT_TRUE(test::eventually([&] { return !seen().empty(); }));
  // A later click marks the end: the buttons before it gave nothing more.
  run({"xdotool", "mousemove", "7", "1079", "click", "1"});
  ASSERT_TRUE(test::eventually([&] { return seen().size() >= 2; }));
  EXPECT_EQ(seen(), (std::vector<std::pair<double, double>>{{512, 300}, {7, 1079}}));
}

TEST_F(MouseMonitorTest, PositionsAreMeasuredFromTheMainDisplay) {
  run({"xrandr", "--setmonitor", "right", "960/254x1080/286+960+0", "screen"});
  run({"xrandr", "--setmonitor", "left", "960/254x1080/286+0+0", "none"});
  run({"xrandr", "--output", "screen", "--primary"});
  run({"xdotool", "mousemove", "1000", "100", "click", "1"});
  run({"xdotool", "mousemove", "100", "200", "click", "1"});
  ASSERT_TRUE(test::eventually([&] { return seen().size() >= 2; }));
  EXPECT_EQ(seen(), (std::vector<std::pair<double, double>>{{40, 100}, {-860, 200}}));
}

TEST(MouseMonitorNoServer, IsNullWithoutAnXServer) {
  EXPECT_FALSE(MouseMonitor::startLeftMouseUp([](double, double) {}, ":9999"));
}

}  // namespace
}  // namespace brevant

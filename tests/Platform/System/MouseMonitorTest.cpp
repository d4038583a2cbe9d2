// Left-button releases on a private X server, made with xdotool: one report per release of the button
// that acts as left (button 1 unless the pointer mapping says otherwise) at the pointer's position in the
// display space, none for other buttons; one monitor per server for the whole process, whose
// subscriptions end with their owners.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "Platform/System/MouseMonitor.h"
#include "support/Eventually.h"
#include "support/XvfbServer.h"

namespace brevant {
namespace {

// Descriptors of this process that are sockets.
int openSockets() {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (const dirent* e = readdir(dir)) {
      char target[64] = {};
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      if (readlink(link.c_str(), target, sizeof(target) - 1) > 0 &&
          std::string(target).rfind("socket:", 0) == 0)
        ++n;
    }
    closedir(dir);
  }
  return n;
}

class MouseMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server = test::XvfbServer::start(1920, 1080, &why);
    if (!server) GTEST_SKIP() << why;
    listen();
  }
  // The server's monitor, with a subscription that keeps every click.
  void listen() {
    monitor = MouseMonitor::forDisplay(server->display());
    ASSERT_TRUE(monitor);
    subscription = monitor->subscribe([this](double x, double y) {
      std::lock_guard<std::mutex> lock(mutex);
      clicks.emplace_back(x, y);
    });
  }
  void run(const std::vector<std::string>& argv) { ASSERT_EQ(server->run(argv), 0); }
  std::vector<std::pair<double, double>> seen() {
    std::lock_guard<std::mutex> lock(mutex);
    return clicks;
  }

  std::unique_ptr<test::XvfbServer> server;
  std::mutex mutex;
  std::vector<std::pair<double, double>> clicks;
  MouseMonitorPtr monitor;
  std::unique_ptr<MouseMonitor::Subscription> subscription;  // ends first
};

TEST_F(MouseMonitorTest, OneReportPerLeftReleaseOnlyAtThePointer) {
  run({"xdotool", "mousemove", "512", "300", "click", "3", "click", "2", "click", "1"});
  ASSERT_TRUE(test::eventually([&] { return !seen().empty(); }));
  // A later click marks the end: the buttons before it gave nothing more.
  run({"xdotool", "mousemove", "7", "1079", "click", "1"});
  ASSERT_TRUE(test::eventually([&] { return seen().size() >= 2; }));
  EXPECT_EQ(seen(), (std::vector<std::pair<double, double>>{{512, 300}, {7, 1079}}));
}

// The button reported is the one that acts as left under the server's pointer mapping as it stands at
// the click: a mapping changed while the monitor runs, and one set before a monitor starts. xdotool
// clicks physical buttons.
TEST_F(MouseMonitorTest, TheButtonThatActsAsLeftUnderThePointerMappingIsReported) {
  struct Step {
    const char* mapping;  // for xmodmap, set before the step's clicks
    bool newMonitor;      // the monitor is made again after the mapping is set
    const char* left;     // the physical button that acts as left
    const char* others[2];
  };
  const Step steps[] = {
      {"pointer = 3 2 1", false, "3", {"1", "2"}},  // left-handed
      {"pointer = 1 2 3", false, "1", {"3", "2"}},
      {"pointer = 3 1 2", false, "2", {"1", "3"}},  // not its own inverse
      {"pointer = 3 2 1", true, "3", {"1", "2"}},
  };
  std::vector<std::pair<double, double>> expected;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.mapping);
    std::string said;  // xmodmap warns that it maps only the first three buttons
    ASSERT_EQ(server->run({"xmodmap", "-e", step.mapping}, &said), 0) << said;
    if (step.newMonitor) {
      subscription.reset();
      monitor.reset();
      ASSERT_NO_FATAL_FAILURE(listen());
    }
    const double n = double(expected.size());
    run({"xdotool", "mousemove", "300", "400", "click", step.others[0], "click", step.others[1]});
    run({"xdotool", "mousemove", std::to_string(10 + int(n)), "20", "click", step.left});
    expected.emplace_back(10 + n, 20);
    // The left click marks the end of the step: the others before it gave nothing.
    ASSERT_TRUE(test::eventually([&] { return seen().size() >= expected.size(); }));
    EXPECT_EQ(seen(), expected);
  }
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

// Every subscriber of the server's one monitor gets every click over one X connection; a subscription
// destroyed is gone from the monitor, also one that ends itself inside its handler.
TEST_F(MouseMonitorTest, SubscribersShareOneConnectionAndLeaveWhenDestroyed) {
  const int sockets = openSockets();
  EXPECT_EQ(MouseMonitor::forDisplay(server->display()), monitor) << "one monitor per server";

  constexpr int kCount = 50;
  std::atomic<int> calls{0};
  std::vector<std::unique_ptr<MouseMonitor::Subscription>> many;
  for (int i = 0; i < kCount; ++i) many.push_back(monitor->subscribe([&](double, double) { ++calls; }));
  std::unique_ptr<MouseMonitor::Subscription> once;
  std::atomic<int> onceCalls{0};
  once = monitor->subscribe([&](double, double) {
    ++onceCalls;
    once.reset();
  });
  EXPECT_EQ(monitor->subscriptionCount(), size_t(kCount + 2));
  EXPECT_EQ(openSockets(), sockets);

  run({"xdotool", "mousemove", "5", "6", "click", "1"});
  ASSERT_TRUE(test::eventually([&] { return seen().size() == 1 && calls.load() == kCount; }));
  EXPECT_EQ(onceCalls.load(), 1);
  EXPECT_EQ(monitor->subscriptionCount(), size_t(kCount + 1));

  many.clear();
  EXPECT_EQ(monitor->subscriptionCount(), 1u);
  run({"xdotool", "mousemove", "7", "8", "click", "1"});
  ASSERT_TRUE(test::eventually([&] { return seen().size() == 2; }));
  EXPECT_EQ(calls.load(), kCount);
  EXPECT_EQ(onceCalls.load(), 1);
}

// The connection lives while someone holds the monitor; the next holder gets a monitor anew.
TEST_F(MouseMonitorTest, TheLastHolderClosesTheConnection) {
  const int sockets = openSockets();
  subscription.reset();
  monitor.reset();
  EXPECT_TRUE(test::eventually([&] { return openSockets() == sockets - 1; }));
  ASSERT_NO_FATAL_FAILURE(listen());
  EXPECT_EQ(openSockets(), sockets);
  run({"xdotool", "mousemove", "9", "9", "click", "1"});
  ASSERT_TRUE(test::eventually([&] { return seen().size() == 1; }));
}

TEST(MouseMonitorNoServer, IsNullWithoutAnXServer) {
  EXPECT_FALSE(MouseMonitor::forDisplay(":9999"));
}

}  // namespace
}  // namespace brevant

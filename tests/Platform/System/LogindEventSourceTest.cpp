// Sleep, wake and screen lock from a stand-in logind on a bus of the test's own: what the owner of
// org.freedesktop.login1 signals is observed, the same signal from another sender is not, and the sleep
// delay inhibitor is let go once the observers have run and taken again on wake.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "Platform/LogSink.h"
#include "Platform/System/LogindEventSource.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/PrivateBus.h"
#include "support/TestFiles.h"

namespace brevant {
namespace {

using testing::ChildProcess;
using testing::PrivateBus;

// Platform log lines, kept for the checks (the sink must outlive every thread that logs).
class LineSink : public LogSink {
 public:
  bool enabled(LogLevel) const noexcept override { return true; }
  void write(LogLevel level, std::string_view message, std::string_view, int, std::string_view) override {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(std::to_string(int(level)) + " " + std::string(message));
  }
  bool has(const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};
LineSink& sink() {
  static auto* s = new LineSink();
  return *s;
}

class Recorder {
 public:
  std::function<void(bool)> observer() {
    return [this](bool v) {
      std::lock_guard<std::mutex> lock(_mutex);
      _values.push_back(v);
    };
  }
  std::vector<bool> values() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _values;
  }

 private:
  std::mutex _mutex;
  std::vector<bool> _values;
};

class LogindEventSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setLogSink(&sink());
    bus = PrivateBus::start();
    if (!bus) GTEST_SKIP() << "dbus-daemon is not available";
    logind = std::make_unique<ChildProcess>(std::string(BREVANT_BINARY_DIR) + "/fake_logind",
                                            std::vector<std::string>{bus->address()});
    ASSERT_TRUE(logind->started());
    ASSERT_EQ(logind->readLine(), "ready");
  }

  // Waits for a line of the stand-in; lines it printed in between are kept for later waits.
  bool waitFor(const std::string& text) {
    for (auto it = pending.begin(); it != pending.end(); ++it)
      if (*it == text) {
        pending.erase(it);
        return true;
      }
    for (std::string l = logind->readLine(); !l.empty(); l = logind->readLine()) {
      if (l == text) return true;
      pending.push_back(l);
    }
    return false;
  }

  void command(const std::string& line) {
    ASSERT_TRUE(logind->writeLine(line));
    ASSERT_TRUE(waitFor("ok")) << line;
  }

  // A signal sent from a connection that does not own org.freedesktop.login1.
  void foreignSignal(const std::string& path, const std::string& member, const std::string& arg = {}) {
    std::string cmd = "dbus-send --bus=" + testing::shellQuote(bus->address()) + " --type=signal " + path +
                      " " + member + (arg.empty() ? "" : " " + arg);
    ASSERT_EQ(testing::runCommand(cmd), 0) << cmd;
  }

  // Every source's session lookup, matches and inhibitor are in place.
  static bool ready(LogindEventSource& source) {
    auto s = source.status();
    return s.connected && s.ownerKnown && s.inhibiting && s.sessionWatched;
  }

  std::unique_ptr<PrivateBus> bus;
  std::unique_ptr<ChildProcess> logind;
  std::vector<std::string> pending;
};

TEST_F(LogindEventSourceTest, SleepAndWakeReleaseAndRetakeTheInhibitor) {
  LogindEventSource source(bus->address());
  Recorder sleeps, locks;
  const uint64_t token = source.addSleepObserver(sleeps.observer());
  source.addScreenLockObserver(locks.observer());
  ASSERT_TRUE(waitFor("inhibited"));
  ASSERT_TRUE(test::eventually([&] { return ready(source); }));

  command("sleep 1");
  // The inhibitor goes only after the observers have run.
  ASSERT_TRUE(waitFor("released"));
  EXPECT_EQ(sleeps.values(), std::vector<bool>{true});
  EXPECT_TRUE(test::eventually([&] { return !source.status().inhibiting; }));

  command("sleep 0");
  ASSERT_TRUE(waitFor("inhibited"));
  EXPECT_EQ(sleeps.values(), (std::vector<bool>{true, false}));
  ASSERT_TRUE(test::eventually([&] { return source.status().inhibiting; }));

  // Removed: no further call.
  source.removeObserver(token);
  command("sleep 1");
  ASSERT_TRUE(waitFor("released"));
  command("sleep 0");
  EXPECT_EQ(sleeps.values(), (std::vector<bool>{true, false}));
  EXPECT_TRUE(locks.values().empty());
}

TEST_F(LogindEventSourceTest, ScreenLockIsOneFlagRaisedOnlyWhenItChanges) {
  LogindEventSource source(bus->address());
  Recorder locks;
  source.addScreenLockObserver(locks.observer());
  ASSERT_TRUE(test::eventually([&] { return ready(source); }));

  command("lock");
  ASSERT_TRUE(test::eventually([&] { return locks.values().size() == 1; }));
  command("hint 1");  // the state follows the request: no change
  command("unlock");
  ASSERT_TRUE(test::eventually([&] { return locks.values().size() == 2; }));
  command("hint 0");
  command("unlock");
  command("hint 1");  // a lock seen only through the hint
  ASSERT_TRUE(test::eventually([&] { return locks.values().size() == 3; }));
  command("lock");
  command("hint 0");
  ASSERT_TRUE(test::eventually([&] { return locks.values().size() == 4; }));
  EXPECT_EQ(locks.values(), (std::vector<bool>{true, false, true, false}));
  EXPECT_FALSE(source.status().locked);
}

TEST_F(LogindEventSourceTest, SignalsFromAnotherSenderRaiseNothing) {
  LogindEventSource source(bus->address());
  Recorder sleeps, locks;
  source.addSleepObserver(sleeps.observer());
  source.addScreenLockObserver(locks.observer());
  ASSERT_TRUE(test::eventually([&] { return ready(source); }));

  foreignSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager.PrepareForSleep", "boolean:true");
  foreignSignal("/org/freedesktop/login1/session/_31", "org.freedesktop.login1.Session.Lock");
  // Then the owner's: those before it, had they counted, would have been seen first.
  command("unlock");
  command("sleep 0");
  command("lock");
  ASSERT_TRUE(test::eventually([&] { return sleeps.values().size() == 1 && locks.values().size() == 1; }));
  EXPECT_EQ(sleeps.values(), std::vector<bool>{false});
  EXPECT_EQ(locks.values(), std::vector<bool>{true});
  EXPECT_TRUE(source.status().inhibiting);
}

// logind restarted: the new owner of the name is the one that counts, and gets the inhibitor.
TEST_F(LogindEventSourceTest, ANewOwnerOfTheNameIsFollowed) {
  LogindEventSource source(bus->address());
  Recorder sleeps;
  source.addSleepObserver(sleeps.observer());
  ASSERT_TRUE(test::eventually([&] { return ready(source); }));
  logind->kill9();
  ASSERT_TRUE(test::eventually([&] { return !source.status().ownerKnown; }));
  EXPECT_FALSE(source.status().inhibiting);

  logind = std::make_unique<ChildProcess>(std::string(BREVANT_BINARY_DIR) + "/fake_logind",
                                          std::vector<std::string>{bus->address()});
  pending.clear();
  ASSERT_TRUE(waitFor("ready"));
  ASSERT_TRUE(waitFor("inhibited"));
  ASSERT_TRUE(test::eventually([&] { return ready(source); }));
  command("sleep 1");
  ASSERT_TRUE(waitFor("released"));
  EXPECT_EQ(sleeps.values(), std::vector<bool>{true});
}

TEST(LogindEventSourceNoBus, WarnsOnceAndRaisesNothing) {
  setLogSink(&sink());
  testing::TempDir dir;
  Recorder sleeps;
  {
    LogindEventSource source("unix:path=" + dir.file("no-bus"));
    const uint64_t token = source.addSleepObserver(sleeps.observer());
    ASSERT_TRUE(test::eventually([] { return sink().has("system bus not reachable"); }));
    EXPECT_FALSE(source.status().connected);
    source.removeObserver(token);
  }
  EXPECT_TRUE(sleeps.values().empty());
}

}  // namespace
}  // namespace brevant

// The whole logger in a fresh process per scenario (it is process-wide and reads its settings once): the
// test program runs itself with LogChild.Scenario selected and the scenario in the environment, then
// reads the real log folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "Utils/GlobalSettings.h"
#include "Utils/Log.h"
#include "Utils/LogFileSet.h"
#include "UtilsTestSupport.h"

// Exercises the whole logger from outside: each LogProcess test prepares a temporary folder, has
// runChild start this same executable again, then checks the exit status and the files left
// behind. The scenario name and two folders travel to the child through environment variables, and
// a gtest filter selects LogChild.Scenario there. The child acts out the scenario, flushes the log
// and leaves with status 0, so a crash or a hang shows up as another status. In an ordinary run
// the scenario variable is unset and LogChild.Scenario skips itself.
extern char** environ;

namespace brevant {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;

const char* kScenarioVar = "BREVANT_LOG_SCENARIO";
const char* kDirVar = "BREVANT_LOG_DIR";
const char* kDir2Var = "BREVANT_LOG_DIR2";

// Runs one scenario in a child process; returns its exit status (or -1 when it had to be killed).
int runChild(const std::string& scenario, const std::string& dir, const std::string& dir2 = "") {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(kScenarioVar) + "=" + scenario);
  env.push_back(std::string(kDirVar) + "=" + dir);
  env.push_back(std::string(kDir2Var) + "=" + dir2);
  std::vector<char*> envp;
  // The pointers lead into the strings' own buffers, so env has to be complete before this loop. A
  // later push_back could move the strings and leave envp dangling.
  for (auto& e : env) envp.push_back(e.data());
  // posix_spawn finds the end of the environment by this null pointer, as it does for argv.
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=LogChild.Scenario";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);  // the child's test report
  const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns an error number and leaves no child to wait for. The value -2 keeps this
  // apart from -1, a child that started but did not exit by itself.
  if (spawned != 0) return -2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int status = 0;
  // With WNOHANG waitpid returns 0 while the child still runs and its pid once it has ended, so
  // the loop polls every 5 ms until the end or the 120 second limit.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // The blocking wait collects the killed child, which would otherwise stay behind as a
      // zombie.
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A child ended by a signal, such as a crash, has no exit status and gives -1 as well.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Splits at newlines and drops them. A final newline adds no empty entry: "a\nb\n" gives two
// lines, and an empty text gives none.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

// The child side: does what the scenario says, then ends the process without running the other tests.
TEST(LogChild, Scenario) {
  const char* scenario = std::getenv(kScenarioVar);
  if (!scenario) GTEST_SKIP() << "runs only as the child of a logger scenario";
  const std::string name = scenario;
  // runChild passes the folder together with the scenario, so this variable is set whenever the
  // test gets here. A string must not be built from a null pointer.
  const std::string dir = std::getenv(kDirVar);
  const std::string dir2 = std::getenv(kDir2Var) ? std::getenv(kDir2Var) : "";
  // Has to come before the first log line, because the log takes its folder from the settings when
  // it opens.
  GlobalSettings::setInstance(Value{{"logsDir", dir}});
  if (name == "shape") {
    Log::info("ready", "/src/Capture", "start()");
    Log::debug("ready", "/src/Capture", 42, "start()");
    Log::error("", "/src/Capture", "start()");
    // Level 3 stops at info, so the debug and verbose calls vanish; level 0 then silences even
    // errors. Only the three lines logged above may reach the file.
    Log::setLevel(3);
    Log::debug("hidden", "/src/Capture", 1, "start()");
    Log::verbose("hidden", "/src/Capture", 1, "start()");
    Log::setLevel(0);
    Log::error("hidden", "/src/Capture", "start()");
  } else if (name == "settingsOnce") {
    // The count given as text and the fractional size are the values that cannot be converted. The
    // rotation scenario passes 3.0 for the count, which is a whole number and is accepted.
    GlobalSettings::setInstance(Value{{"logsDir", dir}, {"logMaxFileCount", "3"}, {"logFileMaxSize", 1.5}});
    Log::info("first", "f", "g");
    // Makes sure the log is open under the first settings before they are replaced.
    Log::flushForTesting();
    GlobalSettings::setInstance(Value{{"logsDir", dir2}});
    Log::info("second", "f", "g");
  } else if (name == "unwritable") {
    // dir is read-only or holds debug.0.log -> /dev/full: every line fails; the process goes on.
    for (int i = 0; i < 2000; ++i) Log::error(std::string(200, 'x'), "f", "g");
    Log::flushForTesting();
    GlobalSettings::setInstance(Value{{"logsDir", dir2}});
    // Written directly, not through the logger, so the marker shows that the process got past all
    // the failing lines.
    test::writeFile(dir2 + "/alive", "yes");
  } else if (name == "rotation") {
    // Replaces the settings made above before anything is logged, so the log opens with these
    // limits.
    GlobalSettings::setInstance(
        Value{{"logsDir", dir}, {"logFileMaxSize", 300}, {"logMaxFileCount", 3.0}, {"logTruncate", true}});
    for (int i = 0; i < 40; ++i) Log::info("line " + std::to_string(i), "f", "g");
  } else if (name == "threads") {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < 300; ++i) Log::info("t" + std::to_string(t) + " " + std::to_string(i), "f", "g");
      });
    for (auto& th : threads) th.join();
  }
  Log::flushForTesting();
  // _exit does not flush the C streams, so it is done by hand first.
  std::fflush(nullptr);
  // Skips the rest of gtest, exit handlers and static destructors, so nothing after the scenario
  // can change the status or the folder.
  _exit(0);
}

TEST(LogProcess, LinesCarryUptimeDatePidAndMessage) {
  TempDir dir;
  ASSERT_EQ(runChild("shape", dir.path()), 0);
  const std::string text = readFile(dir.file("debug.0.log"));
  // Also protects the next substr, which throws when the text is shorter than the banner.
  ASSERT_EQ(text.substr(0, LogFileSet::kBanner.size()), LogFileSet::kBanner);
  const auto lines = linesOf(text.substr(LogFileSet::kBanner.size()));
  ASSERT_EQ(lines.size(), 3u) << text;
  // The head is the uptime in seconds, the date with four fraction digits, and the process id,
  // each followed by a blank.
  const std::string head = R"(^\d+\.\d+ \[\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\.\d{4}\] \[\d+\] )";
  const char* messages[] = {R"(<I> Capture:start\(\) - ready$)", R"(<D> Capture@42:start\(\) - ready$)",
                            R"(<E> Capture:start\(\) - $)"};
  for (size_t i = 0; i < 3; ++i)
    EXPECT_TRUE(std::regex_search(lines[i], std::regex(head + messages[i]))) << lines[i];
  EXPECT_FALSE(fs::exists(dir.file("debug.1.log")));
}

TEST(LogProcess, SettingsAreReadOnceWhenTheLogOpensAndUnconvertibleOnesCountAsAbsent) {
  TempDir dir, dir2;
  ASSERT_EQ(runChild("settingsOnce", dir.path(), dir2.path()), 0);
  const std::string text = readFile(dir.file("debug.0.log"));
  EXPECT_NE(text.find("first"), std::string::npos);
  EXPECT_NE(text.find("second"), std::string::npos) << "a later configuration does not move the log";
  EXPECT_TRUE(fs::is_empty(dir2.path()));
}

TEST(LogProcess, UnwritableLogNeverStopsTheProcess) {
  struct Case {
    const char* name;
    // Prepares the folder; returns the logs folder to use.
    std::string (*prepare)(const TempDir&);
  };
  const Case cases[] = {
      {"read-only folder",
       [](const TempDir& d) {
         chmod(d.path().c_str(), 0555);
         // Permissions do not bind root; /proc is a folder nobody can create files in.
         return geteuid() == 0 ? std::string("/proc") : d.path();
       }},
      {"full disk",
       [](const TempDir& d) {
         // /dev/full can be opened, but each write to it fails as on a full disk. The link makes
         // the logger's first file lead there.
         fs::create_symlink("/dev/full", d.file("debug.0.log"));
         return d.path();
       }},
      {"missing folder", [](const TempDir& d) { return d.file("missing"); }},
  };
  for (const auto& c : cases) {
    TempDir dir, dir2;
    const std::string folder = c.prepare(dir);
    EXPECT_EQ(runChild("unwritable", folder, dir2.path()), 0) << c.name;
    EXPECT_EQ(readFile(dir2.file("alive")), "yes") << c.name;
    // A failed write must not make the logger move on to a next file.
    EXPECT_FALSE(fs::exists(folder + "/debug.1.log")) << c.name;
  }
}

TEST(LogProcess, SizeAndCountFromTheSettingsBoundTheDiskUsed) {
  TempDir dir;
  // The letter o marks the old content, since none of the child's messages contains it.
  test::writeFile(dir.file("debug.0.log"), std::string(250, 'o'));  // emptied: logTruncate
  ASSERT_EQ(runChild("rotation", dir.path()), 0);
  std::string all;
  // Three files of at most 300 bytes hold 900. The date and message alone take more than 40 bytes
  // a line, so 40 lines need over 1600 and the first ones have to give way.
  for (int i = 0; i < 3; ++i) {
    const std::string text = readFile(dir.file("debug." + std::to_string(i) + ".log"));
    EXPECT_LE(text.size(), 300u) << i;
    EXPECT_EQ(text.find('o'), std::string::npos);
    all += text;
  }
  EXPECT_FALSE(fs::exists(dir.file("debug.3.log")));
  // The newline in the pattern shows that the last line was stored whole.
  EXPECT_NE(all.find(" - line 39\n"), std::string::npos) << "the newest lines are kept";
  EXPECT_EQ(all.find(" - line 0\n"), std::string::npos) << "the oldest were overwritten";
}

TEST(LogProcess, LinesOfEachThreadKeepTheirOrder) {
  TempDir dir;
  ASSERT_EQ(runChild("threads", dir.path()), 0);
  const auto lines = linesOf(readFile(dir.file("debug.0.log")));
  // next[t] is the number expected from thread t. Lines of different threads may mix freely; only
  // the order within one thread counts.
  int next[4] = {0, 0, 0, 0};
  std::regex pattern(R"( - t(\d) (\d+)$)");
  for (const auto& l : lines) {
    std::smatch m;
    // Passes over text that is not a thread's message, such as the banner.
    if (!std::regex_search(l, m, pattern)) continue;
    const int t = std::stoi(m[1]), i = std::stoi(m[2]);
    EXPECT_EQ(i, next[t]) << l;
    // Continues from the number found, so one gap is reported once: 5 after 3 fails, and 6 after
    // it passes.
    next[t] = i + 1;
  }
  // The loop alone would not notice a missing tail; reaching 300 shows that each thread's last
  // line arrived.
  for (int t = 0; t < 4; ++t) EXPECT_EQ(next[t], 300);
}

}  // namespace
}  // namespace brevant

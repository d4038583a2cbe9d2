// The log files: choice of the file to continue, banner, size test and rotation, truncation, and files
// that cannot be written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "Utils/LogFileSet.h"
#include "UtilsTestSupport.h"

namespace brevant {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;

// Runs a rotating set of log files against real folders and compares the files byte for byte.
// Settings come from a callback that is asked when a file is opened; the most recently modified
// file within the count is continued and gets a banner. A line that would pass the size limit
// moves to the next index, which starts empty and without a banner. Modification dates therefore
// decide the outcome, and the tests set them explicitly. Lines that cannot be written are dropped,
// and a later line tries again.
const std::string B(LogFileSet::kBanner);

// The length includes the line break, so line('1', 10) is nine characters and a newline. It must
// be at least 1, as length - 1 would wrap around at 0.
std::string line(char c, size_t length) {
  return std::string(length - 1, c) + "\n";
}

// Files written in quick succession have nearly equal dates, so their age is set by hand.
void setMtime(const std::string& path, time_t secondsAgo) {
  timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= secondsAgo;
  // Dropping the nanoseconds lets files given the same age within one second carry equal dates,
  // which the tie scenario needs.
  times[0].tv_nsec = 0;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

struct ExistingFile {
  uint32_t index;
  std::string content;
  // A smaller number means a newer file.
  time_t secondsAgo;
};

struct Scenario {
  const char* name;
  uint64_t maxFileSize;
  uint32_t maxFileCount;
  bool truncate;
  std::vector<ExistingFile> existing;
  std::vector<std::string> lines;
  std::map<uint32_t, std::string> expected;  // every file of the folder afterwards
};

class LogFileScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(LogFileScenario, WritesTheExpectedFiles) {
  const Scenario& s = GetParam();
  TempDir dir;
  for (const auto& f : s.existing) {
    const std::string path = dir.file("debug." + std::to_string(f.index) + ".log");
    writeFile(path, f.content);
    // Has to follow the write, which would itself refresh the date.
    setMtime(path, f.secondsAgo);
  }
  {
    // The settings are built on request, and the set lives in its own block so that it is gone
    // before the files are read.
    LogFileSet files([&] {
      LogFileSettings settings;
      settings.maxFileSize = s.maxFileSize;
      settings.maxFileCount = s.maxFileCount;
      settings.logsDir = dir.path();
      settings.truncate = s.truncate;
      return settings;
    });
    for (const auto& l : s.lines) files.append(l);
    files.flush();
  }
  std::map<uint32_t, std::string> actual;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    // Skips the six characters of "debug."; stoul then stops at the next dot, so "debug.12.log"
    // gives 12.
    const uint32_t index = uint32_t(std::stoul(name.substr(6)));  // debug.<i>.log
    actual[index] = readFile(entry.path().string());
  }
  // Comparing whole maps also catches files that should not have been created.
  EXPECT_EQ(actual, s.expected);
}

const std::string a34(34, 'a');  // with the banner, the file then ends at offset 90
// From offset 90, ten bytes end exactly at the limit of 100 and stay, while eleven would end at
// 101 and move on.
const std::string L10a = line('1', 10), L11a = line('1', 11);
// In the rotation scenario debug.1 holds 1 + 56 + 30 = 87 bytes. Another 30 would make 117, so
// debug.2 is emptied and takes two lines, 60 bytes. The line of 50 would make 110, so the index
// wraps to debug.0, which loses its old text.
const std::string L30a = line('a', 30), L30b = line('b', 30), L30c = line('c', 30), L50 = line('d', 50);
// With a single file, 56 + 40 = 96 fits and another 40 does not. The next file is then the same
// one, so it is emptied and keeps just the second line.
const std::string L40a = line('a', 40), L40b = line('b', 40);
// Already above the limit of 100 before it is opened. The banner is still added there, and the
// first line goes to the next file.
const std::string big(120, 'z');

// GoogleTest builds the test names from the scenario names, so these must be unique and consist of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rotation, LogFileScenario,
    ::testing::Values(
        Scenario{
            "LineEndingExactlyAtTheLimitStays", 100, 2, false, {{0, a34, 5}}, {L10a}, {{0, a34 + B + L10a}}},
        Scenario{"LinePassingTheLimitGoesToTheNextFile",
                 100,
                 2,
                 false,
                 {{0, a34, 5}},
                 {L11a},
                 {{0, a34 + B}, {1, L11a}}},
        Scenario{"NewestFileIsContinuedAndRotationStartsFilesEmpty",
                 100,
                 3,
                 false,
                 {{0, "old0", 20}, {1, "x", 10}, {2, "old2", 30}},
                 {L30a, L30b, L30c, L50},
                 {{0, L50}, {1, "x" + B + L30a}, {2, L30b + L30c}}},
        Scenario{"BannerStaysInAFullNewestFileAndTheLineMovesOn",
                 100,
                 3,
                 false,
                 {{0, "old0", 20}, {1, big, 10}, {2, "old2", 30}},
                 {L10a},
                 {{0, "old0"}, {1, big + B}, {2, L10a}}},
        Scenario{"EqualModificationDatesLowestIndexWins",
                 1000,
                 3,
                 false,
                 {{0, "zero", 10}, {1, "one", 50}, {2, "two", 10}},
                 {L10a},
                 {{0, "zero" + B + L10a}, {1, "one"}, {2, "two"}}},
        Scenario{"NoFileYetStartsWithTheBanner", 1048576, 1, false, {}, {L10a, L11a}, {{0, B + L10a + L11a}}},
        Scenario{
            "TruncateEmptiesTheContinuedFile", 1048576, 1, true, {{0, "old", 5}}, {L10a}, {{0, B + L10a}}},
        Scenario{"CountZeroCountsAsOne", 100, 0, false, {}, {L40a, L40b}, {{0, L40b}}},
        Scenario{"HugeCountLooksOnlyAtTheFilesPresent",
                 1000,
                 4294967295u,
                 false,
                 {{0, "zero", 50}, {7, "seven", 10}, {12, "twelve", 30}},
                 {L10a},
                 {{0, "zero"}, {7, "seven" + B + L10a}, {12, "twelve"}}},
        Scenario{"FilesBeyondTheCountAreIgnored",
                 1000,
                 2,
                 false,
                 {{0, "zero", 50}, {5, "five", 1}},
                 {L10a},
                 {{0, "zero" + B + L10a}, {5, "five"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The defaults give one file of 1 MiB, so the short lines used with them never reach the limit.
LogFileSettings settingsFor(const std::string& dir, uint64_t max = 1048576, uint32_t count = 1) {
  LogFileSettings s;
  s.logsDir = dir;
  s.maxFileSize = max;
  s.maxFileCount = count;
  return s;
}

TEST(LogFileSet, OnlyPlainDecimalNamesAreLogFiles) {
  TempDir dir;
  // These names come close to the pattern and are dated newer than debug.2.log, so accepting one
  // as a log file could make it the file to continue.
  for (const char* name : {"debug.01.log", "debug.+1.log", "debug.1.log.bak", "debug..log", "debug.1x.log"}) {
    writeFile(dir.file(name), name);
    setMtime(dir.file(name), 1);
  }
  writeFile(dir.file("debug.2.log"), "two");
  setMtime(dir.file("debug.2.log"), 100);
  LogFileSet files([&] {
    LogFileSettings s;
    s.logsDir = dir.path();
    // Indices 0 to 2 count, which is just enough for debug.2.log.
    s.maxFileCount = 3;
    return s;
  });
  files.append(L10a);
  files.flush();
  EXPECT_EQ(files.fileIndex(), 2u);
  EXPECT_EQ(readFile(dir.file("debug.2.log")), "two" + B + L10a);
  EXPECT_EQ(readFile(dir.file("debug.01.log")), "debug.01.log");
}

TEST(LogFileSet, MissingFolderIsNotCreatedAndEveryLineTriesAgain) {
  TempDir dir;
  const std::string missing = dir.file("missing");
  int opens = 0;
  LogFileSet files([&] {
    // Counts the attempts to open: the settings are requested anew for each of the three lines.
    ++opens;
    return settingsFor(missing);
  });
  for (int i = 0; i < 3; ++i) files.append(L10a);
  files.flush();
  EXPECT_FALSE(files.isOpen());
  EXPECT_EQ(opens, 3);
  EXPECT_FALSE(fs::exists(missing));
  // The same object has to recover once the folder appears, without being built again.
  fs::create_directory(missing);
  files.append(L11a);
  files.flush();
  EXPECT_EQ(readFile(missing + "/debug.0.log"), B + L11a) << "the first line that opens writes the banner";
}

TEST(LogFileSet, ReadOnlyFolderDropsLines) {
  TempDir dir;
  // Without write permission the folder can be listed but no file can be created in it.
  ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
  // Permissions do not bind root; /proc is a folder nobody can create files in.
  const std::string folder = geteuid() == 0 ? "/proc" : dir.path();
  LogFileSet files([&] { return settingsFor(folder); });
  for (int i = 0; i < 100; ++i) files.append(L10a);
  files.flush();
  EXPECT_FALSE(files.isOpen());
  EXPECT_FALSE(fs::exists(folder + "/debug.0.log"));
}

TEST(LogFileSet, FullDiskDropsLinesAndKeepsGoing) {
  TempDir dir;
  // On Linux, writes to /dev/full fail with "no space left", although opening it works.
  fs::create_symlink("/dev/full", dir.file("debug.0.log"));
  LogFileSet files([&] { return settingsFor(dir.path(), 1000, 1); });
  for (int i = 0; i < 500; ++i) {
    files.append(L40a);
    // Flushing now and then mixes failed writes with further appends, and the set must survive
    // both.
    if (i % 7 == 0) files.flush();
  }
  files.flush();
  // The link is still in place, so a failed write did not replace the file.
  EXPECT_TRUE(fs::is_symlink(dir.file("debug.0.log")));
}

TEST(LogFileSet, FailedMoveDropsTheLineAndTheNextLineReopensTheNewestFile) {
  TempDir dir;
  writeFile(dir.file("debug.0.log"), "");
  // Makes debug.0 newer than the folder at debug.1, so it is the one opened first.
  setMtime(dir.file("debug.0.log"), 10);
  fs::create_directory(dir.file("debug.1.log"));  // cannot be opened as a file
  setMtime(dir.file("debug.1.log"), 100);
  LogFileSet files([&] { return settingsFor(dir.path(), 200, 2); });
  const std::string L100 = line('q', 100), second = line('r', 100), third = line('s', 100);
  files.append(L100);    // debug.0: banner + line = 156
  files.append(second);  // 256 > 200: move to debug.1 fails, dropped
  EXPECT_FALSE(files.isOpen());
  files.append(third);  // reopens debug.0 (newest) with a banner; 212 + 100 > 200: move fails again
  files.flush();
  // The second banner proves that the file was reopened, and neither the second nor the third line
  // is in it.
  EXPECT_EQ(readFile(dir.file("debug.0.log")), B + L100 + B);
}

}  // namespace
}  // namespace brevant

/*
 * Checks the host figures against text with known contents: CPU ticks and available memory are
 * read from small files written into a temporary folder, and locale variables come from a lookup
 * function, so those results do not depend on the machine. Only the free disk check asks the real
 * file system. The readers return an empty result on failure and report the reason through an out
 * parameter, which the tests check alongside the value.
 */
#include "Platform/System/HostStatistics.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "support/TestFiles.h"

namespace brevant {
namespace {

// The temporary stream is destroyed at the end of its statement, which flushes and closes the file
// before the path reaches a reader.
std::string writeFile(const testing::TempDir& dir, const std::string& name, const std::string& text) {
  std::ofstream(dir.file(name)) << text;
  return dir.file(name);
}

TEST(HostStatistics, CpuLineSumsSystemIrqSoftirqAndUserNiceAsSixtyFourBitCounters) {
  testing::TempDir dir;
  // Counters past 32 bits, as a long-running machine has them.
  const std::string path =
      writeFile(dir, "stat", "cpu  5000000000 10 300 9000000000 7 20 30 0 0 0\ncpu0 1 2 3 4\n");
  std::string error;
  auto t = readCpuTicks(path, error);
  ASSERT_TRUE(t) << error;
  EXPECT_EQ(t->userNice, 5000000010ULL);
  // 300 system + 20 irq + 30 softirq; the 7 iowait ticks count in the total only, neither as idle
  // nor as system.
  EXPECT_EQ(t->system, 350ULL);
  EXPECT_EQ(t->idle, 9000000000ULL);
  EXPECT_EQ(t->total, 5000000000ULL + 10 + 300 + 9000000000ULL + 7 + 20 + 30);
}

TEST(HostStatistics, UnreadableOrMalformedStatIsAFailureWithItsReason) {
  testing::TempDir dir;
  std::string error;
  EXPECT_FALSE(readCpuTicks(dir.file("missing"), error));
  EXPECT_NE(error.find("missing"), std::string::npos);
  EXPECT_FALSE(readCpuTicks(writeFile(dir, "bad", "intr 1 2 3\n"), error));
}

TEST(HostStatistics, CpuPercentBetweenSamples) {
  struct Case {
    CpuTicks a, b;
    uint32_t percent;
  } cases[] = {
      {{0, 0, 0, 0}, {25, 25, 50, 100}, 50},                                                 // since boot
      {{10, 10, 10, 30}, {10, 10, 10, 30}, 0},                                               // no tick passed
      {{0, 0, 0, 0}, {0, 0, 100, 100}, 0},                                                   // idle
      {{1ULL << 33, 0, 0, 1ULL << 33}, {(1ULL << 33) + 90, 0, 10, (1ULL << 33) + 100}, 90},  // past 32 bits
      {{100, 100, 100, 300}, {50, 50, 50, 150}, 0},  // counters reset: no wrap to a huge value
  };
  // The busy share is taken from the differences: in the row past 32 bits, 90 busy of 100 elapsed
  // ticks give 90.
  for (const auto& c : cases) EXPECT_EQ(cpuPercentBetween(c.a, c.b), c.percent);
}

TEST(HostStatistics, AvailableMemoryIsMemAvailableInBytes) {
  testing::TempDir dir;
  std::string error;
  auto bytes = readAvailableMemory(
      writeFile(dir, "meminfo", "MemTotal: 1000 kB\nMemFree: 10 kB\nMemAvailable: 600 kB\n"), error);
  ASSERT_TRUE(bytes) << error;
  EXPECT_EQ(*bytes, 600u * 1024);
  // Without a MemAvailable line the read fails; MemTotal is not used in its place.
  EXPECT_FALSE(readAvailableMemory(writeFile(dir, "old", "MemTotal: 1000 kB\n"), error));
}

TEST(HostStatistics, FreeDiskOfAMissingFolderIsAnErrno) {
  testing::TempDir dir;
  int err = 0;
  EXPECT_TRUE(freeDiskBytes(dir.path(), err));
  EXPECT_FALSE(freeDiskBytes(dir.file("nope"), err));
  EXPECT_EQ(err, ENOENT);
}

TEST(HostStatistics, LocaleTexts) {
  struct Case {
    const char* text;
    const char* language;
    const char* region;
  } cases[] = {
      {"en_US.UTF-8", "en", "US"},
      {"de_AT@euro", "de", "AT"},
      {"pt_BR", "pt", "BR"},
      {"fr", "fr", ""},
      {"C", "", ""},
      {"POSIX", "", ""},
      {"C.UTF-8", "", ""},
  };
  // The encoding and the modifier are dropped, and C stays empty even with an encoding after it.
  for (const auto& c : cases) {
    auto p = parseLocale(c.text);
    EXPECT_EQ(p.language, c.language) << c.text;
    EXPECT_EQ(p.region, c.region) << c.text;
  }
}

TEST(HostStatistics, LocaleVariablesInOrderLcAllLcMessagesLang) {
  // Static, so the lambda can use it without a capture; the pointers it returns hold only until
  // the map's entry changes.
  static std::map<std::string, std::string> env;
  auto get = [](const char* n) -> const char* {
    auto it = env.find(n);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  env = {{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "de_DE.UTF-8"}, {"LC_ALL", ""}};
  EXPECT_EQ(currentLocale(get).language, "de");  // an empty LC_ALL does not count
  env["LC_ALL"] = "ja_JP";
  EXPECT_EQ(currentLocale(get).region, "JP");
  env = {};
  EXPECT_EQ(currentLocale(get).language, "");
}

}  // namespace
}  // namespace brevant

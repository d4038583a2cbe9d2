// Host statistics: processor ticks from /proc/stat (64-bit counters), available memory from
// /proc/meminfo, free disk space from statvfs. The file paths are given, so that tests can hand in
// their own. Plain functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace brevant {

struct CpuTicks {
  uint64_t system = 0;    // system + irq + softirq
  uint64_t userNice = 0;  // user + nice
  uint64_t idle = 0;
  uint64_t total = 0;  // every field of the "cpu" line
};

// The first "cpu" line of /proc/stat; nothing (and `error` filled) when it cannot be read.
std::optional<CpuTicks> readCpuTicks(const std::string& path, std::string& error);

// The percentage of busy ticks between two samples, truncated; 0 when no tick passed. A counter that
// went backwards (a wrapped or reset counter) counts as no tick.
uint32_t cpuPercentBetween(const CpuTicks& previous, const CpuTicks& current);

// MemAvailable of /proc/meminfo in bytes.
std::optional<uint64_t> readAvailableMemory(const std::string& path, std::string& error);

// f_frsize * f_bavail of the file system holding `path`; nothing with errno in `err`.
std::optional<uint64_t> freeDiskBytes(const std::string& path, int& err);

// The user's locale from LC_ALL, LC_MESSAGES and LANG (the first that is set and not empty), read as
// ll[_CC][.enc][@mod]. `getenv` is given so that tests can hand in their own environment.
struct LocaleParts {
  std::string language;  // "" for the C and POSIX locales
  std::string region;    // "" when the locale names none
  std::string identifier;
};
LocaleParts currentLocale(const char* (*getenv)(const char*));
LocaleParts parseLocale(const std::string& text);

}  // namespace brevant

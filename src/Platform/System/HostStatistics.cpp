/*
 * Turns kernel statistics files, a statvfs call and the locale variables into plain values. No
 * state is kept between calls, so a processor load takes two readCpuTicks samples, which the
 * caller stores and hands to cpuPercentBetween, the older one first. Readers that fail return
 * nothing and put the reason in the caller's error argument, which a success leaves untouched.
 */
#include "Platform/System/HostStatistics.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace brevant {

std::optional<CpuTicks> readCpuTicks(const std::string& path, std::string& error) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) {
    error = path + ": " + std::strerror(errno ? errno : EIO);
    return std::nullopt;
  }
  std::istringstream fields(line);
  std::string name;
  fields >> name;
  std::vector<uint64_t> v;
  uint64_t x;
  while (fields >> x) v.push_back(x);
  // user nice system idle iowait irq softirq steal guest guest_nice
  if (name != "cpu" || v.size() < 4) {
    error = path + ": no cpu line";
    return std::nullopt;
  }
  // A line of four to six counters is padded with zeros so that v[5] and v[6] exist; a longer line
  // keeps all its fields for the total.
  v.resize(std::max<size_t>(v.size(), 7), 0);
  CpuTicks t;
  t.userNice = v[0] + v[1];
  t.system = v[2] + v[5] + v[6];
  t.idle = v[3];
  for (uint64_t f : v) t.total += f;
  return t;
}

uint32_t cpuPercentBetween(const CpuTicks& previous, const CpuTicks& current) {
  auto diff = [](uint64_t a, uint64_t b) { return b >= a ? b - a : 0; };
  const uint64_t dSystem = diff(previous.system, current.system);
  const uint64_t dUser = diff(previous.userNice, current.userNice);
  const uint64_t dTotal = diff(previous.total, current.total);
  if (dTotal == 0) return 0;
  // With 200 ticks passed, 30 of them system and 20 user, onePercent is 2 and the result 25. The
  // cap below is for a total that grew less than the busy ticks, as when another field fell.
  const float onePercent = static_cast<float>(dTotal) / 100.0f;
  const float busy = static_cast<float>(dSystem + dUser) / onePercent;
  return busy > 100.0f ? 100u : static_cast<uint32_t>(busy);
}

std::optional<uint64_t> readAvailableMemory(const std::string& path, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = path + ": " + std::strerror(errno ? errno : EIO);
    return std::nullopt;
  }
  std::string key;
  uint64_t kb;
  std::string unit;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    // The colon belongs to the key because >> splits at blanks: "MemAvailable: 2048 kB" gives
    // 2097152.
    if (f >> key >> kb && key == "MemAvailable:") return kb * 1024;
  }
  error = path + ": no MemAvailable";
  return std::nullopt;
}

std::optional<uint64_t> freeDiskBytes(const std::string& path, int& err) {
  struct statvfs s;
  if (statvfs(path.c_str(), &s) != 0) {
    err = errno;
    return std::nullopt;
  }
  // f_bavail leaves out the blocks reserved for privileged users. Both factors are widened first,
  // so the product is made in 64 bits.
  return static_cast<uint64_t>(s.f_frsize) * static_cast<uint64_t>(s.f_bavail);
}

LocaleParts parseLocale(const std::string& text) {
  LocaleParts p;
  p.identifier = text;
  std::string t = text;
  // "de_DE.UTF-8@euro" shrinks to "de_DE" and gives "de" and "DE"; the identifier keeps the full
  // text.
  if (auto at = t.find('@'); at != std::string::npos) t.resize(at);
  if (auto dot = t.find('.'); dot != std::string::npos) t.resize(dot);
  if (t == "C" || t == "POSIX") return p;
  if (auto us = t.find('_'); us != std::string::npos) {
    p.language = t.substr(0, us);
    p.region = t.substr(us + 1);
  } else {
    p.language = t;
  }
  return p;
}

LocaleParts currentLocale(const char* (*getenv)(const char*)) {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = getenv(name);
    if (v && *v) return parseLocale(v);
  }
  return parseLocale("C");
}

}  // namespace brevant

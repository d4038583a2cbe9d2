/*
 * Log lines collect in a memory buffer and reach the disk when flush() runs: called from outside,
 * before a change of file, or from the destructor. append() opens the log on first use and moves
 * to the next numbered file when a line would pass the size limit. _offset counts the bytes still
 * buffered, so that test needs no system call. LogDateCache is independent of the files and only
 * makes the date text. Neither class locks, so calls must come one at a time.
 */
#include "Utils/LogFileSet.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>

#include "Utils/GlobalSettings.h"

namespace brevant {

namespace {

// i of a name "debug.<i>.log" with i in plain decimal (no sign, no leading zero), else none.
std::optional<uint32_t> logFileIndex(std::string_view name) {
  constexpr std::string_view head = "debug.", tail = ".log";
  // The size test demands at least one digit and keeps the subtraction below from wrapping:
  // "debug.log" has both head and tail, sharing one dot, but only 9 characters against 6 + 4.
  if (name.size() <= head.size() + tail.size() || !name.starts_with(head) || !name.ends_with(tail))
    return std::nullopt;
  const std::string_view digits = name.substr(head.size(), name.size() - head.size() - tail.size());
  // "debug.01.log" would otherwise count as index 1, for which pathOf() names a different file.
  if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Refuses a number beyond 32 bits and leftovers such as the "x" of "debug.1x.log".
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

LogFileSettings LogFileSettings::fromGlobalSettings() {
  LogFileSettings s;
  s.maxFileSize = GlobalSettings::getUInt64("logFileMaxSize").value_or(1048576);
  s.maxFileCount = GlobalSettings::getUInt32("logMaxFileCount").value_or(1);
  s.logsDir = GlobalSettings::getString("logsDir").value_or(".");
  s.truncate = GlobalSettings::getBool("logTruncate").value_or(false);
  return s;
}

LogFileSet::LogFileSet(std::function<LogFileSettings()> settings) : _settingsSource(std::move(settings)) {}

// The flush must come first, because closeFile() discards whatever is still buffered.
LogFileSet::~LogFileSet() {
  flush();
  closeFile();
}

std::string LogFileSet::pathOf(uint32_t index) const {
  return _settings.logsDir + "/debug." + std::to_string(index) + ".log";
}

void LogFileSet::closeFile() {
  if (_fd >= 0) ::close(_fd);
  _fd = -1;
  _buffer.clear();
}

bool LogFileSet::open() {
  _settings = _settingsSource();
  // moveToNextFile() divides by this count.
  if (_settings.maxFileCount == 0) _settings.maxFileCount = 1;

  // Continue the most recently modified file; of equal dates the lowest index wins. The folder is
  // listed rather than probed index by index, so a huge count costs no more than the files present.
  bool found = false;
  timespec newest{};
  uint32_t chosen = 0;
  auto consider = [&](uint32_t i) {
    struct stat st {};
    if (::stat(pathOf(i).c_str(), &st) != 0) return;
    const timespec m = st.st_mtim;
    const bool later = m.tv_sec > newest.tv_sec || (m.tv_sec == newest.tv_sec && m.tv_nsec > newest.tv_nsec);
    const bool tieWithLowerIndex = m.tv_sec == newest.tv_sec && m.tv_nsec == newest.tv_nsec && i < chosen;
    if (!found || later || tieWithLowerIndex) {
      found = true;
      newest = m;
      chosen = i;
    }
  };
  if (DIR* d = ::opendir(_settings.logsDir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (auto i = logFileIndex(e->d_name); i && *i < _settings.maxFileCount) consider(*i);
    }
    ::closedir(d);
  } else {
    // A folder that can be searched but not listed.
    for (uint32_t i = 0; i < std::min<uint32_t>(_settings.maxFileCount, 1000); ++i) consider(i);
  }
  // Still 0 when no file was found, so a new log starts as debug.0.log.
  _fileIndex = chosen;

  const int fd = ::open(pathOf(_fileIndex).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  _fd = fd;
  if (_settings.truncate) (void)::ftruncate(_fd, 0);
  // Besides giving the size, the seek puts the write position at the end; the file is not opened
  // in append mode.
  const off_t end = ::lseek(_fd, 0, SEEK_END);
  _offset = end > 0 ? uint64_t(end) : 0;
  _buffer.append(kBanner);
  _offset += kBanner.size();
  return true;
}

// With a count of 1 the index stays 0 and the same file is emptied. If the open fails, _fd stays
// -1 and the next append() starts over with open().
bool LogFileSet::moveToNextFile() {
  flush();
  closeFile();
  _fileIndex = (_fileIndex + 1) % _settings.maxFileCount;
  // The next file starts empty, so size × count bounds the disk used.
  const int fd = ::open(pathOf(_fileIndex).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  _fd = fd;
  _offset = 0;
  return true;
}

void LogFileSet::append(std::string_view line) {
  if (_fd < 0 && !open()) return;
  // There is no second test after the move, so a line longer than the limit still goes whole into
  // the fresh file.
  if (_offset + line.size() > _settings.maxFileSize && !moveToNextFile()) return;
  _buffer.append(line);
  _offset += line.size();
}

void LogFileSet::flush() {
  if (_fd < 0 || _buffer.empty()) return;
  size_t done = 0;
  bool failed = false;
  while (done < _buffer.size()) {
    const ssize_t n = ::write(_fd, _buffer.data() + done, _buffer.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed = true;
      break;
    }
    done += size_t(n);
  }
  _buffer.clear();
  if (failed) {
    // The rest is dropped (a full disk, for one); the size test goes on from the real end.
    const off_t end = ::lseek(_fd, 0, SEEK_END);
    if (end >= 0) _offset = uint64_t(end);
  }
}

std::string LogDateCache::format(double secondsSince1970) {
  static std::once_flag tzOnce;
  std::call_once(tzOnce, [] { ::tzset(); });
  double whole = std::floor(secondsSince1970);
  // Ten-thousandths of a second; floor keeps them positive before 1970 too: -0.25 gives whole -1
  // and fraction 7500.
  int fraction = int((secondsSince1970 - whole) * 10000.0);
  // A tiny negative time such as -1e-20 rounds to a difference of 1.0, hence 10000, which would
  // need a fifth digit.
  if (fraction > 9999) fraction = 9999;
  if (fraction < 0) fraction = 0;
  const time_t t = time_t(whole);
  struct tm local {};
  ::localtime_r(&t, &local);
  char buf[64];
  std::snprintf(buf, sizeof buf, "[%02d.%02d.%04d %02d:%02d:%02d.%04d]", local.tm_mday, local.tm_mon + 1,
                local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec, fraction);
  return buf;
}

const std::string& LogDateCache::at(double now) {
  if (!_started) {
    _started = true;
    _lastDate = now - 1.0;
  }
  // _lastDate is the moment the text expires: formatted at 100.000, it is reused up to 100.001.
  if (_lastDate < now) {
    _formatted = format(now);
    _lastDate = now + 0.001;
  }
  return _formatted;
}

}  // namespace brevant

// The files behind the logger: debug.<i>.log in the logs folder, used in turn when the current one would
// pass the size limit, and the cached date text of the log lines. Both live on the logger's writer
// queue (one thread at a time); tests drive them directly.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace brevant {

struct LogFileSettings {
  uint64_t maxFileSize = 1048576;
  uint32_t maxFileCount = 1;  // 0 counts as 1
  std::string logsDir = ".";
  bool truncate = false;

  // "logFileMaxSize", "logMaxFileCount", "logsDir" and "logTruncate" of the process-wide settings.
  static LogFileSettings fromGlobalSettings();
};

class LogFileSet {
 public:
  // "\n" + 20 "=" + " New Instance " + 20 "=" + "\n".
  static constexpr std::string_view kBanner = "\n==================== New Instance ====================\n";

  // `settings` is asked each time the set opens its log (the first line, and after a failed open).
  explicit LogFileSet(std::function<LogFileSettings()> settings);
  ~LogFileSet();
  LogFileSet(const LogFileSet&) = delete;
  LogFileSet& operator=(const LogFileSet&) = delete;

  // Appends one line (buffered until flush()). A line that cannot be written is dropped; nothing is
  // reported and nothing is retried.
  void append(std::string_view line);
  // Writes the buffered bytes to the current file.
  void flush();

  bool isOpen() const { return _fd >= 0; }
  uint32_t fileIndex() const { return _fileIndex; }
  std::string pathOf(uint32_t index) const;

 private:
  bool open();
  bool moveToNextFile();
  void closeFile();

  std::function<LogFileSettings()> _settingsSource;
  LogFileSettings _settings;
  int _fd = -1;
  uint32_t _fileIndex = 0;
  uint64_t _offset = 0;  // of the file's end, counting the buffered bytes
  std::string _buffer;
};

// The date text "[dd.MM.yyyy HH:mm:ss.SSSS]" in local time, formatted at most once per millisecond.
class LogDateCache {
 public:
  static std::string format(double secondsSince1970);
  // The text for `now` (seconds since 1970): reformatted when the cached one is older than 1 ms.
  const std::string& at(double now);

 private:
  bool _started = false;
  double _lastDate = 0;
  std::string _formatted;
};

}  // namespace brevant

/*
 * Turns log calls into text lines and writes them to the log files from one serial queue. A call
 * passes its level test, compose builds the text, and Log::write shows it to a capture function,
 * if one is set, before LogWriter::enqueue stores it. drain then adds time, date and process id on
 * the writer queue and appends the line. Lines from the platform layer enter through
 * PlatformLogSink and take the same path.
 */
#include "Utils/Log.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

#include "Utils/Ext.h"
#include "Utils/LogFileSet.h"
#include "Utils/TryCatch.h"
#include "Utils/Wallclock.h"

namespace brevant {

namespace {

// Read on each log call without a lock; relaxed order is enough because no other data is published
// through it.
std::atomic<int> gLevel{int(Log::Levels::verbose)};

// Lets write() skip the capture mutex while no capture is set.
std::atomic<bool> gCapturing{false};
std::mutex gCaptureMutex;
std::function<void(const std::string&)> gCapture;

// The writer: callers append composed messages to `pending` under a short lock; one work item at a time
// is queued on the writer queue and takes them all. Everything but `pending` lives on the writer queue.
class LogWriter {
 public:
  static LogWriter& shared() {
    // Never destroyed: lines may still arrive while the process exits.
    static LogWriter* const writer = new LogWriter();
    return *writer;
  }

  void enqueue(std::string message) {
    bool schedule = false;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _pending.push_back(std::move(message));
      // The first message after a drain finds the flag false and queues a work item; those
      // arriving before that item runs find it true and are just appended. Queuing happens after
      // the lock is released.
      schedule = !_scheduled;
      _scheduled = true;
    }
    if (schedule) asyncSafe(_queue, [this] { drain(); });
  }

  void flush() {
    // The queue is serial, so this empty block runs after the drains queued before it, and their
    // lines have been handed to the files by then.
    _queue->sync([] {});
  }

 private:
  LogWriter()
      : _queue(makeQueue("com.tesmora.brevant.log.writer")),
        _files([] { return LogFileSettings::fromGlobalSettings(); }) {}

  // On the writer queue. Nothing in here logs: a failure to write drops the line and never comes back
  // through the logger.
  void drain() noexcept {
    try {
      {
        std::lock_guard<std::mutex> lock(_mutex);
        // _batch is empty here, so the swap empties _pending and the two vectors keep reusing
        // their storage. The flag is cleared under the same lock: a message arriving later queues
        // a new drain, where a flag cleared afterwards could leave it waiting with none.
        std::swap(_pending, _batch);
        _scheduled = false;
      }
      const std::string pid = std::to_string(::getpid());
      for (const std::string& message : _batch) {
        // The time is taken as the line is written, not when it was logged, so a message that
        // waited in the queue bears the later time.
        const std::string& date = _dates.at(wallSeconds());
        _line.clear();
        _line += secondsText(Wallclock::currentTime());
        _line += ' ';
        _line += date;
        _line += " [";
        _line += pid;
        _line += "] ";
        _line += message;
        _line += '\n';
        _files.append(_line);
      }
      _files.flush();
    } catch (...) {
      // Out of memory and the like: the lines of this batch are lost.
    }
    // Done after a failure too; otherwise the next swap would put the old lines back into _pending
    // and they would be written again.
    _batch.clear();
  }

  std::mutex _mutex;
  std::vector<std::string> _pending;
  bool _scheduled = false;

  DispatchQueuePtr _queue;
  std::vector<std::string> _batch;
  std::string _line;
  LogDateCache _dates;
  LogFileSet _files;
};

// Trailing slashes are not stripped here: "a/b/" gives an empty name.
std::string_view lastPathComponent(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void compose(std::string_view tag, std::string_view message, std::string_view file, const int* line,
             std::string_view function) {
  std::string text;
  const std::string_view name = lastPathComponent(file);
  // The spare 16 cover the longest line part, "@-2147483648" with 12 characters, and the 4 of ":"
  // and " - ". That part also fits `digits` with its terminator, so n is its true length.
  text.reserve(tag.size() + name.size() + function.size() + message.size() + 16);
  text += tag;
  text += name;
  if (line) {
    char digits[16];
    const int n = std::snprintf(digits, sizeof digits, "@%d", *line);
    text.append(digits, size_t(n));
  }
  text += ':';
  text += function;
  text += " - ";
  text += message;
  Log::write(std::move(text));
}

}  // namespace

int Log::level() noexcept {
  return gLevel.load(std::memory_order_relaxed);
}
void Log::setLevel(int level) noexcept {
  gLevel.store(level, std::memory_order_relaxed);
}

void Log::error(std::string_view message, std::string_view file, std::string_view function) {
  if (level() >= 1) compose("<E> ", message, file, nullptr, function);
}
void Log::warning(std::string_view message, std::string_view file, std::string_view function) {
  if (level() >= 2) compose("<W> ", message, file, nullptr, function);
}
void Log::info(std::string_view message, std::string_view file, std::string_view function) {
  if (level() >= 3) compose("<I> ", message, file, nullptr, function);
}
void Log::debug(std::string_view message, std::string_view file, int line, std::string_view function) {
  if (level() >= 4) compose("<D> ", message, file, &line, function);
}
void Log::verbose(std::string_view message, std::string_view file, int line, std::string_view function) {
  if (level() >= 5) compose("<V> ", message, file, &line, function);
}

void Log::error(std::string_view message, const std::source_location& where) {
  // The level is tested before funcName runs, so a dropped message does not pay for it; the
  // overload called tests again.
  if (level() >= 1) error(message, where.file_name(), funcName(where.function_name()));
}
void Log::warning(std::string_view message, const std::source_location& where) {
  if (level() >= 2) warning(message, where.file_name(), funcName(where.function_name()));
}
void Log::info(std::string_view message, const std::source_location& where) {
  if (level() >= 3) info(message, where.file_name(), funcName(where.function_name()));
}
void Log::debug(std::string_view message, const std::source_location& where) {
  if (level() >= 4) debug(message, where.file_name(), int(where.line()), funcName(where.function_name()));
}
void Log::verbose(std::string_view message, const std::source_location& where) {
  if (level() >= 5) verbose(message, where.file_name(), int(where.line()), funcName(where.function_name()));
}

void Log::write(std::string message) {
  if (gCapturing.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(gCaptureMutex);
    // Tested again under the lock, as the capture may have been removed since the flag was read.
    // It runs with the mutex held, so a capture must not log or set another capture.
    if (gCapture) gCapture(message);
  }
  LogWriter::shared().enqueue(std::move(message));
}

void Log::setCaptureForTesting(std::function<void(const std::string& message)> capture) {
  // Waits for a capture that is running, so once this returns the former one is no longer called.
  // An empty function switches capturing off.
  std::lock_guard<std::mutex> lock(gCaptureMutex);
  gCapture = std::move(capture);
  gCapturing.store(bool(gCapture), std::memory_order_release);
}

void Log::flushForTesting() {
  LogWriter::shared().flush();
}

namespace {

// The platform layer's lines come through here, with the same level test and composition.
class PlatformLogSink final : public LogSink {
 public:
  // Relies on the platform's level numbers following the same 1 to 5 scale as the tests above.
  bool enabled(LogLevel level) const noexcept override { return Log::level() >= int(level); }
  void write(LogLevel level, std::string_view message, std::string_view file, int line,
             std::string_view function) override {
    switch (level) {
      case LogLevel::error: Log::error(message, file, function); break;
      case LogLevel::warning: Log::warning(message, file, function); break;
      case LogLevel::info: Log::info(message, file, function); break;
      case LogLevel::debug: Log::debug(message, file, line, function); break;
      case LogLevel::verbose: Log::verbose(message, file, line, function); break;
    }
  }
};

// Never destroyed: platform threads may log while the process exits.
const bool gPlatformSinkInstalled = (setLogSink(new PlatformLogSink()), true);

}  // namespace

}  // namespace brevant

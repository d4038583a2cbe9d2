// Where the platform layer's log lines go. The layer knows no logger of its own: the engine's logger
// installs itself as the sink, and until one is installed the lines are dropped. Any thread.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

namespace brevant {

enum class LogLevel : int { error = 1, warning = 2, info = 3, debug = 4, verbose = 5 };

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual bool enabled(LogLevel level) const noexcept = 0;
  // `file` is a source path; `line` is 0 where the level writes no line number.
  virtual void write(LogLevel level, std::string_view message, std::string_view file, int line,
                     std::string_view function) = 0;
};

// The sink must outlive every thread that logs (the engine's logger is never destroyed).
void setLogSink(LogSink* sink) noexcept;
bool platformLogEnabled(LogLevel level) noexcept;
void platformLog(LogLevel level, const char* file, int line, const char* signature, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// A function's name from its signature as the compiler spells it: the text before the first "(" (all of
// it when there is none), less everything up to and including the first blank before that point.
std::string funcName(const char* signature);
std::string funcName(std::string_view signature);

// printf-style formatting into a std::string.
std::string logFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string logFormatV(const char* format, va_list args);

}  // namespace brevant

#define PLATFORM_LOG(level, fmt, ...)                                                                  \
  do {                                                                                                 \
    if (::brevant::platformLogEnabled(level))                                                          \
      ::brevant::platformLog(level, __FILE__, __LINE__, __PRETTY_FUNCTION__, fmt __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)
#define PLOG_ERROR(fmt, ...) PLATFORM_LOG(::brevant::LogLevel::error, fmt __VA_OPT__(, ) __VA_ARGS__)
#define PLOG_WARN(fmt, ...) PLATFORM_LOG(::brevant::LogLevel::warning, fmt __VA_OPT__(, ) __VA_ARGS__)
#define PLOG_INFO(fmt, ...) PLATFORM_LOG(::brevant::LogLevel::info, fmt __VA_OPT__(, ) __VA_ARGS__)
#define PLOG_DEBUG(fmt, ...) PLATFORM_LOG(::brevant::LogLevel::debug, fmt __VA_OPT__(, ) __VA_ARGS__)

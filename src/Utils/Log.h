// The engine's one process-wide logger.
//
// Entry points run on any thread: the level test is one atomic comparison there, and the composed
// message is handed to the serial writer queue "com.tesmora.brevant.log.writer", which alone touches the
// log files, the date cache and the rotation state. The caller never waits for file work and never
// hears of a failure: a line that cannot be written is dropped.
#pragma once

#include <cstdarg>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

#include "Platform/LogSink.h"

namespace brevant {

class Log {
 public:
  enum class Levels : int { none = 0, error = 1, warning = 2, info = 3, debug = 4, verbose = 5 };

  Log() = delete;

  static int level() noexcept;
  static void setLevel(int level) noexcept;

  static bool IsERROREnabled() noexcept { return level() >= 1; }
  static bool IsWARNEnabled() noexcept { return level() >= 2; }
  static bool IsINFOEnabled() noexcept { return level() >= 3; }
  static bool IsDEBUGEnabled() noexcept { return level() >= 4; }
  static bool IsVERBOSEEnabled() noexcept { return level() >= 5; }

  // `file` is a source path (only its last component is written); `function` is written as given.
  static void error(std::string_view message, std::string_view file, std::string_view function);
  static void warning(std::string_view message, std::string_view file, std::string_view function);
  static void info(std::string_view message, std::string_view file, std::string_view function);
  static void debug(std::string_view message, std::string_view file, int line, std::string_view function);
  static void verbose(std::string_view message, std::string_view file, int line, std::string_view function);

  // The same with the calling site as origin (function: funcName of its signature).
  static void error(std::string_view message = {},
                    const std::source_location& where = std::source_location::current());
  static void warning(std::string_view message = {},
                      const std::source_location& where = std::source_location::current());
  static void info(std::string_view message = {},
                   const std::source_location& where = std::source_location::current());
  static void debug(std::string_view message = {},
                    const std::source_location& where = std::source_location::current());
  static void verbose(std::string_view message = {},
                      const std::source_location& where = std::source_location::current());

  // Queues one composed message (tag, origin and text) for the writer queue.
  static void write(std::string message);

  // Blocks until every line queued before the call has been handed to the file (tests, shut-down).
  static void flushForTesting();
  // Tests: every composed message is also handed to `capture` on the caller's thread (null: none).
  static void setCaptureForTesting(std::function<void(const std::string& message)> capture);
};

}  // namespace brevant

// The engine's logging macros: the level is tested first and nothing is formatted when it is off.
#define BLOG_ERROR(fmt, ...)                                                                \
  do {                                                                                      \
    if (::brevant::Log::IsERROREnabled())                                                   \
      ::brevant::Log::error(::brevant::logFormat(fmt __VA_OPT__(, ) __VA_ARGS__), __FILE__, \
                            ::brevant::funcName(__PRETTY_FUNCTION__));                      \
  } while (0)
#define BLOG_WARN(fmt, ...)                                                                   \
  do {                                                                                        \
    if (::brevant::Log::IsWARNEnabled())                                                      \
      ::brevant::Log::warning(::brevant::logFormat(fmt __VA_OPT__(, ) __VA_ARGS__), __FILE__, \
                              ::brevant::funcName(__PRETTY_FUNCTION__));                      \
  } while (0)
#define BLOG_INFO(fmt, ...)                                                                \
  do {                                                                                     \
    if (::brevant::Log::IsINFOEnabled())                                                   \
      ::brevant::Log::info(::brevant::logFormat(fmt __VA_OPT__(, ) __VA_ARGS__), __FILE__, \
                           ::brevant::funcName(__PRETTY_FUNCTION__));                      \
  } while (0)
#define BLOG_DEBUG(fmt, ...)                                                                          \
  do {                                                                                                \
    if (::brevant::Log::IsDEBUGEnabled())                                                             \
      ::brevant::Log::debug(::brevant::logFormat(fmt __VA_OPT__(, ) __VA_ARGS__), __FILE__, __LINE__, \
                            ::brevant::funcName(__PRETTY_FUNCTION__));                                \
  } while (0)
#define BLOG_VERBOSE(fmt, ...)                                                                          \
  do {                                                                                                  \
    if (::brevant::Log::IsVERBOSEEnabled())                                                             \
      ::brevant::Log::verbose(::brevant::logFormat(fmt __VA_OPT__(, ) __VA_ARGS__), __FILE__, __LINE__, \
                              ::brevant::funcName(__PRETTY_FUNCTION__));                                \
  } while (0)

// Log macros of the screen capture: like BLOG_*, but naming the operation in the function field the way
// the engine's log readers know these classes ("start()", "cropRect", "handleNewSample(_:)").
#pragma once

#include "Utils/Log.h"

// The level is tested before logFormat runs, so the arguments are not evaluated while the level is
// off; they must not carry side effects the caller needs. The do/while wrapper makes the macro one
// statement, which keeps an unbraced if/else around it intact.
#define SLOG_ERROR(fn, fmt, ...)                                                                            \
  do {                                                                                                      \
    if (::brevant::Log::IsERROREnabled())                                                                   \
      ::brevant::Log::error(::brevant::logFormat(fmt __VA_OPT__(, ) __VA_ARGS__), __FILE__, fn);            \
  } while (0)
// __VA_OPT__ adds the comma only when there are arguments after fmt, so a plain message with no
// values compiles too.
#define SLOG_WARN(fn, fmt, ...)                                                                             \
  do {                                                                                                      \
    if (::brevant::Log::IsWARNEnabled())                                                                    \
      ::brevant::Log::warning(::brevant::logFormat(fmt __VA_OPT__(, ) __VA_ARGS__), __FILE__, fn);          \
  } while (0)
// __FILE__ expands where the macro is used, so the entry names the calling source file, while fn
// is whatever text the caller passes.
#define SLOG_INFO(fn, fmt, ...)                                                                             \
  do {                                                                                                      \
    if (::brevant::Log::IsINFOEnabled())                                                                    \
      ::brevant::Log::info(::brevant::logFormat(fmt __VA_OPT__(, ) __VA_ARGS__), __FILE__, fn);             \
  } while (0)
// Unlike the other levels, this one also passes __LINE__, placed between the file and fn.
#define SLOG_DEBUG(fn, fmt, ...)                                                                            \
  do {                                                                                                      \
    if (::brevant::Log::IsDEBUGEnabled())                                                                   \
      ::brevant::Log::debug(::brevant::logFormat(fmt __VA_OPT__(, ) __VA_ARGS__), __FILE__, __LINE__, fn);  \
  } while (0)
